/*
 * Checks the pillars when a curve is built, then answers queries by turning a date into a year
 * fraction, interpolating the zero rate there, compounding it and inverting the result. The
 * time-based methods do the arithmetic and refuse with short messages; zero_rate and
 * discount_factor by date wrap them and let at_date add the curve, date and pillars. Forward rates
 * come from the ratio of two discount factors. The interpolation holds state computed from the
 * rates, so it is refreshed once they are in place. Serialization passes through a plain record
 * and rebuilds with new_, so a curve that is read meets the same checks.
 */
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "ad/scalar.hpp"
#include "rates/yieldtermstructure/curveerrors.hpp"
#include "rates/yieldtermstructure/curvescalars.hpp"
#include "utils/format.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::rates::yieldtermstructure::zeroratetermstructure {

namespace {

namespace scalar = ad::scalar;

// at_date recognises these refusals by comparing their text, so the place that raises one and the
// place that explains it must share the constant. With a differing copy the error would still be
// returned, but without the date and pillars.
constexpr std::string_view kExtrapolationDisabled = "Zero curve extrapolation is disabled";
constexpr std::string_view kNoDiscountFactor = "Zero curve discount factor must be finite and positive";
constexpr std::string_view kBaseNotPositive = "Zero curve compounded base 1 + rate / f must be positive";

using curvescalars::detached;
using curvescalars::one;

// The enumerator's numeric value is used directly as the number of periods in a year, so callers
// must deal with values that are not positive.
double periods_per_year(Frequency f) { return static_cast<double>(static_cast<std::int16_t>(f)); }

// Whether the rate compounds over t years from a base 1 + r / f at or below zero, whose power is no growth factor
// even where a whole number of periods turns it positive (an interest rate refuses the same); the mixed forms
// compound past one period (SimpleThenCompounded) or up to it (CompoundedThenSimple).
bool compounds_from_base_at_or_below_zero(double r, const RateDefinition& d, double t) {
    const double f = periods_per_year(d.frequency);
    // Without a positive frequency there is no periodic base to test. Otherwise, with f = 2 and r
    // = -2.5 the base is -0.25, and over one year its square 0.0625 would look like a valid growth
    // factor.
    if (!(f > 0.0) || 1.0 + r / f > 0.0) return false;
    // The mixed forms switch at one period, which is 0.5 years for f = 2. At exactly t = 0.5
    // SimpleThenCompounded is still simple and passes, while CompoundedThenSimple still compounds
    // and is caught.
    switch (d.compounding) {
        case Compounding::Compounded: return true;
        case Compounding::SimpleThenCompounded: return !(t <= 1.0 / f);
        case Compounding::CompoundedThenSimple: return t <= 1.0 / f;
        default: return false;
    }
}

}  // namespace

// Returns the refusal as an optional value, so an empty result means the rates are acceptable. It
// reads no further than the shorter of the two lists, and a pillar without a label is named by its
// date alone.
std::optional<MVError> refuse_rates_of(Interpolator interpolator, const std::vector<Date>& dates,
                                       const std::vector<double>& rates, const std::vector<std::string>* labels) {
    // LogLinear takes the ratio of neighbouring rates to a fractional power: a zero rate or a change of
    // sign has no real value there. One pillar is flat: nothing is interpolated.
    const std::size_t n = std::min(rates.size(), dates.size());
    if (interpolator != Interpolator::LogLinear || n < 2) return std::nullopt;
    auto pillar = [&](std::size_t i) {
        return labels && i < labels->size() ? format("{} ({})", (*labels)[i], dates[i]) : format("{}", dates[i]);
    };
    constexpr const char* kWhy =
        "LogLinear interpolation takes only rates of one sign, none zero; interpolate with Linear or CubicSpline";
    // Zero is tested before the sign, so by the time two neighbours are compared both are known to
    // be non-zero. Rates 0.01, 0.02, -0.01 are refused at index 2, naming the pillars at 2 and 1.
    // Checking neighbours is enough: if no adjacent pair differs in sign, all rates share one.
    for (std::size_t i = 0; i < n; ++i) {
        if (rates[i] == 0.0)
            return MVError::invalid_value(format("Zero curve pillar {} has rate 0: {}", pillar(i), kWhy));
        if (i > 0 && (rates[i] > 0.0) != (rates[i - 1] > 0.0))
            return MVError::invalid_value(format("Zero curve pillar {} has rate {} against {} at pillar {}: {}",
                                                 pillar(i), rates[i], rates[i - 1], pillar(i - 1), kWhy));
    }
    return std::nullopt;
}

