// The Newton solve of one curve and its quote sensitivities, over small instrument sets whose curves are
// known in closed form.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "math/linalg.hpp"
#include "rates/bootstrapping/newtonbootstrap.hpp"
#include "rates/bootstrapping/quotesensitivities.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"

namespace newtonbootstrap_test {

namespace {

using namespace marivel;
using marivel::testing::D;
using rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;
using rates::bootstrapping::newtonbootstrap::bootstrap_curve;
using rates::bootstrapping::newtonbootstrap::CalibrationSet;
using rates::bootstrapping::newtonbootstrap::CurveMap;
using rates::bootstrapping::newtonbootstrap::CurveSettings;
using rates::bootstrapping::newtonbootstrap::SnapshotMap;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;
using Interp = math::interpolation::interpolator::Interpolator;

// The day every curve here starts from, where its discount factor is 1. Pillars must lie after it,
// since the zero-rate residual divides by the time from this date.
const Date kRef = D("2025-01-02");
constexpr DayCounter kDc = DayCounter::Actual365;

// Time in years from kRef, as days over 365. 2026-01-02 is 365 days on and gives exactly 1, while
// 2027-01-04 is 732 days on and gives about 2.0055.
double yf(Date d) { return time::daycounter::year_fraction(kDc, kRef, d); }

// Instruments whose residual is computed by a function of the market and the instrument's position.
struct FnSet final : CalibrationSet {
    // labels, dates and quotes are parallel: entry i of each describes instrument i. The size
    // comes from dates alone, so the other two must be at least as long.
    std::vector<std::string> labels;
    std::vector<Date> dates;
    std::vector<double> quotes;
    // Must be set before a solve, because calling an empty std::function throws. It holds its own
    // copies of what it reads, so editing quotes or labels later changes what the set reports but
    // not how it prices.
    std::function<Result<double>(const CurveMap&, std::size_t)> residual_fn;
    // Derivative of a residual with respect to its own quote. It is -1 because the zero-rate
    // residuals are a model rate minus the quote.
    double sensitivity = -1.0;

