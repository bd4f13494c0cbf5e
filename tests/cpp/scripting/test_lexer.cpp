/*
 * Checks the script tokenizer, the debug texts of its tokens and the joining of token blocks. Most
 * tests are tables: each row gives an input and the exact text expected, so a change to the debug
 * format breaks the tokenizing rows as well as the formatting ones. Valid texts go through
 * tokenize and are compared as one joined string; failing texts are compared by their full error
 * message, position included. The last test works on a BlockList directly, under a cancellation
 * scope whose poll function asks for a stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "scripting/parsing/blocklist.hpp"
#include "scripting/parsing/lexer.hpp"
#include "utils/cancellation.hpp"

namespace {

using marivel::scripting::parsing::lexer::Token;
using marivel::scripting::parsing::lexer::TokenKind;
using marivel::scripting::parsing::lexer::tokenize;

// The debug texts of a text's tokens, joined by blanks; or the error text.
std::string lex(std::string_view text) {
    // A failed result has no token list, so the error is returned before the loop dereferences r.
    auto r = tokenize(text);
    if (!r) return "error: " + r.error().to_string();
    std::string out;
    for (const auto& t : *r) {
        // The blank goes in front of the second and later tokens, so a text without tokens gives
        // "" and no trailing blank needs trimming.
        if (!out.empty()) out += ' ';
        out += t.debug_string();
    }
    return out;
}

// Builds tokens through their factories, without the tokenizer, so a wrong debug text shows here
// apart from any scanning error.
TEST(ScriptLexer, TokenDebugTexts) {
    struct Row {
        Token token;
        const char* debug;
    };
    // Numbers keep a decimal point in positional form and turn to an exponent from 1e16 upward and
    // for small values: 9999999999999998.0 and 0.0001 stay positional, 1e16 and 1.5e-5 do not. The
    // string holding a NUL is built with its length, 9, because construction from a bare char
    // pointer would stop at the NUL and lose the final point.
    const Row rows[] = {
        {Token::number(2.0), "Value(Some(2.0), None)"},
        {Token::number(0.25), "Value(Some(0.25), None)"},
        {Token::number(12.5), "Value(Some(12.5), None)"},
        {Token::number(1e16), "Value(Some(1e16), None)"},
        {Token::number(9999999999999998.0), "Value(Some(9999999999999998.0), None)"},
        {Token::number(1.5e-5), "Value(Some(1.5e-5), None)"},
        {Token::number(0.0001), "Value(Some(0.0001), None)"},
        {Token::number(0.0), "Value(Some(0.0), None)"},
        {Token::number(123456789e300), "Value(Some(1.23456789e308), None)"},
        {Token::number(std::numeric_limits<double>::infinity()), "Value(Some(inf), None)"},
        {Token::boolean(true), "Value(None, Some(true))"},
        {Token::boolean(false), "Value(None, Some(false))"},
        {Token::identifier("notional"), "Identifier(\"notional\")"},
        {Token::identifier("café"), "Identifier(\"café\")"},
        {Token::string("a\"b\\c"), "String(\"a\\\"b\\\\c\")"},
        {Token::string(std::string("t\tr\rn\nz\0.", 9)), "String(\"t\\tr\\rn\\nz\\0.\")"},
        // Controls, format characters and separators other than the space are escaped in hexadecimal.
        {Token::string("\x01 \x7f \xc2\xa0 \xe2\x80\x8b \xe2\x80\xa8"),
         "String(\"\\u{1} \\u{7f} \\u{a0} \\u{200b} \\u{2028}\")"},
        {Token::string("it's ü 日本"), "String(\"it's ü 日本\")"},
        {Token(TokenKind::Semicolon), "Semicolon"},
        {Token(TokenKind::OpenCurlyParen), "OpenCurlyParen"},
        {Token(TokenKind::Eof), "EOF"},
        {Token(TokenKind::Newline), "Newline"},
    };
    // The left side is a std::string, so the comparison is by content and not by pointer.
    for (const auto& r : rows) EXPECT_EQ(r.token.debug_string(), r.debug);
    // Lengths count characters, not bytes.
    EXPECT_EQ(Token::identifier("café").debug_length(), 18u);  // 19 bytes
    // Counted out: "Value(Some(" is 11 characters, "2.0" is 3 and "), None)" is 8, which makes 22.
    EXPECT_EQ(Token::number(2.0).debug_length(), 22u);
    EXPECT_EQ(Token(TokenKind::Eof).debug_length(), 3u);
}

// Equality needs the same kind and the same payload; a kind without payload is equal to itself
// alone.
TEST(ScriptLexer, TokenEquality) {
    EXPECT_EQ(Token::number(1.0), Token::number(1.0));
    EXPECT_NE(Token::number(1.0), Token::number(2.0));
    EXPECT_NE(Token::number(1.0), Token::boolean(true));
    EXPECT_NE(Token::boolean(false), Token::boolean(true));
    // NaN differs from itself, as in floating-point comparison, so a token holding NaN does not
    // even equal a token built the same way.
    EXPECT_NE(Token::number(std::numeric_limits<double>::quiet_NaN()),
              Token::number(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(Token::identifier("x"), Token::identifier("x"));
    EXPECT_NE(Token::identifier("x"), Token::identifier("X"));
    // The same text under two kinds is two different tokens: a quoted "x" must not pass for the
    // name x.
    EXPECT_NE(Token::identifier("x"), Token::string("x"));
    EXPECT_EQ(Token(TokenKind::Comma), Token(TokenKind::Comma));
    EXPECT_NE(Token(TokenKind::Comma), Token(TokenKind::Dot));
}

// Covers texts that tokenize without error. The list holds no Eof token at its end: an empty text
// gives an empty list.
TEST(ScriptLexer, TextsToTokens) {
    struct Row {
        std::string text;
        const char* tokens;
    };
    // A comment runs up to its line feed but leaves it, so "x; // note\ny" still yields Newline.
    // Keywords match in lower case alone. In the row with Unicode blanks the literals are split
    // because b, c and d are hexadecimal digits and would otherwise be read as part of the escape
    // before them. The subnormal row puts its 5 at the 324th decimal, which is 5e-324; the row
    // before it has the 1 at the 401st, too small for a double.
    const Row rows[] = {
        {"", ""},
        {"  \t # only a comment", ""},
        {"// also a comment", ""},
        {"\n\n\n", "Newline Newline Newline"},
        {"x=1", "Identifier(\"x\") Assign Value(Some(1.0), None)"},
        {"a**2", "Identifier(\"a\") Power Value(Some(2.0), None)"},
        {"a* *2", "Identifier(\"a\") Multiply Multiply Value(Some(2.0), None)"},
        // Two-character operators are taken greedily.
        {"**=", "Power Assign"},
        {"*==", "MultiplyAssign Assign"},
        {"+= -= *= /= == != <= >= < > = + - * /",
         "PlusAssign MinusAssign MultiplyAssign DivideAssign Equal NotEqual InferiorOrEqual SuperiorOrEqual "
         "Inferior Superior Assign Plus Minus Multiply Divide"},
        {"( ) { } [ ] , . ;",
         "OpenParen CloseParen OpenCurlyParen CloseCurlyParen OpenBracket CloseBracket Comma Dot Semicolon"},
        {"if then else end and or not pays on in for true false",
         "If Then Else End And Or Not Pays On In For Value(None, Some(true)) Value(None, Some(false))"},
        {"If TRUE Pays", "Identifier(\"If\") Identifier(\"TRUE\") Identifier(\"Pays\")"},
        {"x = 1;\r\ny", "Identifier(\"x\") Assign Value(Some(1.0), None) Semicolon Newline Identifier(\"y\")"},
        {"x; // note\ny", "Identifier(\"x\") Semicolon Newline Identifier(\"y\")"},
        {"x; # note\ny", "Identifier(\"x\") Semicolon Newline Identifier(\"y\")"},
        {"a/b/=c", "Identifier(\"a\") Divide Identifier(\"b\") DivideAssign Identifier(\"c\")"},
        {"\"# not // a comment\nstill\"", "String(\"# not // a comment\\nstill\")"},
        {"\"back\\slash\"", "String(\"back\\\\slash\")"},
        // Names: accented letters, other scripts, inner underscores and digits of any script.
        {"café_2 = ñ1 + Ωmega + x٣", "Identifier(\"café_2\") Assign Identifier(\"ñ1\") Plus Identifier(\"Ωmega\") "
                                      "Plus Identifier(\"x٣\")"},
        // Unicode blanks other than the line feed separate tokens.
        {"a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8" "d", "Identifier(\"a\") Identifier(\"b\") Identifier(\"c\") Identifier(\"d\")"},
        // Literals have no sign, exponent or leading point.
        {"-1", "Minus Value(Some(1.0), None)"},
        {"1e5", "Value(Some(1.0), None) Identifier(\"e5\")"},
        {".5", "Dot Value(Some(5.0), None)"},
        {"1.", "Value(Some(1.0), None)"},
        {"007", "Value(Some(7.0), None)"},
        {"0.1", "Value(Some(0.1), None)"},
        {"2.0 0.25 10000000000000000 0.000015 0.0001",
         "Value(Some(2.0), None) Value(Some(0.25), None) Value(Some(1e16), None) Value(Some(1.5e-5), None) "
         "Value(Some(0.0001), None)"},
        {"123456789012345678", "Value(Some(1.2345678901234568e17), None)"},
        {"1.x", "Value(Some(1.0), None) Identifier(\"x\")"},
        // Beyond the range of a double: infinity; below the smallest subnormal: zero.
        {std::string(400, '9'), "Value(Some(inf), None)"},
        {"0." + std::string(400, '0') + "1", "Value(Some(0.0), None)"},
        {"0." + std::string(323, '0') + "5", "Value(Some(5e-324), None)"},
        // A NUL ends the text; nothing after it is read, not even an invalid character.
        {std::string("a\0$b", 4), "Identifier(\"a\")"},
        {std::string("a\0\xff", 3), "Identifier(\"a\")"},
    };
    // The source text is streamed so that a failing row can be told from its neighbours.
    for (const auto& r : rows) EXPECT_EQ(lex(r.text), r.tokens) << r.text;
}

// Positions start at 1 and count characters: in "é = €" the bad character is at column 5 although
// é takes two bytes.
TEST(ScriptLexer, ErrorsNameLineAndColumnInCharacters) {
    struct Row {
        std::string text;
        const char* error;
    };
    const Row rows[] = {
        {"\"never closed", "Parsing error: Unterminated string literal at line 1, column 1"},
        {"x = \"ab\ncd", "Parsing error: Unterminated string literal at line 1, column 5"},
        {std::string("\"ab\0\"", 5), "Parsing error: Unterminated string literal at line 1, column 1"},
        {"a ! b", "Parsing error: Invalid character: ! at line 1, column 3"},
        {"a !", "Parsing error: Invalid character: ! at line 1, column 3"},
        {"_x", "Parsing error: Invalid character: _ at line 1, column 1"},
        {"ab\n  $", "Parsing error: Invalid character: $ at line 2, column 3"},
        {"x = \"a\nb\" $", "Parsing error: Invalid character: $ at line 2, column 4"},
        {"é = €", "Parsing error: Invalid character: € at line 1, column 5"},
        {"٣", "Parsing error: Invalid character: ٣ at line 1, column 1"},
        {"x = 1.2.3;", "Parsing error: Invalid numeric literal '1.2.3': invalid float literal at line 1, column 5"},
        {"1..", "Parsing error: Invalid numeric literal '1..': invalid float literal at line 1, column 1"},
        // Invalid UTF-8 fails at its first bad byte, counted as one character, shown as U+FFFD.
        {"ab\xff", "Parsing error: Invalid character: \xef\xbf\xbd at line 1, column 3"},
        {"é\xc3", "Parsing error: Invalid character: \xef\xbf\xbd at line 1, column 2"},
        {"x # \xed\xa0\x80", "Parsing error: Invalid character: \xef\xbf\xbd at line 1, column 5"},
        {"\"\xc0\xaf\"", "Parsing error: Invalid character: \xef\xbf\xbd at line 1, column 2"},
        {"\n\xf4\x90\x80\x80", "Parsing error: Invalid character: \xef\xbf\xbd at line 2, column 1"},
        {"x\xe2\x82", "Parsing error: Invalid character: \xef\xbf\xbd at line 1, column 2"},
    };
    for (const auto& r : rows) {
        auto t = tokenize(r.text);
        // The assertion ends the test on an unexpected success, before error() is asked of a
        // result that has none.
        ASSERT_FALSE(t.ok()) << r.text;
        EXPECT_EQ(t.error().to_string(), r.error) << r.text;
        // Bad characters, open strings, bad numbers and bad UTF-8 share one error code, so callers
        // can tell them apart by message alone.
        EXPECT_EQ(t.error().kind().code, "parsing");
    }
}

// Joining a long text's tokens looks for a stop at each block as the block of work it is: a Ctrl-C that came
// while a few blocks were joined is seen there, not a hundred blocks later.
TEST(ScriptLexer, JoiningTokenBlocksPollsForAStop) {
    marivel::scripting::parsing::blocklist::BlockList<int> items;
    constexpr std::size_t kBlocks = 8;
    // Fills a whole number of blocks, so that take() has eight full ones to join.
    for (std::size_t i = 0; i < kBlocks * items.kBlock; ++i) items.push_back(static_cast<int>(i));
    // The test never raises this flag: the stop has to come from the poll function.
    std::atomic<bool> flag{false};
    // Static storage lets the lambda below use the counter without capturing it.
    static std::atomic<int> polls{0};
    // A static keeps its value when the test is repeated in one process, so the count is reset
    // here.
    polls = 0;
    {
        // The poll both counts itself and asks for a stop: ++polls > 0 already holds on the first
        // call.
        const marivel::utils::cancellation::Scope scope(&flag, [] { return ++polls > 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the poll is due
        auto r = items.take();
        // The streamed text is evaluated only when the assertion fails, which is when r holds a
        // list whose size can be read.
        ASSERT_FALSE(r) << "joined " << r->size() << " items without looking for a stop";
    }
    // One poll is enough: its answer ends the join, and no later block asks again.
    EXPECT_EQ(polls.load(), 1);
}

}  // namespace
