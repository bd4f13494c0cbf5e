#pragma once
// A coupon's payoff as a small expression tree over one input, the index fixing: Max(Min(Index,
// Const(cap)), Const(floor)) is a collar, Times(Const(2.0), Index) a leveraged coupon. Evaluated on
// double and Dual, compared and hashed bit for bit, read and written in its dict form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "utils/serialization/input.hpp"
#include "utils/siphash.hpp"

namespace marivel::instruments::cashflows::payoffops {

class PayoffOps;
struct TreeAccess;

// An owned subtree; copying it copies the whole subtree. Never empty: a default box holds Index. Copying and
// freeing walk the tree in loops, not native recursion: a tree of any depth is copied and freed on any thread.
class Operand {
public:
    Operand();
    explicit Operand(PayoffOps node);
    Operand(const Operand& other);
    Operand& operator=(const Operand& other);
    Operand(Operand&&) noexcept;
    Operand& operator=(Operand&&) noexcept;
    ~Operand();

    // A moved-from box reads as Index rather than dereferencing nothing.
    const PayoffOps& operator*() const;
    PayoffOps& get();

private:
    friend struct TreeAccess;
    explicit Operand(std::nullptr_t) noexcept {}  // an empty box, filled by the tree's own walks
    std::unique_ptr<PayoffOps> p_;
};

using Operands = std::tuple<Operand, Operand>;

class PayoffOps {
public:
    // The variant number is the order below; hashing feeds it.
    enum class Kind : std::uint8_t { Max = 0, Min = 1, Times = 2, Plus = 3, Minus = 4, Const = 5, Index = 6 };
    using Variant = std::variant<Operands, Operands, Operands, Operands, Operands, double, std::monostate>;

    // Index.
    PayoffOps() = default;

    static PayoffOps index() { return PayoffOps(); }
    static PayoffOps constant(double x);
    static PayoffOps max(PayoffOps left, PayoffOps right) { return binary(Kind::Max, std::move(left), std::move(right)); }
    static PayoffOps min(PayoffOps left, PayoffOps right) { return binary(Kind::Min, std::move(left), std::move(right)); }
    static PayoffOps times(PayoffOps left, PayoffOps right) {
        return binary(Kind::Times, std::move(left), std::move(right));
    }
    static PayoffOps plus(PayoffOps left, PayoffOps right) { return binary(Kind::Plus, std::move(left), std::move(right)); }
    static PayoffOps minus(PayoffOps left, PayoffOps right) {
        return binary(Kind::Minus, std::move(left), std::move(right));
    }
    // Any two-operand kind; Const and Index here are a programming error and give Index.
    static PayoffOps binary(Kind kind, PayoffOps left, PayoffOps right);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_binary() const { return v_.index() < 5; }
    // Operands of a two-operand node (the node itself for others, never reached by the engine).
    const PayoffOps& left() const;
    const PayoffOps& right() const;
    // The number of a Const (0 for other kinds).
    double constant_value() const;

    // The value at the fixing; no node fails (NaN and infinities propagate as numbers). On double, Max and
    // Min ignore a single NaN operand; on Dual they are the differentiable max and min, and a Const is a
    // fresh differentiable value.
    template <class T>
    Result<T> eval(const T& fixing) const;

    // Same shape, constants equal bit for bit (0.0 differs from -0.0; a NaN equals a NaN of the same bits).
    // Comparing and hashing walk the tree in loops, as copying does.
    friend bool operator==(const PayoffOps& a, const PayoffOps& b);
    // The variant number as a 64-bit word, then the subtrees (left first), or the constant's bits.
    void hash_into(utils::siphash::SipHasher13& h) const;
    std::uint64_t hash() const;

    // Max(Index, Const(0.05)); constants always show a fraction digit.
    std::string to_string() const;

    // Dict form: "Index", {"Const": x}, {"Max": [a, b]} and alike, names matched exactly.
    template <class V>
    static void describe(V& v) {
        v.tagged("PayoffOps", &PayoffOps::v_, {"Max", "Min", "Times", "Plus", "Minus", "Const", "Index"});
    }

private:
    friend struct TreeAccess;
    Variant v_{std::in_place_index<6>};
};

std::string_view name(PayoffOps::Kind k);

}  // namespace marivel::instruments::cashflows::payoffops

template <>
struct std::hash<marivel::instruments::cashflows::payoffops::PayoffOps> {
    std::size_t operator()(const marivel::instruments::cashflows::payoffops::PayoffOps& p) const noexcept {
        return static_cast<std::size_t>(p.hash());
    }
};

// A subtree reads and writes as the payoff it holds.
namespace marivel::utils::serialization {
template <class T>
struct Codec;
template <>
struct Codec<instruments::cashflows::payoffops::Operand> {
    static ReadStatus read(In& in, instruments::cashflows::payoffops::Operand& out, ReadCtx& ctx);
    static WriteStatus write(const instruments::cashflows::payoffops::Operand& v, nlohmann::ordered_json& out);
};
}  // namespace marivel::utils::serialization

// Dict-form codec, compiled once in payoffops.cpp.
MV_SERIAL_EXTERN(marivel::instruments::cashflows::payoffops::PayoffOps);
