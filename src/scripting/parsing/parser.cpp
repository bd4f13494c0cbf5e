/*
 * Builds a syntax tree from the token list by recursive descent. parse() reads statements until
 * the tokens end, parse_expression() picks a rule from the first token or two, and expressions
 * descend through one rule per precedence tier down to single operands. Each rule fills an `out`
 * node and returns false on failure with the reason in error_, which parse() finally hands out.
 * Levels travel both ways: `level` tells a rule how deep it starts, and deepest_ tells the caller
 * how deep the operand just read reached. Rules expect the cursor on their first token and leave
 * it behind their last.
 */
#include "scripting/parsing/parser.hpp"

#include <algorithm>
#include <optional>

#include "time/daycounter.hpp"
#include "scripting/parsing/blocklist.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"
#include "utils/stackroom.hpp"

namespace marivel::scripting::parsing::parser {

namespace {

// Room kept below the deepest level read: its own parsing and the error's making.
constexpr std::size_t kStackMargin = 128 * 1024;

using lexer::Token;
using lexer::TokenKind;
using nodes::node::Node;
using nodes::node::NodeKind;
using nodes::node::NodeList;
namespace nd = nodes::node;

// Names no variable or loop variable may bear, in their fixed order.
constexpr std::string_view kReserved[] = {"if",  "else", "and", "or",  "true", "false", "Spot",
                                          "RateIndex", "Df", "pays", "exp", "ln",    "pow",
                                          "min", "max",  "cvg", "fif", "in",   "range"};

// Both argument bounds are inclusive.
struct Builtin {
    std::string_view name;
    NodeKind kind;
    std::size_t min_args;
    std::size_t max_args;
};
// The one place that makes a name a function. A new entry also needs a case in list_node() and a
// name in kReserved, or scripts could assign to it.
constexpr Builtin kBuiltins[] = {
    {"exp", NodeKind::Exp, 1, 1}, {"ln", NodeKind::Ln, 1, 1},    {"pow", NodeKind::Pow, 2, 2},
    {"min", NodeKind::Min, 2, 100}, {"max", NodeKind::Max, 2, 100}, {"cvg", NodeKind::Cvg, 3, 3},
    {"fif", NodeKind::Fif, 4, 4}, {"range", NodeKind::Range, 2, 2},
};

// A token as a script writes it, for messages that show the fault in the script's own characters.
std::string written(const Token& t) {
    switch (t.kind()) {
        case TokenKind::Value:
            if (auto b = t.boolean_value()) return *b ? "`true`" : "`false`";
            return format("`{}`", t.number_value().value_or(0.0));
        case TokenKind::Identifier: return format("`{}`", t.text());
        case TokenKind::String: return format("`\"{}\"`", t.text());
        case TokenKind::Newline: return "a line break";
        case TokenKind::Eof: return "the end of the code";
        default: break;
    }
    // Indexed by TokenKind, with blanks for the kinds answered by the switch above. The assertion
    // guards the length alone, so a reordered enum has to be matched here by hand.
    static constexpr std::string_view kSpelling[] = {
        "", "", "", "+", "+=", "-", "-=", "*", "*=", "/", "/=", "=", "==", "!=", "and", "or", "not", "pays", "on",
        "in", ">", "<", ">=", "<=", "(", ")", "{", "}", "[", "]", "if", "then", "else", "end", ",", ".", "**", "for",
        ";", "", ""};
    static_assert(std::size(kSpelling) == lexer::kTokenKindCount);
    return format("`{}`", kSpelling[static_cast<std::size_t>(t.kind())]);
}

// "exp, ln, ... and range", in the table's order.
std::string builtin_names() {
    std::string out;
    const std::size_t n = std::size(kBuiltins);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += i + 1 == n ? " and " : ", ";
        out += kBuiltins[i].name;
    }
    return out;
}

// Matches identifiers only, so the string literal "exp" is no function. The pointer leads into the
// static table and outlives the token.
const Builtin* builtin(const Token& t) {
    if (t.kind() != TokenKind::Identifier) return nullptr;
    for (const auto& b : kBuiltins)
        if (t.text() == b.name) return &b;
    return nullptr;
}

// One static object, so current() can return a reference even past the end of the list.
const Token& eof_token() {
    static const Token kEof(TokenKind::Eof);
    return kEof;
}

// A node of a kind whose content is its child list alone.
Node list_node(NodeKind kind, NodeList children) {
    // Turns a kind known at run time into the compile-time argument of nd::make. Each kind that
    // binary_kind(), the builtin table or a compound assignment can yield needs a case, since the
    // default would quietly build a Statements node.
    switch (kind) {
        case NodeKind::Add: return nd::make<NodeKind::Add>(std::move(children));
        case NodeKind::Subtract: return nd::make<NodeKind::Subtract>(std::move(children));
        case NodeKind::Multiply: return nd::make<NodeKind::Multiply>(std::move(children));
        case NodeKind::Divide: return nd::make<NodeKind::Divide>(std::move(children));
        case NodeKind::Assign: return nd::make<NodeKind::Assign>(std::move(children));
        case NodeKind::Pow: return nd::make<NodeKind::Pow>(std::move(children));
        case NodeKind::Min: return nd::make<NodeKind::Min>(std::move(children));
        case NodeKind::Max: return nd::make<NodeKind::Max>(std::move(children));
        case NodeKind::Exp: return nd::make<NodeKind::Exp>(std::move(children));
        case NodeKind::Ln: return nd::make<NodeKind::Ln>(std::move(children));
        case NodeKind::Fif: return nd::make<NodeKind::Fif>(std::move(children));
        case NodeKind::Cvg: return nd::make<NodeKind::Cvg>(std::move(children));
        case NodeKind::Range: return nd::make<NodeKind::Range>(std::move(children));
        case NodeKind::Equal: return nd::make<NodeKind::Equal>(std::move(children));
        case NodeKind::NotEqual: return nd::make<NodeKind::NotEqual>(std::move(children));
        case NodeKind::Superior: return nd::make<NodeKind::Superior>(std::move(children));
        case NodeKind::SuperiorOrEqual: return nd::make<NodeKind::SuperiorOrEqual>(std::move(children));
        case NodeKind::Inferior: return nd::make<NodeKind::Inferior>(std::move(children));
        case NodeKind::InferiorOrEqual: return nd::make<NodeKind::InferiorOrEqual>(std::move(children));
        case NodeKind::And: return nd::make<NodeKind::And>(std::move(children));
        case NodeKind::Or: return nd::make<NodeKind::Or>(std::move(children));
        default: return nd::make<NodeKind::Statements>(std::move(children));  // not reached
    }
}


// Puts `out`, an operand already read, under a new node of `kind` as its left operand, `right` its right one.
// Out of line, so the temporaries stay out of the recursive frames.
[[gnu::noinline]] void combine(NodeKind kind, Node& out, Node&& right) {
    NodeList children;
    children.reserve(2);
    // `out` is moved into the child list before it is overwritten, so a growing chain reuses the
    // same slot: for a - b - c it holds a, then (a - b), then the whole.
    children.push_back(std::move(out));
    children.push_back(std::move(right));
    out = list_node(kind, std::move(children));
}

// Keeps the number and its display text side by side.
Node constant(double value) { return nd::Constant{{std::nullopt, utils::fmt::display(value), {}, value}}; }

// Empty for a token that is no binary operator, which is how the operator loop knows that an
// expression has ended.
std::optional<NodeKind> binary_kind(TokenKind t) {
    switch (t) {
        case TokenKind::Plus: return NodeKind::Add;
        case TokenKind::Minus: return NodeKind::Subtract;
        case TokenKind::Multiply: return NodeKind::Multiply;
        case TokenKind::Divide: return NodeKind::Divide;
        case TokenKind::Power: return NodeKind::Pow;
        case TokenKind::Equal: return NodeKind::Equal;
        case TokenKind::NotEqual: return NodeKind::NotEqual;
        case TokenKind::Superior: return NodeKind::Superior;
        case TokenKind::SuperiorOrEqual: return NodeKind::SuperiorOrEqual;
        case TokenKind::Inferior: return NodeKind::Inferior;
        case TokenKind::InferiorOrEqual: return NodeKind::InferiorOrEqual;
        case TokenKind::And: return NodeKind::And;
        case TokenKind::Or: return NodeKind::Or;
        default: return std::nullopt;
    }
}

}  // namespace

