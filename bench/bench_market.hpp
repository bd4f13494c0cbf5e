#pragma once
// What the pricer benchmarks share: a smooth 41-year discount curve and a provider answering every request with
// one fixed set of market data.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace marivel::bench {

// Yearly pillars "P0".."P41" from the reference date, the zero rate rising 2bp a year from `rate`.
inline core::elements::curveelement::DiscountCurveElement curve(const indices::marketindex::MarketIndex& index,
                                                                double rate, time::date::Date reference) {
    using ad::dual::Dual;
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    std::vector<time::date::Date> dates;
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    for (int y = 0; y <= 41; ++y) {
        const time::date::Date d = reference.add_days(365 * y + y / 4);
        dates.push_back(d);
        dfs.push_back(Dual::constant(std::exp(-(rate + 0.0002 * y) * (d - reference) / 365.0)));
        labels.push_back("P" + std::to_string(y));
    }
    auto c = DiscountTermStructure<Dual>::new_(dates, dfs, time::daycounter::DayCounter::Actual365,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
    auto l = DiscountTermStructure<Dual>::with_pillar_labels(std::move(c).value(), labels);
    return {index, std::make_unique<DiscountTermStructure<Dual>>(std::move(l).value())};
}

// Answers every request with the same data (copies share the curves), fixings anchored.
struct FixedProvider final : core::marketdatahandling::marketdata::MarketDataProvider {
    core::marketdatahandling::marketdata::MarketData data;
    time::date::Date evaluation;
    explicit FixedProvider(time::date::Date evaluation_date) : evaluation(evaluation_date) {}
    bool anchor_fixings() const override { return true; }
    Result<core::marketdatahandling::marketdata::MarketData> handle_request(
        const core::marketdatahandling::marketdata::MarketDataRequest&) const override {
        return data;
    }
    time::date::Date evaluation_date() const override { return evaluation; }
};

}  // namespace marivel::bench
