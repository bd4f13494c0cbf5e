#pragma once
// The vocabulary volatilities are indexed by: quoting convention and smile axis.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "time/period.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::volatility::volatilityindexing {

// Black: lognormal Black volatilities; Normal: Bachelier volatilities.
enum class VolatilityType : std::uint8_t { Black = 0, Normal = 1 };

// What the smile coordinate of a surface or cube measures.
enum class SmileType : std::uint8_t { Strike = 0, Delta = 1, LogMoneyness = 2 };

inline constexpr std::array<VolatilityType, 2> kVolatilityTypes = {VolatilityType::Black, VolatilityType::Normal};
inline constexpr std::array<SmileType, 3> kSmileTypes = {SmileType::Strike, SmileType::Delta,
                                                         SmileType::LogMoneyness};

constexpr std::string_view name(VolatilityType v) { return v == VolatilityType::Black ? "Black" : "Normal"; }
constexpr std::string_view name(SmileType s) {
    switch (s) {
        case SmileType::Strike: return "Strike";
        case SmileType::Delta: return "Delta";
        case SmileType::LogMoneyness: return "LogMoneyness";
    }
    return "?";
}

// Reads "black" or "normal" in any ASCII case, nothing trimmed.
Result<VolatilityType> volatility_type_from_str(std::string_view text);

inline void append(std::string& out, VolatilityType v) { out += name(v); }

// Dict forms: the member name, matched exactly.
inline constexpr const auto& serial_members(VolatilityType) { return kVolatilityTypes; }
inline constexpr const auto& serial_members(SmileType) { return kSmileTypes; }
inline void append(std::string& out, SmileType s) { out += name(s); }

// The strike rule of a volatility or option quote: Absolute(level), Atm, or Relative(offset).
class Strike {
public:
    enum class Kind : std::uint8_t { Absolute, Atm, Relative };

    Strike() : Strike(Kind::Atm, 0.0) {}

    static Strike absolute(double x) { return Strike(Kind::Absolute, x); }
    static Strike atm() { return Strike(Kind::Atm, 0.0); }
    static Strike relative(double x) { return Strike(Kind::Relative, x); }

    // The rule alone ("absolute", "atm", "relative" in any ASCII case); the number is left at 0.
    static Result<Strike> from_str(std::string_view text);

    Kind kind() const { return kind_; }
    // The strike level (Absolute) or offset (Relative); 0 for Atm.
    double value() const { return value_; }
    // Same rule with another number; Atm keeps carrying none.
    Strike with_value(double x) const { return kind_ == Kind::Atm ? *this : Strike(kind_, x); }

    // "Atm", "Absolute(1.0)", "Relative(1e-5)".
    std::string to_string() const;

    friend bool operator==(const Strike& a, const Strike& b) {
        return a.kind_ == b.kind_ && (a.kind_ == Kind::Atm || a.value_ == b.value_);
    }

private:
    Strike(Kind k, double v) : kind_(k), value_(v) {}
    Kind kind_;
    double value_;
};

constexpr std::string_view name(Strike::Kind k) {
    switch (k) {
        case Strike::Kind::Absolute: return "Absolute";
        case Strike::Kind::Atm: return "Atm";
        case Strike::Kind::Relative: return "Relative";
    }
    return "?";
}

// "None", or "Some(" the strike's text ")".
std::string optional_strike_text(const std::optional<Strike>& strike);

// What the smile keys of a built surface or cube are: strike levels (quotes at absolute strikes), or offsets
// from the at-the-money level (relative quotes, ATM ones at offset 0). Surfaces made without quotes hold levels.
enum class KeyKind : std::uint8_t { Level = 0, Offset = 1 };

inline KeyKind key_kind(const Strike& strike) {
    return strike.kind() == Strike::Kind::Absolute ? KeyKind::Level : KeyKind::Offset;
}

// How an instrument turns a relative strike r into a level from its at-the-money level F: F + r (FX and equity
// options, swaptions) or F (1 + r) (caplets and caps). Quotes relative to the money stand at F + r whatever the
// instrument, so an offset is K - F for every reader.
enum class OffsetRule : std::uint8_t { Additive, Proportional };

// The smile key at which an option struck by `rule`, whose strike level is `strike` and at-the-money level
// `atm`, reads a surface keyed by `kind`: the level itself on levels; on offsets 0 at the money, an absolute
// strike's offset K - F, and a relative strike's offset under its instrument's rule: r itself for F + r (never
// recomputed from the level, which may not give back its bits), F r for F (1 + r).
double reading_key(KeyKind kind, const Strike& rule, double strike, double atm, OffsetRule offsets);

// A double ordered by the IEEE 754 total order and equal only to the same bits: -0 and +0 are two keys,
// and a NaN equals only itself. The key of smile coordinates.
class F64Key {
public:
    constexpr F64Key() = default;
    constexpr explicit F64Key(double x) : x_(x) {}
    constexpr double value() const { return x_; }
    constexpr explicit operator double() const { return x_; }

    friend constexpr bool operator==(const F64Key& a, const F64Key& b) { return a.bits() == b.bits(); }
    friend constexpr auto operator<=>(const F64Key& a, const F64Key& b) { return a.ordinal() <=> b.ordinal(); }

private:
    constexpr std::uint64_t bits() const { return std::bit_cast<std::uint64_t>(x_); }
    // Negative values have every bit but the sign flipped, so signed integer order is the total order.
    constexpr std::int64_t ordinal() const {
        const auto i = std::bit_cast<std::int64_t>(x_);
        return i < 0 ? i ^ INT64_MAX : i;
    }
    double x_ = 0.0;
};

// The smile coordinate of a strike rule: the level (Absolute), the offset (Relative) or 0 (Atm); a zero of
// either sign comes back as +0 so that one key stands for it.
F64Key smile_key(const Strike& strike);

// A period as a coordinate in years: days / 365, weeks / 52, months / 12, years as they are.
double period_in_years(const time::period::Period& p);

}  // namespace marivel::volatility::volatilityindexing

// Dict form: "Atm", {"Absolute": x} or {"Relative": x}.
namespace marivel::utils::serialization {
template <class T>
struct Codec;
template <>
struct Codec<volatility::volatilityindexing::Strike> {
    static ReadStatus read(In& in, volatility::volatilityindexing::Strike& out, ReadCtx& ctx);
    static WriteStatus write(const volatility::volatilityindexing::Strike& v, nlohmann::ordered_json& out);
};
}  // namespace marivel::utils::serialization