// The binary operators by precedence, from the loosest.
Parser::Tier Parser::tier_of(NodeKind kind) {
    switch (kind) {
        // `and` and `or` share one tier and group from the left, so `a or b and c` becomes
        // And(Or(a, b), c).
        case NodeKind::And:
        case NodeKind::Or: return Tier::Logical;
        case NodeKind::Add:
        case NodeKind::Subtract: return Tier::Sum;
        case NodeKind::Multiply:
        case NodeKind::Divide: return Tier::Term;
        case NodeKind::Pow: return Tier::Power;
        // Every remaining kind counts as a comparison, so a new arithmetic operator needs its own
        // case above.
        default: return Tier::Comparison;
    }
}


Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

// Leaves the calling rule at the first failure, whose error is already stored. The do-while makes
// it a single statement, which its use behind a bare `if` relies on.
#define MV_PARSE(call)            \
    do {                          \
        if (!(call)) return false; \
    } while (0)

// ---- Position and errors ----

const Token& Parser::current() const { return pos_ < tokens_.size() ? tokens_[pos_] : eof_token(); }

// The raw neighbour, with line breaks not skipped: a name counts as assigned to only if its `=`
// stands on the same line.
const Token* Parser::next_in_list() const { return pos_ + 1 < tokens_.size() ? &tokens_[pos_ + 1] : nullptr; }

