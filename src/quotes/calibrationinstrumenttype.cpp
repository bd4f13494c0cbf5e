/*
 * Turns a market quote into the instrument that a calibration reprices, and finds the date at
 * which that instrument pins the curve. Quote::build_instrument reads the value at the requested
 * level and hands it with the quote's details to one builder per kind; the builder checks the
 * fields it needs, derives dates from the reference date and wraps the result under its Kind.
 * pillar_date then reads a date off the finished instrument, and Quote::calibration_pillar_date
 * refines it for OIS quotes by their pillar convention. When only the quoted level moves,
 * set_quote_value can update swaps and OIS in place; for the other kinds the caller has to build
 * again.
 */
#include "quotes/calibrationinstrumenttype.hpp"

#include <algorithm>
#include <cmath>

#include "indices/rateindex.hpp"
#include "instruments/fixedincome/makefixedratebond.hpp"
#include "instruments/fixedincome/makefixedratedeposit.hpp"
#include "instruments/rates/makebasisswap.hpp"
#include "instruments/rates/makecapfloor.hpp"
#include "instruments/rates/makecrosscurrencyswap.hpp"
#include "instruments/rates/makeeuropeanswaption.hpp"
#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/rates/makeratefutures.hpp"
#include "instruments/rates/makeswap.hpp"
#include "instruments/rates/oisconventions.hpp"
#include "time/imm.hpp"
#include "utils/format.hpp"

