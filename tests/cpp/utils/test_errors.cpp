/*
 * Checks the error type, the result type that carries it, number and placeholder formatting, and
 * the escaping of broken UTF-8. An MVError has a kind with stable identifiers and a detail, and
 * each context wraps it once more while the innermost kind stays visible. Results hand such errors
 * up through callers unchanged. The last tests tie the parts together: whatever bytes go into a
 * detail or a context, the printed text is valid UTF-8.
 */
#include <gtest/gtest.h>

#include <limits>

#include "utils/errors.hpp"
#include "utils/format.hpp"
#include "utils/utf8.hpp"

using marivel::MVError;
using marivel::Result;
using marivel::utils::errors::DateParseReason;

TEST(MVError, KindTableTexts) {
    // Each row fixes three separate strings, because none can be derived from the others:
    // make_schedule has the code schedule, value_not_set has missing_value, and dual_fwd prints as
    // "AD Real error". Code that matches on a kind breaks if one of them changes.
    struct Row { MVError e; const char* code; const char* native; const char* text; };
    const Row rows[] = {
        {MVError::invalid_type("dict", "list"), "invalid_type", "InvalidTypeErr",
         "Invalid type error: expected dict, got list"},
        {MVError::io("disk full"), "io", "IoErr", "I/O error: disk full"},
        {MVError::not_found("x"), "not_found", "NotFoundErr", "Not found error: x"},
        {MVError::date_parsing(DateParseReason::TooShort), "date_parsing", "DateParsingErr",
         "Date parsing error: premature end of input"},
        {MVError::period_parsing("x"), "period_parsing", "PeriodParsingErr", "Period parsing error: x"},
        {MVError::parsing("x"), "parsing", "ParsingErr", "Parsing error: x"},
        {MVError::period_operation("x"), "period_operation", "PeriodOperationErr", "Period operation error: x"},
        {MVError::make_schedule("x"), "schedule", "MakeScheduleErr", "MakeSchedule error: x"},
        {MVError::evaluation("x"), "evaluation", "EvaluationErr", "Evaluation error: x"},
        {MVError::serialization("x"), "serialization", "SerializationErr", "Serialization error: x"},
        {MVError::deserialization("x"), "deserialization", "DeserializationErr", "Deserialization error: x"},
        {MVError::value_not_set("x"), "missing_value", "ValueNotSetErr", "Value not set error: x"},
        {MVError::invalid_value("x"), "invalid_value", "InvalidValueErr", "Invalid value error: x"},
        {MVError::solver("x"), "solver", "SolverErr", "Solver error: x"},
        {MVError::not_implemented("x"), "not_implemented", "NotImplementedErr", "Not implemented: x"},
        {MVError::interpolation("x"), "interpolation", "InterpolationErr", "Interpolation error: x"},
        {MVError::node("x"), "node", "NodeError", "Node error: x"},
        {MVError::tape("x"), "tape", "TapeError", "Tape error: x"},
        {MVError::dual_fwd("x"), "dual_forward", "DualFwdError", "AD Real error: x"},
        {MVError::node_not_indexed(), "node_not_indexed", "NodeNotIndexedInTapeErr", "Node not indexed in tape"},
        {MVError::unexpected("x"), "unexpected", "UnexpectedErr", "Unexpected error: x"},
        {MVError::quote_parsing("x"), "quote_parsing", "QuoteParsingErr", "Quote parsing error: x"},
        {MVError::unresolved_product("x"), "unresolved_product", "UnresolvedProductErr", "Unresolved product: x"},
        {MVError::instrument_resolution("x"), "instrument_resolution", "InstrumentResolutionErr",
         "Instrument resolution error: x"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.kind().code, r.code);
        EXPECT_EQ(r.e.kind().native_type, r.native);
        EXPECT_EQ(r.e.to_string(), r.text);
        EXPECT_TRUE(r.e.contexts().empty());
    }
}

TEST(MVError, ContextChainKeepsInnermostKind) {
    // The context added last is the outermost and is printed first, and contexts() follows the
    // same order, from index 0 for "third" to index 2 for "first".
    MVError e = MVError::invalid_value("bad").context("first").context("second").context("third");
    EXPECT_EQ(e.kind().code, "invalid_value");
    EXPECT_EQ(e.kind().native_type, "InvalidValueErr");
    EXPECT_EQ(e.to_string(), "third: second: first: Invalid value error: bad");
    auto ctx = e.contexts();
    ASSERT_EQ(ctx.size(), 3u);
    EXPECT_EQ(ctx[0], "third");
    EXPECT_EQ(ctx[2], "first");
    MVError copy = e;  // deep copy stays intact after the original goes
    // Overwriting the source shows that the copy shares nothing with it, neither the chain nor the
    // innermost detail.
    e = MVError::not_found("other");
    EXPECT_EQ(copy.to_string(), "third: second: first: Invalid value error: bad");
    EXPECT_EQ(copy.innermost().detail(), "bad");
}

namespace {
Result<int> half(int x) {
    // The remainder of a negative odd number is -1, which also counts as true, so negative odd
    // input is refused too.
    if (x % 2) return MVError::invalid_value(marivel::format("{} is odd", x));
    return x / 2;
}
Result<int> quarter(int x) {
    // Declares h from the value on success; on failure the function returns the error at this
    // point and the second step does not run.
    MV_TRY(int h, half(x));
    MV_TRY(int q, half(h));
    return q;
}
}  // namespace

TEST(Result, PropagatesErrors) {
    EXPECT_EQ(quarter(8).value(), 2);
    // half(6) succeeds with 3 and half(3) fails, so the message names 3, the intermediate value,
    // and not the 6 passed in.
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid value error: 3 is odd");
}