// Leaves the current token and then any line breaks behind it, so after a call the current token
// is never a Newline.
void Parser::advance() {
    // Line breaks left or passed start a new line; the column adds the debug length of the token reached.
    auto leave = [this] {
        if (pos_ < tokens_.size()) {
            if (tokens_[pos_].kind() == TokenKind::Newline) {
                ++line_;
                column_ = 1;
            }
            ++pos_;
        }
    };
    leave();
    while (pos_ < tokens_.size() && tokens_[pos_].kind() == TokenKind::Newline) leave();
    // Columns add up debug lengths, not source characters: on a fresh line, reaching `x` adds the
    // 15 characters of Identifier("x") to 1 and gives 16, and the `=` after it adds 6 for Assign
    // and gives 22.
    column_ += current().debug_length();
}

// Errors are built out of line so that the recursive rules keep no message temporaries in their frames.
[[gnu::noinline, gnu::cold]] bool Parser::invalid_syntax_err(std::string_view message) {
    // Always returns false, so that a rule can store the error and fail in one return statement.
    // The position is that of the current token.
    error_ = MVError::parsing(format("Error at line {}, column {}: {}", line_, column_, message));
    return false;
}

[[gnu::noinline, gnu::cold]] bool Parser::unexpected_token_err(const Token& expected, const Token& found) {
    // This call fills error_, which the context calls below then move out and wrap; it has to come
    // first.
    invalid_syntax_err(format("Expected token {}, found {}", expected.debug_string(), found.debug_string()));
    error_ = std::move(*error_).context(
        format("expected {} where the script has {}", written(expected), written(found)));
    // A name followed by `(` that is no function reads as a variable, which the `(` cannot follow.
    if (expected.kind() == TokenKind::Semicolon && found.kind() == TokenKind::OpenParen && pos_ > 0 &&
        pos_ <= tokens_.size() && tokens_[pos_ - 1].kind() == TokenKind::Identifier)
        error_ = std::move(*error_).context(
            format("unknown function {}: the script's functions are {}, with Spot, Df and RateIndex for market data",
                   written(tokens_[pos_ - 1]), builtin_names()));
    return false;
}

// Wraps an error from outside the parser, such as a date or currency that did not parse, with the
// subject and the current position.
[[gnu::noinline, gnu::cold]] bool Parser::parsing_context(MVError error, std::string_view subject) {
    error_ = std::move(error).context(format("{} at line {}, column {}", subject, line_, column_));
    return false;
}

// Checks without consuming; callers advance themselves once it succeeds.
bool Parser::expect_token(const Token& expected) {
    if (current() == expected) return true;
    return unexpected_token_err(expected, current());
}

// Parsing an assignment goes to the variable rule without looking for functions, so this check is
// what refuses `exp = 3;`. The comparison is case-sensitive: `spot` is a free name, `Spot` is not.
bool Parser::expect_not_reserved(std::string_view name) {
    for (auto r : kReserved)
        if (name == r) return invalid_syntax_err("Reserved keyword");
    return true;
}

bool Parser::check_level(Level level) {
    // Every level is a few frames of native recursion, here and in each walk over the tree afterwards.
    if (!utils::stackroom::room(kStackMargin)) [[unlikely]]
        return invalid_syntax_err(utils::stackroom::refusal("a script", level));
    // The limit is inclusive: level kMaxNesting itself still passes.
    if (level <= kMaxNesting) return true;
    return invalid_syntax_err(format("Nesting deeper than {} levels", kMaxNesting));
}

// Hands out the text and moves past the literal, so an error raised later about its content
// carries the position of the token behind it.
bool Parser::expect_string(std::string& out) {
    if (!at(TokenKind::String)) return invalid_syntax_err("Invalid string, expected string literal");
    out = current().text();
    advance();
    return true;
}

bool Parser::parse_date(std::string_view text, time::date::Date& out) {
    auto date = time::date::Date::from_str(text, "%Y-%m-%d");
    if (!date) return parsing_context(std::move(date).error(), "parsing date");
    out = *date;
    return true;
}

// ---- Statements ----

Result<Node> Parser::parse() {
    constexpr Level kRoot = 1;
    blocklist::BlockList<Node> statements;
    while (!at(TokenKind::Eof)) {
        // Only line breaks at the very start get here, because advance() skips those behind every
        // other token.
        if (at(TokenKind::Newline)) {
            advance();
            continue;
        }
        // A fresh node per statement, handed over once it is complete; a failed one never joins
        // the list.
        Node statement;
        const bool stop = utils::cancellation::stop_requested();
        // A stop takes the same way out as a syntax error, so error_ must be set before the shared
        // branch moves it out.
        if (stop) error_ = utils::cancellation::cancelled();
        if (stop || !parse_expression(kRoot + 1, statement)) {
            // A stop leaves the statements read so far and the tokens to be freed elsewhere.
            utils::cancellation::release_after_stop(statement);
            statements.release_after_stop();
            utils::cancellation::release_after_stop(tokens_);
            return std::move(*error_);
        }
        statements.push_back(std::move(statement));
    }
    // The tokens are done with: a long text's millions are freed elsewhere.
    if (tokens_.size() >= blocklist::BlockList<lexer::Token>::kBlock) utils::cancellation::release_elsewhere(tokens_);
    MV_TRY(NodeList list, statements.take());
    return nd::make<NodeKind::Statements>(std::move(list));
}