namespace marivel::quotes::quote {

using Kind = CalibrationInstrumentType::Kind;
using indices::marketindex::MarketIndex;
using time::calendar::Calendar;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::TimeUnit;
namespace cf = instruments::cashflows;
namespace ir = instruments::rates;

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enumerators. A surplus name
// does not compile, but a forgotten one would leave an empty name at the end without any error.
constexpr std::array<std::string_view, CalibrationInstrumentType::kind_count> kKindNames = {
    "FixedRateDeposit", "FixedRateBond", "OIS", "Swap", "BasisSwap", "RateFutures", "FxForward",
    "FixFloatCrossCurrencySwap", "FloatFloatCrossCurrencySwap", "EquityCall", "EquityPut", "FxCall", "FxPut",
    "CapFloor", "CapletFloorlet", "EuropeanSwaption"};

// An absent field is reported as value_not_set, which keeps it distinct from the invalid_value
// errors given for fields that are present but contradict each other.
MVError missing(std::string what) { return MVError::value_not_set(std::move(what)); }
MVError missing_index(std::string_view quote) { return missing(format("Market index on {}", quote)); }

// The rate definition of an index with the quote's day counter in place of the index's, when it has one.
Result<marivel::rates::interestrate::RateDefinition> index_rate_definition(const MarketIndex& index,
                                                                          const std::optional<DayCounter>& dc) {
    // Fails when the index has no rate index details, and the builders pass that error on to their
    // caller.
    MV_TRY(auto details, index.rate_index_details());
    // This is a copy, so replacing the day counter below changes this quote's definition and
    // leaves the shared index untouched.
    auto def = details->rate_definition();
    if (dc) def.day_counter = *dc;
    return def;
}

// The strike number of swaptions and caps: absent gives the quote value, Atm zero, the others their number.
double strike_number(const std::optional<Strike>& strike, double value) {
    // With no strike on the quote, a value of 0.03 becomes a strike of 0.03; with an explicit
    // strike of 0.025 the quote value is ignored here.
    if (!strike) return value;
    return strike->value();  // 0 for Atm
}

// The legs of one swap can end on different dates, for instance when their calendars or
// frequencies differ, and the curve must reach the later one: ends of 15 June and 17 June give 17
// June. The first two legs are read without a size check, so the caller must pass an instrument
// that has both.
template <class T>
Date later_leg_end(const std::vector<cf::leg::Leg<T>>& legs) {
    return std::max(legs[0].end_date, legs[1].end_date);
}

// The quoted value is the deposit's rate, and the period runs from the reference date itself. A 2M
// deposit from 15 January thus ends on 15 March even if that is a Saturday. Missing fields are
// reported one at a time, in the order of the checks.
Result<CalibrationInstrumentType> build_deposit(const QuoteDetails& d, Date ref, double value) {
    if (!d.currency) return missing("Currency on deposit quote");
    if (!d.tenor) return missing("Tenor on deposit quote");
    if (!d.market_index) return missing_index("deposit quote");
    MV_TRY(auto def, index_rate_definition(*d.market_index, d.day_counter));
    MV_TRY(Date maturity, ref.checked_add_period(*d.tenor));
    // No settlement lag and no holiday adjustment here (the null calendar, where a traded deposit rolls on its
    // index's); the currency is not compared with the index's.
    MV_TRY(auto deposit, instruments::fixedincome::makefixedratedeposit::MakeFixedRateDeposit<double>()
                             .with_calendar(Calendar())
                             .with_rate(value)
                             .with_notional(1.0)
                             .with_identifier(d.identifier)
                             .with_discount_index(*d.market_index)
                             .with_rate_definition(def)
                             .with_start_date(ref)
                             .with_maturity_date(maturity)
                             .with_currency(*d.currency)
                             .build());
    return CalibrationInstrumentType::make<Kind::FixedRateDeposit>(std::move(deposit));
}

// Takes no quote value because the bond is described by its coupon rate alone. The level reaches
// the bootstrapper separately, together with the strategy stored beside the bond.
Result<CalibrationInstrumentType> build_bond(const QuoteDetails& d, Date ref) {
    if (!d.currency) return missing("Currency on fixed rate bond quote");
    if (!d.tenor) return missing("Tenor on fixed rate bond quote");
    if (!d.market_index) return missing_index("fixed rate bond quote");
    if (!d.coupon_rate) return missing("Coupon rate on fixed-rate bond quote");
    // The frequency serves twice, as the coupon schedule and as the compounding frequency of the
    // rate definition, so a quote that sets it changes both.
    const Frequency frequency = d.pay_leg_frequency.value_or(Frequency::Semiannual);
    const DayCounter dc = d.day_counter.value_or(DayCounter::ActualActual);
    const marivel::rates::interestrate::RateDefinition def{dc, marivel::rates::compounding::Compounding::Compounded,
                                                           frequency};
    // A quote that names no strategy is treated as a yield. A source that quotes bond prices has
    // to set the strategy, or its number would be read on the wrong scale.
    const BondCalibrationStrategy strategy = d.bond_calibration_strategy.value_or(BondCalibrationStrategy::AnchorYield);
    MV_TRY(Date maturity, ref.checked_add_period(*d.tenor));
    // The maker refuses null dates with "MakeFixedRateBond dates must not be empty". The quote value is not
    // put in the bond: the bootstrapper reads it as a price or a yield by the strategy.
    MV_TRY(auto bond, instruments::fixedincome::makefixedratebond::MakeFixedRateBond<double>()
                          .with_rate(*d.coupon_rate)
                          .with_notional(1.0)
                          .with_start_date(ref)
                          .with_maturity_date(maturity)
                          .with_payment_frequency(frequency)
                          .with_rate_definition(def)
                          .with_discount_index(*d.market_index)
                          .with_currency(*d.currency)
                          .with_identifier(d.identifier)
                          .build());
    // The strategy travels with the bond, since the bond alone does not say how its quote is to be
    // read.
    return CalibrationInstrumentType::make<Kind::FixedRateBond>(BondCalibration{strategy, std::move(bond)});
}

// The value is a futures price such as 94.75 and not a rate. The accrual period comes from the
// contract code, and a tenor on the quote is not used.
Result<CalibrationInstrumentType> build_future(const QuoteDetails& d, Date ref, double value) {
    if (!d.contract_code) return missing("Contract code on futures quote");
    MV_TRY(Date start, futures_contract_date(*d.contract_code, ref));
    // The period ends on the IMM date that follows its start, so consecutive contracts cover the
    // curve without a gap or an overlap.
    MV_TRY(Date end, time::imm::IMM::checked_next_date(start, true));
    if (!d.market_index) return missing_index("futures quote");
    MV_TRY(auto def, index_rate_definition(*d.market_index, d.day_counter));
    MV_TRY(auto fut, ir::makeratefutures::MakeRateFutures()
                         .with_futures_price(value)
                         .with_identifier(d.identifier)
                         .with_market_index(*d.market_index)
                         .with_rate_definition(def)
                         .with_start_date(start)
                         .with_end_date(end)
                         .build());
    return CalibrationInstrumentType::make<Kind::RateFutures>(std::move(fut));
}

// Builds a par swap whose fixed rate is the quoted value. The index supplies the conventions for
// the tenor, and the quote may override settlement days, frequencies and day counters one by one;
// the calendar and the business day convention are always the index's.
Result<CalibrationInstrumentType> build_swap(const QuoteDetails& d, Date ref, double value) {
    if (!d.currency) return missing("Currency on swap quote");
    if (!d.tenor) return missing("Tenor on swap quote");
    if (!d.market_index) return missing_index("swap quote");
    MV_TRY(auto idx, d.market_index->rate_index_details());
    // The leg currency and the index must agree here, because the floating leg is projected on
    // that index while the swap is labelled with the quote's currency.
    if (idx->currency() != *d.currency) return MVError::invalid_value("Swap currency does not match its index");
    // The conventions depend on the tenor, which is why a tenor is required even when the quote
    // carries an explicit maturity.
    const auto sc = idx->swap_conventions(*d.tenor);
    const std::int32_t settlement = d.settlement_days.value_or(sc.settlement_days);
    // A negative lag would move the start before the reference date.
    if (settlement < 0) return MVError::invalid_value("Swap settlement days must be nonnegative");
    const auto calendar = idx->calendar();
    MV_TRY(Date spot, calendar.advance(ref, settlement, TimeUnit::Days, BusinessDayConvention::Following, false));
    // Keeps the start on a business day even if the lag is zero and the reference date is a
    // holiday.
    const Date start = calendar.adjust(spot, BusinessDayConvention::Following);
    Date maturity;
    // An explicit maturity replaces the one derived from the tenor. It is passed to the maker as
    // given, together with the calendar and convention.
    if (d.maturity) {
        maturity = *d.maturity;
    } else {
        // The tenor is counted from the settled start and not from the reference date: with a
        // reference date of 10 June and a start on 12 June, a 5Y swap matures on 12 June five
        // years later.
        MV_TRY(maturity, start.checked_add_period(*d.tenor));
    }
    // Catches an explicit maturity on or before the start, which would leave the swap without a
    // period to accrue over.
    if (!(start < maturity)) return MVError::invalid_value("Swap maturity must follow its settlement date");
    // Starts from the index's fixed leg definition and replaces its day counter alone, so
    // compounding and frequency remain those of the convention.
    auto fixed_def = sc.fixed_rate_definition;
    if (d.fixed_day_counter) fixed_def.day_counter = *d.fixed_day_counter;
    MV_TRY(auto swap, ir::makeswap::MakeSwap<double>()
                          .with_fixed_rate(value)
                          .with_notional(1.0)
                          .with_start_date(start)
                          .with_maturity_date(maturity)
                          .with_identifier(d.identifier)
                          .with_currency(*d.currency)
                          .with_market_index(*d.market_index)
                          .with_fixed_leg_frequency(d.pay_leg_frequency.value_or(sc.fixed_leg_frequency))
                          .with_floating_leg_frequency(d.receive_leg_frequency.value_or(sc.floating_leg_frequency))
                          .with_rate_definition(fixed_def)
                          .with_floating_day_counter(d.floating_day_counter.value_or(sc.floating_day_counter))
                          .with_business_day_convention(sc.business_day_convention)
                          .with_calendar(calendar)
                          .build());
    return CalibrationInstrumentType::make<Kind::Swap>(std::move(swap));
}

// Unlike build_swap, this passes the reference date and the tenor to the maker and leaves the
// start and end dates to it, since settlement and the other schedule rules are part of the OIS
// conventions.
Result<CalibrationInstrumentType> build_ois(const QuoteDetails& d, Date ref, double value) {
    if (!d.currency) return missing("Currency on OIS quote");
    if (!d.tenor) return missing("Tenor on OIS quote");
    if (!d.market_index) return missing_index("OIS quote");
    MV_TRY(auto idx, d.market_index->rate_index_details());
    if (idx->currency() != *d.currency) return MVError::invalid_value("OIS currency does not match its index");
    // The conventions come from the quote's details. calibration_pillar_date asks for them again
    // to choose the pillar, so the instrument and its pillar rest on the same source.
    MV_TRY(auto conventions, d.ois_conventions());
    auto maker = ir::makeovernightindexswap::MakeOvernightIndexSwap(*d.market_index, ref, *d.tenor, value)
                     .with_identifier(d.identifier)
                     .with_notional(1.0)
                     .with_conventions(std::move(conventions));
    // Applied after the tenor has been given to the maker, so that a quoted maturity date takes
    // precedence over it.
    if (d.maturity) maker = std::move(maker).with_maturity_date(*d.maturity);
    MV_TRY(auto swap, maker.build());
    return CalibrationInstrumentType::make<Kind::OIS>(std::move(swap));
}

// The quoted value is a spread on the pay leg, which follows the quote's main index; the receive
// leg follows the secondary index. A value of 0.0010 therefore means ten basis points added to the
// main index's leg. Swapping the two indices on a quote would reverse the sign of what it says.
Result<CalibrationInstrumentType> build_basis_swap(const QuoteDetails& d, Date ref, double value) {
    if (!d.currency) return missing("Currency on basis swap quote");
    if (!d.tenor) return missing("Tenor on basis swap quote");
    if (!d.secondary_market_index) return missing("Secondary market index on basis swap quote");
    if (!d.market_index) return missing_index("basis swap quote");
    MV_TRY(Date maturity, ref.checked_add_period(*d.tenor));
    // Quoted swaps of two floating legs accrue and pay on their dates as they fall: the null calendar.
    auto maker = ir::makebasisswap::MakeBasisSwap<double>()
                     .with_calendar(Calendar())
                     .with_notional(1.0)
                     .with_pay_market_index(*d.market_index)
                     .with_pay_spread(value)
                     .with_receive_market_index(*d.secondary_market_index)
                     .with_start_date(ref)
                     .with_maturity_date(maturity)
                     .with_identifier(d.identifier)
                     .with_currency(*d.currency);
    // Frequencies and day counters are passed on when the quote has them; otherwise the maker's
    // own choice stands, with no default set here.
    if (d.pay_leg_frequency) maker = std::move(maker).with_pay_leg_frequency(*d.pay_leg_frequency);
    if (d.receive_leg_frequency) maker = std::move(maker).with_receive_leg_frequency(*d.receive_leg_frequency);
    if (d.pay_day_counter) maker = std::move(maker).with_pay_day_counter(*d.pay_day_counter);
    if (d.receive_day_counter) maker = std::move(maker).with_receive_day_counter(*d.receive_day_counter);
    MV_TRY(auto swap, maker.build());
    return CalibrationInstrumentType::make<Kind::BasisSwap>(std::move(swap));
}

// The pay currency is the domestic, fixed side and the receive currency the foreign, floating
// side. The quoted value is the domestic fixed rate.
Result<CalibrationInstrumentType> build_fix_float_xccy(const QuoteDetails& d, Date ref, double value, double spot) {
    if (!d.pay_currency) return missing("Domestic currency on xccy swap quote");
    if (!d.receive_currency) return missing("Foreign currency on xccy swap quote");
    if (!d.market_index) return missing("Foreign market index on xccy swap quote");
    if (!d.tenor) return missing("Tenor on xccy swap quote");
    // The fixed leg borrows its rate definition from the foreign floating index, with the quote's
    // fixed day counter put in when there is one.
    MV_TRY(auto def, index_rate_definition(*d.market_index, d.fixed_day_counter));
    MV_TRY(Date maturity, ref.checked_add_period(*d.tenor));
    // The notionals are exchanged at spot, so the domestic one is the price of one foreign unit: a
    // spot of 1.10 gives 1.10 domestic against 1.0 foreign, worth the same on the reference date.
    // Spot must be in domestic units per foreign unit for that to hold.
    auto maker = ir::makecrosscurrencyswap::MakeFixFloatCrossCurrencySwap<double>()
                     .with_calendar(Calendar())
                     .with_domestic_notional(spot)
                     .with_foreign_notional(1.0)
                     .with_fixed_rate(value)
                     .with_foreign_market_index(*d.market_index)
                     .with_rate_definition(def)
                     .with_start_date(ref)
                     .with_maturity_date(maturity)
                     .with_domestic_currency(*d.pay_currency)
                     .with_foreign_currency(*d.receive_currency)
                     .with_identifier(d.identifier);
    // On this swap the pay and receive frequencies of the quote mean the domestic and the foreign
    // leg.
    if (d.pay_leg_frequency) maker = std::move(maker).with_domestic_leg_frequency(*d.pay_leg_frequency);
    if (d.receive_leg_frequency) maker = std::move(maker).with_foreign_leg_frequency(*d.receive_leg_frequency);
    if (d.floating_day_counter) maker = std::move(maker).with_floating_day_counter(*d.floating_day_counter);
    MV_TRY(auto swap, maker.build());
    return CalibrationInstrumentType::make<Kind::FixFloatCrossCurrencySwap>(std::move(swap));
}

// Both legs float: the main index drives the domestic leg and the secondary index the foreign one.
// The whole quote sits on the domestic leg as a spread, with the foreign spread fixed at zero, so
// a value of -0.0015 lowers the domestic coupons by 15 basis points. Notionals are scaled by spot
// as in the fixed-float swap.
Result<CalibrationInstrumentType> build_float_float_xccy(const QuoteDetails& d, Date ref, double value, double spot) {
    if (!d.pay_currency) return missing("Domestic currency on ff-xccy swap quote");
    if (!d.receive_currency) return missing("Foreign currency on ff-xccy swap quote");
    if (!d.secondary_market_index) return missing("Foreign market index on ff-xccy swap quote");
    if (!d.tenor) return missing("Tenor on ff-xccy swap quote");
    if (!d.market_index) return missing_index("ff-xccy swap quote");
    MV_TRY(Date maturity, ref.checked_add_period(*d.tenor));
    // The maker refuses null dates with "MakeFloatFloatCrossCurrencySwap dates must not be empty".
    auto maker = ir::makecrosscurrencyswap::MakeFloatFloatCrossCurrencySwap<double>()
                     .with_calendar(Calendar())
                     .with_domestic_notional(spot)
                     .with_foreign_notional(1.0)
                     .with_domestic_spread(value)
                     .with_foreign_spread(0.0)
                     .with_domestic_market_index(*d.market_index)
                     .with_foreign_market_index(*d.secondary_market_index)
                     .with_domestic_currency(*d.pay_currency)
                     .with_foreign_currency(*d.receive_currency)
                     .with_start_date(ref)
                     .with_maturity_date(maturity)
                     .with_identifier(d.identifier);
    // Pay settings go to the domestic leg and receive settings to the foreign leg, matching how
    // the currencies were assigned.
    if (d.pay_leg_frequency) maker = std::move(maker).with_domestic_leg_frequency(*d.pay_leg_frequency);
    if (d.receive_leg_frequency) maker = std::move(maker).with_foreign_leg_frequency(*d.receive_leg_frequency);
    if (d.pay_day_counter) maker = std::move(maker).with_domestic_day_counter(*d.pay_day_counter);
    if (d.receive_day_counter) maker = std::move(maker).with_foreign_day_counter(*d.receive_day_counter);
    MV_TRY(auto swap, maker.build());
    return CalibrationInstrumentType::make<Kind::FloatFloatCrossCurrencySwap>(std::move(swap));
}

// The pay currency becomes the base currency of the pair and the receive currency its quote
// currency. Delivery is the tenor counted from the reference date, with no spot lag added.
Result<CalibrationInstrumentType> build_fx_forward(const QuoteDetails& d, Date ref, double value) {
    if (!d.pay_currency) return missing("Base currency on FX forward quote");
    if (!d.receive_currency) return missing("Quote currency on FX forward quote");
    if (!d.tenor) return missing("Tenor on FX forward quote");
    MV_TRY(Date delivery, ref.checked_add_period(*d.tenor));
    // There is no default strategy, in contrast to bonds: the same field may hold an outright such
    // as 1.0850 or points such as 0.0025, and nothing else on the quote tells them apart.
    if (!d.fx_forward_calibration_strategy) return missing("Calibration strategy on FX forward quote");
    auto maker = instruments::fx::fxforward::MakeFxForward()
                     .with_delivery_date(delivery)
                     .with_base_currency(*d.pay_currency)
                     .with_quote_currency(*d.receive_currency)
                     .with_identifier(d.identifier);
    // Either the price or the points is set, never both, and the strategy stored with the forward
    // records which one it was.
    if (*d.fx_forward_calibration_strategy == FxForwardCalibrationStrategy::AnchorOutrightPrice)
        maker = std::move(maker).with_forward_price(value);
    else
        maker = std::move(maker).with_forward_points(value);
    MV_TRY(auto fwd, maker.build());
    return CalibrationInstrumentType::make<Kind::FxForward>(
        FxForwardCalibration{*d.fx_forward_calibration_strategy, std::move(fwd)});
}

// The tenor is that of the underlying swap and starts at expiry, so a 1Y option on a 5Y swap
// expires one year after the reference date and its swap ends after six. The swap starts on the
// expiry date itself, without a settlement lag.
Result<CalibrationInstrumentType> build_swaption(const QuoteDetails& d, Date ref, double value) {
    if (!d.option_expiry) return missing("Option expiry on Swaption quote");
    if (!d.tenor) return missing("Swap tenor on Swaption quote");
    MV_TRY(Date expiry, ref.checked_add_period(*d.option_expiry));
    MV_TRY(Date end, expiry.checked_add_period(*d.tenor));
    if (!d.market_index) return missing_index("Swaption quote");
    MV_TRY(auto idx, d.market_index->rate_index_details());
    // The conventions are looked up by the swap's tenor; the time to expiry plays no part in them.
    auto def = idx->swap_conventions(*d.tenor).fixed_rate_definition;
    if (d.fixed_day_counter) def.day_counter = *d.fixed_day_counter;
    // This is the one place where the quoted value can enter the swaption. When the quote has a
    // strike of its own, the value leaves no trace in the instrument.
    const double strike = strike_number(d.strike, value);
    if (!d.currency) return missing("Currency on Swaption quote");
    auto maker = ir::makeeuropeanswaption::MakeSwaption<double>()
                     .with_strike(strike)
                     .with_notional(1.0)
                     .with_identifier(d.identifier)
                     .with_market_index(*d.market_index)
                     .with_expiry_date(expiry)
                     .with_start_date(expiry)
                     .with_maturity_date(end)
                     .with_rate_definition(def)
                     .with_currency(*d.currency);
    // As on swap quotes, the pay settings describe the fixed leg and the receive settings the
    // floating leg.
    if (d.pay_leg_frequency) maker = std::move(maker).with_fixed_leg_frequency(*d.pay_leg_frequency);
    if (d.receive_leg_frequency) maker = std::move(maker).with_floating_leg_frequency(*d.receive_leg_frequency);
    if (d.floating_day_counter) maker = std::move(maker).with_floating_day_counter(*d.floating_day_counter);
    MV_TRY(auto swaption, maker.build());
    return CalibrationInstrumentType::make<Kind::EuropeanSwaption>(std::move(swaption));
}

// Builds a cap in every case, from the reference date to the tenor's end. Because periods are laid
// out backward, a maturity that is not a whole number of periods puts the short one first: ten
// months at a quarterly frequency gives one month followed by three full quarters.
Result<CalibrationInstrumentType> build_cap_floor(const QuoteDetails& d, Date ref, double value) {
    if (!d.tenor) return missing("Tenor on CapFloor quote");
    MV_TRY(Date maturity, ref.checked_add_period(*d.tenor));
    if (!d.market_index) return missing_index("CapFloor quote");
    MV_TRY(auto def, index_rate_definition(*d.market_index, d.day_counter));
    // A quoted cap's periods run back from its maturity.
    auto maker = ir::makecapfloor::MakeCapFloor()
                     .with_date_generation_rule(DateGenerationRule::Backward)
                     .with_strike(strike_number(d.strike, value))
                     .with_notional(1.0)
                     .with_identifier(d.identifier)
                     .with_market_index(*d.market_index)
                     .with_rate_definition(def)
                     .with_start_date(ref)
                     .with_maturity_date(maturity)
                     .with_cap_floor_type(ir::capfloor::CapFloorType::Cap);
    // A cap has a single leg, so the quote's pay frequency is the one that sets its caplet
    // periods.
    if (d.pay_leg_frequency) maker = std::move(maker).with_frequency(*d.pay_leg_frequency);
    if (!d.currency) return missing("Currency on CapFloor quote");
    MV_TRY(auto cap, std::move(maker).with_currency(*d.currency).build());
    return CalibrationInstrumentType::make<Kind::CapFloor>(std::move(cap));
}

// Describes one caplet by filling its fields directly, with no maker to check or complete them, so
// a field added to the structure must also be set here if its default does not suit. With an
// expiry of 1Y and an index tenor of 3M, it fixes and starts accruing at 12 months, then ends and
// pays at 15 months.
Result<CalibrationInstrumentType> build_caplet(const QuoteDetails& d, Date ref) {
    if (!d.option_expiry) return missing("Option expiry on CapletFloorlet");
    if (!d.index_tenor) return missing("Index tenor on CapletFloorlet");
    if (!d.market_index) return missing_index("CapletFloorlet quote");
    MV_TRY(Date fixing, ref.checked_add_period(*d.option_expiry));
    MV_TRY(Date end, fixing.checked_add_period(*d.index_tenor));
    if (!d.currency) return missing("Currency on CapletFloorlet");
    ir::capletfloorlet::CapletFloorlet c;
    // An absent strike means at the money here, whereas for caps and swaptions it means the quoted
    // value. The strike also stays a Strike and is not reduced to a number, so the at-the-money
    // mark is kept.
    c.strike = d.strike.value_or(Strike::atm());
    c.identifier_ = d.identifier;
    c.market_index = *d.market_index;
    c.fixing_date = fixing;
    c.start_accrual_date = fixing;
    c.end_accrual_date = end;
    c.payment_date = end;
    c.payoff_type = ir::capletfloorlet::CapletFloorletType::Caplet;
    // Handed over as it stands: when the quote has no day counter, the caplet has none either, and
    // the index's is not filled in here.
    c.day_counter = d.day_counter;
    c.currency_ = *d.currency;
    return CalibrationInstrumentType::make<Kind::CapletFloorlet>(std::move(c));
}

// Serves calls and puts alike. The pay currency is the base of the pair, the one the option is
// written on, and the strike is kept as a Strike because it need not be a plain number.
Result<CalibrationInstrumentType> build_fx_option(const QuoteDetails& d, Date ref, bool call) {
    if (!d.strike) return missing("Strike on FX option quote");
    if (!d.tenor) return missing("Tenor on FX option quote");
    if (!d.pay_currency) return missing("Base currency on FX option quote");
    if (!d.receive_currency) return missing("Quote currency on FX option quote");
    // Checked before the pair is built, so that the error can name both currencies.
    if (*d.pay_currency == *d.receive_currency)
        return MVError::invalid_value(format("FxPair: base and quote must differ, got {}/{}", d.pay_currency->as_str(),
                                             d.receive_currency->as_str()));
    MV_TRY(Date expiry, ref.checked_add_period(*d.tenor));
    MV_TRY(auto pair, indices::fxpair::FxPair::new_(*d.pay_currency, *d.receive_currency));
    using instruments::optiontype::OptionType;
    MV_TRY(auto option, instruments::fx::fxeuropeanoption::MakeFxEuropeanOption()
                            .with_fx_pair(pair)
                            .with_strike(*d.strike)
                            .with_identifier(d.identifier)
                            .with_expiry_date(expiry)
                            .with_base_currency(*d.pay_currency)
                            .with_quote_currency(*d.receive_currency)
                            .with_option_type(call ? OptionType::Call : OptionType::Put)
                            .build());
    // The side is recorded twice, as the option type inside the instrument and as the Kind around
    // it, and both follow the same flag so that they cannot disagree.
    if (call) return CalibrationInstrumentType::make<Kind::FxCall>(std::move(option));
    return CalibrationInstrumentType::make<Kind::FxPut>(std::move(option));
}

// Follows the FX option builder, with the market index standing for the underlying in place of a
// currency pair. The tenor gives the expiry, counted from the reference date without calendar
// adjustment.
Result<CalibrationInstrumentType> build_equity_option(const QuoteDetails& d, Date ref, bool call) {
    if (!d.strike) return missing("Strike on equity option quote");
    if (!d.tenor) return missing("Tenor on equity option quote");
    if (!d.currency) return missing("Currency on equity option quote");
    if (!d.market_index) return missing_index("equity option quote");
    MV_TRY(Date expiry, ref.checked_add_period(*d.tenor));
    using instruments::optiontype::OptionType;
    MV_TRY(auto option, instruments::equity::equityeuropeanoption::MakeEquityEuropeanOption()
                            .with_strike(*d.strike)
                            .with_identifier(d.identifier)
                            .with_market_index(*d.market_index)
                            .with_expiry_date(expiry)
                            .with_option_type(call ? OptionType::Call : OptionType::Put)
                            .with_currency(*d.currency)
                            .build());
    if (call) return CalibrationInstrumentType::make<Kind::EquityCall>(std::move(option));
    return CalibrationInstrumentType::make<Kind::EquityPut>(std::move(option));
}

}  // namespace

