#pragma once
// The leg builder's vocabulary.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace marivel::instruments::cashflows::makeleg
