#pragma once
// The differentiable number: a nested forward-mode value and, while its thread's tape records, the node
// that produced it.
#include <concepts>
#include <type_traits>

#include "ad/forward.hpp"
#include "ad/node.hpp"
#include "utils/errors.hpp"

namespace marivel::ad::expr {
template <class E>
struct is_expr_node;
}

namespace marivel::ad::dual {

using forward::Fwd2;
using node::NodeRef;

class Dual {
public:
    // Zero, without a node.
    Dual() = default;
    Dual(const Fwd2& v, NodeRef ref) : v_(v), ref_(ref) {}

    // new(x): a tape input while the thread's tape records, otherwise a constant.
    static Dual make(double x);
    static Dual zero() { return Dual(); }
    // A value that is never on the tape.
    static Dual constant(double x) { return Dual(forward::lift<Fwd2>(x), {}); }

    // Converting a finished expression records one node for all of it.
    template <class E>
        requires expr::is_expr_node<E>::value
    Dual(const E& e);  // NOLINT(implicit)

    double value() const { return forward::primal(v_); }
    const Fwd2& fwd() const { return v_; }
    const NodeRef& node() const { return ref_; }
    bool has_node() const { return static_cast<bool>(ref_); }

    // Keeps the value; becomes a fresh input while recording, a constant otherwise.
    void put_on_tape();

    Dual exp() const;
    Dual ln() const;
    Dual sqrt() const;
    Dual max(const Dual& other) const;
    Dual min(const Dual& other) const;
    Dual powf(double x) const;
    template <class E>
    Dual pow_expr(const E& exponent) const;

    template <class E>
    Dual& operator+=(const E& rhs);
    template <class E>
    Dual& operator-=(const E& rhs);
    template <class E>
    Dual& operator*=(const E& rhs);
    template <class E>
    Dual& operator/=(const E& rhs);

    // Seeds this number's node with one and sweeps the thread's tape down to its mark.
    Status backward_to_mark() const;
    // The adjoint of this number's node after a sweep.
    Result<Fwd2> adjoint() const;

    std::string to_string() const;

private:
    Fwd2 v_{};
    NodeRef ref_{};
};

}  // namespace marivel::ad::dual

#include "ad/expr.hpp"
