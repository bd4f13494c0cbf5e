/*
 * Validates and builds credit default swaps, and lays out their premium periods. The free
 * functions work from plain dates and an index, so a curve can use them without a swap; the member
 * versions pass the swap's own terms to them. The discount index picks the calendar, which then
 * shapes the schedule and the payment dates.
 */
#include "instruments/credit/creditdefaultswap.hpp"

#include "indices/rateindex.hpp"
#include "instruments/credit/recovery.hpp"
#include "time/schedule.hpp"
#include "utils/format.hpp"

namespace marivel::instruments::credit::creditdefaultswap {

Result<CreditDefaultSwap> CreditDefaultSwap::new_(std::string identifier, MarketIndex credit_index,
                                                  MarketIndex discount_index, Currency currency, Date start_date,
                                                  Date maturity_date, Frequency premium_frequency,
                                                  DayCounter day_counter, double spread, double recovery) {
    if (credit_index.kind() != MarketIndex::Credit)
        return MVError::invalid_value(format("CDS credit index must be MarketIndex::Credit, got {}", credit_index));
    // The null date sorts first, so as a maturity it would read as one before the start; as a start the schedule
    // refuses it.
    if (maturity_date == Date()) return MVError::invalid_value("CDS dates must not be empty");
    if (!(maturity_date > start_date)) return MVError::invalid_value("CDS maturity date must be after start date");
    MV_CHECK(credit::recovery::check("CDS", recovery));
    // Filled only after the checks above have passed, so a refused input never yields a partly set
    // swap.
    CreditDefaultSwap cds;
    cds.identifier_ = std::move(identifier);
    cds.credit_index_ = std::move(credit_index);
    cds.discount_index_ = std::move(discount_index);
    cds.spread_ = spread;
    cds.recovery_ = recovery;
    cds.start_date_ = start_date;
    cds.maturity_date_ = maturity_date;
    cds.premium_frequency_ = premium_frequency;
    cds.day_counter_ = day_counter;
    cds.currency_ = currency;
    return cds;
}

time::calendar::Calendar premium_calendar(const MarketIndex& discount_index) {
    // A failed lookup is not reported: it selects the weekend calendar.
    if (auto details = discount_index.rate_index_details()) return (*details)->calendar();
    return time::calendar::WeekendsOnly();
}

Result<std::vector<PremiumPeriod>> premium_periods(Date start, Date maturity, Frequency frequency,
                                                   const time::calendar::Calendar& calendar) {
    using BDC = time::enums::BusinessDayConvention;
    // Leaving the termination date unadjusted keeps the last accrual end on the maturity even when
    // that is a holiday.
    MV_TRY(auto schedule, time::schedule::MakeSchedule(start, maturity)
                              .with_frequency(frequency)
                              .with_calendar(calendar)
                              .with_convention(BDC::Following)
                              .with_termination_date_convention(BDC::Unadjusted)
                              .build());
    const std::vector<Date>& dates = schedule.dates;
    std::vector<PremiumPeriod> periods;
    // The size is unsigned, so subtracting one from an empty list would wrap to a huge
    // reservation.
    if (dates.size() > 1) periods.reserve(dates.size() - 1);
    for (std::size_t i = 1; i < dates.size(); ++i) {
        // Earlier dates were already rolled by the schedule; only the last still needs it for
        // payment. A maturity on a Saturday accrues to that Saturday and, with weekends alone, is
        // paid on Monday.
        const Date paid = i + 1 == dates.size() ? calendar.adjust(dates[i], BDC::Following) : dates[i];
        periods.push_back({dates[i - 1], dates[i], paid});
    }
    return periods;
}

time::calendar::Calendar CreditDefaultSwap::premium_calendar() const {
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    return creditdefaultswap::premium_calendar(discount_index_);
}

Result<std::vector<PremiumPeriod>> CreditDefaultSwap::premium_periods() const {
    return creditdefaultswap::premium_periods(start_date_, maturity_date_, premium_frequency_, premium_calendar());
}

}  // namespace marivel::instruments::credit::creditdefaultswap
