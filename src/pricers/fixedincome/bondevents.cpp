#include "pricers/fixedincome/bondevents.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"
#include "pricers/fixedincome/callablebond.hpp"
#include "time/daycounter.hpp"
#include "utils/format.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::bondevents {

namespace scalar = ad::scalar;

using ad::dual::Dual;
using indices::marketindex::MarketIndex;
using instruments::cashflows::cashflowtype::CashflowKind;
using instruments::cashflows::cashflowtype::CashflowType;
using ::marivel::rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure;
using instruments::cashflows::cashflowtype::FixedRateCoupon;
using instruments::cashflows::cashflowtype::FloatingRateCoupon;
using instruments::cashflows::cashflowtype::OptionEmbeddedCoupon;
using instruments::cashflows::cashflowtype::Redemption;

namespace {

template <class T>
T lift(const Dual& x);
template <>
double lift<double>(const Dual& x) { return x.value(); }
template <>
Dual lift<Dual>(const Dual& x) { return x; }

// Event times closer than this (in years) are one grid time; distinct dates are a day or more apart, or equal
// under day counts that give two dates one time (30/360 month ends, Business/252 weekends).
constexpr double kSameTime = 1e-10;

// Step of a time on a grid of n steps over [0, maturity]: nearest, halves away from zero, within [lo, hi].
std::uint64_t nearest_step(double t, double maturity, std::uint64_t n, std::uint64_t lo, std::uint64_t hi) {
    const double x = std::round(t / maturity * static_cast<double>(n));
    if (!(x >= static_cast<double>(lo))) return lo;  // also a NaN
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<std::uint64_t>(x);
}

// A coupon still to be paid at settlement, with its accrual period on the grid clock and its payment step.
struct Accruing {
    const CashflowType<Dual>* coupon;
    Date start, end;
    double start_time, end_time;
    std::uint64_t paid;
};

// The coupon's accrual start and end, for the three coupon kinds.
std::optional<std::pair<Date, Date>> accrual_of(const CashflowType<Dual>& c) {
    if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) return std::pair(f->accrual_start_date, f->accrual_end_date);
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) return std::pair(f->accrual_start_date(), f->accrual_end_date());
    if (const auto* f = c.get_if<OptionEmbeddedCoupon<Dual>>()) return std::pair(f->accrual_start_date, f->accrual_end_date);
    return std::nullopt;
}

// A floating or option-embedded coupon fixing (on its accrual start) after settlement and paid after it. Where the
// model fixes coupons, settlement is the evaluation date (a callable settles on it, option coupons are laid from
// the curve's reference date): a coupon starting later whose rate was published before it (fixed on the index's
// business day before a weekend or holiday start) is known, read from the stored fixings.
bool fixes_after(const CashflowType<Dual>& c, Date settlement) {
    const auto period = accrual_of(c);
    if (!period || c.kind() == CashflowKind::FixedRateCoupon) return false;
    if (!(period->first > settlement && *c.payment_date() > settlement)) return false;
    const auto* floating = c.get_if<FloatingRateCoupon<Dual>>();
    const MarketIndex& index =
        floating ? floating->market_index() : c.get_if<OptionEmbeddedCoupon<Dual>>()->market_index;
    return !instruments::cashflows::floatingratecoupon::start_fixing_published(index, period->first, settlement);
}

// Whether the model fixes such a coupon: its fixing and end steps differ (always on a dated grid).
template <class T>
std::optional<std::pair<std::uint64_t, std::uint64_t>> model_steps(const CashflowType<Dual>& c, Date settlement,
                                                                   const auto& yf, const BondEventGrid<T>& grid) {
    if (!fixes_after(c, settlement)) return std::nullopt;
    const auto period = *accrual_of(c);
    const std::uint64_t fixing = step_at(grid, yf(period.first), 0, grid.steps);
    const std::uint64_t end = step_at(grid, yf(period.second), 0, grid.steps);
    if (!(fixing < end)) return std::nullopt;
    return std::pair(fixing, end);
}

Result<double> accrued_to(const CashflowType<Dual>& c, Date start, Date date) {
    if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) {
        MV_TRY(Dual a, f->accrued_amount(start, date));
        return a.value();
    }
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) {
        MV_TRY(Dual a, f->accrued_amount(start, date));
        return a.value();
    }
    MV_TRY(Dual a, c.get_if<OptionEmbeddedCoupon<Dual>>()->accrued_amount(start, date));
    return a.value();
}

// A coupon's whole amount, as the resolved leg holds it.
Result<Dual> coupon_amount(const CashflowType<Dual>& c) {
    if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) return f->accrued_amount(f->accrual_start_date, f->accrual_end_date);
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) return f->amount();
    const auto* o = c.get_if<OptionEmbeddedCoupon<Dual>>();
    return o->accrued_amount(o->accrual_start_date, o->accrual_end_date);
}

// A call on one date: its step, the principal still owed after it, and its price (the strike on that principal
// plus the coupons accrued to the date). None where it has no step (a later date on a single-step grid, or on
// or after the last step of a dated grid).
struct Dated {
    std::uint64_t step = 0;
    double principal = 0.0, price = 0.0;
};

