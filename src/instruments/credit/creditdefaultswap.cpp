#include "instruments/credit/creditdefaultswap.hpp"

#include "indices/rateindex.hpp"
#include "instruments/credit/recovery.hpp"
#include "utils/format.hpp"

namespace marivel::instruments::credit::creditdefaultswap {

Result<CreditDefaultSwap> CreditDefaultSwap::new_(std::string identifier, MarketIndex credit_index,
                                                  MarketIndex discount_index, Currency currency, Date start_date,
                                                  Date maturity_date, Frequency premium_frequency,
                                                  DayCounter day_counter, double spread, double recovery) {
    if (credit_index.kind() != MarketIndex::Credit)
        return MVError::invalid_value(format("CDS credit index must be MarketIndex::Credit, got {}", credit_index));
    if (!(maturity_date > start_date)) return MVError::invalid_value("CDS maturity date must be after start date");
    MV_CHECK(credit::recovery::check("CDS", recovery));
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

time::calendar::Calendar CreditDefaultSwap::premium_calendar() const {
    if (auto details = discount_index_.rate_index_details()) return (*details)->calendar();
    return time::calendar::WeekendsOnly();
}

}  // namespace marivel::instruments::credit::creditdefaultswap