// `if` and `for` end with their block and take no semicolon, after `pays` it is optional, and any
// other statement must have one. A name needs a look at the token behind it to tell an assignment
// from a plain expression.
bool Parser::parse_expression(Level level, Node& out) {
    MV_PARSE(check_level(level));
    switch (current().kind()) {
        case TokenKind::If: return parse_if(level, out);
        case TokenKind::For: return parse_for(level, out);
        case TokenKind::Pays:
            MV_PARSE(parse_pays(level, out));
            // `pays` reads amounts until something closes it, so the semicolon can be left out at
            // the end of the code or after an `on` or `in` clause, but not between a bare amount
            // and the next statement.
            if (at(TokenKind::Semicolon)) advance();
            return true;
        case TokenKind::Identifier:
            if (const Token* next = next_in_list()) {
                switch (next->kind()) {
                    case TokenKind::Assign: return parse_assign(level, out);
                    case TokenKind::PlusAssign:
                    case TokenKind::MinusAssign:
                    case TokenKind::MultiplyAssign:
                    case TokenKind::DivideAssign: return parse_compound_assign(level, out);
                    case TokenKind::Pays: return parse_pays_assign(level, out);
                    default: break;
                }
            }
            break;
        default: break;
    }
    // An expression may stand alone as a statement, such as `x;`.
    MV_PARSE(parse_expr(level, out));
    MV_PARSE(expect_token(TokenKind::Semicolon));
    advance();
    return true;
}

// Appends the statements between the braces to `out` without clearing it, which lets parse_if()
// collect the condition and both branches in one list.
bool Parser::parse_block(Level level, std::string_view end_of_input_message, NodeList& out) {
    MV_PARSE(expect_token(TokenKind::OpenCurlyParen));
    advance();
    while (!at(TokenKind::CloseCurlyParen)) {
        if (at(TokenKind::Eof)) return invalid_syntax_err(end_of_input_message);
        // Long blocks need their own check, as parse() looks for a stop only between top-level
        // statements.
        if (auto stop = utils::cancellation::checkpoint(); !stop) {
            error_ = std::move(stop).error();
            return false;
        }
        // The reference to the new element stays good during the call, because nested rules grow
        // lists of their own and never this one.
        MV_PARSE(parse_expression(level, out.emplace_back()));
    }
    advance();
    return true;
}

bool Parser::parse_if(Level level, Node& out) {
    advance();  // if
    // One list holds the condition, the then-statements and the else-statements, in that order.
    // `if c { a; b; } else { d; }` gives c, a, b, d with else_index 3.
    nd::If branch;
    MV_PARSE(parse_conditions(level + 1, branch.children.emplace_back()));
    MV_PARSE(parse_block(level + 1, "Unexpected end of input in if body", branch.children));
    if (at(TokenKind::Else)) {
        advance();
        branch.else_index = branch.children.size();  // 1 + the number of then-statements
        // An else takes a block, so `else if` is refused; a further `if` has to stand inside the
        // braces.
        MV_PARSE(parse_block(level + 1, "Unexpected end of input in else body", branch.children));
    }
    out = std::move(branch);
    return true;
}

bool Parser::parse_for(Level level, Node& out) {
    advance();  // for
    if (!at(TokenKind::Identifier)) return invalid_syntax_err("Expected variable name");
    MV_PARSE(expect_not_reserved(current().text()));
    // The range starts as an empty node and is filled in place below. The name is copied here,
    // before advance() moves on.
    nd::For loop{{}, std::nullopt, current().text(), nd::NodeBox(Node())};
    advance();
    if (!at(TokenKind::In)) return invalid_syntax_err("Expected 'in' after variable");
    advance();
    // The range can be any expression; it ends at the `{`, which is no operator.
    MV_PARSE(parse_expr(level + 1, *loop.range));
    MV_PARSE(parse_block(level + 1, "Unexpected end of input in for body", loop.children));
    out = std::move(loop);
    return true;
}

// The children are the variable and then its value. Both slots exist from the start, so each rule
// writes straight into its own.
bool Parser::parse_assign(Level level, Node& out) {
    NodeList children(2);
    MV_PARSE(parse_variable(level + 1, children[0]));
    MV_PARSE(expect_token(TokenKind::Assign));
    advance();
    MV_PARSE(parse_expr(level + 1, children[1]));
    MV_PARSE(expect_token(TokenKind::Semicolon));
    advance();
    out = nd::make<NodeKind::Assign>(std::move(children));
    return true;
}

