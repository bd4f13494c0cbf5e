#pragma once
// The closed set of currencies the engine knows, with their static reference data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/errors.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::currencies::currency {

class Currency {
public:
    // Declaration order is the order of the reference tables and of the dict form's name list.
    enum Code : std::uint8_t {
        USD, EUR, JPY, ZAR, CLP, CLF, CHF, BRL, COP, MXN, AUD, CAD, CNY,
        GBP, NZD, NOK, SEK, PEN, CNH, INR, TWD, HKD, KRW, DKK, IDR
    };
    static constexpr std::size_t count = 25;

    // USD; only so that containers and readers can make a value before filling it.
    constexpr Currency() noexcept : code_(USD) {}
    constexpr Currency(Code c) noexcept : code_(c) {}  // NOLINT(implicit): Currency c = Currency::EUR

    constexpr Code code() const noexcept { return code_; }
    constexpr std::size_t index() const noexcept { return static_cast<std::size_t>(code_); }

    // The three-letter ISO code, always three ASCII capitals.
    std::string_view as_str() const noexcept;
    // English name and sign (UTF-8).
    std::string_view name() const noexcept;
    std::string_view symbol() const noexcept;
    std::uint16_t numeric_code() const noexcept;
    // Number of minor-unit digits.
    std::uint8_t precision() const noexcept;

    // Display and debug texts are both the code.
    std::string to_string() const { return std::string(as_str()); }
    std::string debug_string() const { return to_string(); }

    // Strict parse: Unicode white space trimmed, then an exact upper-case code.
    static Result<Currency> from_str(std::string_view text);
    static Result<Currency> try_from(std::string_view text) { return from_str(text); }

    // Every member in declaration order.
    static const std::array<Currency, count>& all() noexcept;

    friend constexpr bool operator==(Currency a, Currency b) noexcept = default;

private:
    Code code_;
};

}  // namespace marivel::currencies::currency

// Dict form: the code as text; a one-entry map keyed by the code reads too.
namespace marivel::utils::serialization {
template <class T>
struct Codec;
template <>
struct Codec<currencies::currency::Currency> {
    static ReadStatus read(In& in, currencies::currency::Currency& out, ReadCtx& ctx);
    static WriteStatus write(currencies::currency::Currency v, nlohmann::ordered_json& out);
    static WriteResult<std::string> key(currencies::currency::Currency v);
};
}  // namespace marivel::utils::serialization

template <>
struct std::hash<marivel::currencies::currency::Currency> {
    std::size_t operator()(marivel::currencies::currency::Currency c) const noexcept {
        return std::hash<std::size_t>{}(c.index());
    }
};