// Checks run from cheap and general to specific, and the curve object is filled only after the
// last of them, so a refusal leaves no half-built curve. Rates are not sorted or repaired.
template <class T>
Result<ZeroRateTermStructure<T>> ZeroRateTermStructure<T>::new_(Date reference_date, std::vector<Date> dates,
                                                               std::vector<double> rates,
                                                               RateDefinition rate_definition,
                                                               Interpolator interpolator, bool enable_extrapolation)
    requires std::is_same_v<T, double>
{
    if (dates.empty() || dates.size() != rates.size())
        return MVError::invalid_value("Zero curve needs matching non-empty dates and rates");
    for (std::size_t i = 0; i < dates.size(); ++i) {
        // The first pillar may fall on the reference date itself; later ones must each be after
        // the one before, so duplicates are refused.
        if (i == 0 ? dates[0] < reference_date : !(dates[i - 1] < dates[i]))
            return MVError::invalid_value("Zero curve dates must increase strictly from the reference date");
    }
    // Must come before refuse_rates_of, whose zero and sign comparisons would say nothing useful
    // about a NaN.
    for (double r : rates)
        if (!std::isfinite(r)) return MVError::invalid_value("Zero curve rates must be finite");
    std::vector<double> times;
    times.reserve(dates.size());
    // Times use the rate definition's day counter, the same one that day_counter() gives the date
    // lookups, so a pillar date maps back to exactly its pillar time.
    for (const Date& d : dates) {
        const double t = time::daycounter::year_fraction(rate_definition.day_counter, reference_date, d);
        // Distinct dates can share a time under some day counters (a weekend under Business252).
        if (!times.empty() && !(t > times.back()))
            return MVError::invalid_value("Zero curve pillar times must increase strictly");
        times.push_back(t);
    }
    // No labels exist yet at this point, so the refusal names pillars by date. It also has to run
    // before dates and rates are moved into the curve.
    if (auto refused = refuse_rates_of(interpolator, dates, rates, nullptr)) return std::move(*refused);
    ZeroRateTermStructure curve;
    curve.reference_date_ = reference_date;
    curve.dates_ = std::move(dates);
    curve.rates_ = std::move(rates);
    curve.rate_definition_ = rate_definition;
    // The last argument is false because this curve's ordinates are plain doubles; to_dual builds
    // its own interpolation with true.
    curve.interp_ = pillarinterpolation::PillarInterpolation(std::move(times), interpolator, enable_extrapolation, false);
    // Needs both the times given to interp_ and the rates already stored; without it a spline
    // would lack the second derivatives that lookups rely on.
    curve.interp_.template refresh<double>(curve.rates_);
    return curve;
}

// Takes the curve by value and hands it back, so a caller can move one in, and a refused label
// list never alters a curve the caller kept.
template <class T>
Result<ZeroRateTermStructure<T>> ZeroRateTermStructure<T>::with_pillar_labels(ZeroRateTermStructure curve,
                                                                              std::vector<std::string> labels) {
    if (labels.size() != curve.rates_.size())
        return MVError::invalid_value("Zero curve needs one label per pillar");
    curve.pillar_labels_ = std::move(labels);
    return curve;
}

template <class T>
ZeroRateTermStructure<T> ZeroRateTermStructure<T>::with_name(ZeroRateTermStructure curve, std::string name) {
    curve.name_ = std::move(name);
    return curve;
}

