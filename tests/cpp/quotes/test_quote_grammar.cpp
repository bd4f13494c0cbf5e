/*
 * Feeds identifier strings through QuoteDetails::parse and compares the outcome with hand-written
 * records or exact error text. Two tables drive the grammar tests: one pairs an identifier with
 * the full record it must give, the other with the message it must fail with. The OIS tests go a
 * step further and take a parsed or hand-built record through ois_conventions, to see which
 * settings the optional fields change. The last test turns futures codes into dates relative to a
 * reference day. The tests share helpers and constants but no mutable state of their own, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <sstream>

#include "instruments/rates/oisconventions.hpp"
#include "quotes/quote.hpp"
#include "utils/format.hpp"

using namespace marivel;
using namespace marivel::quotes::quote;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::TimeUnit;

namespace marivel::quotes::quote {
// Readable dump of the set fields, so a failed comparison shows what differs.
void PrintTo(const QuoteDetails& d, std::ostream* os) {
    // GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to live in the
    // namespace of QuoteDetails. Moved into the anonymous namespace below, it would no longer be
    // picked up and failures would lose this dump.
    std::ostringstream s;
    s << "{" << d.identifier << " " << name(d.instrument);
    // Each present field is written with a leading space, so the dump needs no separator logic,
    // and an absent field leaves no trace. A field added to QuoteDetails needs its own opt line
    // here, or a mismatch in it will print two identical dumps.
    auto opt = [&](const char* key, const auto& v, auto show) {
        if (v) s << " " << key << "=" << show(*v);
    };
    auto str = [](const auto& x) { return x.to_string(); };
    auto num = [](double x) { return utils::fmt::debug(x); };
    // The unqualified call lets argument-dependent lookup choose the right name function for each
    // strategy enum. The explicit std::string gives the lambda an owned result to stream.
    auto nm = [](auto x) { return std::string(name(x)); };
    auto freq = [](auto x) { return std::string(time::enums::name(x)); };
    auto dc = [](DayCounter x) { return std::string(time::daycounter::name(x)); };
    opt("market_index", d.market_index, [](const MarketIndex& m) { return m.debug_string(); });
    opt("option_strategy", d.option_strategy, nm);
    opt("bond_strategy", d.bond_calibration_strategy, nm);
    opt("fx_strategy", d.fx_forward_calibration_strategy, nm);
    opt("vol_type", d.vol_type, [](auto x) { return std::string(volatility::volatilityindexing::name(x)); });
    opt("rate", d.rate, num);
    opt("price", d.price, num);
    opt("coupon_rate", d.coupon_rate, num);
    opt("pay_currency", d.pay_currency, str);
    opt("receive_currency", d.receive_currency, str);
    opt("strike", d.strike, str);
    opt("maturity", d.maturity, str);
    opt("tenor", d.tenor, str);
    opt("vol_shift", d.vol_shift, num);
    opt("currency", d.currency, str);
    opt("secondary_market_index", d.secondary_market_index, [](const MarketIndex& m) { return m.debug_string(); });
    opt("option_expiry", d.option_expiry, str);
    // The quotes make an empty code visible: a set but empty contract code prints as
    // contract_code='', which differs from an unset one that prints nothing.
    opt("contract_code", d.contract_code, [](const std::string& x) { return "'" + x + "'"; });
    opt("index_tenor", d.index_tenor, str);
    opt("pay_leg_frequency", d.pay_leg_frequency, freq);
    opt("receive_leg_frequency", d.receive_leg_frequency, freq);
    opt("settlement_days", d.settlement_days, [](int x) { return std::to_string(x); });
    opt("fixed_day_counter", d.fixed_day_counter, dc);
    opt("day_counter", d.day_counter, dc);
    opt("floating_day_counter", d.floating_day_counter, dc);
    opt("pay_day_counter", d.pay_day_counter, dc);
    opt("receive_day_counter", d.receive_day_counter, dc);
    opt("yield_day_counter", d.yield_day_counter, dc);
    opt("compounding", d.compounding, [](auto x) { return std::string(rates::compounding::name(x)); });
    opt("frequency", d.frequency, freq);
    *os << s.str() << "}";
}
}  // namespace marivel::quotes::quote

namespace {

using Fill = std::function<void(QuoteDetails&)>;

// Shorthand for the tables below, where tenors appear in almost each row: P(5, Y) is the period
// written 5Y.
Period P(int n, TimeUnit u) { return Period(n, u); }
const auto Y = TimeUnit::Years;
const auto M = TimeUnit::Months;

// Builds an expected record from a default one, so whatever fill leaves alone stays at its
// default. Comparing whole records therefore also catches a parser that sets a field it should
// have left unset.
QuoteDetails expect(std::string id, QuoteInstrument kind, const Fill& fill) {
    QuoteDetails d;
    d.identifier = std::move(id);
    d.instrument = kind;
    fill(d);
    return d;
}

// One accepted identifier with the complete record that parsing it must produce.
struct GoodCase {
    std::string id;
    QuoteDetails want;
};

// The table of accepted identifiers. The fill lambdas capture the local currencies by reference,
// which is sound because expect runs them while the table is being built and neither GoodCase nor
// QuoteDetails keeps them.
std::vector<GoodCase> good_cases() {
    using QI = QuoteInstrument;
    using MI = MarketIndex;
    using C = Currency;
    using F = Frequency;
    const auto usd = C(C::USD), eur = C(C::EUR), gbp = C(C::GBP), jpy = C(C::JPY);
    // The same text serves as parser input and as the expected identifier, so each row also checks
    // that the identifier is kept exactly as written, with its original case and empty parts.
    auto g = [](std::string id, QI k, Fill f) { return GoodCase{id, expect(id, k, f)}; };
    return {
        g("discountfactor_USD_SOFR_2031-06-30", QI::DiscountFactor, [&](auto& d) {
            // The fourth part may be a date or a period. A date goes into maturity and leaves
            // tenor unset; the next row shows the reverse.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.maturity = Date::ymd(2031, 6, 30);
        }),
        g("discountfactor_USD_SOFR_5Y", QI::DiscountFactor, [&](auto& d) {
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y);
        }),
        g("ZeroRate_EUR_ESTR_5Y", QI::ZeroRate, [&](auto& d) {
            // With no tail after the tenor, a zero rate still gets definite settings: continuous
            // compounding and annual frequency. The day counter has no such default and stays
            // unset.
            d.currency = eur; d.market_index = MI(MI::ESTR); d.tenor = P(5, Y);
            d.compounding = Compounding::Continuous; d.frequency = F::Annual;
        }),
        g("zerorate_EUR_ESTR_5Y_Compounded__Actual365", QI::ZeroRate, [&](auto& d) {
            // The empty sixth part keeps its place, so Actual365 is still read as the day counter
            // in position seven, while the frequency falls back to Annual.
            d.currency = eur; d.market_index = MI(MI::ESTR); d.tenor = P(5, Y);
            d.compounding = Compounding::Compounded; d.frequency = F::Annual;
            d.day_counter = DayCounter::Actual365;
        }),
        g("zerorate_USD_SOFR_2030-01-15_simple_quarterly", QI::ZeroRate, [&](auto& d) {
            d.currency = usd; d.market_index = MI(MI::SOFR); d.maturity = Date::ymd(2030, 1, 15);
            d.compounding = Compounding::Simple; d.frequency = F::Quarterly;
        }),
        // An empty index part gives the custom index with empty text.
        g("zerorate_USD__10y", QI::ZeroRate, [&](auto& d) {
            d.currency = usd; d.market_index = MI::other(""); d.tenor = P(10, Y);
            d.compounding = Compounding::Continuous; d.frequency = F::Annual;
        }),
        g("fixedratedeposit_USD_SOFR_3M_Actual360", QI::FixedRateDeposit, [&](auto& d) {
            // A deposit takes its day counter directly after the tenor, in position five.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(3, M);
            d.day_counter = DayCounter::Actual360;
        }),
        g("future_USD_SOFR_h27", QI::Future, [&](auto& d) {
            // The contract code is stored in upper case, h27 becoming H27, while the identifier
            // keeps the lower-case spelling.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.contract_code = "H27";
        }),
        g("future_USD_SOFR_", QI::Future, [&](auto& d) {
            // A trailing separator yields an empty fourth part. The code is then set to empty
            // text, not left unset, and the comparison tells the two apart.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.contract_code = "";
        }),
        g("convexityadjustment_USD_SOFR_H27_extra_parts", QI::ConvexityAdjustment, [&](auto& d) {
            // A convexity adjustment reads its first four parts and ignores the rest. A future is
            // stricter and rejects a sixth part, as the table of failures shows.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.contract_code = "H27";
        }),
        g("Swap_usd_sofr_5y", QI::Swap, [&](auto& d) {
            // Kind, currency, index and tenor unit are all matched without regard to case.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y);
        }),
        g("swap_EUR_EURIBOR6m_10Y_Annual_Semiannual_2_Thirty360_Actual360", QI::Swap, [&](auto& d) {
            // The longest swap form, nine parts: after the tenor come pay frequency, receive
            // frequency, settlement days, fixed day counter and floating day counter.
            d.currency = eur; d.market_index = MI(MI::EURIBOR6m); d.tenor = P(10, Y);
            d.pay_leg_frequency = F::Annual; d.receive_leg_frequency = F::Semiannual; d.settlement_days = 2;
            d.fixed_day_counter = DayCounter::Thirty360;
            d.floating_day_counter = DayCounter::Actual360;
        }),
        g("swap_USD_SOFR_5Y___0__Actual360", QI::Swap, [&](auto& d) {
            // Empty parts are skipped but still counted. The parts after 5Y are empty, empty, 0,
            // empty, Actual360, so the zero lands on settlement days and Actual360 on the floating
            // side. A settlement of 0 is a set value, distinct from none.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y); d.settlement_days = 0;
            d.floating_day_counter = DayCounter::Actual360;
        }),
        g("swap_USD_SOFR_5Y___+2", QI::Swap, [&](auto& d) {
            // An explicit plus sign is accepted on settlement days.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y); d.settlement_days = 2;
        }),
        g("swap_USD_SOFR_5Y___-0", QI::Swap, [&](auto& d) {
            // Minus zero passes because the check is on the value being nonnegative, not on the
            // presence of a sign. The text -1 fails in the table below.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y); d.settlement_days = 0;
        }),
        g("ois_USD_SOFR_5Y", QI::OIS, [&](auto& d) {
            // The record holds just what the identifier says. Defaults such as annual legs or two
            // settlement days do not appear here; ois_conventions supplies them later.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y);
        }),
        g("OIS_GBP_SONIA_18M_Annual_Annual", QI::OIS, [&](auto& d) {
            d.currency = gbp; d.market_index = MI(MI::SONIA); d.tenor = P(18, M);
            d.pay_leg_frequency = F::Annual; d.receive_leg_frequency = F::Annual;
        }),
        // An empty first frequency does not stop the second from being read.
        g("ois_USD_SOFR_5Y__Quarterly_3_1", QI::OIS, [&](auto& d) {
            // The trailing 3 and 1 are optional fields three and four, settlement days and payment
            // lag. Parsing checks them but the record does not show them: settlement_days stays
            // unset here, unlike for a swap, and the values come out through ois_conventions.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y);
            d.receive_leg_frequency = F::Quarterly;
        }),
        g("basisswap_USD_SOFR_TermSOFR3m_10Y_Quarterly_Quarterly", QI::BasisSwap, [&](auto& d) {
            // Both indices stand before the tenor. The first becomes market_index and the second
            // secondary_market_index, so swapping them in the text gives a different record.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.secondary_market_index = MI(MI::TermSOFR3m);
            d.tenor = P(10, Y); d.pay_leg_frequency = F::Quarterly; d.receive_leg_frequency = F::Quarterly;
        }),
        g("basisswap_USD_SOFR_TermSOFR3m_10Y___Actual360_Actual365", QI::BasisSwap, [&](auto& d) {
            // With both frequencies empty, the day counters still sit in positions eight and nine.
            // For this kind they fill the pay and receive fields, not the fixed and floating ones
            // used by a plain swap.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.secondary_market_index = MI(MI::TermSOFR3m);
            d.tenor = P(10, Y); d.pay_day_counter = DayCounter::Actual360;
            d.receive_day_counter = DayCounter::Actual365;
        }),
        g("fixfloatcrosscurrencyswap_JPY_SOFR_USD_5Y", QI::FixFloatCrossCurrencySwap, [&](auto& d) {
            // The first currency is written to both pay_currency and currency, so code that reads
            // the general currency field sees the pay side. The receive currency comes after the
            // index.
            d.pay_currency = jpy; d.currency = jpy; d.market_index = MI(MI::SOFR); d.receive_currency = usd;
            d.tenor = P(5, Y);
        }),
        g("fixfloatcrosscurrencyswap_JPY_SOFR_USD_5Y_Semiannual_Quarterly_Actual365_Actual360",
          QI::FixFloatCrossCurrencySwap, [&](auto& d) {
              // The tail has the shape of the basis swap tail, but here the day counters go to the
              // fixed and floating fields.
              d.pay_currency = jpy; d.currency = jpy; d.market_index = MI(MI::SOFR); d.receive_currency = usd;
              d.tenor = P(5, Y); d.pay_leg_frequency = F::Semiannual; d.receive_leg_frequency = F::Quarterly;
              d.fixed_day_counter = DayCounter::Actual365;
              d.floating_day_counter = DayCounter::Actual360;
          }),
        g("floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD_10Y", QI::FloatFloatCrossCurrencySwap, [&](auto& d) {
            // The parts run currency, index, index, currency: the pay side is read outside in, and
            // the receive side mirrors it.
            d.pay_currency = eur; d.currency = eur; d.market_index = MI(MI::ESTR);
            d.secondary_market_index = MI(MI::SOFR); d.receive_currency = usd; d.tenor = P(10, Y);
        }),
        g("fixedratebond_USD_SOFR_10Y_Semiannual_0.045_AnchorPrice_Thirty360US_ActualActual", QI::FixedRateBond,
          [&](auto& d) {
              // The full bond tail in order: frequency, coupon, calibration strategy, day counter,
              // yield day counter. The last two are separate fields and may differ.
              d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(10, Y);
              d.pay_leg_frequency = F::Semiannual; d.coupon_rate = 0.045;
              d.bond_calibration_strategy = BondCalibrationStrategy::AnchorPrice;
              d.day_counter = DayCounter::Thirty360US;
              d.yield_day_counter = DayCounter::ActualActual;
          }),
        g("fixedratebond_EUR_ESTR_7Y_AnchorYield", QI::FixedRateBond, [&](auto& d) {
            // Frequency and coupon can be left out altogether, without empty parts to hold their
            // places. AnchorYield is neither a frequency nor a number, so it is taken as the
            // strategy.
            d.currency = eur; d.market_index = MI(MI::ESTR); d.tenor = P(7, Y);
            d.bond_calibration_strategy = BondCalibrationStrategy::AnchorYield;
        }),
        g("fixedratebond_EUR_ESTR_7Y_Annual_0.03__Actual365", QI::FixedRateBond, [&](auto& d) {
            // The empty part after the coupon stands for the strategy. It is what lets Actual365
            // be read as a day counter: without it the word would be taken for an unknown
            // strategy, as one of the failing rows shows.
            d.currency = eur; d.market_index = MI(MI::ESTR); d.tenor = P(7, Y);
            d.pay_leg_frequency = F::Annual; d.coupon_rate = 0.03;
            d.day_counter = DayCounter::Actual365;
        }),
        // No frequency: the coupon is the first tail item.
        g("fixedratebond_EUR_ESTR_7Y_0.03_anchorprice", QI::FixedRateBond, [&](auto& d) {
            d.currency = eur; d.market_index = MI(MI::ESTR); d.tenor = P(7, Y); d.coupon_rate = 0.03;
            d.bond_calibration_strategy = BondCalibrationStrategy::AnchorPrice;
        }),
        g("fixedratebond_EUR_ESTR_7Y", QI::FixedRateBond, [&](auto& d) {
            // The whole bond tail is optional, and leaving it out sets no defaults in the record.
            d.currency = eur; d.market_index = MI(MI::ESTR); d.tenor = P(7, Y);
        }),
        g("fxforward_EURUSD_3M_AnchorForwardPoints", QI::FxForward, [&](auto& d) {
            // A forward names its two currencies through the pair alone. Neither currency nor
            // market_index is set, whereas the FX options below do set market_index.
            d.pay_currency = eur; d.receive_currency = usd; d.tenor = P(3, M);
            d.fx_forward_calibration_strategy = FxForwardCalibrationStrategy::AnchorForwardPoints;
        }),
        g("fxforward_eurusdx_3M_anchoroutrightprice", QI::FxForward, [&](auto& d) {
            // The pair part is seven bytes long here. The first six are used and the trailing x is
            // dropped without an error.
            d.pay_currency = eur; d.receive_currency = usd; d.tenor = P(3, M);
            d.fx_forward_calibration_strategy = FxForwardCalibrationStrategy::AnchorOutrightPrice;
        }),
        g("fxforward_EUREUR_3M_AnchorForwardPoints", QI::FxForward, [&](auto& d) {
            // A forward accepts the same currency on both sides. An FX option does not, because it
            // builds an FxPair, which demands that base and quote differ.
            d.pay_currency = eur; d.receive_currency = eur; d.tenor = P(3, M);
            d.fx_forward_calibration_strategy = FxForwardCalibrationStrategy::AnchorForwardPoints;
        }),
        g("cds_IssuerA_usd_5Y", QI::Cds, [&](auto& d) {
            // For a credit default swap the issuer comes before the currency. The issuer keeps its
            // spelling, while the currency is matched in either case.
            d.market_index = MI::credit("IssuerA"); d.currency = usd; d.tenor = P(5, Y);
        }),
        g("cds_IssuerA_USD_5Y_Actual360", QI::Cds, [&](auto& d) {
            d.market_index = MI::credit("IssuerA"); d.currency = usd; d.tenor = P(5, Y);
            d.day_counter = DayCounter::Actual360;
        }),
        // Option kinds.
        g("fxcall_EURUSD_1Y_Absolute_1.10", QI::FxCall, [&](auto& d) {
            // One period fills both tenor and option_expiry. The pair is stored twice as well, as
            // two currencies and as the FX index.
            d.pay_currency = eur; d.receive_currency = usd;
            d.market_index = MI::fx_pair(indices::fxpair::FxPair{eur, usd});
            d.tenor = P(1, Y); d.option_expiry = P(1, Y); d.strike = Strike::absolute(1.10);
        }),
        g("FxPut_usdjpy_6m_relative_0.95_extra", QI::FxPut, [&](auto& d) {
            // Parts after the strike value are ignored for this kind, so the trailing word does no
            // harm.
            d.pay_currency = usd; d.receive_currency = jpy;
            d.market_index = MI::fx_pair(indices::fxpair::FxPair{usd, jpy});
            d.tenor = P(6, M); d.option_expiry = P(6, M); d.strike = Strike::relative(0.95);
        }),
        g("equitycall_USD_StockA_6M_Absolute_105", QI::EquityCall, [&](auto& d) {
            // The equity name keeps its spelling inside the index. As with FX options, the single
            // period is both tenor and expiry.
            d.currency = usd; d.market_index = MI::equity("StockA"); d.tenor = P(6, M);
            d.option_expiry = P(6, M); d.strike = Strike::absolute(105);
        }),
        g("equityput_EUR_StockB_1Y_Relative_0.9", QI::EquityPut, [&](auto& d) {
            d.currency = eur; d.market_index = MI::equity("StockB"); d.tenor = P(1, Y);
            d.option_expiry = P(1, Y); d.strike = Strike::relative(0.9);
        }),
        g("capfloor_EUR_EURIBOR6m_10Y_ATM_Black", QI::CapFloor, [&](auto& d) {
            // Six parts are the minimum for a cap or floor: the strike may follow the tenor
            // directly, and an ATM strike needs no number.
            d.currency = eur; d.market_index = MI(MI::EURIBOR6m); d.tenor = P(10, Y); d.strike = Strike::atm();
            d.vol_type = VolatilityType::Black;
        }),
        g("capfloor_USD_SOFR_5Y_Quarterly_Absolute_0.035_Normal_Actual360", QI::CapFloor, [&](auto& d) {
            // The frequency goes into pay_leg_frequency. After it come strike type, strike value,
            // volatility type and day counter.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y);
            d.pay_leg_frequency = F::Quarterly; d.strike = Strike::absolute(0.035);
            d.vol_type = VolatilityType::Normal; d.day_counter = DayCounter::Actual360;
        }),
        g("capfloor_USD_SOFR_5Y_Absolute_Normal", QI::CapFloor, [&](auto& d) {
            // Normal is not a number, so the absolute strike has no value of its own and becomes
            // 0. The word is not used up by that attempt and is then read as the volatility type.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y); d.strike = Strike::absolute(0);
            d.vol_type = VolatilityType::Normal;
        }),
        g("capfloor_USD_SOFR_5Y__ATM_Normal", QI::CapFloor, [&](auto& d) {
            // An empty part where the frequency could stand is stepped over, leaving the frequency
            // unset.
            d.currency = usd; d.market_index = MI(MI::SOFR); d.tenor = P(5, Y); d.strike = Strike::atm();
            d.vol_type = VolatilityType::Normal;
        }),
        g("capletfloorlet_EUR_EURIBOR6m_6M_2Y_Absolute_0.025_Straddle_Normal", QI::CapletFloorlet, [&](auto& d) {
            // The first period is the tenor of the index and the second the expiry. The general
            // tenor field stays unset, so code that needs a length here must read index_tenor.
            d.currency = eur; d.market_index = MI(MI::EURIBOR6m); d.index_tenor = P(6, M);
            d.option_expiry = P(2, Y); d.strike = Strike::absolute(0.025);
            d.option_strategy = OptionStrategy::Straddle; d.vol_type = VolatilityType::Normal;
        }),
        g("capletfloorlet_USD_SOFR_3M_1Y_ATM_riskreversal_Black_Actual360", QI::CapletFloorlet, [&](auto& d) {
            d.currency = usd; d.market_index = MI(MI::SOFR); d.index_tenor = P(3, M); d.option_expiry = P(1, Y);
            d.strike = Strike::atm(); d.option_strategy = OptionStrategy::RiskReversal;
            d.vol_type = VolatilityType::Black; d.day_counter = DayCounter::Actual360;
        }),
        g("swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal", QI::EuropeanSwaption, [&](auto& d) {
            // Expiry comes first and the tenor of the underlying swap second: 1Y_5Y is a one-year
            // option on a five-year swap.
            d.currency = eur; d.market_index = MI(MI::EURIBOR6m); d.option_expiry = P(1, Y); d.tenor = P(5, Y);
            d.strike = Strike::atm(); d.vol_type = VolatilityType::Normal;
        }),
        g("swaption_USD_SOFR_2Y_10Y_Annual_Annual_Absolute_0.04_Normal_Actual360_Actual365",
          QI::EuropeanSwaption, [&](auto& d) {
              // Two frequencies may precede the strike and two day counters may follow the
              // volatility type, fixed before floating.
              d.currency = usd; d.market_index = MI(MI::SOFR); d.option_expiry = P(2, Y); d.tenor = P(10, Y);
              d.pay_leg_frequency = F::Annual; d.receive_leg_frequency = F::Annual;
              d.strike = Strike::absolute(0.04); d.vol_type = VolatilityType::Normal;
              d.fixed_day_counter = DayCounter::Actual360;
              d.floating_day_counter = DayCounter::Actual365;
          }),
        g("swaption_EUR_ESTR_1Y_5Y__Quarterly_ATM_Black", QI::EuropeanSwaption, [&](auto& d) {
            // The empty part holds the place of the pay frequency, so Quarterly goes to the
            // receive leg. Without it, Quarterly would be the first frequency.
            d.currency = eur; d.market_index = MI(MI::ESTR); d.option_expiry = P(1, Y); d.tenor = P(5, Y);
            d.receive_leg_frequency = F::Quarterly; d.strike = Strike::atm(); d.vol_type = VolatilityType::Black;
        }),
        // A number after ATM is consumed and carries nothing.
        g("swaption_EUR_EURIBOR6m_1Y_5Y_ATM_0.01_Normal", QI::EuropeanSwaption, [&](auto& d) {
            d.currency = eur; d.market_index = MI(MI::EURIBOR6m); d.option_expiry = P(1, Y); d.tenor = P(5, Y);
            d.strike = Strike::atm(); d.vol_type = VolatilityType::Normal;
        }),
    };
}

// Compares whole records, so a row fails both for a wrong value and for a field that was set
// without cause.
TEST(QuoteGrammar, ParsesEveryKindIntoItsDetails) {
    for (const auto& c : good_cases()) {
        auto r = QuoteDetails::parse(c.id, '_');
        // The assertion comes before the dereference because a failed result holds no record. The
        // message is evaluated on failure alone, which is when an error exists to print.
        ASSERT_TRUE(r.ok()) << c.id << " -> " << r.error().to_string();
        EXPECT_EQ(*r, c.want) << c.id;
    }
}

// Checks kind and identifier but not the remaining fields, which the full table covers. The
// spellings mix upper, lower and camel case to show that matching the kind token does not alter
// the stored text.
TEST(QuoteGrammar, AnyOfTheTwentyKindTokensInAnyCase) {
    // Every kind is reachable and reports its member; the identifier text is kept as written.
    const std::vector<std::pair<std::string, QuoteInstrument>> rows = {
        {"DISCOUNTFACTOR_USD_SOFR_1Y", QuoteInstrument::DiscountFactor},
        {"fixedRateDeposit_USD_SOFR_1Y", QuoteInstrument::FixedRateDeposit},
        {"FUTURE_USD_SOFR_Z5", QuoteInstrument::Future},
        {"swaption_USD_SOFR_1Y_1Y_atm_black", QuoteInstrument::EuropeanSwaption},
        {"EQUITYPUT_USD_X_1Y_absolute_1", QuoteInstrument::EquityPut},
    };
    for (const auto& [id, kind] : rows) {
        auto r = QuoteDetails::parse(id, '_');
        ASSERT_TRUE(r.ok()) << id << " -> " << r.error().to_string();
        EXPECT_EQ(r->instrument, kind) << id;
        EXPECT_EQ(r->identifier, id);
    }
}

// One rejected identifier with the message it must give. The text is compared in full, so wording,
// prefix and added context are all part of the contract.
struct BadCase {
    std::string id;
    std::string text;  // the error's whole display text
};

// Adds the prefix that errors of the invalid value kind carry when displayed, so the rows can
// state just their own part of the message.
std::string iv(const std::string& m) { return "Invalid value error: " + m; }

TEST(QuoteGrammar, MalformedIdentifiersFailWithTheirExactError) {
    // The expected text is taken from the currency parser itself, not copied. The row then checks
    // that parse passes that error on unchanged, and stays valid if the wording changes.
    const std::string bad_usd_ccy = Currency::try_from("US").error().to_string();
    // A tenor that does not read is a parsing error naming the token, the period parser's words after it.
    const std::string bad_period_q =
        "Parsing error: invalid period '5Q': " + Period::from_str("5Q").error().to_string();
    // Positions in the messages count from one and include the kind: in
    // zerorate_USD_SOFR_5Y___Act365 the day counter is part 7. Some rows also fix the order of
    // checks. Two separators make three parts, so swap__ passes the general length check and fails
    // on the swap's own count. For fxput_EUREUR_1Y_Absolute_x the bad strike is reported before
    // the equal currencies. The OIS row with 24 repeated separators already has one in front,
    // which makes 25 optional fields and exceeds the limit.
    const std::vector<BadCase> rows = {
        {"", iv("Identifier has fewer than 3 parts: ")},
        {"swap_USD", iv("Identifier has fewer than 3 parts: swap_USD")},
        {"swap__", iv("Swap identifier requires four to nine fields: swap__")},
        {"swaps_USD_SOFR_5Y", iv("Unknown instrument type in identifier: swaps")},
        {"SWAPS_USD_SOFR_5Y", iv("Unknown instrument type in identifier: swaps")},
        {"_USD_SOFR_5Y", iv("Unknown instrument type in identifier: ")},
        {"fx_forward_EURUSD_3M", iv("Unknown instrument type in identifier: fx")},
        {"discountfactor_USD_SOFR", iv("Invalid direct curve quote identifier: discountfactor_USD_SOFR")},
        {"discountfactor_USD_SOFR_5Y_Continuous",
         iv("Invalid direct curve quote identifier: discountfactor_USD_SOFR_5Y_Continuous")},
        {"zerorate_USD_SOFR_5Y_Continuous_Annual_Actual365_X",
         iv("Invalid direct curve quote identifier: zerorate_USD_SOFR_5Y_Continuous_Annual_Actual365_X")},
        {"zerorate_USD_SOFR_5Q", bad_period_q},
        {"zerorate_US_SOFR_5Y", bad_usd_ccy},
        {"zerorate_USD_SOFR_5Y_Daily", iv("Invalid compounding: Daily")},
        {"zerorate_USD_SOFR_5Y__Yearly", iv("Invalid frequency: Yearly")},
        {"zerorate_USD_SOFR_5Y___Act365",
         "reading day counter at position 7 in zerorate_USD_SOFR_5Y___Act365: " + iv("Invalid day counter: Act365")},
        {"fixedratedeposit_USD_SOFR",
         iv("FixedRateDeposit identifier requires four or five fields: fixedratedeposit_USD_SOFR")},
        {"fixedratedeposit_USD_SOFR_3M_Actual360_X",
         iv("FixedRateDeposit identifier requires four or five fields: fixedratedeposit_USD_SOFR_3M_Actual360_X")},
        {"future_USD_SOFR_H27_Act360",
         "reading day counter at position 5 in future_USD_SOFR_H27_Act360: " + iv("Invalid day counter: Act360")},
        {"future_USD_SOFR_H27_Actual360_X",
         iv("Future identifier requires four or five fields: future_USD_SOFR_H27_Actual360_X")},
        {"convexityadjustment_USD_SOFR", iv("ConvexityAdjustment identifier too short: convexityadjustment_USD_SOFR")},
        {"swap_USD_SOFR_5Y_A_B_C_D_E_F", iv("Swap identifier requires four to nine fields: swap_USD_SOFR_5Y_A_B_C_D_E_F")},
        {"swap_USD_SOFR_5Y_Quarterly_Monthly_-1",
         iv("Swap settlement days must be nonnegative: swap_USD_SOFR_5Y_Quarterly_Monthly_-1")},
        {"swap_USD_SOFR_5Y_Quarterly_Monthly_two",
         iv("Invalid swap settlement days in swap_USD_SOFR_5Y_Quarterly_Monthly_two: invalid digit found in string")},
        {"swap_USD_SOFR_5Y___99999999999",
         iv("Invalid swap settlement days in swap_USD_SOFR_5Y___99999999999: number too large to fit in target type")},
        {"swap_USD_SOFR_5Y___-99999999999",
         iv("Invalid swap settlement days in swap_USD_SOFR_5Y___-99999999999: number too small to fit in target type")},
        {"swap_USD_SOFR_5Y____Bad",
         "reading fixed day counter in swap quote swap_USD_SOFR_5Y____Bad: " + iv("Invalid day counter: Bad")},
        {"swap_USD_SOFR_5Y_____Bad",
         "reading day counter at position 9 in swap_USD_SOFR_5Y_____Bad: " + iv("Invalid day counter: Bad")},
        // The first bad frequency is reported, not the second.
        {"swap_USD_SOFR_5Y_Q_M", iv("Invalid frequency: Q")},
        {"ois_USD_SOFR", iv("OIS identifier too short: ois_USD_SOFR")},
        {"ois_USD_SOFR_5Y_Annual_Annual_x", iv("Invalid OIS optional field 3: x")},
        {"ois_USD_SOFR_5Y_Annual_Annual_1_-1", iv("Invalid OIS optional field 4: -1")},
        {"ois_USD_SOFR_5Y_____Act", iv("Invalid day counter: Act")},
        {"ois_USD_SOFR_5Y_" + std::string(24, '_'), iv("OIS identifier has more than 24 optional fields")},
        {"basisswap_USD_SOFR_TermSOFR3m_10Y_Q", iv("Invalid frequency: Q")},
        {"basisswap_USD_SOFR_TermSOFR3m", iv("BasisSwap identifier too short: basisswap_USD_SOFR_TermSOFR3m")},
        {"basisswap_USD_SOFR_TermSOFR3m_10Y_a_b_c_d_e",
         iv("BasisSwap identifier too short: basisswap_USD_SOFR_TermSOFR3m_10Y_a_b_c_d_e")},
        {"fixfloatcrosscurrencyswap_JPY_SOFR_USD",
         iv("FixFloatCrossCurrencySwap identifier too short: fixfloatcrosscurrencyswap_JPY_SOFR_USD")},
        {"floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD",
         iv("FloatFloatCrossCurrencySwap identifier too short: floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD")},
        {"fixedratebond_USD_SOFR", iv("FixedRateBond identifier too short: fixedratebond_USD_SOFR")},
        {"fixedratebond_USD_SOFR_10Y_Actual365", iv("Unknown fixed-rate bond calibration strategy: Actual365")},
        {"fixedratebond_USD_SOFR_10Y_Annual_0.04_AnchorPrice_Actual365_Actual360_X",
         iv("Unexpected fields in fixed-rate bond identifier: "
            "fixedratebond_USD_SOFR_10Y_Annual_0.04_AnchorPrice_Actual365_Actual360_X")},
        {"fxforward_EURUSD_3M", iv("FxForward identifier must contain a calibration strategy: fxforward_EURUSD_3M")},
        {"fxforward_EURUSD_3M_AnchorForwardPoints_X",
         iv("FxForward identifier must contain a calibration strategy: fxforward_EURUSD_3M_AnchorForwardPoints_X")},
        {"fxforward_EUR_3M_AnchorForwardPoints", iv("Invalid FX currency pair: EUR")},
        {"fxforward_EURUSD_3M_", iv("Unknown FX forward calibration strategy: ")},
        {"cds_IssuerA_USD", iv("Cds identifier requires four or five fields: cds_IssuerA_USD")},
        // Option kinds.
        {"fxcall_EURUSD_1Y_ATM_0", iv("ATM strike in fxcall_EURUSD_1Y_ATM_0 must not have a strike value")},
        {"fxcall_EURUSD_1Y_ATM_", iv("Bad strike in fxcall_EURUSD_1Y_ATM_: cannot parse float from empty string")},
        {"fxcall_EURUSD_1Y_Absolute_1.1.1", iv("Bad strike in fxcall_EURUSD_1Y_Absolute_1.1.1: invalid float literal")},
        {"fxcall_EURUSD_1Y_ATM", iv("FxCall identifier too short: fxcall_EURUSD_1Y_ATM")},
        {"fxput_EURUSD_1Y_ATM", iv("FxPut identifier too short: fxput_EURUSD_1Y_ATM")},
        {"fxput_EUREUR_1Y_Absolute_1", iv("FxPair: base and quote must differ, got EUR/EUR")},
        {"fxput_EUREUR_1Y_Absolute_x", iv("Bad strike in fxput_EUREUR_1Y_Absolute_x: invalid float literal")},
        {"fxcall_EURUSD_1Y_Delta_1", iv("Unknown strike type: Delta")},
        {"equitycall_USD_X_1Y_Absolute", iv("Call identifier too short: equitycall_USD_X_1Y_Absolute")},
        {"equityput_USD_X_1Y_Absolute", iv("Put identifier too short: equityput_USD_X_1Y_Absolute")},
        {"capfloor_USD_SOFR_5Y_ATM", iv("CapFloor identifier too short: capfloor_USD_SOFR_5Y_ATM")},
        {"capfloor_USD_SOFR_5Y_Quarterly_ATM", iv("Missing vol type in: capfloor_USD_SOFR_5Y_Quarterly_ATM")},
        {"capfloor_USD_SOFR_5Y_Quarterly_ATM_Normal_Actual360_X",
         iv("Unexpected fields in quote: capfloor_USD_SOFR_5Y_Quarterly_ATM_Normal_Actual360_X")},
        {"capfloor_USD_SOFR_5Y_ATM_Normal_Act",
         "reading day counter at position 7 in capfloor_USD_SOFR_5Y_ATM_Normal_Act: " + iv("Invalid day counter: Act")},
        {"capletfloorlet_USD_SOFR_3M_1Y_ATM_Straddle",
         iv("CapletFloorlet identifier too short: capletfloorlet_USD_SOFR_3M_1Y_ATM_Straddle")},
        {"capletfloorlet_EUR_EURIBOR6m_6M_2Y_ATM_Collar_Normal", iv("Unknown option strategy: Collar")},
        {"capletfloorlet_EUR_EURIBOR6m_6M_2Y_ATM_0.1_Straddle",
         iv("Missing vol type in: capletfloorlet_EUR_EURIBOR6m_6M_2Y_ATM_0.1_Straddle")},
        {"swaption_EUR_EURIBOR6m_1Y_5Y_ATM", iv("Swaption identifier too short: swaption_EUR_EURIBOR6m_1Y_5Y_ATM")},
        {"swaption_EUR_EURIBOR6m_1Y_5Y_Annual_ATM", iv("Missing vol type in: swaption_EUR_EURIBOR6m_1Y_5Y_Annual_ATM")},
        {"swaption_EUR_EURIBOR6m_1Y_5Y_Annual__", iv("Missing strike in: swaption_EUR_EURIBOR6m_1Y_5Y_Annual__")},
        {"swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Lognormal", iv("Unknown volatility type: Lognormal")},
        {"swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal_A360_A360_X",
         iv("Unexpected fields in quote: swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal_A360_A360_X")},
    };
    for (const auto& c : rows) {
        auto r = QuoteDetails::parse(c.id, '_');
        ASSERT_FALSE(r.ok()) << c.id << " parsed unexpectedly";
        // An exact comparison: when a grammar message changes on purpose, its row has to change
        // with it.
        EXPECT_EQ(r.error().to_string(), c.text) << c.id;
    }
}

// Looks at the structure of an error, its kind and contexts, where the table above looks at the
// displayed text.
TEST(QuoteGrammar, GrammarFailuresAreInvalidValueAndDayCounterFailuresKeepTheirKind) {
    auto r = QuoteDetails::parse("swaps_USD_SOFR_5Y", '_');
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind().code, "invalid_value");
    auto dc = QuoteDetails::parse("fixedratedeposit_USD_SOFR_3M_Bad", '_');
    ASSERT_FALSE(dc.ok());
    EXPECT_EQ(dc.error().kind().code, "invalid_value");
    // The location is attached as one context around the day counter's error and does not replace
    // it. The kind therefore stays that of the inner error, and to_string puts the context in
    // front.
    ASSERT_EQ(dc.error().contexts().size(), 1u);
    EXPECT_EQ(dc.error().contexts()[0], "reading day counter at position 5 in fixedratedeposit_USD_SOFR_3M_Bad");
    // A tenor that does not read is a value error too (parsing), not the period's own operation error.
    auto tenor = QuoteDetails::parse("OIS_EUR_ESTR_1Yr", '_');
    ASSERT_FALSE(tenor.ok());
    EXPECT_EQ(tenor.error().kind().code, "parsing");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the prefix is the period parser's own wording and is left open.
    EXPECT_EQ(tenor.error().to_string().rfind("Parsing error: invalid period '1Yr': Period operation error: ", 0), 0u);
}

TEST(QuoteGrammar, FxPairTakesTheFirstSixBytes) {
    // The currencies in a failing row merely fill the struct and are not compared. The error
    // pointer is null in rows that succeed.
    struct Row { const char* text; bool ok; Currency base; Currency quote; const char* error; };
    // The split is by bytes, 0 to 2 for the base and 3 to 5 for the quote, and the base is checked
    // first. EURUS has five bytes, too few to split, so the whole text is named as a bad pair. In
    // the row starting with EURU, the quote is U plus two bytes of a three-byte character, and
    // those two appear as escapes. Where the three-byte character fills the quote exactly, it is
    // printed as it is.
    const Row rows[] = {
        {"EURUSD", true, Currency::EUR, Currency::USD, nullptr},
        {"eurusd", true, Currency::EUR, Currency::USD, nullptr},
        {"EURUSDX", true, Currency::EUR, Currency::USD, nullptr},
        {"EURUS", false, Currency::USD, Currency::USD, "Invalid value error: Invalid FX currency pair: EURUS"},
        // A multi-byte character across a split point is an invalid currency, not a crash, and the message
        // shows the bytes of the cut character as escapes, so it stays valid UTF-8.
        {"EU\xC3\xA9USD", false, Currency::USD, Currency::USD, "Invalid value error: Invalid currency: EU\\xc3"},
        {"EUR\xE2\x82\xAC" "US", false, Currency::USD, Currency::USD,
         "Invalid value error: Invalid currency: \xE2\x82\xAC"},  // a whole character
        {"EURU\xE2\x82\xAC", false, Currency::USD, Currency::USD, "Invalid value error: Invalid currency: U\\xe2\\x82"},
        {"E\xF0\x9F\x98\x80XY", false, Currency::USD, Currency::USD, "Invalid value error: Invalid currency: E\\xf0\\x9f"},
    };
    for (const auto& r : rows) {
        auto p = parse_fx_pair(r.text);
        ASSERT_EQ(p.ok(), r.ok) << r.text;
        // The expected outcome can steer the branch because the assertion above has already tied
        // it to the actual one. The record is read on one side and the error on the other.
        if (r.ok) {
            EXPECT_EQ(p->first, r.base);
            EXPECT_EQ(p->second, r.quote);
        } else {
            EXPECT_EQ(p.error().kind().code, "invalid_value") << r.text;
            EXPECT_EQ(p.error().to_string(), r.error) << r.text;
        }
    }
}

TEST(QuoteGrammar, StrategyWordsIgnoreAsciiCaseOnly) {
    EXPECT_EQ(*bond_calibration_strategy_from_str("ANCHORPRICE"), BondCalibrationStrategy::AnchorPrice);
    EXPECT_EQ(*fx_forward_calibration_strategy_from_str("anchoroutrightprice"),
              FxForwardCalibrationStrategy::AnchorOutrightPrice);
    EXPECT_EQ(*option_strategy_from_str("BUTTERFLY"), OptionStrategy::Butterfly);
    // Surrounding space is not trimmed, and the word is echoed as given, which is why two spaces
    // follow the colon in the message.
    EXPECT_EQ(bond_calibration_strategy_from_str(" AnchorPrice").error().to_string(),
              iv("Unknown fixed-rate bond calibration strategy:  AnchorPrice"));
    // The whole word must match; a known word with a letter added is refused.
    EXPECT_EQ(option_strategy_from_str("Straddles").error().to_string(), iv("Unknown option strategy: Straddles"));
}

TEST(QuoteGrammar, ParseNeverCrashesOnOddText) {
    // Bytes that are no part of any grammar: each must come back as an error or a record, never a crash.
    const std::vector<std::string> rows = {
        std::string("\0\0\0", 3), "___", "swap_\xff\xfe_SOFR_5Y", "fxcall_\xE2\x82\xAC\xE2\x82\xAC_1Y_Absolute_1",
        "ois_USD_SOFR_5Y_" + std::string(200, '_'), std::string(5000, 'a') + "_b_c",
        "future_USD_SOFR_\xC3\xA9", "zerorate_USD_SOFR_99999999999Y",
    };
    // Both outcomes are accepted here. The loop asks only that parse returns, that a record keeps
    // its identifier, including bytes that are not valid UTF-8, and that an error has some text.
    for (const auto& id : rows) {
        auto r = QuoteDetails::parse(id, '_');
        // The GoogleTest macros guard against a dangling else, so this unbraced pair reads as it
        // is laid out.
        if (r.ok()) EXPECT_EQ(r->identifier, id);
        else EXPECT_FALSE(r.error().to_string().empty());
    }
}

// ---- OIS conventions of a quote ----

TEST(OisQuoteConventions, StartingSettingsDependOnTheIndex) {
    using instruments::rates::oisconventions::OisPillar;
    struct Row { const char* id; int settlement; int payment_lag; };
    // Settlement days and payment lag are the two settings shown to vary with the index: 0 and 0
    // for SONIA, 1 and 0 for CORRA, 2 and 2 for both SOFR forms, 2 and 0 for ESTR.
    const Row rows[] = {
        {"ois_GBP_SONIA_5Y", 0, 0}, {"ois_CAD_CORRA_5Y", 1, 0}, {"ois_USD_SOFR_5Y", 2, 2},
        {"ois_USD_SOFRCompounded_5Y", 2, 2}, {"ois_EUR_ESTR_5Y", 2, 0},
    };
    for (const auto& r : rows) {
        auto d = QuoteDetails::parse(r.id, '_');
        ASSERT_TRUE(d.ok()) << r.id;
        // The conventions are worked out from the parsed record in a second step that can fail on
        // its own, hence the separate check.
        auto c = d->ois_conventions();
        ASSERT_TRUE(c.ok()) << r.id;
        EXPECT_EQ(c->settlement_days, r.settlement) << r.id;
        EXPECT_EQ(c->payment_lag, r.payment_lag) << r.id;
        // From here on the expected values are the same for each index in the table.
        EXPECT_EQ(c->fixed_frequency, Frequency::Annual);
        EXPECT_EQ(c->floating_frequency, Frequency::Annual);
        EXPECT_EQ(c->business_day_convention, time::enums::BusinessDayConvention::ModifiedFollowing);
        EXPECT_EQ(c->payment_convention, time::enums::BusinessDayConvention::Following);
        EXPECT_EQ(c->date_generation_rule, time::enums::DateGenerationRule::Backward);
        // Settings without a default stay empty, so a caller can tell that the quote did not
        // choose them.
        EXPECT_FALSE(c->fixed_day_counter.has_value());
        EXPECT_FALSE(c->floating_day_counter.has_value());
        EXPECT_FALSE(c->end_of_month.has_value());
        EXPECT_EQ(c->pillar, OisPillar::last_relevant_date());
    }
}

// An OIS identifier with the given optional fields (1-based positions), the others left empty.
std::string ois_with(const std::map<int, std::string>& fields) {
    std::string id = "ois_USD_SOFR_5Y";
    // The map is ordered by key, so its last entry is the highest position. An empty map gives 0,
    // the loop is skipped, and the plain identifier comes back.
    const int last = fields.empty() ? 0 : fields.rbegin()->first;
    for (int pos = 1; pos <= last; ++pos) {
        // The separator is added for empty positions too, since position is all that identifies a
        // field. With just field 3 set to x the result is ois_USD_SOFR_5Y___x.
        id += "_";
        if (auto it = fields.find(pos); it != fields.end()) id += it->second;
    }
    return id;
}

TEST(OisQuoteConventions, OptionalFieldsApplyByPosition) {
    using instruments::rates::oisconventions::OisPillar;
    using instruments::rates::oisconventions::OvernightAveraging;
    // Sets twenty fields at once and leaves positions 6 to 9 empty, so a field read one place off
    // would show up in the checks below. The tokens vary in case and include a plus sign to
    // exercise those rules together.
    const std::string id = ois_with({{1, "Quarterly"}, {2, "semiannual"}, {3, "1"}, {4, "0"}, {5, "Actual360"},
                                     {10, "following"}, {11, "Preceding"}, {12, "modifiedfollowing"},
                                     {13, "forward"}, {14, "TRUE"}, {15, "3m"}, {16, "2025-01-15"},
                                     {17, "2029-10-15"}, {18, "SIMPLE"}, {19, "2"}, {20, "+5"}, {21, "true"},
                                     {22, "False"}, {23, "customdate(2026-03-20)"}, {24, "actual365"}});
    auto d = QuoteDetails::parse(id, '_');
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // The two frequencies are visible in the record as well as in the conventions, so both places
    // are checked.
    EXPECT_EQ(d->pay_leg_frequency, Frequency::Quarterly);
    EXPECT_EQ(d->receive_leg_frequency, Frequency::Semiannual);
    auto c = d->ois_conventions();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    using time::enums::BusinessDayConvention;
    EXPECT_EQ(c->fixed_frequency, Frequency::Quarterly);
    EXPECT_EQ(c->floating_frequency, Frequency::Semiannual);
    EXPECT_EQ(c->settlement_days, 1);
    EXPECT_EQ(c->payment_lag, 0);
    EXPECT_EQ(c->fixed_day_counter, DayCounter::Actual360);
    EXPECT_EQ(c->business_day_convention, BusinessDayConvention::Following);
    // Termination, end of month and the date fields are optional settings. The expected value is
    // wrapped as well, so the comparison fails when the setting is empty.
    EXPECT_EQ(c->termination_date_convention, std::optional(BusinessDayConvention::Preceding));
    EXPECT_EQ(c->payment_convention, BusinessDayConvention::ModifiedFollowing);
    EXPECT_EQ(c->date_generation_rule, time::enums::DateGenerationRule::Forward);
    EXPECT_EQ(c->end_of_month, std::optional<bool>(true));
    EXPECT_EQ(c->forward_start, std::optional<Period>(Period(3, TimeUnit::Months)));
    EXPECT_EQ(c->first_date, std::optional<Date>(Date::ymd(2025, 1, 15)));
    EXPECT_EQ(c->next_to_last_date, std::optional<Date>(Date::ymd(2029, 10, 15)));
    EXPECT_EQ(c->coupon_conventions.averaging, OvernightAveraging::Simple);
    EXPECT_EQ(c->coupon_conventions.lookback_days, 2);
    // The lockout count is unsigned, unlike the lookback above it, and the literal matches that to
    // avoid comparing mixed signs.
    EXPECT_EQ(c->coupon_conventions.lockout_days, 5u);
    EXPECT_TRUE(c->coupon_conventions.observation_shift);
    EXPECT_FALSE(c->coupon_conventions.compound_spread_daily);
    // The pillar date is carried inside the token, between the parentheses after customdate.
    EXPECT_EQ(c->pillar, OisPillar::custom_date(Date::ymd(2026, 3, 20)));
    EXPECT_EQ(c->floating_day_counter, DayCounter::Actual365);

    // Field 23 alone, after 22 empty ones, shows that the pillar does not depend on its neighbours
    // being set.
    auto maturity = QuoteDetails::parse(ois_with({{23, "MaturityDate"}}), '_');
    ASSERT_TRUE(maturity.ok());
    EXPECT_EQ(maturity->ois_conventions()->pillar, OisPillar::maturity_date());
}

TEST(OisQuoteConventions, BadOptionalFieldsFailTheParse) {
    struct Row { int pos; const char* token; std::string text; };
    // Two kinds of message occur. Counts, flags, averaging and pillar name the field number with
    // the token. Frequencies, day counters, business day conventions and date generation rules
    // report their own parser's error, which has no position.
    const Row rows[] = {
        {1, "Yearly", iv("Invalid frequency: Yearly")},
        {3, "+", iv("Invalid OIS optional field 3: +")},
        {3, "1.5", iv("Invalid OIS optional field 3: 1.5")},
        {4, "-1", iv("Invalid OIS optional field 4: -1")},
        {5, "Act", iv("Invalid day counter: Act")},
        {10, "Sideways", iv("Invalid business day convention: Sideways")},
        {13, "Randomly", iv("Invalid date generation rule: Randomly")},
        {14, "maybe", iv("Invalid OIS optional field 14: maybe")},
        {18, "average", iv("Invalid OIS optional field 18: average")},
        {19, "-1", iv("Invalid OIS optional field 19: -1")},
        {20, "-1", iv("Invalid OIS optional field 20: -1")},
        {20, "99999999999999999999", iv("Invalid OIS optional field 20: 99999999999999999999")},
        {23, "customdate(", iv("Invalid OIS optional field 23: customdate(")},
        {23, "customdate(2026-01-01", iv("Invalid OIS optional field 23: customdate(2026-01-01")},
        {23, "somedate", iv("Invalid OIS optional field 23: somedate")},
        {24, "Bad", iv("Invalid day counter: Bad")},
    };
    for (const auto& r : rows) {
        // A single field is set in each identifier, so the error can come from nowhere else.
        const std::string id = ois_with({{r.pos, r.token}});
        auto d = QuoteDetails::parse(id, '_');
        ASSERT_FALSE(d.ok()) << id;
        EXPECT_EQ(d.error().to_string(), r.text) << id;
    }
    // Dates are the date parser's errors, not the field message.
    for (auto [pos, token] : {std::pair{16, "2025-02-30"}, std::pair{17, "soon"}, std::pair{23, "customdate(2026-13-01)"}}) {
        // The tokens cover a day that February does not have, plain text, and a month 13 inside a
        // custom pillar. The last shows that well-formed parentheses hand their content to the
        // date parser, whereas a missing one gives the field message in the table above.
        auto d = QuoteDetails::parse(ois_with({{pos, token}}), '_');
        ASSERT_FALSE(d.ok()) << token;
        EXPECT_EQ(d.error().kind().code, "date_parsing") << token;
    }
    // The first bad field wins.
    auto first = QuoteDetails::parse(ois_with({{3, "x"}, {4, "y"}}), '_');
    // Fields are checked in ascending position, so the error for field 3 hides the one for field
    // 4.
    EXPECT_EQ(first.error().to_string(), iv("Invalid OIS optional field 3: x"));
}

TEST(OisQuoteConventions, CountTokensTakeTheirSignRules) {
    // Signed counts take a single "+" or "-" (the value still at least 0); the lockout count takes "+" only.
    struct Row { int pos; const char* token; std::optional<std::uint64_t> want; };
    // An empty want means the token must be refused. The limits differ by field: 2147483648 is one
    // more than a 32-bit signed integer holds and fails for settlement days, while field 20
    // accepts 18446744073709551615, the largest 64-bit unsigned value, and fails one above it.
    // Minus zero is fine for field 3 but not for field 20, where a minus sign is refused whatever
    // follows. Leading zeros are read as decimal, so 007 is 7.
    const Row rows[] = {
        {3, "+2", 2}, {3, "-0", 0}, {4, "007", 7}, {19, "+7", 7}, {20, "+5", 5}, {20, "18446744073709551615", 18446744073709551615ull},
        {3, "-1", {}}, {3, "2147483648", {}}, {3, "+-1", {}}, {3, " 1", {}}, {19, "1 ", {}},
        {20, "-0", {}}, {20, "-5", {}}, {20, "+", {}}, {20, "18446744073709551616", {}},
    };
    for (const auto& r : rows) {
        const std::string id = ois_with({{r.pos, r.token}});
        auto d = QuoteDetails::parse(id, '_');
        if (!r.want) {
            ASSERT_FALSE(d.ok()) << id;
            // The token is echoed untouched, including its spaces, so the expected text is built
            // from the row.
            EXPECT_EQ(d.error().to_string(), iv(format("Invalid OIS optional field {}: {}", r.pos, r.token))) << id;
            continue;
        }
        ASSERT_TRUE(d.ok()) << id << ": " << d.error().to_string();
        auto c = d->ois_conventions();
        ASSERT_TRUE(c.ok()) << id;
        // Picks the convention that belongs to the row's position and widens it to one common
        // type. The last branch stands for field 20, so a row with a new position needs a branch
        // of its own. The cast cannot hide a negative value in accepted rows, as it would become
        // huge and differ from want.
        const std::uint64_t got = r.pos == 3    ? std::uint64_t(c->settlement_days)
                                  : r.pos == 4  ? std::uint64_t(c->payment_lag)
                                  : r.pos == 19 ? std::uint64_t(c->coupon_conventions.lookback_days)
                                                : c->coupon_conventions.lockout_days;
        EXPECT_EQ(got, *r.want) << id;
    }
}

TEST(OisQuoteConventions, TwentyFourEmptyFieldsReadAndTwentyFiveFail) {
    // Each separator after the tenor opens one field, so 24 of them make exactly the permitted 24
    // empty fields.
    auto ok = QuoteDetails::parse("ois_USD_SOFR_5Y" + std::string(24, '_'), '_');
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    auto c = ok->ois_conventions();
    ASSERT_TRUE(c.ok());
    // Empty fields override nothing: the SOFR starting value of two settlement days remains.
    EXPECT_EQ(c->settlement_days, 2);
    auto bad = QuoteDetails::parse("ois_USD_SOFR_5Y" + std::string(25, '_'), '_');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), iv("OIS identifier has more than 24 optional fields"));
}

TEST(OisQuoteConventions, RecordsFromElsewhere) {
    // These records are filled in by hand and never pass through parse, so ois_conventions has to
    // do its own checks on kind, index and identifier.
    QuoteDetails swap;
    swap.identifier = "swap_USD_SOFR_5Y";
    swap.instrument = QuoteInstrument::Swap;
    swap.market_index = MarketIndex(MarketIndex::SOFR);
    EXPECT_EQ(swap.ois_conventions().error().to_string(), iv("Not an OIS quote"));

    // The kind is right but no index is set. The starting settings depend on the index, so this is
    // reported as a missing value and not as an invalid one.
    QuoteDetails no_index;
    no_index.identifier = "ois_USD_SOFR_5Y";
    no_index.instrument = QuoteInstrument::OIS;
    auto e = no_index.ois_conventions();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind().code, "missing_value");
    EXPECT_EQ(e.error().to_string(), "Value not set error: OIS index");

    // The separator comes from the identifier itself; the record's own day counters win.
    QuoteDetails dashed;
    // The kind token ois is three bytes long, so the byte after it is taken as the separator, here
    // a dash. The parts after 5Y are then optional fields one to five.
    dashed.identifier = "OIS-USD-SOFR-5Y-Quarterly-Monthly-0-1-Actual360";
    dashed.instrument = QuoteInstrument::OIS;
    dashed.market_index = MarketIndex(MarketIndex::SOFR);
    // This contradicts the Actual360 in field five on purpose, so the check below can tell which
    // source is used.
    dashed.fixed_day_counter = DayCounter::Thirty360;
    dashed.floating_day_counter = DayCounter::Actual365;
    auto c = dashed.ois_conventions();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // The record has no frequencies set, so these come from the identifier text. They also prove
    // that the dash was used to split it.
    EXPECT_EQ(c->fixed_frequency, Frequency::Quarterly);
    EXPECT_EQ(c->floating_frequency, Frequency::Monthly);
    EXPECT_EQ(c->settlement_days, 0);
    EXPECT_EQ(c->payment_lag, 1);
    EXPECT_EQ(c->fixed_day_counter, DayCounter::Thirty360);
    EXPECT_EQ(c->floating_day_counter, DayCounter::Actual365);

    // Short identifiers and a multi-byte character at the separator position fall back to "_".
    QuoteDetails tiny = no_index;
    // Three bytes leave nothing at the separator position. There are no optional fields either, so
    // the conventions are just the starting ones for the index.
    tiny.identifier = "ois";
    tiny.market_index = MarketIndex(MarketIndex::SOFR);
    EXPECT_TRUE(tiny.ois_conventions().ok());
    QuoteDetails inside = tiny;
    inside.identifier = "oi\xC3\xA9_USD_SOFR_5Y_x";  // byte 3 continues a two-byte character
    auto in = inside.ois_conventions();
    ASSERT_FALSE(in.ok());
    // Getting this error shows that the fallback took place: split on the underscore, x is the
    // fifth part and thus optional field one, a frequency.
    EXPECT_EQ(in.error().to_string(), iv("Invalid frequency: x"));
}

}  // namespace

namespace {

TEST(FuturesContractDate, CodesTheImmServiceCannotReadAreRefused) {
    const Date ref = Date::ymd(2025, 1, 2);
    struct Row { const char* code; Date reference; std::optional<Date> want; };
    // The digit is the last digit of the year, and the date is the first match from the reference
    // onward: H7 seen from January 2025 is March 2027. The results are third Wednesdays of the
    // contract month. Refused are two-digit years, empty or one-letter codes, an unknown month
    // letter and swapped order.
    const Row rows[] = {
        {"H7", ref, Date::ymd(2027, 3, 17)},
        {"z5", ref, Date::ymd(2025, 12, 17)},
        {"H5", Date::ymd(2025, 6, 1), Date::ymd(2035, 3, 21)},  // already past: ten years later
        {"H27", ref, {}},
        {"", ref, {}},
        {"H", ref, {}},
        {"A5", ref, {}},
        {"5H", ref, {}},
        {"H5", Date(), {}},  // no reference date
        {"Z9", Date::ymd(262142, 12, 1), {}},  // the next December lies past the last representable year
    };
    for (const auto& r : rows) {
        auto d = futures_contract_date(r.code, r.reference);
        if (r.want) {
            ASSERT_TRUE(d.ok()) << r.code << ": " << d.error().to_string();
            EXPECT_EQ(*d, *r.want) << r.code;
        } else {
            ASSERT_FALSE(d.ok()) << r.code;
            // Refusals share one kind, whether the code is malformed, the reference is missing or
            // the year is out of range, so a caller can handle them alike.
            EXPECT_EQ(d.error().kind().code, "invalid_value") << r.code;
        }
    }
    // The explanation is added in front and the inner error stays at the end. The code is quoted
    // in both parts, which keeps an empty one readable.
    EXPECT_EQ(futures_contract_date("H27", Date::ymd(2025, 1, 2)).error().to_string(),
              "futures contract code 'H27': a code is a month letter (F, G, H, J, K, M, N, Q, U, V, X, Z) and one "
              "year digit, such as H7: Invalid value error: Invalid futures contract code: 'H27'");
    // The grammar itself keeps whatever code the identifier gives; the check happens where a date is needed.
    auto q = QuoteDetails::parse("future_USD_SOFR_h27", '_');
    ASSERT_TRUE(q.ok());
    // The stored code is H27, accepted by the grammar but with one digit too many for a date. A
    // record that parses is therefore no promise that its contract has a date, and the result of
    // this call must be checked.
    EXPECT_FALSE(futures_contract_date(*q->contract_code, Date::ymd(2025, 1, 2)).ok());
}

}  // namespace
