#include "scripting/visitors/fuzzyevaluator.hpp"

#include <cmath>

namespace marivel::scripting::visitors::fuzzyevaluator {

namespace nd = nodes::node;
using evaluator::missing_operand;
using evaluator::Value;

namespace {
constexpr double kSure = 1e-12;

// Sets a flag for the life of a scope and restores the old value.
class FlagScope {
public:
    FlagScope(bool& flag, bool value) : flag_(flag), old_(flag) { flag_ = value; }
    ~FlagScope() { flag_ = old_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
    bool old_;
};
}  // namespace

FuzzyEvaluator::FuzzyEvaluator(std::size_t variable_count, std::size_t max_if_depth)
    : SingleScenarioEvaluator(variable_count),
      saved_values_(max_if_depth, std::vector<Dual>(variable_count)),
      branch_values_(max_if_depth, std::vector<Dual>(variable_count)),
      max_if_depth_(max_if_depth) {
    mean_empty_ = "statistic of empty array";
    std_empty_ = "statistic of empty array";
}

void FuzzyEvaluator::reset(std::size_t variable_count) {
    SingleScenarioEvaluator::reset(variable_count);
    if_depth_ = 0;
    in_condition_ = false;
}

Dual FuzzyEvaluator::c_spr(const Dual& x, double eps) {
    const double h = eps / 2.0;
    if (x.value() < -h) return Dual::constant(0.0);
    if (x.value() > h) return Dual::constant(1.0);
    return Dual((x + h) / eps);
}

Dual FuzzyEvaluator::bfly(const Dual& x, double eps) {
    const double h = eps / 2.0;
    if (x.value() < -h || x.value() > h) return Dual::constant(0.0);
    const Dual magnitude = x.value() >= 0.0 ? Dual(x * 1.0) : Dual(-x);
    return Dual((h - magnitude) / h);
}

[[gnu::noinline]] Result<std::pair<Dual, double>> FuzzyEvaluator::comparison_input(const Node& node) {
    // Operands are ordinary expressions: comparisons inside them are sharp.
    FlagScope operands(in_condition_, false);
    if (relative_epsilon && node.kind() == NodeKind::Subtract && node.children().size() == 2) {
        const auto& sides = node.children();
        std::size_t base = number_stack_.size();
        MV_CHECK(const_visit(sides[0]));
        if (number_stack_.size() <= base) return MVError::evaluation("comparison left side produced no numeric value");
        const Dual left = number_stack_.back();
        number_stack_.pop_back();
        base = number_stack_.size();
        MV_CHECK(const_visit(sides[1]));
        if (number_stack_.size() <= base) return MVError::evaluation("comparison right side produced no numeric value");
        const Dual right = number_stack_.back();
        number_stack_.pop_back();
        const double size = std::fmax(std::fabs(left.value()), std::fabs(right.value()));
        const double width = std::fmax(0.02 * size, 1e-8);
        return std::pair<Dual, double>{Dual(left - right), width};
    }
    const std::size_t base = number_stack_.size();
    MV_CHECK(const_visit(node));
    if (number_stack_.size() <= base) return MVError::evaluation("comparison produced no numeric value");
    const Dual x = number_stack_.back();
    number_stack_.pop_back();
    return std::pair<Dual, double>{x, epsilon};
}

[[gnu::noinline]] Result<Dual> FuzzyEvaluator::degree_of(const Node& node, NodeKind consumer) {
    const Heights h = heights();
    {
        FlagScope condition(in_condition_, true);
        MV_CHECK(const_visit(node));
    }
    if (truth_stack_.size() > h.truth) {
        Dual d = truth_stack_.back();
        truth_stack_.pop_back();
        return d;
    }
    if (bool_stack_.size() > h.boolean) {
        const bool b = bool_stack_.back() != 0;
        bool_stack_.pop_back();
        return Dual::constant(b ? 1.0 : 0.0);
    }
    return missing_operand(consumer, "truth value");
}

Status FuzzyEvaluator::const_visit(const Node& node) {
    switch (node.kind()) {
        case NodeKind::True:
        case NodeKind::False:
            if (!in_condition_) break;
            truth_stack_.push_back(Dual::constant(node.kind() == NodeKind::True ? 1.0 : 0.0));
            return {};
        case NodeKind::Equal:
        case NodeKind::Superior:
        case NodeKind::SuperiorOrEqual:
            if (!in_condition_) break;
            return eval_fuzzy_compare(node);
        case NodeKind::Inferior:
        case NodeKind::InferiorOrEqual:
            // Conditions reach this evaluator with these turned round, so one met here stands outside a
            // condition, where the smoothed road has no meaning for it: refused, not valued sharply.
            return MVError::evaluation("Node not implemented");
        case NodeKind::And:
        case NodeKind::Or:
        case NodeKind::Not:
            if (!in_condition_) break;
            return eval_fuzzy_logic(node);
        case NodeKind::If: return eval_fuzzy_if(node);
        default: break;
    }
    // Everything else, and the other comparisons outside a condition, as the sharp evaluator does it (the
    // operands of a comparison read in a condition are not conditions themselves).
    FlagScope plain(in_condition_, false);
    return SingleScenarioEvaluator::const_visit(node);
}

[[gnu::noinline]] Status FuzzyEvaluator::eval_fuzzy_compare(const Node& node) {
    const auto& children = node.children();
    if (children.empty()) return MVError::evaluation("comparison produced no numeric value");
    MV_TRY(auto input, comparison_input(children.front()));
    truth_stack_.push_back(node.kind() == NodeKind::Equal ? bfly(input.first, input.second)
                                                          : c_spr(input.first, input.second));
    return {};
}

[[gnu::noinline]] Status FuzzyEvaluator::eval_fuzzy_logic(const Node& node) {
    const NodeKind kind = node.kind();
    const auto& children = node.children();
    if (kind == NodeKind::Not) {
        if (children.empty()) return missing_operand(kind, "truth value");
        MV_TRY(Dual a, degree_of(children[0], kind));
        truth_stack_.push_back(Dual(1.0 - a));
        return {};
    }
    if (children.size() < 2) return missing_operand(kind, "truth value");
    if (nd::is_chain_link(children[0])) {
        // A chain of and/or: each link's degree from the one below, in a loop.
        const std::size_t base = chain_.size();
        nd::collect_chain(node, chain_);
        const std::size_t end = chain_.size();
        Result<Dual> degree = degree_of(chain_[end - 1]->children()[0], chain_[end - 1]->kind());
        for (std::size_t i = end; degree && i-- > base;) {
            const Node& link = *chain_[i];
            const Dual a = *degree;
            degree = degree_of(link.children()[1], link.kind());
            if (!degree) break;
            const Dual b = *degree;
            degree = link.kind() == NodeKind::And ? Dual(a * b) : Dual(a + b - a * b);
        }
        chain_.resize(base);
        MV_TRY(Dual d, std::move(degree));
        truth_stack_.push_back(d);
        return {};
    }
    MV_TRY(Dual a, degree_of(children[0], kind));
    MV_TRY(Dual b, degree_of(children[1], kind));
    truth_stack_.push_back(kind == NodeKind::And ? Dual(a * b) : Dual(a + b - a * b));
    return {};
}

Result<Dual> FuzzyEvaluator::numeric_slot(std::size_t slot) const {
    if (slot < variables_.size())
        if (const Dual* d = variables_[slot].as_number()) return *d;
    return MVError::evaluation("expected numeric var");
}

[[gnu::noinline]] Status FuzzyEvaluator::eval_fuzzy_if(const Node& node) {
    const auto* branch = node.get_if<nd::If>();
    const auto& list = branch->children;
    ++if_depth_;
    const std::size_t level = if_depth_ - 1;
    if (list.empty()) return missing_operand(NodeKind::If, "truth value");
    MV_TRY(Dual d, degree_of(list.front(), NodeKind::If));
    const std::size_t else_at = branch->else_index.value_or(list.size());
    const double degree = d.value();
    if (degree > 1.0 - kSure) {
        MV_CHECK(run_statements(list, 1, else_at));
    } else if (degree < kSure) {
        if (branch->else_index) MV_CHECK(run_statements(list, else_at, list.size()));
    } else {
        const auto& assigned = branch->assigned;
        // The per-level stores cover every nesting the if processor measured; grow them should a tree be deeper.
        if (level >= saved_values_.size()) {
            saved_values_.resize(level + 1);
            branch_values_.resize(level + 1);
        }
        auto& saved = saved_values_[level];
        auto& then_values = branch_values_[level];
        for (std::size_t slot : assigned) {
            if (slot >= saved.size()) {
                saved.resize(slot + 1);
                then_values.resize(slot + 1);
            }
            MV_TRY(saved[slot], numeric_slot(slot));
        }
        MV_CHECK(run_statements(list, 1, else_at));
        for (std::size_t slot : assigned) {
            MV_TRY(then_values[slot], numeric_slot(slot));
            variables_[slot] = Value::number(saved[slot]);
        }
        if (branch->else_index) MV_CHECK(run_statements(list, else_at, list.size()));
        for (std::size_t slot : assigned) {
            MV_TRY(Dual current, numeric_slot(slot));
            variables_[slot] = Value::number(Dual(d * then_values[slot] + (1.0 - d) * current));
        }
    }
    --if_depth_;
    return {};
}

}  // namespace marivel::scripting::visitors::fuzzyevaluator
