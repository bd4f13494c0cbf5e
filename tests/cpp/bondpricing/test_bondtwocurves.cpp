// A EUR floating-rate bond on bootstrapped curves (ESTR from overnight swaps, EURIBOR 6M on ESTR) valued
// through the market view: every quote sensitivity against a central difference of re-bootstrapping. And the
// fixed-rate bond of the frame tests on a curve made from discount-factor quotes by a pricing context.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bondpricing/bond_fixture.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"

namespace {
using namespace marivel;
using marivel::testing::D;
using marivel::testing::bonds::kRef;
using core::marketdatahandling::marketview::MarketView;
using core::pricingcontext::PricingContext;
using core::request::Request;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using pricers::fixedincome::bondpricer::BondPricer;
using pricers::fixedincome::bondpricer::evaluate_bond;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
namespace ba = pricers::fixedincome::bondanalytics;

// The id is split at underscores by QuoteDetails::parse, and its prefix also picks the curve the
// quote belongs to. Rates are decimals, so 0.0281 is 2.81 %.
struct Quoted {
    std::string id;
    double rate;
};
// The position in this list is what context() and the sensitivity test use to name a quote, so the
// order may change freely as long as ids starting with OIS are ESTR quotes and the rest EURIBOR 6M
// ones.
const std::vector<Quoted> kQuotes = {
    {"OIS_EUR_ESTR_6M", 0.0281},        {"OIS_EUR_ESTR_1Y", 0.0268},        {"OIS_EUR_ESTR_2Y", 0.0251},
    {"OIS_EUR_ESTR_3Y", 0.0246},        {"OIS_EUR_ESTR_5Y", 0.0249},        {"Swap_EUR_EURIBOR6M_2Y", 0.0279},
    {"Swap_EUR_EURIBOR6M_3Y", 0.0272},  {"Swap_EUR_EURIBOR6M_5Y", 0.0273},
};

// Builds and bootstraps a fresh context with quote number bumped shifted by h, an absolute change
// in the rate. The default index is one past the end, so it matches no quote and gives the
// unshifted market.
PricingContext context(std::size_t bumped = kQuotes.size(), double h = 0.0) {
    quotes::quotestore::QuoteStore store(kRef);
    CurveConfiguration estr, eur;
    estr.market_index = MarketIndex::ESTR;
    eur.market_index = MarketIndex::EURIBOR6m;
    for (std::size_t i = 0; i < kQuotes.size(); ++i) {
        quotes::quote::Quote q;
        auto details = quotes::quote::QuoteDetails::parse(kQuotes[i].id, '_');
        // An ASSERT would not compile here, because gtest's fatal assertions return void and this
        // function returns a context. A bad id is therefore reported with its text and the run
        // goes on.
        EXPECT_TRUE(details.ok()) << kQuotes[i].id;
        q.details = *details;
        // With i == bumped and h = 1e-5, the first quote goes from 0.0281 to 0.02811; the others
        // keep their level.
        q.levels.mid = kQuotes[i].rate + (i == bumped ? h : 0.0);
        store.add_quote(q);
        (kQuotes[i].id.rfind("OIS", 0) == 0 ? estr : eur).quotes.push_back(kQuotes[i].id);
    }
    // The EURIBOR curve is listed before the ESTR curve that discounts its swaps, so initialize()
    // has to succeed without the caller sorting the curves by dependency.
    auto ctx = PricingContext::new_()
                   .with_quote_store(store)
                   .with_curve_configurations({eur, estr})
                   .with_csa_policy({MarketIndex::ESTR, Currency::EUR});
    // The curves are bootstrapped before the context is returned, so callers can open a market
    // view on it at once.
    auto s = ctx.initialize();
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return ctx;
}

// Six semiannual EURIBOR 6M coupons plus 10 bp on 100, then the principal.
instruments::fixedincome::fixedratebond::FixedRateBondTrade<ad::dual::Dual> frn() {
    using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
    // The trade type is the fixed-rate one, but its leg holds floating coupons; the leg's forward
    // index tells the pricer which curve projects them.
    instruments::fixedincome::fixedratebond::FixedRateBondTrade<ad::dual::Dual> t;
    auto& leg = t.bond.leg;
    leg.currency_ = Currency::EUR;
    leg.forward_index = MarketIndex::EURIBOR6m;
    time::date::Date start = kRef;
    for (int i = 1; i <= 6; ++i) {
        // Each end is counted from kRef and not from the previous end: i = 3 gives 18 months, i =
        // 6 the maturity at 36 months.
        time::date::Date end = kRef.add_months(6 * i);
        leg.cashflows.push_back(
            FloatingRateCoupon<ad::dual::Dual>(MarketIndex::EURIBOR6m, start, end, end, 100.0, ad::dual::Dual::constant(0.001)));
        // Chains the periods without gaps. After the last pass start holds the maturity, which the
        // redemption below uses as its payment date.
        start = end;
    }
    leg.cashflows.push_back(instruments::cashflows::cashflowtype::Redemption<ad::dual::Dual>{ad::dual::Dual::constant(100.0), start});
    t.bond.identifier = "FRN";
    t.bond.currency = Currency::EUR;
    // The anchor fixes a spread of 20 bp over the curve. Together with the identifier it gives the
    // label FRN.ZSpread that the sensitivity test expects.
    t.pricing_anchor = BondPricingAnchor::z_spread(0.002);
    return t;
}

// Values the note from scratch on the given context, asking for the price alone. A failed
// valuation yields NaN, which makes every later comparison on the difference quotient fail instead
// of passing by chance.
double price(const PricingContext& ctx) {
    auto view = MarketView::base(ctx);
    auto r = evaluate_bond(BondPricer(marivel::testing::bonds::policy(MarketIndex::ESTR, Currency::EUR)), frn(),
                           {Request::value()}, view);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r ? *r->price : std::nan("");
}

// Compares the exposures of a single valuation with full revaluations. Each quote costs two new
// contexts, so the difference includes the indirect effect of an ESTR quote on the EURIBOR curve
// bootstrapped over it.
TEST(BondTwoCurves, QuoteSensitivitiesMatchReBootstrapping) {
    const auto ctx = context();
    auto view = MarketView::base(ctx);
    auto r = evaluate_bond(BondPricer(marivel::testing::bonds::policy(MarketIndex::ESTR, Currency::EUR)), frn(),
                           {Request::value(), Request::sensitivities()}, view);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto& s = *r->sensitivities;
    // A tenth of a basis point. The error of a central difference shrinks with the square of h,
    // while rounding noise grows as h gets smaller.
    const double h = 1e-5;
    std::size_t moved = 0;
    for (std::size_t i = 0; i < kQuotes.size(); ++i) {
        // For the first quote this is the price at 0.02811 less the price at 0.02809, divided by
        // 2e-5: a price change per unit of rate, the same unit as the reported exposure.
        const double fd = (price(context(i, h)) - price(context(i, -h))) / (2 * h);
        double ad = 0.0;
        bool found = false;
        // Keys and exposures are parallel arrays, so the position of the label gives the exposure.
        // Without a match ad stays at zero.
        for (std::size_t k = 0; k < s.instrument_keys.size(); ++k)
            if (s.instrument_keys[k] == kQuotes[i].id) {
                ad = s.exposure[k];
                found = true;
            }
        // A quote may be absent from the report only if repricing shows practically no effect, as
        // can happen for tenors past the three-year maturity.
        EXPECT_TRUE(found || std::abs(fd) < 1e-6) << kQuotes[i].id;
        // The tolerance is relative for large values and absolute for small ones: a difference of
        // -250 allows 0.025, one of 0.2 allows 1e-4.
        EXPECT_NEAR(ad, fd, 1e-4 * std::max(1.0, std::abs(fd))) << kQuotes[i].id;
        moved += std::abs(fd) > 1e-3;
    }
    EXPECT_GE(moved, 4u);  // both curves move the price
    // The spread's own exposure comes after those of the curve quotes, so back() is enough to find
    // it.
    EXPECT_EQ(s.instrument_keys.back(), "FRN.ZSpread");
    // Labels are reported once each.
    for (std::size_t a = 0; a < s.instrument_keys.size(); ++a)
        for (std::size_t b = a + 1; b < s.instrument_keys.size(); ++b) EXPECT_NE(s.instrument_keys[a], s.instrument_keys[b]);
}

}  // namespace

