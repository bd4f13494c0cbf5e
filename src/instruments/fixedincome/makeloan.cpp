/*
 * Builds a Loan from its terms: lays out the accrual dates, picks one annual rate to amortise at,
 * walks the principal down with it and emits the advance, coupons and redemptions into a leg that
 * Loan::new_ checks. Two entries share build_with: build takes the terms as they stand, while
 * build_using works on a copy, turns tenors into dates and reads a missing first floating rate
 * from market data. The principal schedule hangs on that single rate, so the rates of later
 * coupons change the interest but not the redemptions. When the principal would not fall, helpers
 * rerun the balance calculation to name figures that work.
 */
#include "instruments/fixedincome/makeloan.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "ad/scalar.hpp"
#include "core/marketdatahandling/marketdatarequests.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/cashflows/overnightfixingpolicy.hpp"
#include "instruments/indexrolling.hpp"
#include "time/daycounter.hpp"
#include "time/schedule.hpp"
#include "utils/format.hpp"
#include "utils/unicode_trim.hpp"

namespace marivel::instruments::fixedincome::makeloan {

using cashflows::cashflowtype::CashflowKind;
using cashflows::cashflowtype::Disbursement;
using cashflows::cashflowtype::Redemption;
using cashflows::fixedratecoupon::FixedRateCoupon;
using cashflows::floatingratecoupon::FloatingRateCoupon;
using cashflows::leg::Leg;
using cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;
using time::enums::DateGenerationRule;
using time::enums::TimeUnit;
using time::schedule::MakeSchedule;

namespace {

MVError unsupported_frequency() { return MVError::invalid_value("Unsupported loan frequency"); }

// Which fixing misses the payment dates, and the terms that put the fixings on them.
std::string resets_off_payments(const std::string& identifier, const MarketIndex& index, Frequency reset,
                                bool reset_given, Frequency payment, Date from, Date off) {
    const std::string_view r = time::enums::name(reset), p = time::enums::name(payment);
    std::string text = format("Loan {}: its {} coupons fix {} ({}) from {}, and the fixing on {} is no payment date of "
                              "its {} payments",
                              identifier, index, r, reset_given ? "its fixing_frequency" : "the index's own frequency",
                              from, off, p);
    if (reset != payment)
        text += format(": give fixing_frequency=\"{}\", one fixing a payment period, or payment_frequency=\"{}\", "
                       "a payment at each fixing",
                       p, r);
    return text;
}

// The index of a floating or bounded floating template; none for the others.
const MarketIndex* floating_index(const CashflowType<Dual>& c) {
    // No copy is made: the pointer holds only while the template stays in place, as coupons_ does
    // during a build. Callers take null to mean that the coupon has no index to observe.
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) return &f->market_index();
    if (const auto* o = c.get_if<OptionEmbeddedCoupon<Dual>>()) return &o->market_index;
    return nullptr;
}

// The calendar a loan pays and fixes on: its own, else, as a note or swap without one rolls, its floating indices'
// (a business day where each of them is open), and a fixed loan's weekdays.
Calendar loan_calendar(const std::optional<Calendar>& own, const std::vector<CashflowType<Dual>>& coupons, Date start,
                       Date maturity) {
    if (own) return *own;
    std::vector<const MarketIndex*> indices;
    for (const auto& c : coupons)
        if (const MarketIndex* index = floating_index(c)) indices.push_back(index);
    auto rolled = indexrolling::rolling(std::nullopt, std::nullopt, indices, start, maturity);
    if (rolled.calendar) return std::move(*rolled.calendar);
    return time::calendar::WeekendsOnly();
}

bool has_fixing(const CashflowType<Dual>& c) {
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) return f->fixing().has_value();
    if (const auto* o = c.get_if<OptionEmbeddedCoupon<Dual>>()) return o->fixing.has_value();
    return false;
}

// The accrual day counter of a template.
Result<time::daycounter::DayCounter> template_day_counter(const CashflowType<Dual>& c) {
    if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) return f->rate.rate_definition.day_counter;
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) return f->day_counter();
    return c.get_if<OptionEmbeddedCoupon<Dual>>()->resolved_day_counter();
}

// The annual amortisation rate implied by the first period's template.
Result<double> template_rate(const CashflowType<Dual>& c, bool bullet) {
    if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) return ad::scalar::value(f->rate.rate);
    // Bullet balances stay at the notional whatever the rate, so 0 serves and no fixing is asked
    // of the coupon.
    if (bullet) return 0.0;
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) {
        // The fixing can be read unchecked: build_with has already returned on
        // needs_initial_observation if a loan that is not a bullet starts with an unfixed floating
        // coupon and has no rate given. A fixing of 0.03 with a spread of 0.01 gives 0.04.
        const auto fixing = f->fixing();
        return ad::scalar::value(*fixing) + ad::scalar::value(f->spread());
    }
    const auto& o = *c.get_if<OptionEmbeddedCoupon<Dual>>();
    // The payoff is applied to the bare fixing and the spread added afterwards; feeding it fixing
    // plus spread would shift where the option bites.
    MV_TRY(Dual paid, o.payoff.eval(*o.fixing));
    return ad::scalar::value(paid) + ad::scalar::value(o.spread);
}

