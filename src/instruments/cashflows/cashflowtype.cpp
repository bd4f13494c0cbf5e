/*
 * Builds, checks and converts the cashflow variant. A coupon template is checked by
 * validate_coupon, after which for_period copies its terms into a new coupon with real dates and
 * notional; fixed_cashflow and floating_cashflow build a dated coupon directly and check it before
 * handing it back. Floors and caps become a payoff expression with strikes net of the spread,
 * built by one helper for templates and dated coupons alike, so one collar check serves both.
 * to_dual rebuilds a double cashflow alternative by alternative with Dual numbers.
 */
#include "instruments/cashflows/cashflowtype.hpp"

#include <cmath>

#include "ad/scalar.hpp"
#include "utils/stackroom.hpp"

namespace marivel::instruments::cashflows::cashflowtype {

namespace scalar = ad::scalar;
using ad::dual::Dual;

std::string_view name(CashflowKind k) {
    switch (k) {
        case CashflowKind::FixedRateCoupon: return "FixedRateCoupon";
        case CashflowKind::FloatingRateCoupon: return "FloatingRateCoupon";
        case CashflowKind::OptionEmbeddedCoupon: return "OptionEmbeddedCoupon";
        case CashflowKind::Redemption: return "Redemption";
        case CashflowKind::Disbursement: return "Disbursement";
        case CashflowKind::ConstantAmount: return "ConstantAmount";
        case CashflowKind::OptionEmbeddedCashflow: return "OptionEmbeddedCashflow";
    }
    // Reached only by a value outside the listed kinds, such as a cast integer. There is no
    // default label, so a new kind without a case would end here too.
    return "?";
}

namespace {

constexpr const char* kNotCoupon = "Coupon schedules require coupon cashflows";
constexpr const char* kNotFinite = "Coupon rates and spreads must be finite";

// A template uses this one date for start, end and payment. for_period takes its dates from its
// arguments, so the placeholder does not reach a dated coupon.
Date placeholder() { return Date::ymd(1970, 1, 1); }

// For a Dual only the plain value is tested, not its derivative information.
template <class T>
bool finite(const T& x) {
    return std::isfinite(scalar::value(x));
}

// The payoff of a floating template: Index, capped, floored or both, strikes net of the spread.
PayoffOps all_in_payoff(double spread, std::optional<double> floor, std::optional<double> cap) {
    // With spread 0.01, floor 0.02 and cap 0.05 the result is Max(Min(Index, 0.04), 0.01). An
    // index at 0.06 gives 0.04, and the coupon's spread brings the paid rate to 0.05, the cap
    // itself. With neither bound the payoff stays the bare Index.
    PayoffOps payoff = PayoffOps::index();
    if (cap) payoff = PayoffOps::min(std::move(payoff), PayoffOps::constant(*cap - spread));
    // The floor has to wrap the cap: validate_payoff_at recognises a collar only as a Max over a
    // Min. Built the other way round, a floor above the cap would pass the check.
    if (floor) payoff = PayoffOps::max(std::move(payoff), PayoffOps::constant(*floor - spread));
    return payoff;
}

}  // namespace

namespace {
// `depth` levels below the coupon's payoff; each level is native recursion, bounded by the stack left.
Status validate_payoff_at(const PayoffOps& p, std::size_t depth) {
    using Kind = PayoffOps::Kind;
    switch (p.kind()) {
        case Kind::Const:
            if (!std::isfinite(p.constant_value()))
                return MVError::invalid_value("Coupon payoff bounds must be finite");
            return {};
        case Kind::Index: return {};
        case Kind::Max: {
            const PayoffOps& l = p.left();
            const PayoffOps& r = p.right();
            // A collar: checked before its parts, so an infinite bound above the cap still reads as a
            // floor above the cap.
            if (l.kind() == Kind::Min && l.right().kind() == Kind::Const && r.kind() == Kind::Const &&
                r.constant_value() > l.right().constant_value())
                return MVError::invalid_value("Coupon floor cannot exceed cap");
            break;
        }
        default: break;
    }
    if (!utils::stackroom::room()) [[unlikely]]
        return MVError::invalid_value(utils::stackroom::refusal("checking a coupon payoff", depth));
    // Each kind that gets this far is taken to have both a left and a right part; a new leaf kind
    // needs its own case above. The left failure is reported first.
    MV_CHECK(validate_payoff_at(p.left(), depth + 1));
    return validate_payoff_at(p.right(), depth + 1);
}
}  // namespace

Status validate_coupon_payoff(const PayoffOps& p) { return validate_payoff_at(p, 0); }

template <class T>
std::optional<Date> CashflowType<T>::payment_date() const {
    return std::visit(
        [](const auto& c) -> std::optional<Date> {
            using C = std::decay_t<decltype(c)>;
            // The branches are chosen at compile time, so an alternative without a payment_date
            // member still compiles. The floating coupon offers its date through an accessor, the
            // remaining kinds as a plain member.
            if constexpr (std::is_same_v<C, OptionEmbeddedCashflow<T>>) return std::nullopt;
            else if constexpr (std::is_same_v<C, FloatingRateCoupon<T>>) return c.payment_date();
            else return c.payment_date;
        },
        v_);
}

template <class T>
Status CashflowType<T>::validate_coupon() const {
    // std::get goes by position in the variant, and kind() is that position cast to the enum. The
    // indices 0, 1 and 2 below are right only while both lists keep the same order.
    switch (kind()) {
        case CashflowKind::FixedRateCoupon:
            if (!finite(std::get<0>(v_).rate.rate)) return MVError::invalid_value(kNotFinite);
            return {};
        case CashflowKind::FloatingRateCoupon:
            if (!finite(std::get<1>(v_).spread())) return MVError::invalid_value(kNotFinite);
            return {};
        case CashflowKind::OptionEmbeddedCoupon: {
            const auto& c = std::get<2>(v_);
            MV_CHECK(validate_coupon_payoff(c.payoff));
            if (!finite(c.spread)) return MVError::invalid_value(kNotFinite);
            return {};
        }
        default: return MVError::invalid_value(kNotCoupon);
    }
}

template <class T>
Result<CashflowType<T>> CashflowType<T>::for_period(Date accrual_start_date, Date accrual_end_date,
                                                    Date payment_date, double notional,
                                                    const std::optional<RateDefinition>& rate_definition) const {
    MV_CHECK(validate_coupon());
    // A business-day convention may move the payment a few days before the accrual end (Modified Following
    // at a month end, Preceding), and a stub of a day or two then pays before it starts accruing: the payment
    // date says when the coupon is paid, not which period it is for.
    if (!std::isfinite(notional) || !(notional > 0.0) || !(accrual_start_date < accrual_end_date))
        return MVError::invalid_value("Invalid coupon notional or accrual period");
    switch (kind()) {
        case CashflowKind::FixedRateCoupon: {
            const auto& t = std::get<0>(v_);
            InterestRate<T> rate{t.rate.rate, rate_definition ? *rate_definition : t.rate.rate_definition};
            // The new coupon starts with compounds false and a default end_roll, whatever the
            // template holds. A caller that wants the compounded form sets these on the result.
            return CashflowType(FixedRateCoupon<T>(std::move(rate), notional, accrual_start_date, accrual_end_date,
                                                   payment_date));
        }
        case CashflowKind::FloatingRateCoupon: {
            const auto& t = std::get<1>(v_);
            FloatingRateCoupon<T> c(t.market_index(), accrual_start_date, accrual_end_date, payment_date, notional,
                                    t.spread());
            // The constructor has just filled in the index's own day counter, so the template's
            // must be put back or a deliberate override would be lost.
            c.set_day_counter(t.day_counter());
            // The setter checks the conventions against the index again, and its failure ends the
            // call before a coupon is returned.
            if (t.overnight_conventions()) MV_CHECK(c.set_overnight_conventions(*t.overnight_conventions()));
            return CashflowType(std::move(c));
        }
        // Only the option-embedded coupon can get here: validate_coupon has already refused the
        // plain amounts and the payoff cashflow, so std::get<2> cannot throw.
        default: {
            const auto& t = std::get<2>(v_);
            // Resolving the day counter can fail, and does so before a coupon is built; the dated
            // coupon then carries the resolved one.
            MV_TRY(auto dc, t.resolved_day_counter());
            return CashflowType(OptionEmbeddedCoupon<T>(t.payoff, t.market_index, notional, t.spread,
                                                        accrual_start_date, accrual_end_date, payment_date, dc));
        }
    }
}

template <class T>
CashflowType<T> CashflowType<T>::floating(MarketIndex market_index, double spread, std::optional<double> floor,
                                          std::optional<double> cap)
    requires std::same_as<T, double>
{
    const Date d = placeholder();
    // Nothing is checked while a template is made. A floor above the cap or a spread that is not
    // finite is refused later, by validate_coupon or by for_period, which calls it.
    if (!floor && !cap) return CashflowType(FloatingRateCoupon<double>(std::move(market_index), d, d, d, 1.0, spread));
    return CashflowType(
        OptionEmbeddedCoupon<double>(all_in_payoff(spread, floor, cap), std::move(market_index), 1.0, spread, d, d, d));
}

template <class T>
Result<CashflowType<T>> fixed_cashflow(InterestRate<T> rate, Date accrual_start_date, Date accrual_end_date,
                                       Date payment_date, double notional) {
    CashflowType<T> c(FixedRateCoupon<T>(std::move(rate), notional, accrual_start_date, accrual_end_date, payment_date));
    // The check reads the rate inside the built coupon, because the parameter has been moved from
    // by now.
    MV_CHECK(c.validate_coupon());
    return c;
}

template <class T>
Result<CashflowType<T>> floating_cashflow(MarketIndex market_index, double notional, T spread,
                                          std::optional<double> floor, std::optional<double> cap,
                                          Date accrual_start_date, Date accrual_end_date, Date payment_date) {
    // The template is only the check: a floor above the cap is refused here.
    const double s = scalar::value(spread);
    if (!floor && !cap) {
        if (!std::isfinite(s)) return MVError::invalid_value(kNotFinite);
        return CashflowType<T>(FloatingRateCoupon<T>(std::move(market_index), accrual_start_date, accrual_end_date,
                                                     payment_date, notional, std::move(spread)));
    }
    PayoffOps payoff = all_in_payoff(s, floor, cap);
    // Floor 0.05 and cap 0.03 with spread 0.01 become 0.04 over 0.02 and are refused here. Since
    // the spread enters each strike, a spread that is not finite also fails here, as a payoff
    // bound.
    MV_CHECK(validate_coupon_payoff(payoff));
    if (!std::isfinite(s)) return MVError::invalid_value(kNotFinite);
    return CashflowType<T>(OptionEmbeddedCoupon<T>(std::move(payoff), std::move(market_index), notional,
                                                   std::move(spread), accrual_start_date, accrual_end_date,
                                                   payment_date));
}

CashflowType<Dual> to_dual(const CashflowType<double>& cashflow) {
    return std::visit(
        [](const auto& c) -> CashflowType<Dual> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, FixedRateCoupon<double>>) {
                FixedRateCoupon<Dual> out(InterestRate<Dual>{Dual::make(c.rate.rate), c.rate.rate_definition},
                                          c.notional, c.accrual_start_date, c.accrual_end_date, c.payment_date);
                // These two are not constructor arguments. Without them a compounding coupon would
                // turn into a simple-interest one in its Dual form and its amount would change.
                out.compounds = c.compounds;
                out.end_roll = c.end_roll;
                return out;
            } else if constexpr (std::is_same_v<C, FloatingRateCoupon<double>>) {
                return floatingratecoupon::to_dual(c);
            } else if constexpr (std::is_same_v<C, OptionEmbeddedCoupon<double>>) {
                OptionEmbeddedCoupon<Dual> out(c.payoff, c.market_index, c.notional, Dual::make(c.spread),
                                               c.accrual_start_date, c.accrual_end_date, c.payment_date,
                                               c.day_counter);
                // A fixing that is set becomes a differentiable value of its own, apart from the
                // spread; an unset one stays unset.
                if (c.fixing) out.fixing = Dual::make(*c.fixing);
                return out;
            } else if constexpr (std::is_same_v<C, Redemption<double>>) {
                return Redemption<Dual>{Dual::make(c.amount), c.payment_date};
            } else if constexpr (std::is_same_v<C, Disbursement<double>>) {
                return Disbursement<Dual>{Dual::make(c.amount), c.payment_date};
            } else if constexpr (std::is_same_v<C, ConstantAmount<double>>) {
                return ConstantAmount<Dual>{Dual::make(c.amount), c.payment_date};
            } else {
                return OptionEmbeddedCashflow<Dual>{c.payoff, c.market_index, Dual::make(c.amount)};
            }
        },
        cashflow.variant());
}

// The templates are defined in this source file alone, so other sources link against the
// instantiations listed here. Another number type would need its own line for the class and for
// both factory functions.
template class CashflowType<double>;
template class CashflowType<Dual>;

template Result<CashflowType<double>> fixed_cashflow<double>(InterestRate<double>, Date, Date, Date, double);
template Result<CashflowType<Dual>> fixed_cashflow<Dual>(InterestRate<Dual>, Date, Date, Date, double);
template Result<CashflowType<double>> floating_cashflow<double>(MarketIndex, double, double, std::optional<double>,
                                                                std::optional<double>, Date, Date, Date);
template Result<CashflowType<Dual>> floating_cashflow<Dual>(MarketIndex, double, Dual, std::optional<double>,
                                                            std::optional<double>, Date, Date, Date);

}  // namespace marivel::instruments::cashflows::cashflowtype
