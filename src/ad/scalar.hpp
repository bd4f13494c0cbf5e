#pragma once
// The scalar interface: the operations generic engine code uses on its scalar type, for plain double and
// for the differentiable number. Generic code calls them qualified (scalar::exp(x)) and stores results
// in its scalar type T, so that a Dual expression is converted (and recorded) once per statement.
#include <cmath>
#include <concepts>
#include <type_traits>

#include "ad/dual.hpp"

namespace marivel::ad::scalar {

using dual::Dual;

// new(x): a scalar from a plain double (a tape input for Dual while recording).
template <class T>
T make(double x);
template <>
inline double make<double>(double x) { return x; }
template <>
inline Dual make<Dual>(double x) { return Dual::make(x); }

// A plain number as a value of T that is never a tape input: it carries no derivative.
template <class T>
T constant(double x) {
    if constexpr (std::is_same_v<T, double>)
        return x;
    else
        return Dual::constant(x);
}

// Zero, never on the tape.
template <class T>
T zero() { return T(); }

inline double value(double x) { return x; }
inline double exp(double x) { return std::exp(x); }
inline double ln(double x) { return std::log(x); }
inline double sqrt(double x) { return std::sqrt(x); }
inline double powf(double a, double x) { return std::pow(a, x); }
inline double pow(double a, double b) { return std::pow(a, b); }
// The maximum and minimum that ignore a NaN operand.
inline double max(double a, double b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }

template <expr::Operand E>
double value(const E& e) { return forward::primal(expr::fwd_of(e)); }
template <expr::Operand E>
auto exp(const E& e) { return expr::exp(e); }
template <expr::Operand E>
auto ln(const E& e) { return expr::ln(e); }
template <expr::Operand E>
auto sqrt(const E& e) { return expr::sqrt(e); }
template <expr::Operand E>
auto powf(const E& e, double x) { return expr::pow(e, x); }
template <class A, class B>
    requires expr::MixedOperands<A, B>
auto pow(const A& a, const B& b) { return expr::pow(a, b); }
template <class A, class B>
    requires expr::MixedOperands<A, B>
auto max(const A& a, const B& b) { return expr::max(a, b); }
template <class A, class B>
    requires expr::MixedOperands<A, B>
auto min(const A& a, const B& b) { return expr::min(a, b); }

// What generic engine code may rely on; both scalar types satisfy it.
template <class T>
concept Scalar = std::copyable<T> && requires(const T a, const T b, T m, double x) {
    { scalar::make<T>(x) } -> std::same_as<T>;
    { scalar::zero<T>() } -> std::same_as<T>;
    { scalar::value(a) } -> std::convertible_to<double>;
    T(a + b); T(a - b); T(a * b); T(a / b);
    T(a + x); T(x + a); T(a - x); T(x - a); T(a * x); T(x * a); T(a / x); T(x / a);
    T(-a);
    m += a; m -= a; m *= a; m /= a;
    T(scalar::exp(a)); T(scalar::ln(a)); T(scalar::sqrt(a));
    T(scalar::powf(a, x)); T(scalar::pow(a, b));
    T(scalar::max(a, b)); T(scalar::min(a, b));
    { a < b } -> std::convertible_to<bool>;
    { a <= b } -> std::convertible_to<bool>;
    { a >= x } -> std::convertible_to<bool>;
};

static_assert(Scalar<double>);
static_assert(Scalar<Dual>);

}  // namespace marivel::ad::scalar
