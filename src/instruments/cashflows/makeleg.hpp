#pragma once
// The leg builder: contractual terms of one leg in, a Leg out. It checks the terms in a fixed order (the
// first failure decides the message), generates the payment schedule, derives the notional of every period
// and the redemptions under the payment structure, makes one coupon per period and adds the disbursement
// and redemption cashflows. Beside it, the notional profiles and coupon makers it is built from.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/instrument.hpp"
#include "core/makeinstrument.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/leg.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"

namespace marivel::instruments::cashflows::makeleg {

// How a leg amortises its notional.
enum class PaymentStructure : std::uint8_t {
    Bullet = 0,            // whole notional outstanding; one disbursement, one redemption at the end
    EqualPayments = 1,     // annuity: coupon plus redemption constant (fixed-rate legs only)
    EqualRedemptions = 2,  // equal notional repaid at the end of every period
    Zero = 3,              // no coupons
    Other = 4,             // no schedule: the given disbursements and redemptions
};

inline constexpr std::array<PaymentStructure, 5> kPaymentStructures = {
    PaymentStructure::Bullet, PaymentStructure::EqualPayments, PaymentStructure::EqualRedemptions,
    PaymentStructure::Zero, PaymentStructure::Other};

constexpr std::string_view name(PaymentStructure s) {
    switch (s) {
        case PaymentStructure::Bullet: return "Bullet";
        case PaymentStructure::EqualPayments: return "EqualPayments";
        case PaymentStructure::EqualRedemptions: return "EqualRedemptions";
        case PaymentStructure::Zero: return "Zero";
        case PaymentStructure::Other: return "Other";
    }
    return "?";
}

inline void append(std::string& out, PaymentStructure s) { out += name(s); }
inline constexpr const auto& serial_members(PaymentStructure) { return kPaymentStructures; }

// Whether the leg's coupons pay a fixed rate or an index fixing.
enum class RateType : std::uint8_t { Fixed = 0, Floating = 1 };
inline constexpr std::array<RateType, 2> kRateTypes = {RateType::Fixed, RateType::Floating};
constexpr std::string_view name(RateType r) { return r == RateType::Fixed ? "Fixed" : "Floating"; }
inline void append(std::string& out, RateType r) { out += name(r); }
inline constexpr const auto& serial_members(RateType) { return kRateTypes; }

using cashflowtype::CashflowType;
using core::instrument::AssetClass;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using leg::Leg;
using marivel::rates::interestrate::InterestRate;
using time::calendar::Calendar;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

// ---- notional profiles and coupon makers ----------------------------------------------------------------

// The period notionals of n periods: Bullet n copies of N; EqualRedemptions N, N - g, ..., N - (n-1)g with
// g = N / n (each N minus the parts added so far); Zero the single N; EqualPayments and Other none.
std::vector<double> notionals_vector(std::size_t n, PaymentStructure structure, double notional);

// The redemptions of an annuity over the periods of the dates under the rate's own compounding (its plain
// value on Dual): equal payments of coupon plus redemption, the redemptions adding up to the notional.
template <class T>
std::vector<double> calculate_equal_payment_redemptions(const std::vector<Date>& dates, const InterestRate<T>& rate,
                                                        double notional);

// N, N - R1, N - R1 - R2, ... (one more value than redemptions).
std::vector<double> outstanding_notionals(double notional, const std::vector<double>& redemptions);

// The amounts of a map summed in its order from 0.
double sum_of_amounts(const std::map<Date, double>& amounts);

// The day a payment due on `due` is made: a business day of the calendar, moved by the convention, or by
// Following when the convention leaves dates where they fall (the accrual may keep an unadjusted end).
Date paid_on(const Calendar& calendar, Date due, BusinessDayConvention convention);

// One coupon per period [d(i-1), d(i)] paid at d(i), or at payments[i] when payment dates are given (one per
// schedule date); the coupons made before a failure stay appended.
template <class T>
Status build_fixed_rate_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows, const std::vector<Date>& dates,
                                               const std::vector<double>& notionals, const InterestRate<T>& rate,
                                               const std::vector<Date>* payments = nullptr);
