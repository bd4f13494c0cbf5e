#pragma once
// Per-path XVA measures: factories made once per netting set, aggregators made once per worker of a run (each
// with its own tape inputs), turning one path's netting-set values at the exposure dates into its contribution.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ad/dual.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"

namespace marivel::xva::aggregator {

using ad::dual::Dual;
using time::date::Date;
using time::daycounter::DayCounter;

class XvaAggregator {
public:
    virtual ~XvaAggregator() = default;
    virtual std::string name() const = 0;
    // One value per exposure date; never fails and records on the calling thread's tape.
    virtual Dual aggregate_path(const std::vector<Dual>& values, const std::vector<Date>& dates) const = 0;
    // The same with each value on its date's forward measure, values[i] x inverse_discount[i] / numeraires[i]
    // (the path's numeraire and 1 / P(0, t_i) from the factors the aggregator discounts with; a null numeraire
    // leaves its value as it is). This weighs copies of the values; an aggregator that discounts folds the weight
    // into its own node of the date, its discount factor cancelling 1 / P(0, t_i).
    virtual Dual aggregate_on_forward_measures(const std::vector<Dual>& values, const std::vector<Date>& dates,
                                               const std::vector<const Dual*>& numeraires,
                                               const std::vector<Dual>& inverse_discount) const;
};

struct AggregatorBundle {
    std::vector<std::pair<std::string, Dual>> inputs;  // labelled tape inputs, in report order
    std::unique_ptr<XvaAggregator> aggregator;
};

class XvaAggregatorFactory {
public:
    virtual ~XvaAggregatorFactory() = default;
    virtual std::string name() const = 0;
    // Called on a worker of the run while its tape records: every input is a new node of that tape.
    // `discount_factors` are the worker's differentiable base-curve factors at `dates`; where given they replace
    // the factory's plain copies (same values), so curve sensitivities also see the discounting of the measure.
    virtual AggregatorBundle create_aggregator(Date valuation_date, const std::vector<Date>& dates,
                                               const std::vector<Dual>& discount_factors) const = 0;
    AggregatorBundle create_aggregator(Date valuation_date, const std::vector<Date>& dates) const {
        return create_aggregator(valuation_date, dates, {});
    }
};

// w x LGD x sum over i >= 1 of max(V_i, 0) x DF_i x (S_{i-1} - S_i); a NaN value counts 0.
struct CvaAggregator final : XvaAggregator {
    std::vector<Dual> survival;
    std::optional<std::vector<Dual>> discount_factors;
    Dual lgd;
    double weight = 0.0;
    // DF_i x (S_{i-1} - S_i) by date, made once per worker by `prepare` so that a path records one node a date;
    // entries it lacks are computed on the path.
    std::vector<Dual> period_weights;
    // The weights on forward measures, where every date has its factor: S_{i-1} - S_i by date (divided by the
    // chunk's factor P(0, t_i) when the aggregator does not discount).
    std::vector<Dual> forward_weights;

    void prepare(const std::vector<Dual>& chunk_factors = {});

    std::string name() const override { return "CVA"; }
    Dual aggregate_path(const std::vector<Dual>& values, const std::vector<Date>& dates) const override;
    Dual aggregate_on_forward_measures(const std::vector<Dual>& values, const std::vector<Date>& dates,
                                       const std::vector<const Dual*>& numeraires,
                                       const std::vector<Dual>& inverse_discount) const override;
};

// w x sum over periods of V_{i+1} x s_{i+1} x tau(d_i, d_{i+1}) x DF_{i+1}, the value kept signed.
struct FvaAggregator final : XvaAggregator {
    struct Constant {
        Dual spread;
    };
    struct PerDate {
        std::vector<Dual> spreads;
    };
    std::variant<Constant, PerDate> funding_spread;
    std::optional<std::vector<Dual>> discount_factors;
    double weight = 0.0;
    // s_{i+1} x tau(d_i, d_{i+1}) x DF_{i+1} by period over the dates given, made once per worker by `prepare`;
    // a path over other dates computes its own.
    std::vector<Dual> period_weights;
    std::vector<Date> weighted_dates;
    // The weights on forward measures, where every date has its factor: s_{i+1} x tau(d_i, d_{i+1}) by period
    // (divided by the chunk's factor P(0, t_{i+1}) when the aggregator does not discount).
    std::vector<Dual> forward_weights;

