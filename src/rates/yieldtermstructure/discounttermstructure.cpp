/*
 * Reads discount factors off a curve of dated pillars and implies forward rates from pairs of
 * them, on plain doubles or on Dual. new_ sorts the pillars and builds the interpolation; the
 * with_ functions then attach quotes, labels, sensitivities and a name. A lookup turns its date
 * into a year fraction from the reference date, interpolates, and hands a factor that is not
 * positive and finite to check_positive. For risk, put_pillars_on_tape rewrites the factors as
 * functions of the quotes, so it has to run before the lookups whose derivatives are wanted.
 */
#include "rates/yieldtermstructure/discounttermstructure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "ad/expr.hpp"
#include "ad/node.hpp"
#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "math/interpolation/segment.hpp"
#include "rates/yieldtermstructure/curveerrors.hpp"
#include "utils/format.hpp"
#include "rates/yieldtermstructure/curvescalars.hpp"
#include "rates/interestrate.hpp"

namespace marivel::rates::yieldtermstructure::interestratestermstructure {

// The interface's reading of an index's rate for curves without their own; the discount curve's is the same
// arithmetic on its own lookups.
template <class T>
Result<T> implied_forward_rate(const InterestRatesTermStructure<T>& curve, Date start, Date end,
                               const RateDefinition& definition) {
    MV_TRY(T df1, curve.discount_factor(start));
    MV_TRY(T df2, curve.discount_factor(end));
    // The accrual period follows the definition's day counter; the curve's own plays no part in
    // it.
    const double tau = time::daycounter::year_fraction(definition.day_counter, start, end);
    T ratio = df1 / df2;
    MV_TRY(auto rate, interestrate::InterestRate<T>::implied_rate(ratio, definition.day_counter, definition.compounding,
                                                                  definition.frequency, tau));
    return rate.rate;
}

// The template is defined in this source file, so other files can link only against the scalar
// types instantiated here.
template Result<double> implied_forward_rate(const InterestRatesTermStructure<double>&, Date, Date,
                                             const RateDefinition&);
template Result<::marivel::ad::dual::Dual> implied_forward_rate(
    const InterestRatesTermStructure<::marivel::ad::dual::Dual>&, Date, Date, const RateDefinition&);

}  // namespace marivel::rates::yieldtermstructure::interestratestermstructure

namespace marivel::rates::yieldtermstructure::discounttermstructure {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

namespace scalar = ad::scalar;

using curvescalars::detached;
using curvescalars::one;

// The curve's refusal, its own words innermost, with both dates and the date to give. Cold: a settled payment's
// refusal is met and dropped by the pricers that ask.
[[gnu::cold, gnu::noinline]] MVError before_reference(Date date, Date reference) {
    // The fixed text must stay innermost and unchanged, because is_before_reference_date
    // recognises this refusal by comparing the innermost detail with it; the dates go into the
    // context around it.
    return curveerrors::before_reference_date().context(
        format("{} is before the curve's reference date {}: give a date on or after {}", date, reference, reference));
}

}  // namespace