// A label "5Y" gives "5Y" followed by the date in brackets; without a label the date stands alone.
// The index must be a valid pillar, since dates_ is not range-checked.
template <class T>
std::string ZeroRateTermStructure<T>::pillar_text(std::size_t i) const {
    if (pillar_labels_ && i < pillar_labels_->size()) return format("{} ({})", (*pillar_labels_)[i], dates_[i]);
    return dates_[i].to_string();
}

// Adds context to the refusals it recognises and returns others unchanged. The innermost message
// is compared, so wrapping added on the way up does not hide the cause.
template <class T>
[[gnu::cold, gnu::noinline]] MVError ZeroRateTermStructure<T>::at_date(MVError error, Date date) const {
    // A default-constructed curve has no pillars, and front() below would be undefined on it.
    if (dates_.empty()) return error;
    const std::string curve = name_.empty() ? std::string("the zero curve") : format("curve {}", name_);
    const std::string& reason = error.innermost().detail();
    if (reason == kExtrapolationDisabled) {
        // With extrapolation off the date lies beyond one end, so only the nearer end pillar is
        // named: the first if the date is before it, otherwise the last.
        const bool before = date < dates_.front();
        return curveerrors::outside_pillars(std::move(error), curve, date, before,
                                            pillar_text(before ? 0 : dates_.size() - 1));
    }
    if (reason == kNoDiscountFactor || reason == kBaseNotPositive) {
        // The error carries no number, so the rate is read again at the same time to quote it.
        // Should that read fail, the original error goes back as it was.
        const double t = time::daycounter::year_fraction(day_counter(), reference_date_, date);
        const auto rate = zero_rate_from_time(t);
        if (!rate) return error;
        // The pillars the rate is read from: the one at the date, the two around it, or the end two it continues.
        const std::size_t n = dates_.size();
        // Finds the first pillar on or after the date, stopping at the last one. With pillars on
        // days 10, 20 and 30, day 25 gives hi = 2, and so does day 35.
        std::size_t hi = 0;
        while (hi + 1 < n && dates_[hi] < date) ++hi;
        // A date before the first pillar is continued from the first two, so day 5 in that example
        // moves hi to 1. This also keeps hi - 1 below from wrapping around at zero.
        if (hi == 0 && n > 1 && date < dates_[0]) hi = 1;
        // Day 20 matches a pillar, so lo equals hi and one pillar is named; day 25 gives lo = 1
        // and hi = 2. A single pillar is always its own source.
        const std::size_t lo = date == dates_[hi] || n == 1 ? hi : hi - 1;
        const std::string pillars = lo == hi ? format("pillar {}", pillar_text(hi))
                                             : format("pillars {} and {}", pillar_text(lo), pillar_text(hi));
        if (reason == kBaseNotPositive) {
            // 1 + r / f is positive exactly when r is above -f, which is the bound the message
            // quotes: for f = 2 the rate must exceed -2.
            const double f = periods_per_year(rate_definition_.frequency);
            const double r = scalar::value(*rate);
            return std::move(error).context(format(
                "{}: its {} {} zero rate at {}, {} (read from {}), compounds from 1 + rate / {} = {}, which is not "
                "positive: no discount factor is taken of it over {} years, even where a whole number of periods turns "
                "its power positive; give a zero rate above {}, where 1 + rate / {} stays positive (rates are "
                "decimals, -0.015 for -1.5%): check the {}",
                curve, rate_definition_.compounding, rate_definition_.frequency, date, utils::fmt::compact(r),
                pillars, utils::fmt::display(f), utils::fmt::compact(1.0 + r / f), utils::fmt::display(t),
                utils::fmt::display(-f), utils::fmt::display(f),
                lo == hi ? "pillar's quote" : "quotes of those pillars"));
        }
        return std::move(error).context(format(
            "{}: its {} zero rate at {}, {} (read from {}), gives no positive discount factor over {} years; rates are "
            "decimals, -0.015 for -1.5%: check the {}",
            curve, rate_definition_.compounding, date, utils::fmt::compact(scalar::value(*rate)), pillars,
            utils::fmt::display(t), lo == hi ? "pillar's quote" : "quotes of those pillars"));
    }
    return error;
}

