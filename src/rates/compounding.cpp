/*
 * Converts compounding conventions to and from text through two name tables whose positions follow
 * the enum's numbering.
 */
#include "rates/compounding.hpp"

#include "utils/format.hpp"

namespace marivel::rates::compounding {

namespace {
constexpr std::array<std::string_view, 5> kNames = {"Simple", "Compounded", "Continuous", "SimpleThenCompounded",
                                                    "CompoundedThenSimple"};
// Must stay lower case and in kCompoundings order: a match at position i returns the member at i.
constexpr std::array<std::string_view, 5> kLower = {"simple", "compounded", "continuous", "simplethencompounded",
                                                    "compoundedthensimple"};
}  // namespace

std::string_view name(Compounding c) {
    const auto i = static_cast<std::size_t>(c);
    // A value cast from outside 0 to 4 gives "?" instead of reading past the table.
    return i < kNames.size() ? kNames[i] : std::string_view("?");
}

Result<Compounding> try_from(std::string_view text) {
    std::string lower(text);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    for (std::size_t i = 0; i < kLower.size(); ++i)
        if (lower == kLower[i]) return kCompoundings[i];
    // Quotes the text as given, not the lowered copy.
    return MVError::invalid_value(format("Invalid compounding: {}", text));
}

}  // namespace marivel::rates::compounding
