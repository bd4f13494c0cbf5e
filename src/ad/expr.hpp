/*
 * Builds arithmetic on differentiable numbers as trees of small value types and turns a finished
 * tree into a single tape node. Operators and functions wrap their operands in a BinExpr or
 * UnExpr, which computes its value at once through an operator tag. On conversion to a Dual,
 * flatten seeds the root with one and push_adj walks down: each tag scales the seed by its local
 * partials, until leaf Duals append their entries to the node. With recorded a = 2 and b = 3, a *
 * b + 1.0 gives 7 and the entries 3 for a and 2 for b.
 */
#pragma once
// Expression templates over differentiable numbers: an expression's value is computed when it is formed;
// converting the finished expression into a Dual records one tape node for all of it.
#include <concepts>
#include <type_traits>

#include "ad/constant.hpp"
#include "ad/dual.hpp"
#include "ad/forward.hpp"
#include "ad/tape.hpp"

namespace marivel::ad::expr {

using constant::Const;
using dual::Dual;
using forward::Fwd2;
using tape::NodeBuilder;

template <class Op, class L, class R>
struct BinExpr;
template <class Op, class X>
struct UnExpr;

// Only declared in dual.hpp, where the constraint on Dual's converting constructor names it. That
// header includes this one at its end, so Dual is a complete type here whichever of the two is
// included first.
template <class E>
struct is_expr_node : std::false_type {};
template <class Op, class L, class R>
struct is_expr_node<BinExpr<Op, L, R>> : std::true_type {};
template <class Op, class X>
struct is_expr_node<UnExpr<Op, X>> : std::true_type {};

// Anything that can stand in an expression: a Dual, a constant, or a nested expression.
template <class T>
concept Operand = std::is_same_v<T, Dual> || std::is_same_v<T, Const> || is_expr_node<T>::value;

inline const Fwd2& fwd_of(const Dual& d) { return d.fwd(); }
inline const Fwd2& fwd_of(const Const& c) { return c.v; }
template <class E>
    requires is_expr_node<E>::value
const Fwd2& fwd_of(const E& e) {
    return e.v;
}

// Whether an operand can contribute an entry at all; spares the partial of constants and node-less Duals.
inline bool active(const Dual& d) { return d.has_node(); }
constexpr bool active(const Const&) { return false; }
// True without looking at the leaves: a subtree made only of constants is still walked, and its
// leaves then add nothing.
template <class E>
    requires is_expr_node<E>::value
constexpr bool active(const E&) {
    return true;
}

inline void push_adj(const Dual& d, NodeBuilder& b, const Fwd2& seed) {
    if (d.has_node()) b.add(d.node(), seed);
}
// Does nothing, but must exist: the tags test active() with a plain if, so the call has to compile
// for constants too.
inline void push_adj(const Const&, NodeBuilder&, const Fwd2&) {}
// Declared ahead of the tags because the two recurse into each other: a tag's push calls push_adj
// on its operands, which calls the push of the next tag down.
template <class Op, class L, class R>
void push_adj(const BinExpr<Op, L, R>& e, NodeBuilder& b, const Fwd2& seed);
template <class Op, class X>
void push_adj(const UnExpr<Op, X>& e, NodeBuilder& b, const Fwd2& seed);

// Named objects, so that a tag can choose between the incoming seed and zero by reference, without
// a copy.
inline const Fwd2 kZero{};
inline const Fwd2 kOne = forward::lift<Fwd2>(1.0);

// Operator tags: the value and the local partials of each operator.
struct AddOp {
    static Fwd2 value(const Fwd2& l, const Fwd2& r) { return l + r; }
    template <class L, class R>
    static void push(const L& l, const R& r, const Fwd2&, NodeBuilder& b, const Fwd2& s) {
        if (active(l)) push_adj(l, b, s);
        if (active(r)) push_adj(r, b, s);
    }
};
// The right operand gets the seed with its sign turned, and so does everything below it: in a - (b
// - c), c ends up with +1.
struct SubOp {
    static Fwd2 value(const Fwd2& l, const Fwd2& r) { return l - r; }
    template <class L, class R>
    static void push(const L& l, const R& r, const Fwd2&, NodeBuilder& b, const Fwd2& s) {
        if (active(l)) push_adj(l, b, s);
        if (active(r)) push_adj(r, b, -s);
    }
};
// Each side's partial is the other side's value. In x * x both sides are the same Dual, so its
// node is entered twice; at x = 3 the entries are 3 and 3, together the derivative 6.
struct MulOp {
    static Fwd2 value(const Fwd2& l, const Fwd2& r) { return l * r; }
    template <class L, class R>
    static void push(const L& l, const R& r, const Fwd2&, NodeBuilder& b, const Fwd2& s) {
        if (active(l)) push_adj(l, b, s * fwd_of(r));
        if (active(r)) push_adj(r, b, s * fwd_of(l));
    }
};
// The partials are 1/r and -l/r^2: 6 / 2 gives 0.5 for the left side and -1.5 for the right.
struct DivOp {
    static Fwd2 value(const Fwd2& l, const Fwd2& r) { return l / r; }
    template <class L, class R>
    static void push(const L& l, const R& r, const Fwd2&, NodeBuilder& b, const Fwd2& s) {
        const Fwd2& rv = fwd_of(r);
        if (active(l)) push_adj(l, b, s * (1.0 / rv));
        if (active(r)) push_adj(r, b, s * -(fwd_of(l) / (rv * rv)));
    }
};
// a^b: the power function's value, with the base partial b a^(b-1) and, for a positive base and a
// differentiable exponent, the exponent partial a^b ln a (elsewhere the logarithm has no real value).
struct PowOp {
    template <class R>
    static Fwd2 value_of(const Fwd2& l, const Fwd2& r) {
        // The choice rests on the exponent's type, not its value: a constant exponent enters as a
        // plain double, while a Dual or nested expression keeps its forward-mode parts.
        if constexpr (std::is_same_v<R, Const>) {
            return forward::powf(l, forward::primal(r));
        } else {
            return forward::pow(l, r);
        }
    }
    template <class L, class R>
    static void push(const L& l, const R& r, const Fwd2& v, NodeBuilder& b, const Fwd2& s) {
        const Fwd2& lv = fwd_of(l);
        const Fwd2& rv = fwd_of(r);
        // Negated so that a NaN base also takes this branch. Here the exponent counts as a plain
        // number: base -2 with a Dual exponent of 3 gives the base 3 * (-2)^2 = 12 and the
        // exponent a zero entry.
        if (std::is_same_v<R, Const> || !(forward::primal(lv) > 0.0)) {
            const double x = forward::primal(rv);
            if (active(l)) push_adj(l, b, s * (forward::powf(lv, x - 1.0) * x));
            if (active(r)) push_adj(r, b, kZero);
            return;
        }
        if (active(l)) push_adj(l, b, s * (rv * forward::pow(lv, rv - 1.0)));
        // v is the a^b already computed when the expression was formed. Base 3 and exponent 2 give
        // 9 ln 3, about 9.89, here and 2 * 3 = 6 for the base.
        if (active(r)) push_adj(r, b, s * (forward::ln(lv) * v));
    }
};
// The larger side takes the whole seed and the other an entry of zero: max(3, 5) passes everything
// to the right. Both comparisons are strict, so at a tie both sides get zero.
struct MaxOp {
    static Fwd2 value(const Fwd2& l, const Fwd2& r) { return forward::max(l, r); }
    template <class L, class R>
    static void push(const L& l, const R& r, const Fwd2&, NodeBuilder& b, const Fwd2& s) {
        const double a = forward::primal(fwd_of(l)), c = forward::primal(fwd_of(r));
        if (active(l)) push_adj(l, b, a > c ? s : kZero);
        if (active(r)) push_adj(r, b, c > a ? s : kZero);
    }
};
struct MinOp {
    static Fwd2 value(const Fwd2& l, const Fwd2& r) { return forward::min(l, r); }
    template <class L, class R>
    static void push(const L& l, const R& r, const Fwd2&, NodeBuilder& b, const Fwd2& s) {
        const double a = forward::primal(fwd_of(l)), c = forward::primal(fwd_of(r));
        if (active(l)) push_adj(l, b, a < c ? s : kZero);
        if (active(r)) push_adj(r, b, c < a ? s : kZero);
    }
};
// The derivative of exp is its own value, so v is reused instead of computing the exponential
// again.
struct ExpOp {
    static Fwd2 value(const Fwd2& x) { return forward::exp(x); }
    template <class X>
    static void push(const X& x, const Fwd2& v, NodeBuilder& b, const Fwd2& s) {
        if (active(x)) push_adj(x, b, s * v);
    }
};
struct LogOp {
    static Fwd2 value(const Fwd2& x) { return forward::ln(x); }
    template <class X>
    static void push(const X& x, const Fwd2&, NodeBuilder& b, const Fwd2& s) {
        if (active(x)) push_adj(x, b, s * (1.0 / fwd_of(x)));
    }
};
// Uses the stored root: for x = 4, v is 2 and the partial 0.5 / 2 = 0.25.
struct SqrtOp {
    static Fwd2 value(const Fwd2& x) { return forward::sqrt(x); }
    template <class X>
    static void push(const X& x, const Fwd2& v, NodeBuilder& b, const Fwd2& s) {
        if (active(x)) push_adj(x, b, s * (0.5 / v));
    }
};

// Holds its operands by value, so an expression kept in an auto variable stays usable after the
// operands it was formed from are gone or reassigned; it keeps their old values and nodes.
template <class Op, class L, class R>
struct BinExpr {
    Fwd2 v;
    L l;
    R r;
    BinExpr(const L& a, const R& c) : l(a), r(c) {
        // Pow needs the exponent's type as well as its value, which the other tags' value(l, r)
        // does not receive.
        if constexpr (std::is_same_v<Op, PowOp>) {
            v = PowOp::value_of<R>(fwd_of(l), fwd_of(r));
        } else {
            v = Op::value(fwd_of(l), fwd_of(r));
        }
    }
    double value() const { return forward::primal(v); }
};

template <class Op, class X>
struct UnExpr {
    Fwd2 v;
    X x;
    // v is declared before x and so is initialized first; it therefore reads the argument a, not
    // the member x.
    explicit UnExpr(const X& a) : v(Op::value(fwd_of(a))), x(a) {}
    double value() const { return forward::primal(v); }
};

template <class Op, class L, class R>
void push_adj(const BinExpr<Op, L, R>& e, NodeBuilder& b, const Fwd2& seed) {
    Op::push(e.l, e.r, e.v, b, seed);
}
template <class Op, class X>
void push_adj(const UnExpr<Op, X>& e, NodeBuilder& b, const Fwd2& seed) {
    Op::push(e.x, e.v, b, seed);
}

// What every expression type provides: appending its leaves' entries to the node being formed.
template <class E>
concept Expr = is_expr_node<E>::value && requires(const E& e, NodeBuilder& b, const Fwd2& s) {
    { expr::push_adj(e, b, s) } -> std::same_as<void>;
};
static_assert(Expr<BinExpr<AddOp, Dual, Const>> && Expr<UnExpr<ExpOp, BinExpr<MulOp, Dual, Dual>>>);

// Converts a finished expression into a Dual: one node while the thread's tape records, none otherwise.
template <class E>
    requires is_expr_node<E>::value
Dual flatten(const E& e) {
    // Recording is looked up at conversion, not when the expression was formed. Converting the
    // same stored expression twice while recording makes two nodes.
    tape::Tape& t = tape::thread_tape();
    if (!t.recording()) return Dual(e.v, {});
    NodeBuilder b = t.begin_node();
    // Must run between begin_node and commit_node, since the entries go into the node being
    // formed.
    push_adj(e, b, kOne);
    return Dual(e.v, t.commit_node());
}
// A plain Dual keeps its node; no new one is recorded for it.
inline Dual flatten(const Dual& d) { return d; }

// Plain doubles enter as constants.
template <class T>
using operand_t = std::conditional_t<std::is_arithmetic_v<T>, Const, T>;
template <class T>
decltype(auto) as_operand(const T& t) {
    if constexpr (std::is_arithmetic_v<T>) {
        return Const(static_cast<double>(t));
    } else {
        // The parentheses make decltype(auto) return a reference to t, so a Dual or a whole
        // subtree is not copied here; the expression's constructor makes the one copy.
        return (t);
    }
}
// At least one side must be an operand, so a call with two plain numbers does not match these
// templates.
template <class A, class B>
concept MixedOperands = (Operand<A> && (Operand<B> || std::is_arithmetic_v<B>)) ||
                        (std::is_arithmetic_v<A> && Operand<B>);

// The result type follows from operand_t: 2 * x with a Dual x becomes BinExpr<MulOp, Const, Dual>,
// the 2 converted to double first.
#define MARIVEL_AD_BINARY(OPSYM, TAG)                                                          \
    template <class A, class B>                                                                \
        requires MixedOperands<A, B>                                                           \
    BinExpr<TAG, operand_t<A>, operand_t<B>> operator OPSYM(const A& a, const B& b) {          \
        return BinExpr<TAG, operand_t<A>, operand_t<B>>(as_operand(a), as_operand(b));         \
    }
MARIVEL_AD_BINARY(+, AddOp)
MARIVEL_AD_BINARY(-, SubOp)
MARIVEL_AD_BINARY(*, MulOp)
MARIVEL_AD_BINARY(/, DivOp)
#undef MARIVEL_AD_BINARY

// Negation is the subtraction from zero.
template <Operand A>
BinExpr<SubOp, Const, A> operator-(const A& a) {
    // The constant zero is never active, so only a receives an entry, with the seed negated.
    return BinExpr<SubOp, Const, A>(Const(0.0), a);
}

// Comparisons look at plain values only.
template <class A>
double primal_of(const A& a) {
    if constexpr (std::is_arithmetic_v<A>) {
        return static_cast<double>(a);
    } else {
        return forward::primal(fwd_of(a));
    }
}
// The result is a plain bool and nothing is recorded: two Duals with equal values but different
// nodes compare equal, and a branch taken on a comparison leaves no trace on the tape.
#define MARIVEL_AD_COMPARE(OPSYM)                                      \
    template <class A, class B>                                        \
        requires MixedOperands<A, B>                                   \
    bool operator OPSYM(const A& a, const B& b) {                      \
        return primal_of(a) OPSYM primal_of(b);                        \
    }
MARIVEL_AD_COMPARE(<)
MARIVEL_AD_COMPARE(<=)
MARIVEL_AD_COMPARE(>)
MARIVEL_AD_COMPARE(>=)
MARIVEL_AD_COMPARE(==)
MARIVEL_AD_COMPARE(!=)
#undef MARIVEL_AD_COMPARE

template <Operand A>
UnExpr<ExpOp, A> exp(const A& a) {
    return UnExpr<ExpOp, A>(a);
}
template <Operand A>
UnExpr<LogOp, A> ln(const A& a) {
    return UnExpr<LogOp, A>(a);
}
template <Operand A>
UnExpr<SqrtOp, A> sqrt(const A& a) {
    return UnExpr<SqrtOp, A>(a);
}
template <class A, class B>
    requires MixedOperands<A, B>
BinExpr<PowOp, operand_t<A>, operand_t<B>> pow(const A& a, const B& b) {
    return BinExpr<PowOp, operand_t<A>, operand_t<B>>(as_operand(a), as_operand(b));
}
template <class A, class B>
    requires MixedOperands<A, B>
BinExpr<MaxOp, operand_t<A>, operand_t<B>> max(const A& a, const B& b) {
    return BinExpr<MaxOp, operand_t<A>, operand_t<B>>(as_operand(a), as_operand(b));
}
template <class A, class B>
    requires MixedOperands<A, B>
BinExpr<MinOp, operand_t<A>, operand_t<B>> min(const A& a, const B& b) {
    return BinExpr<MinOp, operand_t<A>, operand_t<B>>(as_operand(a), as_operand(b));
}

}  // namespace marivel::ad::expr

