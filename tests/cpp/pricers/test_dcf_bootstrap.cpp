// Quote sensitivities of a swap priced on a bootstrapped curve, against central differences of re-bootstrapping.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/rates/makeswap.hpp"
#include "market.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "quotes/calibrationinstrumenttype.hpp"
#include "rates/bootstrapping/multicurvebootstrapper.hpp"

namespace dcf_bootstrap_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using quotes::calibrationinstrument::CalibrationInstrument;
using quotes::quote::CalibrationInstrumentType;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
using rates::bootstrapping::multicurvebootstrapper::MultiCurveBootstrapper;
using Kind = CalibrationInstrumentType::Kind;
using TU = time::enums::TimeUnit;

const MarketIndex kEstr(MarketIndex::ESTR);

// ESTR from five overnight-index swaps (1Y to 5Y), one quote possibly bumped.
DiscountCurveElement estr_curve(int bumped = -1, double bump = 0.0) {
    // bumped is compared with the loop's year count, so the default -1 matches none of 1 to 5 and
    // yields the unbumped curve, whatever bump holds.
    CurveConfiguration c;
    c.market_index = kEstr;
    c.day_counter = time::daycounter::DayCounter::Actual365;
    c.reference_date = kRef;
    c.calibration_instruments.emplace();
    for (int y = 1; y <= 5; ++y) {
        // The base quotes rise by 0.001 a year, from 0.026 at 1Y to 0.030 at 5Y; bumping year 3 by
        // 1e-6 gives 0.028001 there and leaves the other four alone.
        // FloatingLegsAccrueOnTheIndexDayCount repeats this formula for its expected fair rates,
        // so the two must change together.
        const double rate = 0.025 + 0.001 * y + (y == bumped ? bump : 0.0);
        auto swap = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(
                        kEstr, kRef, time::period::Period(y, TU::Years), rate)
                        .build();
        // GoogleTest's ASSERT_ macros need a function returning void, so the helpers that return a
        // value check with EXPECT_ instead.
        EXPECT_TRUE(swap.ok());
        // The dates have to be read here, because the swap is moved into the calibration
        // instrument below.
        auto dates = instruments::rates::overnightindexswap::swap_dates(*swap);
        CalibrationInstrument ci;
        // The sensitivity test looks exposures up by this exact text, for example "OIS_ESTR_4Y",
        // so a new format has to be applied there too.
        ci.quote.details.identifier = "OIS_ESTR_" + std::to_string(y) + "Y";
        ci.quote.details.market_index = kEstr;
        // The same rate goes into the swap's fixed rate, the quote's mid and the instrument's
        // value, so a bump reaches all three consistently.
        ci.quote.levels.mid = rate;
        ci.instrument = std::make_shared<const CalibrationInstrumentType>(
            CalibrationInstrumentType::make<Kind::OIS>(std::move(*swap)));
        ci.value = rate;
        ci.pillar_date = dates->pillar_date;
        c.calibration_instruments->push_back(std::move(ci));
    }
    auto bootstrapper = MultiCurveBootstrapper::new_(
        {}, rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy::new_(kEstr, Currency::EUR));
    // Both maps start empty on each call, so no result of an earlier bootstrap carries over into a
    // bumped one.
    rates::bootstrapping::multicurvebootstrapper::CurveElementMap curves;
    rates::bootstrapping::newtonbootstrap::SnapshotMap snapshots;
    const std::vector<MarketIndex> order = {kEstr};
    auto r = bootstrapper.construct_curve(c, curves, snapshots, &order);
    EXPECT_TRUE(r.ok()) << error_text(r);
    // The curve is the second element of the result and is moved out, which leaves r unfit for
    // further use.
    return std::get<1>(std::move(r).value());
}

// Each call bootstraps again from the quotes, which is what makes market(y, h) a true revaluation
// under a moved quote. A test that needs one curve across several valuations must keep the
// Provider it got.
Provider market(int bumped = -1, double bump = 0.0) {
    Provider p;
    p.data.base_currency = Currency::EUR;
    p.data.elements.discount_curves.insert_or_assign(kEstr, estr_curve(bumped, bump));
    return p;
}

