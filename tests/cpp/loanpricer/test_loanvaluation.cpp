// The loan pricer's valuation: expected receipts under prepayment, survival and recovery, the market data it
// asks for, the evaluation of several requests on one valuation, sensitivities and the cashflow table.
#include <cmath>

#include "loanfixture.hpp"

namespace {
using namespace loanfixture;
using core::evaluationresults::CashflowKind;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::PricerImplementation;
using instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;

// Sum of amount x DF of the bullet loan's coupons and redemption, from the evaluation date.
double bullet_sum(double rate, Date evaluation) {
    double sum = 0.0;
    Date start = kReference;
    for (int y = 1; y <= 5; ++y) {
        const Date end = kReference.add_months(12 * y);
        if (end > evaluation) {
            const double amount = 100.0 * rate * static_cast<double>(end - start) / 365.0 + (y == 5 ? 100.0 : 0.0);
            sum += amount * flat_df(0.04, evaluation, end);
        }
        start = end;
    }
    return sum;
}

// The first row the table lists after the evaluation date: the rows before it are the loan's history.
std::size_t first_unpaid(const core::evaluationresults::CashflowsTable& t, Date evaluation) {
    std::size_t i = 0;
    while (i < t.size() && t.payment_date()[i] <= evaluation) ++i;
    return i;
}

TEST(LoanValue, BulletLoanIsTheDiscountedSumOfItsCashflows) {
    const LoanTrade trade = trade_of(bullet());
    // Valued on its first day, a year and a half in (one coupon paid), and after its last payment.
    struct Row { Date evaluation; std::size_t paid_coupons; };
    for (const Row row : {Row{kReference, 0}, Row{D("2026-06-30"), 1}, Row{D("2030-06-30"), 5}}) {
        SCOPED_TRACE(row.evaluation.to_string());
        const FakeView view(row.evaluation, true, market());
        auto r = pricer().evaluate(trade, {Request::value(), Request::cashflows()}, view);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_NEAR(*r->price, bullet_sum(0.05, row.evaluation), 1e-10);
        auto alone = pricer().evaluate(trade, {Request::value()}, view);
        ASSERT_TRUE(alone.ok());
        EXPECT_EQ(*alone->price, *r->price);  // listing the history takes nothing from the value
        // Leg 0 lists the advance and the coupons paid as the contract paid them, then the unpaid coupons and
        // the redemption; nothing is prepaid or recovered.
        const auto& table = *r->cashflows;
        ASSERT_EQ(table.size(), 7u);
        for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table.leg_index()[i], 0u);
        EXPECT_EQ(table.kind()[0], CashflowKind(CashflowKind::Disbursement));
        EXPECT_EQ(table.payment_date()[0], kReference);
        EXPECT_DOUBLE_EQ(table.amount()[0], -100.0);
        EXPECT_EQ(table.coupon_details(0), nullptr);
        Date start = kReference;
        for (std::size_t y = 1; y <= 5; ++y) {
            const Date end = kReference.add_months(12 * static_cast<int>(y));
            EXPECT_EQ(table.kind()[y], CashflowKind(CashflowKind::FixedRateCoupon));
            EXPECT_EQ(table.payment_date()[y], end);
            EXPECT_DOUBLE_EQ(table.amount()[y], 100.0 * 0.05 * static_cast<double>(end - start) / 365.0);
            EXPECT_DOUBLE_EQ(table.coupon_details(y)->notional, 100.0);
            start = end;
        }
        EXPECT_EQ(table.kind().back(), CashflowKind(CashflowKind::Redemption));
        EXPECT_DOUBLE_EQ(table.amount().back(), 100.0);
        EXPECT_EQ(first_unpaid(table, row.evaluation), 1 + row.paid_coupons + (row.paid_coupons == 5 ? 1 : 0));
        // What is paid after the evaluation date, discounted to it, is the value.
        double later = 0.0;
        for (std::size_t i = first_unpaid(table, row.evaluation); i < table.size(); ++i)
            later += table.amount()[i] * flat_df(0.04, row.evaluation, table.payment_date()[i]);
        EXPECT_NEAR(later, *r->price, 1e-10);
    }
}