// The observation of one reset once the index's default tenor is known.
// The reset date moved back by the lag in business days of the loan's calendar, then onto a day the index fixes.
Result<Date> lagged_fixing_date(const MarketIndex& index, Date reset_date, std::int32_t lag, const Calendar& calendar) {
    Date fixing = reset_date;
    if (lag != 0) {
        MV_TRY(Date moved, calendar.advance(reset_date, -lag, TimeUnit::Days, BusinessDayConvention::Preceding, false));
        fixing = moved;
    }
    return cashflows::floatingratecoupon::index_fixing_date(index, fixing);
}

Result<ForwardRateRequest> observation_with_tenor(const MarketIndex& index, Date reset_date, std::int32_t lag,
                                                  const Period& tenor, const Calendar& calendar) {
    MV_TRY(const Date fixing, lagged_fixing_date(index, reset_date, lag, calendar));
    // The lag touches the fixing date alone. The index period starts at the rolled reset date and
    // ends one tenor later, both ModifiedFollowing whatever convention the loan pays by.
    const Date start = calendar.adjust(reset_date, BusinessDayConvention::ModifiedFollowing);
    MV_TRY(Date end, calendar.advance(start, tenor.length(), tenor.units(), BusinessDayConvention::ModifiedFollowing,
                                      false));
    return ForwardRateRequest{index, fixing, start, end};
}

// What a loan borrows from its index when its own terms are silent: frequency spaces the resets
// and default_tenor sets the length of the observed index period.
struct IndexTerms {
    Frequency frequency;
    Period default_tenor;
};

Result<IndexTerms> index_terms(const MarketIndex& index) {
    MV_TRY(auto details, index.rate_index_details());
    const Frequency f = details->frequency();
    // The default tenor is one step of the index's own frequency, so an index whose frequency has
    // no regular step fails here even if the loan gives its own index_tenor.
    MV_TRY(Period tenor, require_positive_schedule_period(f));
    return IndexTerms{f, tenor};
}

// The accrual schedule of a loan: accrual dates are never moved by the loan calendar; only payments are.
Result<std::vector<Date>> accrual_dates(Date start, Date maturity, const Period& payment_period) {
    // Periods are counted forward from the start, so a short one lands at the end and an earlier
    // maturity leaves the first periods as they were, which amortization_remedy relies on when it
    // tries shorter terms.
    MV_TRY(auto schedule, MakeSchedule(start, maturity)
                              .with_tenor(payment_period)
                              .with_rule(DateGenerationRule::Forward)
                              .with_convention(BusinessDayConvention::Unadjusted)
                              .with_termination_date_convention(BusinessDayConvention::Unadjusted)
                              .with_end_of_month(false)
                              .build());
    return std::move(schedule.dates);
}