// A receiver ESTR swap from 2025-01-06 on 1e6, valued under single-curve ESTR discounting.
instruments::rates::swap::SwapTrade<Dual> estr_swap(time::date::Date maturity, double fixed_rate) {
    auto built = instruments::rates::makeswap::MakeSwap<Dual>()
                     .with_identifier("SWP")
                     .with_notional(1e6)
                     .with_start_date(D("2025-01-06"))
                     .with_maturity_date(maturity)
                     .with_fixed_rate(fixed_rate)
                     .with_currency(Currency::EUR)
                     .with_market_index(kEstr)
                     .build();
    EXPECT_TRUE(built.ok()) << error_text(built);
    return {*built, 1.0, kRef, core::trade::Side::LongReceive};
}

// Discounting on kEstr, the index the swaps also project from, puts both roles on one curve. The
// P(start) - P(end) identity tested below holds because of this.
pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer estr_pricer() {
    pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(kEstr, Currency::EUR));
    return pricer;
}

TEST(DiscountedCashflowsOnBootstrappedCurves, QuoteSensitivitiesMatchRebootstrapping) {
    // The swap runs about four years, and its 0.03 fixed rate lies off the 4Y quote of 0.029, so
    // it is not priced at par.
    const auto trade = estr_swap(D("2029-01-08"), 0.03);
    const auto pricer = estr_pricer();
    // One valuation on the unbumped market supplies all five exposures; the loop then needs two
    // fresh bootstraps per quote to check them.
    auto r = pricer.evaluate(trade, {Request::value(), Request::sensitivities()}, market());
    ASSERT_TRUE(r.ok()) << error_text(r);
    ASSERT_EQ(r->sensitivities->instrument_keys.size(), 5u);
    // The central difference divides by 2e-6, and its truncation error shrinks with h squared. The
    // tolerance below is relative plus a floor: a difference of 3,000,000 allows 301, while one
    // near zero still allows 1.
    const double h = 1e-6;
    for (int y = 1; y <= 5; ++y) {
        auto up = pricer.evaluate(trade, {Request::value()}, market(y, h));
        auto down = pricer.evaluate(trade, {Request::value()}, market(y, -h));
        ASSERT_TRUE(up.ok() && down.ok());
        const double fd = (*up->price - *down->price) / (2 * h);
        EXPECT_NEAR(exposure(*r->sensitivities, "OIS_ESTR_" + std::to_string(y) + "Y"), fd,
                    1e-4 * std::abs(fd) + 1.0)
            << y;
    }
    // A 4Y swap moves with the 4Y quote far more than with the 1Y one.
    EXPECT_GT(std::abs(exposure(*r->sensitivities, "OIS_ESTR_4Y")), 10 * std::abs(exposure(*r->sensitivities, "OIS_ESTR_1Y")));
}

// A valuation without Sensitivities records nothing, and its figures are those of the recorded valuation bit for
// bit: on a curve never put on a tape, after a sweep has left tape nodes on the shared curve, and when the caller
// was recording.
TEST(DiscountedCashflowsOnBootstrappedCurves, UnrecordedValuationEqualsRecordedOne) {
    const auto trade = estr_swap(D("2029-07-06"), 0.0297);
    const auto pricer = estr_pricer();
    const Provider shared = market();
    auto& tape = ad::tape::thread_tape();

    ad::tape::stop_recording_fwd();
    // The tape may already hold nodes from earlier work on this thread, so the check compares with
    // this length and not with zero.
    const std::size_t before = tape.len();
    auto first = pricer.evaluate(trade, {Request::value(), Request::fair_rate(0), Request::cashflows()}, shared);
    ASSERT_TRUE(first.ok()) << error_text(first);
    EXPECT_EQ(tape.len(), before);

    auto recorded = pricer.evaluate(trade, {Request::value(), Request::sensitivities(), Request::fair_rate(0),
                                            Request::cashflows()},
                                    shared);
    ASSERT_TRUE(recorded.ok()) << error_text(recorded);
    // Nodes must remain after the sweep, or the third valuation would not exercise a curve that
    // has already been recorded.
    EXPECT_GT(tape.len(), 0u);

    ad::tape::start_recording_fwd();
    auto again = pricer.evaluate(trade, {Request::value(), Request::fair_rate(0), Request::cashflows()}, shared);
    ASSERT_TRUE(again.ok()) << error_text(again);
    // The caller turned recording on, yet it is off once the unrecorded valuation returns; code
    // that wants to go on recording has to start it again.
    EXPECT_FALSE(tape.recording());

    // EXPECT_EQ on doubles is exact, with no tolerance, so even a different order of summation
    // could fail here.
    for (const auto* r : {&*first, &*again}) {
        EXPECT_EQ(*r->price, *recorded->price);
        EXPECT_EQ(*r->fair_rate, *recorded->fair_rate);
        // Sizes are asserted before indexing, since a shorter list would be read past its end.
        ASSERT_EQ(r->cashflows->size(), recorded->cashflows->size());
        for (std::size_t i = 0; i < r->cashflows->size(); ++i) {
            EXPECT_EQ(r->cashflows->amount()[i], recorded->cashflows->amount()[i]) << i;
            EXPECT_EQ(r->cashflows->fixing()[i], recorded->cashflows->fixing()[i]) << i;
        }
    }
    // Guards against the equalities above holding merely because every price is zero.
    EXPECT_NE(*recorded->price, 0.0);
}