// Requires one of the declared kinds, as the table is indexed without a range check.
std::string_view CalibrationInstrumentType::kind_name(Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }

std::string CalibrationInstrumentType::debug_string() const {
    return "CalibrationInstrumentType::" + std::string(kind_name(kind()));
}

// Gives the date at which the instrument informs its curve or surface: the end of the last leg for
// rate instruments, delivery for forwards, and expiry or fixing for options, where the volatility
// stops mattering even though payment comes later. Each get_if is dereferenced directly, which
// holds because the case label has just established the kind.
Result<Date> CalibrationInstrumentType::pillar_date() const {
    switch (kind()) {
        case Kind::FixedRateDeposit: return get_if<Kind::FixedRateDeposit>()->leg.end_date;
        case Kind::FixedRateBond: return get_if<Kind::FixedRateBond>()->bond.leg.end_date;
        case Kind::OIS: return later_leg_end(get_if<Kind::OIS>()->legs());
        case Kind::Swap: return later_leg_end(get_if<Kind::Swap>()->legs);
        case Kind::BasisSwap: return later_leg_end(get_if<Kind::BasisSwap>()->legs);
        case Kind::FixFloatCrossCurrencySwap: return later_leg_end(get_if<Kind::FixFloatCrossCurrencySwap>()->legs);
        case Kind::FloatFloatCrossCurrencySwap: return later_leg_end(get_if<Kind::FloatFloatCrossCurrencySwap>()->legs);
        case Kind::RateFutures: return get_if<Kind::RateFutures>()->end_date;
        case Kind::FxForward: return get_if<Kind::FxForward>()->forward.delivery_date;
        case Kind::EquityCall: return get_if<Kind::EquityCall>()->expiry_date;
        case Kind::EquityPut: return get_if<Kind::EquityPut>()->expiry_date;
        case Kind::FxCall: return get_if<Kind::FxCall>()->expiry_date;
        case Kind::FxPut: return get_if<Kind::FxPut>()->expiry_date;
        case Kind::CapletFloorlet: return get_if<Kind::CapletFloorlet>()->fixing_date;
        case Kind::EuropeanSwaption: return get_if<Kind::EuropeanSwaption>()->expiry_date;
        case Kind::CapFloor: {
            const auto& caplets = get_if<Kind::CapFloor>()->caplets;
            // Without caplets there is no fixing to take a date from, and front() below needs at
            // least one element.
            if (caplets.empty()) return MVError::value_not_set("cap/floor has no caplet/floorlets");
            Date latest = caplets.front().fixing_date;
            // Scans them all, so the caplets need not be sorted. Fixings at 3, 6 and 9 months give
            // a pillar at 9 months, although the last caplet pays later.
            for (const auto& c : caplets) latest = std::max(latest, c.fixing_date);
            return latest;
        }
    }
    // The switch has no default so that the compiler can warn when a new kind lacks a case. This
    // line is reached only by a value outside the enumerators.
    return MVError::unexpected("unknown calibration instrument kind");
}

