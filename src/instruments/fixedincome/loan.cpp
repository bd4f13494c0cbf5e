/*
 * Builds a loan only if its cashflows tell a consistent story of one principal lent and fully
 * repaid. The static maker checks the scalar terms, then walks the leg once in its stored order,
 * with Walk carrying the balance, the accrual chain and the position in the observation list from
 * one cashflow to the next. Coupons must match the running balance and redemptions reduce it. The
 * inputs are moved into the Loan only after the walk ends with nothing outstanding, so a failure
 * returns an error and no partial loan.
 */
#include "instruments/fixedincome/loan.hpp"

#include <algorithm>
#include <cmath>

#include "ad/scalar.hpp"
#include "instruments/credit/recovery.hpp"
#include "utils/format.hpp"
#include "utils/unicode_trim.hpp"

namespace marivel::instruments::fixedincome::loan {

using cashflows::cashflowtype::CashflowKind;
using cashflows::cashflowtype::CashflowType;
using cashflows::cashflowtype::Disbursement;
using cashflows::cashflowtype::Redemption;
using cashflows::fixedratecoupon::FixedRateCoupon;
using cashflows::floatingratecoupon::FloatingRateCoupon;
using cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;

namespace {

MVError not_repaid() { return MVError::invalid_value("Loan cashflows must repay the full original principal"); }
MVError bad_advance() { return MVError::invalid_value("Loan leg requires one initial principal advance"); }
MVError bad_redemption() { return MVError::invalid_value("Invalid contractual loan redemption"); }
MVError bad_coupon() {
    return MVError::invalid_value(
        "Loan coupons must use the contractual outstanding principal and contiguous accrual periods");
}

// The walk over the leg: outstanding principal, observation cursor, previous accrual end, last coupon
// payment date.
struct Walk {
    // Set to the full notional before the walk starts; the advance confirms this figure and does
    // not add to it.
    double outstanding = 0.0;
    // Advances once per coupon of whatever kind, so it also serves as the count of coupons seen.
    std::size_t next_observation = 0;
    Date previous_end;
    std::optional<Date> last_payment;
    bool advanced = false;

