/*
 * Answers discount factors and forward rates from one of three sources: a table of node factors, a
 * zero-rate curve, or the product of a base and a spread curve. Dates become times on the curve's
 * own day counter, and discount_factor_from_time then dispatches on the source. Pillar values are
 * held beside the source, and bump_pillar moves both together so that later reads see the shifted
 * curve. They must be set before a curve can be bumped or joined into a composite.
 */
#include "rates/bootstrapping/bootstrappedcurve.hpp"

#include <cmath>
#include <span>

#include "utils/format.hpp"

namespace marivel::rates::bootstrapping::bootstrappedcurve {

namespace {
MVError values_not_set() { return MVError::invalid_value("Pillar values not set"); }
}  // namespace

// Each part is owned through a pointer because a BootstrappedCurve can itself hold a Composite.
// Copying clones both curves, so bumping a copy leaves the original's parts alone.
Composite::Composite(BootstrappedCurve b, BootstrappedCurve s)
    : base(std::make_unique<BootstrappedCurve>(std::move(b))), spread(std::make_unique<BootstrappedCurve>(std::move(s))) {}
Composite::Composite(const Composite& other)
    : base(std::make_unique<BootstrappedCurve>(*other.base)), spread(std::make_unique<BootstrappedCurve>(*other.spread)) {}
Composite& Composite::operator=(const Composite& other) {
    // The temporary is built first, so if cloning throws, this object still has its old curves.
    if (this != &other) *this = Composite(other);
    return *this;
}
// Deleting through the unique_ptrs needs BootstrappedCurve to be a complete type, as it is here.
Composite::~Composite() = default;

// Times and factors are parallel, one factor per node. The result has no pillar values or
// sensitivities; the with_ methods add them.
BootstrappedCurve BootstrappedCurve::from_discount_factors(MarketIndex market_index, std::vector<double> times,
                                                           std::vector<double> discount_factors, Date reference_date,
                                                           Interpolator interpolator, DayCounter day_counter) {
    BootstrappedCurve c;
    c.source_ = DiscountFactors{};
    c.discount_factors_ = std::move(discount_factors);
    c.market_index_ = std::move(market_index);
    c.reference_date_ = reference_date;
    c.day_counter_ = day_counter;
    c.interp_ = yieldtermstructure::pillarinterpolation::PillarInterpolation(std::move(times), interpolator, true, false);
    c.interp_.refresh<double>(c.discount_factors_);
    return c;
}

Result<BootstrappedCurve> BootstrappedCurve::from_components(MarketIndex market_index, BootstrappedCurve base,
                                                             BootstrappedCurve spread) {
    if (!base.pillar_values_ || !spread.pillar_values_) return values_not_set();
    // Base values come first, then spread values; bump_pillar relies on this order to route an
    // index.
    std::vector<Dual> values = *base.pillar_values_;
    values.insert(values.end(), spread.pillar_values_->begin(), spread.pillar_values_->end());
    std::vector<std::string> labels = base.pillar_labels_.value_or(std::vector<std::string>{});
    if (spread.pillar_labels_) labels.insert(labels.end(), spread.pillar_labels_->begin(), spread.pillar_labels_->end());
    // The single node at time 0 is a placeholder, since reads on a composite go to its two parts.
    // Base is still read here, so it is moved into the source last.
    BootstrappedCurve c = from_discount_factors(std::move(market_index), {0.0}, {1.0}, base.reference_date_,
                                                base.interpolator(), base.day_counter_);
    c.pillar_values_ = std::move(values);
    c.pillar_labels_ = std::move(labels);
    c.source_ = Composite(std::move(base), std::move(spread));
    return c;
}

Result<BootstrappedCurve> BootstrappedCurve::from_zero_rates(MarketIndex market_index,
                                                             ZeroRateTermStructure<double> zero_curve) {
    const DayCounter dc = zero_curve.day_counter();
    std::vector<double> times{0.0};
    MV_TRY(double at_reference, zero_curve.discount_factor_from_time(0.0));
    std::vector<double> factors{at_reference};
    for (const Date& d : zero_curve.dates()) {
        const double t = time::daycounter::year_fraction(dc, zero_curve.reference_date(), d);
        // Skips a date that falls on the previous node's time, such as a first pillar on the
        // reference date, which would repeat the node at 0.
        if (t == times.back()) continue;
        times.push_back(t);
        // By date, so that a refusal names the curve, the date and its pillars.
        MV_TRY(double df, zero_curve.discount_factor(d));
        factors.push_back(df);
    }
    // One value per zero rate, not per node, because bump_pillar uses the index directly on the
    // rates.
    std::vector<Dual> values;
    values.reserve(zero_curve.rates().size());
    for (double r : zero_curve.rates()) values.push_back(Dual::make(r));
    BootstrappedCurve c = from_discount_factors(std::move(market_index), std::move(times), std::move(factors),
                                                zero_curve.reference_date(), zero_curve.interpolator(), dc);
    c.pillar_values_ = std::move(values);
    c.pillar_labels_ = zero_curve.labels().value_or(std::vector<std::string>{});
    c.source_ = ZeroRates{std::move(zero_curve)};
    return c;
}

BootstrappedCurve BootstrappedCurve::with_pillar_values(std::vector<Dual> values) && {
    pillar_values_ = std::move(values);
    return std::move(*this);
}
BootstrappedCurve BootstrappedCurve::with_pillar_labels(std::vector<std::string> labels) && {
    pillar_labels_ = std::move(labels);
    return std::move(*this);
}
BootstrappedCurve BootstrappedCurve::with_output_discount_factors(std::vector<Dual> factors) && {
    output_discount_factors_ = std::move(factors);
    return std::move(*this);
}
// Row j belongs to node j + 1 and column i to pillar i; bump_pillar reads the matrix when the
// source is a plain factor table.
BootstrappedCurve BootstrappedCurve::with_ift_sensitivities(std::vector<std::vector<double>> matrix) && {
    ift_sensitivities_ = std::move(matrix);
    return std::move(*this);
}

Result<double> BootstrappedCurve::discount_factor_from_time(double t) const {
    if (watched_) {
        // The range of requested times is widened before the lookup, so a failing request counts
        // too. fmin and fmax ignore a NaN operand, so a NaN bound gives way to the first real
        // time.
        watched_->first = std::fmin(watched_->first, t);
        watched_->second = std::fmax(watched_->second, t);
    }
    if (const auto* z = std::get_if<ZeroRates>(&source_)) return z->curve.discount_factor_from_time(t);
    if (const auto* c = std::get_if<Composite>(&source_)) {
        MV_TRY(double b, c->base->discount_factor_from_time(t));
        MV_TRY(double s, c->spread->discount_factor_from_time(t));
        // Multiplying factors adds the continuously compounded zero rates: 0.95 on the base and
        // 0.99 on the spread give 0.9405.
        return b * s;
    }
    return interp_.at<double>(t, std::span<const double>(discount_factors_));
}

Result<double> BootstrappedCurve::discount_factor(Date date) const {
    return discount_factor_from_time(time::daycounter::year_fraction(day_counter_, reference_date_, date));
}

Result<double> BootstrappedCurve::forward_rate(Date start, Date end, const RateDefinition& def) const {
    MV_TRY(double df1, discount_factor(start));
    MV_TRY(double df2, discount_factor(end));
    // The accrual uses the rate definition's day counter, while the two factors use the curve's.
    // With factors 0.99 and 0.98 and tau 0.25, growth is 1.010204, a simple rate of about 4.08%.
    const double tau = time::daycounter::year_fraction(def.day_counter, start, end);
    MV_TRY(auto rate, interestrate::InterestRate<double>::implied_rate(df1 / df2, def.day_counter, def.compounding,
                                                                        def.frequency, tau));
    return rate.rate;
}

Result<std::vector<Dual>> BootstrappedCurve::pillar_values() const {
    if (!pillar_values_) return values_not_set();
    return *pillar_values_;
}

Status BootstrappedCurve::recompute_discount_factors() {
    // Collected apart from the member, so a failed lookup leaves the current table in place.
    std::vector<double> factors;
    factors.reserve(times().size());
    for (double t : times()) {
        MV_TRY(double df, discount_factor_from_time(t));
        factors.push_back(df);
    }
    discount_factors_ = std::move(factors);
    interp_.refresh<double>(discount_factors_);
    return {};
}

// Shifts one pillar by h in the source first and in pillar_values_ afterwards, so an error from
// the source returns before this curve's own value changes.
Status BootstrappedCurve::bump_pillar(std::size_t index, double h) {
    if (!pillar_values_) return values_not_set();
    if (index >= pillar_values_->size())
        return MVError::invalid_value(
            format("Pillar index {} is out of range for {} pillar values", index, pillar_values_->size()));
    if (auto* c = std::get_if<Composite>(&source_)) {
        if (!c->base->pillar_values_) return values_not_set();
        // With 3 base pillars, index 4 goes to the spread's pillar 1. A part that is itself a
        // composite splits the index again.
        const std::size_t base_count = c->base->pillar_values_->size();
        if (index < base_count) {
            MV_CHECK(c->base->bump_pillar(index, h));
        } else {
            MV_CHECK(c->spread->bump_pillar(index - base_count, h));
        }
    } else if (auto* z = std::get_if<ZeroRates>(&source_)) {
        // This refers into z->curve, so everything needed from it must be read before the
        // assignment below replaces the curve.
        const ZeroRateTermStructure<double>& old = z->curve;
        std::vector<double> rates = old.rates();
        if (index >= rates.size())
            return MVError::invalid_value(
                format("Pillar index {} is out of range for {} zero rates", index, rates.size()));
        rates[index] += h;
        MV_TRY(auto rebuilt, ZeroRateTermStructure<double>::new_(old.reference_date(), old.dates(), std::move(rates),
                                                                 old.rate_definition(), old.interpolator(),
                                                                 old.enable_extrapolation()));
        // The rebuilt curve is created without labels, so they are carried over separately.
        if (old.labels()) {
            MV_TRY(rebuilt, ZeroRateTermStructure<double>::with_pillar_labels(std::move(rebuilt), *old.labels()));
        }
        z->curve = std::move(rebuilt);
    } else {
        if (!ift_sensitivities_) return MVError::value_not_set("Parent curve IFT sensitivities");
        const auto& s = *ift_sensitivities_;
        // First-order update: a sensitivity of -0.9 and h of 0.0001 move the node by -0.00009.
        // Node 0 is never touched, and a row too short for the index leaves its node unchanged.
        for (std::size_t j = 0; j < s.size() && j + 1 < discount_factors_.size(); ++j) {
            if (index < s[j].size()) discount_factors_[j + 1] += s[j][index] * h;
        }
        interp_.refresh<double>(discount_factors_);
    }
    // The Dual is made afresh from the plain number, so nothing but the old value carries over.
    const double bumped = (*pillar_values_)[index].value() + h;
    (*pillar_values_)[index] = Dual::make(bumped);
    // A factor table was already updated and refreshed above; the other sources need their cached
    // node factors read again from the bumped curve.
    if (!std::holds_alternative<DiscountFactors>(source_)) MV_CHECK(recompute_discount_factors());
    return {};
}

}  // namespace marivel::rates::bootstrapping::bootstrappedcurve