    void prepare(const std::vector<Date>& dates, const std::vector<Dual>& chunk_factors = {});

    std::string name() const override { return "FVA"; }
    Dual aggregate_path(const std::vector<Dual>& values, const std::vector<Date>& dates) const override;
    Dual aggregate_on_forward_measures(const std::vector<Dual>& values, const std::vector<Date>& dates,
                                       const std::vector<const Dual*>& numeraires,
                                       const std::vector<Dual>& inverse_discount) const override;
};

struct CvaFactory final : XvaAggregatorFactory {
    std::optional<std::vector<double>> discount_factors;
    double credit_spread = 0.0;
    double recovery = 0.0;
    std::size_t n_paths = 0;

    std::string name() const override { return "CVA"; }
    using XvaAggregatorFactory::create_aggregator;
    AggregatorBundle create_aggregator(Date valuation_date, const std::vector<Date>& dates,
                                       const std::vector<Dual>& discount_factors) const override;
};

// Survival probabilities at the pillar dates, read between and past them as the credit curve reads itself, from 1
// at the valuation date: log-linearly in time (the last hazard on past the last pillar) under LogLinear, through
// the curve's own interpolation of its survivals under any other.
struct CreditCurveCvaFactory final : XvaAggregatorFactory {
    std::vector<Date> pillar_dates;
    std::vector<double> pillar_values;
    std::vector<std::string> pillar_labels;
    std::optional<std::vector<double>> discount_factors;
    double recovery = 0.0;
    std::size_t n_paths = 0;
    DayCounter day_counter = DayCounter::Actual365;
    math::interpolation::interpolator::Interpolator interpolator =
        math::interpolation::interpolator::Interpolator::LogLinear;
    bool enable_extrapolation = true;

    std::string name() const override { return "CVA"; }
    using XvaAggregatorFactory::create_aggregator;
    AggregatorBundle create_aggregator(Date valuation_date, const std::vector<Date>& dates,
                                       const std::vector<Dual>& discount_factors) const override;

private:
    // Log-linear in time between 1 at v and the pillars, the last interval's hazard on past the last pillar.
    std::vector<Dual> survival_log_linear(Date v, const std::vector<Date>& dates, const std::vector<Dual>& pillars) const;
    // The survival at each date on the curve of 1 at v and `pillars` at the pillar dates, as that curve reads it.
    std::vector<Dual> survival_through_curve(Date v, const std::vector<Date>& dates, const std::vector<Dual>& pillars) const;
};

struct FvaFactory final : XvaAggregatorFactory {
    std::optional<std::vector<double>> discount_factors;
    double funding_spread = 0.0;
    std::size_t n_paths = 0;

    std::string name() const override { return "FVA"; }
    using XvaAggregatorFactory::create_aggregator;
    AggregatorBundle create_aggregator(Date valuation_date, const std::vector<Date>& dates,
                                       const std::vector<Dual>& discount_factors) const override;
};

// Pillar spreads interpolated linearly in time (flat outside), plus the spread curve's zero rate when given.
struct FundingCurveFvaFactory final : XvaAggregatorFactory {
    std::vector<Date> pillar_dates;
    std::vector<double> pillar_values;
    std::vector<std::string> pillar_labels;
    std::optional<rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>> funding_spread_curve;
    std::optional<std::vector<double>> discount_factors;
    std::size_t n_paths = 0;
    DayCounter day_counter = DayCounter::Actual365;

    std::string name() const override { return "FVA"; }
    using XvaAggregatorFactory::create_aggregator;
    AggregatorBundle create_aggregator(Date valuation_date, const std::vector<Date>& dates,
                                       const std::vector<Dual>& discount_factors) const override;
};

// 1 / N with N the path count saturated to 32 bits.
double path_weight(std::size_t n_paths);

}  // namespace marivel::xva::aggregator
