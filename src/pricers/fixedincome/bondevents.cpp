#include "pricers/fixedincome/bondevents.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"
#include "pricers/fixedincome/callablebond.hpp"
#include "time/daycounter.hpp"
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

// A floating or option-embedded coupon fixing (on its accrual start) after settlement and paid after it.
bool fixes_after(const CashflowType<Dual>& c, Date settlement) {
    const auto period = accrual_of(c);
    if (!period || c.kind() == CashflowKind::FixedRateCoupon) return false;
    return period->first > settlement && *c.payment_date() > settlement;
}

// The fixing and end steps of such a coupon when its accrual spans a step: the model then fixes it.
template <class Yf>
std::optional<std::pair<std::uint64_t, std::uint64_t>> model_steps(const CashflowType<Dual>& c, Date settlement,
                                                                   const Yf& yf, double maturity, std::uint64_t n) {
    if (!fixes_after(c, settlement)) return std::nullopt;
    const auto period = *accrual_of(c);
    const std::uint64_t fixing = nearest_step(yf(period.first), maturity, n, 0, n);
    const std::uint64_t end = nearest_step(yf(period.second), maturity, n, 0, n);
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

// A call on one date: its step, the principal still owed after it, and its price (the strike on that principal
// plus the coupons accrued to the date). None where it has no step (a later date on a single-step grid).
struct Dated {
    std::uint64_t step = 0;
    double principal = 0.0, price = 0.0;
};

Result<std::optional<Dated>> dated_call_on(const Leg<Dual>& leg, const std::vector<Accruing>& accruing, Date d,
                                           double strike, Date settlement, double time, double maturity,
                                           std::uint64_t n, double units) {
    Dated out;
    if (d != settlement) {
        out.step = nearest_step(time, maturity, n, 1, std::max<std::uint64_t>(n - 1, 1));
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
    const double raw = std::ceil(maturity * static_cast<double>(time_grid.steps_per_year));
    const double cap = static_cast<double>(std::max<std::uint64_t>(time_grid.max_steps, 1));
    std::uint64_t n = 1;
    if (raw >= cap) n = std::max<std::uint64_t>(time_grid.max_steps, 1);
    else if (raw > 1.0) n = static_cast<std::uint64_t>(raw);
    return std::pair<double, std::uint64_t>(maturity, n);
}

template <class T>
Result<BondEventGrid<T>> bond_event_grid(const Leg<Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                         const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                         const TimeGridConfiguration& time_grid, double units) {
    MV_TRY(auto extent, event_grid_extent(cashflows, settlement, time_grid));
    const auto [maturity, n] = extent;
    auto yf = [&](Date d) { return time::daycounter::year_fraction(time_grid.day_counter, settlement, d); };
    auto step = [&](Date d) { return nearest_step(yf(d), maturity, n, 1, n); };

    BondEventGrid<T> grid;
    grid.maturity = maturity;
    grid.steps = n;
    set_uniform_times(grid.times, maturity, n);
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
        if (model_steps(c, settlement, yf, maturity, n)) continue;
        accruing.push_back({&c, period->first, period->second, yf(period->first), yf(period->second), step(*paid)});
    }

    const double dt = maturity / static_cast<double>(n);
    utils::cancellation::WorkMeter meter;
    auto take = [&](std::uint64_t i, double price) {
        auto& slot = grid.exercise[i];
        slot = slot ? std::fmin(*slot, price) : price;
    };
    for (const auto& call : calls) {
        const Date last = call.effective_end();
        if (last < settlement) continue;
        const bool single = !call.end_date || *call.end_date == call.start_date;
        if (single) {
            MV_TRY(auto dated, dated_call_on(leg, accruing, call.start_date, call.strike, settlement,
                                                yf(call.start_date), maturity, n, units));
            if (!dated) continue;
            if (!(dated->principal > 0.0))
                return MVError::invalid_value("No principal remains at bond exercise step " +
                                              std::to_string(dated->step));
            take(dated->step, dated->price);
            continue;
        }
        const double lo = yf(call.start_date) - 1e-12, hi = yf(last) + 1e-12;
        std::uint64_t first = n, stop = 0;  // steps [first, stop) whose times the window holds
        const bool placed = meter.each(n, [&](std::uint64_t i) {
            const double t = static_cast<double>(i) * dt;
            if (lo <= t && t <= hi) {
                if (first == n) first = i;
                stop = i + 1;
            }
        });
        if (!placed) return utils::cancellation::cancelled();
        for (std::uint64_t i = first; i < stop; ++i) {
            if (meter.stop_after(1 + redemptions.size())) return utils::cancellation::cancelled();
            const double t = static_cast<double>(i) * dt;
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
        }
        // Each day of a window is a call date: its first and last days and the coupon dates in it are called
        // as dated calls there, though a step's time may fall just outside the window or after a coupon began.
        std::vector<Date> days{call.start_date, last};
        for (const auto& c : leg.cashflows)
            if (const auto period = accrual_of(c); period && call.start_date < period->first && period->first < last)
                days.push_back(period->first);
        for (const Date d : days) {
            if (d < settlement) continue;
            MV_TRY(auto dated, dated_call_on(leg, accruing, d, call.strike, settlement, yf(d), maturity, n, units));
            if (dated && dated->principal > 0.0) take(dated->step, dated->price);
        }
    }
    return grid;
}

namespace {

template <class T>
T lift(const Dual& x);
template <>
double lift<double>(const Dual& x) { return x.value(); }
template <>
Dual lift<Dual>(const Dual& x) { return x; }

}  // namespace

template <class T>
Status place_index_coupons(BondEventGrid<T>& grid, const Leg<Dual>& leg,
                           const InterestRatesTermStructure<T>& curve, Date settlement,
                           const TimeGridConfiguration& time_grid, ModelCoupons which) {
    const std::uint64_t n = grid.steps;
    const double maturity = grid.maturity;
    auto yf = [&](Date d) { return time::daycounter::year_fraction(time_grid.day_counter, settlement, d); };
    const double dt = maturity / static_cast<double>(n);
    const auto model_curve = callablebond::grid_curve(curve, time_grid);
    for (const auto& c : leg.cashflows) {
        if (which == ModelCoupons::OptionsOnly && c.kind() != CashflowKind::OptionEmbeddedCoupon) continue;
        const auto steps = model_steps(c, settlement, yf, maturity, n);
        if (!steps) continue;
        IndexCoupon<T> k;
        k.fixing_step = steps->first;
        k.end_step = steps->second;
        const Date paid = *c.payment_date();
        k.payment_step = nearest_step(yf(paid), maturity, n, 1, n);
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
        MV_TRY(T at_fixing, model_curve.discount_factor_from_time(static_cast<double>(k.fixing_step) * dt));
        MV_TRY(T at_end, model_curve.discount_factor_from_time(static_cast<double>(k.end_step) * dt));
        MV_TRY(auto model_forward, ::marivel::rates::interestrate::InterestRate<T>::implied_rate(
                                       T(at_fixing / at_end), k.definition.day_counter, k.definition.compounding,
                                       k.definition.frequency, k.index_accrual));
        k.basis = lift<T>(*fixing) - model_forward.rate;
        k.start_time = yf(start);
        k.end_time = yf(end);
        k.amount = lift<T>(amount);
        k.payment_date = paid;
        for (std::uint64_t r = k.fixing_step + 1; r < k.payment_step && r < grid.exercise.size(); ++r)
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
                                            const TimeGridConfiguration& time_grid) {
    const Date origin = context.discount_curve.reference_date();
    MV_TRY(auto extent, event_grid_extent(context.cashflows, origin, time_grid));
    BondEventGrid<T> grid;
    grid.maturity = extent.first;
    grid.steps = extent.second;
    set_uniform_times(grid.times, grid.maturity, grid.steps);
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
Result<T> index_coupon_amount(const IndexCoupon<T>& coupon, const T& bond) {
    const T growth = 1.0 / bond;
    MV_TRY(auto implied, ::marivel::rates::interestrate::InterestRate<T>::implied_rate(
                             growth, coupon.definition.day_counter, coupon.definition.compounding,
                             coupon.definition.frequency, coupon.index_accrual));
    const T fixing = implied.rate + coupon.basis;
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
Result<T> settle_index_state(const std::vector<IndexCoupon<T>>& coupons,
                             const std::vector<const ModelBond<T>*>& rate_of,
                             const std::vector<const ModelBond<T>*>& paid_by, std::size_t r, double t,
                             const std::optional<double>& call, std::size_t node, T v) {
    for (std::size_t c = 0; c < coupons.size(); ++c) {
        if (coupons[c].fixing_step != r) continue;
        MV_TRY(T amount, index_coupon_amount(coupons[c], rate_of[c]->fresh[node]));
        v += paid_by[c] ? T(amount * paid_by[c]->fresh[node]) : amount;
    }
    if (call) {
        // A coupon in flight here is in the value from its fixing step, paid at its payment step. Called, the
        // holder gets its accrued part now instead of that payment; the state does not know the rate, so the
        // issuer's price weighs the amount the grid holds there. Its mean over the paths reaching the state is
        // the coupon's, so a call taken everywhere pays the strike and the accrued coupon exactly, and one
        // never taken leaves the value as it was.
        T price = constant_value<T>(*call);
        for (std::size_t c = 0; c < coupons.size(); ++c) {
            const auto& coupon = coupons[c];
            if (!coupon.held || !(coupon.fixing_step < r && r < coupon.payment_step)) continue;
            if (!paid_by[c]) return MVError::unexpected("Held coupon without its payment bond");
            const double part = accrued_part(coupon.start_time, coupon.end_time, t);
            price += coupon.held_amounts[r - coupon.fixing_step - 1][node] * T(part - paid_by[c]->fresh[node]);
        }
        if (scalar::value(price) < scalar::value(v) || std::isnan(scalar::value(v))) v = price;
    }
    return v;
}

template <class T>
bool holds_on(const IndexCoupon<T>& coupon, const std::vector<std::optional<double>>& exercise, std::size_t r) {
    if (!coupon.held || !(coupon.fixing_step < r && r < coupon.payment_step)) return false;
    return r < exercise.size() && exercise[r].has_value();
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

template bool holds_on(const IndexCoupon<double>&, const std::vector<std::optional<double>>&, std::size_t);
template bool holds_on(const IndexCoupon<Dual>&, const std::vector<std::optional<double>>&, std::size_t);
template double held_amount(const double&, const double&, const double&, const double&, const double&);
template Dual held_amount(const Dual&, const Dual&, const Dual&, const Dual&, const Dual&);

template Result<double> index_coupon_amount(const IndexCoupon<double>&, const double&);
template Result<Dual> index_coupon_amount(const IndexCoupon<Dual>&, const Dual&);
template Result<double> settle_index_state(const std::vector<IndexCoupon<double>>&,
                                           const std::vector<const ModelBond<double>*>&,
                                           const std::vector<const ModelBond<double>*>&, std::size_t, double,
                                           const std::optional<double>&, std::size_t, double);
template Result<Dual> settle_index_state(const std::vector<IndexCoupon<Dual>>&,
                                         const std::vector<const ModelBond<Dual>*>&,
                                         const std::vector<const ModelBond<Dual>*>&, std::size_t, double,
                                         const std::optional<double>&, std::size_t, Dual);
template Status place_index_coupons(BondEventGrid<double>&, const Leg<Dual>&, const InterestRatesTermStructure<double>&,
                                    Date, const TimeGridConfiguration&, ModelCoupons);
template Status place_index_coupons(BondEventGrid<Dual>&, const Leg<Dual>&, const InterestRatesTermStructure<Dual>&,
                                    Date, const TimeGridConfiguration&, ModelCoupons);
template Result<BondEventGrid<double>> option_coupon_grid(const bondanalytics::BondValuationContext<double>&,
                                                          const TimeGridConfiguration&);
template Result<BondEventGrid<Dual>> option_coupon_grid(const bondanalytics::BondValuationContext<Dual>&,
                                                        const TimeGridConfiguration&);
template std::vector<ResolvedCashflow<double>> with_expected_amounts(const std::vector<ResolvedCashflow<double>>&,
                                                                     const std::vector<IndexCoupon<double>>&,
                                                                     const std::vector<double>&);
template std::vector<ResolvedCashflow<Dual>> with_expected_amounts(const std::vector<ResolvedCashflow<Dual>>&,
                                                                   const std::vector<IndexCoupon<Dual>>&,
                                                                   const std::vector<Dual>&);
template Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<double>>&,
                                                                    Date, const TimeGridConfiguration&);
template Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<Dual>>&,
                                                                    Date, const TimeGridConfiguration&);
template Result<BondEventGrid<double>> bond_event_grid(const Leg<Dual>&, const std::vector<CallScheduleEntry>&,
                                                       const std::vector<ResolvedCashflow<double>>&, Date,
                                                       const TimeGridConfiguration&, double);
template Result<BondEventGrid<Dual>> bond_event_grid(const Leg<Dual>&, const std::vector<CallScheduleEntry>&,
                                                     const std::vector<ResolvedCashflow<Dual>>&, Date,
                                                     const TimeGridConfiguration&, double);

}  // namespace marivel::pricers::fixedincome::bondevents
