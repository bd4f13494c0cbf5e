/*
 * Wraps two lookups by date, curve discount factors and stored fixings, as the rate source that
 * the coupon's overnight calculation queries. The anchor flag tells that calculation whether past
 * fixings are to be used. A second entry point prepares the coupon that does daily compounding.
 */
#include "instruments/cashflows/overnightfixingpolicy.hpp"

namespace marivel::instruments::cashflows::floatingratecoupon {

using ad::dual::Dual;

namespace {

class PolicySource final : public OvernightRateSource<Dual> {
public:
    PolicySource(bool anchor, DiscountFactorSource df, StoredFixingSource fixing)
        : anchor_(anchor), df_(df), fixing_(fixing) {}
    bool uses_past_fixings() const override { return anchor_; }
    std::optional<Dual> past_fixing(const MarketIndex&, Date date) const override {
        // A missing fixing is passed on as none, not as zero, so the coupon can tell it from a
        // real fixing of 0.0.
        std::optional<double> f = fixing_(date);
        if (!f) return std::nullopt;
        return Dual::constant(*f);
    }
    Result<Dual> discount_factor(Date date) const override { return df_(date); }
    // Daily forwards read the curve by date as well.
    Result<Dual> discount_factor_at_time_of(Date date) const override { return df_(date); }

private:
    bool anchor_;
    DiscountFactorSource df_;
    StoredFixingSource fixing_;
};

}  // namespace

Result<Dual> overnight_rate_with_fixing_policy(const FloatingRateCoupon<Dual>& coupon, Date evaluation_date,
                                               bool anchor_fixings, DiscountFactorSource discount_factor,
                                               StoredFixingSource fixing) {
    return coupon.overnight_rate_from(evaluation_date, PolicySource(anchor_fixings, discount_factor, fixing));
}

Result<FloatingRateCoupon<Dual>> accumulating_coupon(const MarketIndex& index, Date start, Date end,
                                                     time::daycounter::DayCounter day_counter) {
    FloatingRateCoupon<Dual> daily(index, start, end, end, 1.0, Dual::constant(0.0));
    daily.set_day_counter(day_counter);
    // The conventions must be accepted before the coupon is handed out; a refusal goes to the
    // caller in place of a coupon.
    MV_CHECK(daily.set_overnight_conventions({}));
    return daily;
}

}  // namespace marivel::instruments::cashflows::floatingratecoupon
