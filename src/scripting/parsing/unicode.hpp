#pragma once
// Unicode character classes of the script lexer. The tables are generated into unicodetables.cpp by
// tools/gen_unicode_tables.sh, so the library reads no data and links no Unicode library at run time.
namespace marivel::scripting::parsing::unicode {

bool table_white_space(char32_t c);
bool table_alphabetic(char32_t c);
bool table_numeric(char32_t c);
bool table_printable(char32_t c);

// The White_Space property.
inline bool is_white_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
    return table_white_space(c);
}
// The Alphabetic property.
inline bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return table_alphabetic(c);
}
// Numbers of any kind: decimal digits, letter numbers and other numbers.
inline bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return table_numeric(c);
}
// Written as itself in a debug text; everything else is escaped.
inline bool is_printable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    return table_printable(c);
}

}  // namespace marivel::scripting::parsing::unicode
