#include "scripting/visitors/fuzzyevaluator.hpp"

#include <cmath>

#include "utils/stackroom.hpp"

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

// A comparison's frames stand once on a nested condition's road, whatever its nesting: its operands are the
// expressions below.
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

// The functions on a nested tree's road (degree_of, the if, the logic) hand their children's failures back as they
// are, with no error built in their frames: each frame is one of every level.
[[gnu::noinline]] Status FuzzyEvaluator::degree_of(const Node& node, NodeKind consumer, Dual& degree) {
    const Heights h = heights();
    {
        FlagScope condition(in_condition_, true);
        if (Status s = const_visit(node); !s) return s;
    }
    if (truth_stack_.size() > h.truth) {
        degree = truth_stack_.back();
        truth_stack_.pop_back();
        return {};
    }
    if (bool_stack_.size() > h.boolean) {
        const bool b = bool_stack_.back() != 0;
        bool_stack_.pop_back();
        degree = Dual::constant(b ? 1.0 : 0.0);
        return {};
    }
    return missing_operand(consumer, "truth value");
}

Status FuzzyEvaluator::const_visit(const Node& node) {
    // The smoothed road's own recursions (an if's branches, a condition's operands) pass here.
    if (!utils::stackroom::room_above(stack_floor_)) [[unlikely]] return too_deep(node);
    switch (node.kind()) {
        case NodeKind::True:
        case NodeKind::False:
            if (!in_condition_) break;
            return push_truth(node.kind() == NodeKind::True ? 1.0 : 0.0);
        case NodeKind::Equal:
        case NodeKind::Superior:
        case NodeKind::SuperiorOrEqual:
            if (!in_condition_) break;
            return eval_fuzzy_compare(node);
        case NodeKind::Inferior:
        case NodeKind::InferiorOrEqual:
            // Conditions reach this evaluator with these turned round, so one met here stands outside a
            // condition, where the smoothed road has no meaning for it: refused, not valued sharply.
            return evaluator::node_not_implemented();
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

[[gnu::noinline]] Status FuzzyEvaluator::push_truth(double degree) {
    truth_stack_.push_back(Dual::constant(degree));
    return {};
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
        if (children.empty()) return evaluator::operand_missing(kind, "truth value");
        Dual a;
        if (Status s = degree_of(children[0], kind, a); !s) return s;
        return push_combined(kind, a, a);
    }
    if (children.size() < 2) return evaluator::operand_missing(kind, "truth value");
    if (nd::is_chain_link(children[0])) return eval_fuzzy_chain(node);
    Dual a, b;
    if (Status s = degree_of(children[0], kind, a); !s) return s;
    if (Status s = degree_of(children[1], kind, b); !s) return s;
    return push_combined(kind, a, b);
}

// not a, a and b, a or b, out of line: the arithmetic's temporaries would add to every level's frame.
[[gnu::noinline]] Status FuzzyEvaluator::push_combined(NodeKind kind, const Dual& a, const Dual& b) {
    if (kind == NodeKind::Not) truth_stack_.push_back(Dual(1.0 - a));
    else truth_stack_.push_back(kind == NodeKind::And ? Dual(a * b) : Dual(a + b - a * b));
    return {};
}

// A chain of and/or: each link's degree from the one below, in a loop.
[[gnu::noinline]] Status FuzzyEvaluator::eval_fuzzy_chain(const Node& node) {
    const std::size_t base = chain_.size();
    nd::collect_chain(node, chain_);
    const std::size_t end = chain_.size();
    Dual degree;
    Status s = degree_of(chain_[end - 1]->children()[0], chain_[end - 1]->kind(), degree);
    for (std::size_t i = end; s && i-- > base;) {
        const Node& link = *chain_[i];
        const Dual a = degree;
        Dual b;
        s = degree_of(link.children()[1], link.kind(), b);
        if (!s) break;
        degree = link.kind() == NodeKind::And ? Dual(a * b) : Dual(a + b - a * b);
    }
    chain_.resize(base);
    if (!s) return s;
    truth_stack_.push_back(degree);
    return {};
}

Result<Dual> FuzzyEvaluator::numeric_slot(std::size_t slot) const {
    if (slot < variables_.size())
        if (const Dual* d = variables_[slot].as_number()) return *d;
    return MVError::evaluation("expected numeric var");
}

// Only what the branches need stays in this frame, one of every level of nested blocks: the saving and blending
// of the assigned variables are out of line.
[[gnu::noinline]] Status FuzzyEvaluator::eval_fuzzy_if(const Node& node) {
    const auto* branch = node.get_if<nd::If>();
    const auto& list = branch->children;
    ++if_depth_;
    const std::size_t level = if_depth_ - 1;
    if (list.empty()) return evaluator::operand_missing(NodeKind::If, "truth value");
    Dual d;
    if (Status s = degree_of(list.front(), NodeKind::If, d); !s) return s;
    const std::size_t else_at = branch->else_index.value_or(list.size());
    const double degree = d.value();
    if (degree > 1.0 - kSure) {
        if (Status s = run_statements(list, 1, else_at); !s) return s;
    } else if (degree < kSure) {
        if (branch->else_index)
            if (Status s = run_statements(list, else_at, list.size()); !s) return s;
    } else {
        if (Status s = save_assigned(*branch, level); !s) return s;
        if (Status s = run_statements(list, 1, else_at); !s) return s;
        if (Status s = keep_then_values(*branch, level); !s) return s;
        if (branch->else_index)
            if (Status s = run_statements(list, else_at, list.size()); !s) return s;
        if (Status s = blend_assigned(*branch, level, d); !s) return s;
    }
    --if_depth_;
    return {};
}

// Before the then-branch of an uncertain if: the assigned variables' values.
[[gnu::noinline]] Status FuzzyEvaluator::save_assigned(const nd::If& branch, std::size_t level) {
    // The per-level stores cover every nesting the if processor measured; grow them should a tree be deeper.
    if (level >= saved_values_.size()) {
        saved_values_.resize(level + 1);
        branch_values_.resize(level + 1);
    }
    auto& saved = saved_values_[level];
    auto& then_values = branch_values_[level];
    for (std::size_t slot : branch.assigned) {
        if (slot >= saved.size()) {
            saved.resize(slot + 1);
            then_values.resize(slot + 1);
        }
        MV_TRY(saved[slot], numeric_slot(slot));
    }
    return {};
}

// After the then-branch: what it left, and the values from before put back for the else-branch.
[[gnu::noinline]] Status FuzzyEvaluator::keep_then_values(const nd::If& branch, std::size_t level) {
    auto& saved = saved_values_[level];
    auto& then_values = branch_values_[level];
    for (std::size_t slot : branch.assigned) {
        MV_TRY(then_values[slot], numeric_slot(slot));
        variables_[slot] = Value::number(saved[slot]);
    }
    return {};
}

// After the else-branch: each assigned variable the blend of both branches by the condition's degree.
[[gnu::noinline]] Status FuzzyEvaluator::blend_assigned(const nd::If& branch, std::size_t level, const Dual& d) {
    const auto& then_values = branch_values_[level];
    for (std::size_t slot : branch.assigned) {
        MV_TRY(Dual current, numeric_slot(slot));
        variables_[slot] = Value::number(Dual(d * then_values[slot] + (1.0 - d) * current));
    }
    return {};
}

}  // namespace marivel::scripting::visitors::fuzzyevaluator
