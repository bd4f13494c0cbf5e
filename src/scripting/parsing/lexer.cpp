/*
 * Turns script text into a flat list of tokens. The constructor decodes the whole text into code
 * points, and a single cursor then walks them forward, never back. tokenize() asks next_token()
 * for one token at a time until EOF; next_token() skips blanks and comments, settles operators
 * with at most one character of lookahead, and hands strings, numbers and names to their own
 * readers once their first character is consumed. Bad bytes do not fail in the decoder but when
 * the cursor meets them. Positions are code point indices and become a line and column when an
 * error is built.
 */
#include "scripting/parsing/lexer.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "scripting/parsing/unicode.hpp"
#include "scripting/parsing/blocklist.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"

namespace marivel::scripting::parsing::lexer {

namespace {

// Stands for a byte that starts no valid UTF-8 sequence; outside the Unicode range, so no class holds it.
constexpr char32_t kNoCharacter = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// Indexed by the enum's value, so the order must follow TokenKind. The lengths of these names also
// feed debug_length(), so renaming one shifts the columns the parser reports.
constexpr std::array<std::string_view, kTokenKindCount> kNames = {
    "Value",         "Identifier",      "String",         "Plus",
    "PlusAssign",    "Minus",           "MinusAssign",    "Multiply",
    "MultiplyAssign", "Divide",         "DivideAssign",   "Assign",
    "Equal",         "NotEqual",        "And",            "Or",
    "Not",           "Pays",            "On",             "In",
    "Superior",      "Inferior",        "SuperiorOrEqual", "InferiorOrEqual",
    "OpenParen",     "CloseParen",      "OpenCurlyParen", "CloseCurlyParen",
    "OpenBracket",   "CloseBracket",    "If",             "Then",
    "Else",          "End",             "Comma",          "Dot",
    "Power",         "For",             "Semicolon",      "Newline",
    "EOF",
};

// Decodes UTF-8; each byte that cannot start or continue a valid sequence becomes one kNoCharacter.
std::u32string decode(std::string_view s) {
    std::u32string out;
    // Each byte yields at most one character, so the byte count is enough room.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        char32_t cp = 0;
        // Lead bytes outside the three ranges leave len at 0 and count as invalid: stray
        // continuation bytes, 0xC0 and 0xC1 (overlong forms only) and everything from 0xF5 up.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool valid = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            // Only the second byte has a narrowed range; later ones take any continuation byte. E2
            // 82 AC gives 0x2, then 0x82, then 0x20AC.
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) valid = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!valid) {
            out.push_back(kNoCharacter);
            // Step over one byte, not the whole announced length, so a good character behind a
            // broken sequence survives: E2 82 41 gives two kNoCharacter and then 'A'.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Encodes the half-open range [from, to). It needs from <= to, since the difference is unsigned.
std::string utf8(const std::u32string& chars, std::size_t from, std::size_t to) {
    std::string out;
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) append_utf8(out, chars[i]);
    return out;
}

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0) out += digits[--n];
    out += '}';
}

// The text in double quotes with the escapes of the debug form.
void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    for (char32_t c : decode(text)) {
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            case kNoCharacter: append_utf8(out, kReplacement); break;
            default:
                if (unicode::is_printable(c))
                    append_utf8(out, c);
                else
                    append_hex_escape(out, c);
        }
    }
    out += '"';
}

void append_option_float(std::string& out, const std::optional<double>& x) {
    if (!x) {
        out += "None";
        return;
    }
    out += "Some(";
    out += utils::fmt::debug(*x);
    out += ')';
}

