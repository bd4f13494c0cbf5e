#pragma once
// The overnight-index swap: fixed coupons against floating coupons that compound or average a daily
// overnight rate, on plain numbers (it serves curve bootstrapping). Also the dates of a built swap that
// the quote layer dates its calibration pillar by.
#include <string>
#include <vector>

#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/rates/oisconventions.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::overnightindexswap {

using cashflows::leg::Leg;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using oisconventions::OisPillar;
using time::date::Date;

class OvernightIndexSwap {
public:
    // Refuses an index that is not a daily in-arrears rate index, and legs that are not fixed coupons and
    // overnight floating coupons on the index, all in the given currency.
    static Result<OvernightIndexSwap> new_(std::string identifier, Leg<double> fixed_leg, Leg<double> floating_leg,
                                           MarketIndex market_index, Currency currency);

    std::string identifier() const { return identifier_; }
    const std::vector<Leg<double>>& legs() const { return legs_; }
    const Leg<double>& fixed_leg() const { return legs_[0]; }
    const Leg<double>& floating_leg() const { return legs_[1]; }
    const MarketIndex& market_index() const { return market_index_; }
    Currency currency() const { return currency_; }

    // Puts another fixed rate in: the swap becomes what the maker builds from the same terms with that rate.
    void set_fixed_rate(double rate);

private:
    OvernightIndexSwap() = default;

    std::string identifier_;
    std::vector<Leg<double>> legs_;  // fixed, then floating
    MarketIndex market_index_;
    Currency currency_;
};

static_assert(core::instrument::Instrument<OvernightIndexSwap>);

// The dates of a built swap.
struct OisSwapDates {
    Date pillar_date;         // the later of the legs' last payment dates
    Date effective_date;      // the earliest accrual start of any coupon
    Date maturity_date;       // the latest accrual end of any coupon
    Date last_relevant_date;  // the last date the swap's value depends on (payments and observations)
};

Result<OisSwapDates> swap_dates(const OvernightIndexSwap& swap);

// The date an OIS quote stands for under the pillar choice; a custom date outside [effective, last
// relevant] is refused.
Result<Date> calibration_pillar(const OisSwapDates& dates, const OisPillar& pillar);

}  // namespace marivel::instruments::rates::overnightindexswap