// Moves the quoted rate of an existing instrument and returns true, or returns false with the
// instrument unchanged, in which case the caller must build it again. It works for swaps and OIS
// because the value enters them as the fixed rate alone: dates, notionals and floating legs do not
// depend on it.
bool CalibrationInstrumentType::set_quote_value(double value) {
    // The makers refuse a rate that is not finite: building anew reports it.
    if (!std::isfinite(value)) return false;
    // The numeric value of a Kind is also its position in the variant, so enumerators and variant
    // alternatives must keep the same order.
    if (auto* swap = std::get_if<static_cast<std::size_t>(Kind::Swap)>(&value_)) {
        // Relies on the fixed leg being the first one, as the maker lays it out.
        auto& fixed = swap->legs[0];
        // Each coupon holds its own copy of the rate, so all of them have to change. Cash flows of
        // other types on the leg, which carry no fixed rate, are passed over.
        for (auto& cf : fixed.cashflows)
            if (auto* c = std::get_if<cf::fixedratecoupon::FixedRateCoupon<double>>(&cf.variant())) c->rate.rate = value;
        // The leg may keep the rate as well, and it must match its coupons for code that reads it
        // there.
        if (fixed.rate) fixed.rate->rate = value;
        return true;
    }
    if (auto* ois = std::get_if<static_cast<std::size_t>(Kind::OIS)>(&value_)) {
        // The OIS updates its own fixed leg, so its coupons are not touched from here.
        ois->set_fixed_rate(value);
        return true;
    }
    return false;
}

