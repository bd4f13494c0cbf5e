// Per-call cost of the business-day operations on a few market calendars. Each calendar is built once;
// the loop walks a year of dates so that weekends, holidays and business days all take their turn.
#include <benchmark/benchmark.h>

#include <vector>

#include "time/calendar.hpp"

namespace {

using marivel::time::calendar::Calendar;
using marivel::time::date::Date;
using marivel::time::enums::BusinessDayConvention;
using marivel::time::enums::TimeUnit;

// Measures three calendar operations, each on the four calendars named here. The benchmark
// argument is an index into this array: it selects the calendar before the loop and labels the
// result afterwards. Each iteration handles one date, so the time per iteration is the cost of one
// call.
const char* const kNames[] = {"TARGET", "UnitedStates(Sofr)", "China(IB)", "Japan"};

// Both ends are included: 366 dates, as 2024 is a leap year.
std::vector<Date> year_of_dates() {
    std::vector<Date> out;
    for (Date d = Date::ymd(2024, 1, 1); d <= Date::ymd(2024, 12, 31); d = d + 1) out.push_back(d);
    return out;
}

Calendar calendar_for(const benchmark::State& state) {
    return Calendar::try_from(kNames[state.range(0)]).value();
}

void BM_IsBusinessDay(benchmark::State& state) {
    const Calendar cal = calendar_for(state);
    const auto dates = year_of_dates();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cal.is_business_day(dates[i]));
        // Wraps to the first date by a comparison, which adds less to the measured time than a
        // division would.
        if (++i == dates.size()) i = 0;
    }
    state.SetLabel(kNames[state.range(0)]);
}

void BM_Adjust(benchmark::State& state) {
    const Calendar cal = calendar_for(state);
    const auto dates = year_of_dates();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cal.adjust(dates[i], BusinessDayConvention::ModifiedFollowing));
        if (++i == dates.size()) i = 0;
    }
    state.SetLabel(kNames[state.range(0)]);
}

void BM_AdvanceOneBusinessDay(benchmark::State& state) {
    const Calendar cal = calendar_for(state);
    const auto dates = year_of_dates();
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = cal.advance(dates[i], 1, TimeUnit::Days, BusinessDayConvention::Following, false);
        benchmark::DoNotOptimize(r);
        if (++i == dates.size()) i = 0;
    }
    state.SetLabel(kNames[state.range(0)]);
}

}  // namespace

// DenseRange includes both ends, so 0 to 3 covers the four names; change the ranges together with
// kNames.
BENCHMARK(BM_IsBusinessDay)->DenseRange(0, 3);
BENCHMARK(BM_Adjust)->DenseRange(0, 3);
BENCHMARK(BM_AdvanceOneBusinessDay)->DenseRange(0, 3);
