/*
 * Connects the differentiable number to its thread's tape, registering inputs and sweeping back
 * from a result. An input's adjoint is read after backward_to_mark() has run on the result; both
 * calls return an error for a number without a node.
 */
#include "ad/dual.hpp"

#include "ad/tape.hpp"
#include "utils/format.hpp"

namespace marivel::ad::dual {

Dual Dual::make(double x) { return Dual(forward::lift<Fwd2>(x), tape::new_leaf()); }

void Dual::put_on_tape() { ref_ = tape::new_leaf(); }

// Returning a Dual flattens each call, so while recording x.exp().ln() makes two nodes where
// expr::ln(expr::exp(x)) makes one.
Dual Dual::exp() const { return expr::exp(*this); }
Dual Dual::ln() const { return expr::ln(*this); }
Dual Dual::sqrt() const { return expr::sqrt(*this); }
Dual Dual::max(const Dual& other) const { return expr::max(*this, other); }
Dual Dual::min(const Dual& other) const { return expr::min(*this, other); }
Dual Dual::powf(double x) const { return expr::pow(*this, x); }

Status Dual::backward_to_mark() const {
    if (!ref_) return MVError::node_not_indexed();
    return tape::TapeHolder::with_tape([&](tape::Tape& t) -> Status { return t.backward_from(ref_); });
}

Result<Fwd2> Dual::adjoint() const {
    if (!ref_) return MVError::node_not_indexed();
    return tape::TapeHolder::with_tape([&](tape::Tape& t) -> Result<Fwd2> { return t.adjoint(ref_); });
}

std::string Dual::to_string() const { return utils::fmt::display(value()); }

}  // namespace marivel::ad::dual