// Rewrites `x += 2;` as Assign(x, Add(x, 2)). The right side is read as a whole expression, so `x
// *= a + b;` multiplies x by the full sum.
bool Parser::parse_compound_assign(Level level, Node& out) {
    NodeList children(2);
    MV_PARSE(parse_variable(level + 1, children[0]));
    NodeKind op = NodeKind::Add;
    switch (current().kind()) {
        case TokenKind::PlusAssign: op = NodeKind::Add; break;
        case TokenKind::MinusAssign: op = NodeKind::Subtract; break;
        case TokenKind::MultiplyAssign: op = NodeKind::Multiply; break;
        case TokenKind::DivideAssign: op = NodeKind::Divide; break;
        default: return unexpected_token_err(TokenKind::PlusAssign, current());
    }
    advance();
    NodeList operands(2);
    // Two levels down, since the operand sits below the operator, which itself sits below the
    // Assign.
    MV_PARSE(parse_expr(level + 2, operands[1]));
    MV_PARSE(expect_token(TokenKind::Semicolon));
    advance();
    // The variable appears twice in the tree, and each place owns its own node.
    operands[0] = children[0].clone();
    children[1] = list_node(op, std::move(operands));
    out = nd::make<NodeKind::Assign>(std::move(children));
    return true;
}

// Rewrites `x pays 10;` as Assign(x, Add(x, Pays(10))), so the payment is also added to the
// variable.
bool Parser::parse_pays_assign(Level level, Node& out) {
    NodeList children(2);
    MV_PARSE(parse_variable(level + 1, children[0]));
    NodeList operands(2);
    MV_PARSE(parse_pays(level + 2, operands[1]));
    if (at(TokenKind::Semicolon)) advance();
    operands[0] = children[0].clone();
    children[1] = nd::make<NodeKind::Add>(std::move(operands));
    out = nd::make<NodeKind::Assign>(std::move(children));
    return true;
}

// ---- Expressions ----

bool Parser::parse_conditions(Level level, Node& out) { return parse_logical(level, false, out); }

// Differs from parse_conditions() only in the message when the code ends right after `and` or
// `or`; without the flag the operand rule reports the missing expression.
bool Parser::parse_expr(Level level, Node& out) { return parse_logical(level, true, out); }

// Each tier reads one operand of the next tighter tier and then loops over its own operators,
// which yields the precedence: `a + b * c > d` becomes Superior(Add(a, Multiply(b, c)), d).
bool Parser::parse_logical(Level level, bool end_of_input_is_error, Node& out) {
    MV_PARSE(parse_condition_element(level, out));
    return operators(Tier::Logical, end_of_input_is_error, level, out);
}

bool Parser::parse_condition_element(Level level, Node& out) {
    MV_PARSE(parse_arith_expr(level, out));
    return operators(Tier::Comparison, false, level, out);
}

bool Parser::parse_arith_expr(Level level, Node& out) {
    MV_PARSE(parse_expr_l2(level, out));
    return operators(Tier::Sum, true, level, out);
}

bool Parser::parse_expr_l2(Level level, Node& out) {
    MV_PARSE(parse_expr_l3(level, out));
    return operators(Tier::Term, true, level, out);
}

bool Parser::parse_expr_l3(Level level, Node& out) {
    MV_PARSE(parse_var_const_func(level, out));
    return operators(Tier::Power, true, level, out);
}

// Kept out of the rules above: its right operand lives in this frame only while an operator is being read, so
// nesting through operands that stand alone costs the small frames of the rules alone.
[[gnu::noinline]] bool Parser::operators(Tier tier, bool end_of_input_is_error, Level level, Node& out) {
    // Kept in a local because reading each right operand overwrites deepest_.
    std::size_t deepest = deepest_;
    bool first = true;
    for (;;) {
        const auto kind = binary_kind(current().kind());
        // An operator of another tier is left in place for an enclosing rule.
        if (!kind || tier_of(*kind) != tier) break;
        // A chain of operators grouped from the left (a + b + c ...) nests its operands one level below it,
        // however long: every pass walks the chain in a loop. A comparison is no chain.
        const bool deeper = first || tier == Tier::Comparison;
        if (deeper) MV_PARSE(check_deeper(deepest));
        advance();
        if (end_of_input_is_error && at(TokenKind::Eof)) return invalid_syntax_err("Unexpected end of expression");
        Node right;
        // The right operand comes from the next tighter tier, so it cannot swallow another
        // operator of this one. That groups chains from the left, and `2 ** 3 ** 2` becomes
        // Pow(Pow(2, 3), 2).
        switch (tier) {
            case Tier::Logical: MV_PARSE(parse_condition_element(level + 1, right)); break;
            case Tier::Comparison: MV_PARSE(parse_arith_expr(level + 1, right)); break;
            case Tier::Sum: MV_PARSE(parse_expr_l2(level + 1, right)); break;
            case Tier::Term: MV_PARSE(parse_expr_l3(level + 1, right)); break;
            case Tier::Power: MV_PARSE(parse_var_const_func(level + 1, right)); break;
        }
        // The first operator pushes the left operand down by one. With a at level 1, b is read at
        // level 2 and the result is 2; adding c, also at level 2, leaves it at 2.
        deepest = std::max(deeper ? deepest + 1 : deepest, deepest_);
        first = false;
        combine(*kind, out, std::move(right));
        // At most one comparison: a second comparison operator is left to the enclosing rules.
        if (tier == Tier::Comparison) break;
    }
    deepest_ = deepest;
    return true;
}

