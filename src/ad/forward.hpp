#pragma once
// Forward-mode number: a value and its directional derivative, nested to carry mixed second derivatives.
#include <cmath>
#include <type_traits>

namespace marivel::ad::forward {

template <class T>
struct Fwd;

template <class T>
struct is_fwd : std::false_type {};
template <class T>
struct is_fwd<Fwd<T>> : std::true_type {};

// A plain number lifted to T with zero tangents: x -> (x, 0, ...).
template <class T>
constexpr T lift(double x) {
    if constexpr (std::is_same_v<T, double>) {
        return x;
    } else {
        return T{lift<decltype(T::value)>(x), lift<decltype(T::value)>(0.0)};
    }
}

// The innermost plain value; comparisons and branch decisions look only at it.
constexpr double primal(double x) { return x; }
template <class T>
constexpr double primal(const Fwd<T>& a) { return primal(a.value); }

template <class T>
struct Fwd {
    T value{};
    T tangent{};

    constexpr Fwd() = default;
    constexpr Fwd(const T& v, const T& t) : value(v), tangent(t) {}
};

// The engine's only instance: (v, d1, d2, d12) with value = (v, d1) and tangent = (d2, d12).
using Fwd2 = Fwd<Fwd<double>>;

template <class T>
constexpr Fwd<T> operator+(const Fwd<T>& a, const Fwd<T>& b) {
    return {a.value + b.value, a.tangent + b.tangent};
}
template <class T>
constexpr Fwd<T> operator-(const Fwd<T>& a, const Fwd<T>& b) {
    return {a.value - b.value, a.tangent - b.tangent};
}
template <class T>
constexpr Fwd<T> operator*(const Fwd<T>& a, const Fwd<T>& b) {
    return {a.value * b.value, a.tangent * b.value + a.value * b.tangent};
}
template <class T>
constexpr Fwd<T> operator/(const Fwd<T>& a, const Fwd<T>& b) {
    T q = a.value / b.value;
    return {q, (a.tangent - q * b.tangent) / b.value};
}
// Negation is the subtraction from zero.
template <class T>
constexpr Fwd<T> operator-(const Fwd<T>& a) {
    return lift<Fwd<T>>(0.0) - a;
}

// Mixed forms with a plain double, which carries zero tangents.
template <class T>
constexpr Fwd<T> operator+(const Fwd<T>& a, double x) { return {a.value + x, a.tangent}; }
template <class T>
constexpr Fwd<T> operator+(double x, const Fwd<T>& a) { return {x + a.value, a.tangent}; }
template <class T>
constexpr Fwd<T> operator-(const Fwd<T>& a, double x) { return {a.value - x, a.tangent}; }
template <class T>
constexpr Fwd<T> operator-(double x, const Fwd<T>& a) { return lift<Fwd<T>>(x) - a; }
template <class T>
constexpr Fwd<T> operator*(const Fwd<T>& a, double x) { return {a.value * x, a.tangent * x}; }
template <class T>
constexpr Fwd<T> operator*(double x, const Fwd<T>& a) { return {x * a.value, x * a.tangent}; }
template <class T>
constexpr Fwd<T> operator/(const Fwd<T>& a, double x) { return {a.value / x, a.tangent / x}; }
template <class T>
constexpr Fwd<T> operator/(double x, const Fwd<T>& a) { return lift<Fwd<T>>(x) / a; }

template <class T>
Fwd<T>& operator+=(Fwd<T>& a, const Fwd<T>& b) { return a = a + b; }
template <class T>
Fwd<T>& operator-=(Fwd<T>& a, const Fwd<T>& b) { return a = a - b; }
template <class T>
Fwd<T>& operator*=(Fwd<T>& a, const Fwd<T>& b) { return a = a * b; }
template <class T>
Fwd<T>& operator/=(Fwd<T>& a, const Fwd<T>& b) { return a = a / b; }

inline double exp(double x) { return std::exp(x); }
inline double ln(double x) { return std::log(x); }
inline double sqrt(double x) { return std::sqrt(x); }
inline double powf(double a, double x) { return std::pow(a, x); }
inline double pow(double a, double b) { return std::pow(a, b); }

template <class T>
Fwd<T> exp(const Fwd<T>& a) {
    T e = exp(a.value);
    return {e, e * a.tangent};
}
template <class T>
Fwd<T> ln(const Fwd<T>& a) {
    return {ln(a.value), a.tangent / a.value};
}
template <class T>
Fwd<T> sqrt(const Fwd<T>& a) {
    T s = sqrt(a.value);
    return {s, a.tangent / (s * 2.0)};
}

// Power with a plain exponent: the math library's power at every level, so a negative base with a
// whole exponent keeps its value and derivatives ((-2)^2 = 4, slope -4), as plain doubles do.
template <class T>
Fwd<T> powf(const Fwd<T>& a, double x) {
    return {powf(a.value, x), (powf(a.value, x - 1.0) * x) * a.tangent};
}

// Power with a differentiable exponent. For a positive base, the math library's power at every level
// (exact where the result is representable: 2^3 is 8, where exp(3 ln 2) is 7.999999999999998), with the
// partials b a^(b-1) and a^b ln a. Elsewhere the logarithm has no real value, so the exponent's tangents
// are dropped and the base is raised by the plain power to the exponent's value.
template <class T>
Fwd<T> pow(const Fwd<T>& a, const Fwd<T>& b) {
    if (primal(a) > 0.0) {
        const T v = pow(a.value, b.value);
        return {v, b.value * pow(a.value, b.value - 1.0) * a.tangent + v * ln(a.value) * b.tangent};
    }
    return powf(a, primal(b));
}

template <class T>
constexpr bool operator<(const Fwd<T>& a, const Fwd<T>& b) { return primal(a) < primal(b); }
template <class T>
constexpr bool operator<=(const Fwd<T>& a, const Fwd<T>& b) { return primal(a) <= primal(b); }
template <class T>
constexpr bool operator>(const Fwd<T>& a, const Fwd<T>& b) { return primal(a) > primal(b); }
template <class T>
constexpr bool operator>=(const Fwd<T>& a, const Fwd<T>& b) { return primal(a) >= primal(b); }

// By plain value; ties and NaN: max keeps a only when a >= b, so a NaN on either side gives b.
template <class T>
constexpr Fwd<T> max(const Fwd<T>& a, const Fwd<T>& b) { return primal(a) >= primal(b) ? a : b; }
template <class T>
constexpr Fwd<T> min(const Fwd<T>& a, const Fwd<T>& b) { return primal(a) <= primal(b) ? a : b; }

constexpr bool is_zero(double x) { return x == 0.0; }
template <class T>
constexpr bool is_zero(const Fwd<T>& a) { return is_zero(a.value) && is_zero(a.tangent); }

}  // namespace marivel::ad::forward
