#include "rates/bootstrapping/creditcurvebootstrapper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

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

namespace {
struct CdsPillar {
    Date maturity;
    double spread;
    std::string identifier;
    DayCounter day_counter;
};
// The forward-difference bump of each spread.
constexpr double kSpreadBump = 1e-6;
}  // namespace

Result<CreditCurveElement> strip_credit_curve(const CreditCurveConfiguration& config,
                                              const quotes::quoteselector::QuoteSelector& quotes,
                                              quotes::quote::Level level,
                                              const std::unordered_map<MarketIndex, DiscountCurveElement>& discount_curves) {
    using ad::dual::Dual;
    using Curve = yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    auto found = discount_curves.find(config.discount_index);
    if (found == discount_curves.end())
        return MVError::not_found(
            format("Discount curve {} required by credit curve {}", config.discount_index, config.market_index));
    MV_TRY(auto discount, found->second.to_f64_term_structure(config.day_counter));
    // Such a frequency gives no premium dates to generate.
    if (config.premium_frequency == Frequency::OtherFrequency)
        return MVError::invalid_value(format("Credit curve {} has premium frequency {}, which has no tenor",
                                             config.market_index, time::enums::name(config.premium_frequency)));

    const Date reference = quotes.reference_date();
    std::vector<CdsPillar> pillars;
    for (const std::string& id : config.quotes) {
        std::optional<quotes::quote::Quote> q = quotes.select(id);
        if (!q) return MVError::not_found(format("CDS quote {}", id));
        if (!q->details.tenor) return MVError::invalid_value(format("CDS quote {} has no tenor", id));
        MV_TRY(double spread, q->value(level));
        if (!std::isfinite(spread))
            return MVError::invalid_value(format("CDS quote {} has a spread that is not finite", id));
        MV_TRY(Date maturity, reference.checked_add_period(*q->details.tenor));
        pillars.push_back({maturity, spread, id, q->details.day_counter.value_or(config.day_counter)});
    }
    if (pillars.empty()) return MVError::invalid_value(format("Credit curve {} has no quotes", config.market_index));
    std::stable_sort(pillars.begin(), pillars.end(),
                     [](const CdsPillar& a, const CdsPillar& b) { return a.maturity < b.maturity; });
    for (std::size_t k = 1; k < pillars.size(); ++k)
        if (pillars[k].maturity == pillars[k - 1].maturity)
            return MVError::invalid_value(format("Credit curve {} has duplicate pillar maturities", config.market_index));

    StripContext context{std::move(discount), {}, {}, config.recovery, reference, config.premium_frequency,
                         config.day_counter};
    std::vector<double> spreads;
    std::vector<std::string> labels;
    for (const CdsPillar& p : pillars) {
        context.pillar_dates.push_back(p.maturity);
        context.premium_day_counters.push_back(p.day_counter);
        spreads.push_back(p.spread);
        labels.push_back(p.identifier);
    }
    MV_TRY(auto hazards, context.strip(spreads));
    const std::vector<double> survivals = context.survivals_at_pillars(hazards);

    const std::size_t n = spreads.size();
    std::vector<std::vector<double>> sensitivities(n);
    for (auto& row : sensitivities) row.assign(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<double> bumped = spreads;
        bumped[j] += kSpreadBump;
        MV_TRY(auto bumped_hazards, context.strip(bumped));
        const std::vector<double> s = context.survivals_at_pillars(bumped_hazards);
        for (std::size_t i = 0; i < n; ++i) sensitivities[i][j] = (s[i] - survivals[i]) / kSpreadBump;
    }

    std::vector<Date> dates;
    std::vector<Dual> nodes;
    dates.reserve(n + 1);
    nodes.reserve(n + 1);
    dates.push_back(reference);
    nodes.push_back(Dual::make(1.0));
    for (std::size_t k = 0; k < n; ++k) {
        dates.push_back(context.pillar_dates[k]);
        nodes.push_back(Dual::make(survivals[k]));
    }
    MV_TRY(Curve curve, Curve::new_(std::move(dates), std::move(nodes), config.day_counter, config.interpolator,
                                    config.enable_extrapolation));
    std::vector<Dual> values;
    for (double s : spreads) values.push_back(Dual::make(s));
    MV_TRY(curve, Curve::with_pillar_values(std::move(curve), std::move(values)));
    MV_TRY(curve, Curve::with_pillar_labels(std::move(curve), std::move(labels)));
    curve = Curve::with_ift_sensitivities(std::move(curve), std::move(sensitivities));
    return CreditCurveElement(config.market_index, std::make_unique<Curve>(std::move(curve)), config.recovery);
}

Result<std::unordered_map<MarketIndex, CreditCurveElement>> CreditCurveBootstrapper::bootstrap(
    const quotes::quoteselector::QuoteSelector& quotes, quotes::quote::Level level,
    const std::unordered_map<MarketIndex, DiscountCurveElement>& discount_curves) const {
    std::unordered_map<MarketIndex, CreditCurveElement> out;
    for (const CreditCurveConfiguration& config : configurations) {
        MV_TRY(CreditCurveElement element, strip_credit_curve(config, quotes, level, discount_curves));
        out.erase(config.market_index);
        out.emplace(config.market_index, std::move(element));
    }
    return out;
}

}  // namespace marivel::rates::bootstrapping::creditcurvebootstrapper