// What the index of a first coupon paying the index accumulated over its accrual (CDI) accumulates over the
// first period, as a rate on the coupon's day count: the rate that coupon is paid, so the schedule amortises at
// it, not at the one-day rate of its start's weekday. None for other coupons, which their first observation
// fixes, and wherever that observation's road reports a fault of the terms (the build reports it again).
Result<std::optional<Dual>> first_period_accumulation(const CashflowType<Dual>& first, Date start, Date maturity,
                                                      Frequency payment_frequency,
                                                      const core::marketdatahandling::marketdata::MarketDataProvider& view) {
    namespace md = core::marketdatahandling;
    using Kind = md::marketdatarequests::ConstructedElementRequest::Kind;
    const MarketIndex& index = *floating_index(first);
    auto details = index.rate_index_details();
    auto day_counter = template_day_counter(first);
    if (!details || !day_counter ||
        !cashflows::floatingratecoupon::pays_accumulated_index(**details, *day_counter))
        return std::optional<Dual>();
    auto period = require_positive_schedule_period(payment_frequency);
    if (!period || !(start < maturity)) return std::optional<Dual>();
    auto dates = accrual_dates(start, maturity, *period);
    if (!dates || dates->size() < 2) return std::optional<Dual>();
    const Date end = (*dates)[1];
    const double tau = time::daycounter::year_fraction(*day_counter, start, end);
    if (!(tau > 0.0)) return std::optional<Dual>();

    const Date evaluation = view.evaluation_date();
    // Started to fix once its first daily observation (the index's business day on or before the start) has passed.
    const bool started =
        view.anchor_fixings() && cashflows::floatingratecoupon::start_fixing_published(index, start, evaluation);
    auto request = md::marketdata::MarketDataRequest().with_constructed_elements_request(
        {md::marketdatarequests::ConstructedElementRequest{Kind::DiscountCurve, index}});
    std::optional<FloatingRateCoupon<Dual>> daily;
    if (started) {
        // Once started, its stored daily fixings compounded to the evaluation date and the curve from there.
        MV_TRY(auto coupon, cashflows::floatingratecoupon::accumulating_coupon(index, start, end, *day_counter));
        MV_TRY(const auto fixing_dates, coupon.overnight_fixing_dates(evaluation));
        std::vector<md::marketdatarequests::FixingRequest> fixings;
        for (Date d : fixing_dates)
            if (d < evaluation) fixings.push_back({index, d, true});
        request = std::move(request).with_fixings_request(std::move(fixings));
        daily = std::move(coupon);
    }
    MV_TRY(const auto data, view.handle_request(request));
    auto element = data.elements.discount_curves.find(index);
    // A missing curve has to be an error: an empty result would send build_using to the single
    // first observation and amortise the loan at the wrong kind of rate.
    if (element == data.elements.discount_curves.end())
        return MVError::not_found(format("Projection curve for {}", index));
    auto curve = element->second.curve();
    const std::string what = format("the amortisation rate of a loan whose first coupon accrues from {} to {}", start, end);
    if (daily) {
        const auto stored = cashflows::floatingratecoupon::stored_fixings(data.fixings, index, evaluation);
        auto df = [&](Date d) { return curve->discount_factor(d); };
        auto rate = cashflows::floatingratecoupon::overnight_rate_with_fixing_policy(*daily, evaluation, true, df,
                                                                                    stored);
        if (!rate) return std::move(rate).error().context(what);
        return std::optional<Dual>(std::move(rate).value());
    }
    // From and to the index's business days, as its daily fixings will compound.
    auto at_start = curve->discount_factor(cashflows::floatingratecoupon::growth_date(index, start, *day_counter));
    if (!at_start) return std::move(at_start).error().context(what);
    auto at_end = curve->discount_factor(cashflows::floatingratecoupon::growth_date(index, end, *day_counter));
    if (!at_end) return std::move(at_end).error().context(what);
    // Simple rate over the accrual: factors of 1.0 and 0.99 with tau 1/12 give (1.010101 - 1) *
    // 12, about 0.1212.
    Dual rate = (*at_start / *at_end - 1.0) / tau;
    return std::optional<Dual>(std::move(rate));
}

// Where the amortisation rate came from, named as the loan's terms are given: a fixed first coupon's rate is
// mended by that rate, any other by the loan's amortization_rate.
enum class RateSource { Given, FixedCoupon, CouponFixing, Observed };

const char* rate_origin(RateSource source) {
    switch (source) {
        case RateSource::Given: return "its amortization_rate";
        case RateSource::FixedCoupon: return "the rate of its first coupon";
        case RateSource::CouponFixing: return "its first coupon's fixing plus its spread";
        case RateSource::Observed: return "its first coupon's rate read from the market plus its spread";
    }
    return "";
}

// An amortisation that leaves no positive, nonincreasing principal: the rate it ran at and where that came from,
// and a rate that reads as a percentage, around the schedule's own words.
[[gnu::cold, gnu::noinline]] MVError amortization_failure(MVError error, const std::string& loan, double rate,
                                                          RateSource source) {
    std::string text = format("loan {} amortised at {} a year ({})", loan, utils::fmt::display(rate),
                              rate_origin(source));
    if (std::fabs(rate) > 1.0)
        text += format(": {} reads as {}%; give rates as decimals, 0.05 for 5%", utils::fmt::display(rate),
                       utils::fmt::display(rate * 100.0));
    return std::move(error).context(std::move(text));
}

// Where a level instalment falls short: the rate (up to the one refused) and the maturity (a prefix of the
// forward schedule, its first periods unchanged) at which the amortisation still keeps its principal; the
// rate rounded down to a hundredth of a basis point and checked again, so the figure named builds.
struct AmortizationRemedy {
    // Highest rate found that amortises the full dates, empty if the refused rate is not positive
    // or no candidate builds.
    std::optional<double> rate;
    // Length of a shorter term that builds at the refused rate; it also indexes dates, where entry
    // k ends a term of k periods.
    std::optional<std::size_t> periods;
};

