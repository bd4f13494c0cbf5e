#pragma once
// A constant operand of a differentiable expression: shapes its siblings' partials, never a parent.
#include "ad/forward.hpp"

namespace marivel::ad::constant {

struct Const {
    forward::Fwd2 v;
    Const() = default;
    explicit Const(double x) : v(forward::lift<forward::Fwd2>(x)) {}
    explicit Const(const forward::Fwd2& x) : v(x) {}
    const forward::Fwd2& fwd() const { return v; }
    double value() const { return forward::primal(v); }
};

}  // namespace marivel::ad::constant