// Copies the fields directly instead of going through new_, which exists for plain rates only; a
// curve made by new_ has already passed those checks.
template <class T>
ZeroRateTermStructure<Dual> ZeroRateTermStructure<T>::to_dual() const
    requires std::is_same_v<T, double>
{
    ZeroRateTermStructure<Dual> out;
    out.reference_date_ = reference_date_;
    out.dates_ = dates_;
    out.rates_.reserve(rates_.size());
    for (double r : rates_) out.rates_.push_back(Dual::make(r));
    out.rate_definition_ = rate_definition_;
    out.pillar_labels_ = pillar_labels_;
    // The times are taken over as computed, not derived again from the dates. The final true asks
    // for what lookups on Dual ordinates need, and refresh must follow once the Dual rates are
    // filled in.
    out.interp_ = pillarinterpolation::PillarInterpolation(interp_.times(), interp_.interpolator(),
                                                           interp_.extrapolate(), true);
    out.interp_.template refresh<Dual>(out.rates_);
    out.name_ = name_;
    return out;
}

// The common entry to the interpolation; discount factors and at_date's messages get their rate
// from here.
template <class T>
Result<T> ZeroRateTermStructure<T>::zero_rate_from_time(double t) const {
    if (!std::isfinite(t) || t < 0.0)
        return MVError::invalid_value("Zero curve time must be finite and non-negative");
    const std::vector<double>& times = interp_.times();
    // Guards the default-constructed curve before front() and back() are called.
    if (times.empty()) return MVError::invalid_value("Zero curve needs matching non-empty dates and rates");
    // Both ends are inclusive, so the first and last pillar times are accepted without
    // extrapolation.
    if (!interp_.extrapolate() && (t < times.front() || t > times.back()))
        return MVError::interpolation(std::string(kExtrapolationDisabled));
    // One pillar makes a flat curve, and the interpolator is not consulted. The range check above
    // still applies: without extrapolation only the pillar's own time gets this far.
    if (rates_.size() == 1) return T(rates_[0]);
    MV_TRY(T r, interp_.template at<T>(t, std::span<const T>(rates_)));
    // LogLinear next to a zero rate, or between rates of opposite sign, has no real value.
    if (!std::isfinite(scalar::value(r)))
        return MVError::interpolation(format("Zero curve interpolation gave a rate that is not finite at time {}", t));
    return r;
}

// Interpolates the rate, compounds it over t and inverts the growth factor. The checks look at
// plain values, so they work alike for double and Dual.
template <class T>
Result<T> ZeroRateTermStructure<T>::discount_factor_from_time(double t) const {
    // Answered before any rate is read, so time zero gives 1 even when the first pillar lies later
    // and extrapolation is off.
    if (t == 0.0) return one<T>();
    MV_TRY(T r, zero_rate_from_time(t));
    // Must be tested before compounding, because an even number of periods can turn a negative
    // base positive and the check on the result below would then let it through.
    if (compounds_from_base_at_or_below_zero(scalar::value(r), rate_definition_, t))
        return MVError::invalid_value(std::string(kBaseNotPositive));
    const interestrate::InterestRate<T> rate{r, rate_definition_};
    T c = rate.compound_factor_from_yf(t);
    T df = 1.0 / c;
    const double v = scalar::value(df);
    // Written as a negated condition so that NaN is refused too. A growth factor of zero ends here
    // as an infinite inverse, and an infinite one as a discount factor of zero.
    if (!(std::isfinite(v) && v > 0.0))
        return MVError::invalid_value(std::string(kNoDiscountFactor));
    return df;
}

// Takes the same path as discount_factor by date, stopping before compounding, so out-of-range
// dates get the same explanation.
template <class T>
Result<T> ZeroRateTermStructure<T>::zero_rate(Date date) const {
    auto rate = zero_rate_from_time(time::daycounter::year_fraction(day_counter(), reference_date_, date));
    if (!rate) return at_date(std::move(rate).error(), date);
    return rate;
}

