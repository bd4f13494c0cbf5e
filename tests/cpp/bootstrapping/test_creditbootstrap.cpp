// Credit curves from configurations and CDS quotes: ordering, labels, sensitivities and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/creditcurvebootstrapper.hpp"

namespace creditbootstrap_test {

namespace {

using namespace marivel;
using marivel::testing::D;
using core::elements::curveelement::DiscountCurveElement;
using indices::marketindex::MarketIndex;
using quotes::quote::Quote;
using quotes::quote::QuoteInstrument;
using rates::bootstrapping::creditcurvebootstrapper::CreditCurveBootstrapper;
using rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;
using TU = time::enums::TimeUnit;

// A Thursday. It dates the quote store and is the first node of the discount curve, so it also
// comes out as the first date of the survival curves in the tests that use store().
const Date kRef = D("2025-03-20");
const MarketIndex kDisc = MarketIndex::other("DISC");
// The refusal messages below print this index as CREDIT:ACME, while one made with other(), such as
// NONE, appears under its bare name.
const MarketIndex kName = MarketIndex::credit("ACME");

// Sets the mid level alone, so the tests have to bootstrap at Level::Mid. The tenor is optional so
// that a quote without one can reach the bootstrapper and be refused there.
Quote cds(const std::string& id, std::optional<Period> tenor, double spread) {
    Quote q;
    q.details.identifier = id;
    q.details.instrument = QuoteInstrument::Cds;
    q.details.tenor = tenor;
    q.levels.mid = spread;
    return q;
}

// Builds a flat curve at 2.5%, continuously compounded on Actual365. At 2030-03-20, 1826 days on,
// the factor is exp(-0.025 * 1826 / 365), about 0.8824. Log-linear interpolation keeps the same
// forward rate between the nodes. Each call makes a fresh map, since its elements own their curves
// through unique_ptr.
std::unordered_map<MarketIndex, DiscountCurveElement> discount_curves() {
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<ad::dual::Dual>;
    // These dates stay put when a test moves its own reference date: the Saturday test starts two
    // days after the first node, and its 30Y swap runs well past the last one.
    std::vector<Date> dates = {kRef, D("2030-03-20"), D("2040-03-20")};
    std::vector<ad::dual::Dual> dfs;
    for (const Date& d : dates)
        dfs.push_back(ad::dual::Dual::constant(std::exp(-0.025 * time::daycounter::year_fraction(DayCounter::Actual365, kRef, d))));
    auto c = DF::new_(dates, dfs, DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear, true);
    std::unordered_map<MarketIndex, DiscountCurveElement> out;
    out.emplace(kDisc, DiscountCurveElement(kDisc, std::make_unique<DF>(std::move(*c))));
    return out;
}

// A valid baseline that the tests alter one field at a time. Recovery 0.4 is where the 0.6 (one
// minus recovery) in the expected sensitivity comes from, so the two must change together.
CreditCurveConfiguration config(std::vector<std::string> quotes) {
    CreditCurveConfiguration c;
    c.market_index = kName;
    c.currency = currencies::currency::Currency::USD;
    c.discount_index = kDisc;
    c.recovery = 0.4;
    c.quotes = std::move(quotes);
    return c;
}

// Holds good and bad quotes side by side. A bad one does no harm until a configuration lists its
// identifier, which lets each test choose its fault by name.
quotes::quotestore::QuoteStore store() {
    quotes::quotestore::QuoteStore s(kRef);
    s.add_quote(cds("CDS_ACME_1Y", Period(1, TU::Years), 0.005));
    s.add_quote(cds("CDS_ACME_3Y", Period(3, TU::Years), 0.008));
    s.add_quote(cds("CDS_ACME_5Y", Period(5, TU::Years), 0.011));
    s.add_quote(cds("CDS_ACME_ZERO", Period(2, TU::Years), 0.0));
    s.add_quote(cds("CDS_ACME_NEG", Period(4, TU::Years), -0.002));
    s.add_quote(cds("CDS_ACME_NOTENOR", std::nullopt, 0.01));
    s.add_quote(cds("CDS_ACME_NAN", Period(2, TU::Years), std::numeric_limits<double>::quiet_NaN()));
    s.add_quote(cds("CDS_ACME_INF", Period(2, TU::Years), std::numeric_limits<double>::infinity()));
    // Same tenor as CDS_ACME_5Y, so listing both gives two pillars on one date.
    s.add_quote(cds("CDS_ACME_5Y_B", Period(5, TU::Years), 0.012));
    return s;
}

// A curve copied out as plain numbers. dates and values start with the reference date, while
// labels and sens cover the pillars alone, so labels[i] and sens[i] belong to values[i + 1]. In
// sens[i][j], i is the pillar whose survival moves and j the quote that moves it, both in maturity
// order.
struct Survival {
    std::vector<Date> dates;
    std::vector<double> values;
    std::vector<std::string> labels;
    std::vector<std::vector<double>> sens;
};

// Bootstraps one configuration against the shared store and flattens the result. The checks are
// EXPECT because gtest's fatal ASSERT needs a function returning void.
Survival run(const CreditCurveConfiguration& c) {
    CreditCurveBootstrapper b{{c}};
    auto r = b.bootstrap(store(), quotes::quote::Level::Mid, discount_curves());
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    Survival s;
    auto it = r->find(kName);
    EXPECT_NE(it, r->end());
    EXPECT_EQ(it->second.recovery, 0.4);
    auto curve = it->second.curve();
    // Kept in a named variable so that what nodes() returns outlives the loop; before C++23 a
    // range-for over *curve->nodes() would not keep such a temporary alive.
    const auto nodes = curve->nodes();
    for (const auto& [d, v] : *nodes) {
        s.dates.push_back(d);
        s.values.push_back(v.value());
    }
    s.labels = *curve->pillar_labels();
    s.sens = *curve->ift_sensitivities();
    return s;
}

TEST(CreditBootstrap, QuoteOrderDoesNotMatterAndLabelsFollowTheirQuotes) {
    const Survival sorted = run(config({"CDS_ACME_1Y", "CDS_ACME_3Y", "CDS_ACME_5Y"}));
    const Survival shuffled = run(config({"CDS_ACME_5Y", "CDS_ACME_1Y", "CDS_ACME_3Y"}));
    EXPECT_EQ(sorted.dates, (std::vector<Date>{kRef, D("2026-03-20"), D("2028-03-20"), D("2030-03-20")}));
    EXPECT_EQ(sorted.dates, shuffled.dates);
    // Exact equality on doubles: listing the quotes in another order must leave the solved numbers
    // identical to the last bit, not merely close.
    EXPECT_EQ(sorted.values, shuffled.values);
    EXPECT_EQ(sorted.sens, shuffled.sens);
    // Listed as 5Y, 1Y, 3Y, the labels must come back as 1Y, 3Y, 5Y. Sorting the dates without
    // moving the labels along would pass the checks above and fail here.
    EXPECT_EQ(shuffled.labels, (std::vector<std::string>{"CDS_ACME_1Y", "CDS_ACME_3Y", "CDS_ACME_5Y"}));
    EXPECT_EQ(sorted.values[0], 1.0);
    // Strictly decreasing, because all three spreads are positive and so each interval has a real
    // hazard.
    for (std::size_t k = 1; k < 4; ++k) EXPECT_LT(sorted.values[k], sorted.values[k - 1]);
}

TEST(CreditBootstrap, SensitivitiesAreSequentialForwardDifferences) {
    const Survival s = run(config({"CDS_ACME_1Y", "CDS_ACME_3Y", "CDS_ACME_5Y"}));
    ASSERT_EQ(s.sens.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            if (j > i) {
                EXPECT_EQ(s.sens[i][j], 0.0) << i << "," << j;  // a later maturity cannot move an earlier pillar
            } else if (j == i) {
                EXPECT_LT(s.sens[i][j], 0.0) << i;  // a wider spread lowers the survival at its maturity
            } else {
                EXPECT_NE(s.sens[i][j], 0.0) << i << "," << j;  // through the hazard of the earlier interval
            }
        }
    }
    // One quote: survival exp(-h T) and a 1 x 1 matrix near d exp(-s/(1-R) T)/ds.
    const Survival one = run(config({"CDS_ACME_3Y"}));
    ASSERT_EQ(one.sens.size(), 1u);
    ASSERT_EQ(one.sens[0].size(), 1u);
    // 1096 days over 360 gives t of about 3.044. With spread 0.008 the survival is near exp(-0.008
    // / 0.6 * 3.044), or 0.960, so the expected entry is about -4.87 with a tolerance of about
    // 0.25. The slack covers what the approximation ignores, such as discounting and quarterly
    // payment.
    const double t = time::daycounter::year_fraction(DayCounter::Actual360, kRef, D("2028-03-20"));
    EXPECT_NEAR(one.sens[0][0], -t / 0.6 * one.values[1], 0.05 * t / 0.6);
}

// On a Saturday the swaps start accruing on Monday and count survival from there, and premium dates on weekends
// roll: the implicit-function sensitivities still equal the survivals' central differences under re-stripping,
// under every interpolation (a spline's later pillar moves the earlier survivals too), to 30 years.
TEST(CreditBootstrap, SensitivitiesFromASaturdayAreCentralDifferences) {
    using math::interpolation::interpolator::Interpolator;
    const Date saturday = D("2025-03-22");
    const std::vector<std::tuple<std::string, int, double>> quoted = {
        {"CDS_ACME_1Y", 1, 0.005}, {"CDS_ACME_3Y", 3, 0.008}, {"CDS_ACME_5Y", 5, 0.011}, {"CDS_ACME_30Y", 30, 0.014}};
    for (const Interpolator interpolator : {Interpolator::LogLinear, Interpolator::Linear, Interpolator::CubicSpline}) {
        const std::string name(math::interpolation::interpolator::name(interpolator));
        // Re-strips the whole curve with quote number bumped shifted by h and returns the
        // survivals with their sensitivities. An index equal to quoted.size() matches no quote,
        // which gives the unshifted run.
        const auto survivals = [&](std::size_t bumped, double h) {
            // Dated on the Saturday instead of using store(), whose date is kRef; the pillars have
            // to be counted from the weekend date.
            quotes::quotestore::QuoteStore s(saturday);
            std::vector<std::string> ids;
            for (std::size_t j = 0; j < quoted.size(); ++j) {
                const auto& [id, years, spread] = quoted[j];
                s.add_quote(cds(id, Period(years, TU::Years), spread + (j == bumped ? h : 0.0)));
                ids.push_back(id);
            }
            CreditCurveConfiguration c = config(ids);
            c.interpolator = interpolator;
            CreditCurveBootstrapper b{{c}};
            auto r = b.bootstrap(s, quotes::quote::Level::Mid, discount_curves());
            EXPECT_TRUE(r.ok()) << r.error().to_string();
            auto curve = r->at(kName).curve();
            const auto nodes = curve->nodes();
            std::vector<double> out;
            for (const auto& [d, v] : *nodes) out.push_back(v.value());
            return std::pair{out, *curve->ift_sensitivities()};
        };
        const auto [base, sens] = survivals(quoted.size(), 0.0);
        const std::size_t n = quoted.size();
        ASSERT_EQ(sens.size(), n);
        // A tenth of a basis point. It is far below the smallest spread, 0.005, so the lowered
        // quotes stay positive and clear of the floor hazard. It is also large enough for the
        // division by 2e-5: solver noise of 1e-14 in a survival grows to just 5e-10, inside the
        // 1e-9 allowance below.
        const double h = 1e-5;
        for (std::size_t j = 0; j < n; ++j) {
            const auto up = survivals(j, h).first;
            const auto down = survivals(j, -h).first;
            for (std::size_t i = 0; i < n; ++i) {
                // i + 1 skips the reference date's node, which has no row in sens.
                const double bumped = (up[i + 1] - down[i + 1]) / (2.0 * h);
                EXPECT_NEAR(sens[i][j], bumped, 1e-5 * std::fabs(bumped) + 1e-9) << name << " " << i << "," << j;
                // A later quote moves an earlier survival only through a spline.
                if (j > i && interpolator != Interpolator::CubicSpline) EXPECT_EQ(sens[i][j], 0.0) << name;
                if (j > i && interpolator == Interpolator::CubicSpline) EXPECT_NE(sens[i][j], 0.0) << name;
            }
        }
    }
}

TEST(CreditBootstrap, NonPositiveSpreadsGiveAnAlmostFlatInterval) {
    // The zero spread's interval (to 2Y) and the negative one's (3Y to 4Y) keep hazard 1e-12. (The zero
    // spread comes first: its forward-difference bump must still be a spread some hazard can pay.)
    const Survival s = run(config({"CDS_ACME_NEG", "CDS_ACME_3Y", "CDS_ACME_ZERO"}));
    ASSERT_EQ(s.values.size(), 4u);
    // Sorted by maturity the pillars are 2Y, 3Y and 4Y. Two years at hazard 1e-12 take about 2e-12
    // off the survival, within the tolerance.
    EXPECT_NEAR(s.values[1], 1.0, 1e-11);
    // The 3Y swap has to recover three years of premium from the third year alone, as the first
    // two carry almost no default risk. Its hazard is therefore near 3 * 0.008 / 0.6 = 0.04, and
    // the survival near 0.96.
    EXPECT_LT(s.values[2], 0.99);
    // Dividing by the 3Y survival isolates the last interval from the drop before it.
    EXPECT_NEAR(s.values[3] / s.values[2], 1.0, 1e-11);
}

TEST(CreditBootstrap, RefusalsInTheirOrder) {
    struct Row {
        const char* name;
        CreditCurveConfiguration config;
        const char* error;
    };
    // Returns the baseline configuration after change has edited it. The parameter is auto because
    // each lambda passed in has its own type.
    auto with = [](std::vector<std::string> q, auto change) {
        CreditCurveConfiguration c = config(std::move(q));
        change(c);
        return c;
    };
    // For rows whose fault lies in the quote list itself.
    auto same = [](CreditCurveConfiguration&) {};
    const Row rows[] = {
        {"no discount curve", with({"CDS_ACME_1Y"}, [](auto& c) { c.discount_index = MarketIndex::other("NONE"); }),
         "credit curve CREDIT:ACME discounts on NONE, its discount_index, which no curve configuration provides: add "
         "one for NONE, or give the credit curve a configured curve as discount_index: Not found error: Discount curve "
         "NONE required by credit curve CREDIT:ACME"},
        {"other frequency", with({"CDS_ACME_1Y"}, [](auto& c) { c.premium_frequency = time::enums::Frequency::OtherFrequency; }),
         "Invalid value error: Credit curve CREDIT:ACME has premium frequency OtherFrequency, which has no tenor"},
        {"missing quote", with({"CDS_ACME_1Y", "CDS_NOPE"}, same),
         "credit curve CREDIT:ACME lists quote CDS_NOPE, which the quote store does not hold: add it to the QuoteStore, "
         "or leave it out of the configuration's quotes: Not found error: CDS quote CDS_NOPE"},
        {"no tenor", with({"CDS_ACME_NOTENOR"}, same), "Invalid value error: CDS quote CDS_ACME_NOTENOR has no tenor"},
        {"NaN spread", with({"CDS_ACME_NAN"}, same),
         "Invalid value error: CDS quote CDS_ACME_NAN has a spread that is not finite (NaN)"},
        {"infinite spread", with({"CDS_ACME_1Y", "CDS_ACME_INF"}, same),
         "Invalid value error: CDS quote CDS_ACME_INF has a spread that is not finite (inf)"},
        {"no quotes", with({}, same), "Invalid value error: Credit curve CREDIT:ACME has no quotes"},
        {"duplicate maturity", with({"CDS_ACME_5Y", "CDS_ACME_1Y", "CDS_ACME_5Y_B"}, same),
         "Invalid value error: Credit curve CREDIT:ACME has duplicate pillar maturities"},
        // Refused before anything else, naming the curve: at recovery 1 no hazard prices a quote, and the strip's
        // bisection would fail naming neither.
        {"recovery one", with({"CDS_ACME_1Y"}, [](auto& c) { c.recovery = 1.0; }),
         "Invalid value error: Credit curve CREDIT:ACME recovery must be in [0, 1), got 1"},
        {"recovery above one", with({"CDS_ACME_1Y"}, [](auto& c) { c.recovery = 1.5; }),
         "Invalid value error: Credit curve CREDIT:ACME recovery must be in [0, 1), got 1.5"},
        {"negative recovery", with({"CDS_ACME_1Y"}, [](auto& c) { c.recovery = -0.1; }),
         "Invalid value error: Credit curve CREDIT:ACME recovery must be in [0, 1), got -0.1"},
        {"NaN recovery before a missing discount curve", with({"CDS_NOPE"}, [](auto& c) {
             // NaN compares false with everything, so a test written as below 0 or at least 1
             // would let it through. This row also lists an absent quote and an absent discount
             // curve, and the recovery message must still win.
             c.recovery = std::nan("");
             c.discount_index = MarketIndex::other("NONE");
         }),
         "Invalid value error: Credit curve CREDIT:ACME recovery must be in [0, 1), got NaN"},
    };
    for (const Row& row : rows) {
        // A valid curve first: a failure later in the run discards it.
        CreditCurveConfiguration good = config({"CDS_ACME_1Y"});
        // A different index from the row's curve, so the two configurations do not clash and the
        // error can come from the second alone.
        good.market_index = MarketIndex::credit("GOOD");
        CreditCurveBootstrapper b{{good, row.config}};
        auto r = b.bootstrap(store(), quotes::quote::Level::Mid, discount_curves());
        ASSERT_FALSE(r.ok()) << row.name;
        // Compares the whole text, so rewording a message in the bootstrapper means editing its
        // row here.
        EXPECT_EQ(r.error().to_string(), row.error) << row.name;
    }
    // No configurations at all is a success with an empty map, unlike a configuration with no
    // quotes, which is refused above.
    CreditCurveBootstrapper none{{}};
    auto empty = none.bootstrap(store(), quotes::quote::Level::Mid, discount_curves());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(CreditBootstrap, SurvivalsAndSpreadsAreTapeInputs) {
    // Recording has to be on before the bootstrap runs, since the has_node checks look for what
    // was put on the tape during it.
    ad::tape::start_recording_fwd();
    CreditCurveBootstrapper b{{config({"CDS_ACME_1Y", "CDS_ACME_3Y"})}};
    auto r = b.bootstrap(store(), quotes::quote::Level::Mid, discount_curves());
    ASSERT_TRUE(r.ok());
    auto curve = r->at(kName).curve();
    const auto nodes = curve->nodes();
    const auto pillars = curve->pillars();
    // Two pillars for two quotes; the reference date is not one of them.
    ASSERT_EQ(pillars->size(), 2u);
    // This loop includes the reference date, so its survival of 1 must be on the tape as well.
    for (const auto& [d, v] : *nodes) EXPECT_TRUE(v.has_node()) << d.to_string();
    for (const auto& [label, v] : *pillars) EXPECT_TRUE(v->has_node()) << label;
    ad::tape::stop_recording_fwd();
}

}  // namespace

}  // namespace creditbootstrap_test