// Entry point for all the builders. fx_spot matters to the two cross-currency swaps alone and is
// ignored for the rest.
Result<CalibrationInstrumentType> Quote::build_instrument(Date reference_date, Level level,
                                                          std::optional<double> fx_spot) const {
    // A quote without a value at this level fails here, before its kind is looked at, so even
    // kinds that do not use the value need one.
    MV_TRY(double value, levels.value(level));
    const QuoteDetails& d = details;
    // Without a spot the two cross-currency notionals are equal, one unit each, which is balanced
    // only if the currencies trade at par.
    const double spot = fx_spot.value_or(1.0);
    switch (d.instrument) {
        case QuoteInstrument::DiscountFactor:
        case QuoteInstrument::ZeroRate:
            return MVError::invalid_value("Direct curve quotes are consumed by CurveConfiguration, not instrument builders");
        case QuoteInstrument::ConvexityAdjustment:
            return MVError::not_implemented(
                format("Cannot build instrument for {} \u2014 it is a vol / auxiliary quote type", name(d.instrument)));
        case QuoteInstrument::Cds:
            return MVError::not_implemented(
                "CDS quotes are consumed by the credit curve bootstrapper, not the calibration-instrument builder");
        case QuoteInstrument::FixedRateDeposit: return build_deposit(d, reference_date, value);
        // Bonds, caplets and the FX and equity options are built without the value, so their
        // instrument is the same at every level. The caller has to keep the value next to it.
        case QuoteInstrument::FixedRateBond: return build_bond(d, reference_date);
        case QuoteInstrument::Future: return build_future(d, reference_date, value);
        case QuoteInstrument::Swap: return build_swap(d, reference_date, value);
        case QuoteInstrument::OIS: return build_ois(d, reference_date, value);
        case QuoteInstrument::BasisSwap: return build_basis_swap(d, reference_date, value);
        case QuoteInstrument::FixFloatCrossCurrencySwap: return build_fix_float_xccy(d, reference_date, value, spot);
        case QuoteInstrument::FloatFloatCrossCurrencySwap: return build_float_float_xccy(d, reference_date, value, spot);
        case QuoteInstrument::FxForward: return build_fx_forward(d, reference_date, value);
        case QuoteInstrument::EuropeanSwaption: return build_swaption(d, reference_date, value);
        case QuoteInstrument::CapFloor: return build_cap_floor(d, reference_date, value);
        case QuoteInstrument::CapletFloorlet: return build_caplet(d, reference_date);
        case QuoteInstrument::FxCall: return build_fx_option(d, reference_date, true);
        case QuoteInstrument::FxPut: return build_fx_option(d, reference_date, false);
        case QuoteInstrument::EquityCall: return build_equity_option(d, reference_date, true);
        case QuoteInstrument::EquityPut: return build_equity_option(d, reference_date, false);
    }
    return MVError::unexpected("unknown quote kind");
}