TEST(Format, FloatsAndPlaceholders) {
    using marivel::utils::fmt::debug;
    using marivel::utils::fmt::display;
    // Doubled braces print as single ones, so the outer pair in {{{}}} is literal text and the
    // inner pair is the placeholder.
    EXPECT_EQ(marivel::format("{} + {} = {{{}}}", 1, 0.5, "x"), "1 + 0.5 = {x}");
    // A placeholder without an argument prints as nothing; the rest of the text is kept.
    EXPECT_EQ(marivel::format("missing {} {}", 1), "missing 1 ");
    EXPECT_EQ(display(1.0), "1");
    EXPECT_EQ(display(0.1), "0.1");
    // display writes all digits out at any size, while debug switches to an exponent for very
    // small and very large numbers and marks whole numbers with .0.
    EXPECT_EQ(display(-2.5e-7), "-0.00000025");
    EXPECT_EQ(display(1e21), "1000000000000000000000");
    EXPECT_EQ(debug(1.0), "1.0");
    EXPECT_EQ(debug(1e-7), "1e-7");
    EXPECT_EQ(debug(1e17), "1e17");
    EXPECT_EQ(debug(123.25), "123.25");
    // Prints the fewest digits that read back as the same double, so the rounding error of the sum
    // shows and it does not collapse to 0.3.
    EXPECT_EQ(display(0.1 + 0.2), "0.30000000000000004");
    // compact: the display form where debug keeps it positional, debug's exponent beyond, no fraction digit added
    using marivel::utils::fmt::compact;
    EXPECT_EQ(compact(0.05), "0.05");
    EXPECT_EQ(compact(2.0), "2");
    EXPECT_EQ(compact(-0.0001), "-0.0001");
    // The last value before the switch: from 1e16 on compact uses an exponent.
    EXPECT_EQ(compact(9999999999999998.0), "9999999999999998");
    EXPECT_EQ(compact(1e16), "1e16");
    EXPECT_EQ(compact(1e308), "1e308");
    EXPECT_EQ(compact(-1.5e100), "-1.5e100");
    // A subnormal number, which has fewer significant bits than a normal one, still prints in its
    // short form.
    EXPECT_EQ(compact(4.8e-313), "4.8e-313");
    EXPECT_EQ(compact(0.0), "0");
    EXPECT_EQ(compact(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(MVError, MovedFromWrapperStaysPrintable) {
    MVError wrapped = MVError::solver("no root").context("pricing");
    // Moving takes the context and the wrapped error along. What stays behind must still answer
    // kind() and to_string(), here with the kind unexpected and an empty text.
    MVError taken = std::move(wrapped);
    EXPECT_EQ(taken.to_string(), "pricing: Solver error: no root");
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from value must not read out of bounds
    EXPECT_EQ(wrapped.kind().code, "unexpected");
    EXPECT_EQ(wrapped.to_string(), "");  // the moved-out text, nothing read beyond the kind table
}

TEST(Utf8, InvalidBytesBecomeEscapes) {
    namespace utf8 = marivel::utils::utf8;
    struct Row { std::string text; std::string escaped; };
    // Each byte that belongs to no valid character becomes its own \xNN in lower-case hex, so a
    // character cut after two bytes gives two escapes, and whole characters next to it stay as
    // they are. The literal before "D" is split because D is a hex digit and would be read as part
    // of the escape. The last row passes its length of 3, as a plain literal would end at the zero
    // byte.
    const Row rows[] = {
        {"plain ASCII", "plain ASCII"},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"EU\xC3", "EU\\xc3"},                          // two-byte character cut after its first byte
        {"EU\xE2", "EU\\xe2"},                          // three-byte, cut after one
        {"E\xE2\x82", "E\\xe2\\x82"},                  // three-byte, cut after two
        {"\x82\xAC" "D", "\\x82\\xacD"},                // the rest of a cut character
        {"E\xF0\x9F\x98", "E\\xf0\\x9f\\x98"},          // four-byte, cut after three
        {"\xF0\x9F\x98\x80" "\xF0", "\xF0\x9F\x98\x80\\xf0"},  // whole character kept, the cut one escaped
        {"\xC0\xAF", "\\xc0\\xaf"},                    // overlong form
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},          // encoded surrogate
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(utf8::escape_invalid(r.text), r.escaped) << r.text;
        // Ties the two functions together: a text is valid exactly when escaping leaves it
        // unchanged.
        EXPECT_EQ(utf8::is_valid(r.text), r.text == r.escaped) << r.text;
        // The output must itself be valid, so escaping it again would change nothing.
        EXPECT_TRUE(utf8::is_valid(utf8::escape_invalid(r.text))) << r.text;
    }
}

TEST(MVError, TextsAreValidUtf8) {
    namespace utf8 = marivel::utils::utf8;
    // Detail and context are both cut in the middle of a character. Each must be escaped by
    // itself, or the text joined after it would follow a broken sequence.
    const MVError wrapped = MVError::invalid_value("Invalid currency: EU\xE2").context("reading \xF0\x9F");
    EXPECT_EQ(wrapped.to_string(), "reading \\xf0\\x9f: Invalid value error: Invalid currency: EU\\xe2");
    // invalid_type builds its detail from two texts, and both need the escaping.
    const MVError type = MVError::invalid_type("a \xC3", "b \xE2\x82");
    EXPECT_EQ(type.to_string(), "Invalid type error: expected a \\xc3, got b \\xe2\\x82");
    EXPECT_TRUE(utf8::is_valid(MVError::not_found("\xFF").to_string()));
}