// ESTR accrues on Actual360 while this curve runs on Actual365: a floating leg paying the index flat is worth
// N (P(start) - P(end)) on the curve it projects and discounts on, recorded or not, and swaps with the quotes'
// terms have the quotes as fair rates.
TEST(DiscountedCashflowsOnBootstrappedCurves, FloatingLegsAccrueOnTheIndexDayCount) {
    const Provider p = market();
    const auto pricer = estr_pricer();
    // Just these two plain numbers leave the block, so the curve handle is released before any
    // pricing starts.
    double start_df = 0, end_df = 0;
    {
        auto curve = p.data.elements.discount_curves.find(kEstr)->second.curve();
        // The test depends on this mismatch with the index's Actual360: mixing the two bases would
        // scale a coupon by 365/360, about 1.4%, far beyond the 1e-10 relative tolerance.
        ASSERT_EQ(curve->day_counter(), time::daycounter::DayCounter::Actual365);
        start_df = curve->discount_factor(D("2025-01-06"))->value();
        end_df = curve->discount_factor(D("2030-01-07"))->value();
    }
    // With a zero fixed rate the receiver's price is minus the floating leg. If the discount
    // factors differed by 0.14, that leg would be worth 140,000.
    const auto zero = estr_swap(D("2030-01-07"), 0.0);
    for (bool sensitivities : {false, true}) {
        std::vector<Request> asked{Request::value()};
        if (sensitivities) asked.push_back(Request::sensitivities());
        auto r = pricer.evaluate(zero, asked, p);
        ASSERT_TRUE(r.ok()) << error_text(r);
        // Receiving nothing fixed against the index.
        EXPECT_NEAR(-*r->price, 1e6 * (start_df - end_df), 1e-10 * 1e6 * (start_df - end_df)) << sensitivities;
    }
    for (int y = 1; y <= 5; ++y) {
        const double quote = 0.025 + 0.001 * y;
        auto r = pricer.evaluate(estr_swap(D("2025-01-06").add_years(y), quote), {Request::value(), Request::fair_rate(0)}, p);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_NEAR(*r->fair_rate, quote, 1e-12) << y;
        // The quote's own instrument, whose overnight coupons compound the curve's daily factors, reprices too.
        auto ois = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(
                       kEstr, kRef, time::period::Period(y, TU::Years), quote)
                       .with_notional(1e6)
                       .build();
        ASSERT_TRUE(ois.ok()) << error_text(ois);
        // The builder's legs are converted with to_dual because the pricer takes a Swap<Dual>; the
        // trade then receives fixed at the quote.
        const instruments::rates::swap::SwapTrade<Dual> own{
            instruments::rates::swap::Swap<Dual>::new_("OIS", instruments::cashflows::leg::to_dual(ois->fixed_leg()),
                                                       instruments::cashflows::leg::to_dual(ois->floating_leg()), kEstr,
                                                       Currency::EUR),
            1.0, kRef, core::trade::Side::LongReceive};
        // The curve was solved from swaps with these same terms, so the value must vanish to
        // within 1e-7 on a notional of 1e6.
        auto v = pricer.evaluate(own, {Request::value()}, p);
        ASSERT_TRUE(v.ok()) << error_text(v);
        EXPECT_NEAR(*v->price, 0.0, 1e-13 * 1e6) << y;
    }
}

}  // namespace

}  // namespace dcf_bootstrap_test
