/*
 * Converts the quote enums to text and back through name tables indexed by enumerator value, picks
 * one side of a quote's levels, and turns a futures code into a date. The name functions and the
 * parsers share the same tables, so a table's order must match its enum's order in both
 * directions. Bad text, an absent level or a malformed code comes back as an error result.
 */
#include "quotes/quote.hpp"

#include <array>

#include "time/imm.hpp"
#include "utils/format.hpp"
#include "utils/textnum.hpp"

namespace marivel::quotes::quote {

namespace {
// A missing entry would still compile, leaving an empty name at the end, so a new instrument needs
// its name added at the matching position.
constexpr std::array<std::string_view, kQuoteInstrumentCount> kInstrumentNames = {
    "DiscountFactor", "ZeroRate", "FixedRateDeposit", "FixedRateBond", "BasisSwap", "OIS", "Swap",
    "EquityCall", "EquityPut", "FxCall", "FxPut", "FixFloatCrossCurrencySwap", "FloatFloatCrossCurrencySwap",
    "FxForward", "Future", "ConvexityAdjustment", "CapletFloorlet", "EuropeanSwaption", "CapFloor", "Cds"};
constexpr std::array<std::string_view, 4> kOptionStrategyNames = {"Straddle", "Strangle", "RiskReversal",
                                                                  "Butterfly"};
constexpr std::array<std::string_view, 2> kBondStrategyNames = {"AnchorPrice", "AnchorYield"};
constexpr std::array<std::string_view, 2> kFxForwardStrategyNames = {"AnchorForwardPoints",
                                                                     "AnchorOutrightPrice"};

// Index of the member whose lower-cased name equals the lower-cased text, or -1.
template <std::size_t N>
int find_word(const std::array<std::string_view, N>& names, std::string_view text) {
    // Case is ignored but the whole word must match: "riskreversal" gives 2 in the option table,
    // "risk" gives -1.
    const std::string word = utils::textnum::ascii_lower(text);
    for (std::size_t i = 0; i < N; ++i)
        if (utils::textnum::ascii_lower(names[i]) == word) return static_cast<int>(i);
    return -1;
}
}  // namespace

// The value indexes the table directly, so it must be a declared enumerator. The returned view
// points at a string literal and stays valid for the whole run.
std::string_view name(QuoteInstrument v) { return kInstrumentNames[static_cast<std::size_t>(v)]; }
std::string_view name(OptionStrategy v) { return kOptionStrategyNames[static_cast<std::size_t>(v)]; }
std::string_view name(BondCalibrationStrategy v) { return kBondStrategyNames[static_cast<std::size_t>(v)]; }
std::string_view name(FxForwardCalibrationStrategy v) {
    return kFxForwardStrategyNames[static_cast<std::size_t>(v)];
}

Result<OptionStrategy> option_strategy_from_str(std::string_view text) {
    int i = find_word(kOptionStrategyNames, text);
    // The -1 must be caught before the cast, which would otherwise yield a value outside the enum.
    if (i < 0) return MVError::invalid_value(format("Unknown option strategy: {}", text));
    return static_cast<OptionStrategy>(i);
}

Result<BondCalibrationStrategy> bond_calibration_strategy_from_str(std::string_view text) {
    int i = find_word(kBondStrategyNames, text);
    if (i < 0) return MVError::invalid_value(format("Unknown fixed-rate bond calibration strategy: {}", text));
    return static_cast<BondCalibrationStrategy>(i);
}

Result<FxForwardCalibrationStrategy> fx_forward_calibration_strategy_from_str(std::string_view text) {
    int i = find_word(kFxForwardStrategyNames, text);
    if (i < 0) return MVError::invalid_value(format("Unknown FX forward calibration strategy: {}", text));
    return static_cast<FxForwardCalibrationStrategy>(i);
}

// Levels do not stand in for one another: with only bid 99 and ask 101 set, asking for Mid is a
// not-found error, not 100.
Result<double> QuoteLevels::value(Level level) const {
    switch (level) {
        case Level::Mid:
            if (mid) return *mid;
            return MVError::not_found("No mid quote available");
        case Level::Bid:
            if (bid) return *bid;
            return MVError::not_found("No bid quote available");
        case Level::Ask:
            if (ask) return *ask;
            return MVError::not_found("No ask quote available");
    }
    // Reached only by a level that matches none of the cases above.
    return MVError::not_found("No mid quote available");
}

Result<Date> futures_contract_date(std::string_view code, Date reference) {
    using time::imm::IMM;
    // The code's form is checked before any date is computed. Its single year digit leaves the
    // decade open, which is why a reference date is passed on: H7 is March of a year ending in 7.
    if (!IMM::is_imm_code(code, false))
        return MVError::invalid_value(format("Invalid futures contract code: '{}'", code))
            .context(format("futures contract code '{}': a code is a month letter (F, G, H, J, K, M, N, Q, U, V, X, "
                            "Z) and one year digit, such as H7",
                            code));
    return IMM::checked_date(code, reference);
}

}  // namespace marivel::quotes::quote