// Counts the bytes that are not of the form 10xxxxxx, which is one per character in valid UTF-8.
std::size_t count_characters(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// ASCII digits alone: read_number() narrows what passes here to char for from_chars.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

// A value outside the table reads as "EOF" instead of indexing past the end.
std::string_view name(TokenKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kNames.size() ? kNames[i] : "EOF";
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they are written as U+FFFD;
    // kNoCharacter falls under this too.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    // The lead byte carries the top bits and each further byte six more: 0x20AC gives E2, 82, AC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// ---- Token ----

Token Token::number(double value) {
    Token t(TokenKind::Value);
    t.number_ = value;
    return t;
}

// Booleans share the Value kind with numbers, so a reader must look at which of the two optionals
// is filled, not at the kind alone.
Token Token::boolean(bool value) {
    Token t(TokenKind::Value);
    t.boolean_ = value;
    return t;
}

Token Token::identifier(std::string text) {
    Token t(TokenKind::Identifier);
    t.text_ = std::move(text);
    return t;
}

Token Token::string(std::string text) {
    Token t(TokenKind::String);
    t.text_ = std::move(text);
    return t;
}

std::string Token::debug_string() const {
    std::string out(name(kind_));
    switch (kind_) {
        case TokenKind::Value:
            out += '(';
            append_option_float(out, number_);
            out += ", ";
            out += !boolean_ ? "None" : *boolean_ ? "Some(true)" : "Some(false)";
            out += ')';
            break;
        case TokenKind::Identifier:
        case TokenKind::String:
            out += '(';
            append_escaped(out, text_);
            out += ')';
            break;
        default: break;
    }
    return out;
}

// Kinds without payload are just their ASCII name, where bytes equal characters, so no string is
// built for them. The parser asks for this at every token it reaches.
std::size_t Token::debug_length() const {
    switch (kind_) {
        case TokenKind::Value:
        case TokenKind::Identifier:
        case TokenKind::String: return count_characters(debug_string());
        default: return name(kind_).size();
    }
}

// The payload takes part: two Value tokens match when both number and boolean agree, while a Comma
// equals any other Comma.
bool operator==(const Token& a, const Token& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case TokenKind::Value: return a.number_ == b.number_ && a.boolean_ == b.boolean_;
        case TokenKind::Identifier:
        case TokenKind::String: return a.text_ == b.text_;
        default: return true;
    }
}

// ---- Lexer ----

Lexer::Lexer(std::string_view text) : chars_(decode(text)) {}

void Lexer::next_char() {
    if (!at_end()) ++pos_;
}

// Consumes the character only on a match, so a failed try leaves it to start the next token.
bool Lexer::take_if(char32_t c) {
    if (at_end() || chars_[pos_] != c) return false;
    next_char();
    return true;
}

MVError Lexer::parsing_error(std::string_view message, std::size_t position) const {
    const std::size_t p = std::min(position, chars_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < p; ++i) {
        if (chars_[i] == U'\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return MVError::parsing(format("{} at line {}, column {}", message, line, p - line_start + 1));
}

MVError Lexer::invalid_character(std::size_t position) const {
    std::string message = "Invalid character: ";
    const char32_t c = position < chars_.size() ? chars_[position] : kNoCharacter;
    append_utf8(message, c == kNoCharacter ? kReplacement : c);
    return parsing_error(message, position);
}

Result<std::vector<Token>> Lexer::tokenize() {
    blocklist::BlockList<Token> tokens;  // millions of them in a long text
    for (;;) {
        // Asked once per token, so a cancelled run stops within a long text and not after it.
        if (auto stop = utils::cancellation::checkpoint(); !stop) {
            tokens.release_after_stop();
            return std::move(stop).error();
        }
        MV_TRY(Token token, next_token());
        // The EOF token is dropped; the parser supplies its own once the list runs out.
        if (token.kind() == TokenKind::Eof) return tokens.take();
        tokens.push_back(std::move(token));
    }
}

// Stops in front of the line break or NUL without consuming it, so next_token() still emits the
// Newline or ends the text. An invalid byte is an error even inside a comment.
Status Lexer::skip_comment() {
    while (!at_end() && chars_[pos_] != U'\n' && chars_[pos_] != U'\0') {
        if (chars_[pos_] == kNoCharacter) return invalid_character(pos_);
        next_char();
    }
    return {};
}

Result<Token> Lexer::next_token() {
    // Comments yield no token, so control returns here after one. The line break is kept out of
    // the skipped blanks because it is a token itself.
    for (;;) {
        while (!at_end() && chars_[pos_] != U'\n' && unicode::is_white_space(chars_[pos_])) next_char();
        if (at_end()) return Token(TokenKind::Eof);

        const std::size_t p = pos_;
        const char32_t c = chars_[p];
        // The character is consumed before the switch, so the cases look at what follows it, while
        // p still marks the start for readers and errors.
        next_char();
        switch (c) {
            case U'\0':
                // Moving to the end makes later calls return EOF as well.
                pos_ = chars_.size();  // nothing after a NUL is read
                return Token(TokenKind::Eof);
            case U'\n': return Token(TokenKind::Newline);
            case U'!':
                if (take_if(U'=')) return Token(TokenKind::NotEqual);
                return parsing_error("Invalid character: !", p);
            case U'"': return read_string(p);
            case U'#':
                MV_CHECK(skip_comment());
                continue;
            case U'/':
                if (take_if(U'/')) {
                    MV_CHECK(skip_comment());
                    continue;
                }
                return Token(take_if(U'=') ? TokenKind::DivideAssign : TokenKind::Divide);
            case U'*':
                // The second star is tried before the equals sign, so "**=" reads as Power and
                // then Assign.
                if (take_if(U'*')) return Token(TokenKind::Power);
                return Token(take_if(U'=') ? TokenKind::MultiplyAssign : TokenKind::Multiply);
            case U'+': return Token(take_if(U'=') ? TokenKind::PlusAssign : TokenKind::Plus);
            case U'-': return Token(take_if(U'=') ? TokenKind::MinusAssign : TokenKind::Minus);
            case U'=': return Token(take_if(U'=') ? TokenKind::Equal : TokenKind::Assign);
            case U'<': return Token(take_if(U'=') ? TokenKind::InferiorOrEqual : TokenKind::Inferior);
            case U'>': return Token(take_if(U'=') ? TokenKind::SuperiorOrEqual : TokenKind::Superior);
            case U'(': return Token(TokenKind::OpenParen);
            case U')': return Token(TokenKind::CloseParen);
            case U'{': return Token(TokenKind::OpenCurlyParen);
            case U'}': return Token(TokenKind::CloseCurlyParen);
            case U'[': return Token(TokenKind::OpenBracket);
            case U']': return Token(TokenKind::CloseBracket);
            case U',': return Token(TokenKind::Comma);
            // Reached only when no number is being read: "1.5" is one literal, but ".5" gives Dot
            // and then the Value 5.
            case U'.': return Token(TokenKind::Dot);
            case U';': return Token(TokenKind::Semicolon);
            default: break;
        }
        if (is_digit(c)) return read_number(p);
        if (unicode::is_alphabetic(c)) return read_identifier(c);
        return invalid_character(p);
    }
}

// Called with the cursor just past the opening quote. There are no escapes: a backslash is kept as
// written, the next quote ends the string, and line breaks may lie inside. An unterminated string
// is reported at its opening quote.
Result<Token> Lexer::read_string(std::size_t start) {
    const std::size_t from = pos_;
    for (;;) {
        if (at_end() || chars_[pos_] == U'\0') return parsing_error("Unterminated string literal", start);
        const char32_t c = chars_[pos_];
        if (c == kNoCharacter) return invalid_character(pos_);
        if (c == U'"') break;
        next_char();
    }
    Token token = Token::string(utf8(chars_, from, pos_));
    next_char();  // the closing quote
    return token;
}

Result<Token> Lexer::read_number(std::size_t start) {
    while (!at_end() && (is_digit(chars_[pos_]) || chars_[pos_] == U'.')) next_char();
    std::string literal;
    literal.reserve(pos_ - start);
    // The narrowing loses nothing, since the loop above let through digits and points only.
    for (std::size_t i = start; i < pos_; ++i) literal += static_cast<char>(chars_[i]);

    double value = 0.0;
    const char* first = literal.data();
    const char* last = first + literal.size();
    // The fixed format takes no exponent, and the scan stops at a letter anyway, so "1e5" is the
    // number 1 followed by the name e5. All points are gathered first, so "1.2.3" is one literal
    // that fails because end falls short of last.
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return parsing_error(format("Invalid numeric literal '{}': invalid float literal", literal), start);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the correctly rounded value is infinity or zero. Without
        // sign or exponent, only a non-zero digit before the point makes the literal large.
        const auto point = literal.find('.');
        // Without a point, substr takes the whole literal. A tiny "0.00...01" has just "0" before
        // the point and becomes 0.0; a 1 followed by 400 digits becomes infinity.
        const bool large = literal.substr(0, point).find_first_not_of('0') != std::string::npos;
        value = large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return Token::number(value);
}

// The caller has already consumed `first`; the rest is gathered from the cursor on.
Token Lexer::read_identifier(char32_t first) {
    std::string text;
    append_utf8(text, first);
    while (!at_end() && (chars_[pos_] == U'_' || unicode::is_alphabetic(chars_[pos_]) ||
                         unicode::is_numeric(chars_[pos_]))) {
        append_utf8(text, chars_[pos_]);
        next_char();
    }
    struct Keyword {
        std::string_view text;
        TokenKind kind;
    };
    static constexpr Keyword kKeywords[] = {
        {"if", TokenKind::If},     {"then", TokenKind::Then}, {"else", TokenKind::Else},
        {"end", TokenKind::End},   {"and", TokenKind::And},   {"or", TokenKind::Or},
        {"not", TokenKind::Not},   {"pays", TokenKind::Pays}, {"on", TokenKind::On},
        {"in", TokenKind::In},     {"for", TokenKind::For},
    };
    // Compared once the whole word is read, and case-sensitively, so "iffy" and "If" are both
    // identifiers.
    for (const auto& k : kKeywords)
        if (text == k.text) return Token(k.kind);
    if (text == "true") return Token::boolean(true);
    if (text == "false") return Token::boolean(false);
    return Token::identifier(std::move(text));
}

Result<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).tokenize(); }

}  // namespace marivel::scripting::parsing::lexer
