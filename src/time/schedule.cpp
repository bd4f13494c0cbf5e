#include "time/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "time/imm.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/workmeter.hpp"

namespace marivel::time::schedule {

using enums::TimeUnit;
using enums::Weekday;
using R = DateGenerationRule;
using BDC = BusinessDayConvention;

MakeSchedule MakeSchedule::with_calendar(Calendar c) && {
    calendar_ = std::move(c);
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_frequency(Frequency f) && {
    tenor_missing_ = false;
    switch (f) {
        case Frequency::NoFrequency: tenor_ = Period(0, TimeUnit::Days); break;
        case Frequency::Once: tenor_ = Period(0, TimeUnit::Years); break;
        case Frequency::Annual: tenor_ = Period(1, TimeUnit::Years); break;
        case Frequency::Semiannual:
        case Frequency::EveryFourthMonth:
        case Frequency::Quarterly:
        case Frequency::Bimonthly:
        case Frequency::Monthly: tenor_ = Period(12 / enums::value(f), TimeUnit::Months); break;
        case Frequency::EveryFourthWeek:
        case Frequency::Biweekly:
        case Frequency::Weekly: tenor_ = Period(52 / enums::value(f), TimeUnit::Weeks); break;
        case Frequency::Daily: tenor_ = Period(1, TimeUnit::Days); break;
        case Frequency::OtherFrequency: tenor_missing_ = true; break;
    }
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_tenor(Period p) && {
    tenor_ = p;
    tenor_missing_ = false;
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_convention(BusinessDayConvention c) && {
    convention_ = c;
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_termination_date_convention(BusinessDayConvention c) && {
    termination_convention_ = c;
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_rule(DateGenerationRule r) && {
    rule_ = r;
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_end_of_month(bool eom) && {
    end_of_month_ = eom;
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_first_date(Date d) && {
    first_date_ = d;
    return std::move(*this);
}
MakeSchedule MakeSchedule::with_next_to_last_date(Date d) && {
    next_to_last_date_ = d;
    return std::move(*this);
}

namespace {

bool is_imm_month(std::uint32_t m) { return m % 3 == 0; }


bool is_twentieth_rule(R r) {
    return r == R::Twentieth || r == R::TwentiethIMM || r == R::OldCDS || r == R::CDS || r == R::CDS2015;
}

// The latest 20 March, June, September or December on or before d; fails only in the first months of the
// representable range.
Result<Date> previous_twentieth(Date d) {
    const auto f = d.ymd();
    Date t = Date::ymd(f.year, f.month, 20);
    if (t > d) {
        MV_TRY(t, t.checked_add_months(-1));
    }
    const auto m = t.month();
    if (!is_imm_month(m)) {
        MV_TRY(t, t.checked_add_months(-static_cast<std::int64_t>(m % 3)));
    }
    return t;
}

Result<Date> checked_next_twentieth(Date d, DateGenerationRule rule) {
    const auto f = d.ymd();
    Date t = Date::ymd(f.year, f.month, 20);
    if (t < d) {
        MV_TRY(t, t.checked_add_months(1));
    }
    if (rule == R::TwentiethIMM || rule == R::OldCDS || rule == R::CDS || rule == R::CDS2015) {
        const auto m = t.month();
        if (!is_imm_month(m)) {
            MV_TRY(t, t.checked_add_months(m % 3 == 1 ? 2 : 1));
        }
    }
    return t;
}

}  // namespace

Date next_twentieth(Date d, DateGenerationRule rule) {
    // Past the last representable twentieth there is none: the last date stands in for it.
    auto r = checked_next_twentieth(d, rule);
    return r ? *r : Date::max();
}

namespace {

class Generator {
public:
    Generator(const Calendar& cal, Period tenor, BDC conv, bool eom) : cal_(cal), tenor_(tenor), conv_(conv), eom_(eom) {}

    Date adj(Date d) const { return cal_.adjust(d, conv_); }
    Date adj(Date d, BDC c) const { return cal_.adjust(d, c); }

    // s moved by k tenors on the null calendar: month arithmetic with clamping, and month ends kept as
    // month ends under the end-of-month rule. Always computed from the same seed.
    Result<Date> step(Date s, std::int64_t k) const {
        const std::int64_t n = k * static_cast<std::int64_t>(tenor_.length());
        if (n > std::numeric_limits<std::int32_t>::max() || n < std::numeric_limits<std::int32_t>::min())
            return MVError::invalid_value("Date advancement is outside the supported date range");
        MV_TRY(Date moved, s.advance(static_cast<std::int32_t>(n), tenor_.units()));
        const TimeUnit u = tenor_.units();
        if (eom_ && (u == TimeUnit::Months || u == TimeUnit::Years) && s == s.end_of_month())
            return moved.end_of_month();
        return moved;
    }

private:
    const Calendar& cal_;
    Period tenor_;
    BDC conv_;
    bool eom_;
};

// What one period of a schedule costs once built on: its date and flag, and the coupon, fixing and table
// row that a leg or a loan makes of it, on each of a swap's two legs. A schedule whose periods would cost
// more than the process may use is refused before its dates are generated.
constexpr double kBytesPerPeriod = 1024.0;

// More periods than generation can make from the span and the tenor: a month counts as 28 days, a year as
// 365; stubs and the dates the twentieth rules add before the start are a few more.
double period_bound(Date effective, Date termination, Period tenor) {
    const double days = std::abs(static_cast<double>(termination.serial()) - static_cast<double>(effective.serial()));
    double per = static_cast<double>(tenor.length());
    switch (tenor.units()) {
        case TimeUnit::Days: break;
        case TimeUnit::Weeks: per *= 7.0; break;
        case TimeUnit::Months: per *= 28.0; break;
        case TimeUnit::Years: per *= 365.0; break;
    }
    return days / per + 4.0;
}

// A period (a date stepped, adjusted to the calendar, compared) costs some tens of the stop meter's units, so a
// stop is looked for every few thousand periods however slow the calendar.
constexpr std::uint64_t kUnitsPerPeriod = 16;

}  // namespace

Result<Schedule> MakeSchedule::build() && {
    try {
        return std::move(*this).generate();
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(
            format("generating the schedule from {} to {} every {}", effective_, termination_, tenor_));
    }
}

Result<Schedule> MakeSchedule::generate() && {
    // Inputs the callers are meant to have checked; refused here rather than generating nonsense.
    if (tenor_missing_) return MVError::make_schedule("frequency OtherFrequency has no tenor");
    if (effective_.is_null() || termination_.is_null())
        return MVError::make_schedule("effective and termination dates must be set");

    if (tenor_.length() < 0) return MVError::make_schedule(format("non positive tenor ({})", tenor_.length()));
    DateGenerationRule rule = tenor_.length() == 0 ? R::Zero : rule_;
    const bool takes_no_stub_dates = rule == R::Zero || rule == R::ThirdWednesdayInclusive || is_twentieth_rule(rule);
    const bool has_first = !first_date_.is_null();
    const bool has_ntl = !next_to_last_date_.is_null();

    if (has_first) {
        if (takes_no_stub_dates) return MVError::make_schedule("first date incompatible with date generation rule");
        if (rule == R::Backward || rule == R::Forward) {
            if (!(effective_ < first_date_ && first_date_ <= termination_))
                return MVError::make_schedule("first date out of effective-termination date range");
        } else if (rule == R::ThirdWednesday && !imm::IMM::is_imm_date(first_date_)) {
            return MVError::make_schedule("first date is not an IMM date");
        }
    }
    if (has_ntl) {
        if (takes_no_stub_dates)
            return MVError::make_schedule("next to last date incompatible with date generation rule");
        if (rule == R::Backward || rule == R::Forward) {
            if (!(effective_ < next_to_last_date_ && next_to_last_date_ < termination_))
                return MVError::make_schedule("next to last date out of effective-termination date range");
        } else if (rule == R::ThirdWednesday && !imm::IMM::is_imm_date(next_to_last_date_)) {
            return MVError::make_schedule("next to last date is not an IMM date");
        }
    }
    if (end_of_month_ && rule != R::Backward && rule != R::Forward && rule != R::Zero)
        return MVError::make_schedule("endOfMonth convention incompatible with date generation rule");
    if (rule != R::Zero) {
        const double periods = period_bound(effective_, termination_, tenor_);
        MV_CHECK(utils::memorybudget::check_lazily(periods * kBytesPerPeriod, [&] {
            return format("a schedule of about {} periods from {} to {} every {}",
                          static_cast<std::uint64_t>(periods), effective_, termination_, tenor_);
        }));
    }

    const Generator g(calendar_, tenor_, convention_, end_of_month_);
    utils::cancellation::WorkMeter meter;
    std::vector<Date> dates;
    std::vector<bool> flags;
    Date seed;
    bool has_seed = true;

    if (rule == R::Zero) {
        dates = {effective_, termination_};
        flags = {true};
        has_seed = false;
    } else if (rule == R::Backward) {
        // Built back to front, reversed once at the end.
        dates.push_back(termination_);
        seed = termination_;
        if (has_ntl) {
            MV_TRY(Date regular, g.step(termination_, -1));
            dates.push_back(next_to_last_date_);
            flags.push_back(regular == next_to_last_date_);
            seed = next_to_last_date_;
        }
        const Date exit = has_first ? first_date_ : effective_;
        for (std::int64_t k = 1;; ++k) {
            if (meter.stop_after(kUnitsPerPeriod)) return utils::cancellation::cancelled();
            MV_TRY(Date t, g.step(seed, -k));
            if (t < exit) {
                if (has_first && g.adj(dates.back()) != g.adj(first_date_)) {
                    dates.push_back(first_date_);
                    flags.push_back(false);
                }
                if (g.adj(dates.back()) != g.adj(effective_)) {
                    dates.push_back(effective_);
                    flags.push_back(false);
                }
                break;
            }
            // A date that would adjust onto the current first date is skipped.
            if (g.adj(dates.back()) != g.adj(t)) {
                dates.push_back(t);
                flags.push_back(true);
            }
        }
        std::reverse(dates.begin(), dates.end());
        std::reverse(flags.begin(), flags.end());
    } else {
        if (rule == R::CDS || rule == R::CDS2015) {
            MV_TRY(const Date p, previous_twentieth(effective_));
            if (g.adj(p) > effective_) {
                MV_TRY(const Date before, p.checked_add_months(-3));
                dates.push_back(before);
                flags.push_back(true);
            }
            dates.push_back(p);
        } else {
            dates.push_back(effective_);
        }
        seed = dates.back();
        if (has_first) {
            MV_TRY(Date regular,
                   calendar_.advance(seed, tenor_.length(), tenor_.units(), convention_, end_of_month_));
            dates.push_back(first_date_);
            flags.push_back(regular == first_date_);
            seed = first_date_;
        } else if (is_twentieth_rule(rule)) {
            MV_TRY(Date n, checked_next_twentieth(effective_, rule));
            if (rule == R::OldCDS && n - effective_ < 30) {
                MV_TRY(const Date after, n.checked_add_days(1));
                MV_TRY(n, checked_next_twentieth(after, rule));
            }
            if (n != effective_) {
                dates.push_back(n);
                flags.push_back(rule == R::CDS || rule == R::CDS2015);
                seed = n;
            }
        }
        const Date exit = has_ntl ? next_to_last_date_ : termination_;
        for (std::int64_t k = 1;; ++k) {
            if (meter.stop_after(kUnitsPerPeriod)) return utils::cancellation::cancelled();
            MV_TRY(Date t, g.step(seed, k));
            if (t > exit) break;
            if (g.adj(dates.back()) != g.adj(t)) {
                dates.push_back(t);
                flags.push_back(true);
            }
        }
        if (has_ntl && g.adj(dates.back()) != g.adj(next_to_last_date_)) {
            dates.push_back(next_to_last_date_);
            flags.push_back(false);
        }
        if (g.adj(dates.back(), termination_convention_) != g.adj(termination_, termination_convention_)) {
            if (is_twentieth_rule(rule)) {
                MV_TRY(const Date end, checked_next_twentieth(termination_, rule));
                dates.push_back(end);
                flags.push_back(true);
            } else {
                dates.push_back(termination_);
                flags.push_back(false);
            }
        }
    }

    // Post-processing.
    const std::size_t n = dates.size();
    auto third_wednesday = [](Date d) { return Date::nth_weekday(3, Weekday::Wednesday, d.month(), d.year()); };
    // Every date is adjusted once more: the same looks for a stop as the generation.
    auto stop = [&meter] { return meter.stop_after(kUnitsPerPeriod); };
    if (rule == R::ThirdWednesday) {
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (stop()) return utils::cancellation::cancelled();
            dates[i] = third_wednesday(dates[i]);
        }
    } else if (rule == R::ThirdWednesdayInclusive) {
        for (Date& d : dates) {
            if (stop()) return utils::cancellation::cancelled();
            d = third_wednesday(d);
        }
    }
    if (convention_ != BDC::Unadjusted && rule != R::OldCDS) dates.front() = g.adj(dates.front());
    if (termination_convention_ != BDC::Unadjusted && rule != R::CDS && rule != R::CDS2015)
        dates.back() = g.adj(dates.back(), termination_convention_);
    if (end_of_month_ && has_seed && calendar_.is_end_of_month(seed)) {
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (stop()) return utils::cancellation::cancelled();
            const Date month_end = dates[i].end_of_month();
            dates[i] = convention_ == BDC::Unadjusted ? month_end : calendar_.adjust(month_end, BDC::Preceding);
        }
    } else {
        for (std::size_t i = 1; i + 1 < n; ++i) {
            if (stop()) return utils::cancellation::cancelled();
            dates[i] = g.adj(dates[i]);
        }
    }

    // Clean-up: a last period that collapsed or ran backwards, then the same at the front.
    if (dates.size() >= 2 && dates[dates.size() - 2] >= dates.back()) {
        if (flags.size() >= 2) flags[flags.size() - 2] = dates[dates.size() - 2] == dates.back();
        dates[dates.size() - 2] = dates.back();
        dates.pop_back();
        if (!flags.empty()) flags.pop_back();
    }
    if (dates.size() >= 2 && dates[1] <= dates[0]) {
        if (flags.size() >= 2) flags[1] = dates[0] == dates[1];
        dates[1] = dates[0];
        dates.erase(dates.begin());
        if (!flags.empty()) flags.erase(flags.begin());
    }

    Schedule s;
    s.dates = std::move(dates);
    s.is_regular = std::move(flags);
    s.tenor = rule == R::Zero ? Period(0, TimeUnit::Years) : tenor_;
    s.calendar = std::move(calendar_);
    s.convention = convention_;
    s.termination_date_convention = termination_convention_;
    s.rule = rule;
    s.end_of_month = end_of_month_;
    s.first_date = first_date_;
    s.next_to_last_date = next_to_last_date_;
    return s;
}

}  // namespace marivel::time::schedule