    std::size_t size() const override { return dates.size(); }
    const std::string& label(std::size_t i) const override { return labels[i]; }
    Date pillar_date(std::size_t i) const override { return dates[i]; }
    double quote_value(std::size_t i) const override { return quotes[i]; }
    // The date argument is ignored, as the residual functions measure time from kRef. A failure
    // gets the instrument's label in front, which the missing-curve test below compares word for
    // word.
    Result<double> residual(std::size_t i, const CurveMap& curves, Date) const override {
        auto r = residual_fn(curves, i);
        if (!r) return std::move(r).error().context(format("pricing calibration instrument '{}'", labels[i]));
        return r;
    }
    // One entry per instrument, the same for each. By the implicit function theorem a factor moves
    // by -(1/J) times this value: with residual -ln(x)/t - q, J is -1/(t x), so dx/dq = -t x, the
    // closed form the first test checks.
    Result<std::vector<double>> quote_sensitivities(const CurveMap&, Date) const override {
        return std::vector<double>(size(), sensitivity);
    }
};

Result<double> df_of(const CurveMap& curves, const MarketIndex& index, Date d) {
    auto it = curves.find(index);
    // An absent curve becomes an error that travels back through the residual and the solve,
    // instead of a dereference of the end iterator.
    if (it == curves.end()) return MVError::not_found(format("Missing curve {}", index));
    return it->second->discount_factor(d);
}

// Continuously compounded zero rates of the product of the curve of `own` and, when given, of `parent`.
FnSet zero_set(const MarketIndex& own, std::optional<MarketIndex> parent, std::vector<std::string> labels,
               std::vector<Date> dates, std::vector<double> quotes) {
    FnSet s;
    // The arguments are moved into the set first, so the lambda below has to copy from s.dates and
    // s.quotes; the parameters are already emptied by then.
    s.labels = std::move(labels);
    s.dates = std::move(dates);
    s.quotes = std::move(quotes);
    s.residual_fn = [own, parent, dates = s.dates, quotes = s.quotes](const CurveMap& curves,
                                                                   std::size_t i) -> Result<double> {
        MV_TRY(double df, df_of(curves, own, dates[i]));
        // With a parent, the quote fixes the product of both curves, so the own curve carries just
        // the difference. A quote of 0.03 at one year over a parent at 0.02 solves to
        // exp(-0.03)/exp(-0.02) = exp(-0.01), about 0.99.
        if (parent) {
            MV_TRY(double p, df_of(curves, *parent, dates[i]));
            df *= p;
        }
        // Zero exactly when the product equals exp(-q t). A NaN quote makes this NaN for every
        // trial curve, which the error tests rely on.
        return -std::log(df) / yf(dates[i]) - quotes[i];
    };
    return s;
}

// All curves share the reference date and day count, so the times of parents and children line up.
// Log-linear is the default, which makes a factor between two pillars depend on those two alone.
CurveSettings settings(MarketIndex index, Interp interp = Interp::LogLinear) {
    return CurveSettings{std::move(index), kRef, kDc, interp};
}

const MarketIndex kA = MarketIndex::other("A");
const MarketIndex kB = MarketIndex::other("B");
const MarketIndex kC = MarketIndex::other("C");
// In ascending order, at about 0.496, 1, 2.005 and 5.003 years. Parent curves use these same
// pillars, so column k of a parent block belongs to date k.
const std::vector<Date> kDates = {D("2025-07-02"), D("2026-01-02"), D("2027-01-04"), D("2030-01-02")};

// Both residuals read the two pillars in one proportion: (df1 + df2 - level) times 1 and 2.
FnSet alike_set(double level) {
    // Used for its labels, dates and quotes; the residual it brings is replaced below.
    FnSet s = zero_set(kA, std::nullopt, {"a1", "a2"}, {D("2026-01-02"), D("2027-01-04")}, {0.0, 0.0});
    s.residual_fn = [level](const CurveMap& curves, std::size_t i) -> Result<double> {
        MV_TRY(double d1, df_of(curves, kA, D("2026-01-02")));
        MV_TRY(double d2, df_of(curves, kA, D("2027-01-04")));
        // The Jacobian rows are (1, 1) and (2, 2) at any trial curve, so the matrix is singular
        // everywhere. The level decides when that is noticed: with both factors starting at 0.99,
        // 1.98 makes the residuals vanish at once, while 1.9 leaves 0.08 and 0.16 and needs a
        // step.
        return (d1 + d2 - level) * static_cast<double>(i + 1);
    };
    return s;
}

TEST(NewtonBootstrap, SolvesEachInterpolatorAndGivesOwnSensitivities) {
    const std::vector<double> q = {0.021, 0.0235, 0.027, 0.031};
    // The instruments read the curve at its pillars, where each interpolator returns the pillar's
    // own factor, so one closed form serves all three.
    for (Interp interp : {Interp::Linear, Interp::LogLinear, Interp::CubicSpline}) {
        FnSet set = zero_set(kA, std::nullopt, {"a1", "a2", "a3", "a4"}, kDates, q);
        auto curve = bootstrap_curve(settings(kA, interp), set, {}, {});
        ASSERT_TRUE(curve.ok()) << curve.error().to_string();
        // Four pillars give five factors: the first is the fixed 1 at the reference date, so
        // pillar j sits at index j + 1. The sensitivity rows have no such entry and are indexed by
        // j directly.
        ASSERT_EQ(curve->discount_factors().size(), 5u);
        EXPECT_EQ(curve->discount_factors()[0], 1.0);
        const auto& s = *curve->ift_sensitivities();
        ASSERT_EQ(s.size(), 4u);
        for (std::size_t j = 0; j < 4; ++j) {
            // For the second pillar t is 1 and q is 0.0235, so the factor is exp(-0.0235), about
            // 0.97677, and its sensitivity to its own quote is about -0.97677.
            const double x = std::exp(-q[j] * yf(kDates[j]));
            EXPECT_NEAR(curve->discount_factors()[j + 1], x, 1e-14);
            ASSERT_EQ(s[j].size(), 4u);
            // Each pillar's factor moves with its own quote only: d exp(-q t)/dq = -t exp(-q t).
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_NEAR(s[j][k], j == k ? -yf(kDates[j]) * x : 0.0, 1e-8) << j << "," << k;
        }
        EXPECT_EQ(*curve->pillar_labels(), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
        ASSERT_EQ(curve->pillar_values_field()->size(), 4u);
        EXPECT_EQ((*curve->pillar_values_field())[2].value(), 0.027);
    }
}

TEST(NewtonBootstrap, OutputDiscountFactorsCarryTheSensitivitiesOnTheTape) {
    FnSet set = zero_set(kA, std::nullopt, {"a1", "a2", "a3", "a4"}, kDates, {0.02, 0.025, 0.03, 0.032});
    // Recording has to be on before the solve, so that the quotes and the output factors it
    // creates are tied together on the tape.
    ad::tape::start_recording_fwd();
    auto curve = bootstrap_curve(settings(kA), set, {}, {});
    ASSERT_TRUE(curve.ok());
    const auto& out = *curve->output_discount_factors();
    const auto& q = *curve->pillar_values_field();
    const auto& s = *curve->ift_sensitivities();
    // One sweep from a weighted sum of the factors: each quote's adjoint is the weighted column sum.
    ad::dual::Dual total = ad::dual::Dual::constant(0.0);
    // Weights 1 to 4 differ, so a sensitivity attached to the wrong pillar would change the sums.
    // For the quote 0.025 at one year the adjoint is close to 2 * -exp(-0.025), about -1.9506.
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(out[j + 1].value(), curve->discount_factors()[j + 1]);
        total = total + static_cast<double>(j + 1) * out[j + 1];
    }
    // The sweep fills the adjoints, so it must run before any quote's adjoint is read.
    ASSERT_TRUE(total.backward_to_mark().ok());
    for (std::size_t k = 0; k < 4; ++k) {
        double expected = 0.0;
        for (std::size_t j = 0; j < 4; ++j) expected += static_cast<double>(j + 1) * s[j][k];
        auto adj = q[k].adjoint();
        ASSERT_TRUE(adj.ok());
        EXPECT_NEAR(ad::forward::primal(*adj), expected, 1e-14) << k;
    }
    // Recording is ended here so that the tests that follow in this process run without it.
    ad::tape::stop_recording_fwd();
}

// sign(x - a)|x - a|^p: Newton lands at a - (1/p - 1)(x - a) each step, so just above p = 1/2 the residual
// shrinks by a fixed small ratio per step and the step limit ends the solve.
FnSet slow_set(double p, double scale) {
    FnSet s;
    s.labels = {"slow"};
    s.dates = {D("2026-01-02")};
    s.quotes = {0.0};
    s.residual_fn = [p, scale](const CurveMap& curves, std::size_t) -> Result<double> {
        MV_TRY(double x, df_of(curves, kA, D("2026-01-02")));
        // Each step crosses the root at 0.5, so the distance changes sign every time; copysign
        // keeps the residual odd and defined on both sides.
        const double d = x - 0.5;
        // The scale cancels in residual over slope, so it leaves the path of the iterates
        // unchanged and just places the residuals relative to the acceptance limit.
        return scale * std::copysign(std::pow(std::fabs(d), p), d);
    };
    return s;
}

TEST(NewtonBootstrap, StepLimitKeepsOnlyAnIterateThatReprices) {
    // Residual about 7e-8 at the start: shrinks to about 5e-9 after 200 steps with p = 0.5066 (kept), to
    // about 4.7e-8 with p = 0.501 (refused).
    FnSet kept = slow_set(0.5066, 1e-7);
    auto curve = bootstrap_curve(settings(kA), kept, {}, {});
    ASSERT_TRUE(curve.ok()) << curve.error().to_string();
    const double x = curve->discount_factors()[1];
    EXPECT_GT(std::fabs(x - 0.5), 1e-4);  // the last iterate, not the root
    // Rebuilds the residual of the returned iterate, about 4.8e-9. The two bounds show that it was
    // accepted for being under 1e-8, not for having converged to 1e-12.
    const double r = 1e-7 * std::pow(std::fabs(x - 0.5), 0.5066);
    EXPECT_LE(r, 1e-8);
    EXPECT_GT(r, 1e-12);

    FnSet refused = slow_set(0.501, 1e-7);
    auto failed = bootstrap_curve(settings(kA), refused, {}, {});
    ASSERT_FALSE(failed.ok());
    const std::string text = failed.error().to_string();
    // The context names the curve and the instruments it reprices worst; the solver's own message follows.
    EXPECT_EQ(text.rfind("bootstrapping curve A: largest residual at slow (", 0), 0u) << text;
    // The expected text stops after seven zeros because the remaining digits of a residual near
    // 4.7e-8 depend on the exact iterate.
    EXPECT_NE(text.find("): Solver error: Curve A did not converge after 200 Newton steps (largest residual "
                        "0.0000000"),
              std::string::npos)
        << text;
    // The label slow does not name a rate instrument and its quote is 0, so no percentage hint may
    // appear.
    EXPECT_EQ(text.find("percentages"), std::string::npos) << text;

    // A rate quote above 1 is most likely a percentage: the failure says so. Prices and factors are not judged.
    for (const auto& [label, quote, hinted] : {std::tuple{"swap_EUR_EURIBOR6M_5Y", 2.85, true},
                                               std::tuple{"OIS_EUR_ESTR_1Y", -1.5, true},
                                               std::tuple{"swap_EUR_EURIBOR6M_5Y", 0.0285, false},
                                               std::tuple{"fixedratebond_EUR_ESTR_7Y", 101.5, false},
                                               std::tuple{"fixedratebond_EUR_ESTR_7Y_Annual_0.03_AnchorYield", 2.6, true},
                                               std::tuple{"fixedratebond_EUR_ESTR_7Y_Annual_0.03_AnchorPrice", 101.5, false},
                                               std::tuple{"future_USD_SOFR_H27", 97.5, false}}) {
        // The residual reads neither label nor quote, so each case fails in the same way and the
        // hint depends on those two alone. The cases show that the quote's size counts whatever
        // its sign, and that a bond counts as a rate when its label ends in AnchorYield but not in
        // AnchorPrice.
        FnSet quoted = slow_set(0.501, 1e-7);
        quoted.labels = {label};
        quoted.quotes = {quote};
        auto r = bootstrap_curve(settings(kA), quoted, {}, {});
        ASSERT_FALSE(r.ok()) << label;
        const std::string t = r.error().to_string();
        EXPECT_EQ(t.find(format("its rate quotes look like percentages ({} = {}): give rates as decimals", label,
                                quote)) != std::string::npos,
                  hinted)
            << t;
    }
}

TEST(NewtonBootstrap, ErrorsEndTheBootstrap) {
    // The set is built by a function so that each row can alter its residual or labels. The error
    // is compared in full, so a change in wording or in the order of the contexts fails the row.
    struct Row {
        const char* name;
        std::function<FnSet()> make;
        const char* error;
    };
    const Row rows[] = {
        {"shared pillar time",
         [] {
             // The last two instruments have the same date and quote. The pillar time is what is
             // refused, before any pricing, so equal quotes do not excuse it.
             return zero_set(kA, std::nullopt, {"a1", "a2", "a3"}, {D("2026-01-02"), D("2027-01-04"), D("2027-01-04")},
                             {0.02, 0.03, 0.03});
         },
         "Invalid value error: Calibration instruments 'a2' and 'a3' of curve A share a pillar time"},
        {"pillar before the reference date",
         [] {
             return zero_set(kA, std::nullopt, {"a1", "a2"}, {D("2026-01-02"), D("2024-01-02")}, {0.02, 0.03});
         },
         "Invalid value error: Calibration instrument 'a2' of curve A has its pillar on or before the reference "
         "date"},
        {"pillar on the reference date",
         [] { return zero_set(kA, std::nullopt, {"a1", "a2"}, {kRef, D("2026-01-02")}, {0.02, 0.03}); },
         "Invalid value error: Calibration instrument 'a1' of curve A has its pillar on or before the reference "
         "date"},
        {"NaN quote",
         [] {
             // The second residual is NaN at every trial curve, so no Newton step can lower it.
             // The message names the quote itself as the cause, unlike the later row where the
             // quote is a number and only the pricing gives NaN.
             return zero_set(kA, std::nullopt, {"a1", "a2"}, {D("2026-01-02"), D("2027-01-04")}, {0.02, std::nan("")});
         },
         "bootstrapping curve A: largest residual at a2 (NaN); quote a2 is NaN, not a number to reprice: Solver "
         "error: Vector Newton step failed to improve residual"},
        {"missing curve",
         [] { return zero_set(kA, kB, {"a1"}, {D("2026-01-02")}, {0.02}); },
         "pricing calibration instrument 'a1': Not found error: Missing curve B"},
        {"singular Jacobian at the solution",
         [] {
             // Both residuals read the first pillar only and vanish at the start point.
             FnSet s = zero_set(kA, std::nullopt, {"a1", "a2"}, {D("2026-01-02"), D("2027-01-04")}, {0.0, 0.0});
             // The Jacobian is ((1, 0), (2, 0)): the zero second column means no quote moves the
             // second pillar, so the message names that pillar. With the factor starting at 0.99
             // the residuals are already zero, and the singular matrix is met when the
             // sensitivities are formed.
             s.residual_fn = [](const CurveMap& curves, std::size_t i) -> Result<double> {
                 MV_TRY(double df, df_of(curves, kA, D("2026-01-02")));
                 return (df - 0.99) * static_cast<double>(i + 1);
             };
             return s;
         },
         "bootstrapping curve A: no quote of curve A moves with its pillar at 2027-01-04 (of quote 'a2'): Solver "
         "error: Singular Jacobian"},
        {"two quotes alike at the solution",
         [] { return alike_set(1.98); },
         "bootstrapping curve A: quotes 'a1' and 'a2' of curve A move with its pillars alike (pillars 2026-01-02 and "
         "2027-01-04), so together they fix only one: Solver error: Singular Jacobian"},
        {"two quotes alike from the first step",
         [] { return alike_set(1.9); },
         "bootstrapping curve A: quotes 'a1' and 'a2' of curve A move with its pillars alike (pillars 2026-01-02 and "
         "2027-01-04), so together they fix only one: Solver error: Singular Jacobian"},
    };
    for (const Row& row : rows) {
        FnSet set = row.make();
        auto r = bootstrap_curve(settings(kA), set, {}, {});
        ASSERT_FALSE(r.ok()) << row.name;
        EXPECT_EQ(r.error().to_string(), row.error) << row.name;
    }
}

// Every road of a failed solve names the instrument repriced worst at its last iterate, and a rate quote above 1
// as a percentage, around the solver's own message.
TEST(NewtonBootstrap, EveryFailedSolveNamesItsWorstInstrumentAndPercentages) {
    // Shared by the rows below, each of which quotes the five-year swap at 2.73, above the limit
    // of 1 for a rate.
    const std::string hint =
        "its rate quotes look like percentages (swap_EUR_EURIBOR6M_5Y = 2.73): give rates as decimals, 0.03 for 3%";
    struct Row {
        const char* name;
        std::function<FnSet()> make;
        std::string error;
    };
    const Row rows[] = {
        {"a pivot that vanishes after the first step",
         [] {
             // Slope 1 above 0.9, flat at 0.3 below: the first step lands near 0.5, where the Jacobian is zero,
             // though it is not at the start point.
             FnSet s = zero_set(kA, std::nullopt, {"swap_EUR_EURIBOR6M_5Y"}, {D("2030-01-02")}, {2.73});
             // From a start at 0.99 the residual is 0.49 and the slope 1, so the step lands at
             // 0.5. The residual there is 0.3, lower than before, so the step stands; the function
             // is flat, so the next Jacobian is zero.
             s.residual_fn = [](const CurveMap& curves, std::size_t) -> Result<double> {
                 MV_TRY(double df, df_of(curves, kA, D("2030-01-02")));
                 return df > 0.9 ? df - 0.5 : 0.3;
             };
             return s;
         },
         "bootstrapping curve A: largest residual at swap_EUR_EURIBOR6M_5Y (0.3); " + hint +
             ": Solver error: Singular Jacobian"},
        {"a zero pivot with its reason",
         [] {
             // Labels and quotes can be replaced because this residual reads neither. The hint
             // lists the 2.73 quote and leaves out 0.0279, which is a plausible decimal rate.
             FnSet s = alike_set(1.9);
             s.labels = {"swap_EUR_EURIBOR6M_2Y", "swap_EUR_EURIBOR6M_5Y"};
             s.quotes = {0.0279, 2.73};
             return s;
         },
         "bootstrapping curve A: " + hint +
             ": quotes 'swap_EUR_EURIBOR6M_2Y' and 'swap_EUR_EURIBOR6M_5Y' of curve A move with its pillars alike "
             "(pillars 2026-01-02 and 2027-01-04), so together they fix only one: Solver error: Singular Jacobian"},
        {"a residual that is no number",
         [] {
             // The first instrument can be solved and the second never prices, so the worst
             // residual is the NaN one even though it cannot be ordered against a number.
             FnSet s = zero_set(kA, std::nullopt, {"ois_EUR_ESTR_1Y", "swap_EUR_EURIBOR6M_5Y"},
                                {D("2026-01-02"), D("2030-01-02")}, {0.02, 2.73});
             s.residual_fn = [](const CurveMap& curves, std::size_t i) -> Result<double> {
                 MV_TRY(double df, df_of(curves, kA, D("2026-01-02")));
                 return i == 0 ? -std::log(df) / yf(D("2026-01-02")) - 0.02 : std::nan("");
             };
             return s;
         },
         "bootstrapping curve A: largest residual at swap_EUR_EURIBOR6M_5Y (NaN); " + hint +
             ": Solver error: Vector Newton step failed to improve residual"},
    };
    for (const Row& row : rows) {
        FnSet set = row.make();
        auto r = bootstrap_curve(settings(kA), set, {}, {});
        ASSERT_FALSE(r.ok()) << row.name;
        EXPECT_EQ(r.error().to_string(), row.error) << row.name;
    }
}

// --- chaining through parents ---------------------------------------------------------------------------

SnapshotMap with(SnapshotMap m, const BootstrappedCurve& c) {
    // The map is taken by value and returned, so calls can be nested to gather several curves:
    // with(with({}, a), b). A curve under an index already present replaces the earlier one.
    m.insert_or_assign(c.market_index(), c);
    return m;
}

// Uses EXPECT rather than ASSERT because the fatal form returns without a value and is allowed
// only in functions returning void.
BootstrappedCurve solve(const CurveSettings& s, const FnSet& set, const SnapshotMap& snaps,
                        const std::vector<MarketIndex>& parents) {
    auto r = bootstrap_curve(s, set, snaps, parents);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(r).value();
}

const std::vector<double> kParentQuotes = {0.015, 0.02, 0.026, 0.029};
const std::vector<double> kSpreadQuotes = {0.001, 0.002, 0.0025, 0.003};
// Each date falls strictly between two of kDates, so the child reads its parent at interpolated
// points and the chained columns also test the parent's interpolation.
const std::vector<Date> kChildDates = {D("2025-10-02"), D("2026-07-02"), D("2028-01-03")};
const std::vector<double> kChildQuotes = {0.03, 0.033, 0.035};

// Rebuilt from its quotes on every call, so that a bumped quote goes through the whole parent
// solve.
BootstrappedCurve parent_a(const std::vector<double>& q) {
    return solve(settings(kA), zero_set(kA, std::nullopt, {"a1", "a2", "a3", "a4"}, kDates, q), {}, {});
}

// A zero-rate curve (a quoted parent) with the given rates at kDates.
BootstrappedCurve zero_parent(const std::vector<double>& q) {
    using Z = rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>;
    // Continuous compounding gives exp(-r t), so the annual frequency has no effect on the
    // factors.
    rates::interestrate::RateDefinition def{kDc, rates::compounding::Compounding::Continuous,
                                            time::enums::Frequency::Annual};
    auto z = Z::new_(kRef, kDates, q, def, Interp::Linear, true);
    EXPECT_TRUE(z.ok());
    // The labels go on before the snapshot is made; they reappear after the child's own labels as
    // the names of the parent's columns.
    auto zl = Z::with_pillar_labels(std::move(*z), {"z1", "z2", "z3", "z4"});
    auto snap = BootstrappedCurve::from_zero_rates(kA, std::move(*zl));
    EXPECT_TRUE(snap.ok());
    return std::move(snap).value();
}

// Every column of the child's sensitivity matrix against a central difference of rebuilding the whole
// chain with one input bumped; `chain(own, parent)` rebuilds the child from its quotes and the parent inputs.
void expect_columns_match(const BootstrappedCurve& child, std::size_t n_parent_inputs,
                          const std::function<BootstrappedCurve(std::vector<double>, std::vector<double>)>& chain,
                          const std::vector<double>& parent_inputs, double tolerance) {
    // Rows are the child's pillars. Columns are the child's own quotes first, then the parent
    // inputs in the order the chain takes them.
    const auto& s = *child.ift_sensitivities();
    ASSERT_EQ(s.size(), kChildQuotes.size());
    ASSERT_EQ(s[0].size(), kChildQuotes.size() + n_parent_inputs);
    // The error of a central difference grows with h squared, about 1e-10 here, while noise in the
    // solved factors is divided by 2h. This step keeps both below the tolerances used.
    const double h = 1e-5;
    for (std::size_t col = 0; col < s[0].size(); ++col) {
        std::vector<double> own_up = kChildQuotes, own_dn = kChildQuotes;
        std::vector<double> par_up = parent_inputs, par_dn = parent_inputs;
        if (col < kChildQuotes.size()) {
            own_up[col] += h;
            own_dn[col] -= h;
        } else {
            // With three child quotes, column 5 is parent input 2.
            par_up[col - kChildQuotes.size()] += h;
            par_dn[col - kChildQuotes.size()] -= h;
        }
        // The parent is solved again too, so the difference holds the total effect of an input,
        // both direct and through the parent's factors.
        const BootstrappedCurve up = chain(own_up, par_up), dn = chain(own_dn, par_dn);
        for (std::size_t j = 0; j < s.size(); ++j) {
            const double fd = (up.discount_factors()[j + 1] - dn.discount_factors()[j + 1]) / (2 * h);
            EXPECT_NEAR(s[j][col], fd, tolerance) << "pillar " << j << " column " << col;
        }
    }
}

TEST(NewtonBootstrap, ChainsThroughABootstrappedParent) {
    auto chain = [](std::vector<double> own, std::vector<double> par) {
        BootstrappedCurve a = parent_a(par);
        return solve(settings(kB), zero_set(kB, kA, {"b1", "b2", "b3"}, kChildDates, own), with({}, a), {kA});
    };
    BootstrappedCurve child = chain(kChildQuotes, kParentQuotes);
    EXPECT_EQ(*child.pillar_labels(), (std::vector<std::string>{"b1", "b2", "b3", "a1", "a2", "a3", "a4"}));
    ASSERT_EQ(child.pillar_values_field()->size(), 7u);
    // Index 4 is three child quotes plus parent quote 1.
    EXPECT_EQ((*child.pillar_values_field())[4].value(), kParentQuotes[1]);
    expect_columns_match(child, 4, chain, kParentQuotes, 2e-7);
    // The child's first pillar lies before the parent's third and fourth: no dependence on them.
    EXPECT_EQ((*child.ift_sensitivities())[0][5], 0.0);
    EXPECT_EQ((*child.ift_sensitivities())[0][6], 0.0);
}

TEST(NewtonBootstrap, ChainsThroughAParentOfAParent) {
    // A, then B over A, then C over B: C's columns reach A's quotes through B's own block.
    auto chain = [](std::vector<double> own, std::vector<double> par) {
        BootstrappedCurve a = parent_a(par);
        BootstrappedCurve b = solve(settings(kB), zero_set(kB, kA, {"b1", "b2", "b3", "b4"}, kDates, kSpreadQuotes),
                                    with({}, a), {kA});
        // C is priced on its own factors times B's, and B's factors hold A's quotes because B was
        // solved against the product with A. Naming B alone as parent is therefore enough to bring
        // in A's columns.
        return solve(settings(kC), zero_set(kC, kB, {"c1", "c2", "c3"}, kChildDates, own), with(with({}, a), b),
                     {kB});
    };
    BootstrappedCurve child = chain(kChildQuotes, kParentQuotes);
    EXPECT_EQ(*child.pillar_labels(),
              (std::vector<std::string>{"c1", "c2", "c3", "b1", "b2", "b3", "b4", "a1", "a2", "a3", "a4"}));
    // Columns of A's quotes (after B's four) against rebuilding A, B and C.
    const auto& s = *child.ift_sensitivities();
    const double h = 1e-5;
    // A's columns begin at 7, after three quotes of C and four of B.
    for (std::size_t l = 0; l < 4; ++l) {
        std::vector<double> up = kParentQuotes, dn = kParentQuotes;
        up[l] += h;
        dn[l] -= h;
        const BootstrappedCurve cu = chain(kChildQuotes, up), cd = chain(kChildQuotes, dn);
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(s[j][7 + l], (cu.discount_factors()[j + 1] - cd.discount_factors()[j + 1]) / (2 * h), 2e-7);
    }
}

TEST(NewtonBootstrap, ChainsThroughACompositeParent) {
    // C is priced on the composite A x B; the composite's inputs are A's quotes then B's.
    auto chain = [](std::vector<double> own, std::vector<double> par) {
        // The first four inputs go to A and the last four to B. This split must follow the order
        // of the composite's components, which also sets the order of the columns.
        std::vector<double> qa(par.begin(), par.begin() + 4), qb(par.begin() + 4, par.end());
        BootstrappedCurve a = parent_a(qa);
        BootstrappedCurve b = solve(settings(kB), zero_set(kB, std::nullopt, {"b1", "b2", "b3", "b4"}, kDates, qb),
                                    {}, {});
        auto comp = BootstrappedCurve::from_components(kC, a, b);
        EXPECT_TRUE(comp.ok());
        // kC already names the composite in the snapshots, so the child needs an index of its own.
        const MarketIndex own_index = MarketIndex::other("D");
        return solve(settings(own_index), zero_set(own_index, kC, {"d1", "d2", "d3"}, kChildDates, own),
                     with({}, *comp), {kC});
    };
    // Eight parent inputs in all, which makes eleven columns with the child's three quotes.
    std::vector<double> inputs = kParentQuotes;
    inputs.insert(inputs.end(), kSpreadQuotes.begin(), kSpreadQuotes.end());
    BootstrappedCurve child = chain(kChildQuotes, inputs);
    EXPECT_EQ(*child.pillar_labels(),
              (std::vector<std::string>{"d1", "d2", "d3", "a1", "a2", "a3", "a4", "b1", "b2", "b3", "b4"}));
    expect_columns_match(child, 8, chain, inputs, 2e-7);
}

TEST(NewtonBootstrap, ChainsThroughAQuotedZeroRateParent) {
    auto chain = [](std::vector<double> own, std::vector<double> par) {
        // The parent's inputs are zero rates given directly, so no solve stands behind its
        // columns; the child's chain rule has to differentiate the zero curve itself.
        return solve(settings(kB), zero_set(kB, kA, {"b1", "b2", "b3"}, kChildDates, own), with({}, zero_parent(par)),
                     {kA});
    };
    BootstrappedCurve child = chain(kChildQuotes, kParentQuotes);
    EXPECT_EQ(*child.pillar_labels(), (std::vector<std::string>{"b1", "b2", "b3", "z1", "z2", "z3", "z4"}));
    expect_columns_match(child, 4, chain, kParentQuotes, 2e-7);
}

TEST(NewtonBootstrap, OnlyNamedParentsThatMoveTheCurveAddBlocks) {
    BootstrappedCurve a = parent_a(kParentQuotes);
    FnSet set = zero_set(kB, kA, {"b1", "b2", "b3"}, kChildDates, kChildQuotes);
    // A parent not named: no block, whatever the pricing reads.
    BootstrappedCurve unnamed = solve(settings(kB), set, with({}, a), {});
    EXPECT_EQ(unnamed.pillar_labels()->size(), 3u);
    EXPECT_EQ((*unnamed.ift_sensitivities())[0].size(), 3u);
    // A named curve the instruments never read: no block either.
    FnSet alone = zero_set(kB, std::nullopt, {"b1", "b2", "b3"}, kChildDates, kChildQuotes);
    // Here the parent is named but the residuals never look it up, so its block would be all zeros
    // and is left out.
    BootstrappedCurve independent = solve(settings(kB), alone, with({}, a), {kA});
    EXPECT_EQ(independent.pillar_labels()->size(), 3u);
    // A bootstrapped parent without sensitivities is skipped.
    BootstrappedCurve bare = BootstrappedCurve::from_discount_factors(kA, a.times(), a.discount_factors(), kRef,
                                                                      Interp::LogLinear, kDc);
    BootstrappedCurve skipped = solve(settings(kB), set, with({}, bare), {kA});
    EXPECT_EQ(skipped.pillar_labels()->size(), 3u);
    // Own factors are the same in all three.
    EXPECT_EQ(unnamed.discount_factors(), skipped.discount_factors());
}

TEST(NewtonBootstrap, BumpedBootstrappedParentNeverGoesBelowTheFloor) {
    BootstrappedCurve a = parent_a(kParentQuotes);
    FnSet set = zero_set(kB, kA, {"b1"}, {D("2026-01-02")}, {0.03});
    SnapshotMap snaps = with({}, a);
    auto objective = rates::bootstrapping::newtonbootstrap::BootstrapObjectiveFunc::new_(settings(kB), set, snaps);
    ASSERT_TRUE(objective.ok());
    // Moves the parent's pillar 1 by -5 while the child's single trial factor is 0.95. Its factor
    // is exp(-0.02), about 0.98, so the full bump would give about -4.02, whose logarithm does not
    // exist.
    auto r = rates::bootstrapping::quotesensitivities::bumped_residual(*objective, kA, a, 1, {0.95}, -5.0);
    ASSERT_TRUE(r.ok());
    // The second result is the move really made, from about 0.98 down to the floor of 1e-10. A
    // difference quotient has to divide by this and not by the -5 asked for. Pillar 1 is factor 2,
    // after the leading 1.
    EXPECT_DOUBLE_EQ(r->second, 1e-10 - a.discount_factors()[2]);
}

// A curve of 300 weekly pillars on a spline: every residual is priced anew and its factorisations are large
// enough to run watched. Under a stop scope the solve gives the same bits as without one; a stop raised before
// it, or by a residual halfway, ends it at once with the stop's error.
TEST(NewtonBootstrap, StopsPromptlyAndOtherwiseKeepsItsBits) {
    constexpr std::size_t kPillars = 300;
    std::vector<std::string> labels;
    std::vector<Date> dates;
    std::vector<double> quotes;
    for (std::size_t k = 0; k < kPillars; ++k) {
        labels.push_back("w" + std::to_string(k + 1));
        // Starts one week after the reference date, so no pillar has time zero. The quotes rise
        // evenly from 0.02 to 0.02897.
        dates.push_back(kRef + static_cast<int>(7 * (k + 1)));
        quotes.push_back(0.02 + 0.00003 * static_cast<double>(k));
    }
    const FnSet set = zero_set(kA, std::nullopt, labels, dates, quotes);
    const auto plain = bootstrap_curve(settings(kA, Interp::CubicSpline), set, {}, {});
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();

    std::atomic<bool> stop{false};
    {
        // The scope lives just as long as its block, so the solves outside these blocks do not
        // look at the flag.
        const utils::cancellation::Scope scope(&stop);
        const auto scoped = bootstrap_curve(settings(kA, Interp::CubicSpline), set, {}, {});
        ASSERT_TRUE(scoped.ok()) << scoped.error().to_string();
        // Exact comparison, since watching for a stop may not change the order of any arithmetic.
        EXPECT_EQ(scoped->discount_factors(), plain->discount_factors());
        EXPECT_EQ(*scoped->ift_sensitivities(), *plain->ift_sensitivities());
    }

    const std::string stopped = "Evaluation error: the run was stopped before it finished";
    stop = true;
    {
        const utils::cancellation::Scope scope(&stop);
        const auto refused = bootstrap_curve(settings(kA, Interp::CubicSpline), set, {}, {});
        ASSERT_FALSE(refused.ok());
        // The innermost error is compared, so contexts added on the way out do not matter.
        EXPECT_EQ(refused.error().innermost().to_string(), stopped);
    }

    // The flag goes up halfway through the first Jacobian (two pricings a pillar and column on a spline); the
    // solve would price hundreds of thousands more.
    stop = false;
    std::size_t priced = 0, after = 0;
    FnSet counted = set;
    // The copy of the residual is held under the name inner, while the counters and the flag are
    // taken by reference so the test can read them afterwards.
    counted.residual_fn = [&, inner = set.residual_fn](const CurveMap& curves, std::size_t i) {
        ++priced;
        if (priced == kPillars * kPillars) stop = true;
        // The call that raises the flag is counted as well, and it still returns a proper
        // residual: the stop must be noticed by the solver, not by the pricing.
        if (stop) ++after;
        return inner(curves, i);
    };
    {
        const utils::cancellation::Scope scope(&stop);
        const auto halted = bootstrap_curve(settings(kA, Interp::CubicSpline), counted, {}, {});
        ASSERT_FALSE(halted.ok());
        EXPECT_EQ(halted.error().innermost().to_string(), stopped);
    }
    // The flag goes up at call 90,000 of the 180,000 in the first Jacobian. The bound of 131,072
    // would let that Jacobian finish but not a second one.
    EXPECT_LT(after, std::size_t{1} << 17);
}

TEST(LuFactor, SolvesLikeLuSolveAndRefusesAZeroPivot) {
    // The zero in the top left corner cannot serve as a pivot, so the factorisation has to
    // exchange rows and solve must apply the same exchange to b.
    const math::linalg::Matrix a = {{0.0, 2.0, 1.0}, {1.0, 1.0, 0.0}, {3.0, 0.5, 4.0}};
    const std::vector<double> b = {1.0, -2.0, 0.25};
    auto f = math::linalg::LuFactor::factor(a);
    ASSERT_TRUE(f.ok());
    auto x = math::linalg::lu_solve(a, b);
    ASSERT_TRUE(x.ok());
    const std::vector<double> y = f->solve(b);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(y[i], (*x)[i], 1e-15);
    // The second row is twice the first, so elimination leaves an exact zero pivot. The text is
    // the one that ends the singular bootstrap errors above.
    auto singular = math::linalg::LuFactor::factor({{1.0, 2.0}, {2.0, 4.0}});
    ASSERT_FALSE(singular.ok());
    EXPECT_EQ(singular.error().to_string(), "Solver error: Singular Jacobian");
    // The second row is one entry short; the shape is refused with its own message rather than
    // being taken for a singular matrix.
    auto ragged = math::linalg::LuFactor::factor({{1.0, 2.0}, {2.0}});
    EXPECT_EQ(ragged.error().to_string(), "Solver error: Linear system dimensions are inconsistent");
}

}  // namespace

}  // namespace newtonbootstrap_test