// Reads one operand and leaves deepest_ at the deepest level inside it. Arrays and variables go on
// to the postfix rule, while parenthesised expressions, literals and function calls end here.
bool Parser::parse_var_const_func(Level level, Node& out) {
    MV_PARSE(check_level(level));
    while (at(TokenKind::Plus)) advance();  // a leading plus builds nothing
    // The reference stays valid across advance(), which moves the index and leaves the list alone.
    const Token& token = current();
    switch (token.kind()) {
        case TokenKind::OpenParen:
            advance();
            MV_PARSE(parse_expr(level + 1, out));
            MV_PARSE(expect_token(TokenKind::CloseParen));
            advance();
            return true;
        case TokenKind::Minus: {
            const Token* next = next_in_list();
            // A minus directly before a number folds into the constant, so `-2 ** 2` is Pow(-2,
            // 2). A boolean also has the Value kind and must not be negated here.
            if (next && next->kind() == TokenKind::Value && next->number_value() && !next->boolean_value()) {
                out = constant(-*next->number_value());
                advance();
                advance();
                deepest_ = level;
                return true;
            }
            advance();
            NodeList operand(1);
            // The operand is read by this same rule and not by the power rule, so the sign binds
            // tighter here too: `-x ** 2` is Pow(UnaryMinus(x), 2).
            MV_PARSE(parse_var_const_func(level + 1, operand[0]));
            out = nd::make<NodeKind::UnaryMinus>(std::move(operand));
            return true;
        }
        case TokenKind::OpenBracket: {
            advance();
            NodeList elements;
            std::size_t deepest = level;
            // The array may be empty, and since the bracket is tested again after each comma, a
            // trailing comma is accepted.
            while (!at(TokenKind::CloseBracket)) {
                MV_PARSE(parse_expr(level + 1, elements.emplace_back()));
                deepest = std::max(deepest, deepest_);
                if (at(TokenKind::Comma))
                    advance();
                else if (!at(TokenKind::CloseBracket))
                    return invalid_syntax_err("Expected comma or closing bracket");
            }
            advance();
            out = nd::make<NodeKind::Array>(std::move(elements));
            // Must be set before the call below, which starts its own count from it.
            deepest_ = deepest;
            return parse_postfix(level, out);
        }
        case TokenKind::Value:
            deepest_ = level;
            if (const auto number = token.number_value()) {
                out = constant(*number);
                advance();
                return true;
            }
            if (const auto flag = token.boolean_value()) {
                out = *flag ? Node(nd::True{}) : Node(nd::False{});
                advance();
                return true;
            }
            break;
        case TokenKind::String: return parse_string(level, out);
        case TokenKind::Identifier:
            // Functions and market data names are sorted out before the variable rule, which would
            // refuse them as reserved.
            if (builtin(token)) return parse_builtin(level, out);
            if (token.text() == "Spot") return parse_spot(level, out);
            if (token.text() == "Df") return parse_df(level, out);
            if (token.text() == "RateIndex") return parse_rate_index(level, out);
            MV_PARSE(parse_variable(level, out));
            return parse_postfix(level, out);
        case TokenKind::Pays: return parse_pays(level, out);
        default: break;
    }
    return invalid_syntax_err(format("Expected expression, found {}", current().debug_string()));
}