TEST(LoanValue, PayShortIsTheNegativeWithNegativeRows) {
    const FakeView view(kReference, true, market());
    auto lr = pricer().evaluate(trade_of(bullet()), {Request::value(), Request::cashflows()}, view);
    auto ps = pricer().evaluate(trade_of(bullet(), Side::PayShort), {Request::value(), Request::cashflows()}, view);
    ASSERT_TRUE(lr.ok() && ps.ok());
    EXPECT_DOUBLE_EQ(*ps->price, -*lr->price);
    const auto& table = *ps->cashflows;
    ASSERT_EQ(table.size(), lr->cashflows->size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_DOUBLE_EQ(table.amount()[i], -lr->cashflows->amount()[i]);
    // The borrower receives the advance and pays everything else.
    EXPECT_EQ(table.kind()[0], CashflowKind(CashflowKind::Disbursement));
    EXPECT_DOUBLE_EQ(table.amount()[0], 100.0);
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table.amount()[i], 0.0);
    EXPECT_DOUBLE_EQ(table.coupon_details(1)->notional, -100.0);
}

TEST(LoanEvaluate, RefusalsAndTheirTexts) {
    const LoanTrade trade = trade_of(bullet());
    const FakeView view(kReference, true, market());
    LoanPricer no_policy;
    EXPECT_EQ(error_text(no_policy.evaluate(trade, {Request::value()}, view)), "Value not set error: Loan discount policy");
    EXPECT_TRUE(view.requests.empty());  // refused before any market data is asked for

    struct Row {
        std::vector<Request> requests;
        const char* error;
    };
    const Row rows[] = {
        {{Request::yield_to_maturity()}, "Invalid value error: Unsupported loan result request"},
        {{Request::value(), Request::oas()}, "Invalid value error: Unsupported loan result request"},
        {{Request::fair_rate(1)}, "Invalid value error: Loan fair-rate target 1 is out of range for 1 segments (zero-based)"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_text(pricer().evaluate(trade, row.requests, view)), row.error);
    const std::vector<Request> two = {Request::fair_rate(0), Request::fair_rate(1)};
    EXPECT_EQ(error_text(pricer().evaluate(trade, two, view)), error_text(Request::validate(two)));
    EXPECT_NE(error_text(Request::validate(two)), "ok");

    // A day after the start the fair rate is refused; on the start date it passes.
    const FakeView later(kReference + 1, true, market());
    EXPECT_EQ(error_text(pricer().evaluate(trade, {Request::fair_rate(0)}, later)),
              "Invalid value error: Loan fair rate requires valuation at or before origination");
}

TEST(LoanPricerConfiguration, ReadsTheLoanSettingsAndRefusesOthers) {
    PricerConfiguration loan;
    loan.instrument_type = core::pricerconfiguration::InstrumentType::Loan;
    loan.pricer.value = PricerImplementation::Loan{MarketIndex(MarketIndex::EURIBOR3m), true};
    auto p = LoanPricer::from_configuration(loan);
    ASSERT_TRUE(p.ok()) << error_text(p);
    EXPECT_EQ(p->refinancing_benchmark_index(), MarketIndex(MarketIndex::EURIBOR3m));
    EXPECT_TRUE(p->rebuild_amortization_for_fair_rate());
    EXPECT_EQ(p->discount_policy(), nullptr);

    PricerConfiguration bond;
    bond.instrument_type = core::pricerconfiguration::InstrumentType::FixedRateBond;
    bond.pricer.value = PricerImplementation::Bond{};
    EXPECT_EQ(error_text(LoanPricer::from_configuration(bond)),
              "Invalid value error: LoanPricer requires a Loan pricer configuration");
}

TEST(LoanEvaluate, RefinancingModelNeedsABenchmark) {
    const LoanTrade refinancing = trade_of(bullet().with_prepayment(PrepaymentModelConfiguration::refinancing(0.02, 1.0, 0.5)));
    const FakeView view(kReference, true, market());
    EXPECT_FALSE(pricer().market_data_request(refinancing).has_value());
    const std::string refused = error_text(pricer().evaluate(refinancing, {Request::value()}, view));
    EXPECT_NE(refused.find("\"refinancing_benchmark_index\": "), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with(": Value not set error: Loan refinancing benchmark or discount policy")) << refused;
    // With a benchmark its curve is asked for after the discount curve; a constant CPR asks for none.
    auto with_benchmark = pricer(MarketIndex::EURIBOR3m).market_data_request(refinancing);
    ASSERT_TRUE(with_benchmark.has_value());
    ASSERT_EQ(with_benchmark->constructed_elements->size(), 2u);
    EXPECT_EQ(with_benchmark->constructed_elements->at(1).market_index, MarketIndex(MarketIndex::EURIBOR3m));
    auto cpr = pricer(MarketIndex::EURIBOR3m).market_data_request(trade_of(bullet().with_prepayment(PrepaymentModelConfiguration::cpr(0.1))));
    ASSERT_TRUE(cpr.has_value());
    EXPECT_EQ(cpr->constructed_elements->size(), 1u);
}

// A one-year monthly floating bullet loan on EURIBOR1m from 2025-01-15.
MakeLoan floating_bullet(MarketIndex index = MarketIndex::EURIBOR1m) {
    return loan_terms(D("2025-01-15"), 1, Frequency::Monthly)
        .with_repayment(LoanRepaymentStructure::bullet())
        .with_coupons({floating(0.01, index)});
}

MarketData floating_market() {
    MarketData data = market();
    data.elements.discount_curves.emplace(MarketIndex::EURIBOR1m,
                                          DiscountCurveElement(MarketIndex::EURIBOR1m, flat(0.03, "E1M_")));
    // 15 March 2025 is a Saturday: that reset fixed on Friday the 14th.
    data.fixings[MarketIndex::EURIBOR1m] = {{D("2025-03-14"), 0.09}};
    return data;
}

TEST(LoanMarketData, RequestsEachIndexOnceAndOnlyThePastFixingsItReads) {
    const LoanTrade trade = trade_of(floating_bullet());
    auto request = pricer().market_data_request(trade);
    ASSERT_TRUE(request.has_value());
    // Twelve coupons on one index: the discount curve, then the index curve once.
    ASSERT_EQ(request->constructed_elements->size(), 2u);
    EXPECT_EQ(request->constructed_elements->at(0).market_index, MarketIndex(MarketIndex::ESTR));
    EXPECT_EQ(request->constructed_elements->at(1).market_index, MarketIndex(MarketIndex::EURIBOR1m));
    EXPECT_EQ(request->fixings->size(), 12u);
    EXPECT_TRUE(request->fixings->at(0).optional);
    ASSERT_EQ(request->fx->size(), 1u);
    EXPECT_EQ(request->fx->at(0).base, Currency::EUR);
    EXPECT_FALSE(request->fx->at(0).quote.has_value());
    // Discounting on the coupon index asks for that curve once.
    LoanPricer same;
    same.set_discount_policy(eur_policy(MarketIndex::EURIBOR1m));
    EXPECT_EQ(same.market_data_request(trade)->constructed_elements->size(), 1u);

    // On 2025-03-20 the coupons paid in February and March are gone; April's coupon, reset on Saturday 15 March,
    // fixed on Friday the 14th (past), May's fixes in April (future): only 14 March is asked for the value.
    const Date evaluation = D("2025-03-20");
    const FakeView valued(evaluation, true, floating_market());
    ASSERT_TRUE(pricer().evaluate(trade, {Request::value()}, valued).ok());
    ASSERT_EQ(valued.requests.size(), 1u);
    ASSERT_EQ(valued.requests[0].fixings->size(), 1u);
    EXPECT_EQ(valued.requests[0].fixings->at(0).date, D("2025-03-14"));

    // The table lists the paid coupons too, so their observations (15 January, and 14 February for Saturday the
    // 15th) are asked for as well: the one stored is listed with its coupon, the one missing as unknown.
    MarketData with_january = floating_market();
    with_january.fixings[MarketIndex::EURIBOR1m][D("2025-01-15")] = 0.07;
    const FakeView anchored(evaluation, true, with_january);
    auto a = pricer().evaluate(trade, {Request::cashflows()}, anchored);
    ASSERT_TRUE(a.ok()) << error_text(a);
    ASSERT_EQ(anchored.requests.size(), 1u);
    ASSERT_EQ(anchored.requests[0].fixings->size(), 3u);
    const char* fixed[] = {"2025-01-15", "2025-02-14", "2025-03-14"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(anchored.requests[0].fixings->at(i).date, D(fixed[i]));
        EXPECT_TRUE(anchored.requests[0].fixings->at(i).optional);
    }
    const auto& t = *a->cashflows;
    ASSERT_EQ(first_unpaid(t, evaluation), 3u);  // the advance, the February and March coupons
    EXPECT_EQ(t.kind()[0], CashflowKind(CashflowKind::Disbursement));
    EXPECT_EQ(t.fixing()[1], 0.07);
    EXPECT_DOUBLE_EQ(t.amount()[1], 100.0 * (0.07 + 0.01) * t.accrual_period()[1]);
    ASSERT_TRUE(t.fixing()[2].has_value());
    EXPECT_TRUE(std::isnan(*t.fixing()[2]) && std::isnan(t.amount()[2]));
    EXPECT_EQ(t.fixing()[3], 0.09);
    EXPECT_EQ(t.payment_date()[3], D("2025-04-15"));
    // The value reads only its own fixings, whatever else the table asked for.
    auto priced = pricer().evaluate(trade, {Request::value(), Request::cashflows()}, anchored);
    auto alone = pricer().evaluate(trade, {Request::value()}, anchored);
    ASSERT_TRUE(priced.ok() && alone.ok());
    EXPECT_EQ(*priced->price, *alone->price);

    // Fixings not anchored: nothing is asked for, the past observation is projected from the curve, and the
    // paid coupons' rates are unknown.
    const FakeView projected(evaluation, false, floating_market());
    auto p = pricer().evaluate(trade, {Request::cashflows()}, projected);
    ASSERT_TRUE(p.ok()) << error_text(p);
    EXPECT_TRUE(projected.requests[0].fixings->empty());
    EXPECT_TRUE(std::isnan(*p->cashflows->fixing()[1]));
    ASSERT_TRUE(p->cashflows->fixing()[3].has_value());
    const double fwd = (std::exp(0.03 * 31.0 / 365.0) - 1.0) / (31.0 / 360.0);
    EXPECT_NEAR(*p->cashflows->fixing()[3], fwd, 1e-12);
}

TEST(LoanEvaluate, ValueCashflowsAndSensitivitiesShareOneValuation) {
    auto model = std::make_shared<FunctionModel>([](const auto&) { return 0.01; });
    const LoanTrade trade = trade_of(bullet().with_prepayment_model(model));
    const FakeView view(kReference, true, market());
    auto alone = pricer().evaluate(trade, {Request::value()}, view);
    ASSERT_TRUE(alone.ok()) << error_text(alone);
    const int per_valuation = model->calls;
    ASSERT_GT(per_valuation, 0);
    auto all = pricer().evaluate(trade, {Request::value(), Request::cashflows(), Request::sensitivities(),
                                         Request::sensitivities()},
                                 view);
    ASSERT_TRUE(all.ok()) << error_text(all);
    EXPECT_EQ(model->calls, 2 * per_valuation);
    EXPECT_DOUBLE_EQ(*all->price, *alone->price);
    // A repeated request reports the first sweep: equal to a single request's map.
    auto once = pricer().evaluate(trade, {Request::sensitivities()}, view);
    ASSERT_TRUE(once.ok());
    EXPECT_EQ(all->sensitivities->instrument_keys, once->sensitivities->instrument_keys);
    EXPECT_EQ(all->sensitivities->exposure, once->sensitivities->exposure);
}

TEST(LoanEvaluate, ForeignLoanIsConvertedButItsTableStaysInItsCurrency) {
    const LoanTrade trade = trade_of(bullet());
    MarketData usd = market(Currency::USD);
    const FakeView no_fx(kReference, true, usd);
    EXPECT_EQ(error_text(pricer().evaluate(trade, {Request::value()}, no_fx)), "Not found error: FxStore not available.");

    quotes::fxstore::FxStore fx;
    ASSERT_TRUE(fx.add_fx_rate(Currency::EUR, Currency::USD, Dual::constant(1.1)).ok());
    usd.fx = fx;
    const FakeView view(kReference, true, usd);
    auto r = pricer().evaluate(trade, {Request::value(), Request::cashflows(), Request::sensitivities()}, view);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const double eur = bullet_sum(0.05, kReference);
    EXPECT_NEAR(*r->price, 1.1 * eur, 1e-10);
    EXPECT_DOUBLE_EQ(r->cashflows->amount().back(), 100.0);
    EXPECT_EQ(r->cashflows->currency().back(), Currency::EUR);
    // The FX rate comes last, after the curve's pillars; its exposure is the EUR value.
    const auto& s = *r->sensitivities;
    EXPECT_EQ(s.instrument_keys.back(), "EUR/USD");
    EXPECT_NEAR(s.exposure.back(), eur, 1e-9);
    EXPECT_EQ(s.instrument_keys.size(), 42u);
}

TEST(LoanReceipts, PrepaymentIntervalsUseOneTwelfthForWholeMonths) {
    auto model = std::make_shared<FunctionModel>([](const auto&) { return 0.0; });
    const LoanTrade trade = trade_of(loan_terms(D("2025-01-15"), 1, Frequency::Monthly)
                                         .with_coupons({fixed(0.05)})
                                         .with_prepayment_model(model));
    const FakeView view(D("2025-03-01"), true, market());
    ASSERT_TRUE(price(pricer(), trade, view).ok());
    // The running period starts at the evaluation date; every later one is a whole month. The last period
    // has nothing left after its principal, so it is not asked about.
    ASSERT_EQ(model->seen.size(), 10u);
    EXPECT_EQ(model->seen[0].start_date, D("2025-03-01"));
    EXPECT_EQ(model->seen[0].year_fraction, 14.0 / 365.0);
    for (std::size_t i = 1; i < model->seen.size(); ++i) {
        EXPECT_EQ(model->seen[i].year_fraction, 1.0 / 12.0) << i;
        EXPECT_EQ(model->seen[i].start_date.add_months(1), model->seen[i].end_date);
    }
    // Exposed balances follow the French schedule after each date's principal.
    EXPECT_LT(model->seen[5].prepayable_balance.value(), model->seen[4].prepayable_balance.value());
}

TEST(LoanReceipts, FullPrepaymentEndsTheWalk) {
    // Everything left after the second period's principal is prepaid in the second period.
    auto model = std::make_shared<FunctionModel>(
        [](const auto& i) { return i.end_date == D("2027-01-01") ? 1.0 : 0.0; });
    const LoanTrade trade = trade_of(bullet().with_prepayment_model(model));
    const FakeView view(kReference, true, market());
    auto r = pricer().evaluate(trade, {Request::value(), Request::cashflows()}, view);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(model->calls, 2);
    const double y1 = 100.0 * 0.05 * 365.0 / 365.0, y2 = 100.0 * 0.05 * 365.0 / 365.0;
    const double expected = y1 * flat_df(0.04, kReference, D("2026-01-01")) +
                            (y2 + 100.0) * flat_df(0.04, kReference, D("2027-01-01"));
    EXPECT_NEAR(*r->price, expected, 1e-10);
    const auto& t = *r->cashflows;
    ASSERT_EQ(t.size(), 4u);  // the advance, two coupons, then the prepayment on leg 1
    EXPECT_EQ(t.leg_index()[3], 1u);
    EXPECT_EQ(t.kind()[3], CashflowKind(CashflowKind::Redemption));
    EXPECT_NEAR(t.amount()[3], 100.0, 1e-12);
    EXPECT_EQ(t.payment_date()[3], D("2027-01-01"));
}

// A credit curve with given survival at the reference date and the bullet's payment dates.
MarketData credit_market(const std::vector<double>& survival) {
    MarketData data = market();
    std::vector<Date> dates{kReference};
    for (std::size_t i = 1; i < survival.size(); ++i) dates.push_back(kReference.add_months(12 * static_cast<int>(i)));
    data.elements.credit_curves.emplace(
        MarketIndex::credit("ACME"),
        CreditCurveElement(MarketIndex::credit("ACME"), curve_of(dates, survival, "ACME_"), 0.4));
    return data;
}

TEST(LoanReceipts, SurvivalMustNotRiseBeyondTolerance) {
    const LoanTrade trade = trade_of(bullet().with_credit_index(MarketIndex::credit("ACME")));
    struct Row {
        double rise;
        const char* result;
    };
    const Row rows[] = {{2e-10, "Invalid value error: Loan survival must be nonnegative and nonincreasing"}, {1e-11, "ok"}};
    for (const auto& row : rows) {
        const FakeView view(kReference, true, credit_market({1.0, 0.9, 0.9 + row.rise, 0.8, 0.7, 0.6}));
        EXPECT_EQ(error_text(price(pricer(), trade, view)), row.result) << row.rise;
    }
}

TEST(LoanReceipts, ForwardStartingLoanStartsItsSurvivalAtTheStart) {
    // Start in a year; survival 0.9, 0.8, ... at yearly pillars; recovery 0.4 on the opening balance.
    const Date start = kReference.add_months(12);
    const LoanTrade trade = trade_of(loan_terms(start, 3, Frequency::Annual)
                                         .with_repayment(LoanRepaymentStructure::bullet())
                                         .with_coupons({fixed(0.05)})
                                         .with_credit_index(MarketIndex::credit("ACME"))
                                         .with_recovery(0.4));
    const std::vector<double> s{1.0, 0.9, 0.8, 0.7, 0.6};
    const FakeView view(kReference, true, credit_market(s));
    auto r = pricer().evaluate(trade, {Request::value(), Request::cashflows()}, view);
    ASSERT_TRUE(r.ok()) << error_text(r);
    double expected = 0.0;
    double prev = s[1];  // R starts at S(start) / S(evaluation)
    for (int y = 1; y <= 3; ++y) {
        const Date begin = start.add_months(12 * (y - 1)), end = start.add_months(12 * y);
        const double coupon = 100.0 * 0.05 * static_cast<double>(end - begin) / 365.0;
        const double sv = s[static_cast<std::size_t>(y + 1)];
        const double receipts = (coupon + (y == 3 ? 100.0 : 0.0)) * sv + (prev - sv) * 0.4 * 100.0;
        expected += receipts * flat_df(0.04, kReference, end);
        prev = sv;
    }
    EXPECT_NEAR(*r->price, expected, 1e-10);
    // Leg 2 holds one recovery per period.
    int recoveries = 0;
    for (std::size_t i = 0; i < r->cashflows->size(); ++i)
        if (r->cashflows->leg_index()[i] == 2) {
            ++recoveries;
            EXPECT_EQ(r->cashflows->kind()[i], CashflowKind(CashflowKind::ConstantAmount));
        }
    EXPECT_EQ(recoveries, 3);
}

// Central differences of the value against one pillar factor of one curve.
double bumped_value(const LoanTrade& trade, Date evaluation, MarketIndex which, int pillar, double h) {
    MarketData data = floating_market();
    const double rate = which == MarketIndex(MarketIndex::ESTR) ? 0.04 : 0.03;
    const std::string prefix = which == MarketIndex(MarketIndex::ESTR) ? "ESTR_" : "E1M_";
    data.elements.discount_curves.erase(which);
    data.elements.discount_curves.emplace(which, DiscountCurveElement(which, flat(rate, prefix, pillar, h)));
    const FakeView view(evaluation, true, data);
    auto v = price(pricer(), trade, view);
    EXPECT_TRUE(v.ok()) << error_text(v);
    return v.ok() ? *v : 0.0;
}

TEST(LoanSensitivities, FloatingLoanReportsBothCurvesAsCentralDifferences) {
    const LoanTrade trade = trade_of(floating_bullet().with_prepayment(PrepaymentModelConfiguration::cpr(0.1)));
    const Date evaluation = D("2025-01-10");
    const FakeView view(evaluation, true, floating_market());
    auto r = pricer().evaluate(trade, {Request::sensitivities()}, view);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const auto& s = *r->sensitivities;
    ASSERT_EQ(s.instrument_keys.size(), 82u);  // 41 pillars of each curve, no FX in the base currency
    EXPECT_EQ(s.instrument_keys[0], "ESTR_0");
    EXPECT_EQ(s.instrument_keys[41], "E1M_0");
    const double h = 1e-6;
    for (const auto& [index, pillar, at] : {std::tuple{MarketIndex(MarketIndex::ESTR), 1, 1},
                                            std::tuple{MarketIndex(MarketIndex::ESTR), 2, 2},
                                            std::tuple{MarketIndex(MarketIndex::EURIBOR1m), 1, 42}}) {
        const double fd = (bumped_value(trade, evaluation, index, pillar, h) -
                           bumped_value(trade, evaluation, index, pillar, -h)) / (2 * h);
        EXPECT_NEAR(s.exposure[static_cast<std::size_t>(at)], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << at;
        EXPECT_NE(fd, 0.0);
    }
    // Pillars beyond the loan carry no exposure.
    EXPECT_EQ(s.exposure[10], 0.0);
}

TEST(LoanSensitivities, EqualLabelsAddUpAndASharedCurveCountsOnce) {
    const LoanTrade trade = trade_of(floating_bullet());
    const Date evaluation = D("2025-01-10");
    // Both curves label their pillars alike: one entry per label, holding the sum.
    MarketData alike = market();
    alike.elements.discount_curves.emplace(MarketIndex::EURIBOR1m,
                                           DiscountCurveElement(MarketIndex::EURIBOR1m, flat(0.03, "ESTR_")));
    auto a = pricer().evaluate(trade, {Request::sensitivities()}, FakeView(evaluation, true, alike));
    ASSERT_TRUE(a.ok()) << error_text(a);
    MarketData apart = floating_market();
    auto b = pricer().evaluate(trade, {Request::sensitivities()}, FakeView(evaluation, true, apart));
    ASSERT_TRUE(b.ok()) << error_text(b);
    ASSERT_EQ(a->sensitivities->instrument_keys.size(), 41u);
    for (std::size_t i = 0; i < 41; ++i)
        EXPECT_NEAR(a->sensitivities->exposure[i], b->sensitivities->exposure[i] + b->sensitivities->exposure[41 + i],
                    1e-9);

    // One curve registered under both indices: its pillars once, with the whole exposure.
    MarketData shared = market();
    const DiscountCurveElement one = shared.elements.discount_curves.find(MarketIndex::ESTR)->second;
    shared.elements.discount_curves.emplace(MarketIndex::EURIBOR1m, one);
    auto c = pricer().evaluate(trade, {Request::sensitivities()}, FakeView(evaluation, true, shared));
    ASSERT_TRUE(c.ok()) << error_text(c);
    ASSERT_EQ(c->sensitivities->instrument_keys.size(), 41u);
    const double h = 1e-6;
    auto value_with = [&](double bump) {
        MarketData d = market();
        d.elements.discount_curves.erase(MarketIndex::ESTR);
        const DiscountCurveElement e(MarketIndex::ESTR, flat(0.04, "ESTR_", 1, bump));
        d.elements.discount_curves.emplace(MarketIndex::ESTR, e);
        d.elements.discount_curves.emplace(MarketIndex::EURIBOR1m, e);
        return *price(pricer(), trade, FakeView(evaluation, true, d));
    };
    EXPECT_NEAR(c->sensitivities->exposure[1], (value_with(h) - value_with(-h)) / (2 * h), 1e-4);
}

TEST(LoanReceipts, RefinancingBenchmarkIsObservedOverOneIndexPeriod) {
    auto model = std::make_shared<FunctionModel>([](const auto&) { return 0.01; }, true);
    const LoanTrade trade = trade_of(bullet().with_prepayment_model(model));
    MarketData data = market();
    data.elements.discount_curves.emplace(MarketIndex::EURIBOR3m,
                                          DiscountCurveElement(MarketIndex::EURIBOR3m, flat(0.03, "E3M_")));
    const FakeView view(kReference, true, data);
    auto v = price(pricer(MarketIndex::EURIBOR3m), trade, view);
    ASSERT_TRUE(v.ok()) << error_text(v);
    ASSERT_EQ(model->seen.size(), 4u);  // the last period has nothing left after its principal
    for (const auto& i : model->seen) {
        const Date end = i.start_date.add_months(3);
        const double days = static_cast<double>(end - i.start_date);
        const double fwd = (std::exp(0.03 * days / 365.0) - 1.0) / (days / 360.0);
        EXPECT_NEAR(i.refinancing_benchmark_rate.value(), fwd, 1e-12) << i.start_date;
        EXPECT_EQ(i.contractual_coupon_rate.value(), 0.05);
    }
    // A benchmark that is not a rate index fails with the index lookup's own error.
    const MarketIndex credit = MarketIndex::credit("ACME");
    auto refused = price(pricer(credit), trade, view);
    EXPECT_EQ(error_text(refused), error_text(credit.rate_index_details()));
    EXPECT_NE(error_text(refused), "ok");
}

TEST(LoanReceipts, CouponWhoseAccrualEndedIsReceivedWithoutPrepayment) {
    // 15 March 2025 is a Saturday: the February coupon accrues to it and is paid on Monday the 17th.
    auto model = std::make_shared<FunctionModel>([](const auto&) { return 0.2; });
    const LoanTrade trade = trade_of(loan_terms(D("2025-01-15"), 1, Frequency::Monthly)
                                         .with_repayment(LoanRepaymentStructure::bullet())
                                         .with_coupons({fixed(0.05)})
                                         .with_calendar(time::calendar::Calendar::try_from("TARGET").value())
                                         .with_business_day_convention(time::enums::BusinessDayConvention::Following)
                                         .with_prepayment_model(model));
    const FakeView view(D("2025-03-16"), true, market());
    auto r = pricer().evaluate(trade, {Request::cashflows()}, view);
    ASSERT_TRUE(r.ok()) << error_text(r);
    const auto& t = *r->cashflows;
    const std::size_t march = first_unpaid(t, D("2025-03-16"));
    ASSERT_EQ(t.payment_date()[march], D("2025-03-17"));
    EXPECT_EQ(t.leg_index()[march], 0u);
    EXPECT_DOUBLE_EQ(t.coupon_details(march)->notional, 100.0);
    // No prepayment on 17 March; the next period, running at the evaluation date, starts there.
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t.leg_index()[i] == 1) EXPECT_NE(t.payment_date()[i], D("2025-03-17"));
    ASSERT_FALSE(model->seen.empty());
    EXPECT_EQ(model->seen[0].start_date, D("2025-03-16"));
    EXPECT_EQ(model->seen[0].end_date, D("2025-04-15"));
}

TEST(LoanReceipts, RefusalsOfTheWalk) {
    using pricers::fixedincome::loanpricer::LoanValuationState;
    const LoanTrade floating_trade = trade_of(floating_bullet());
    // Raw floating coupons carry no fixing; without market data none can be resolved.
    LoanValuationState with_data(floating_market(), true, kReference);
    EXPECT_EQ(error_text(pricer().calculate_expected_receipts_and_present_value(floating_trade, with_data,
                                                                                floating_trade.loan.leg().cashflows)),
              "Value not set error: Loan fixing");
    LoanValuationState empty;
    empty.evaluation_date = kReference;
    EXPECT_EQ(error_text(pricer().clone_cashflows_with_resolved_fixings(floating_trade, empty)),
              "Value not set error: Loan market data");

    // Probabilities outside [0, 1], or not numbers, are refused.
    for (const double bad : {1.5, -0.1, std::nan("")}) {
        auto model = std::make_shared<FunctionModel>([bad](const auto&) { return bad; });
        EXPECT_EQ(error_text(price(pricer(), trade_of(bullet().with_prepayment_model(model)),
                                   FakeView(kReference, true, market()))),
                  "Invalid value error: Loan prepayment function must return a probability in [0, 1]")
            << bad;
    }
    // A credit index without its curve.
    const LoanTrade credit = trade_of(bullet().with_credit_index(MarketIndex::credit("ACME")));
    EXPECT_EQ(error_text(price(pricer(), credit, FakeView(kReference, true, market()))),
              "Not found error: Credit curve for index " + MarketIndex::credit("ACME").to_string());
}

TEST(LoanReceipts, RefinancingBenchmarkTenorByFrequency) {
    using pricers::fixedincome::loanpricer::refinancing_benchmark_tenor;
    using time::enums::TimeUnit;
    using time::period::Period;
    struct Row {
        Frequency frequency;
        Period tenor;
    };
    const Row rows[] = {{Frequency::Daily, Period(1, TimeUnit::Days)},
                        {Frequency::Weekly, Period(1, TimeUnit::Weeks)},
                        {Frequency::Biweekly, Period(2, TimeUnit::Weeks)},
                        {Frequency::EveryFourthWeek, Period(4, TimeUnit::Weeks)},
                        {Frequency::Monthly, Period(1, TimeUnit::Months)},
                        {Frequency::Bimonthly, Period(2, TimeUnit::Months)},
                        {Frequency::Quarterly, Period(3, TimeUnit::Months)},
                        {Frequency::EveryFourthMonth, Period(4, TimeUnit::Months)},
                        {Frequency::Semiannual, Period(6, TimeUnit::Months)},
                        {Frequency::Annual, Period(1, TimeUnit::Years)},
                        {Frequency::Once, Period(0, TimeUnit::Years)},
                        {Frequency::NoFrequency, Period(0, TimeUnit::Days)}};
    for (const auto& row : rows) {
        auto t = refinancing_benchmark_tenor(row.frequency);
        ASSERT_TRUE(t.ok()) << static_cast<int>(row.frequency);
        EXPECT_EQ(t->length(), row.tenor.length()) << static_cast<int>(row.frequency);
        EXPECT_EQ(t->units(), row.tenor.units()) << static_cast<int>(row.frequency);
    }
    EXPECT_EQ(error_text(refinancing_benchmark_tenor(Frequency::OtherFrequency)),
              "Invalid value error: Refinancing benchmark index frequency");
    // A zero tenor is kept: the observation over it is refused.
    const MarketData data = floating_market();
    const core::marketdatahandling::forwardraterequest::ForwardRateRequest zero{MarketIndex::EURIBOR1m, D("2025-06-02"),
                                                                               D("2025-06-02"), D("2025-06-02")};
    EXPECT_NE(error_text(zero.resolve_index_rate(data, kReference, true)).find("Index observation end must follow start"),
              std::string::npos);
}

}  // namespace
