// Loan repayment structures with their contractual balances, and the prepayment configurations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "instruments/fixedincome/makeloan.hpp"
#include "models/prepaymentmodelconfiguration.hpp"
#include "utils/serialization/serialization.hpp"
#include "fixedincome/support.hpp"

namespace loan_terms_test {

namespace {
using namespace marivel;
using marivel::testing::D;
using instruments::fixedincome::loanrepaymentstructure::LoanRepaymentStructure;
using instruments::fixedincome::makeloan::calculate_contractual_opening_balances;
using models::prepaymentmodelconfiguration::PrepaymentModelConfiguration;
using ad::dual::Dual;
namespace ser = utils::serialization;
using nlohmann::json;

using fixedincome_support::kInf;
using fixedincome_support::kNaN;

using fixedincome_support::error_text;

// With zero rates the usual annuity factor r / (1 - (1 + r)^-n) becomes 0/0, so this case guards
// the limit where the instalment is just principal over periods: 1000 / 4 = 250. The balances are
// compared exactly.
TEST(ContractualBalances, ZeroRatesRepayEqualPrincipal) {
    const std::vector<double> rates(4, 0.0);
    auto b = calculate_contractual_opening_balances(rates, LoanRepaymentStructure::french(), 1000.0);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, (std::vector<double>{1000.0, 750.0, 500.0, 250.0}));
}

TEST(ContractualBalances, EqualRatesFollowTheTextbookAnnuity) {
    const double n = 1e6, r = 0.005;
    const std::vector<double> rates(12, r);
    auto b = calculate_contractual_opening_balances(rates, LoanRepaymentStructure::french(), n);
    ASSERT_TRUE(b.ok());
    // The result has one opening balance per rate and no closing balance. What remains after the
    // last instalment has to be worked out from the last entry, as the checks below do.
    ASSERT_EQ(b->size(), 12u);
    const double instalment = n * r / (1.0 - std::pow(1.0 + r, -12.0));
    // The fixed number pins the formula used by the test itself, so that a slip in the expected
    // value cannot go unnoticed.
    EXPECT_NEAR(instalment, 86066.4297, 1e-4);
    // Every balance is the previous one grown by its interest less the level instalment; the last
    // instalment repays the last balance with its interest.
    for (std::size_t i = 0; i + 1 < 12; ++i) EXPECT_NEAR((*b)[i] * (1 + r) - (*b)[i + 1], instalment, 1e-6) << i;
    EXPECT_NEAR(b->back() * (1 + r), instalment, 1e-6);
    // The first balance is the notional itself, not a recomputed value, hence the exact
    // comparison.
    EXPECT_EQ(b->front(), n);

    // A balloon of 0 is French; a balloon of 1 pays interest only.
    auto b0 = calculate_contractual_opening_balances(rates, LoanRepaymentStructure::balloon(0.0), n);
    ASSERT_TRUE(b0.ok());
    // Exact equality is intended: a zero residual has to give the very same doubles as the French
    // structure, not merely close ones.
    EXPECT_EQ(*b0, *b);
    auto b1 = calculate_contractual_opening_balances(rates, LoanRepaymentStructure::balloon(1.0), n);
    ASSERT_TRUE(b1.ok());
    // At a residual of 1 the instalment equals the interest, 1e6 * 0.005 = 5000, so the principal
    // does not fall. A tolerance is needed because the balances come from rounded annuity
    // arithmetic.
    for (double x : *b1) EXPECT_NEAR(x, n, 1e-6);
    // A balloon of a quarter leaves a quarter of the principal after the last instalment.
    auto bq = calculate_contractual_opening_balances(rates, LoanRepaymentStructure::balloon(0.25), n);
    ASSERT_TRUE(bq.ok());
    // The residual is discounted over twelve periods and taken off the principal before the rest
    // is spread over the annuity. The result is about 65,799.82, the same as three quarters of the
    // French instalment plus a quarter of the 5000 interest-only payment.
    const double pq = (n - 0.25 * n * std::pow(1 + r, -12.0)) / ((1 - std::pow(1 + r, -12.0)) / r);
    EXPECT_NEAR(bq->back() * (1 + r) - pq, 0.25 * n, 1e-6);
}

TEST(ContractualBalances, BulletAndSinglePeriod) {
    const std::vector<double> rates{0.01, 0.02, 0.5};
    auto bullet = calculate_contractual_opening_balances(rates, LoanRepaymentStructure::bullet(), 500.0);
    ASSERT_TRUE(bullet.ok());
    // Uneven rates leave a bullet's balances untouched, because no principal is repaid before the
    // end. The rates still have to pass the checks covered in Failures.
    EXPECT_EQ(*bullet, (std::vector<double>(3, 500.0)));
    const std::vector<double> one{0.03};
    // With one period there is only the first opening balance, which is the notional whatever the
    // structure. Repayment shows up only after that period.
    for (auto s : {LoanRepaymentStructure::bullet(), LoanRepaymentStructure::french(), LoanRepaymentStructure::balloon(0.5)}) {
        auto b = calculate_contractual_opening_balances(one, s, 250.0);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(*b, std::vector<double>{250.0});
    }
    // A single period still checks the instalment: a balloon fraction outside [0, 1] fails.
    EXPECT_FALSE(calculate_contractual_opening_balances(one, LoanRepaymentStructure::balloon(2.0), 250.0).ok());
}

// The three messages belong to three stages: inputs first, then the balloon fraction, then the
// balances that result. A row that breaks an early rule therefore has to expect the early message.
TEST(ContractualBalances, Failures) {
    const char* schedule = "Invalid value error: Invalid loan amortization rate or schedule";
    const char* balloon = "Invalid value error: Loan balloon fraction must be in [0, 1]";
    const char* monotone = "Invalid value error: Loan amortization must retain positive, nonincreasing principal";
    struct Row {
        std::vector<double> rates;
        LoanRepaymentStructure structure;
        double notional;
        const char* expected;
    };
    // Notional must be positive and finite, rates finite and above -1, and the rate list not
    // empty. A rate of -0.5 is accepted: the level instalment on 1.0 is about 0.3367, giving a
    // second balance of 0.6733, still positive and lower. In the last row a level instalment
    // repaying 1e6 would be about 375,562 against first interest of 500,000, so the balance would
    // grow.
    const Row rows[] = {
        {{}, LoanRepaymentStructure::french(), 1.0, schedule},
        {{0.01}, LoanRepaymentStructure::french(), 0.0, schedule},
        {{0.01}, LoanRepaymentStructure::french(), -5.0, schedule},
        {{0.01}, LoanRepaymentStructure::french(), kInf, schedule},
        {{0.01}, LoanRepaymentStructure::french(), kNaN, schedule},
        // Rates are checked before the structure, bullets included.
        {{0.01, -1.0}, LoanRepaymentStructure::bullet(), 1.0, schedule},
        {{kNaN}, LoanRepaymentStructure::bullet(), 1.0, schedule},
        {{0.01, kInf}, LoanRepaymentStructure::french(), 1.0, schedule},
        {{0.01, -0.5}, LoanRepaymentStructure::french(), 1.0, "ok"},
        {{0.01, 0.01}, LoanRepaymentStructure::balloon(kNaN), 1.0, balloon},
        {{0.01, 0.01}, LoanRepaymentStructure::balloon(-0.01), 1.0, balloon},
        {{0.01, 0.01}, LoanRepaymentStructure::balloon(1.01), 1.0, balloon},
        // A long first period then short ones: the first instalment falls below the first interest.
        {{0.5, 0.001, 0.001, 0.001}, LoanRepaymentStructure::french(), 1e6, monotone},
    };
    for (const auto& r : rows)
        EXPECT_EQ(error_text(calculate_contractual_opening_balances(r.rates, r.structure, r.notional)), r.expected)
            << r.rates.size() << " " << r.notional;
}

TEST(LoanRepaymentStructure, DictForm) {
    struct Row {
        LoanRepaymentStructure value;
        json written;
    };
    // Structures without data are written as plain strings, while the balloon becomes an object
    // whose single key names the variant and whose value holds the named field.
    const Row rows[] = {{LoanRepaymentStructure::bullet(), json("Bullet")},
                        {LoanRepaymentStructure::french(), json("French")},
                        {LoanRepaymentStructure::balloon(0.25), json{{"Balloon", {{"residual_fraction", 0.25}}}}}};
    for (const auto& r : rows) {
        EXPECT_EQ(ser::to_json(r.value).value(), r.written);
        auto back = ser::from_json<LoanRepaymentStructure>(r.written);
        ASSERT_TRUE(back.ok()) << r.written.dump();
        // Comparing the value read back, and not only the written form, catches a field that is
        // written but lost on reading.
        EXPECT_TRUE(*back == r.value);
    }
    // A default-constructed structure must remain French; changing it would alter code that does
    // not choose a structure.
    EXPECT_TRUE(LoanRepaymentStructure() == LoanRepaymentStructure::french());
    // A variant without data may also be read as an object with a null value, although it is
    // written as a string.
    auto french = ser::from_json<LoanRepaymentStructure>(json{{"French", nullptr}});
    ASSERT_TRUE(french.ok());
    EXPECT_TRUE(*french == LoanRepaymentStructure::french());
    // Unknown fields inside the variant are ignored, so extra data does not make a document
    // unreadable.
    auto extra = ser::from_json<LoanRepaymentStructure>(json{{"Balloon", {{"residual_fraction", 0.25}, {"note", 1}}}});
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(extra->residual_fraction(), 0.25);
    // Reading does not check the fraction.
    auto wide = ser::from_json<LoanRepaymentStructure>(json{{"Balloon", {{"residual_fraction", 1.01}}}});
    ASSERT_TRUE(wide.ok());
    // The fraction is kept as read and not clamped. An out-of-range value is rejected only when
    // calculate_contractual_opening_balances runs.
    EXPECT_EQ(wide->residual_fraction(), 1.01);

    struct Bad {
        json input;
        const char* message;
    };
    // An empty message means that only the failure is checked, not its wording. The last row has
    // two variant keys, which leaves no single structure to choose.
    const Bad bad[] = {
        {json("Balloon"), "invalid type: unit variant, expected struct variant"},
        {json("Annuity"), "unknown variant `Annuity`, expected one of `Bullet`, `French`, `Balloon`"},
        {json{{"Balloon", json::object()}}, "missing field `residual_fraction`"},
        {json(1.0), ""},
        {json{{"Bullet", nullptr}, {"French", nullptr}}, ""},
    };
    for (const auto& b : bad) {
        auto r = ser::from_json<LoanRepaymentStructure>(b.input);
        ASSERT_FALSE(r.ok()) << b.input.dump();
        if (*b.message) {
            EXPECT_EQ(r.error().message(), b.message) << b.input.dump();
        }
    }
}

// One interval of a year fraction between two dates, with coupon and benchmark rates.
models::prepaymentmodel::PrepaymentInterval<Dual> interval(double yf, const char* start = "2025-01-01",
                                                           const char* end = "2025-07-01", double coupon = 0.0,
                                                           double benchmark = 0.0) {
    models::prepaymentmodel::PrepaymentInterval<Dual> i;
    // The year fraction is set separately and is not derived from the dates, so a test can pair
    // any length with any start date, including invalid pairs.
    i.year_fraction = yf;
    i.prepayable_balance = Dual::constant(1.0);
    // The rates are constants and carry no sensitivity. The sensitivity test replaces them with
    // recorded inputs after building the interval.
    i.contractual_coupon_rate = Dual::constant(coupon);
    i.refinancing_benchmark_rate = Dual::constant(benchmark);
    i.start_date = D(start);
    i.end_date = D(end);
    return i;
}

// Adjoints mean something only after a backward pass. If none is available the helper records a
// failure and returns NaN, which also fails the caller's comparison instead of passing for a zero
// sensitivity.
double adj(const Dual& d) {
    auto a = d.adjoint();
    EXPECT_TRUE(a.ok());
    return a.ok() ? a->value.value : kNaN;
}

// Only for intervals and models expected to succeed; cases that should fail use error_text on the
// result instead. NaN keeps a failed call from matching an expected probability of 0.
double probability(const PrepaymentModelConfiguration& m, const models::prepaymentmodel::PrepaymentInterval<Dual>& i) {
    auto p = m.conditional_prepayment_probability(i);
    EXPECT_TRUE(p.ok()) << (p ? "" : p.error().to_string());
    return p ? p->value() : kNaN;
}

TEST(PrepaymentModelConfiguration, ProbabilityTable) {
    const auto none = PrepaymentModelConfiguration::none();
    const auto cpr = PrepaymentModelConfiguration::cpr(0.1);
    const auto full = PrepaymentModelConfiguration::cpr(1.0);
    const auto curve = PrepaymentModelConfiguration::cpr_curve({{D("2025-01-01"), 0.05}, {D("2026-01-01"), 0.10}});
    // The annual rate is the base plus the multiplier times the coupon's excess over the
    // benchmark, with the excess floored at zero and the sum capped at the maximum.
    const auto refi = PrepaymentModelConfiguration::refinancing(0.02, 2.0, 0.3);
    struct Row {
        const PrepaymentModelConfiguration* model;
        models::prepaymentmodel::PrepaymentInterval<Dual> interval;
        double expected;
    };
    // An annual rate becomes a probability for the interval by compounding survival: 0.1 over half
    // a year gives 1 - 0.9^0.5, about 0.0513. A rate of 1 gives certainty for a positive length,
    // and a zero length gives 0.
    const auto cpr_over = [](double c, double yf) { return 1.0 - std::pow(1.0 - c, yf); };
    // The curve is a step function read at the interval's start: 0 before its first date, a new
    // rate from its date onwards, the last rate held after that. An end date past a step changes
    // nothing. For refinancing, 0.02 + 2 * (0.06 - 0.04) = 0.06; a benchmark of 0.07 leaves the
    // base 0.02; a coupon of 0.5 would give 0.94 and is capped at 0.3.
    const Row rows[] = {
        {&none, interval(0.5), 0.0},
        {&cpr, interval(0.5), 1.0 - std::sqrt(0.9)},
        {&cpr, interval(0.0), 0.0},
        {&full, interval(0.25), 1.0},
        {&curve, interval(1.0, "2024-12-31", "2025-06-30"), 0.0},
        {&curve, interval(1.0, "2025-01-01", "2025-06-30"), 0.05},
        {&curve, interval(1.0, "2025-12-31", "2026-06-30"), 0.05},
        {&curve, interval(1.0, "2026-01-01", "2026-06-30"), 0.10},
        {&curve, interval(0.5, "2031-01-01", "2031-06-30"), cpr_over(0.10, 0.5)},
        {&refi, interval(1.0, "2025-01-01", "2025-07-01", 0.06, 0.04), 0.06},
        {&refi, interval(1.0, "2025-01-01", "2025-07-01", 0.06, 0.07), 0.02},
        {&refi, interval(1.0, "2025-01-01", "2025-07-01", 0.5, 0.04), 0.3},
        {&refi, interval(0.5, "2025-01-01", "2025-07-01", 0.06, 0.04), cpr_over(0.06, 0.5)},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_NEAR(probability(*rows[i].model, rows[i].interval), rows[i].expected, 1e-15) << "row " << i;
    // Half of the annual rate would be exactly 0.05. The compounded value must lie above it, which
    // rules out simple proportional scaling.
    EXPECT_GT(probability(cpr, interval(0.5)), 0.05);
    // An empty curve is valid and means no prepayment, not an error.
    EXPECT_EQ(probability(PrepaymentModelConfiguration::cpr_curve({}), interval(1.0)), 0.0);

    EXPECT_FALSE(none.requires_refinancing_benchmark());
    EXPECT_FALSE(cpr.requires_refinancing_benchmark());
    EXPECT_FALSE(curve.requires_refinancing_benchmark());
    // Callers can use this flag to tell whether the benchmark rate matters; of the four kinds only
    // refinancing reads it.
    EXPECT_TRUE(refi.requires_refinancing_benchmark());
}

TEST(PrepaymentModelConfiguration, Failures) {
    const char* params = "Invalid value error: Invalid CPR parameters or curve dates";
    const char* bad_interval = "Invalid value error: Invalid prepayment interval";
    struct Row {
        PrepaymentModelConfiguration model;
        models::prepaymentmodel::PrepaymentInterval<Dual> interval;
        const char* expected;
    };
    // Rates must lie in [0, 1] and curve dates must strictly increase, so duplicates fail as well
    // as reversed dates. The refinancing base may not exceed the maximum, and the multiplier must
    // be finite and not negative. An interval must end after it starts and have a finite,
    // nonnegative year fraction; this holds even for the model without prepayment, which would
    // otherwise return 0 regardless.
    const Row rows[] = {
        {PrepaymentModelConfiguration::cpr(1.5), interval(0.5), params},
        {PrepaymentModelConfiguration::cpr(-0.1), interval(0.5), params},
        {PrepaymentModelConfiguration::cpr(kNaN), interval(0.5), params},
        {PrepaymentModelConfiguration::cpr_curve({{D("2025-01-01"), 0.05}, {D("2025-01-01"), 0.06}}), interval(0.5), params},
        {PrepaymentModelConfiguration::cpr_curve({{D("2026-01-01"), 0.05}, {D("2025-01-01"), 0.06}}), interval(0.5), params},
        {PrepaymentModelConfiguration::cpr_curve({{D("2025-01-01"), 1.2}}), interval(0.5), params},
        {PrepaymentModelConfiguration::refinancing(0.4, 1.0, 0.3), interval(0.5), params},
        {PrepaymentModelConfiguration::refinancing(0.01, -1.0, 0.3), interval(0.5), params},
        {PrepaymentModelConfiguration::refinancing(0.01, kInf, 0.3), interval(0.5), params},
        {PrepaymentModelConfiguration::refinancing(0.01, 1.0, 1.2), interval(0.5), params},
        // An invalid configuration fails before the interval is looked at.
        {PrepaymentModelConfiguration::cpr(1.5), interval(-1.0), params},
        {PrepaymentModelConfiguration::cpr(0.1), interval(0.5, "2025-01-01", "2025-01-01"), bad_interval},
        {PrepaymentModelConfiguration::cpr(0.1), interval(0.5, "2025-02-01", "2025-01-01"), bad_interval},
        {PrepaymentModelConfiguration::cpr(0.1), interval(-0.1), bad_interval},
        {PrepaymentModelConfiguration::none(), interval(kInf), bad_interval},
        {PrepaymentModelConfiguration::cpr(0.1), interval(kNaN), bad_interval},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(error_text(rows[i].model.conditional_prepayment_probability(rows[i].interval)), rows[i].expected)
            << "row " << i;
    EXPECT_TRUE(PrepaymentModelConfiguration::cpr_curve({}).validate_parameters().ok());
    // The limits are inclusive: a base equal to the maximum and a multiplier of zero are both
    // accepted, which amounts to a constant rate.
    EXPECT_TRUE(PrepaymentModelConfiguration::refinancing(0.3, 0.0, 0.3).validate_parameters().ok());
}

TEST(PrepaymentModelConfiguration, RefinancingSensitivitiesFlowThroughTheRates) {
    // Recording starts before the inputs are made, so that they and the operations on them are
    // recorded and the backward pass can reach them.
    ad::tape::start_recording_fwd();
    const auto refi = PrepaymentModelConfiguration::refinancing(0.02, 2.0, 0.3);
    auto iv = interval(0.5, "2025-01-01", "2025-07-01");
    Dual coupon = Dual::make(0.06);
    Dual benchmark = Dual::make(0.04);
    // The interval receives the inputs by assignment, yet the adjoints are read from the local
    // variables, so both must refer to the same recorded input.
    iv.contractual_coupon_rate = coupon;
    iv.refinancing_benchmark_rate = benchmark;
    auto p = refi.conditional_prepayment_probability(iv);
    ASSERT_TRUE(p.ok());
    // The backward pass has to run before the adjoints are read, as it is what fills them.
    ASSERT_TRUE(p->backward_to_mark().ok());
    // dp/dc = 0.5 (1 - c)^-0.5 with c = 0.06; dc/dcoupon = 2, dc/dbenchmark = -2.
    const double dp_dc = 0.5 * std::pow(0.94, -0.5);
    // The derivative dp/dc is about 0.5157, so the coupon's adjoint is about 1.0314 and the
    // benchmark's is the same with the opposite sign. The two must cancel, because only their
    // difference enters the rate.
    EXPECT_NEAR(adj(coupon), 2.0 * dp_dc, 1e-12);
    EXPECT_NEAR(adj(benchmark), -2.0 * dp_dc, 1e-12);

    // Above the cap the CPR is the constant maximum: no sensitivity left.
    ad::tape::start_recording_fwd();
    Dual high = Dual::make(0.5);
    Dual bench2 = Dual::make(0.04);
    iv.contractual_coupon_rate = high;
    iv.refinancing_benchmark_rate = bench2;
    // The uncapped rate would be 0.02 + 2 * (0.5 - 0.04) = 0.94, well above 0.3, so the cap
    // applies without being close to the kink.
    auto capped = refi.conditional_prepayment_probability(iv);
    ASSERT_TRUE(capped.ok());
    ASSERT_TRUE(capped->backward_to_mark().ok());
    // The zero is exact: a capped result must not depend on the coupon, and the backward pass must
    // still succeed and leave a readable adjoint.
    EXPECT_EQ(adj(high), 0.0);
    // The tape outlives this test, so recording is stopped and the tape rewound to keep later
    // tests from building on these entries.
    ad::tape::stop_recording_fwd();
    ad::tape::rewind_to_init_fwd();
}

TEST(PrepaymentModelConfiguration, DictForm) {
    struct Row {
        PrepaymentModelConfiguration value;
        json written;
    };
    // The form follows the data: a plain string without any, a bare number for one rate, an array
    // of date and rate pairs for the curve, and named fields for refinancing. Pairs in an array
    // keep the curve's order and would also keep duplicate dates, which validation must be able to
    // see.
    const Row rows[] = {
        {PrepaymentModelConfiguration::none(), json("None")},
        {PrepaymentModelConfiguration::cpr(0.05), json{{"Cpr", 0.05}}},
        {PrepaymentModelConfiguration::cpr_curve({{D("2025-01-01"), 0.05}, {D("2026-01-01"), 0.1}}),
         json{{"CprCurve", json::array({json::array({"2025-01-01", 0.05}), json::array({"2026-01-01", 0.1})})}}},
        {PrepaymentModelConfiguration::refinancing(0.01, 1.5, 0.2),
         json{{"Refinancing", {{"base_cpr", 0.01}, {"incentive_multiplier", 1.5}, {"maximum_cpr", 0.2}}}}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ser::to_json(r.value).value(), r.written);
        auto back = ser::from_json<PrepaymentModelConfiguration>(r.written);
        ASSERT_TRUE(back.ok()) << r.written.dump();
        EXPECT_TRUE(*back == r.value) << r.written.dump();
    }
    // This compares the written text, so the order of the keys counts here, unlike in the
    // comparison of json objects above.
    EXPECT_EQ(ser::to_ordered_json(rows[3].value).value().dump(),
              R"({"Refinancing":{"base_cpr":0.01,"incentive_multiplier":1.5,"maximum_cpr":0.2}})");
    auto none = ser::from_json<PrepaymentModelConfiguration>(json{{"None", nullptr}});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->kind(), PrepaymentModelConfiguration::Kind::None);
    // Reading does not validate.
    EXPECT_TRUE(ser::from_json<PrepaymentModelConfiguration>(json{{"Cpr", 1.5}}).ok());

    struct Bad {
        json input;
        const char* message;
    };
    // Missing data, unknown names and missing fields each have their own message. A number given
    // as a string is refused and not converted, and month 13 fails as a date.
    const Bad bad[] = {
        {json("Cpr"), "invalid type: unit variant, expected newtype variant"},
        {json("Psa"), "unknown variant `Psa`, expected one of `None`, `Cpr`, `CprCurve`, `Refinancing`"},
        {json{{"Refinancing", {{"base_cpr", 0.01}, {"maximum_cpr", 0.2}}}}, "missing field `incentive_multiplier`"},
        {json{{"CprCurve", json::array({json::array({"2025-13-01", 0.05})})}}, ""},
        {json{{"Cpr", "0.05"}}, "invalid type: string \"0.05\", expected f64"},
    };
    for (const auto& b : bad) {
        auto r = ser::from_json<PrepaymentModelConfiguration>(b.input);
        ASSERT_FALSE(r.ok()) << b.input.dump();
        if (*b.message) {
            EXPECT_EQ(r.error().message(), b.message) << b.input.dump();
        }
    }
    auto bad_date = ser::from_json<PrepaymentModelConfiguration>(
        json{{"CprCurve", json::array({json::array({"2025-01-01", 0.05}), json::array({"2025-13-01", 0.05})})}});
    ASSERT_FALSE(bad_date.ok());
    // The path names the variant, then the second pair and its first element, both counted from 0.
    // The first pair is valid, so the index shows that the error points at the faulty entry and
    // not just at the curve.
    EXPECT_EQ(bad_date.error().path_text(), "CprCurve[1][0]");
}

}  // namespace

}  // namespace loan_terms_test