[[gnu::cold, gnu::noinline]] AmortizationRemedy amortization_remedy(const std::vector<double>& fractions,
                                                                    double rate, const LoanRepaymentStructure& repayment,
                                                                    double notional) {
    auto builds = [&](double r, std::size_t periods) {
        std::vector<double> rates(periods);
        for (std::size_t i = 0; i < periods; ++i) rates[i] = r * fractions[i];
        return calculate_contractual_opening_balances(rates, repayment, notional).ok();
    };
    AmortizationRemedy remedy;
    const std::size_t n = fractions.size();
    // Bisection needs a lower end that builds, so zero is tried first; no search is made for a
    // zero or negative rate.
    if (rate > 0.0 && builds(0.0, n)) {
        double lo = 0.0, hi = rate;
        // lo builds throughout and hi does not, beginning with the refused rate. The caller passes
        // rates of at most 1, and a gap of 1 falls under 1e-12 in 40 halvings, so the cap of 200
        // is a backstop.
        for (int k = 0; k < 200 && hi - lo > 1e-12; ++k) {
            const double mid = 0.5 * (lo + hi);
            (builds(mid, n) ? lo : hi) = mid;
        }
        // Rounds down to six decimals, so 0.05345678 becomes 53456 / 1e6 = 0.053456. Dividing back
        // may land where the schedule fails by a hair, so up to 1000 steps downwards are tested; a
        // bound under 0.000001 yields no rate.
        for (double k = std::floor(lo * 1e6), last = k - 1000.0; k > 0.0 && k > last; k -= 1.0)
            if (builds(k / 1e6, n)) {
                remedy.rate = k / 1e6;
                break;
            }
    }
    // The longest prefix that builds; a loan of one period always does.
    std::size_t lo = 1, hi = n;
    // lo is a length that builds and hi one that fails, starting with the whole term. Halving a
    // term of 360 periods takes at most nine probes instead of hundreds.
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (builds(rate, mid) ? lo : hi) = mid;
    }
    while (lo > 1 && !builds(rate, lo)) --lo;
    if (lo < n && builds(rate, lo)) remedy.periods = lo;
    return remedy;
}

// Why the principal would not keep falling: the first period whose interest exceeds the level instalment (set
// over the whole term, it falls short of a period longer than the rest, such as a 31-day month on an actual day
// count, once the term is long or the rate high), and the figures that build. Without such a period, the figures
// alone.
[[gnu::cold, gnu::noinline]] MVError amortization_shortfall(MVError error, const std::vector<double>& fractions,
                                                            double rate, const LoanRepaymentStructure& repayment,
                                                            double notional, const std::vector<Date>& dates,
                                                            RateSource source) {
    auto cents = [](double x) { return utils::fmt::display(std::round(x * 100.0) / 100.0); };
    std::string text;
    if (!repayment.is_bullet()) {
        // The schedule's instalment and walk, as calculate_contractual_opening_balances runs them.
        const double balloon = repayment.kind() == LoanRepaymentStructure::Kind::Balloon
                                   ? notional * repayment.residual_fraction()
                                   : 0.0;
        double discount = 1.0, annuity = 0.0;
        for (double f : fractions) {
            discount = discount / (rate * f + 1.0);
            annuity = annuity + discount;
        }
        const double instalment = std::fma(-discount, balloon, notional) / annuity;
        double b = notional;
        // The last period is skipped, since no balance opens after it, and a non-finite instalment
        // ends the search before any figures are printed.
        for (std::size_t i = 0; i + 1 < fractions.size() && std::isfinite(instalment); ++i) {
            // Interest above the instalment is the same event as a growing balance: 900 accrued on
            // 100000 against 890 repaid leaves 100010. The first such period is the one named.
            const double interest = b * (rate * fractions[i]);
            if (interest > instalment) {
                text = format("its level instalment {} is less than the {} of interest its principal {} accrues from "
                              "{} to {}, so the principal would grow (a period longer than the rest, such as a 31-day "
                              "month on an actual day count, accrues more than the instalment repays once the term is "
                              "long or the rate high)",
                              cents(instalment), cents(interest), cents(b), dates[i], dates[i + 1]);
                break;
            }
            b = std::min(std::fma(b, rate * fractions[i] + 1.0, -instalment), b);
        }
    }
    const AmortizationRemedy remedy = amortization_remedy(fractions, rate, repayment, notional);
    std::vector<std::string> ways;
    if (remedy.rate)
        ways.push_back(source == RateSource::FixedCoupon
                           ? format("a coupon rate up to {} amortises these dates", utils::fmt::display(*remedy.rate))
                           : format("amortization_rate={}, or a lower rate, amortises these dates",
                                    utils::fmt::display(*remedy.rate)));
    // dates has one more entry than there are periods, so entry 24 is the maturity of a 24-period
    // term.
    if (remedy.periods)
        ways.push_back(format("at {}, a maturity_date up to {} ({} periods) does", utils::fmt::display(rate),
                              dates[*remedy.periods], *remedy.periods));
    if (!repayment.is_bullet())
        ways.push_back("repayment=LoanRepaymentStructure.bullet() repays the principal at maturity");
    if (ways.empty()) return error;
    std::string how;
    for (std::size_t i = 0; i < ways.size(); ++i) how += (i == 0 ? "" : i + 1 == ways.size() ? "; or " : "; ") + ways[i];
    return std::move(error).context(text.empty() ? how : text + ": " + how);
}

}  // namespace

