#pragma once
// Writes known past fixings into floating claims: a term index's stored fixing, or the compounded factor of an
// overnight index's stored daily fixings (whole period: a fixing; partly fixed: the compounding state).
#include <optional>

#include "quotes/fixingstore.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"
#include "xva/visitors/claimpreprocessor.hpp"

namespace marivel::xva::visitors::fixingpreprocessor {

using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;

class FixingPreprocessor final : public claimpreprocessor::ClaimPreprocessor {
public:
    // Without anchored fixings a coupon starting after the evaluation date is projected, though its (first) rate
    // was published before (its start a weekend or holiday), as valuing its trade does.
    FixingPreprocessor(quotes::fixingstore::FixingStore fixings, Date evaluation_date, DayCounter day_counter,
                       bool anchor_fixings = true)
        : fixings_(std::move(fixings)),
          evaluation_date_(evaluation_date),
          day_counter_(day_counter),
          anchor_fixings_(anchor_fixings) {}

    void process(contigentclaim::ContingentClaim& claim) const override;

    // The growth of the stored daily fixings dated in [a, b), each accruing to the next stored date (the last to
    // b) as the index quotes it (its day count and compounding), so that a claim compounds its known days as
    // valuing its trade does; an `a` the index does not fix on reads the fixing of its business day before, from
    // `a` on. Unavailable when the index has no fixings or none is stored in the range: a factor 1 there would
    // fix a coupon at zero.
    std::optional<double> compound_daily_fixings(const MarketIndex& index, Date a, Date b) const;

private:
    // The stored fixings dated in [a, b), the last one accruing to `last_to`.
    std::optional<double> compound(const MarketIndex& index, Date a, Date b, Date last_to) const;

    quotes::fixingstore::FixingStore fixings_;
    Date evaluation_date_;
    // Only for an index without rate conventions, which quotes no day count of its own.
    DayCounter day_counter_;
    bool anchor_fixings_;
};

// What valuing the claim's trade refuses, refused for the claim: a coupon observed before the evaluation date (with
// anchored fixings, one whose first fixing was published before it) whose stored fixing is missing (for an overnight index, any
// of the daily observation dates a pricer reads) or is one no rate of the index can be, or, when fixings are not
// anchored, any coupon observed before it (curves start at the evaluation date and cannot project it).
// The preprocessor itself passes such a claim over; a run checks every claim first, so that a missing fixing is
// reported instead of being forward-filled or projected from a curve that does not reach back to it.
Status check_fixings(const contigentclaim::ContingentClaim& claim, const quotes::fixingstore::FixingStore& fixings,
                     Date evaluation_date, bool anchor_fixings);

}  // namespace marivel::xva::visitors::fixingpreprocessor