template <class T>
Result<T> ZeroRateTermStructure<T>::discount_factor(Date date) const {
    auto factor = discount_factor_from_time(time::daycounter::year_fraction(day_counter(), reference_date_, date));
    if (!factor) return at_date(std::move(factor).error(), date);
    return factor;
}

// Measures the period with the curve's own day counter; the other overload lets the caller choose
// one.
template <class T>
Result<T> ZeroRateTermStructure<T>::forward_rate(Date start, Date end, Compounding compounding,
                                                 Frequency frequency) const {
    return forward_rate(start, end, RateDefinition{day_counter(), compounding, frequency});
}

// Discount factors of 0.98 and 0.96 give a growth of 0.98 / 0.96, about 1.0208, over the period,
// and implied_rate turns that into a rate under the requested definition.
template <class T>
Result<T> ZeroRateTermStructure<T>::forward_rate(Date start, Date end, const RateDefinition& definition) const {
    if (!(start < end)) return MVError::invalid_value("Forward end date must follow its start");
    MV_TRY(T df1, discount_factor(start));
    MV_TRY(T df2, discount_factor(end));
    // Uses the definition's day counter, which may differ from the curve's; the curve's own still
    // sets the times at which the two discount factors are read.
    const double tau = time::daycounter::year_fraction(definition.day_counter, start, end);
    T ratio = df1 / df2;
    MV_TRY(auto rate, interestrate::InterestRate<T>::implied_rate(ratio, definition.day_counter, definition.compounding,
                                                                  definition.frequency, tau));
    return rate.rate;
}

// Returns the simple rate for the period whatever the curve's compounding. Factors 0.98 at t1 = 1
// and 0.95 at t2 = 2 give 0.98 / 0.95 - 1, about 0.0316.
template <class T>
Result<T> ZeroRateTermStructure<T>::forward_rate_from_time(double t1, double t2) const {
    if (t1 > t2) return MVError::invalid_value("Forward end time must not precede its start");
    MV_TRY(T df1, discount_factor_from_time(t1));
    // Equal times are allowed and would divide zero by zero, so t2 is set 1e-8 after t1 and the
    // result approximates the instantaneous forward rate. It must happen before df2 is read, so
    // that factor and divisor use the same t2.
    if (std::fabs(t2 - t1) < 1e-14) t2 = t1 + 1e-8;
    MV_TRY(T df2, discount_factor_from_time(t2));
    T rate = (df1 / df2 - 1.0) / (t2 - t1);
    return rate;
}

// Lists discount factors at the pillar dates, not the stored zero rates. If one of them cannot be
// computed the whole list is withheld, so callers never see a partial one.
template <class T>
std::optional<NodeList<T>> ZeroRateTermStructure<T>::nodes() const {
    NodeList<T> out;
    out.reserve(dates_.size());
    for (const Date& d : dates_) {
        auto df = discount_factor(d);
        if (!df) return std::nullopt;
        out.emplace_back(d, std::move(df).value());
    }
    return out;
}