// Turns a frequency into the step between schedule dates by dividing 12 months or 52 weeks by the
// enumerator's value, which therefore has to be the number of periods in a year: 4 gives 3 months,
// 26 gives 2 weeks. Frequencies not listed here end in the default and are refused, which keeps
// their values out of the division.
Result<Period> require_positive_schedule_period(Frequency frequency) {
    switch (frequency) {
        case Frequency::Annual: return Period(1, TimeUnit::Years);
        case Frequency::Semiannual:
        case Frequency::EveryFourthMonth:
        case Frequency::Quarterly:
        case Frequency::Bimonthly:
        case Frequency::Monthly: return Period(12 / static_cast<std::int32_t>(frequency), TimeUnit::Months);
        case Frequency::EveryFourthWeek:
        case Frequency::Biweekly:
        case Frequency::Weekly: return Period(52 / static_cast<std::int32_t>(frequency), TimeUnit::Weeks);
        case Frequency::Daily: return Period(1, TimeUnit::Days);
        default: return unsupported_frequency();
    }
}

// Describes what the index is observed on for one reset: the fixing day after the lag and the
// index period it covers. A negative lag or an index tenor under one unit is refused before any
// calendar work. Without a tenor of the loan's own, the index's default applies.
Result<ForwardRateRequest> loan_coupon_observation(const MarketIndex& index, Date reset_date, std::int32_t lag,
                                                   const std::optional<Period>& index_tenor, const Calendar& calendar) {
    if (lag < 0) return MVError::invalid_value("Loan fixing lag must be nonnegative");
    if (index_tenor && index_tenor->length() < 1) return MVError::invalid_value("Loan index tenor must be positive");
    // The fixing date is computed first: a calendar failure there comes before the index lookup.
    MV_TRY(const Date fixing, lagged_fixing_date(index, reset_date, lag, calendar));
    MV_TRY(IndexTerms terms, index_terms(index));
    // Passes a lag of 0 because the lagged fixing is already in hand; the fixing date computed
    // inside is a placeholder that the next statement replaces.
    MV_TRY(ForwardRateRequest o,
           observation_with_tenor(index, reset_date, 0, index_tenor ? *index_tenor : terms.default_tenor, calendar));
    o.fixing_date = fixing;
    return o;
}

// Reads the index rate behind one observation. If the view anchors fixings and this one is
// published by the evaluation date, the stored fixing is requested; otherwise the index's discount
// curve is. Resolution gets the same evaluation date and anchor flag as that choice, so that it
// looks in the data that was asked for.
Result<Dual> initial_index_rate(const core::marketdatahandling::marketdata::MarketDataProvider& view,
                                const ForwardRateRequest& observation) {
    namespace md = core::marketdatahandling;
    md::marketdata::MarketDataRequest request;
    if (view.anchor_fixings() &&
        cashflows::floatingratecoupon::rate_published(observation.fixing_date, view.evaluation_date()))
        request = md::marketdata::MarketDataRequest().with_fixings_request(
            {md::marketdatarequests::FixingRequest{observation.market_index, observation.fixing_date}});
    else
        request = md::marketdata::MarketDataRequest().with_constructed_elements_request(
            {md::marketdatarequests::ConstructedElementRequest{
                md::marketdatarequests::ConstructedElementRequest::Kind::DiscountCurve, observation.market_index}});
    MV_TRY(const auto data, view.handle_request(request));
    return observation.resolve_index_rate(data, view.evaluation_date(), view.anchor_fixings());
}

// Resolves what needs a date or a market and hands over to build_with. The maker itself stays
// untouched, as all changes go to a copy, so it can be built again on another view. Order matters:
// start comes from the evaluation date, maturity and prepayment points from that start, and the
// first rate from both dates.
Result<Loan> MakeLoan::build_using(const core::marketdatahandling::marketdata::MarketDataProvider& view) const {
    MakeLoan copy(*this);
    const Calendar calendar = calendar_ ? *calendar_ : Calendar();
    const BusinessDayConvention convention = business_day_convention_.value_or(BusinessDayConvention::Unadjusted);
    MV_TRY(const Date start, core::makeinstrument::resolve_date(start_date_, start_tenor_, view.evaluation_date(),
                                                                "start_date", calendar, convention, false));
    MV_TRY(const Date maturity, core::makeinstrument::resolve_date(maturity_date_, maturity_tenor_, start,
                                                                   "maturity_date", calendar, convention, false));
    copy.start_date_ = start;
    copy.maturity_date_ = maturity;
    // The tenors must go once resolved, because build_with refuses a maker that still has one.
    copy.start_tenor_.reset();
    copy.maturity_tenor_.reset();
    // Prepayment tenors are counted from the loan's start, not from the evaluation date, and the
    // dated points replace whatever configuration prepayment_ held. A 12-month tenor on a start of
    // 15 January gives a point a year later, before rolling.
    if (!prepayment_tenors_.empty()) {
        std::vector<models::prepaymentmodelconfiguration::CprPoint> points;
        points.reserve(prepayment_tenors_.size());
        for (const auto& [tenor, cpr] : prepayment_tenors_) {
            MV_TRY(Date d, calendar.advance(start, tenor.length(), tenor.units(), convention, false));
            points.emplace_back(d, cpr);
        }
        copy.prepayment_ = PrepaymentModelConfiguration::cpr_curve(std::move(points));
        copy.prepayment_tenors_.clear();
    }
    // Remembered before the rate is filled in, since needs_initial_observation answers false
    // afterwards and build_with could no longer tell an observed rate from a given one.
    const bool observed = copy.needs_initial_observation();
    if (observed) {
        const CashflowType<Dual>& first = copy.coupons_.front();
        MV_TRY(std::optional<Dual> accumulated,
               first_period_accumulation(first, start, maturity, payment_frequency_.value_or(Frequency::Monthly), view));
        Dual rate;
        if (accumulated) {
            rate = *accumulated;
        } else {
            // Uses the lag, tenor and calendar that build_with applies to the first period, so the
            // rate read here belongs to the same observation the loan will carry there.
            MV_TRY(const ForwardRateRequest observation,
                   loan_coupon_observation(*floating_index(first), start, fixing_lag_.value_or(0), index_tenor_,
                                           loan_calendar(calendar_, copy.coupons_, start, maturity)));
            MV_TRY(rate, initial_index_rate(view, observation));
        }
        if (const auto* f = first.get_if<FloatingRateCoupon<Dual>>()) {
            copy.initial_amortization_rate_ = ad::scalar::value(rate) + ad::scalar::value(f->spread());
        } else {
            const auto& o = *first.get_if<OptionEmbeddedCoupon<Dual>>();
            MV_TRY(const Dual paid, o.payoff.eval(rate));
            copy.initial_amortization_rate_ = ad::scalar::value(paid) + ad::scalar::value(o.spread);
        }
    }
    return copy.build_with(observed);
}