template <class T>
Result<DiscountTermStructure<T>> DiscountTermStructure<T>::new_(std::vector<Date> dates,
                                                               std::vector<T> discount_factors,
                                                               DayCounter day_counter, Interpolator interpolator,
                                                               bool enable_extrapolation) {
    // Both size checks come before the sort and before element 0 is read, which would otherwise
    // run past the end of a vector.
    if (dates.size() != discount_factors.size())
        return MVError::invalid_value("Dates and discount_factors need to have the same size");
    if (dates.empty()) return MVError::invalid_value("Discount curve needs at least one pillar");
    std::vector<std::size_t> order(dates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Indices are sorted instead of the dates, so that one order applies to both vectors. Dates
    // given as March, January, February yield the order 1, 2, 0. Equal dates keep the order in
    // which they were passed.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return dates[a] < dates[b]; });
    DiscountTermStructure curve;
    curve.dates_.reserve(dates.size());
    curve.discount_factors_.reserve(dates.size());
    for (std::size_t i : order) {
        curve.dates_.push_back(dates[i]);
        // The order is a permutation, so no factor is moved from twice.
        curve.discount_factors_.push_back(std::move(discount_factors[i]));
    }
    // The check runs after sorting, so it concerns the earliest date, wherever the caller put it.
    // Writing it as a negated comparison also refuses a NaN, which a plain "greater than 1e-12"
    // would let through.
    if (!(std::fabs(scalar::value(curve.discount_factors_[0]) - 1.0) <= 1e-12))
        return MVError::invalid_value("First discount factor needs to be 1.0");
    // The earliest pillar becomes the reference date, and the pillar times below are measured from
    // it.
    curve.reference_date_ = curve.dates_[0];
    curve.day_counter_ = day_counter;
    std::vector<double> times;
    times.reserve(curve.dates_.size());
    for (const Date& d : curve.dates_)
        times.push_back(time::daycounter::year_fraction(day_counter, curve.reference_date_, d));
    curve.interp_ = pillarinterpolation::PillarInterpolation(std::move(times), interpolator, enable_extrapolation,
                                                             std::is_same_v<T, Dual>);
    // The interpolation keeps the times but is handed the factors, here and again at lookups.
    // Whatever changes discount_factors_ later has to refresh it again, as put_pillars_on_tape
    // does after its rewrite.
    curve.interp_.template refresh<T>(curve.discount_factors_);
    return curve;
}

template <class T>
Result<DiscountTermStructure<T>> DiscountTermStructure<T>::with_pillar_values(DiscountTermStructure curve,
                                                                              std::vector<Dual> values)
    requires std::is_same_v<T, Dual>
{
    // The check applies only if labels are already attached. When there are fewer quotes than
    // factors, the values must go on first, since labels attached alone have to match the number
    // of factors.
    if (curve.pillar_labels_ && curve.pillar_labels_->size() != values.size())
        return MVError::invalid_value("Pillar values need to have the same size as pillar labels");
    if (values.empty()) return MVError::invalid_value("Pillar values cannot be empty");
    curve.pillar_values_ = std::move(values);
    return curve;
}

template <class T>
Result<DiscountTermStructure<T>> DiscountTermStructure<T>::with_pillar_labels(DiscountTermStructure curve,
                                                                              std::vector<std::string> labels)
    requires std::is_same_v<T, Dual>
{
    // Labels name the quotes where the curve has them and the factors otherwise. A curve of five
    // factors built from four quotes takes four labels once the quotes are attached, and five
    // before that.
    const std::size_t exposed =
        curve.pillar_values_ ? curve.pillar_values_->size() : curve.discount_factors_.size();
    if (labels.size() != exposed)
        return MVError::invalid_value("Pillar labels need to have the same size as the exposed pillar values");
    curve.pillar_labels_ = std::move(labels);
    return curve;
}

template <class T>
DiscountTermStructure<T> DiscountTermStructure<T>::with_ift_sensitivities(DiscountTermStructure curve,
                                                                          IftMatrix matrix)
    requires std::is_same_v<T, Dual>
{
    // The matrix is held as shared and const, so copies of the curve share one instead of
    // duplicating it. Its dimensions are not compared with the curve here; put_pillars_on_tape
    // bounds its loops by the actual sizes.
    curve.ift_ = std::make_shared<const IftMatrix>(std::move(matrix));
    return curve;
}

template <class T>
DiscountTermStructure<T> DiscountTermStructure<T>::with_name(DiscountTermStructure curve, std::string name) {
    curve.name_ = std::move(name);
    return curve;
}

template <class T>
[[gnu::cold, gnu::noinline]] Status DiscountTermStructure<T>::check_positive(double factor, double t,
                                                                             const Date* date) const {
    // Callers test the factor inline and come here only when that test fails. A NaN fails it too,
    // but counts as success here, so the lookup returns the NaN instead of a refusal.
    if ((factor > 0.0 && factor < kInfinity) || std::isnan(factor)) return {};
    const std::string curve = name_.empty() ? std::string("the discount curve") : format("curve {}", name_);
    const std::string at = date ? date->to_string() : format("time {}", utils::fmt::display(t));
    const Interpolator interpolator = interp_.interpolator();
    const std::string how = math::interpolation::interpolator::to_string(interpolator);
    // Finite positive factors have already returned, so a factor above zero can only be infinite
    // here. What is left for the messages further down is zero or negative.
    if (factor > 0.0) {
        // Beyond a double: factors growing with time (a deeply negative rate) read as an infinite value further on.
        const bool past = t > interp_.times().back();
        return MVError::invalid_value(format(
            "{}: the discount factor at {} would be {} ({} interpolation of its discount factors{}), and a discount "
            "factor must be finite; check the factors of its pillars{}",
            curve, at, utils::fmt::display(factor), how,
            past ? format(" extrapolated past its last pillar {}", dates_.back().to_string()) : std::string(),
            past ? std::string() : std::string(" around that date")));
    }
    // A straight line through 1.0 at time 0 and 0.4 at time 1 reaches -0.2 at time 2, which ends
    // up here. The advice to switch to LogLinear is left out when the curve already uses it.
    if (t > interp_.times().back()) {
        // Extrapolated past the last pillar: a later quote, or an interpolation whose extrapolation stays positive.
        return MVError::invalid_value(format(
            "{}: the discount factor at {} would be {} ({} interpolation of its discount factors extrapolated past "
            "its last pillar {}), and a discount factor must be positive; give the curve a quote maturing at or "
            "after {}{}",
            curve, at, utils::fmt::display(factor), how, dates_.back().to_string(), date ? at : std::string("that time"),
            interpolator == Interpolator::LogLinear ? std::string()
                                                    : std::string(", or choose the LogLinear interpolator, whose "
                                                                  "extrapolation stays positive")));
    }
    return MVError::invalid_value(format("{}: the discount factor at {} would be {} ({} interpolation of its discount "
                                         "factors), and a discount factor must be positive; check the factors of "
                                         "its pillars around that date",
                                         curve, at, utils::fmt::display(factor), how));
}

template <class T>
[[gnu::cold, gnu::noinline]] MVError DiscountTermStructure<T>::outside(MVError error, Date date) const {
    // Only the interpolation's refusal of a time outside its pillars is reworded; other errors
    // pass through untouched. The empty test protects front() and back() below.
    if (error.innermost().detail() != math::interpolation::segment::kOutside || dates_.empty()) return error;
    // The date lookups refuse dates before the first pillar on their own, as that pillar is the
    // reference date, so from them this is false and the last pillar is named.
    const bool before = date < dates_.front();
    const std::string curve = name_.empty() ? std::string("the discount curve") : format("curve {}", name_);
    return curveerrors::outside_pillars(std::move(error), curve, date, before,
                                        (before ? dates_.front() : dates_.back()).to_string());
}

template <class T>
Result<T> DiscountTermStructure<T>::interpolated(double t) const {
    // There is no date on this path, so an interpolation error is passed on without the pillar
    // wording of outside, and check_positive names the time instead.
    MV_TRY(T factor, interp_.template at<T>(t, std::span<const T>(discount_factors_)));
    if (!(scalar::value(factor) > 0.0 && scalar::value(factor) < kInfinity))
        MV_CHECK(check_positive(scalar::value(factor), t, nullptr));
    return factor;
}

template <class T>
Result<T> DiscountTermStructure<T>::discount_factor(Date date) const {
    // This comes before the year fraction is taken, so the interpolation does not see a date
    // before the reference date from here.
    if (date < reference_date_) return before_reference(date, reference_date_);
    // The reference date gives the constant 1 without touching the interpolation, so the result
    // carries no derivatives, even when the factors themselves are on the tape.
    if (date == reference_date_) return one<T>();
    const double t = time::daycounter::year_fraction(day_counter_, reference_date_, date);
    auto read = interp_.template at<T>(t, std::span<const T>(discount_factors_));
    // The error is unpacked by hand instead of with MV_TRY because outside needs the date to word
    // the refusal.
    if (!read) return outside(std::move(read).error(), date);
    T factor = std::move(read).value();
    if (!(scalar::value(factor) > 0.0 && scalar::value(factor) < kInfinity))
        MV_CHECK(check_positive(scalar::value(factor), t, &date));
    return factor;
}

template <class T>
Result<double> DiscountTermStructure<T>::discount_factor_value(Date date) const {
    // These steps mirror discount_factor, with the same refusals in the same order; a change to
    // one belongs in the other, or values and derivatives would come from different rules.
    if (date < reference_date_) return before_reference(date, reference_date_);
    if (date == reference_date_) return 1.0;
    const double t = time::daycounter::year_fraction(day_counter_, reference_date_, date);
    // A Dual curve reads through value_at, which yields a plain number from the Dual factors; a
    // double curve uses the ordinary lookup.
    Result<double> factor = [&] {
        if constexpr (std::is_same_v<T, Dual>)
            return interp_.value_at(t, std::span<const Dual>(discount_factors_));
        else
            return interp_.template at<double>(t, std::span<const double>(discount_factors_));
    }();
    if (!factor) return outside(std::move(factor).error(), date);
    if (!(*factor > 0.0 && *factor < kInfinity)) MV_CHECK(check_positive(*factor, t, &date));
    return factor;
}

template <class T>
Result<double> DiscountTermStructure<T>::forward_rate_value(Date start, Date end, Compounding compounding,
                                                            Frequency frequency) const
    requires std::is_same_v<T, Dual>
{
    return forward_rate_value(start, end, RateDefinition{day_counter_, compounding, frequency});
}

template <class T>
Result<double> DiscountTermStructure<T>::forward_rate_value(Date start, Date end,
                                                            const RateDefinition& definition) const
    requires std::is_same_v<T, Dual>
{
    // This is implied_forward on plain numbers: the same two lookups, ratio and year fraction,
    // finished by implied_rate_value, which matches the Dual calculation's value.
    MV_TRY(double df1, discount_factor_value(start));
    MV_TRY(double df2, discount_factor_value(end));
    const double tau = time::daycounter::year_fraction(definition.day_counter, start, end);
    const double ratio = df1 / df2;
    return interestrate::implied_rate_value(ratio, definition.compounding, definition.frequency, tau);
}

template <class T>
Result<T> DiscountTermStructure<T>::discount_factor_from_time(double t) const {
    // A NaN time is no more a non-negative time than a negative one.
    if (!(t >= 0.0)) return MVError::invalid_value("Time must be non-negative");
    // Time zero is the reference date, so it gets the same constant as in discount_factor.
    if (t == 0.0) return one<T>();
    return interpolated(t);
}

template <class T>
Result<T> DiscountTermStructure<T>::implied_forward(Date start, Date end, DayCounter day_counter,
                                                    Compounding compounding, Frequency frequency) const {
    MV_TRY(T df1, discount_factor(start));
    MV_TRY(T df2, discount_factor(end));
    // The caller's day counter measures the accrual, while the two lookups above place their dates
    // with the curve's own.
    const double tau = time::daycounter::year_fraction(day_counter, start, end);
    // The ratio is the growth factor from start to end. Factors of 0.98 and 0.96 give about
    // 1.02083, which over half a year is a simple rate of about 4.167 percent.
    T ratio = df1 / df2;
    MV_TRY(auto rate, interestrate::InterestRate<T>::implied_rate(ratio, day_counter, compounding, frequency, tau));
    return rate.rate;
}

template <class T>
Result<T> DiscountTermStructure<T>::forward_rate(Date start, Date end, Compounding compounding,
                                                 Frequency frequency) const {
    return implied_forward(start, end, day_counter_, compounding, frequency);
}

template <class T>
Result<T> DiscountTermStructure<T>::forward_rate(Date start, Date end, const RateDefinition& definition) const {
    return implied_forward(start, end, definition.day_counter, definition.compounding, definition.frequency);
}

template <class T>
Result<T> DiscountTermStructure<T>::forward_rate_from_time(double t1, double t2) const {
    MV_TRY(T df1, discount_factor_from_time(t1));
    // With factors 0.95 at 1.0 and 0.93 at 1.5, the simple rate is (0.95 / 0.93 - 1) / 0.5, about
    // 4.30 percent.
    double delta = t2 - t1;
    // Nearly equal times would magnify rounding error in the ratio, so a step of 1e-6 after t1
    // stands in for the interval. The first factor stays valid because t1 does not change.
    if (std::fabs(t2 - t1) < 1e-10) {
        t2 = t1 + 1e-6;
        delta = 1e-6;
    }
    MV_TRY(T df2, discount_factor_from_time(t2));
    T rate = (df1 / df2 - 1.0) / delta;
    return rate;
}

template <class T>
std::optional<NodeList<T>> DiscountTermStructure<T>::nodes() const {
    NodeList<T> out;
    out.reserve(dates_.size());
    // The nodes come out in date order whatever order new_ was given, starting at the reference
    // date.
    for (std::size_t i = 0; i < dates_.size(); ++i) out.emplace_back(dates_[i], discount_factors_[i]);
    return out;
}

template <class T>
std::optional<core::pillars::PillarList<T>> DiscountTermStructure<T>::pillars() const {
    // A curve without labels reports no pillars at all, even if quotes are attached.
    if (!pillar_labels_) return std::nullopt;
    const std::vector<T>& values = pillar_values_ ? *pillar_values_ : discount_factors_;
    core::pillars::PillarList<T> out;
    const std::size_t n = std::min(pillar_labels_->size(), values.size());
    out.reserve(n);
    // The list is given addresses of the curve's own values, so the curve must outlive it, and
    // replacing the quotes or factors would leave it stale.
    for (std::size_t i = 0; i < n; ++i) out.emplace_back((*pillar_labels_)[i], &values[i]);
    return out;
}

template <class T>
std::optional<std::vector<std::string>> DiscountTermStructure<T>::pillar_labels() const {
    return pillar_labels_;
}

template <class T>
void DiscountTermStructure<T>::put_pillars_on_tape() {
    if constexpr (std::is_same_v<T, Dual>) {
        // Without quotes the factors themselves are the independent variables, and derivatives are
        // taken with respect to them.
        if (!pillar_values_) {
            for (Dual& df : discount_factors_) df.put_on_tape();
            return;
        }
        // The quotes go on the tape first because the nodes built below refer to theirs. Without a
        // sensitivity matrix the work ends here and the factors are left as they were.
        for (Dual& q : *pillar_values_) q.put_on_tape();
        if (!ift_) return;
        const IftMatrix& s = *ift_;
        const std::vector<Dual>& q = *pillar_values_;
        ad::tape::Tape& tape = ad::tape::thread_tape();
        const bool recording = tape.recording();
        // Rewritten in place: each factor reads only its own value and the pillar quotes.
        if (discount_factors_.empty())
            discount_factors_.push_back(Dual::make(1.0));
        else
            discount_factors_[0] = Dual::make(1.0);
        for (std::size_t k = 1; k < discount_factors_.size(); ++k) {
            // Every added term is zero in value, so the factor keeps its value and gains the partials.
            Dual df = Dual::make(discount_factors_[k].value());
            // The bootstrapper gives one row per factor after the first; a short matrix reads no further.
            if (k > s.size()) {
                discount_factors_[k] = std::move(df);
                continue;
            }
            // Entry j is the derivative of this factor with respect to quote j. A factor of 0.97
            // with row (-0.5, -1.2) stays 0.97 and gains those two partials.
            const std::vector<double>& row = s[k - 1];
            const std::size_t m = std::min(row.size(), q.size());
            // The running sum df + row[j] (q[j] - q[j].value()), term by term as the expression form computes
            // it, with up to three terms sharing one node with the sum so far; the partials are the ones the
            // expression form records (one for the sum, row[j] for each quote).
            ad::forward::Fwd2 f = df.fwd();
            ad::tape::NodeRef ref = df.node();
            bool changed = false;
            std::size_t j = 0;
            while (j < m) {
                // Negligible entries are passed over, and so is a NaN, for which the comparison is
                // false. A node is therefore opened only when an entry worth recording is waiting.
                if (!(std::fabs(row[j]) > 1e-16)) {
                    ++j;
                    continue;
                }
                changed = true;
                // With the tape off, the forward parts are still accumulated, but the node
                // reference is cleared because nothing is recorded for it to point to.
                if (!recording) {
                    const ad::forward::Fwd2 c = ad::forward::lift<ad::forward::Fwd2>(row[j]);
                    f = f + c * (q[j].fwd() - ad::forward::lift<ad::forward::Fwd2>(q[j].value()));
                    ref = {};
                    ++j;
                    continue;
                }
                ad::tape::NodeBuilder b = tape.begin_node();
                // The sum so far enters the new node with partial one, which chains the nodes
                // together and carries derivatives back to the earlier terms.
                if (ref) b.add(ref, ad::expr::kOne);
                std::size_t used = 0;
                // One slot is held back for the running sum. At three terms a node, seven usable
                // entries make nodes of three, three and one. Negligible entries in between use no
                // slot.
                while (j < m && used + 1 < ad::node::TapeNode::kInline) {
                    if (std::fabs(row[j]) > 1e-16) {
                        const ad::forward::Fwd2 c = ad::forward::lift<ad::forward::Fwd2>(row[j]);
                        f = f + c * (q[j].fwd() - ad::forward::lift<ad::forward::Fwd2>(q[j].value()));
                        // A quote without a node still adds its forward part to f but gets no link
                        // on the tape.
                        if (q[j].has_node()) b.add(q[j].node(), ad::expr::kOne * c);
                        ++used;
                    }
                    ++j;
                }
                ref = tape.commit_node();
            }
            // When no entry was large enough, the factor made from the plain value is kept as it
            // is.
            discount_factors_[k] = changed ? Dual(f, ref) : std::move(df);
        }
        // The refresh waits until the last factor is rewritten, so that the interpolation works
        // from the new factors and their links to the quotes.
        interp_.template refresh<Dual>(discount_factors_);
    }
}

template <class T>
Result<std::unique_ptr<CurveBase<T>>> DiscountTermStructure<T>::clone_curve() const {
    // The copy takes over dates, labels, name and the shared matrix. Its factors and quotes are
    // then replaced by constants of equal value, so putting the clone's pillars on the tape does
    // not start from the original's nodes.
    auto copy = std::unique_ptr<DiscountTermStructure>(new DiscountTermStructure(*this));
    for (T& df : copy->discount_factors_) df = detached(df);
    if (copy->pillar_values_)
        for (T& q : *copy->pillar_values_) q = detached(q);
    return std::unique_ptr<CurveBase<T>>(std::move(copy));
}

// Members constrained to Dual, such as with_pillar_values, are left out of the double
// instantiation because their requires clause is not met.
template class DiscountTermStructure<double>;
template class DiscountTermStructure<Dual>;

}  // namespace marivel::rates::yieldtermstructure::discounttermstructure
