#pragma once
// Writes known past fixings into floating claims: a term index's stored fixing, or the compounded factor of an
// overnight index's stored daily fixings (whole period: a fixing; partly fixed: the compounding state).
#include <optional>

#include "quotes/fixingstore.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "xva/visitors/claimpreprocessor.hpp"

namespace marivel::xva::visitors::fixingpreprocessor {

using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;

class FixingPreprocessor final : public claimpreprocessor::ClaimPreprocessor {
public:
    FixingPreprocessor(quotes::fixingstore::FixingStore fixings, Date evaluation_date, DayCounter day_counter)
        : fixings_(std::move(fixings)), evaluation_date_(evaluation_date), day_counter_(day_counter) {}

    void process(contigentclaim::ContingentClaim& claim) const override;

    // The growth of the stored daily fixings dated in [a, b), each accruing to the next stored date (the last to
    // b). Unavailable when the index has no fixings or none is stored in the range: a factor 1 there would fix
    // a coupon at zero.
    std::optional<double> compound_daily_fixings(const MarketIndex& index, Date a, Date b) const;

private:
    quotes::fixingstore::FixingStore fixings_;
    Date evaluation_date_;
    DayCounter day_counter_;
};

}  // namespace marivel::xva::visitors::fixingpreprocessor