// Tells whether the amortisation rate is still unknown without market data. A given rate or a
// bullet settles it; an unset repayment counts as French and so does not. An empty coupon list
// answers false so that build_with can report it by its own message. Only the first coupon
// matters, since its rate drives the whole schedule.
bool MakeLoan::needs_initial_observation() const {
    if (initial_amortization_rate_) return false;
    if (repayment_ && repayment_->is_bullet()) return false;
    if (coupons_.empty()) return false;
    const auto& first = coupons_.front();
    return floating_index(first) != nullptr && !has_fixing(first);
}

// True when no tenor or first rate is left to resolve from a market view. It says nothing about
// the terms being complete: a maker with no dates at all can pass, and build_with refuses it
// later.
bool MakeLoan::is_resolved() const {
    if (start_tenor_ || maturity_tenor_ || !prepayment_tenors_.empty()) return false;
    return !needs_initial_observation();
}

Result<Loan> MakeLoan::build() const { return build_with(false); }

// Checks the terms, builds the schedule and balances, and assembles the leg. rate_observed has no
// effect on the figures; it selects how an amortisation failure names the origin of the rate.
// Checks run from unresolved tenors to the missing first rate to the required terms, so a maker
// that needs a market view is told that first.
Result<Loan> MakeLoan::build_with(bool rate_observed) const {
    const makerchecks::MakerChecks checks{
        "MakeLoan",
        "MakeLoan has unresolved date tenors. Supply absolute start, maturity, and prepayment dates or call "
        "maker.build_using(&context)"};
    MV_CHECK(checks.run(makerchecks::any_set(start_tenor_, maturity_tenor_) || !prepayment_tenors_.empty(), {}, {}));
    if (needs_initial_observation())
        return MVError::unresolved_product(
            "MakeLoan needs an initial floating coupon observation for amortization. Set "
            "with_initial_amortization_rate(...), set the first coupon fixing, or call maker.build_using(&context)");
    MV_CHECK(checks.run(false, {start_date_, maturity_date_},
                        {makerchecks::required(identifier_, "Loan identifier"),
                         makerchecks::required(start_date_, "Loan start date"),
                         makerchecks::required(maturity_date_, "Loan maturity date"),
                         makerchecks::required(notional_, "Loan notional"),
                         makerchecks::required(currency_, "Loan currency")}));
    const std::string& identifier = *identifier_;
    const Date start = *start_date_;
    const Date maturity = *maturity_date_;
    const double notional = *notional_;
    const Currency currency = *currency_;
    // Beyond being set, the identifier must hold something other than whitespace and start must
    // come strictly before maturity, or there would be no period to accrue.
    if (!(start < maturity) || utils::text::trim_unicode(identifier).empty() || !std::isfinite(notional) ||
        !(notional > 0.0))
        return MVError::invalid_value("Invalid loan dates or principal");
    const Calendar calendar = loan_calendar(calendar_, coupons_, start, maturity);
    // A maturity rolled back onto the start, or a start and maturity paid on one business day, would repay the
    // loan, with a coupon, on the day it is made.
    MV_CHECK(indexrolling::check_rolled_period(indexrolling::payment_rolling(calendar, business_day_convention_),
                                               start, maturity));

    const Frequency payment_frequency = payment_frequency_.value_or(Frequency::Monthly);
    MV_TRY(const Period payment_period, require_positive_schedule_period(payment_frequency));
    // Checked even when no coupon floats, so a bad fixing frequency is refused rather than
    // silently ignored.
    if (fixing_frequency_) MV_CHECK(require_positive_schedule_period(*fixing_frequency_));
    if (index_tenor_ && index_tenor_->length() < 1) return MVError::invalid_value("Loan index tenor must be positive");
    const BusinessDayConvention convention = business_day_convention_.value_or(BusinessDayConvention::Unadjusted);
    const std::int32_t lag = fixing_lag_.value_or(0);
    if (lag < 0) return MVError::invalid_value("Loan fixing lag must be nonnegative");

    MV_TRY(const std::vector<Date> dates, accrual_dates(start, maturity, payment_period));
    if (coupons_.empty()) return MVError::invalid_value("Loan requires at least one coupon definition");
    const std::size_t n = dates.size() < 2 ? 0 : dates.size() - 1;
    if (n == 0 || coupons_.size() > n)
        return MVError::invalid_value(
            format("Loan coupon list has {} entries for {} payment periods", coupons_.size(), n));
    for (const auto& c : coupons_) MV_CHECK(c.validate_coupon());
    // The last template repeats to maturity: with 3 templates over 12 periods, periods 0 and 1 use
    // their own and 2 to 11 share the third. A list longer than the schedule was refused above.
    const auto template_of = [&](std::size_t i) -> const CashflowType<Dual>& {
        return coupons_[std::min(i, coupons_.size() - 1)];
    };

    // Observations: runs of consecutive floating periods on one index share one reset schedule.
    std::vector<std::optional<ForwardRateRequest>> observations(n);
    {
        std::vector<Date> resets;
        std::size_t reset_cursor = 0;
        IndexTerms terms{};
        const MarketIndex* run_index = nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            const MarketIndex* index = floating_index(template_of(i));
            if (!index) {
                // A period without an index ends the run, so the same index appearing later starts
                // a new reset schedule at its own accrual start.
                run_index = nullptr;
                continue;
            }
            if (!run_index || !(*run_index == *index)) {
                MV_TRY(IndexTerms t, index_terms(*index));
                terms = t;
                // Looks ahead for the last period of the run, because the reset schedule has to
                // span the run as a whole. Indices are compared by value, so separate templates on
                // an equal index join up.
                std::size_t last = i;
                while (last + 1 < n) {
                    const MarketIndex* next = floating_index(template_of(last + 1));
                    if (!next || !(*next == *index)) break;
                    ++last;
                }
                // The loan's own fixing frequency wins. Daily resets would fall inside longer
                // payment periods and fail the alignment check, so a daily index resets with the
                // payments by default; other indices keep their own frequency.
                const Frequency reset_frequency =
                    fixing_frequency_ ? *fixing_frequency_
                                      : (terms.frequency == Frequency::Daily ? payment_frequency : terms.frequency);
                MV_TRY(const Period reset_period, require_positive_schedule_period(reset_frequency));
                MV_TRY(auto reset_schedule, MakeSchedule(dates[i], dates[last + 1])
                                                .with_tenor(reset_period)
                                                .with_rule(DateGenerationRule::Forward)
                                                .with_convention(BusinessDayConvention::Unadjusted)
                                                .with_termination_date_convention(BusinessDayConvention::Unadjusted)
                                                .with_end_of_month(false)
                                                .build());
                resets = std::move(reset_schedule.dates);
                // Each reset must fall on an accrual boundary, as a period carries a single
                // observation. Quarterly resets fit monthly payments, while monthly resets on
                // quarterly payments stop here. The binary search relies on dates being in
                // ascending order.
                for (Date r : resets)
                    if (!std::binary_search(dates.begin(), dates.end(), r))
                        return MVError::invalid_value("Loan resets must align with payment accrual boundaries")
                            .context(resets_off_payments(identifier, *index, reset_frequency,
                                                         fixing_frequency_.has_value(), payment_frequency, dates[i], r));
                reset_cursor = 0;
                run_index = index;
            }
            // The latest reset on or before the accrual start.
            while (reset_cursor + 1 < resets.size() && resets[reset_cursor + 1] <= dates[i]) ++reset_cursor;
            // With quarterly resets and monthly payments, periods 0 to 2 share the first reset and
            // period 3 moves to the second, so neighbouring coupons can carry equal observations.
            MV_TRY(auto o, observation_with_tenor(*index, resets[reset_cursor], lag,
                                                  index_tenor_ ? *index_tenor_ : terms.default_tenor, calendar));
            observations[i] = std::move(o);
        }
    }

    const LoanRepaymentStructure repayment = repayment_.value_or(LoanRepaymentStructure::french());
    // rate_observed is tested first because build_using has by now stored the observed rate in
    // initial_amortization_rate_, which alone would read as given.
    const RateSource source = rate_observed                        ? RateSource::Observed
                              : initial_amortization_rate_          ? RateSource::Given
                              : coupons_.front().get_if<FixedRateCoupon<Dual>>() ? RateSource::FixedCoupon
                                                                                  : RateSource::CouponFixing;
    double amortization_rate = 0.0;
    if (initial_amortization_rate_) {
        amortization_rate = *initial_amortization_rate_;
    } else {
        MV_TRY(double r, template_rate(coupons_.front(), repayment.is_bullet()));
        amortization_rate = r;
    }
    std::vector<double> periodic_rates, fractions;
    periodic_rates.reserve(n);
    fractions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // One annual rate applies throughout, but the day count is that of the period's own
        // template: 0.06 over 31/360 gives 0.0051667.
        MV_TRY(auto dc, template_day_counter(template_of(i)));
        fractions.push_back(time::daycounter::year_fraction(dc, dates[i], dates[i + 1]));
        periodic_rates.push_back(amortization_rate * fractions.back());
    }
    auto contractual = calculate_contractual_opening_balances(periodic_rates, repayment, notional);
    if (!contractual) {
        // The choice below compares text: the literal must match the message in
        // calculate_contractual_opening_balances character for character, or the advice on shorter
        // terms and lower rates stops appearing.
        MVError error = std::move(contractual).error();
        // A rate that reads as a percentage is told so alone.
        if (std::isfinite(amortization_rate) && std::fabs(amortization_rate) <= 1.0 &&
            error.innermost().detail() == "Loan amortization must retain positive, nonincreasing principal")
            error = amortization_shortfall(std::move(error), fractions, amortization_rate, repayment, notional, dates,
                                           source);
        return amortization_failure(std::move(error), identifier, amortization_rate, source);
    }
    const std::vector<double> balances = std::move(contractual).value();

    Leg<Dual> leg;
    leg.cashflows.reserve(2 * n + 1);
    leg.cashflows.push_back(Disbursement<Dual>{ad::scalar::make<Dual>(notional), start});
    for (std::size_t i = 0; i < n; ++i) {
        const Date payment = cashflows::makeleg::paid_on(calendar, dates[i + 1], convention);
        // Interest accrues between the unrolled dates on the period's opening balance, while the
        // payment date alone is rolled by the loan calendar.
        auto made = template_of(i).for_period(dates[i], dates[i + 1], payment, balances[i], std::nullopt);
        if (!made)
            return std::move(made).error().context(format("loan coupon {} accruing from {} to {}, paid on {}, on principal {}",
                                                          i + 1, dates[i], dates[i + 1], payment, balances[i]));
        auto coupon = std::move(*made);
        leg.cashflows.push_back(std::move(coupon));
        // Past the last period the next balance is 0, so what is left, a balloon included, is
        // redeemed at maturity and the redemptions add up to the notional: balances of 100 and
        // 50.2488 redeem 49.7512 and 50.2488.
        const double next = i + 1 < n ? balances[i + 1] : 0.0;
        const double principal = std::max(balances[i] - next, 0.0);
        // Periods that repay nothing get no redemption entry, which leaves a bullet with a single
        // one at the end. The coupon goes in before the redemption paid on the same day.
        if (principal > 0.0) leg.cashflows.push_back(Redemption<Dual>{ad::scalar::make<Dual>(principal), payment});
    }

    const PrepaymentModelConfiguration prepayment = prepayment_.value_or(PrepaymentModelConfiguration::none());
    MV_CHECK(prepayment.validate_parameters());
    // A model object set on the maker wins over the configuration, which is nevertheless validated
    // first; with neither, the none configuration stands in.
    PrepaymentModelHandle model =
        prepayment_model_ ? prepayment_model_ : std::make_shared<const PrepaymentModelConfiguration>(prepayment);

    // The leg's forward index: the one index of the floating periods, none when they use several.
    std::optional<MarketIndex> forward_index;
    bool several = false;
    for (std::size_t i = 0; i < std::min(n, coupons_.size()) && !several; ++i) {
        const MarketIndex* index = floating_index(coupons_[i]);
        if (!index) continue;
        if (!forward_index) forward_index = *index;
        else if (!(*forward_index == *index)) several = true;
    }
    if (several) forward_index.reset();

    leg.side = core::trade::Side::LongReceive;
    leg.asset_class_ = core::instrument::AssetClass::FixedIncome;
    leg.currency_ = currency;
    leg.forward_index = std::move(forward_index);
    leg.start_date = start;
    // The end is rolled while the start above is not; the rolled day of the advance is kept
    // separately on the loan.
    leg.end_date = calendar.adjust(maturity, convention);

    // From here leg, observations and model are moved from, so the steps after it read the terms
    // and not those objects. An unset recovery becomes 0.4.
    MV_TRY(Loan built, Loan::new_(identifier, std::move(leg), std::move(observations), std::move(model), repayment,
                                  credit_index_, notional, recovery_.value_or(0.4)));
    built.set_initial_amortization_rate(amortization_rate);
    built.set_advance_date(cashflows::makeleg::paid_on(calendar, start, convention));
    return built;
}

}  // namespace marivel::instruments::fixedincome::makeloan