template <class T>
Result<std::optional<Dated>> dated_call_on(const Leg<Dual>& leg, const std::vector<Accruing>& accruing, Date d,
                                           double strike, Date settlement, double time, const BondEventGrid<T>& grid,
                                           double units) {
    const std::uint64_t n = grid.steps;
    Dated out;
    if (d != settlement) {
        if (!grid.uniform && !(time < grid.maturity - kSameTime)) return std::optional<Dated>();
        out.step = step_at(grid, time, 1, std::max<std::uint64_t>(n - 1, 1));
        if (out.step > n - 1) return std::optional<Dated>();
    }
    out.principal = call_principal(leg, d);
    if (!(out.principal > 0.0)) return std::optional<Dated>(out);
    double accrued = 0.0;
    for (const auto& a : accruing) {
        if (a.paid <= out.step || !(a.start < d && d < a.end)) continue;
        MV_TRY(double part, accrued_to(*a.coupon, a.start, d));
        accrued += part;
    }
    out.price = out.principal * strike / units + accrued;
    return std::optional<Dated>(out);
}

// The dates a dated grid puts a time on: every remaining payment, every call date (each business day of a
// window) from settlement on, and the accrual start and end of each coupon the model fixes.
std::vector<Date> event_dates(const Leg<Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                              const std::vector<Date>& payments, Date settlement,
                              const time::calendar::Calendar* calendar, bool options_only) {
    std::vector<Date> out = payments;
    for (const auto& call : calls) {
        const Date last = call.effective_end();
        if (last < settlement) continue;
        if (!call.end_date || *call.end_date == call.start_date) {
            out.push_back(call.start_date);
            continue;
        }
        for (Date d = std::max(call.start_date, settlement); d <= last; d = d + 1)
            if (!calendar || calendar->is_business_day(d)) out.push_back(d);
    }
    for (const auto& c : leg.cashflows) {
        if (options_only && c.kind() != CashflowKind::OptionEmbeddedCoupon) continue;
        if (!fixes_after(c, settlement)) continue;
        const auto period = *accrual_of(c);
        out.push_back(period.first);
        out.push_back(period.second);
    }
    return out;
}

MVError too_many_steps(double steps, double maturity, std::size_t stops, const TimeGridConfiguration& time_grid) {
    const std::string events = stops > 0 ? format(" and {} event dates", stops) : std::string();
    return MVError::invalid_value(format(
        "The bond's time grid needs {} steps ({} a year over {} years{}), more than max_steps {}: raise "
        "time_grid.max_steps to {} or more, or lower time_grid.steps_per_year",
        steps, time_grid.steps_per_year, std::round(maturity * 100.0) / 100.0, events, time_grid.max_steps, steps));
}

// A grid's times before they are laid: the uniform times k * maturity / n but those `dropped`, and the event
// times off them (`inserted`).
struct Stretches {
    double maturity = 0.0, steps = 0.0, uniform_steps = 0.0;
    std::vector<double> inserted;
    std::vector<std::uint64_t> dropped;
    bool uniform() const { return inserted.empty(); }
};

// A uniform time this close to an inserted event time (in uniform steps) gives way to it, so that no step is
// much shorter than the events make it.
constexpr double kGiveWay = 0.5;

// Plans the grid's times over [0, maturity]: uniform, or the uniform times with every event time inserted
// (those nearer than half a step to one dropped), so that adding an event moves only its neighbouring steps.
// Refuses a step count beyond max_steps; sizes nothing.
Result<Stretches> plan_stretches(double maturity, std::vector<double> events, const TimeGridConfiguration& time_grid,
                                 GridLayout layout) {
    const double cap = static_cast<double>(std::max<std::uint64_t>(time_grid.max_steps, 1));
    Stretches out;
    out.maturity = maturity;
    out.steps = out.uniform_steps = std::max(1.0, std::ceil(maturity * static_cast<double>(time_grid.steps_per_year)));
    if (layout == GridLayout::Dated) {
        const double n = out.uniform_steps, dt = maturity / n;
        std::erase_if(events, [&](double t) { return !(t > kSameTime && t < maturity - kSameTime); });
        std::sort(events.begin(), events.end());
        events.erase(std::unique(events.begin(), events.end(), [](double a, double b) { return b - a <= kSameTime; }),
                     events.end());
        // An event on a uniform time keeps it; the others are inserted.
        std::vector<double> kept;
        for (double t : events) {
            const double k = std::round(t / maturity * n);
            if (std::abs(t - k * dt) <= kSameTime) kept.push_back(k);
            else out.inserted.push_back(t);
        }
        for (double t : out.inserted) {
            const double lo = std::max(1.0, std::ceil((t - kGiveWay * dt) / dt)), hi = std::min(n - 1.0, std::floor((t + kGiveWay * dt) / dt));
            for (double k = lo; k <= hi; k += 1.0)
                if (std::abs(t - k * dt) < kGiveWay * dt && !std::binary_search(kept.begin(), kept.end(), k))
                    out.dropped.push_back(static_cast<std::uint64_t>(k));
        }
        std::sort(out.dropped.begin(), out.dropped.end());
        out.dropped.erase(std::unique(out.dropped.begin(), out.dropped.end()), out.dropped.end());
        out.steps = n - static_cast<double>(out.dropped.size()) + static_cast<double>(out.inserted.size());
    }
    if (out.steps > cap) return too_many_steps(out.steps, maturity, out.inserted.size(), time_grid);
    return out;
}

