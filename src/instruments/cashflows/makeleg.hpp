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

// One coupon per period [d(i-1), d(i)] paid at d(i); the coupons made before a failure stay appended.
template <class T>
Status build_fixed_rate_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows, const std::vector<Date>& dates,
                                               const std::vector<double>& notionals, const InterestRate<T>& rate);
template <class T>
Status build_floating_rate_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows,
                                                  const std::vector<Date>& dates, const std::vector<double>& notionals,
                                                  const MarketIndex& market_index, double spread);
// The strikes bound the fixing itself; the spread is paid on top.
template <class T>
Status build_embedded_option_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows,
                                                    const std::vector<Date>& dates,
                                                    const std::vector<double>& notionals,
                                                    const MarketIndex& market_index, double spread,
                                                    std::optional<double> floorlet_strike,
                                                    std::optional<double> caplet_strike);

// One Disbursement (or Redemption) per (date, amount) pair, up to the shorter list.
template <class T>
void add_cashflows_to_vec(std::vector<CashflowType<T>>& cashflows, const std::vector<Date>& dates,
                          const std::vector<double>& amounts, bool is_disbursement);

// ---- the builder ------------------------------------------------------------------------------------------

template <class T>
class MakeLeg final : public core::makeinstrument::MakeInstrument<Leg<T>> {
public:
    explicit MakeLeg(AssetClass asset_class) : asset_class_(asset_class) {}

    // Each setter replaces an earlier value and returns the builder.
    MakeLeg& with_start_date(Date d) { return set(start_date_, d); }
    MakeLeg& with_end_date(Date d) { return set(end_date_, d); }
    MakeLeg& with_first_coupon_date(Date d) { return set(first_coupon_date_, d); }
    MakeLeg& with_start_tenor(Period p) { return set(start_tenor_, p); }
    MakeLeg& with_end_tenor(Period p) { return set(end_tenor_, p); }
    MakeLeg& with_first_coupon_tenor(Period p) { return set(first_coupon_tenor_, p); }
    MakeLeg& with_disbursement_tenors(std::vector<std::pair<Period, double>> t) { return set(disbursement_tenors_, std::move(t)); }
    MakeLeg& with_redemption_tenors(std::vector<std::pair<Period, double>> t) { return set(redemption_tenors_, std::move(t)); }
    MakeLeg& with_payment_frequency(Frequency f) { return set(payment_frequency_, f); }
    MakeLeg& with_calendar(Calendar c) { return set(calendar_, std::move(c)); }
    MakeLeg& with_convention(BusinessDayConvention c) { return set(convention_, c); }
    MakeLeg& with_termination_date_convention(BusinessDayConvention c) { return set(termination_date_convention_, c); }
    MakeLeg& with_rule(DateGenerationRule r) { return set(rule_, r); }
    MakeLeg& with_end_of_month(bool eom) { return set(end_of_month_, eom); }
    MakeLeg& with_structure(PaymentStructure s) { return set(structure_, s); }
    MakeLeg& with_rate_type(RateType r) { return set(rate_type_, r); }
    MakeLeg& with_notional(double n) { return set(notional_, n); }
    MakeLeg& with_rate(InterestRate<T> r) { return set(rate_, std::move(r)); }
    MakeLeg& with_spread(double s) { return set(spread_, s); }
    MakeLeg& with_forward_index(MarketIndex i) { return set(forward_index_, std::move(i)); }
    MakeLeg& with_floorlet_strike(double k) { return set(floorlet_strike_, k); }
    MakeLeg& with_caplet_strike(double k) { return set(caplet_strike_, k); }
    MakeLeg& with_disbursements(std::map<Date, double> m) { return set(disbursements_, std::move(m)); }
    MakeLeg& with_redemptions(std::map<Date, double> m) { return set(redemptions_, std::move(m)); }
    MakeLeg& with_discount_index(MarketIndex i) { return set(discount_index_, std::move(i)); }
    MakeLeg& with_side(Side s) { return set(side_, s); }
    MakeLeg& with_currency(Currency c) { return set(currency_, c); }
    MakeLeg& with_leg_id(std::uint64_t id) { return set(leg_id_, id); }

    // The leg, or the first failing check; the builder is left as it was.
    Result<Leg<T>> build() const override;

private:
    template <class F, class V>
    MakeLeg& set(F& field, V&& value) {
        field = std::forward<V>(value);
        return *this;
    }

    std::optional<Date> start_date_;
    std::optional<Date> end_date_;
    std::optional<Date> first_coupon_date_;
    std::optional<Period> start_tenor_;
    std::optional<Period> end_tenor_;
    std::optional<Period> first_coupon_tenor_;
    std::vector<std::pair<Period, double>> disbursement_tenors_;
    std::vector<std::pair<Period, double>> redemption_tenors_;
    std::optional<Frequency> payment_frequency_;
    std::optional<Calendar> calendar_;
    std::optional<BusinessDayConvention> convention_;
    std::optional<BusinessDayConvention> termination_date_convention_;
    std::optional<DateGenerationRule> rule_;
    std::optional<bool> end_of_month_;
    std::optional<PaymentStructure> structure_;
    std::optional<RateType> rate_type_;
    std::optional<double> notional_;
    std::optional<InterestRate<T>> rate_;
    std::optional<double> spread_;
    std::optional<MarketIndex> forward_index_;
    std::optional<double> floorlet_strike_;
    std::optional<double> caplet_strike_;
    std::optional<std::map<Date, double>> disbursements_;
    std::optional<std::map<Date, double>> redemptions_;
    std::optional<MarketIndex> discount_index_;
    std::optional<Side> side_;
    std::optional<Currency> currency_;
    std::optional<std::uint64_t> leg_id_;
    AssetClass asset_class_;
};

extern template class MakeLeg<double>;
extern template class MakeLeg<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::makeleg
