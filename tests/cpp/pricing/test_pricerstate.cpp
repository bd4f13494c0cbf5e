// The shared pricer state, the date inputs of makers, and the market-data step every pricer shares.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "core/makeinstrument.hpp"
#include "core/pricer.hpp"
#include "core/pricerstate.hpp"
#include "date_literals.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"
#include "pricing/support.hpp"

namespace pricerstate_test {

namespace {

using namespace marivel;
using ad::dual::Dual;
using core::elements::curveelement::CreditCurveElement;
using core::elements::curveelement::DiscountCurveElement;
using core::elements::curveelement::DividendCurveElement;
using core::elements::volatilitysurfaceelement::SurfaceHandle;
using core::elements::volatilitysurfaceelement::VolatilitySurfaceElement;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::pricerstate::PricerState;
using currencies::currency::Currency;
using indices::fxpair::FxPair;
using indices::marketindex::MarketIndex;
using marivel::testing::D;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using volatility::interpolatedvolatilitysurface::InterpolatedVolatilitySurface;

// Curves, the surface, the fixings and the provider's evaluation date all hang on this one day, so
// moving it also changes the dates written out in the expected messages.
const time::date::Date kRef = D("2025-01-02");

// Two pillars, 1.0 at the reference date and df 365 days later, which is exactly one year under
// Actual365. The values start as constants; the pillar test expects results read from the curve to
// have a tape node once the pillars were put on it. Each call returns a new curve owned by the
// caller.
std::unique_ptr<DiscountTermStructure<Dual>> curve(double df) {
    auto c = DiscountTermStructure<Dual>::new_({kRef, kRef + 365}, {Dual::constant(1.0), Dual::constant(df)},
                                               time::daycounter::DayCounter::Actual365,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
    EXPECT_TRUE(c.ok());
    return std::make_unique<DiscountTermStructure<Dual>>(std::move(c).value());
}

// A surface with one node, at one year and key 1.0, which is the very point the pillar test reads
// back.
VolatilitySurfaceElement surface(const MarketIndex& index, double vol) {
    // The nodes are nested: the period comes first, then the key within that period, and the
    // volatility is the innermost value.
    volatility::interpolatedvolatilitysurface::SurfaceNodes m;
    m[time::period::Period(1, time::enums::TimeUnit::Years)][volatility::volatilityindexing::F64Key(1.0)] =
        Dual::make(vol);
    return VolatilitySurfaceElement(
        index, SurfaceHandle(std::make_unique<InterpolatedVolatilitySurface>(
                   index, std::move(m), kRef, volatility::volatilityindexing::VolatilityType::Black,
                   volatility::volatilityindexing::SmileType::Strike,
                   math::interpolation::extrapolation::ExtrapolationPolicy::Flat)));
}

// Builds a new answer on each call, so a test can change its copy, as the one that drops the FX
// store does. What is left out matters as much as what is there: no ESTR curve, no "X" names and
// no EUR/GBP surface, which are the lookups expected to fail.
MarketData answer() {
    MarketData d;
    // The index appears twice, as the map key and inside the element, and both have to agree.
    d.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, DiscountCurveElement(MarketIndex::SOFR, curve(0.96)));
    d.elements.dividend_curves.insert_or_assign(MarketIndex::equity("ACME"),
                                                DividendCurveElement(MarketIndex::equity("ACME"), curve(0.99)));
    d.elements.credit_curves.insert_or_assign(MarketIndex::credit("ACME"),
                                              CreditCurveElement(MarketIndex::credit("ACME"), curve(0.98), 0.4));
    const auto usdeur = MarketIndex::fx_pair({Currency::USD, Currency::EUR});
    d.elements.volatility_surfaces.insert_or_assign(usdeur, surface(usdeur, 0.1));
    // The only fixing is for the day before the reference date, so asking for SOFR on the
    // reference date itself must fail.
    d.fixings[MarketIndex::SOFR][kRef - 1] = 0.043;
    quotes::fxstore::FxStore fx;
    // There is no direct GBP/EUR rate. It has to be chained from these two, 1.25 * 0.9 = 1.125.
    EXPECT_TRUE(fx.add_fx_rate(Currency::USD, Currency::EUR, Dual::constant(0.9)).ok());
    EXPECT_TRUE(fx.add_fx_rate(Currency::GBP, Currency::USD, Dual::constant(1.25)).ok());
    d.fx = std::move(fx);
    return d;
}

using pricing_support::text;

// Adds nothing but the inherited constructors, which allow a state without an answer as well as
// one built from market data.
struct Plain final : PricerState {
    using PricerState::PricerState;
};

}  // namespace

// Getters for a specific item fail with one common message, whereas the two operations that work
// on whatever is present, FX sensitivities and putting pillars on the tape, succeed and do
// nothing.
TEST(PricerState, WithoutAnAnswerEveryGetterFailsAlike) {
    Plain s;
    const std::string none = "Not found error: MarketDataResponse not available.";
    EXPECT_EQ(text(s.get_discount_curve_element(MarketIndex::SOFR)), none);
    EXPECT_EQ(text(s.get_dividend_curve_element(MarketIndex::SOFR)), none);
    EXPECT_EQ(text(s.get_credit_curve_element(MarketIndex::SOFR)), none);
    EXPECT_EQ(text(s.get_volatility_surface_element(MarketIndex::SOFR)), none);
    EXPECT_EQ(text(s.get_fx_volatility_surface({Currency::EUR, Currency::USD})), none);
    EXPECT_EQ(text(s.get_fixing(MarketIndex::SOFR, kRef)), none);
    EXPECT_EQ(text(s.get_exchange_rate(Currency::EUR, Currency::USD)), none);
    auto sens = s.get_fx_sensitivities();
    ASSERT_TRUE(sens.ok());
    EXPECT_TRUE(sens->empty());
    ad::tape::start_recording_fwd();
    // Recording is switched on first, so that a pillar written to the tape would show up as a
    // longer tape.
    const auto before = ad::tape::thread_tape().len();
    EXPECT_TRUE(s.put_pillars_on_tape().ok());
    EXPECT_EQ(ad::tape::thread_tape().len(), before);
    // The tape belongs to the thread and outlives the test, so recording is switched off again
    // before the next one runs.
    ad::tape::stop_recording_fwd();
}

// With an answer present, an error names the item that was asked for, so the caller can tell a
// missing curve from a missing answer.
TEST(PricerState, GettersAnswerFromTheAnswerOrNameWhatIsMissing) {
    Plain s(answer());
    EXPECT_EQ(text(s.get_discount_curve_element(MarketIndex::ESTR)), "Not found error: Curve for index ESTR");
    EXPECT_EQ(text(s.get_dividend_curve_element(MarketIndex::equity("X"))),
              "Not found error: Dividend curve for index " + MarketIndex::equity("X").to_string());
    EXPECT_EQ(text(s.get_credit_curve_element(MarketIndex::credit("X"))),
              "Not found error: Credit curve for index " + MarketIndex::credit("X").to_string());
    EXPECT_EQ(text(s.get_volatility_surface_element(MarketIndex::SOFR)),
              "Not found error: Volatility surface for index SOFR");
    EXPECT_EQ(text(s.get_fx_volatility_surface({Currency::EUR, Currency::GBP})),
              "Not found error: Volatility surface for FX pair EURGBP");
    EXPECT_EQ(text(s.get_fixing(MarketIndex::SOFR, kRef)),
              "Not found error: Fixing for index SOFR on date 2025-01-02 not found.");
    // ESTR has no fixings at all, yet the message has the same form as for SOFR, which has fixings
    // but none on the requested day.
    EXPECT_EQ(text(s.get_fixing(MarketIndex::ESTR, kRef - 1)),
              "Not found error: Fixing for index ESTR on date 2025-01-01 not found.");

    // Borrowed, not copied: the getters hand out the answer's own records.
    auto dc = s.get_discount_curve_element(MarketIndex::SOFR);
    ASSERT_TRUE(dc.ok());
    // Compares addresses, not contents, so returning a copy would fail here. The pointer is
    // therefore tied to the lifetime of the state that owns the answer.
    EXPECT_EQ(*dc, &s.market_data()->elements.discount_curves.at(MarketIndex::SOFR));
    EXPECT_DOUBLE_EQ(s.get_credit_curve_element(MarketIndex::credit("ACME")).value()->recovery, 0.4);
    EXPECT_DOUBLE_EQ(*s.get_fixing(MarketIndex::SOFR, kRef - 1), 0.043);
    // EUR/USD is stored only as USD/EUR: that surface, flagged inverted; the stored pair itself is not.
    auto inverted = s.get_fx_volatility_surface({Currency::EUR, Currency::USD});
    ASSERT_TRUE(inverted.ok());
    EXPECT_TRUE(inverted->second);
    EXPECT_EQ(inverted->first.market_index, MarketIndex::fx_pair({Currency::USD, Currency::EUR}));
    EXPECT_FALSE(s.get_fx_volatility_surface({Currency::USD, Currency::EUR})->second);
    // Chained through USD.
    auto gbpeur = s.get_exchange_rate(Currency::GBP, Currency::EUR);
    ASSERT_TRUE(gbpeur.ok());
    EXPECT_DOUBLE_EQ(gbpeur->value(), 1.25 * 0.9);

    MarketData no_fx = answer();
    // Removes the store but keeps the rest of the answer. The exchange rate then fails with a
    // message of its own, different from the one for a state without an answer, while the
    // sensitivities are simply empty.
    no_fx.fx.reset();
    Plain t(std::move(no_fx));
    EXPECT_EQ(text(t.get_exchange_rate(Currency::GBP, Currency::EUR)), "Not found error: FxStore not available.");
    ASSERT_TRUE(t.get_fx_sensitivities().ok());
    EXPECT_TRUE(t.get_fx_sensitivities()->empty());
}

// The order of steps matters: start recording, put the pillars on the tape, compute a value from
// them, run the backward sweep, and only then read the sensitivities.
TEST(PricerState, PillarsGoOnTheTapeAndFxSensitivitiesFollowTheSweep) {
    Plain s(answer());
    // Rates that never went on the tape have no node to read.
    EXPECT_FALSE(s.get_fx_sensitivities().ok());
    ad::tape::start_recording_fwd();
    ASSERT_TRUE(s.put_pillars_on_tape().ok());
    // The date is the curve's second pillar, so the factor comes from a value that was just put on
    // the tape.
    auto df = s.get_discount_curve_element(MarketIndex::SOFR).value()->curve()->discount_factor(kRef + 365);
    ASSERT_TRUE(df.ok());
    EXPECT_TRUE(df->has_node());
    auto vol = s.get_volatility_surface_element(MarketIndex::fx_pair({Currency::USD, Currency::EUR}))
                   .value()->surface()->volatility_from_period(time::period::Period(1, time::enums::TimeUnit::Years), 1.0);
    ASSERT_TRUE(vol.ok());
    EXPECT_TRUE(vol->has_node());
    auto rate = s.get_exchange_rate(Currency::GBP, Currency::EUR);
    ASSERT_TRUE(rate.ok());
    // The value is 2 * 1.25 * 0.9 = 2.25. Its derivative to one rate is twice the other rate,
    // which gives 2.5 for USD/EUR and 1.8 for GBP/USD in the checks below.
    Dual value = *rate * 2.0;
    ASSERT_TRUE(value.backward_to_mark().ok());
    auto sens = s.get_fx_sensitivities();
    ASSERT_TRUE(sens.ok()) << sens.error().to_string();
    ASSERT_EQ(sens->size(), 2u);
    // The pairs come back in the order answer() added them, and alphabetical order would be the
    // reverse. The labels carry a slash, unlike the EURGBP in the surface message.
    EXPECT_EQ((*sens)[0].first, "USD/EUR");
    EXPECT_NEAR((*sens)[0].second, 2.0 * 1.25, 1e-12);
    EXPECT_EQ((*sens)[1].first, "GBP/USD");
    EXPECT_NEAR((*sens)[1].second, 2.0 * 0.9, 1e-12);
    ad::tape::stop_recording_fwd();
}

// A field may be given as a date or as a tenor, but not as both and not as neither. A tenor is
// counted from the reference date and then adjusted to a business day.
TEST(ResolveDate, DateOrTenorForOneField) {
    using core::makeinstrument::resolve_date;
    using time::enums::BusinessDayConvention;
    using time::period::Period;
    const time::calendar::Calendar target{time::calendar::TARGET{}};
    const auto ref = D("2025-01-31");  // a Friday, month end
    struct Row {
        std::optional<time::date::Date> date;
        std::optional<Period> tenor;
        bool eom;
        const char* expected;
    };
    // An empty date and a zero tenor both count as supplied, so together they are refused as "not
    // both", and that check wins over the one for an empty date. One day after Friday 31 January
    // is a Saturday, which moves to Monday 3 February. One month is cut to 28 February, the last
    // day of that month. A tenor of 9000000 years must give an error instead of a wrapped date.
    const Row rows[] = {
        {std::nullopt, std::nullopt, false, "Value not set error: maturity_date"},
        {time::date::Date(), std::nullopt, false, "Invalid value error: maturity_date must not be empty"},
        {D("2030-01-01"), Period(5, time::enums::TimeUnit::Years), false,
         "Invalid value error: Supply a date or a tenor for maturity_date, not both"},
        {time::date::Date(), Period(0, time::enums::TimeUnit::Days), false,
         "Invalid value error: Supply a date or a tenor for maturity_date, not both"},
        {D("2030-01-01"), std::nullopt, false, "2030-01-01"},
        {std::nullopt, Period(0, time::enums::TimeUnit::Days), false, "2025-01-31"},
        {std::nullopt, Period(1, time::enums::TimeUnit::Months), false, "2025-02-28"},
        {std::nullopt, Period(1, time::enums::TimeUnit::Months), true, "2025-02-28"},
        {std::nullopt, Period(2, time::enums::TimeUnit::Months), true, "2025-03-31"},
        {std::nullopt, Period(2, time::enums::TimeUnit::Months), false, "2025-03-31"},
        {std::nullopt, Period(1, time::enums::TimeUnit::Days), false, "2025-02-03"},
        {std::nullopt, Period(9000000, time::enums::TimeUnit::Years), false,
         "Invalid value error: Date advancement is outside the supported date range"},
    };
    for (const auto& r : rows) {
        auto got = resolve_date(r.date, r.tenor, ref, "maturity_date", target, BusinessDayConvention::ModifiedFollowing,
                                r.eom);
        // Dates and errors are compared as text, so one column can hold either outcome.
        EXPECT_EQ(got.ok() ? got->to_string() : got.error().to_string(), r.expected)
            << (r.tenor ? r.tenor->to_string() : "-");
    }
    auto missing = resolve_date(std::nullopt, std::nullopt, ref, "maturity_date", target,
                                BusinessDayConvention::Following, false);
    // The code and the bare field name are available separately; the prefix "Value not set error"
    // seen in the table is added by to_string().
    EXPECT_EQ(missing.error().kind().code, "missing_value");
    EXPECT_EQ(missing.error().detail(), "maturity_date");
}

namespace {

// The flag decides whether the pricer below offers a request at all.
struct Trade {
    bool answerable;
};

// Records what it was asked; answers with its base currency set.
struct RecordingProvider final : MarketDataProvider {
    // Mutable because handle_request() is const but still has to record each call.
    mutable std::vector<MarketDataRequest> seen;
    bool anchor_fixings() const override { return true; }
    Result<MarketData> handle_request(const MarketDataRequest& request) const override {
        // Recorded before the refusal below, so a failed request is counted too.
        seen.push_back(request);
        // A request with fixings is the way for a test to provoke a provider error; without them
        // the call succeeds.
        if (request.fixings && !request.fixings->empty()) return MVError::not_found("no fixings here");
        MarketData d;
        d.base_currency = Currency::EUR;
        return d;
    }
    time::date::Date evaluation_date() const override { return kRef; }
};

// Derives from no base class: the market-data step needs only this member function from it.
struct SmallPricer {
    std::optional<MarketDataRequest> market_data_request(const Trade& t) const {
        if (!t.answerable) return std::nullopt;
        return MarketDataRequest{}.with_constructed_elements_request(
            {{core::marketdatahandling::marketdatarequests::ConstructedElementRequest::Kind::DiscountCurve,
              MarketIndex::SOFR}});
    }
};

}  // namespace

// Three outcomes are covered: no request from the pricer, an answer, and a provider error that
// must arrive unchanged.
TEST(PricerContract, MarketDataStepRefusesAPricerWithoutRequestAndPassesProviderErrors) {
    RecordingProvider provider;
    SmallPricer pricer;
    auto none = core::pricer::fetch_market_data(pricer, Trade{false}, provider);
    EXPECT_EQ(text(none), "Invalid value error: Missing market data request");
    // The refusal happens before the provider is contacted.
    EXPECT_TRUE(provider.seen.empty());

    auto ok = core::pricer::fetch_market_data(pricer, Trade{true}, provider);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->base_currency, Currency::EUR);
    ASSERT_EQ(provider.seen.size(), 1u);
    ASSERT_TRUE(provider.seen[0].constructed_elements.has_value());
    EXPECT_FALSE(provider.seen[0].fixings.has_value());

