/*
 * Turns one cashflow of a leg into a row of the results table, choosing the columns by the
 * cashflow's concrete kind. Coupons get an amount, an accrual fraction and a second record of
 * details attached to the row just added; the other kinds get an amount and a zero accrual.
 * Whatever can fail is worked out before the table is touched, so an error leaves no half-written
 * row.
 */
#include "pricers/fixedincome/cashflowrows.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "time/daycounter.hpp"

namespace marivel::pricers::fixedincome::cashflowrows {

namespace cf = instruments::cashflows;
using ad::dual::Dual;
using core::evaluationresults::CashflowKind;
using core::evaluationresults::CouponDetails;
using time::daycounter::DayCounter;

// A coupon's details go to the table's last row, so each add_cashflow must be followed directly by
// its set_last_coupon_details, with no other row added between them.
Result<bool> add_cashflow_row(core::evaluationresults::CashflowsTable& table, const cf::leg::Leg<Dual>& leg,
                              const cf::cashflowtype::CashflowType<Dual>& cashflow, double sign,
                              std::uint64_t leg_number, bool rate_unknown) {
    const auto ccy = leg.currency_;
    // NaN stays NaN when multiplied by the sign, so an unknown amount cannot be mistaken for a
    // real zero.
    constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
    if (const auto* c = cashflow.get_if<cf::fixedratecoupon::FixedRateCoupon<Dual>>()) {
        MV_TRY(const Dual a, c->amount());
        const DayCounter dc = c->rate.rate_definition.day_counter;
        // The sign goes on the amount and, below, on the notional, but not on the rate or accrual:
        // with sign -1, a coupon of 50 on 1,000 at 5% shows -50 on -1,000 at 5%.
        table.add_cashflow(c->payment_date, CashflowKind::FixedRateCoupon, sign * a.value(), std::nullopt,
                           time::daycounter::year_fraction(dc, c->accrual_start_date, c->accrual_end_date), ccy,
                           std::nullopt, std::nullopt, leg_number);
        CouponDetails d;
        d.accrual_start = c->accrual_start_date;
        d.accrual_end = c->accrual_end_date;
        d.notional = sign * c->notional;
        d.rate = c->rate.rate.value();
        d.rate_definition = c->rate.rate_definition;
        d.day_counter = dc;
        table.set_last_coupon_details(std::move(d));
    } else if (const auto* c = cashflow.get_if<cf::floatingratecoupon::FloatingRateCoupon<Dual>>()) {
        // With the rate unknown, amount() is not called at all, so a fixing that was not read
        // cannot turn the row into an error.
        const Result<Dual> a = rate_unknown ? Result<Dual>(Dual::constant(kUnknown)) : c->amount();
        if (!a) return a.error();
        // The fixing column has three states: NaN when the rate is unknown, a number when the
        // coupon has a fixing, and empty when it has none.
        const auto fixing = rate_unknown ? std::optional<Dual>(Dual::constant(kUnknown)) : c->fixing();
        table.add_cashflow(
            c->payment_date(), CashflowKind::FloatingRateCoupon, sign * a->value(),
            fixing ? std::optional<double>(fixing->value()) : std::nullopt,
            time::daycounter::year_fraction(c->day_counter(), c->accrual_start_date(), c->accrual_end_date()), ccy,
            std::nullopt, std::nullopt, leg_number);
        CouponDetails d;
        d.accrual_start = c->accrual_start_date();
        d.accrual_end = c->accrual_end_date();
        d.notional = sign * c->notional();
        d.day_counter = c->day_counter();
        d.overnight_conventions = c->overnight_conventions();
        // The index and spread are the coupon's own, while the forward index is taken from the
        // leg.
        table.set_last_coupon_details(std::move(d)
                                          .with_floating_rate(c->market_index(), c->spread().value())
                                          .with_forward_index(leg.forward_index));
    } else if (const auto* c = cashflow.get_if<cf::optionembeddedcoupon::OptionEmbeddedCoupon<Dual>>()) {
        const Result<Dual> a = rate_unknown ? Result<Dual>(Dual::constant(kUnknown)) : c->amount();
        if (!a) return a.error();
        // Resolving the day counter can fail, even for a coupon with an unknown rate, so it comes
        // before the row is added.
        MV_TRY(const DayCounter dc, c->resolved_day_counter());
        table.add_cashflow(c->payment_date, CashflowKind::OptionEmbeddedCoupon, sign * a->value(),
                           rate_unknown ? std::optional<double>(kUnknown)
                           : c->fixing  ? std::optional<double>(c->fixing->value())
                                        : std::nullopt,
                           time::daycounter::year_fraction(dc, c->accrual_start_date, c->accrual_end_date), ccy,
                           std::nullopt, std::nullopt, leg_number);
        CouponDetails d;
        d.accrual_start = c->accrual_start_date;
        d.accrual_end = c->accrual_end_date;
        d.notional = sign * c->notional;
        d.day_counter = dc;
        // As for a floating coupon, with the payoff added, so that the row tells its cap or floor.
        table.set_last_coupon_details(std::move(d)
                                          .with_floating_rate(c->market_index, c->spread.value())
                                          .with_forward_index(leg.forward_index)
                                          .with_payoff(c->payoff));
    } else if (const auto* c = cashflow.get_if<cf::cashflowtype::Redemption<Dual>>()) {
        // Principal accrues nothing, hence the zero fraction, and it carries no coupon details.
        table.add_cashflow(c->payment_date, CashflowKind::Redemption, sign * c->amount.value(), std::nullopt, 0.0, ccy,
                           std::nullopt, std::nullopt, leg_number);
    } else if (const auto* c = cashflow.get_if<cf::cashflowtype::Disbursement<Dual>>()) {
        // Money paid out runs against the leg's side: 1,000 disbursed shows as -1,000 with sign 1
        // and as 1,000 with sign -1.
        table.add_cashflow(c->payment_date, CashflowKind::Disbursement, -(sign * c->amount.value()), std::nullopt,
                           0.0, ccy, std::nullopt, std::nullopt, leg_number);
    } else if (const auto* c = cashflow.get_if<cf::cashflowtype::ConstantAmount<Dual>>()) {
        table.add_cashflow(c->payment_date, CashflowKind::ConstantAmount, sign * c->amount.value(), std::nullopt, 0.0,
                           ccy, std::nullopt, std::nullopt, leg_number);
    } else {
        // Not an error: the caller learns that the kind has no row and can treat it in its own
        // way.
        return false;
    }
    return true;
}

}  // namespace marivel::pricers::fixedincome::cashflowrows