// Wraps the operand already in `out` once per suffix, so `x[1][2]` becomes Index(Index(x, 1), 2).
bool Parser::parse_postfix(Level level, Node& out) {
    std::size_t deepest = deepest_;
    while (at(TokenKind::OpenBracket) || at(TokenKind::Dot)) {
        MV_PARSE(check_deeper(deepest));
        if (at(TokenKind::OpenBracket)) {
            advance();
            nd::Index index{{}, nd::NodeBox(Node())};
            MV_PARSE(parse_expr(level + 1, *index.index));
            // Each suffix pushes everything read before it one level down, while the index
            // expression may reach deeper by itself; the larger of the two counts.
            deepest = std::max(deepest + 1, deepest_);
            MV_PARSE(expect_token(TokenKind::CloseBracket));
            advance();
            // The indexed operand moves in only now, with the index complete, and `out` then takes
            // over the new node.
            index.children.push_back(std::move(out));
            out = std::move(index);
            continue;
        }
        advance();  // .
        if (!at(TokenKind::Identifier)) return invalid_syntax_err("Expected method name");
        const std::string method = current().text();
        advance();
        NodeList args;
        MV_PARSE(parse_function_args(level + 1, args));
        deepest = std::max(deepest + 1, deepest_);
        MV_PARSE(expect_token(TokenKind::CloseParen));
        advance();
        NodeKind kind = NodeKind::Mean;
        if (method == "mean") {
            if (!args.empty()) return invalid_syntax_err("mean expects no arguments");
        } else if (method == "std") {
            if (!args.empty()) return invalid_syntax_err("std expects no arguments");
            kind = NodeKind::Std;
        } else if (method == "append") {
            if (args.size() != 1) return invalid_syntax_err("append expects one argument");
            kind = NodeKind::Append;
        } else {
            return invalid_syntax_err("Unknown method");
        }
        // The receiver becomes the first child: `x.append(3)` gives Append(x, 3). The argument
        // counts above have to be checked before this insertion.
        args.insert(args.begin(), std::move(out));
        out = kind == NodeKind::Mean  ? nd::make<NodeKind::Mean>(std::move(args))
              : kind == NodeKind::Std ? nd::make<NodeKind::Std>(std::move(args))
                                      : nd::make<NodeKind::Append>(std::move(args));
    }
    deepest_ = deepest;
    return true;
}

// Consumes the opening parenthesis but leaves the closing one to the caller. Arguments are read at
// `level` itself, to which callers have already added one. A trailing comma is accepted.
bool Parser::parse_function_args(Level level, NodeList& out) {
    MV_PARSE(expect_token(TokenKind::OpenParen));
    advance();
    // An empty list reports a depth of 0, so callers take the maximum with their own level.
    std::size_t deepest = 0;
    while (!at(TokenKind::CloseParen)) {
        MV_PARSE(parse_expr(level, out.emplace_back()));
        deepest = std::max(deepest, deepest_);
        if (at(TokenKind::Comma))
            advance();
        else if (!at(TokenKind::CloseParen))
            return invalid_syntax_err("Expected comma or closing parenthesis");
    }
    deepest_ = deepest;
    return true;
}

bool Parser::parse_builtin(Level level, Node& out) {
    // Called only when the lookup has already matched this token, so the pointer is not null; the
    // entry is static and survives advance().
    const Builtin& function = *builtin(current());
    advance();
    NodeList args;
    MV_PARSE(parse_function_args(level + 1, args));
    const std::size_t deepest = std::max(level, deepest_);
    MV_PARSE(expect_token(TokenKind::CloseParen));
    advance();
    // Tested after the whole call is read, so the message can give the actual count: `pow(x)` is
    // told that it takes 2 arguments and gets 1.
    if (args.size() < function.min_args || args.size() > function.max_args) {
        invalid_syntax_err("Invalid number of arguments");
        // The position counts the tokens' debug text, so it may lie past the line's end: name the call itself.
        const std::string takes = function.min_args == function.max_args
                                      ? format("{} argument{}", function.min_args, function.min_args == 1 ? "" : "s")
                                      : format("{} to {} arguments", function.min_args, function.max_args);
        error_ = std::move(*error_).context(format("`{}` takes {}, the script gives it {} (the error's column counts "
                                                   "the tokens' text, not characters)",
                                                   function.name, takes, args.size()));
        return false;
    }
    // The arguments of cvg must be string literals, checked now so that a bad one fails while
    // parsing. The parsed dates and day counter are thrown away; the node keeps the strings.
    if (function.kind == NodeKind::Cvg) {
        for (const auto& arg : args)
            if (arg.kind() != NodeKind::String) return invalid_syntax_err("Invalid argument, expected string");
        time::date::Date date;
        MV_PARSE(parse_date(args[0].get_if<nd::String>()->value, date));
        MV_PARSE(parse_date(args[1].get_if<nd::String>()->value, date));
        auto day_counter = time::daycounter::parse_day_counter(args[2].get_if<nd::String>()->value);
        if (!day_counter) return parsing_context(std::move(day_counter).error(), "parsing day counter");
    }
    deepest_ = deepest;
    out = list_node(function.kind, std::move(args));
    return true;
}

