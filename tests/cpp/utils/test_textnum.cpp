/*
 * Pins down how text becomes a 32-bit signed, 64-bit unsigned or double value: which spellings
 * parse, to what, and with which reason others are refused. Table rows run through one loop that
 * prints the failing text; cases the tables cannot hold follow it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/textnum.hpp"

namespace textnum_test {

using namespace marivel::utils::textnum;

TEST(TextNum, Integers) {
    struct Row { const char* text; bool ok; std::int32_t value; const char* reason; };
    // The limits are tested one apart: 2147483647 parses, 2147483648 is too large. The minimum is
    // written as a subtraction because 2147483648 alone does not fit a 32-bit int.
    const Row rows[] = {
        {"0", true, 0, ""}, {"+2", true, 2, ""}, {"-0", true, 0, ""}, {"2147483647", true, 2147483647, ""},
        {"-2147483648", true, -2147483647 - 1, ""},
        {"2147483648", false, 0, "number too large to fit in target type"},
        {"-2147483649", false, 0, "number too small to fit in target type"},
        {"", false, 0, "cannot parse integer from empty string"},
        {"+", false, 0, "invalid digit found in string"}, {"-", false, 0, "invalid digit found in string"},
        {" 1", false, 0, "invalid digit found in string"}, {"1 ", false, 0, "invalid digit found in string"},
        {"1.0", false, 0, "invalid digit found in string"}, {"two", false, 0, "invalid digit found in string"},
        {"++1", false, 0, "invalid digit found in string"},
    };
    for (const auto& r : rows) {
        auto p = parse_i32(r.text);
        EXPECT_EQ(p.ok, r.ok) << r.text;
        // A refused row's value is filler and goes unchecked.
        if (r.ok) EXPECT_EQ(p.value, r.value) << r.text;
        else EXPECT_EQ(p.reason, r.reason) << r.text;
    }
    // One past the maximum must be refused, not wrap to 0.
    EXPECT_EQ(parse_u64("18446744073709551615").value, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(parse_u64("18446744073709551616").ok);
    EXPECT_FALSE(parse_u64("-1").ok);
    EXPECT_EQ(parse_u64("+7").value, 7u);
}

TEST(TextNum, Floats) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row { const char* text; bool ok; double value; };
    // Magnitude is no error: 1e400 becomes infinity and 1e-400 zero. Digits may be missing on one
    // side of the point, not both.
    const Row rows[] = {
        {"1.10", true, 1.10}, {"-0.5", true, -0.5}, {"+3", true, 3.0}, {".5", true, 0.5}, {"5.", true, 5.0},
        {"1e-3", true, 1e-3}, {"2E+2", true, 200.0}, {"inf", true, inf}, {"-Infinity", true, -inf},
        {"1e400", true, inf}, {"-1e400", true, -inf}, {"1e-400", true, 0.0},
        {"", false, 0}, {".", false, 0}, {"1e", false, 0}, {"e5", false, 0}, {"1.1.1", false, 0},
        {" 1", false, 0}, {"0x10", false, 0}, {"1_000", false, 0}, {"--1", false, 0}, {"infinit", false, 0},
    };
    for (const auto& r : rows) {
        auto p = parse_f64(r.text);
        EXPECT_EQ(p.ok, r.ok) << r.text;
        if (r.ok) EXPECT_EQ(p.value, r.value) << r.text;
    }
    // NaN compares unequal even to itself, so the table's EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(parse_f64("NaN").value));
    EXPECT_EQ(parse_f64("").reason, "cannot parse float from empty string");
    EXPECT_EQ(parse_f64("x").reason, "invalid float literal");
}

}  // namespace textnum_test
