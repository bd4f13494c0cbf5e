/*
 * Pins down the script parser from the outside: each test feeds short scripts to Node::try_from
 * and compares the outcome with text written in a table. Accepted scripts go through the parse
 * helper, which renders the tree so that grouping, child order and optional parts show up in one
 * string. Refused scripts are examined on the error object itself, whose innermost text, outer
 * contexts and kind code are checked separately. The tests share no mutable state and can run in
 * any order, but the expected strings depend on the exact output of the renderer and on the
 * parser's way of counting columns.
 */
#include <gtest/gtest.h>

#include <string>

#include "render.hpp"
#include "scripting/nodes/node.hpp"
#include "scripting/parsing/parser.hpp"
#include "scripting/support.hpp"

namespace {

using marivel::scripting::nodes::node::Node;
using marivel::scripting::nodes::node::NodeKind;
using marivel::testing::render;
using marivel::testing::render_list;

// The statements of a script, rendered and joined by "; ", or the whole error text.
std::string parse(const std::string& script) {
    // Success and failure both come back as plain text, so a single table can hold trees and
    // errors; the f(1) row relies on this. The "error: " prefix keeps a failure from being
    // mistaken for a rendered tree.
    auto r = Node::try_from(script);
    if (!r) return "error: " + r.error().to_string();
    // The root is not part of the expected strings, so a root of another kind has to be reported
    // here; otherwise its children would be rendered as if they were statements.
    if (r->kind() != NodeKind::Statements) return "not a Statements root: " + render(*r);
    // The rows expect neighbouring statements to be separated by a comma and a space, and a script
    // without statements to give the empty string, as the comment-only row shows.
    return render_list(r->children());
}

using scripting_support::repeat;

// Covers how operators group. Rendering the tree tells apart groupings that may have equal values,
// which valuing the script could not do.
TEST(ScriptParser, StatementsAndPrecedence) {
    struct Row {
        std::string script;
        const char* tree;
    };
    // Operators of one tier group from the left, powers included: 2 ** 3 ** 2 is (2 ** 3) ** 2, so
    // 64 and not 512. A folded minus binds tighter than the power, so -2 ** 2 squares the constant
    // -2. The words and and or share one tier below the comparisons: a != b or a >= b and a <= b
    // becomes And(Or(...), ...), with the or grouped first because it comes first. Compound
    // assignments are expanded, so x += 2 reads x again inside an Add.
    const Row rows[] = {
        {"", ""},
        {"\n\n# nothing but comments\n", ""},
        {"x = 1;", "Assign(Variable(x), Constant(1))"},
        {"x += 2;", "Assign(Variable(x), Add(Variable(x), Constant(2)))"},
        {"x -= 2;", "Assign(Variable(x), Subtract(Variable(x), Constant(2)))"},
        {"x *= y;", "Assign(Variable(x), Multiply(Variable(x), Variable(y)))"},
        {"x /= 2;", "Assign(Variable(x), Divide(Variable(x), Constant(2)))"},
        {"x = 1 + 2 * 3 ** 2;",
         "Assign(Variable(x), Add(Constant(1), Multiply(Constant(2), Pow(Constant(3), Constant(2)))))"},
        {"x = 2 ** 3 ** 2;", "Assign(Variable(x), Pow(Pow(Constant(2), Constant(3)), Constant(2)))"},
        {"x = -2 ** 2;", "Assign(Variable(x), Pow(Constant(-2), Constant(2)))"},
        {"x = 1 - 2 - 3;", "Assign(Variable(x), Subtract(Subtract(Constant(1), Constant(2)), Constant(3)))"},
        {"x = 8 / 4 * 2;", "Assign(Variable(x), Multiply(Divide(Constant(8), Constant(4)), Constant(2)))"},
        {"x = (1 + 2) * 3;", "Assign(Variable(x), Multiply(Add(Constant(1), Constant(2)), Constant(3)))"},
        {"x = a > 1 and b < 2 or c == 3;",
         "Assign(Variable(x), Or(And(Superior(Variable(a), Constant(1)), Inferior(Variable(b), Constant(2))), "
         "Equal(Variable(c), Constant(3))))"},
        {"x = a != b or a >= b and a <= b;",
         "Assign(Variable(x), And(Or(NotEqual(Variable(a), Variable(b)), SuperiorOrEqual(Variable(a), "
         "Variable(b))), InferiorOrEqual(Variable(a), Variable(b))))"},
        // Unary forms: a minus before a literal folds into the constant; leading plus signs build nothing.
        {"x = -y;", "Assign(Variable(x), UnaryMinus(Variable(y)))"},
        {"x = - -1;", "Assign(Variable(x), UnaryMinus(Constant(-1)))"},
        {"x = +-+2;", "Assign(Variable(x), UnaryMinus(Constant(2)))"},
        {"x = ++1.5;", "Assign(Variable(x), Constant(1.5))"},
        {"x = -0.5 + 0.0;", "Assign(Variable(x), Add(Constant(-0.5), Constant(0)))"},
        {"x = -y[0];", "Assign(Variable(x), UnaryMinus(Index(Variable(y); Constant(0))))"},
        {"x = true; y = false;", "Assign(Variable(x), True), Assign(Variable(y), False)"},
        {"x = \"text\";", "Assign(Variable(x), String(\"text\"))"},
        // A name and its operator must stand together for an assignment; otherwise it is an expression.
        {"x;", "Variable(x)"},
        {"mean = 1;", "Assign(Variable(mean), Constant(1))"},
        {"\n\nx = 1;\n\ny = 2;\n", "Assign(Variable(x), Constant(1)), Assign(Variable(y), Constant(2))"},
        {"f(1);", "error: unknown function `f`: the script's functions are exp, ln, pow, min, max, cvg, fif and "
                  "range, with Spot, Df and RateIndex for market data: expected `;` where the script has `(`: Parsing "
                  "error: Error at line 1, column 10: Expected token Semicolon, found OpenParen"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed script says which row
    // failed.
    for (const auto& r : rows) EXPECT_EQ(parse(r.script), r.tree) << r.script;
}

// Covers the nodes whose shape is more than a list of operands: the else position of an if, the
// variable and range of a loop, and the optional date and currency of a payment.
TEST(ScriptParser, BlocksLoopsAndPayments) {
    struct Row {
        std::string script;
        const char* tree;
    };
    // An if keeps its condition and both bodies in one flat list, and the else number is the
    // position where the second body starts. With the condition at 0 and one statement at 1, the
    // else starts at 2. Two empty bodies give else 1, equal to the list size, which still differs
    // from an if without else. A payment takes amounts side by side without commas, may end with
    // the script instead of a semicolon, and after a name becomes an addition to that variable.
    const Row rows[] = {
        {"if a == 1 { x = 1; } else { y = 2; z = 3; }",
         "If[else 2](Equal(Variable(a), Constant(1)), Assign(Variable(x), Constant(1)), "
         "Assign(Variable(y), Constant(2)), Assign(Variable(z), Constant(3)))"},
        {"if a { x = 1; }", "If(Variable(a), Assign(Variable(x), Constant(1)))"},
        {"if a { } else { }", "If[else 1](Variable(a))"},
        {"if a {\n if b { x = 1; }\n} else {\n x = 2;\n}",
         "If[else 2](Variable(a), If(Variable(b), Assign(Variable(x), Constant(1))), "
         "Assign(Variable(x), Constant(2)))"},
        {"for i in range(1, 3) { s += i; }",
         "For(i in Range(Constant(1), Constant(3)); Assign(Variable(s), Add(Variable(s), Variable(i))))"},
        {"for v in [1, 2,] { }", "For(v in Array(Constant(1), Constant(2)); )"},
        {"x pays 100 on \"2024-06-28\" in \"EUR\";",
         "Assign(Variable(x), Add(Variable(x), Pays(Constant(100) on 2024-06-28 in EUR)))"},
        {"x pays 1", "Assign(Variable(x), Add(Variable(x), Pays(Constant(1))))"},
        {"pays 1 in \" GBP \"", "Pays(Constant(1) in GBP)"},
        {"pays 1 2; pays;", "Pays(Constant(1), Constant(2)), Pays()"},
        {"x = pays 5 on \"2025-01-02\";", "Assign(Variable(x), Pays(Constant(5) on 2025-01-02))"},
        {"x = max(1, pays 5);", "Assign(Variable(x), Max(Constant(1), Pays(Constant(5))))"},
        {"if a { pays 1; }", "If(Variable(a), Pays(Constant(1)))"},
    };
    for (const auto& r : rows) EXPECT_EQ(parse(r.script), r.tree) << r.script;
}

// Covers calls that become dedicated nodes, and the postfix forms, where each index or method
// wraps what stands to its left: a[0].mean() is a Mean around an Index.
TEST(ScriptParser, MarketDataBuiltinsAndMethods) {
    struct Row {
        std::string script;
        const char* tree;
    };
    // The first argument of Spot decides the meaning of the second. After a currency code such as
    // EUR, the second argument is another currency, USD when left out, and a date comes third.
    // After any other name, such as AAPL, the second argument is the date. Codes are trimmed but
    // case counts, so "eur" stays a plain name. The arguments of cvg stay strings in the tree,
    // spelled as the script has them.
    const Row rows[] = {
        {"x = Spot(\"EUR\");", "Assign(Variable(x), Spot(EUR/USD))"},
        {"x = Spot(\"EUR\", \"GBP\", \"2024-01-02\");", "Assign(Variable(x), Spot(EUR/GBP 2024-01-02))"},
        {"x = Spot(\" JPY \", \"EUR\");", "Assign(Variable(x), Spot(JPY/EUR))"},
        {"x = Spot(\"AAPL\");", "Assign(Variable(x), Spot(\"AAPL\"))"},
        {"x = Spot(\"eur\");", "Assign(Variable(x), Spot(\"eur\"))"},
        {"x = Spot(\"AAPL\", \"2024-01-02\");", "Assign(Variable(x), Spot(\"AAPL\" 2024-01-02))"},
        {"x = Df(\"2024-01-02\");", "Assign(Variable(x), Df(2024-01-02))"},
        {"x = Df(\"2024-01-02\", \"EUR-ESTR\");", "Assign(Variable(x), Df(2024-01-02 \"EUR-ESTR\"))"},
        {"x = RateIndex(\"SOFR\", \"2024-01-02\", \"2024-04-02\");",
         "Assign(Variable(x), RateIndex(\"SOFR\" 2024-01-02 2024-04-02))"},
        {"x = exp(1) + ln(2);", "Assign(Variable(x), Add(Exp(Constant(1)), Ln(Constant(2))))"},
        {"x = pow(2, 3);", "Assign(Variable(x), Pow(Constant(2), Constant(3)))"},
        {"x = min(a, 2);", "Assign(Variable(x), Min(Variable(a), Constant(2)))"},
        {"x = max(1, 2, 3,);", "Assign(Variable(x), Max(Constant(1), Constant(2), Constant(3)))"},
        {"x = fif(a, 1, 2, 3);", "Assign(Variable(x), Fif(Variable(a), Constant(1), Constant(2), Constant(3)))"},
        {"x = cvg(\"2024-01-01\", \"2025-01-01\", \"actual360\");",
         "Assign(Variable(x), Cvg(String(\"2024-01-01\"), String(\"2025-01-01\"), String(\"actual360\")))"},
        {"x = cvg(\"2024-01-01\", \"2025-01-01\", \"THIRTY360US\");",
         "Assign(Variable(x), Cvg(String(\"2024-01-01\"), String(\"2025-01-01\"), String(\"THIRTY360US\")))"},
        {"x = range(1, n);", "Assign(Variable(x), Range(Constant(1), Variable(n)))"},
        {"x = [];", "Assign(Variable(x), Array())"},
        {"x = a.append(1);", "Assign(Variable(x), Append(Variable(a), Constant(1)))"},
        {"x = a[0].mean();", "Assign(Variable(x), Mean(Index(Variable(a); Constant(0))))"},
        {"x = [1, 2].std();", "Assign(Variable(x), Std(Array(Constant(1), Constant(2))))"},
        {"x = [1, 2][0];", "Assign(Variable(x), Index(Array(Constant(1), Constant(2)); Constant(0)))"},
        {"x = a[1][i + 1];",
         "Assign(Variable(x), Index(Index(Variable(a); Constant(1)); Add(Variable(i), Constant(1))))"},
        {"a.append(x ** 2);", "Append(Variable(a), Pow(Variable(x), Constant(2)))"},
    };
    // Ninety-nine repeats plus the last 1 make exactly 100 arguments, the largest count accepted;
    // the error table below holds the refused case with 101.
    for (const auto& r : rows) EXPECT_EQ(parse(r.script), r.tree) << r.script;
    // The argument ranges of min and max reach 100.
    std::string hundred = "x = min(" + repeat("1, ", 99) + "1);";
    // Walks from the Statements root to its first statement, the Assign, then to child 1, the
    // assigned value, which is the Min node; child 0 is the variable.
    EXPECT_EQ(Node::try_from(hundred)->children()[0].children()[1].children().size(), 100u);
}

// Covers syntax errors with their full text. A column here is a running sum and not a position in
// the source line, so renaming a token's debug text shifts many of these numbers.
TEST(ScriptParser, ErrorsAreExactWithTheirPositions) {
    struct Row {
        // An owning string, because the row with 101 arguments is put together at run time with
        // repeat.
        std::string script;
        const char* error;
    };
    // The sum starts at 1 on each line, and only the very first token of the script is left out.
    // So "x = 1" gives 1 + 6 + 22 + 3 = 32, while "\nx = 1" gives 47: there x is no longer first
    // and adds the 15 characters of Identifier("x"). Argument counts are reported after the token
    // that follows the call: max(1) sums 1 + 6 + 17 + 9 + 22 + 10 + 9 = 74, the closing
    // parenthesis and the semicolon included.
    const Row rows[] = {
        // Columns sum the debug texts of the tokens reached: x (first, adds nothing), Assign 6,
        // Value(Some(1.0), None) 22, EOF 3.
        {"x = 1", "Error at line 1, column 32: Expected token Semicolon, found EOF"},
        {"x = 1;;", "Error at line 1, column 47: Expected expression, found Semicolon"},
        {"x = 1 +", "Error at line 1, column 36: Unexpected end of expression"},
        {"x = 1 *", "Error at line 1, column 40: Unexpected end of expression"},
        {"x = 1 **", "Error at line 1, column 37: Unexpected end of expression"},
        {"x = 1 and", "Error at line 1, column 35: Unexpected end of expression"},
        {"x = 1 <", "Error at line 1, column 40: Expected expression, found EOF"},
        {"if a and", "Error at line 1, column 22: Expected expression, found EOF"},
        {"if a and { }", "Error at line 1, column 33: Expected expression, found OpenCurlyParen"},
        {"if a { x = 1; };", "Error at line 1, column 106: Expected expression, found Semicolon"},
        {"x = a < b < c;", "Error at line 1, column 53: Expected token Semicolon, found Inferior"},
        {"if a { } else if b { }", "Error at line 1, column 51: Expected token OpenCurlyParen, found If"},
        {"if a { pays 1 }", "Error at line 1, column 71: Expected expression, found CloseCurlyParen"},
        {"x\n= 1;", "Error at line 2, column 7: Expected token Semicolon, found Assign"},
        {"\nx = 1", "Error at line 2, column 47: Expected token Semicolon, found EOF"},
        {"x = (a)[0];", "Error at line 1, column 52: Expected token Semicolon, found OpenBracket"},
        {"x = Df(\"2024-01-02\"", "Error at line 1, column 55: Expected token CloseParen, found EOF"},
        {"x = RateIndex(\"SOFR\", \"2024-01-02\");",
         "Error at line 1, column 88: Expected token Comma, found CloseParen"},
        {"x = max(1);", "Error at line 1, column 74: Invalid number of arguments"},
        {"x = exp(1, 2);", "Error at line 1, column 101: Invalid number of arguments"},
        {"x = min(" + repeat("1, ", 100) + "1);", "Invalid number of arguments"},
        {"x = fif(1, 2, 3);", "Error at line 1, column 128: Invalid number of arguments"},
        {"x = cvg(1, 2, 3);", "Error at line 1, column 128: Invalid argument, expected string"},
        {"x = cvg(\"2024-01-01\", 2, \"actual360\");", "Error at line 1, column 123: Invalid argument, expected string"},
        {"x = exp;", "Error at line 1, column 33: Expected token OpenParen, found Semicolon"},
        {"exp = 1;", "Error at line 1, column 1: Reserved keyword"},
        {"x = 1;\nSpot += 1;", "Error at line 2, column 19: Reserved keyword"},
        {"for min in [1] { }", "Error at line 1, column 18: Reserved keyword"},
        {"for if in x { }", "Error at line 1, column 3: Expected variable name"},
        {"for 1 in x { }", "Error at line 1, column 23: Expected variable name"},
        {"for i x { }", "Error at line 1, column 31: Expected 'in' after variable"},
        {"x = a.foo();", "Error at line 1, column 70: Unknown method"},
        {"x = a.mean(1);", "Error at line 1, column 93: mean expects no arguments"},
        {"x = a.std(1);", "Error at line 1, column 92: std expects no arguments"},
        {"x = a.append();", "Error at line 1, column 73: append expects one argument"},
        {"x = a.append(1, 2);", "Error at line 1, column 122: append expects one argument"},
        {"x = a.1;", "Error at line 1, column 47: Expected method name"},
        {"x = a.mean;", "Error at line 1, column 52: Expected token OpenParen, found Semicolon"},
        {"x = [1 2];", "Error at line 1, column 62: Expected comma or closing bracket"},
        {"x = max(1 2);", "Error at line 1, column 77: Expected comma or closing parenthesis"},
        {"x = max(1", "Error at line 1, column 58: Expected comma or closing parenthesis"},
        {"if a { x = 1;", "Error at line 1, column 85: Unexpected end of input in if body"},
        {"if a { } else {", "Error at line 1, column 66: Unexpected end of input in else body"},
        {"for i in x {", "Error at line 1, column 50: Unexpected end of input in for body"},
        {"x = Df(1);", "Error at line 1, column 54: Invalid string, expected string literal"},
        {"x = Spot(\"EUR\", GBP);", "Error at line 1, column 69: Invalid string, expected string literal"},
        {"x pays 1 on 5;", "Error at line 1, column 51: Invalid string, expected string literal"},
        {"pays 1 in EUR;", "Error at line 1, column 42: Invalid string, expected string literal"},
        {"x = then;", "Error at line 1, column 11: Expected expression, found Then"},
        {"end;", "Error at line 1, column 1: Expected expression, found End"},
        {"x = not y;", "Error at line 1, column 10: Expected expression, found Not"},
        {"x = \"a\" \"b\";", "Error at line 1, column 29: Expected token Semicolon, found String(\"b\")"},
        {"pays 1 in \"EUR\" on \"2024-01-01\";", "Error at line 1, column 40: Expected expression, found On"},
        // A comma does not end the amounts of a payment.
        {"x = max(pays 5, 1);", "Error at line 1, column 64: Expected expression, found Comma"},
    };
    for (const auto& r : rows) {
        auto result = Node::try_from(r.script);
        // A fatal check, since the lines below read the error, which exists only when the parse
        // failed.
        ASSERT_FALSE(result.ok()) << r.script;
        // The parser's own text; a missing token's context is checked below.
        const std::string text = result.error().innermost().to_string();
        // The row's text decides how strictly it is compared. One that begins with "Error at" must
        // match completely; the row with 101 arguments gives only the message, so its line must be
        // 1 but its column is left open. The size test comes before the subtraction, which would
        // wrap around if the actual text were shorter than the expected one.
        const std::string expected = r.error;
        if (expected.rfind("Error at", 0) == 0)
            EXPECT_EQ(text, "Parsing error: " + expected) << r.script;
        else
            EXPECT_TRUE(text.rfind("Parsing error: Error at line 1, column ", 0) == 0 &&
                        text.size() > expected.size() &&
                        text.compare(text.size() - expected.size(), expected.size(), expected) == 0)
                << r.script << "\n  got: " << text;
        EXPECT_EQ(result.error().kind().code, "parsing") << r.script;
    }
}

// Covers the context put around a missing-token error, which quotes source spelling where the
// inner error uses token names.
TEST(ScriptParser, AMissingTokenIsShownAsTheScriptWritesIt) {
    struct Row {
        const char* script;
        const char* context;
    };
    // The found token is spelled back from its kind and value: a string keeps its quotes, a number
    // prints as 3.5, a keyword as its word. The end of the input has no spelling and is described
    // in words.
    const Row rows[] = {
        {"if a { } else if b { }", "expected `{` where the script has `if`"},
        {"x = 1", "expected `;` where the script has the end of the code"},
        {"x\n= 1;", "expected `;` where the script has `=`"},
        {"x = a < b < c;", "expected `;` where the script has `<`"},
        {"x = RateIndex(\"SOFR\", \"2024-01-02\");", "expected `,` where the script has `)`"},
        {"x = \"a\" \"b\";", "expected `;` where the script has `\"b\"`"},
        {"x = exp 2;", "expected `(` where the script has `2`"},
        {"x = 1 y;", "expected `;` where the script has `y`"},
        {"x = 1 true;", "expected `;` where the script has `true`"},
        {"x = max(1, 2) ** 2 3.5;", "expected `;` where the script has `3.5`"},
    };
    for (const auto& r : rows) {
        auto result = Node::try_from(r.script);
        ASSERT_FALSE(result.ok()) << r.script;
        // Stops the test before front() is called on an empty list.
        ASSERT_FALSE(result.error().contexts().empty()) << r.script;
        EXPECT_EQ(result.error().contexts().front(), r.context) << r.script;
        // The context is added and does not replace anything: the inner error still carries the
        // wording with token names.
        EXPECT_TRUE(result.error().innermost().detail().find("Expected token ") != std::string::npos) << r.script;
    }
}

// Covers string arguments that are well placed but do not convert. The conversion's own error is
// kept, and the parser adds where it happened.
TEST(ScriptParser, DateCurrencyAndDayCounterErrorsAreWrapped) {
    struct Row {
        std::string script;
        const char* error;
        const char* code;
    };
    // Columns follow the same running sum: Df("2024-13-01") gives 1 + 6 + 16 + 9 + 20 + 10 = 62,
    // up to the closing parenthesis, and the date without dashes is two characters shorter, hence
    // 60. The Spot rows show the choice made by the first argument: after EUR a date is refused as
    // a currency, while after AAPL the word tomorrow is refused as a date.
    const Row rows[] = {
        {"x = Df(\"2024-13-01\");",
         "parsing date at line 1, column 62: Date parsing error: input is out of range", "date_parsing"},
        {"x = Df(\"2024-02-30\");",
         "parsing date at line 1, column 62: Date parsing error: input is out of range", "date_parsing"},
        {"x = Df(\"20240102\");", "parsing date at line 1, column 60: Date parsing error: input contains invalid characters", "date_parsing"},
        {"x = Spot(\"EUR\", \"2024-01-02\");",
         "parsing currency at line 1, column 82: Invalid value error: Invalid currency: 2024-01-02",
         "invalid_value"},
        {"x = Spot(\"AAPL\", \"tomorrow\");", "parsing date at line 1, column 81: Date parsing error: input contains invalid characters",
         "date_parsing"},
        {"x = RateIndex(\"SOFR\", \"2024-01-02\", \"2024-04-31\");",
         "parsing date at line 1, column 122: Date parsing error: input is out of range", "date_parsing"},
        {"pays 1 in \"eur\";", "parsing currency at line 1, column 47: Invalid value error: Invalid currency: eur",
         "invalid_value"},
        {"pays 1 on \"2024-1-1x\";", "parsing date at line 1, column 53: Date parsing error: trailing input", "date_parsing"},
        {"x = cvg(\"2024-01-01\", \"2025-01-01\", \"act\");",
         "parsing day counter at line 1, column 115: Invalid value error: Invalid day counter: act",
         "invalid_value"},
        {"x = cvg(\"2024-01-01\", \"2025-02-29\", \"actual360\");",
         "parsing date at line 1, column 121: Date parsing error: input is out of range", "date_parsing"},
    };
    for (const auto& r : rows) {
        auto result = Node::try_from(r.script);
        ASSERT_FALSE(result.ok()) << r.script;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; text after the expected part is accepted.
        EXPECT_EQ(result.error().to_string().rfind(r.error, 0), 0u)
            << r.script << "\n  got: " << result.error().to_string();
        // The code is that of the failed conversion, not "parsing", so callers can tell a bad date
        // from bad syntax.
        EXPECT_EQ(result.error().kind().code, r.code) << r.script;
        // Exactly one context means the position is attached once and not again by the enclosing
        // levels of the parse.
        ASSERT_EQ(result.error().contexts().size(), 1u) << r.script;
    }
}

// The lexer counts real characters: the dollar sign is the fifth character of the second line, so
// column 5, unlike the sums in the parser's errors. Comparing the whole text also shows that
// nothing is wrapped around the lexer's message.
TEST(ScriptParser, LexerErrorsPassThrough) {
    auto r = Node::try_from("x = 1;\ny = $;");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Parsing error: Invalid character: $ at line 2, column 5");
}

}  // namespace
