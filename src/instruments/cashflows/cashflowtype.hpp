#pragma once
// Every cashflow a leg, a bond, a loan or a pricer handles: three coupon kinds, three plain amounts and the
// payoff cashflow. Coupon templates are coupons whose dates (1970-01-01) and notional (1.0) are
// placeholders; for_period turns one into a dated coupon per schedule period.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/fixedratecoupon.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "instruments/cashflows/optionembeddedcashflow.hpp"
#include "instruments/cashflows/optionembeddedcoupon.hpp"
#include "instruments/cashflows/payoffops.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::cashflows::cashflowtype {

using fixedratecoupon::FixedRateCoupon;
using floatingratecoupon::FloatingRateCoupon;
using indices::marketindex::MarketIndex;
using optionembeddedcashflow::OptionEmbeddedCashflow;
using optionembeddedcoupon::OptionEmbeddedCoupon;
using payoffops::PayoffOps;
using marivel::rates::interestrate::InterestRate;
using marivel::rates::interestrate::RateDefinition;
using time::date::Date;

// Principal paid back.
template <class T>
struct Redemption {
    T amount{};
    Date payment_date;
};
// Principal paid out.
template <class T>
struct Disbursement {
    T amount{};
    Date payment_date;
};
// A known amount.
template <class T>
struct ConstantAmount {
    T amount{};
    Date payment_date;
};

// The variant number is the order below; result tables name the same kinds in the same order.
enum class CashflowKind : std::uint8_t {
    FixedRateCoupon = 0,
    FloatingRateCoupon = 1,
    OptionEmbeddedCoupon = 2,
    Redemption = 3,
    Disbursement = 4,
    ConstantAmount = 5,
    OptionEmbeddedCashflow = 6,
};
std::string_view name(CashflowKind k);

template <class T>
class CashflowType {
public:
    using Variant = std::variant<FixedRateCoupon<T>, FloatingRateCoupon<T>, OptionEmbeddedCoupon<T>, Redemption<T>,
                                 Disbursement<T>, ConstantAmount<T>, OptionEmbeddedCashflow<T>>;

    template <class A>
        requires std::is_constructible_v<Variant, A&&>
    CashflowType(A&& alternative) : v_(std::forward<A>(alternative)) {}  // NOLINT(implicit): a kind is a cashflow

    CashflowKind kind() const { return static_cast<CashflowKind>(v_.index()); }
    bool is_coupon() const { return v_.index() <= 2; }
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }
    template <class A>
    const A* get_if() const { return std::get_if<A>(&v_); }

    // The payment date; none for a payoff cashflow, which carries no date.
    std::optional<Date> payment_date() const;

    // Checks a coupon or template: finite rate or spread, and a sound payoff.
    Status validate_coupon() const;

    // A dated coupon from this template over one period; the rate definition is used by fixed coupons
    // only (the template's own when none is given). The template's fixing is never copied.
    Result<CashflowType> for_period(Date accrual_start_date, Date accrual_end_date, Date payment_date,
                                    double notional, const std::optional<RateDefinition>& rate_definition) const;

    // A floating template on the index with all-in strikes: the spread is taken off inside the payoff and
    // paid back by the coupon, so the paid rate lies between the strikes themselves.
    static CashflowType floating(MarketIndex market_index, double spread, std::optional<double> floor,
                                 std::optional<double> cap)
        requires std::same_as<T, double>;

private:
    Variant v_;
};

// A dated fixed coupon, validated; dates and notional are not checked.
template <class T>
Result<CashflowType<T>> fixed_cashflow(InterestRate<T> rate, Date accrual_start_date, Date accrual_end_date,
                                       Date payment_date, double notional);

// A dated floating coupon, or an option-embedded one with a floor or cap (all-in strikes); a floor above
// the cap is refused. Dates and notional are not checked.
template <class T>
Result<CashflowType<T>> floating_cashflow(MarketIndex market_index, double notional, T spread,
                                          std::optional<double> floor, std::optional<double> cap,
                                          Date accrual_start_date, Date accrual_end_date, Date payment_date);

// Finite constants, and no collar whose floor exceeds its cap.
Status validate_coupon_payoff(const PayoffOps& payoff);

// The differentiable form: every plain number of the cashflow becomes a fresh differentiable value (a tape
// input while recording); dates, notionals, indices and payoffs are carried over.
CashflowType<ad::dual::Dual> to_dual(const CashflowType<double>& cashflow);

extern template class CashflowType<double>;
extern template class CashflowType<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::cashflowtype
