/*
 * Assembles an overnight-index swap from two finished legs, and works out the dates by which a
 * calibration can place it. Creation checks the index and every coupon before anything is stored,
 * and the later functions lean on the result: fixed leg at position 0, floating leg at position 1.
 * The fixed rate can be replaced afterwards without rebuilding the legs. For a pillar, the swap's
 * dates are computed first and then passed, with the pillar choice, to the function that selects
 * one.
 */
#include "instruments/rates/overnightindexswap.hpp"

#include <algorithm>

#include "indices/rateindex.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/fixedratecoupon.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"

namespace marivel::instruments::rates::overnightindexswap {

using cashflows::fixedratecoupon::FixedRateCoupon;
using cashflows::floatingratecoupon::FloatingRateCoupon;
using time::enums::BusinessDayConvention;
using time::enums::Frequency;
using time::enums::TimeUnit;

Result<OvernightIndexSwap> OvernightIndexSwap::new_(std::string identifier, Leg<double> fixed_leg,
                                                    Leg<double> floating_leg, MarketIndex market_index,
                                                    Currency currency) {
    MV_TRY(auto details, market_index.rate_index_details());
    if (!details->is_in_arrears() || details->frequency() != Frequency::Daily)
        return MVError::invalid_value("OIS requires a daily overnight rate index");
    const auto fixed_coupon = [](const auto& cf) { return cf.template get_if<FixedRateCoupon<double>>() != nullptr; };
    // Overnight conventions must be present, so an ordinary floating coupon on the same index is
    // refused. The lambda refers to market_index, so it has to run before that is moved into the
    // swap.
    const auto overnight_coupon = [&](const auto& cf) {
        const auto* c = cf.template get_if<FloatingRateCoupon<double>>();
        return c && c->overnight_conventions().has_value() && c->market_index() == market_index;
    };
    // The emptiness tests are needed because all_of is true for an empty range, which would let a
    // leg without coupons through.
    const bool sound = !fixed_leg.cashflows.empty() && !floating_leg.cashflows.empty() &&
                       fixed_leg.currency() == currency && floating_leg.currency() == currency &&
                       details->currency() == currency && floating_leg.forward_index == market_index &&
                       std::all_of(fixed_leg.cashflows.begin(), fixed_leg.cashflows.end(), fixed_coupon) &&
                       std::all_of(floating_leg.cashflows.begin(), floating_leg.cashflows.end(), overnight_coupon);
    if (!sound) return MVError::invalid_value("OIS requires fixed and overnight coupon legs in its index currency");
    // Nothing is moved until all checks have passed. The push order below matters, since fixed_leg
    // and floating_leg simply index the vector.
    OvernightIndexSwap s;
    s.identifier_ = std::move(identifier);
    s.legs_.reserve(2);
    s.legs_.push_back(std::move(fixed_leg));
    s.legs_.push_back(std::move(floating_leg));
    s.market_index_ = std::move(market_index);
    s.currency_ = currency;
    return s;
}

// The rate is held in each coupon and, when present, on the leg itself; both are written so that
// they stay in agreement. The rate definition and the dates are left alone.
void OvernightIndexSwap::set_fixed_rate(double rate) {
    Leg<double>& fixed = legs_[0];
    for (auto& cf : fixed.cashflows)
        if (auto* c = std::get_if<FixedRateCoupon<double>>(&cf.variant())) c->rate.rate = rate;
    if (fixed.rate) fixed.rate->rate = rate;
}

// The first pass covers both legs for the accrual span and the last payments; the second covers
// the floating leg alone, because only its coupons observe a rate.
Result<OisSwapDates> swap_dates(const OvernightIndexSwap& swap) {
    OisSwapDates out;
    bool first = true;
    Date last_payment[2];
    for (std::size_t l = 0; l < 2; ++l) {
        for (const auto& cf : swap.legs()[l].cashflows) {
            Date start, end, pay;
            if (const auto* f = cf.get_if<FixedRateCoupon<double>>()) {
                start = f->accrual_start_date, end = f->accrual_end_date, pay = f->payment_date;
            } else if (const auto* g = cf.get_if<FloatingRateCoupon<double>>()) {
                start = g->accrual_start_date(), end = g->accrual_end_date(), pay = g->payment_date();
            } else {
                continue;
            }
            // The flag makes the first coupon set both ends of the span, so no real date is
            // compared with a default one. If it is still set after the loops, no coupon was
            // found.
            if (first || start < out.effective_date) out.effective_date = start;
            if (first || end > out.maturity_date) out.maturity_date = end;
            first = false;
            last_payment[l] = std::max(last_payment[l], pay);
        }
    }
    if (first) return MVError::invalid_value("OIS requires fixed and overnight coupon legs in its index currency");
    out.pillar_date = std::max(last_payment[0], last_payment[1]);
    // Starts from the later last payment and is only ever raised below, so it cannot fall before
    // pillar_date.
    out.last_relevant_date = out.pillar_date;
    for (const auto& cf : swap.floating_leg().cashflows) {
        const auto* g = cf.get_if<FloatingRateCoupon<double>>();
        if (!g) continue;
        out.last_relevant_date = std::max(out.last_relevant_date, g->payment_date());
        // The last observation: the accrual end on the index calendar, moved back by the lookback.
        MV_TRY(auto details, g->market_index().rate_index_details());
        const auto calendar = details->calendar();
        // The adjustment can move an accrual end forward: one on a Saturday may be observed on the
        // Monday, which can be later than the last payment and then becomes the last relevant
        // date.
        Date observed = calendar.adjust(g->accrual_end_date(), BusinessDayConvention::Following);
        // A coupon without overnight conventions is treated as having no lookback, and its
        // adjusted accrual end is used as it stands.
        const std::int32_t lookback = g->overnight_conventions() ? g->overnight_conventions()->lookback_days : 0;
        if (lookback != 0) {
            // The count is negated to step back from the adjusted date, so the order matters:
            // adjust first, then go back.
            MV_TRY(observed, calendar.advance(observed, -lookback, TimeUnit::Days, BusinessDayConvention::Following,
                                              false));
        }
        out.last_relevant_date = std::max(out.last_relevant_date, observed);
    }
    return out;
}

// The first two kinds return a date computed from the swap and skip the range test; only the
// custom kind leaves the switch and reaches it.
Result<Date> calibration_pillar(const OisSwapDates& dates, const OisPillar& pillar) {
    switch (pillar.kind) {
        case OisPillar::Kind::LastRelevantDate: return dates.last_relevant_date;
        case OisPillar::Kind::MaturityDate: return dates.maturity_date;
        case OisPillar::Kind::CustomDate: break;
    }
    // Both ends are allowed. With an effective date on day 2 and a last relevant date on day 370,
    // days 2 and 370 pass while 1 and 371 are refused.
    if (pillar.date < dates.effective_date || pillar.date > dates.last_relevant_date)
        return MVError::invalid_value("Custom OIS pillar must lie between effective and last relevant dates");
    return pillar.date;
}

}  // namespace marivel::instruments::rates::overnightindexswap