template <class T>
Status build_floating_rate_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows,
                                                  const std::vector<Date>& dates, const std::vector<double>& notionals,
                                                  const MarketIndex& market_index, double spread,
                                                  const std::vector<Date>* payments = nullptr);
// The strikes bound the fixing itself; the spread is paid on top.
template <class T>
Status build_embedded_option_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows,
                                                    const std::vector<Date>& dates,
                                                    const std::vector<double>& notionals,
                                                    const MarketIndex& market_index, double spread,
                                                    std::optional<double> floorlet_strike,
                                                    std::optional<double> caplet_strike,
                                                    const std::vector<Date>* payments = nullptr);

// One Disbursement (or Redemption) per (date, amount) pair, up to the shorter list.
template <class T>
void add_cashflows_to_vec(std::vector<CashflowType<T>>& cashflows, const std::vector<Date>& dates,
                          const std::vector<double>& amounts, bool is_disbursement);

// ---- the builder ------------------------------------------------------------------------------------------

// One term of the leg builder: its field and the setter that replaces it and returns the builder. Leaves the
// class in private access.
#define MV_LEG_MEMBER(SetType, FieldType, name) \
public:                                         \
    MakeLeg& with_##name(SetType value) {       \
        name##_ = std::move(value);             \
        return *this;                           \
    }                                           \
                                                \
private:                                        \
    FieldType name##_;

// A term unset until its setter runs.
#define MV_LEG_TERM(Type, name) MV_LEG_MEMBER(Type, std::optional<Type>, name)

template <class T>
class MakeLeg final : public core::makeinstrument::MakeInstrument<Leg<T>> {
public:
    // Amounts by tenor (resolved to dates by the caller), and by date.
    using Tenors = std::vector<std::pair<Period, double>>;
    using Amounts = std::map<Date, double>;

    explicit MakeLeg(AssetClass asset_class) : asset_class_(asset_class) {}

    // Each setter replaces an earlier value and returns the builder.
    MV_LEG_TERM(Date, start_date)
    MV_LEG_TERM(Date, end_date)
    MV_LEG_TERM(Date, first_coupon_date)
    MV_LEG_TERM(Period, start_tenor)
    MV_LEG_TERM(Period, end_tenor)
    MV_LEG_TERM(Period, first_coupon_tenor)
    MV_LEG_MEMBER(Tenors, Tenors, disbursement_tenors)
    MV_LEG_MEMBER(Tenors, Tenors, redemption_tenors)
    MV_LEG_TERM(Frequency, payment_frequency)
    MV_LEG_TERM(Calendar, calendar)
    MV_LEG_TERM(BusinessDayConvention, convention)
    MV_LEG_TERM(BusinessDayConvention, termination_date_convention)
    MV_LEG_TERM(DateGenerationRule, rule)
    MV_LEG_TERM(bool, end_of_month)
    MV_LEG_TERM(PaymentStructure, structure)
    MV_LEG_TERM(RateType, rate_type)
    MV_LEG_TERM(double, notional)
    MV_LEG_TERM(InterestRate<T>, rate)
    MV_LEG_TERM(double, spread)
    MV_LEG_TERM(MarketIndex, forward_index)
    MV_LEG_TERM(double, floorlet_strike)
    MV_LEG_TERM(double, caplet_strike)
    MV_LEG_TERM(Amounts, disbursements)
    MV_LEG_TERM(Amounts, redemptions)
    MV_LEG_TERM(MarketIndex, discount_index)
    MV_LEG_TERM(Side, side)
    MV_LEG_TERM(Currency, currency)
    MV_LEG_TERM(std::uint64_t, leg_id)

public:
    // The leg, or the first failing check; the builder is left as it was.
    Result<Leg<T>> build() const override;

private:
    AssetClass asset_class_;
};

#undef MV_LEG_TERM
#undef MV_LEG_MEMBER

extern template class MakeLeg<double>;
extern template class MakeLeg<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::makeleg
