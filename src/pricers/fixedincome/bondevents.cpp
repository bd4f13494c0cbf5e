#include "pricers/fixedincome/bondevents.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "time/daycounter.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::bondevents {

using ad::dual::Dual;
using instruments::cashflows::cashflowtype::CashflowKind;
using instruments::cashflows::cashflowtype::Redemption;

namespace {

// Step of a time on a grid of n steps over [0, maturity]: nearest, halves away from zero, within [lo, hi].
std::uint64_t nearest_step(double t, double maturity, std::uint64_t n, std::uint64_t lo, std::uint64_t hi) {
    const double x = std::round(t / maturity * static_cast<double>(n));
    if (!(x >= static_cast<double>(lo))) return lo;  // also a NaN
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<std::uint64_t>(x);
}

}  // namespace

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

    const double dt = maturity / static_cast<double>(n);
    utils::cancellation::WorkMeter meter;
    for (const auto& call : calls) {
        const Date last = call.effective_end();
        if (last < settlement) continue;
        const bool single = !call.end_date || *call.end_date == call.start_date;
        std::uint64_t first = 0, stop = 0;  // steps [first, stop) where the entry applies
        double single_q = 0.0;
        if (single) {
            if (call.start_date == settlement) {
                first = 0;
            } else {
                first = nearest_step(yf(call.start_date), maturity, n, 1, std::max<std::uint64_t>(n - 1, 1));
                if (first > n - 1) continue;  // one step only: a later single date has nowhere to go
            }
            stop = first + 1;
            single_q = call_principal(leg, call.start_date);
        } else {
            const double lo = yf(call.start_date) - 1e-12, hi = yf(last) + 1e-12;
            first = n;
            const bool placed = meter.each(n, [&](std::uint64_t i) {
                const double t = static_cast<double>(i) * dt;
                if (lo <= t && t <= hi) {
                    if (first == n) first = i;
                    stop = i + 1;
                }
            });
            if (!placed) return utils::cancellation::cancelled();
            if (first == n) continue;
        }
        for (std::uint64_t i = first; i < stop; ++i) {
            if (meter.stop_after(1 + redemptions.size())) return utils::cancellation::cancelled();
            if (!single) {
                const double t = static_cast<double>(i) * dt;
                if (!(yf(call.start_date) - 1e-12 <= t && t <= yf(last) + 1e-12)) continue;
            }
            double q = single_q;
            if (!single) {
                q = 0.0;
                for (const auto& [s, amount] : redemptions)
                    if (s > i) q += amount;
            }
            if (!(q > 0.0))
                return MVError::invalid_value("No principal remains at bond exercise step " + std::to_string(i));
            const double price = q * call.strike / units;
            auto& slot = grid.exercise[i];
            slot = slot ? std::fmin(*slot, price) : price;
        }
    }
    return grid;
}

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