// Lays the planned times on the grid, once what they size has been checked. Between two uniform times a step
// is exactly maturity / n long, as on the uniform grid.
template <class T>
Status lay_out(BondEventGrid<T>& grid, const Stretches& plan, const TimeGridConfiguration& time_grid) {
    const auto n = static_cast<std::uint64_t>(plan.steps);
    MV_CHECK(callablebond::check_time_steps(n, time_grid));
    const auto uniform_n = static_cast<std::uint64_t>(plan.uniform_steps);
    set_uniform_grid(grid, plan.maturity, uniform_n);
    if (plan.uniform()) return {};
    const std::vector<double> uniform = std::move(grid.times);
    const double dt = plan.maturity / plan.uniform_steps;
    grid.uniform = false;
    grid.steps = n;
    grid.times.clear();
    grid.times.reserve(n + 1);
    grid.lengths.clear();
    grid.lengths.reserve(n);
    std::vector<char> on_uniform;  // whether each time is a uniform one
    on_uniform.reserve(n + 1);
    std::size_t e = 0, d = 0;
    for (std::uint64_t k = 0; k <= uniform_n; ++k) {
        for (; e < plan.inserted.size() && plan.inserted[e] < uniform[k]; ++e) {
            grid.times.push_back(plan.inserted[e]);
            on_uniform.push_back(0);
        }
        if (d < plan.dropped.size() && plan.dropped[d] == k) {
            ++d;
            continue;
        }
        grid.times.push_back(uniform[k]);
        on_uniform.push_back(1);
    }
    for (std::size_t i = 0; i + 1 < grid.times.size(); ++i)
        grid.lengths.push_back(on_uniform[i] && on_uniform[i + 1] ? dt : grid.times[i + 1] - grid.times[i]);
    if (grid.lengths.size() != n) return MVError::unexpected("Bond grid times do not match their plan");
    return {};
}

// The maturity and planned times of a bond's grid from settlement.
template <class T>
Result<Stretches> bond_stretches(const Leg<Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                 const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                 const TimeGridConfiguration& time_grid, GridLayout layout,
                                 const time::calendar::Calendar* calendar) {
    if (cashflows.empty()) return MVError::invalid_value("Bond has no remaining cashflows");
    auto yf = [&](Date d) { return time::daycounter::year_fraction(time_grid.day_counter, settlement, d); };
    const double maturity = yf(cashflows.back().payment_date);
    if (!(maturity > 0.0)) return MVError::invalid_value("Callable bond maturity must follow settlement");
    std::vector<double> event_times;
    if (layout == GridLayout::Dated) {
        std::vector<Date> payments;
        payments.reserve(cashflows.size());
        for (const auto& c : cashflows) payments.push_back(c.payment_date);
        const auto dates = event_dates(leg, calls, payments, settlement, calendar, false);
        event_times.reserve(dates.size());
        for (const Date d : dates) event_times.push_back(yf(d));
    }
    return plan_stretches(maturity, std::move(event_times), time_grid, layout);
}

}  // namespace

bool has_index_coupons(const Leg<Dual>& leg, Date settlement) {
    for (const auto& c : leg.cashflows)
        if (fixes_after(c, settlement)) return true;
    return false;
}

void set_uniform_times(std::vector<double>& times, double maturity, std::uint64_t steps) {
    const double dt = maturity / static_cast<double>(steps);
    times.resize(steps + 1);
    for (std::uint64_t k = 0; k <= steps; ++k) times[k] = static_cast<double>(k) * dt;
}

template <class T>
void set_uniform_grid(BondEventGrid<T>& grid, double maturity, std::uint64_t steps) {
    grid.uniform = true;
    grid.maturity = maturity;
    grid.steps = steps;
    set_uniform_times(grid.times, maturity, steps);
    grid.lengths.assign(steps, maturity / static_cast<double>(steps));
}

template <class T>
std::uint64_t step_at(const BondEventGrid<T>& grid, double t, std::uint64_t lo, std::uint64_t hi) {
    if (grid.uniform) return nearest_step(t, grid.maturity, grid.steps, lo, hi);
    // The nearest grid time; an event is one exactly.
    const auto it = std::lower_bound(grid.times.begin(), grid.times.end(), t);
    auto k = static_cast<std::uint64_t>(it - grid.times.begin());
    if (k == grid.times.size() || (k > 0 && t - grid.times[k - 1] < grid.times[k] - t)) --k;
    return std::clamp(k, lo, hi);
}

double call_principal(const Leg<Dual>& leg, Date call_date) {
    double q = 0.0;
    for (const auto& c : leg.cashflows)
        if (const auto* r = c.get_if<Redemption<Dual>>(); r && r->payment_date > call_date) q += r->amount.value();
    return q;
}

template <class T>
Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<T>>& cashflows,
                                                           Date settlement, const TimeGridConfiguration& time_grid) {
    if (cashflows.empty()) return MVError::invalid_value("Bond has no remaining cashflows");
    const double maturity = time::daycounter::year_fraction(time_grid.day_counter, settlement,
                                                            cashflows.back().payment_date);
    if (!(maturity > 0.0)) return MVError::invalid_value("Callable bond maturity must follow settlement");
    const double n = std::max(1.0, std::ceil(maturity * static_cast<double>(time_grid.steps_per_year)));
    if (n > static_cast<double>(std::max<std::uint64_t>(time_grid.max_steps, 1)))
        return too_many_steps(n, maturity, 0, time_grid);
    return std::pair<double, std::uint64_t>(maturity, static_cast<std::uint64_t>(n));
}

