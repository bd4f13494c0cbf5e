#pragma once
// The lexer of the payoff language: one event's code text to its tokens.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.hpp"

namespace marivel::scripting::parsing::lexer {

// Declaration order is fixed; the names double as the tokens' debug names.
enum class TokenKind : std::uint8_t {
    Value, Identifier, String, Plus, PlusAssign, Minus, MinusAssign, Multiply, MultiplyAssign, Divide,
    DivideAssign, Assign, Equal, NotEqual, And, Or, Not, Pays, On, In, Superior, Inferior, SuperiorOrEqual,
    InferiorOrEqual, OpenParen, CloseParen, OpenCurlyParen, CloseCurlyParen, OpenBracket, CloseBracket, If, Then,
    Else, End, Comma, Dot, Power, For, Semicolon, Newline, Eof
};
inline constexpr std::size_t kTokenKindCount = 41;

// "Plus", "OpenCurlyParen", "EOF", ...
std::string_view name(TokenKind kind);

class Token {
public:
    // A token without payload (for Value, Identifier and String use the named constructors).
    Token(TokenKind kind) : kind_(kind) {}  // NOLINT(implicit): expect(TokenKind::Semicolon)

    static Token number(double value);
    static Token boolean(bool value);
    static Token identifier(std::string text);
    static Token string(std::string text);

    TokenKind kind() const { return kind_; }
    // Value payload: the lexer sets exactly one of the two.
    std::optional<double> number_value() const { return number_; }
    std::optional<bool> boolean_value() const { return boolean_; }
    // Identifier and String payload (UTF-8).
    const std::string& text() const { return text_; }

    // Value(Some(2.0), None), Identifier("notional"), Semicolon, ...
    std::string debug_string() const;
    // Length of the debug text in characters (what the parser's column counter adds).
    std::size_t debug_length() const;

    friend bool operator==(const Token& a, const Token& b);

private:
    TokenKind kind_;
    std::optional<double> number_;
    std::optional<bool> boolean_;
    std::string text_;
};

class Lexer {
public:
    // Invalid UTF-8 is kept as positions holding no character; reading one fails with "Invalid character".
    explicit Lexer(std::string_view text);

    // Every token up to the end of the text (or a NUL), without the EOF token; or the first error.
    Result<std::vector<Token>> tokenize();
    // The next token, EOF at the end.
    Result<Token> next_token();
    // The rest of a name whose first character was just consumed: a keyword or an Identifier.
    Token read_identifier(char32_t first);
    // One character forward, unless at the end.
    void next_char();
    // A parsing error naming the line and column of a character position.
    MVError parsing_error(std::string_view message, std::size_t position) const;

private:
    bool at_end() const { return pos_ >= chars_.size(); }
    char32_t peek() const { return at_end() ? U'\0' : chars_[pos_]; }
    bool take_if(char32_t c);
    Status skip_comment();
    Result<Token> read_string(std::size_t start);
    Result<Token> read_number(std::size_t start);
    MVError invalid_character(std::size_t position) const;

    std::u32string chars_;
    std::size_t pos_ = 0;
};

// The tokens of a text (Lexer(text).tokenize()).
Result<std::vector<Token>> tokenize(std::string_view text);

// Appends the UTF-8 form of a character.
void append_utf8(std::string& out, char32_t c);

}  // namespace marivel::scripting::parsing::lexer