    // Tests a coupon against the state left by the cashflows before it. The tolerance is relative
    // with a floor: 1e-4 on a balance of 1,000,000, and 1e-10 on any balance of 1 or less.
    // Comparisons are negated so that NaN fails. Accrual must start exactly where the previous one
    // ended, or at the leg's start date for the first coupon.
    Status coupon_balance(double notional, Date start, Date end) const {
        if (!std::isfinite(notional) || !(notional > 0.0) ||
            !(std::fabs(outstanding - notional) <= std::max(outstanding, 1.0) * 1e-10) || !(start < end) ||
            start != previous_end)
            return bad_coupon();
        return {};
    }
    // Call only after coupon_balance has passed, as it overwrites the previous_end which that
    // check compares against.
    void coupon_seen(Date end, Date payment) {
        previous_end = end;
        last_payment = payment;
        ++next_observation;
    }
};

// `o` must hold a value, since it is dereferenced at once; both callers test that first. The
// request must be on the coupon's own index and have both dates, in strict order.
Status check_observation(const std::optional<ForwardRateRequest>& o, const MarketIndex& index) {
    if (!(o->market_index == index) || !o->start_date || !o->end_date || !(*o->start_date < *o->end_date))
        return MVError::invalid_value("Invalid loan index observation");
    return {};
}

}  // namespace

Result<Loan> Loan::new_(std::string identifier, Leg<Dual> leg,
                        std::vector<std::optional<ForwardRateRequest>> coupon_observations,
                        PrepaymentModelHandle prepayment_model, LoanRepaymentStructure repayment,
                        std::optional<MarketIndex> credit_index, double notional, double recovery) {
    if (leg.discount_index_) return MVError::invalid_value("Loan discount curves belong to the pricing policy");
    // A blank identifier fails, but trimming is only for this test: the name is stored as given.
    // The credit index may be absent.
    if (utils::text::trim_unicode(identifier).empty() || !std::isfinite(notional) || !(notional > 0.0) ||
        (credit_index && credit_index->kind() != MarketIndex::Credit))
        return MVError::invalid_value("Invalid loan principal or credit terms");
    namespace recovery_terms = ::marivel::instruments::credit::recovery;
    MV_CHECK(recovery_terms::check(format("Loan {}", identifier), recovery, recovery_terms::Whole::Allowed));
    if (leg.cashflows.empty()) return not_repaid();

    // An absolute tolerance fixed by the original principal: 0.0001 for a loan of 1,000,000.
    const double eps = notional * 1e-10;
    const std::size_t observations = coupon_observations.size();
    Walk w;
    w.outstanding = notional;
    w.previous_end = leg.start_date;
    for (const CashflowType<Dual>& cf : leg.cashflows) {
        switch (cf.kind()) {
            case CashflowKind::Disbursement: {
                const auto& d = *cf.get_if<Disbursement<Dual>>();
                // The advance must come before every coupon, fall on the leg's start date and
                // equal the notional. A second one fails on `advanced`.
                if (w.next_observation != 0 || w.last_payment || w.advanced || d.payment_date != leg.start_date ||
                    !(std::fabs(ad::scalar::value(d.amount) - notional) <= eps))
                    return bad_advance();
                w.advanced = true;
                break;
            }
            case CashflowKind::FixedRateCoupon: {
                MV_CHECK(cf.validate_coupon());
                // A fixed coupon still takes up an entry, which must be empty. A fixed coupon
                // followed by a floating one therefore needs two entries: an empty one, then a
                // request.
                if (w.next_observation >= observations)
                    return MVError::invalid_value("Missing loan coupon observation entry");
                if (coupon_observations[w.next_observation])
                    return MVError::invalid_value("Fixed coupons cannot require index observations");
                const auto& c = *cf.get_if<FixedRateCoupon<Dual>>();
                MV_CHECK(w.coupon_balance(c.notional, c.accrual_start_date, c.accrual_end_date));
                w.coupon_seen(c.accrual_end_date, c.payment_date);
                break;
            }
            case CashflowKind::FloatingRateCoupon: {
                MV_CHECK(cf.validate_coupon());
                // The bounds test has to come first, as it guards the indexing after it.
                if (w.next_observation >= observations || !coupon_observations[w.next_observation])
                    return MVError::invalid_value("Floating loan coupon requires an observation request");
                const auto& c = *cf.get_if<FloatingRateCoupon<Dual>>();
                MV_CHECK(check_observation(coupon_observations[w.next_observation], c.market_index()));
                MV_CHECK(w.coupon_balance(c.notional(), c.accrual_start_date(), c.accrual_end_date()));
                w.coupon_seen(c.accrual_end_date(), c.payment_date());
                break;
            }
            case CashflowKind::OptionEmbeddedCoupon: {
                MV_CHECK(cf.validate_coupon());
                if (w.next_observation >= observations || !coupon_observations[w.next_observation])
                    return MVError::invalid_value("Bounded floating loan coupon requires an observation request");
                const auto& c = *cf.get_if<OptionEmbeddedCoupon<Dual>>();
                MV_CHECK(check_observation(coupon_observations[w.next_observation], c.market_index));
                MV_CHECK(w.coupon_balance(c.notional, c.accrual_start_date, c.accrual_end_date));
                w.coupon_seen(c.accrual_end_date, c.payment_date);
                break;
            }
            case CashflowKind::Redemption: {
                const auto& r = *cf.get_if<Redemption<Dual>>();
                const double amount = ad::scalar::value(r.amount);
                // A redemption must follow a coupon in the leg and share its payment date. Several
                // may follow the same coupon, and an amount of zero is accepted.
                if (!w.last_payment || !std::isfinite(amount) || amount < 0.0 || r.payment_date != *w.last_payment ||
                    amount > w.outstanding + eps)
                    return bad_redemption();
                // With 1000 lent, a redemption of 400 leaves 600, which the next coupon must carry
                // as its notional. The clamp absorbs an overpayment within eps, so the balance
                // never goes negative.
                w.outstanding = std::max(w.outstanding - amount, 0.0);
                break;
            }
            default: return MVError::invalid_value("Loan legs require coupons, redemptions and an initial advance");
        }
    }
    // Final conditions that no single cashflow can settle: an advance was seen, there was at least
    // one coupon, no observation entry is left over, and the balance is zero within eps.
    if (!w.advanced || w.next_observation == 0 || w.next_observation != observations || !(w.outstanding <= eps))
        return not_repaid();

    Loan loan;
    loan.identifier_ = std::move(identifier);
    loan.leg_ = std::move(leg);
    // Replaces whatever side the caller's leg had, so a stored loan leg is always LongReceive.
    loan.leg_.side = core::trade::Side::LongReceive;
    loan.coupon_observations_ = std::move(coupon_observations);
    loan.notional_ = notional;
    loan.repayment_ = std::move(repayment);
    loan.prepayment_model_ = std::move(prepayment_model);
    loan.credit_index_ = std::move(credit_index);
    loan.recovery_ = recovery;
    return loan;
}

}  // namespace marivel::instruments::fixedincome::loan