template <class T>
Result<std::uint64_t> event_grid_steps(const Leg<Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                       const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                       const TimeGridConfiguration& time_grid, GridLayout layout,
                                       const time::calendar::Calendar* calendar) {
    MV_TRY(auto plan, bond_stretches(leg, calls, cashflows, settlement, time_grid, layout, calendar));
    return static_cast<std::uint64_t>(plan.steps);
}

template <class T>
Result<BondEventGrid<T>> bond_event_grid(const Leg<Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                         const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                         const TimeGridConfiguration& time_grid, double units, GridLayout layout,
                                         const time::calendar::Calendar* calendar) {
    MV_TRY(auto plan, bond_stretches(leg, calls, cashflows, settlement, time_grid, layout, calendar));
    auto yf = [&](Date d) { return time::daycounter::year_fraction(time_grid.day_counter, settlement, d); };
    BondEventGrid<T> grid;
    MV_CHECK(lay_out(grid, plan, time_grid));
    const std::uint64_t n = grid.steps;
    auto step = [&](Date d) { return step_at(grid, yf(d), 1, n); };

    grid.cashflows.assign(n + 1, T{});
    for (const auto& c : cashflows) {
        T& slot = grid.cashflows[step(c.payment_date)];
        slot = slot + c.amount;
    }
    grid.exercise.assign(n + 1, std::nullopt);

    // Redemptions still to be paid at settlement with their steps; repaid principal is never called.
    std::vector<std::pair<std::uint64_t, double>> redemptions;
    for (const auto& c : leg.cashflows)
        if (const auto* r = c.get_if<Redemption<Dual>>(); r && r->payment_date > settlement)
            redemptions.emplace_back(step(r->payment_date), r->amount.value());

    // A call between coupon dates pays the coupon accrued to it besides the strike (a clean price); a call on
    // a coupon date adds nothing, that coupon being the step's own cashflow.
    std::vector<Accruing> accruing;
    for (const auto& c : leg.cashflows) {
        const auto period = accrual_of(c);
        const auto paid = c.payment_date();
        if (!period || !paid || !(*paid > settlement)) continue;
        // The model fixes an index coupon on each state; the engines settle its part of a call there.
        if (model_steps(c, settlement, yf, grid)) continue;
        accruing.push_back({&c, period->first, period->second, yf(period->first), yf(period->second), step(*paid)});
    }
    // The first call step owing each accruing coupon: on or after its accrual end, before its payment step.
    std::vector<std::uint64_t> owed_from(accruing.size(), n);
    auto owe = [&](std::uint64_t i, auto ended) {
        for (std::size_t k = 0; k < accruing.size(); ++k)
            if (accruing[k].paid > i && ended(accruing[k])) owed_from[k] = std::min(owed_from[k], i);
    };

    utils::cancellation::WorkMeter meter;
    auto take = [&](std::uint64_t i, double price) {
        auto& slot = grid.exercise[i];
        slot = slot ? std::fmin(*slot, price) : price;
    };
    // A call on date d, at its step with the accrued coupons, owing those ended by then.
    auto call_on = [&](Date d, double strike, bool required) -> Status {
        MV_TRY(auto dated, dated_call_on(leg, accruing, d, strike, settlement, yf(d), grid, units));
        if (!dated) return {};
        if (!(dated->principal > 0.0)) {
            if (!required) return {};
            return MVError::invalid_value("No principal remains at bond exercise step " + std::to_string(dated->step));
        }
        take(dated->step, dated->price);
        owe(dated->step, [&](const Accruing& a) { return a.end <= d; });
        return {};
    };
    for (const auto& call : calls) {
        const Date last = call.effective_end();
        if (last < settlement) continue;
        const bool single = !call.end_date || *call.end_date == call.start_date;
        if (single) {
            MV_CHECK(call_on(call.start_date, call.strike, true));
            continue;
        }
        if (layout == GridLayout::Dated) {
            // Each business day of the window is a call on its own date.
            for (Date d = std::max(call.start_date, settlement); d <= last; d = d + 1) {
                if (meter.stop_after(1 + accruing.size())) return utils::cancellation::cancelled();
                if (!calendar || calendar->is_business_day(d)) MV_CHECK(call_on(d, call.strike, true));
            }
            continue;
        }
        const double lo = yf(call.start_date) - 1e-12, hi = yf(last) + 1e-12;
        std::uint64_t first = n, stop = 0;  // steps [first, stop) whose times the window holds
        const bool placed = meter.each(n, [&](std::uint64_t i) {
            const double t = grid.times[i];
            if (lo <= t && t <= hi) {
                if (first == n) first = i;
                stop = i + 1;
            }
        });
        if (!placed) return utils::cancellation::cancelled();
        for (std::uint64_t i = first; i < stop; ++i) {
            if (meter.stop_after(1 + redemptions.size())) return utils::cancellation::cancelled();
            const double t = grid.times[i];
            double q = 0.0;
            for (const auto& [s, amount] : redemptions)
                if (s > i) q += amount;
            if (!(q > 0.0))
                return MVError::invalid_value("No principal remains at bond exercise step " + std::to_string(i));
            double accrued = 0.0;
            for (const auto& a : accruing) {
                if (a.paid <= i || !(a.start_time < t && t < a.end_time)) continue;
                // A window's step is a time, not a date: the coupon accrues linearly in grid time.
                MV_TRY(double full, accrued_to(*a.coupon, a.start, a.end));
                accrued += full * ((t - a.start_time) / (a.end_time - a.start_time));
            }
            take(i, q * call.strike / units + accrued);
            owe(i, [&](const Accruing& a) { return a.end_time <= t; });
        }
        // Each day of a window is a call date: its first and last days and the coupon dates in it are called
        // as dated calls there, though a step's time may fall just outside the window or after a coupon began.
        std::vector<Date> days{call.start_date, last};
        for (const auto& c : leg.cashflows)
            if (const auto period = accrual_of(c); period && call.start_date < period->first && period->first < last)
                days.push_back(period->first);
        for (const Date d : days)
            if (!(d < settlement)) MV_CHECK(call_on(d, call.strike, false));
    }
    for (std::size_t k = 0; k < accruing.size(); ++k) {
        if (owed_from[k] >= accruing[k].paid) continue;
        MV_TRY(Dual amount, coupon_amount(*accruing[k].coupon));
        grid.owed.push_back({owed_from[k], accruing[k].paid, lift<T>(amount)});
    }
    return grid;
}

