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
#include "utils/serialization/codecfwd.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::instruments::rates::oisconventions {
struct OisConventions;
}

namespace marivel::quotes::quote {

class CalibrationInstrumentType;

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

inline constexpr std::array<QuoteInstrument, kQuoteInstrumentCount> kQuoteInstruments = {
    QuoteInstrument::DiscountFactor, QuoteInstrument::ZeroRate, QuoteInstrument::FixedRateDeposit,
    QuoteInstrument::FixedRateBond, QuoteInstrument::BasisSwap, QuoteInstrument::OIS, QuoteInstrument::Swap,
    QuoteInstrument::EquityCall, QuoteInstrument::EquityPut, QuoteInstrument::FxCall, QuoteInstrument::FxPut,
    QuoteInstrument::FixFloatCrossCurrencySwap, QuoteInstrument::FloatFloatCrossCurrencySwap,
    QuoteInstrument::FxForward, QuoteInstrument::Future, QuoteInstrument::ConvexityAdjustment,
    QuoteInstrument::CapletFloorlet, QuoteInstrument::EuropeanSwaption, QuoteInstrument::CapFloor,
    QuoteInstrument::Cds};
inline constexpr std::array<OptionStrategy, 4> kOptionStrategies = {
    OptionStrategy::Straddle, OptionStrategy::Strangle, OptionStrategy::RiskReversal, OptionStrategy::Butterfly};
inline constexpr std::array<BondCalibrationStrategy, 2> kBondCalibrationStrategies = {
    BondCalibrationStrategy::AnchorPrice, BondCalibrationStrategy::AnchorYield};
inline constexpr std::array<FxForwardCalibrationStrategy, 2> kFxForwardCalibrationStrategies = {
    FxForwardCalibrationStrategy::AnchorForwardPoints, FxForwardCalibrationStrategy::AnchorOutrightPrice};

// Dict forms: the member names, matched exactly.
inline constexpr const auto& serial_members(Level) { return kLevels; }
inline constexpr const auto& serial_members(QuoteInstrument) { return kQuoteInstruments; }
inline constexpr const auto& serial_members(OptionStrategy) { return kOptionStrategies; }
inline constexpr const auto& serial_members(BondCalibrationStrategy) { return kBondCalibrationStrategies; }
inline constexpr const auto& serial_members(FxForwardCalibrationStrategy) { return kFxForwardCalibrationStrategies; }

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

    template <class V>
    static void describe(V& v) {
        v.record("QuoteLevels");
        v.field("mid", &QuoteLevels::mid);
        v.field("bid", &QuoteLevels::bid);
        v.field("ask", &QuoteLevels::ask);
    }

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

    // Keys 1 to 23 are always written; the day counters, compounding and frequency only when set. The
    // identifier is not parsed again on reading: the record comes back as written.
    template <class V>
    static void describe(V& v) {
        using D = QuoteDetails;
        v.record("QuoteDetails");
        v.deny_unknown_fields();
        v.field("identifier", &D::identifier);
        v.field("instrument", &D::instrument);
        v.field("market_index", &D::market_index);
        v.field("option_strategy", &D::option_strategy);
        v.field("bond_calibration_strategy", &D::bond_calibration_strategy);
        v.field("fx_forward_calibration_strategy", &D::fx_forward_calibration_strategy);
        v.field("vol_type", &D::vol_type);
        v.field("rate", &D::rate);
        v.field("price", &D::price);
        v.field("coupon_rate", &D::coupon_rate);
        v.field("pay_currency", &D::pay_currency);
        v.field("receive_currency", &D::receive_currency);
        v.field("strike", &D::strike);
        v.field("maturity", &D::maturity);
        v.field("tenor", &D::tenor);
        v.field("vol_shift", &D::vol_shift);
        v.field("currency", &D::currency);
        v.field("secondary_market_index", &D::secondary_market_index);
        v.field("option_expiry", &D::option_expiry);
        v.field("contract_code", &D::contract_code);
        v.field("index_tenor", &D::index_tenor);
        v.field("pay_leg_frequency", &D::pay_leg_frequency);
        v.field("receive_leg_frequency", &D::receive_leg_frequency);
        v.field("settlement_days", &D::settlement_days, {.skip_if_none = true});
        v.field("fixed_day_counter", &D::fixed_day_counter, {.skip_if_none = true});
        v.field("day_counter", &D::day_counter, {.skip_if_none = true});
        v.field("floating_day_counter", &D::floating_day_counter, {.skip_if_none = true});
        v.field("pay_day_counter", &D::pay_day_counter, {.skip_if_none = true});
        v.field("receive_day_counter", &D::receive_day_counter, {.skip_if_none = true});
        v.field("yield_day_counter", &D::yield_day_counter, {.skip_if_none = true});
        v.field("compounding", &D::compounding, {.skip_if_none = true});
        v.field("frequency", &D::frequency, {.skip_if_none = true});
    }

    friend bool operator==(const QuoteDetails&, const QuoteDetails&) = default;
};

struct Quote {
    QuoteDetails details;
    QuoteLevels levels;

    Result<double> value(Level level) const { return levels.value(level); }

    // The instrument the quote calibrates, anchored on the reference date (quotes/calibrationinstrumenttype.hpp).
    // The FX spot (domestic units per foreign unit) is read by the cross-currency kinds only, 1.0 when absent.
    Result<CalibrationInstrumentType> build_instrument(Date reference_date, Level level,
                                                       std::optional<double> fx_spot) const;
    // The date a curve orders the instrument by: its pillar date, except for OIS quotes.
    Result<Date> calibration_pillar_date(const CalibrationInstrumentType& instrument) const;

    template <class V>
    static void describe(V& v) {
        v.record("Quote");
        v.field("details", &Quote::details);
        v.field("levels", &Quote::levels);
    }

    friend bool operator==(const Quote&, const Quote&) = default;
};

// Base and quote currency from the first six bytes of a pair text ("EURUSD", "eurusd", "EURUSDX").
Result<std::pair<Currency, Currency>> parse_fx_pair(std::string_view text);

// The IMM date a futures contract code names, on or after the reference date. Codes the IMM service
// cannot read (anything but a month letter and one digit) and a null reference date are refused.
Result<Date> futures_contract_date(std::string_view code, Date reference);

// A strike rule word followed by its number, as FX and equity option identifiers give them.
Result<Strike> parse_strike(std::string_view identifier, std::string_view word, std::string_view number);

}  // namespace marivel::quotes::quote

// Dict-form codecs, compiled once in quotestore_serial.cpp.
MV_SERIAL_EXTERN(marivel::quotes::quote::QuoteLevels);
MV_SERIAL_EXTERN(marivel::quotes::quote::QuoteDetails);
MV_SERIAL_EXTERN(marivel::quotes::quote::Quote);