    // The optional last argument receives the pricer's request and returns the one that is
    // actually sent. Adding a fixing here makes the provider fail.
    auto failed = core::pricer::fetch_market_data(pricer, Trade{true}, provider, [](MarketDataRequest r) {
        return std::move(r).with_fixings_request({{MarketIndex::SOFR, kRef, false}});
    });
    EXPECT_EQ(text(failed), "Not found error: no fixings here");
    ASSERT_EQ(provider.seen.size(), 2u);
    EXPECT_TRUE(provider.seen[1].constructed_elements.has_value());  // the extension keeps the pricer's parts
}

TEST(MarketDataRequest, BuildersReplaceAPart) {
    using core::marketdatahandling::marketdatarequests::FixingRequest;
    auto r = MarketDataRequest{}
                 .with_fixings_request({FixingRequest{MarketIndex::SOFR, kRef, false}})
                 .with_fixings_request({FixingRequest{MarketIndex::ESTR, kRef, true}});
    ASSERT_TRUE(r.fixings.has_value());
    // The second call replaced the first list instead of appending to it, so the SOFR fixing is
    // gone.
    ASSERT_EQ(r.fixings->size(), 1u);
    EXPECT_EQ((*r.fixings)[0].market_index, MarketIndex::ESTR);
    EXPECT_FALSE(r.fx || r.constructed_elements || r.pricer_configurations || r.calibration);
    auto e = MarketDataRequest{}.with_fx_request({});
    // An empty list still marks the part as requested, which is different from a part that was
    // never set.
    EXPECT_TRUE(e.fx.has_value() && e.fx->empty());
}

}  // namespace pricerstate_test