template <class T>
Status place_index_coupons(BondEventGrid<T>& grid, const Leg<Dual>& leg,
                           const InterestRatesTermStructure<T>& curve, Date settlement,
                           const TimeGridConfiguration& time_grid, ModelCoupons which) {
    const std::uint64_t n = grid.steps;
    auto yf = [&](Date d) { return time::daycounter::year_fraction(time_grid.day_counter, settlement, d); };
    const auto model_curve = callablebond::grid_curve(curve, time_grid);
    for (const auto& c : leg.cashflows) {
        if (which == ModelCoupons::OptionsOnly && c.kind() != CashflowKind::OptionEmbeddedCoupon) continue;
        const auto steps = model_steps(c, settlement, yf, grid);
        if (!steps) continue;
        IndexCoupon<T> k;
        k.fixing_step = steps->first;
        k.end_step = steps->second;
        const Date paid = *c.payment_date();
        k.payment_step = step_at(grid, yf(paid), 1, n);
        const MarketIndex* index = nullptr;
        std::optional<Dual> fixing;
        Date start, end;
        Dual amount;
        if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) {
            index = &f->market_index();
            fixing = f->fixing();
            start = f->accrual_start_date();
            end = f->accrual_end_date();
            MV_TRY(amount, f->amount());
            k.notional_accrual = f->notional() * time::daycounter::year_fraction(f->day_counter(), start, end);
            k.spread = lift<T>(f->spread());
        } else {
            const auto* o = c.get_if<OptionEmbeddedCoupon<Dual>>();
            index = &o->market_index;
            fixing = o->fixing;
            start = o->accrual_start_date;
            end = o->accrual_end_date;
            MV_TRY(amount, o->accrued_amount(start, end));
            MV_TRY(auto dc, o->resolved_day_counter());
            k.notional_accrual = o->notional * time::daycounter::year_fraction(dc, start, end);
            k.spread = lift<T>(o->spread);
            k.payoff = &o->payoff;
        }
        if (!fixing) return MVError::invalid_value("Fixing not set");
        MV_TRY(auto details, index->rate_index_details());
        k.definition = details->rate_definition();
        k.index_accrual = time::daycounter::year_fraction(k.definition.day_counter, start, end);
        // The model's own forward over the coupon's steps, so that on a model without volatility the rate is the
        // index's forward whatever rounding puts the accrual dates on the grid.
        MV_TRY(T at_fixing, model_curve.discount_factor_from_time(grid.times[k.fixing_step]));
        MV_TRY(T at_end, model_curve.discount_factor_from_time(grid.times[k.end_step]));
        MV_TRY(auto model_forward, ::marivel::rates::interestrate::InterestRate<T>::implied_rate(
                                       T(at_fixing / at_end), k.definition.day_counter, k.definition.compounding,
                                       k.definition.frequency, k.index_accrual));
        k.basis = lift<T>(*fixing) - model_forward.rate;
        k.start_time = yf(start);
        k.end_time = yf(end);
        k.amount = lift<T>(amount);
        k.payment_date = paid;
        // Calls inside the accrual period replace the coupon by its accrued part; those from its end to its
        // payment leave it owed.
        for (std::uint64_t r = k.fixing_step + 1; r < k.end_step && r < k.payment_step && r < grid.exercise.size(); ++r)
            if (grid.exercise[r]) k.held = true;
        // The projected amount leaves the step it was placed on; the model pays it from its fixing step.
        T& slot = grid.cashflows[k.payment_step];
        slot = slot - lift<T>(amount);
        grid.index_coupons.push_back(std::move(k));
    }
    std::stable_sort(grid.index_coupons.begin(), grid.index_coupons.end(),
                     [](const IndexCoupon<T>& a, const IndexCoupon<T>& b) { return a.fixing_step < b.fixing_step; });
    return {};
}