// Gives the date by which the curve orders this quote. Quotes other than OIS keep the instrument's
// own pillar date; for OIS the quote's convention chooses between maturity, the last date the swap
// needs from the curve, and a custom date between its bounds.
Result<Date> Quote::calibration_pillar_date(const CalibrationInstrumentType& instrument) const {
    MV_TRY(Date base, instrument.pillar_date());
    const auto* ois = instrument.get_if<Kind::OIS>();
    // Both the instrument and the quote must be OIS, because the conventions read below belong to
    // the quote.
    if (!ois || details.instrument != QuoteInstrument::OIS) return base;
    // Effective starts from the leg end and can only move earlier, while last_relevant starts
    // there and can only move later, so the range between them is never reversed.
    Date effective = base;
    Date maturity;  // the null date, the smallest
    Date last_relevant = base;
    for (const auto& leg : ois->legs()) {
        for (const auto& cashflow : leg.cashflows) {
            // Fixed coupons widen the accrual range but need no index fixings, so the lookback
            // step applies to floating coupons alone.
            if (const auto* fixed = cashflow.template get_if<cf::fixedratecoupon::FixedRateCoupon<double>>()) {
                effective = std::min(effective, fixed->accrual_start_date);
                maturity = std::max(maturity, fixed->accrual_end_date);
            } else if (const auto* floating =
                           cashflow.template get_if<cf::floatingratecoupon::FloatingRateCoupon<double>>()) {
                effective = std::min(effective, floating->accrual_start_date());
                maturity = std::max(maturity, floating->accrual_end_date());
                MV_TRY(auto idx, floating->market_index().rate_index_details());
                const auto calendar = idx->calendar();
                // A coupon without overnight conventions observes its rates with no shift.
                const std::int32_t lookback =
                    floating->overnight_conventions() ? floating->overnight_conventions()->lookback_days : 0;
                // Finds the date up to which fixings are needed: the accrual end rolled to a
                // business day, then moved back by the lookback. An end on Saturday 14 June rolls
                // to Monday 16 June, and a lookback of two days takes it to Thursday 12 June if
                // there are no holidays. Rolling first makes the count start from a business day.
                const Date adjusted = calendar.adjust(floating->accrual_end_date(), BusinessDayConvention::Following);
                MV_TRY(Date moved, calendar.advance(adjusted, -lookback, TimeUnit::Days, BusinessDayConvention::Following,
                                                    false));
                // The payment date counts too, since the coupon is discounted from it. If the
                // coupon above pays on Wednesday 18 June, that date wins over 12 June.
                last_relevant = std::max({last_relevant, moved, floating->payment_date()});
            }
        }
    }
    MV_TRY(auto conventions, details.ois_conventions());
    using Pillar = ir::oisconventions::OisPillar;
    switch (conventions.pillar.kind) {
        case Pillar::Kind::LastRelevantDate: return last_relevant;
        case Pillar::Kind::MaturityDate: return maturity;
        case Pillar::Kind::CustomDate: {
            const Date d = conventions.pillar.date;
            // Both ends are allowed. A date outside them is refused, because it would place the
            // pillar where this swap says nothing about the curve.
            if (effective <= d && d <= last_relevant) return d;
            return MVError::invalid_value("Custom OIS pillar must lie between effective and last relevant dates");
        }
    }
    // Reached only if the pillar kind is none of the enumerators handled above; the leg end is
    // then kept.
    return base;
}

}  // namespace marivel::quotes::quote