// Operators must be found by argument-dependent lookup for Duals and constants too.
namespace marivel::ad::dual {
using expr::operator+;
using expr::operator-;
using expr::operator*;
using expr::operator/;
using expr::operator<;
using expr::operator<=;
using expr::operator>;
using expr::operator>=;
using expr::operator==;
using expr::operator!=;

// The point where a tree becomes a node. Storing a partial result in a Dual ends its expression,
// so a long formula split into Duals records one node for each part.
template <class E>
    requires expr::is_expr_node<E>::value
Dual::Dual(const E& e) : Dual(expr::flatten(e)) {}

// Unlike powf, accepts a Dual or an expression as exponent, which can then receive its own entry.
template <class E>
Dual Dual::pow_expr(const E& exponent) const {
    return expr::pow(*this, exponent);
}
// The sum copies this number's old value and node before the assignment replaces them, so x += x
// is well defined: both entries refer to the old node. Each compound assignment records one node,
// so a loop of n additions records n.
template <class E>
Dual& Dual::operator+=(const E& rhs) {
    return *this = Dual(*this + rhs);
}
template <class E>
Dual& Dual::operator-=(const E& rhs) {
    return *this = Dual(*this - rhs);
}
template <class E>
Dual& Dual::operator*=(const E& rhs) {
    return *this = Dual(*this * rhs);
}
template <class E>
Dual& Dual::operator/=(const E& rhs) {
    return *this = Dual(*this / rhs);
}
}  // namespace marivel::ad::dual

namespace marivel::ad::constant {
using expr::operator+;
using expr::operator-;
using expr::operator*;
using expr::operator/;
}  // namespace marivel::ad::constant
