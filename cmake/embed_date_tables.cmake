# Turns the sorted date tables under data/calendars into one C++ source of constant arrays.
# Usage: cmake -DDATA_DIR=<dir> -DOUT=<file.cpp> -P embed_date_tables.cmake
# Every table is a text file with one ISO date (YYYY-MM-DD) a line; each date becomes the integer
# year * 10000 + month * 100 + day. A malformed line stops the build here; the generated source checks
# at compile time that every row is a real date and that each table is strictly ascending.

set(tables
    china-holidays
    china-interbank-working-weekends
    china-exchange-only
    south-korea-holidays
    south-africa-one-off-holidays
    new-zealand-matariki)

set(body "")
set(accessors "")
foreach(table ${tables})
  set(file "${DATA_DIR}/${table}.txt")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "date table ${file} is missing")
  endif()
  file(STRINGS "${file}" lines)
  string(REPLACE "-" "_" ident "${table}")
  set(rows "")
  set(count 0)
  foreach(line ${lines})
    if(NOT line MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
      message(FATAL_ERROR "${file}: '${line}' is not a YYYY-MM-DD date")
    endif()
    string(APPEND rows "${CMAKE_MATCH_1}${CMAKE_MATCH_2}${CMAKE_MATCH_3},")
    math(EXPR count "${count} + 1")
    math(EXPR wrap "${count} % 8")
    if(wrap EQUAL 0)
      string(APPEND rows "\n    ")
    else()
      string(APPEND rows " ")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "date table ${file} is empty")
  endif()
  string(APPEND body "constexpr std::int32_t ${ident}_rows[] = {\n    ${rows}};\n")
  string(APPEND body "static_assert(well_formed(${ident}_rows), \"${table}: rows must be real dates in ascending order\");\n\n")
  string(APPEND accessors "std::span<const std::int32_t> ${ident}() { return ${ident}_rows; }\n")
endforeach()

set(content "// Generated at build time from data/calendars/*.txt by cmake/embed_date_tables.cmake; do not edit.
#include \"time/calendars/tables.hpp\"

namespace marivel::time::calendars::tables {
namespace {

constexpr bool real_date(std::int32_t key) {
    const std::int32_t y = key / 10000, m = key / 100 % 100, d = key % 100;
    if (m < 1 || m > 12 || d < 1) return false;
    constexpr std::int32_t len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= len[m - 1] + (m == 2 && leap ? 1 : 0);
}

template <std::size_t N>
constexpr bool well_formed(const std::int32_t (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!real_date(rows[i])) return false;
        if (i > 0 && rows[i - 1] >= rows[i]) return false;
    }
    return true;
}

${body}}  // namespace

${accessors}
}  // namespace marivel::time::calendars::tables
")

# Rewrite only on change so an unchanged table does not force a recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
