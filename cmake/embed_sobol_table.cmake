# Turns data/sobol/direction-numbers.txt into one C++ source holding the direction numbers of the scrambled
# Sobol generator. Usage: cmake -DTABLE=<file> -DOUT=<file.cpp> -P embed_sobol_table.cmake
# Each data line is `d s a m_1 ... m_s`; the generated source checks at compile time that the dimensions run
# 2, 3, ... without a gap, that every m_i is odd and below 2^i, and derives the 32-bit direction numbers there.

if(NOT EXISTS "${TABLE}")
  message(FATAL_ERROR "Sobol table ${TABLE} is missing")
endif()
file(STRINGS "${TABLE}" lines)
set(rows "")
set(count 0)
set(first TRUE)
foreach(line ${lines})
  if(first)
    set(first FALSE)
    if(NOT line MATCHES "^d s a m_i")
      message(FATAL_ERROR "${TABLE}: the first line must be the header `d s a m_i`")
    endif()
    continue()
  endif()
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9]+( [0-9]+)+$")
    message(FATAL_ERROR "${TABLE}: '${line}' is not a row of integers")
  endif()
  string(REPLACE " " ";" fields "${line}")
  list(LENGTH fields n)
  list(GET fields 0 d)
  list(GET fields 1 s)
  list(GET fields 2 a)
  math(EXPR expected "${s} + 3")
  if(NOT n EQUAL expected)
    message(FATAL_ERROR "${TABLE}: dimension ${d} lists ${n} fields, expected ${expected}")
  endif()
  list(SUBLIST fields 3 -1 ms)
  string(REPLACE ";" ", " ms "${ms}")
  string(APPEND rows "    {${d}, ${s}, ${a}, {${ms}}},\n")
  math(EXPR count "${count} + 1")
endforeach()
math(EXPR dims "${count} + 1")

set(content "// Generated at build time from data/sobol/direction-numbers.txt by cmake/embed_sobol_table.cmake; do not edit.
#include \"math/random/sobol_tables.hpp\"

namespace marivel::math::random::sobol_tables {
namespace {

struct Row {
    std::uint32_t d;
    std::uint32_t s;
    std::uint32_t a;
    std::uint32_t m[kMaxDegree];
};

constexpr Row kRows[] = {
${rows}};

static_assert(sizeof(kRows) / sizeof(kRows[0]) + 1 == kDimensions, \"the table must list dimensions 2 to 256\");

constexpr bool well_formed() {
    std::uint32_t expected = 2;
    for (const Row& r : kRows) {
        if (r.d != expected++ || r.s == 0 || r.s > kMaxDegree) return false;
        if (r.a >= (1u << (r.s - 1))) return false;
        for (std::uint32_t i = 1; i <= r.s; ++i) {
            const std::uint32_t m = r.m[i - 1];
            if (m % 2 == 0 || m >= (1u << i)) return false;
        }
    }
    return true;
}
static_assert(well_formed(), \"Sobol rows: consecutive dimensions, odd initial numbers m_i below 2^i\");

// v_i = m_i 2^(32-i) for the initial numbers, then the recurrence of the primitive polynomial.
constexpr DirectionTable build() {
    DirectionTable out{};
    for (std::uint32_t i = 1; i <= kBits; ++i) out[0][i - 1] = 1u << (32 - i);
    for (std::uint32_t k = 1; k < kDimensions; ++k) {
        const Row& r = kRows[k - 1];
        auto& v = out[k];
        for (std::uint32_t i = 1; i <= kBits; ++i) {
            if (i <= r.s) {
                v[i - 1] = r.m[i - 1] << (32 - i);
                continue;
            }
            std::uint32_t x = v[i - r.s - 1] ^ (v[i - r.s - 1] >> r.s);
            for (std::uint32_t j = 1; j < r.s; ++j)
                if ((r.a >> (r.s - 1 - j)) & 1u) x ^= v[i - j - 1];
            v[i - 1] = x;
        }
    }
    return out;
}

constexpr DirectionTable kDirections = build();

}  // namespace

const DirectionTable& directions() { return kDirections; }

}  // namespace marivel::math::random::sobol_tables
")

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