template <class T>
Result<BondEventGrid<T>> option_coupon_grid(const bondanalytics::BondValuationContext<T>& context,
                                            const TimeGridConfiguration& time_grid, GridLayout layout) {
    const Date origin = context.discount_curve.reference_date();
    if (context.cashflows.empty()) return MVError::invalid_value("Bond has no remaining cashflows");
    auto yf = [&](Date d) { return time::daycounter::year_fraction(time_grid.day_counter, origin, d); };
    const double maturity = yf(context.cashflows.back().payment_date);
    if (!(maturity > 0.0)) return MVError::invalid_value("Callable bond maturity must follow settlement");
    std::vector<double> event_times;
    if (layout == GridLayout::Dated) {
        // The option coupons' accrual starts, ends and payments.
        std::vector<Date> payments;
        for (const auto& c : context.leg.cashflows)
            if (c.kind() == CashflowKind::OptionEmbeddedCoupon && fixes_after(c, origin))
                payments.push_back(*c.payment_date());
        for (const Date d : event_dates(context.leg, {}, payments, origin, nullptr, true)) event_times.push_back(yf(d));
    }
    MV_TRY(auto plan, plan_stretches(maturity, std::move(event_times), time_grid, layout));
    BondEventGrid<T> grid;
    MV_CHECK(lay_out(grid, plan, time_grid));
    // Scratch for the projected amounts place_index_coupons takes off; the bond's cashflows stay discounted.
    grid.cashflows.assign(grid.steps + 1, T{});
    MV_CHECK(place_index_coupons(grid, context.leg, context.discount_curve, origin, time_grid,
                                 ModelCoupons::OptionsOnly));
    std::erase_if(grid.index_coupons,
                  [&](const IndexCoupon<T>& c) { return !(c.payment_date > context.settlement_date); });
    grid.cashflows.clear();
    return grid;
}

template <class T>
std::vector<ResolvedCashflow<T>> with_expected_amounts(const std::vector<ResolvedCashflow<T>>& cashflows,
                                                       const std::vector<IndexCoupon<T>>& coupons,
                                                       const std::vector<T>& expected) {
    std::vector<ResolvedCashflow<T>> out;
    out.reserve(cashflows.size() + coupons.size());
    out.insert(out.end(), cashflows.begin(), cashflows.end());
    // The discounted value is linear in the amounts: the excess over the projected amount on the same date.
    for (std::size_t k = 0; k < coupons.size(); ++k)
        out.push_back({T(expected[k] - coupons[k].amount), coupons[k].payment_date});
    return out;
}

template <class T>
Result<T> index_fixing(const IndexCoupon<T>& coupon, const T& bond) {
    const T growth = 1.0 / bond;
    MV_TRY(auto implied, ::marivel::rates::interestrate::InterestRate<T>::implied_rate(
                             growth, coupon.definition.day_counter, coupon.definition.compounding,
                             coupon.definition.frequency, coupon.index_accrual));
    return T(implied.rate + coupon.basis);
}

template <class T>
Result<T> index_coupon_amount(const IndexCoupon<T>& coupon, const T& bond) {
    MV_TRY(const T fixing, index_fixing(coupon, bond));
    T rate = fixing;
    if (coupon.payoff) {
        MV_TRY(rate, coupon.payoff->eval(fixing));
    }
    T amount = (rate + coupon.spread) * coupon.notional_accrual;
    return amount;
}

namespace {
template <class T>
T constant_value(double x);
template <>
double constant_value<double>(double x) { return x; }
template <>
Dual constant_value<Dual>(double x) { return Dual::constant(x); }

// The fraction of a coupon's accrual period before `t`, zero outside it.
double accrued_part(double start, double end, double t) {
    return start < t && t < end ? (t - start) / (end - start) : 0.0;
}
}  // namespace

template <class T>
Result<T> add_index_coupons(const std::vector<IndexCoupon<T>>& coupons, const std::vector<const ModelBond<T>*>& rate_of,
                            const std::vector<const ModelBond<T>*>& paid_by, std::size_t r, std::size_t node, T v) {
    for (std::size_t c = 0; c < coupons.size(); ++c) {
        if (coupons[c].fixing_step != r) continue;
        MV_TRY(T amount, index_coupon_amount(coupons[c], rate_of[c]->fresh[node]));
        v += paid_by[c] ? T(amount * paid_by[c]->fresh[node]) : amount;
    }
    return v;
}

template <class T>
Result<T> settle_index_call(const std::vector<IndexCoupon<T>>& coupons, const std::vector<const ModelBond<T>*>& paid_by,
                            std::size_t r, double t, const std::optional<double>& call, std::size_t node, T v,
                            const T* owed, T* gap) {
    if (call) {
        // A coupon in flight here is in the value from its fixing step, paid at its payment step. Called inside
        // its accrual period, the holder gets its accrued part now instead of that payment; the state does not
        // know the rate, so the issuer's price weighs the amount the grid holds there. Its mean over the paths
        // reaching the state is the coupon's, so a call taken everywhere pays the strike and the accrued coupon
        // exactly, and one never taken leaves the value as it was. Called after its accrual end, the holder
        // keeps it.
        T price = constant_value<T>(*call);
        if (owed) price += *owed;
        for (std::size_t c = 0; c < coupons.size(); ++c) {
            const auto& coupon = coupons[c];
            if (!holds_on(coupon, r)) continue;
            if (!paid_by[c]) return MVError::unexpected("Held coupon without its payment bond");
            const double part = accrued_part(coupon.start_time, coupon.end_time, t);
            price += coupon.held_amounts[r - coupon.fixing_step - 1][node] * T(part - paid_by[c]->fresh[node]);
        }
        if (gap) *gap = v - price;
        if (scalar::value(price) < scalar::value(v) || std::isnan(scalar::value(v))) v = price;
    }
    return v;
}