namespace {

// The flat 4% curve of the bond fixture, this time from discount-factor quotes through a pricing context.
TEST(BondQuotedCurve, DiscountFactorQuotesGiveTheFlatCurveValuesAndLabels) {
    quotes::quotestore::QuoteStore store(kRef);
    CurveConfiguration sofr;
    sofr.market_index = MarketIndex::SOFR;
    // The quotes below are computed on days / 365, so the curve must measure time the same way for
    // a flat 4 % to hold between the quoted dates as well.
    sofr.day_counter = time::daycounter::DayCounter::Actual365;
    for (int y = 1; y <= 6; ++y) {
        const time::date::Date d = kRef.add_months(12 * y);
        // The date is the last part of the id and so sets the maturity of the quote. The check at
        // the end of the test rebuilds this same string, so both must be changed together.
        const std::string id = "DiscountFactor_USD_SOFR_" + d.to_string();
        auto details = quotes::quote::QuoteDetails::parse(id, '_');
        ASSERT_TRUE(details.ok()) << id << ": " << details.error().to_string();
        quotes::quote::Quote q;
        q.details = *details;
        // A continuously compounded 4 %: a date 365 days out is quoted at exp(-0.04), about
        // 0.9608.
        q.levels.mid = std::exp(-0.04 * (d - kRef) / 365.0);
        store.add_quote(q);
        sofr.quotes.push_back(id);
    }
    auto ctx = PricingContext::new_()
                   .with_quote_store(store)
                   .with_curve_configurations({sofr})
                   .with_csa_policy({MarketIndex::SOFR, Currency::USD});
    ASSERT_TRUE(ctx.initialize().ok());
    auto view = MarketView::base(ctx);
    auto trade = marivel::testing::bonds::five_year_bond(BondPricingAnchor::z_spread(0.01));
    auto r = evaluate_bond(BondPricer(marivel::testing::bonds::policy()), trade,
                           {Request::value(), Request::yield_to_maturity(), Request::modified_duration(),
                            Request::sensitivities()},
                           view);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The curve's 4 % and the 1 % spread add up in the exponent, so each flow is discounted at 5
    // %. The second sum weights each present value by its time, and its ratio to the first is the
    // duration.
    double expected = 0.0, weighted = 0.0;
    auto flows = ba::remaining_cashflows(trade.bond.leg, kRef);
    for (const auto& c : *flows) {
        const double t = (c.payment_date - kRef) / 365.0;
        expected += c.amount.value() * std::exp(-0.05 * t);
        weighted += t * c.amount.value() * std::exp(-0.05 * t);
    }
    EXPECT_NEAR(*r->price / expected, 1.0, 1e-12);
    // The yield equals 4 % + 1 % exactly because it is expressed with the continuous compounding
    // and days / 365 of the sums above; another convention would give another number.
    EXPECT_NEAR(*r->yield_to_maturity, 0.05, 1e-10);
    EXPECT_NEAR(*r->modified_duration, weighted / expected, 1e-9);
    const auto& s = *r->sensitivities;
    EXPECT_EQ(s.instrument_keys.back(), "BOND.ZSpread");
    // Differentiating exp(-(0.04 + z) t) in z brings down -t, so the spread exposure is minus
    // duration times price.
    EXPECT_NEAR(s.exposure.back() / (-*r->modified_duration * *r->price), 1.0, 1e-9);
    // Every quote the bond's cashflows fall on carries an exposure; the sixth year lies beyond maturity.
    for (int y = 1; y <= 5; ++y) {
        const std::string id = "DiscountFactor_USD_SOFR_" + kRef.add_months(12 * y).to_string();
        bool found = false;
        for (std::size_t k = 0; k < s.instrument_keys.size(); ++k)
            if (s.instrument_keys[k] == id) {
                found = true;
                // These exposures are to discount factors and not to rates, hence the positive
                // sign: a higher factor makes the flow on that date worth more.
                EXPECT_GT(s.exposure[k], 0.0) << id;
            }
        EXPECT_TRUE(found) << id;
    }
}

}  // namespace