// Checks the level itself, because statements come here without passing through the operand rule.
bool Parser::parse_pays(Level level, Node& out) {
    MV_PARSE(check_level(level));
    advance();  // pays
    nd::Pays pays;
    std::size_t deepest = level;
    // Amounts follow one another without separators, and each takes as much as it can: `pays 10 +
    // y` has the single child Add(10, y). With nothing before the closing token the list stays
    // empty.
    while (!at(TokenKind::Eof) && !at(TokenKind::Semicolon) && !at(TokenKind::CloseParen) && !at(TokenKind::On) &&
           !at(TokenKind::In)) {
        MV_PARSE(parse_expr(level + 1, pays.children.emplace_back()));
        deepest = std::max(deepest, deepest_);
    }
    // Both clauses are optional, but `on` has to come before `in`; the reverse order leaves the
    // `on` unread.
    if (at(TokenKind::On)) {
        advance();
        std::string text;
        MV_PARSE(expect_string(text));
        // The optional is filled with a default date first so that there is an object to parse
        // into.
        MV_PARSE(parse_date(text, pays.date.emplace()));
    }
    if (at(TokenKind::In)) {
        advance();
        std::string text;
        MV_PARSE(expect_string(text));
        auto currency = nd::Currency::try_from(text);
        if (!currency) return parsing_context(std::move(currency).error(), "parsing currency");
        pays.currency = *currency;
    }
    deepest_ = deepest;
    out = std::move(pays);
    return true;
}

// The first string decides the form. If it parses as a currency the target is a pair, otherwise it
// is taken as a name, so a text that is a valid currency cannot serve as a name here.
bool Parser::parse_spot(Level level, Node& out) {
    advance();  // Spot
    MV_PARSE(expect_token(TokenKind::OpenParen));
    advance();
    std::string first;
    MV_PARSE(expect_string(first));
    nd::Spot spot;
    std::string text;
    if (auto base = nd::Currency::try_from(first)) {
        // The quote currency defaults to USD: Spot("EUR") means EUR against USD. With a pair the
        // second string is always the quote, so a date can only come third.
        nd::CurrencyPair pair{*base, nd::Currency::USD};
        if (at(TokenKind::Comma)) {
            advance();
            MV_PARSE(expect_string(text));
            auto quote = nd::Currency::try_from(text);
            if (!quote) return parsing_context(std::move(quote).error(), "parsing currency");
            pair.second = *quote;
            if (at(TokenKind::Comma)) {
                advance();
                MV_PARSE(expect_string(text));
                MV_PARSE(parse_date(text, spot.date.emplace()));
            }
        }
        spot.target = pair;
    } else {
        spot.target = std::move(first);
        if (at(TokenKind::Comma)) {
            advance();
            // With a name there is no quote, so the second string is already the date.
            MV_PARSE(expect_string(text));
            MV_PARSE(parse_date(text, spot.date.emplace()));
        }
    }
    MV_PARSE(expect_token(TokenKind::CloseParen));
    advance();
    deepest_ = level;
    out = std::move(spot);
    return true;
}

bool Parser::parse_df(Level level, Node& out) {
    advance();  // Df
    MV_PARSE(expect_token(TokenKind::OpenParen));
    advance();
    nd::Df df;
    std::string text;
    MV_PARSE(expect_string(text));
    MV_PARSE(parse_date(text, df.date));
    // The date is required, the curve name optional; without it the curve stays empty.
    if (at(TokenKind::Comma)) {
        advance();
        MV_PARSE(expect_string(df.curve.emplace()));
    }
    MV_PARSE(expect_token(TokenKind::CloseParen));
    advance();
    deepest_ = level;
    out = std::move(df);
    return true;
}

// All three strings are required, in the order name, start, end. The name is stored as written.
bool Parser::parse_rate_index(Level level, Node& out) {
    advance();  // RateIndex
    MV_PARSE(expect_token(TokenKind::OpenParen));
    advance();
    nd::RateIndex index;
    std::string start, end;
    MV_PARSE(expect_string(index.name));
    MV_PARSE(expect_token(TokenKind::Comma));
    advance();
    MV_PARSE(expect_string(start));
    MV_PARSE(expect_token(TokenKind::Comma));
    advance();
    MV_PARSE(expect_string(end));
    MV_PARSE(expect_token(TokenKind::CloseParen));
    advance();
    // Dates are parsed after the closing parenthesis, so a malformed call is reported before a bad
    // date. No order between start and end is checked here.
    MV_PARSE(parse_date(start, index.start));
    MV_PARSE(parse_date(end, index.end));
    deepest_ = level;
    out = std::move(index);
    return true;
}

// Assignments come here directly as well, hence the level and reserved-name checks of its own.
// Callers make sure that the current token is an identifier.
bool Parser::parse_variable(Level level, Node& out) {
    MV_PARSE(check_level(level));
    MV_PARSE(expect_not_reserved(current().text()));
    out = nd::Variable{{std::nullopt, current().text(), {}, 0.0}};
    advance();
    deepest_ = level;
    return true;
}

// The text goes into the node as the lexer read it; a literal is a leaf, so its own level is the
// deepest.
bool Parser::parse_string(Level level, Node& out) {
    out = nd::String{current().text()};
    advance();
    deepest_ = level;
    return true;
}

#undef MV_PARSE

}  // namespace marivel::scripting::parsing::parser