template <class T>
Result<T> settle_index_state(const std::vector<IndexCoupon<T>>& coupons,
                             const std::vector<const ModelBond<T>*>& rate_of,
                             const std::vector<const ModelBond<T>*>& paid_by, std::size_t r, double t,
                             const std::optional<double>& call, std::size_t node, T v, const T* owed) {
    MV_TRY(v, add_index_coupons(coupons, rate_of, paid_by, r, node, std::move(v)));
    return settle_index_call(coupons, paid_by, r, t, call, node, std::move(v), owed);
}

template <class T>
Result<T> settle_state(const std::vector<IndexCoupon<T>>& coupons, const std::vector<const ModelBond<T>*>& rate_of,
                       const std::vector<const ModelBond<T>*>& paid_by, const std::vector<HeldRoll<T>*>& held_by,
                       std::size_t r, double t, const std::optional<double>& call, const T* owed, std::size_t node,
                       T v, bool* called) {
    if (called) *called = false;
    for (std::size_t c = 0; c < coupons.size(); ++c) {
        if (coupons[c].fixing_step != r) continue;
        MV_TRY(T amount, index_coupon_amount(coupons[c], rate_of[c]->fresh[node]));
        if (coupons[c].held) {
            if (!held_by[c]) return MVError::unexpected("Held coupon without its roll");
            v += amount * held_by[c]->fresh[node];
        } else {
            v += paid_by[c] ? T(amount * paid_by[c]->fresh[node]) : amount;
        }
    }
    if (!call) return v;
    // Continuing keeps each held coupon inside its period, calling pays its accrued part (those past their
    // accrual end stay owed either way).
    double keep = scalar::value(v), price = *call + (owed ? scalar::value(*owed) : 0.0);
    for (std::size_t c = 0; c < coupons.size(); ++c) {
        const auto& coupon = coupons[c];
        if (!holds_on(coupon, r)) continue;
        if (!held_by[c]) return MVError::unexpected("Held coupon without its roll");
        const double held = scalar::value(coupon.held_amounts[r - coupon.fixing_step - 1][node]);
        keep += held * scalar::value(held_by[c]->fresh[node]);
        price += held * accrued_part(coupon.start_time, coupon.end_time, t);
    }
    if (!(price < keep || std::isnan(keep))) return v;
    if (called) *called = true;
    for (std::size_t c = 0; c < coupons.size(); ++c)
        if (holds_on(coupons[c], r))
            held_by[c]->fresh[node] = constant_value<T>(accrued_part(coupons[c].start_time, coupons[c].end_time, t));
    v = constant_value<T>(*call);
    if (owed) v += *owed;
    return v;
}

template <class T>
bool holds_on(const IndexCoupon<T>& coupon, std::size_t r) {
    return coupon.held && coupon.fixing_step < r && r < coupon.end_step && r < coupon.payment_step;
}

template <class T>
bool holds_on(const IndexCoupon<T>& coupon, const std::vector<std::optional<double>>& exercise, std::size_t r) {
    return holds_on(coupon, r) && r < exercise.size() && exercise[r].has_value();
}

template <class T>
T held_amount(const T& weighted, const T& price, const T& lo, const T& hi, const T& fallback) {
    const double p = scalar::value(price);
    if (!(p > 0.0)) return fallback;
    // Decided on the values: a quotient not returned would still leave its partials on the tape.
    const double m = scalar::value(weighted) / p;
    if (std::isnan(m)) return fallback;
    if (m < scalar::value(lo)) return lo;
    if (m > scalar::value(hi)) return hi;
    // Where the price's square underflows the quotient's partials are infinite, and a zero adjoint times them
    // is NaN: such a state weighs nothing in the value, so its amount (the same bits) is held as a constant.
    if (p < 1.4916681462400413e-154) return constant_value<T>(m);  // the square root of the least normal
    return weighted / price;
}

template bool holds_on(const IndexCoupon<double>&, std::size_t);
template bool holds_on(const IndexCoupon<Dual>&, std::size_t);
template bool holds_on(const IndexCoupon<double>&, const std::vector<std::optional<double>>&, std::size_t);
template bool holds_on(const IndexCoupon<Dual>&, const std::vector<std::optional<double>>&, std::size_t);
template double held_amount(const double&, const double&, const double&, const double&, const double&);
template Dual held_amount(const Dual&, const Dual&, const Dual&, const Dual&, const Dual&);

template Result<double> index_coupon_amount(const IndexCoupon<double>&, const double&);
template Result<Dual> index_coupon_amount(const IndexCoupon<Dual>&, const Dual&);
template Result<double> index_fixing(const IndexCoupon<double>&, const double&);
template Result<Dual> index_fixing(const IndexCoupon<Dual>&, const Dual&);
template Result<double> settle_index_state(const std::vector<IndexCoupon<double>>&,
                                           const std::vector<const ModelBond<double>*>&,
                                           const std::vector<const ModelBond<double>*>&, std::size_t, double,
                                           const std::optional<double>&, std::size_t, double, const double*);
