#pragma once
// The recursive-descent parser of the payoff language: one event's tokens to its syntax tree.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scripting/nodes/node.hpp"
#include "scripting/parsing/lexer.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::parsing::parser {

// Deepest nesting the parser builds, counted in levels from the root: blocks, parentheses, function arguments,
// unary minus, index and range expressions. A chain of operators grouped from the left (a sum of any number of
// terms) is one level, its operands one below it: every pass walks such a chain in a loop and recurses
// into the rest, so the bound keeps all of them within the stack.
inline constexpr std::size_t kMaxNesting = 500;

class Parser {
public:
    // Over a token list without its EOF token (what the lexer returns).
    explicit Parser(std::vector<lexer::Token> tokens);

    // The Statements root of the whole list, or the first error (messages name the parser's line and column).
    // Meant to run once: the position is not reset.
    Result<nodes::node::Node> parse();

    // The current token; EOF past the end of the list.
    lexer::Token current_token() const { return current(); }

private:
    using Node = nodes::node::Node;
    using NodeList = nodes::node::NodeList;
    using NodeKind = nodes::node::NodeKind;
    using TokenKind = lexer::TokenKind;
    // Nesting level at which the node being read will sit; the root is level 1.
    using Level = std::size_t;

    // The grammar rules below write their node into `out` and return true, or keep the error in error_ and
    // return false: no error value travels through the recursive frames, which keeps them small enough for
    // the deepest accepted script on a small thread stack.

    const lexer::Token& current() const;
    bool at(TokenKind kind) const { return current().kind() == kind; }
    // The token directly after the current one, line breaks included; nullptr at the end.
    const lexer::Token* next_in_list() const;
    void advance();

    bool expect_token(const lexer::Token& expected);
    bool expect_not_reserved(std::string_view name);
    bool parsing_context(MVError error, std::string_view subject);
    bool invalid_syntax_err(std::string_view message);
    bool unexpected_token_err(const lexer::Token& expected, const lexer::Token& found);
    bool check_level(Level level);

    // Statements.
    bool parse_expression(Level level, Node& out);
    bool parse_if(Level level, Node& out);
    bool parse_for(Level level, Node& out);
    bool parse_block(Level level, std::string_view end_of_input_message, NodeList& out);
    bool parse_assign(Level level, Node& out);
    bool parse_compound_assign(Level level, Node& out);
    bool parse_pays_assign(Level level, Node& out);

    // Expressions. Each also sets deepest_ to the deepest level its result reaches.
    bool parse_conditions(Level level, Node& out);
    bool parse_expr(Level level, Node& out);
    bool parse_logical(Level level, bool end_of_input_is_error, Node& out);
    bool parse_condition_element(Level level, Node& out);
    bool parse_arith_expr(Level level, Node& out);
    bool parse_expr_l2(Level level, Node& out);
    bool parse_expr_l3(Level level, Node& out);
    // The operators of one precedence tier after a left operand already in `out`, grouping from the left.
    enum class Tier { Logical, Comparison, Sum, Term, Power };
    static Tier tier_of(NodeKind kind);
    bool operators(Tier tier, bool end_of_input_is_error, Level level, Node& out);
    bool parse_var_const_func(Level level, Node& out);
    bool parse_postfix(Level level, Node& out);
    bool parse_function_args(Level level, NodeList& out);
    bool parse_builtin(Level level, Node& out);
    bool parse_pays(Level level, Node& out);
    bool parse_spot(Level level, Node& out);
    bool parse_df(Level level, Node& out);
    bool parse_rate_index(Level level, Node& out);
    bool parse_variable(Level level, Node& out);
    bool parse_string(Level level, Node& out);

    // A string literal's text, or "Invalid string, expected string literal".
    bool expect_string(std::string& out);
    bool parse_date(std::string_view text, time::date::Date& out);
    // Before putting a node over an operand already read whose deepest level is `deepest`.
    bool check_deeper(std::size_t deepest) { return check_level(deepest + 1); }

    std::vector<lexer::Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 1;
    std::size_t deepest_ = 0;
    std::optional<MVError> error_;
};

}  // namespace marivel::scripting::parsing::parser
