#pragma once
// A callable bond's remaining cashflows and issuer calls placed on the uniform time grid of its short-rate
// model, shared by the lattice and Fourier engines.
#include <cstdint>
#include <optional>
#include <vector>

#include "ad/dual.hpp"
#include "core/pricerconfiguration.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::pricers::fixedincome::bondevents {

using bondanalytics::ResolvedCashflow;
using core::pricerconfiguration::TimeGridConfiguration;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using time::date::Date;

template <class T>
struct BondEventGrid {
    // Remaining amounts summed per step; entry 0 is always zero.
    std::vector<T> cashflows;
    // The call price on each step, coupon and amortisation of the step excluded; never on the last step.
    std::vector<std::optional<double>> exercise;
    double maturity = 0.0;  // year fraction from settlement to the last remaining cashflow
    std::uint64_t steps = 0;
};

// The grid's extent alone: (maturity, steps). Lets an engine refuse a step count before anything is sized.
template <class T>
Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<T>>& cashflows,
                                                           Date settlement, const TimeGridConfiguration& time_grid);

template <class T>
Result<BondEventGrid<T>> bond_event_grid(const Leg<ad::dual::Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                         const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                         const TimeGridConfiguration& time_grid, double units);

// The redemptions of the leg paid strictly after the call date.
double call_principal(const Leg<ad::dual::Dual>& leg, Date call_date);

}  // namespace marivel::pricers::fixedincome::bondevents