template Result<double> add_index_coupons(const std::vector<IndexCoupon<double>>&,
                                          const std::vector<const ModelBond<double>*>&,
                                          const std::vector<const ModelBond<double>*>&, std::size_t, std::size_t,
                                          double);
template Result<Dual> add_index_coupons(const std::vector<IndexCoupon<Dual>>&, const std::vector<const ModelBond<Dual>*>&,
                                        const std::vector<const ModelBond<Dual>*>&, std::size_t, std::size_t, Dual);
template Result<double> settle_index_call(const std::vector<IndexCoupon<double>>&,
                                          const std::vector<const ModelBond<double>*>&, std::size_t, double,
                                          const std::optional<double>&, std::size_t, double, const double*, double*);
template Result<Dual> settle_index_call(const std::vector<IndexCoupon<Dual>>&, const std::vector<const ModelBond<Dual>*>&,
                                        std::size_t, double, const std::optional<double>&, std::size_t, Dual,
                                        const Dual*, Dual*);
template Result<double> settle_state(const std::vector<IndexCoupon<double>>&,
                                     const std::vector<const ModelBond<double>*>&,
                                     const std::vector<const ModelBond<double>*>&, const std::vector<HeldRoll<double>*>&,
                                     std::size_t, double, const std::optional<double>&, const double*, std::size_t,
                                     double, bool*);
template Result<Dual> settle_state(const std::vector<IndexCoupon<Dual>>&, const std::vector<const ModelBond<Dual>*>&,
                                   const std::vector<const ModelBond<Dual>*>&, const std::vector<HeldRoll<Dual>*>&,
                                   std::size_t, double, const std::optional<double>&, const Dual*, std::size_t, Dual,
                                   bool*);
template Result<Dual> settle_index_state(const std::vector<IndexCoupon<Dual>>&,
                                         const std::vector<const ModelBond<Dual>*>&,
                                         const std::vector<const ModelBond<Dual>*>&, std::size_t, double,
                                         const std::optional<double>&, std::size_t, Dual, const Dual*);
template Status place_index_coupons(BondEventGrid<double>&, const Leg<Dual>&, const InterestRatesTermStructure<double>&,
                                    Date, const TimeGridConfiguration&, ModelCoupons);
template Status place_index_coupons(BondEventGrid<Dual>&, const Leg<Dual>&, const InterestRatesTermStructure<Dual>&,
                                    Date, const TimeGridConfiguration&, ModelCoupons);
template Result<BondEventGrid<double>> option_coupon_grid(const bondanalytics::BondValuationContext<double>&,
                                                          const TimeGridConfiguration&, GridLayout);
template Result<BondEventGrid<Dual>> option_coupon_grid(const bondanalytics::BondValuationContext<Dual>&,
                                                        const TimeGridConfiguration&, GridLayout);
template std::vector<ResolvedCashflow<double>> with_expected_amounts(const std::vector<ResolvedCashflow<double>>&,
                                                                     const std::vector<IndexCoupon<double>>&,
                                                                     const std::vector<double>&);
template std::vector<ResolvedCashflow<Dual>> with_expected_amounts(const std::vector<ResolvedCashflow<Dual>>&,
                                                                   const std::vector<IndexCoupon<Dual>>&,
                                                                   const std::vector<Dual>&);
template Result<std::uint64_t> event_grid_steps(const Leg<Dual>&, const std::vector<CallScheduleEntry>&,
                                                const std::vector<ResolvedCashflow<double>>&, Date,
                                                const TimeGridConfiguration&, GridLayout, const time::calendar::Calendar*);
template Result<std::uint64_t> event_grid_steps(const Leg<Dual>&, const std::vector<CallScheduleEntry>&,
                                                const std::vector<ResolvedCashflow<Dual>>&, Date,
                                                const TimeGridConfiguration&, GridLayout, const time::calendar::Calendar*);
template Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<double>>&,
                                                                    Date, const TimeGridConfiguration&);
template Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<Dual>>&,
                                                                    Date, const TimeGridConfiguration&);
template Result<BondEventGrid<double>> bond_event_grid(const Leg<Dual>&, const std::vector<CallScheduleEntry>&,
                                                       const std::vector<ResolvedCashflow<double>>&, Date,
                                                       const TimeGridConfiguration&, double, GridLayout,
                                                       const time::calendar::Calendar*);
template Result<BondEventGrid<Dual>> bond_event_grid(const Leg<Dual>&, const std::vector<CallScheduleEntry>&,
                                                     const std::vector<ResolvedCashflow<Dual>>&, Date,
                                                     const TimeGridConfiguration&, double, GridLayout,
                                                     const time::calendar::Calendar*);
template void set_uniform_grid(BondEventGrid<double>&, double, std::uint64_t);
template void set_uniform_grid(BondEventGrid<Dual>&, double, std::uint64_t);
template std::uint64_t step_at(const BondEventGrid<double>&, double, std::uint64_t, std::uint64_t);
template std::uint64_t step_at(const BondEventGrid<Dual>&, double, std::uint64_t, std::uint64_t);

}  // namespace marivel::pricers::fixedincome::bondevents
