#pragma once
// How interest compounds over a period.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::rates::compounding {

// The order is also the numbering, 0 to 4.
enum class Compounding : std::uint8_t {
    Simple = 0,
    Compounded = 1,
    Continuous = 2,
    SimpleThenCompounded = 3,
    CompoundedThenSimple = 4,
};

inline constexpr std::array<Compounding, 5> kCompoundings = {
    Compounding::Simple, Compounding::Compounded, Compounding::Continuous, Compounding::SimpleThenCompounded,
    Compounding::CompoundedThenSimple};

std::string_view name(Compounding c);

// Reads a convention from its name in any ASCII case, nothing trimmed; quote identifiers carry it so.
Result<Compounding> try_from(std::string_view text);

inline void append(std::string& out, Compounding c) { out += name(c); }

// Dict form: the member name, exact case (the identifier-text parse above is the lenient one).
inline constexpr const std::array<Compounding, 5>& serial_members(Compounding) { return kCompoundings; }

}  // namespace marivel::rates::compounding
