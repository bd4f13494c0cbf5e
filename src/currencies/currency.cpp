/*
 * Holds the reference data of the currencies in one constant table and answers the accessors by
 * indexing it with the enum value. That value is also the row number, so the table and the enum
 * have to keep the same order. The text parse goes the other way: it searches the table for a code
 * and casts the row number back to an enum value. Table and list are compile-time constants, so
 * the views and the reference handed out stay valid.
 */
#include "currencies/currency.hpp"

#include <utility>

#include "utils/format.hpp"
#include "utils/unicode_trim.hpp"

namespace marivel::currencies::currency {
namespace {

// A new currency needs an enum entry, a higher count and a row at the same position. A missing row
// still compiles and leaves an empty last row.
struct Row {
    std::string_view code;
    std::string_view name;
    std::string_view symbol;
    // Kept as a number, so leading zeros are gone: 036 for AUD is 36. It is no unique key, since
    // CNY and CNH both hold 156.
    std::uint16_t numeric;
    std::uint8_t digits;
};

// One row per member, in declaration order.
constexpr std::array<Row, Currency::count> kTable{{
    {"USD", "US Dollar", "$", 840, 2},
    {"EUR", "Euro", "\u20AC", 978, 2},
    {"JPY", "Japanese Yen", "\u00A5", 392, 0},
    {"ZAR", "South African Rand", "R", 710, 2},
    {"CLP", "Chilean Peso", "$", 152, 0},
    {"CLF", "Chilean Unidad de Fomento", "UF", 990, 4},
    {"CHF", "Swiss Franc", "Fr", 756, 2},
    {"BRL", "Brazilian Real", "R$", 986, 2},
    {"COP", "Colombian Peso", "$", 170, 2},
    {"MXN", "Mexican Peso", "Mex$", 484, 2},
    {"AUD", "Australian Dollar", "A$", 36, 2},
    {"CAD", "Canadian Dollar", "Can$", 124, 2},
    {"CNY", "Chinese Yuan", "\u00A5", 156, 2},
    {"GBP", "British Pound", "\u00A3", 826, 2},
    {"NZD", "New Zealand Dollar", "NZ$", 554, 2},
    {"NOK", "Norwegian Krone", "kr", 578, 2},
    {"SEK", "Swedish Krona", "kr", 752, 2},
    {"PEN", "Peruvian Sol", "S/.", 604, 2},
    {"CNH", "Chinese Yuan (offshore)", "\u00A5", 156, 2},
    {"INR", "Indian Rupee", "\u20B9", 356, 2},
    {"TWD", "New Taiwan Dollar", "NT$", 901, 2},
    {"HKD", "Hong Kong Dollar", "HK$", 344, 2},
    {"KRW", "South Korean Won", "\u20A9", 410, 0},
    {"DKK", "Danish Krone", "kr", 208, 2},
    {"IDR", "Indonesian Rupiah", "Rp", 360, 2},
}};

// Expands 0 to count - 1 into one Currency per enum value, so the list needs no upkeep of its own.
template <std::size_t... I>
constexpr std::array<Currency, Currency::count> make_all(std::index_sequence<I...>) {
    return {Currency(static_cast<Currency::Code>(I))...};
}
constexpr std::array<Currency, Currency::count> kAll = make_all(std::make_index_sequence<Currency::count>{});

}  // namespace

// No accessor checks bounds, so code_ has to be a declared enumerator.
std::string_view Currency::as_str() const noexcept { return kTable[index()].code; }
std::string_view Currency::name() const noexcept { return kTable[index()].name; }
std::string_view Currency::symbol() const noexcept { return kTable[index()].symbol; }
std::uint16_t Currency::numeric_code() const noexcept { return kTable[index()].numeric; }
std::uint8_t Currency::precision() const noexcept { return kTable[index()].digits; }

const std::array<Currency, Currency::count>& Currency::all() noexcept { return kAll; }

Result<Currency> Currency::from_str(std::string_view text) {
    std::string_view t = utils::text::trim_unicode(text);
    // Codes are three bytes long, so text of another length skips the search.
    if (t.size() == 3) {
        for (std::size_t i = 0; i < count; ++i) {
            if (kTable[i].code == t) return Currency(static_cast<Code>(i));
        }
    }
    // The message shows the trimmed text, not the raw input.
    return MVError::invalid_value(format("Invalid currency: {}", t));
}

}  // namespace marivel::currencies::currency
