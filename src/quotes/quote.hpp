#pragma once
// A market quote: what was quoted, read from its identifier, and up to three observed levels.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "rates/compounding.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::instruments::rates::oisconventions {
struct OisConventions;
}

namespace marivel::quotes::quote {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::rates::compounding::Compounding;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::Frequency;
using time::period::Period;
using volatility::volatilityindexing::Strike;
using volatility::volatilityindexing::VolatilityType;

// The side of the market a quote value is read from.
enum class Level : std::uint8_t { Mid = 0, Bid = 1, Ask = 2 };

inline constexpr std::array<Level, 3> kLevels = {Level::Mid, Level::Bid, Level::Ask};

constexpr std::string_view name(Level l) {
    switch (l) {
        case Level::Mid: return "Mid";
        case Level::Bid: return "Bid";
        case Level::Ask: return "Ask";
    }
    return "?";
}

enum class QuoteInstrument : std::uint8_t {
    DiscountFactor, ZeroRate, FixedRateDeposit, FixedRateBond, BasisSwap, OIS, Swap, EquityCall, EquityPut,
    FxCall, FxPut, FixFloatCrossCurrencySwap, FloatFloatCrossCurrencySwap, FxForward, Future,
    ConvexityAdjustment, CapletFloorlet, EuropeanSwaption, CapFloor, Cds
};
inline constexpr std::size_t kQuoteInstrumentCount = 20;

enum class OptionStrategy : std::uint8_t { Straddle, Strangle, RiskReversal, Butterfly };
enum class BondCalibrationStrategy : std::uint8_t { AnchorPrice, AnchorYield };
enum class FxForwardCalibrationStrategy : std::uint8_t { AnchorForwardPoints, AnchorOutrightPrice };

// Member names (also the debug texts and the dict forms).
std::string_view name(QuoteInstrument v);
std::string_view name(OptionStrategy v);
std::string_view name(BondCalibrationStrategy v);
std::string_view name(FxForwardCalibrationStrategy v);

// Identifier words: ASCII case ignored, nothing trimmed.
Result<OptionStrategy> option_strategy_from_str(std::string_view text);
Result<BondCalibrationStrategy> bond_calibration_strategy_from_str(std::string_view text);
Result<FxForwardCalibrationStrategy> fx_forward_calibration_strategy_from_str(std::string_view text);

inline void append(std::string& out, Level v) { out += name(v); }
inline void append(std::string& out, QuoteInstrument v) { out += name(v); }
inline void append(std::string& out, OptionStrategy v) { out += name(v); }
inline void append(std::string& out, BondCalibrationStrategy v) { out += name(v); }
inline void append(std::string& out, FxForwardCalibrationStrategy v) { out += name(v); }

struct QuoteLevels {
    std::optional<double> mid;
    std::optional<double> bid;
    std::optional<double> ask;

    // The requested level, unchanged (NaN included); never another level in its place.
    Result<double> value(Level level) const;

    friend bool operator==(const QuoteLevels&, const QuoteLevels&) = default;
};

// Everything an identifier says about a quote. Field order is the dict form's key order.
struct QuoteDetails {
    std::string identifier;
    QuoteInstrument instrument = QuoteInstrument::DiscountFactor;
    std::optional<MarketIndex> market_index;
    std::optional<OptionStrategy> option_strategy;
    std::optional<BondCalibrationStrategy> bond_calibration_strategy;
    std::optional<FxForwardCalibrationStrategy> fx_forward_calibration_strategy;
    std::optional<VolatilityType> vol_type;
    std::optional<double> rate;
    std::optional<double> price;
    std::optional<double> coupon_rate;
    std::optional<Currency> pay_currency;
    std::optional<Currency> receive_currency;
    std::optional<Strike> strike;
    std::optional<Date> maturity;
    std::optional<Period> tenor;
    std::optional<double> vol_shift;
    std::optional<Currency> currency;
    std::optional<MarketIndex> secondary_market_index;
    std::optional<Period> option_expiry;
    std::optional<std::string> contract_code;
    std::optional<Period> index_tenor;
    std::optional<Frequency> pay_leg_frequency;
    std::optional<Frequency> receive_leg_frequency;
    std::optional<std::int32_t> settlement_days;
    std::optional<DayCounter> fixed_day_counter;
    std::optional<DayCounter> day_counter;
    std::optional<DayCounter> floating_day_counter;
    std::optional<DayCounter> pay_day_counter;
    std::optional<DayCounter> receive_day_counter;
    std::optional<DayCounter> yield_day_counter;
    std::optional<Compounding> compounding;
    std::optional<Frequency> frequency;

    std::string get_identifier() const { return identifier; }

    // Reads an identifier: a kind token and that kind's fields, joined by the separator.
    static Result<QuoteDetails> parse(std::string_view identifier, char separator = '_');

    // The overnight-swap conventions an OIS quote stands for, read again from its identifier.
    Result<instruments::rates::oisconventions::OisConventions> ois_conventions() const;

    // The day counter at a part index; none when the part is missing or empty. Failures carry the
    // position and the identifier.
    static Result<std::optional<DayCounter>> parse_optional_day_counter(std::string_view identifier,
                                                                         const std::vector<std::string_view>& parts,
                                                                         std::size_t index);

    friend bool operator==(const QuoteDetails&, const QuoteDetails&) = default;
};

struct Quote {
    QuoteDetails details;
    QuoteLevels levels;

    Result<double> value(Level level) const { return levels.value(level); }
    friend bool operator==(const Quote&, const Quote&) = default;
};

// Base and quote currency from the first six bytes of a pair text ("EURUSD", "eurusd", "EURUSDX").
Result<std::pair<Currency, Currency>> parse_fx_pair(std::string_view text);

// A strike rule word followed by its number, as FX and equity option identifiers give them.
Result<Strike> parse_strike(std::string_view identifier, std::string_view word, std::string_view number);

}  // namespace marivel::quotes::quote
