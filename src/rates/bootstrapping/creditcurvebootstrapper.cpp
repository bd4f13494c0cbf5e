#include "rates/bootstrapping/creditcurvebootstrapper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/solvers/bisection.hpp"
#include "time/schedule.hpp"
#include "utils/format.hpp"

namespace marivel::rates::bootstrapping::creditcurvebootstrapper {

double StripContext::pillar_time(std::size_t k) const {
    return time::daycounter::year_fraction(day_counter, reference_date, pillar_dates[k]);
}

double StripContext::integrated_hazard(const std::vector<double>& hazards, double t) const {
    double h = 0.0;
    double lo = 0.0;
    for (std::size_t i = 0; i < hazards.size(); ++i) {
        const bool last = i + 1 == hazards.size();
        const double hi = last ? std::numeric_limits<double>::infinity() : pillar_time(i);
        const double upto = std::min(t, hi);
        if (upto > lo) h += hazards[i] * (upto - lo);
        if (t <= hi) break;
        lo = hi;
    }
    return h;
}

std::vector<double> StripContext::survivals_at_pillars(const std::vector<double>& hazards) const {
    std::vector<double> out;
    out.reserve(pillar_dates.size());
    for (std::size_t k = 0; k < pillar_dates.size(); ++k)
        out.push_back(std::exp(-integrated_hazard(hazards, pillar_time(k))));
    return out;
}

Result<double> HazardObjective::call(double x) {
    hazards.push_back(x);
    double premium = 0.0;
    double protection = 0.0;
    double s_prev = 1.0;
    Status failure;
    for (std::size_t j = 1; j < schedule.size(); ++j) {
        const Date start = schedule[j - 1];
        const Date end = schedule[j];
        if (end <= context->reference_date) continue;
        const double accrual = time::daycounter::year_fraction(day_counter, start, end);
        auto df = context->discount_curve.discount_factor(end);
        if (!df) {
            failure = std::move(df).error();
            break;
        }
        const double t = time::daycounter::year_fraction(context->day_counter, context->reference_date, end);
        const double s = std::exp(-context->integrated_hazard(hazards, t));
        premium += spread * accrual * *df * (s + 0.5 * (s_prev - s));
        protection += (1.0 - context->recovery) * *df * (s_prev - s);
        s_prev = s;
    }
    hazards.pop_back();
    if (!failure) return std::move(failure).error();
    return premium - protection;
}

Result<std::vector<double>> StripContext::strip(const std::vector<double>& spreads) const {
    std::vector<double> hazards;
    hazards.reserve(spreads.size());
    for (std::size_t k = 0; k < spreads.size() && k < pillar_dates.size(); ++k) {
        const double spread = spreads[k];
        if (!(spread > 0.0)) {
            hazards.push_back(kMinHazard);
            continue;
        }
        MV_TRY(auto schedule, time::schedule::MakeSchedule(reference_date, pillar_dates[k])
                                  .with_frequency(premium_frequency)
                                  .build());
        HazardObjective objective{this, hazards, std::move(schedule.dates), spread, premium_day_counters[k]};
        const math::solvers::bisection::Bisection bisection{kMinHazard, 20.0, 1e-12, 200};
        auto root = bisection.solve(objective);
        if (!root)
            return MVError::solver(format("Credit strip failed at pillar {} ({}): {}", k, pillar_dates[k],
                                          root.error().to_string()));
        hazards.push_back(root->solution);
    }
    return hazards;
}

}  // namespace marivel::rates::bootstrapping::creditcurvebootstrapper
