/*
 * Times how long the curve bootstrap takes on a fixed set of ESTR overnight index swaps. It builds
 * 25 swaps from one month to 30 years, all at a rate of 0.025, and stores them in a calibration
 * set that the solver queries for residuals and quote sensitivities. The same curve is then solved
 * 40 times, and the fastest time is printed with the number of residual calls.
 */
#include <chrono>
#include <cstdio>
#include <vector>
#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/rates/makeswap.hpp"
#include "rates/bootstrapping/bootstrapcalibrationinstrument.hpp"
#include "rates/bootstrapping/newtonbootstrap.hpp"

using namespace marivel;
using indices::marketindex::MarketIndex;
using instruments::cashflows::leg::Leg;
using rates::bootstrapping::newtonbootstrap::CalibrationSet;
using rates::bootstrapping::newtonbootstrap::CurveMap;
using rates::bootstrapping::bootstrapstep::BootstrapStep;
using rates::bootstrapping::bootstrapcalibrationinstrument::BootstrapStepEvaluation;
using time::date::Date;
using time::period::Period;
using TU = time::enums::TimeUnit;

// Reset before each run, so the printed count belongs to the last run and not to all 40.
static long g_calls = 0;
// The vectors run in parallel: index i means the same swap in each, and size() counts legs only,
// so every swap must be added to all four.
struct LegPairSet final : CalibrationSet {
    std::vector<std::pair<Leg<double>, Leg<double>>> legs;
    std::vector<std::string> labels;
    std::vector<Date> dates;
    std::vector<double> quotes;
    rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy policy =
        rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy::new_(MarketIndex::ESTR, currencies::currency::Currency::EUR);
    quotes::fxstore::FxStore fx;
    std::size_t size() const override { return legs.size(); }
    const std::string& label(std::size_t i) const override { return labels[i]; }
    Date pillar_date(std::size_t i) const override { return dates[i]; }
    double quote_value(std::size_t i) const override { return quotes[i]; }
    // Prices swap i on the trial curves; the step is built anew on each call because the curves
    // and reference date arrive as arguments.
    Result<double> residual(std::size_t i, const CurveMap& curves, Date ref) const override {
        ++g_calls;
        BootstrapStep step(curves, policy, fx, ref);
        BootstrapStepEvaluation e(step);
        return e.fixed_float_pv(legs[i].first, legs[i].second);
    }
    // Gives one fixed-leg annuity per swap, in the order of legs, so that entry i belongs to quote
    // i.
    Result<std::vector<double>> quote_sensitivities(const CurveMap& curves, Date ref) const override {
        BootstrapStep step(curves, policy, fx, ref);
        BootstrapStepEvaluation e(step);
        std::vector<double> out;
        for (auto& [a, b] : legs) { MV_TRY(double v, e.fixed_leg_annuity(a)); out.push_back(v); }
        return out;
    }
};

// Cash flows without a payment date are skipped; a leg that has none returns the default Date.
Date last_payment(const Leg<double>& l) { Date d; for (auto& cf : l.cashflows) { auto p = cf.payment_date(); if (p && *p > d) d = *p; } return d; }

int main() {
    const Date ref = Date::ymd(2025, 1, 2);
    LegPairSet estr;
    std::vector<Period> t = {Period(1,TU::Months),Period(2,TU::Months),Period(3,TU::Months),Period(4,TU::Months),Period(5,TU::Months),Period(6,TU::Months),Period(9,TU::Months),Period(1,TU::Years),Period(15,TU::Months),Period(18,TU::Months),Period(21,TU::Months),Period(2,TU::Years)};
    for (int y : {3,4,5,6,7,8,9,10,12,15,20,25,30}) t.push_back(Period(y, TU::Years));
    for (auto& p : t) {
        auto s = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(MarketIndex::ESTR, ref, p, 0.025).build();
        if (!s) { printf("%s\n", s.error().to_string().c_str()); return 1; }
        // The order matters: residual and quote_sensitivities take the first of the pair as the
        // fixed leg.
        estr.legs.emplace_back(s->legs()[0], s->legs()[1]);
        estr.labels.push_back(p.to_string()); estr.quotes.push_back(0.025);
        // The pillar is the later of the two legs' final payments, so neither leg pays beyond it.
        estr.dates.push_back(std::max(last_payment(s->legs()[0]), last_payment(s->legs()[1])));
    }
    rates::bootstrapping::newtonbootstrap::CurveSettings st{MarketIndex::ESTR, ref, time::daycounter::DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear};
    double best = 1e9;
    for (int k = 0; k < 40; ++k) {
        g_calls = 0; auto t0 = std::chrono::steady_clock::now();
        auto c = rates::bootstrapping::newtonbootstrap::bootstrap_curve(st, estr, {}, {});
        auto t1 = std::chrono::steady_clock::now();
        if (!c) { printf("%s\n", c.error().to_string().c_str()); return 1; }
        // The minimum is kept because other load on the machine can only lengthen a run.
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    printf("calls %ld best %.3f ms\n", g_calls, best);
}