// Pairs labels with the addresses of the stored rates, so the entries point into this curve and
// stay valid only while it lives and its rates_ is not reallocated. Without labels there is no
// list.
template <class T>
std::optional<core::pillars::PillarList<T>> ZeroRateTermStructure<T>::pillars() const {
    if (!pillar_labels_) return std::nullopt;
    core::pillars::PillarList<T> out;
    const std::size_t n = std::min(pillar_labels_->size(), rates_.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back((*pillar_labels_)[i], &rates_[i]);
    return out;
}

// Registers the stored rates themselves as tape inputs; on double it compiles to nothing.
template <class T>
void ZeroRateTermStructure<T>::put_pillars_on_tape() {
    if constexpr (std::is_same_v<T, Dual>) {
        for (Dual& r : rates_) r.put_on_tape();
    }
}

// The copy's rates are replaced by detached ones while this curve's stay untouched. The
// interpolation is copied without a refresh, which relies on the values being the same after
// detaching.
template <class T>
Result<std::unique_ptr<CurveBase<T>>> ZeroRateTermStructure<T>::clone_curve() const {
    auto copy = std::make_unique<ZeroRateTermStructure>(*this);
    for (T& r : copy->rates_) r = detached(r);
    return std::unique_ptr<CurveBase<T>>(std::move(copy));
}

template <class T>
bool ZeroRateTermStructure<T>::operator==(const ZeroRateTermStructure& o) const
    requires std::is_same_v<T, double>
{
    return reference_date_ == o.reference_date_ && dates_ == o.dates_ && rates_ == o.rates_ &&
           times() == o.times() && rate_definition_ == o.rate_definition_ && interpolator() == o.interpolator() &&
           enable_extrapolation() == o.enable_extrapolation() && pillar_labels_ == o.pillar_labels_;
}

// The member definitions live in this source file, so these two instantiations are the ones other
// sources can link against.
template class ZeroRateTermStructure<double>;
template class ZeroRateTermStructure<Dual>;

// Copies the curve's fields into the record; the times are left out because new_ derives them
// again from the dates.
ZeroRateCurveData ZeroRateCurveData::of(const ZeroRateTermStructure<double>& curve) {
    return ZeroRateCurveData{curve.reference_date(), curve.dates(),         curve.rates(),
                             curve.rate_definition(), curve.interpolator(), curve.enable_extrapolation(),
                             curve.labels()};
}

// Callable on an rvalue only, since it moves the lists out and leaves the record spent.
Result<ZeroRateTermStructure<double>> ZeroRateCurveData::build() && {
    MV_TRY(auto curve, ZeroRateTermStructure<double>::new_(reference_date, std::move(dates), std::move(rates),
                                                           rate_definition, interpolator, enable_extrapolation));
    // An empty list has to be caught here: with_pillar_labels would refuse it for not matching the
    // number of rates.
    if (!pillar_labels || pillar_labels->empty()) return curve;
    return ZeroRateTermStructure<double>::with_pillar_labels(std::move(curve), std::move(*pillar_labels));
}

}  // namespace marivel::rates::yieldtermstructure::zeroratetermstructure

namespace marivel::utils::serialization {

using rates::yieldtermstructure::zeroratetermstructure::ZeroRateCurveData;
using ZeroCurve = rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>;

// Reads the record, builds the curve from it and reports a failed check through the context; out
// is assigned only on success.
ReadStatus Codec<ZeroCurve>::read(In& in, ZeroCurve& out, ReadCtx& ctx) {
    ZeroRateCurveData data;
    MV_SERIAL_TRY(Codec<ZeroRateCurveData>::read(in, data, ctx));
    // The curve's own check says what is wrong; a rate that is not finite is placed at its element.
    std::optional<std::size_t> non_finite;
    // Has to run before build, which moves the rates away. The first non-finite element is the one
    // reported.
    for (std::size_t i = 0; i < data.rates.size() && !non_finite; ++i)
        if (!std::isfinite(data.rates[i])) non_finite = i;
    auto curve = std::move(data).build();
    if (!curve) {
        std::string reason = curve.error().innermost().detail();
        // The text is compared because an earlier check may have failed instead: with mismatched
        // dates and a NaN rate, the reason is about the dates and must not be placed at a rate.
        if (non_finite && reason == "Zero curve rates must be finite") {
            // Both path steps are kept in locals so that they are still alive when fail reports
            // the position.
            auto in_rates = ctx.key("rates");
            auto at = ctx.index(*non_finite);
            return ctx.fail(std::move(reason));
        }
        return ctx.fail(std::move(reason));
    }
    out = std::move(curve).value();
    return {};
}

// Writes the same record that read consumes; the curve's name is not a field of it, so it is lost
// on a round trip.
WriteStatus Codec<ZeroCurve>::write(const ZeroCurve& v, Tree& out) {
    return Codec<ZeroRateCurveData>::write(ZeroRateCurveData::of(v), out);
}

}  // namespace marivel::utils::serialization

MV_SERIAL_INSTANTIATE(marivel::rates::interestrate::RateDefinition);
MV_SERIAL_INSTANTIATE(marivel::rates::interestrate::InterestRate<double>);
