#pragma once
// The evaluator of scripts with an if statement: inside if-conditions every decision becomes a degree of truth
// between 0 and 1 (a call spread for strict and non-strict comparisons, a butterfly for equality, over a width
// proportional to the compared values), and an if whose degree is neither almost 1 nor almost 0 runs both
// branches and blends the variables it assigns. Outside conditions comparisons stay sharp.
#include <cstddef>
#include <utility>
#include <vector>

#include "scripting/visitors/evaluator.hpp"

namespace marivel::scripting::visitors::fuzzyevaluator {

using ad::dual::Dual;
using evaluator::Node;
using evaluator::NodeKind;

class FuzzyEvaluator final : public evaluator::SingleScenarioEvaluator {
public:
    FuzzyEvaluator(std::size_t variable_count, std::size_t max_if_depth);

    Status const_visit(const Node& node) override;
    void reset(std::size_t variable_count) override;

    static Dual c_spr(const Dual& x, double eps);
    static Dual bfly(const Dual& x, double eps);
    // The difference compared with zero and its smoothing width.
    Result<std::pair<Dual, double>> comparison_input(const Node& node);

    double epsilon = 1e-12;
    bool relative_epsilon = true;

private:
    // The degree left by one condition; a truth value counts as 1 or 0.
    Status degree_of(const Node& node, NodeKind consumer, Dual& degree);
    Status push_truth(double degree);
    Status eval_fuzzy_compare(const Node& node);
    Status eval_fuzzy_logic(const Node& node);
    Status eval_fuzzy_chain(const Node& node);
    Status push_combined(NodeKind kind, const Dual& a, const Dual& b);
    Status eval_fuzzy_if(const Node& node);
    Status save_assigned(const nodes::node::If& branch, std::size_t level);
    Status keep_then_values(const nodes::node::If& branch, std::size_t level);
    Status blend_assigned(const nodes::node::If& branch, std::size_t level, const Dual& d);
    Result<Dual> numeric_slot(std::size_t slot) const;

    std::vector<std::vector<Dual>> saved_values_;
    std::vector<std::vector<Dual>> branch_values_;
    std::size_t if_depth_ = 0;
    std::size_t max_if_depth_ = 0;
    bool in_condition_ = false;
};

}  // namespace marivel::scripting::visitors::fuzzyevaluator
