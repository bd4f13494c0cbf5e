#pragma once
// A netting set's collateral agreement with its credit and funding parameters.
#include <optional>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::xva::csa {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;

struct CsaTerms {
    MarketIndex collateral_index;
    Currency collateral_currency;
    bool variation_margin = false;
    double counterparty_threshold = 0.0;
    double own_threshold = 0.0;
    double minimum_transfer_amount = 0.0;
    double credit_spread = 0.0;
    double recovery = 0.0;
    double funding_spread = 0.0;
    std::optional<rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>> funding_spread_curve;
    std::optional<MarketIndex> funding_index;
    // Replaces the flat credit spread by a credit curve of the pricing context.
    std::optional<MarketIndex> credit_index;

    // Thresholds and minimum transfer amount finite and not below zero (-0.0 passes), in that order.
    Status validate() const;
    CsaTerms clone() const { return *this; }

    // Keys the form does not define are skipped unread.
    template <class V>
    static void describe(V& v) {
        v.record("CsaTerms");
        v.field("collateral_index", &CsaTerms::collateral_index);
        v.field("collateral_currency", &CsaTerms::collateral_currency);
        v.field("variation_margin", &CsaTerms::variation_margin, {.defaulted = true});
        v.field("counterparty_threshold", &CsaTerms::counterparty_threshold, {.defaulted = true});
        v.field("own_threshold", &CsaTerms::own_threshold, {.defaulted = true});
        v.field("minimum_transfer_amount", &CsaTerms::minimum_transfer_amount, {.defaulted = true});
        v.field("credit_spread", &CsaTerms::credit_spread);
        v.field("recovery", &CsaTerms::recovery);
        v.field("funding_spread", &CsaTerms::funding_spread, {.defaulted = true});
        v.field("funding_spread_curve", &CsaTerms::funding_spread_curve);
        v.field("funding_index", &CsaTerms::funding_index);
        v.field("credit_index", &CsaTerms::credit_index);
    }
};

// The collateral one netting set holds on one path: positive received from the counterparty, negative posted.
struct VariationMarginAccount {
    ad::dual::Dual balance;  // starts at 0 without a tape node
    double counterparty_threshold = 0.0;
    double own_threshold = 0.0;
    double minimum_transfer_amount = 0.0;

    // Accrues the balance by `growth`, calls margin towards the value beyond the thresholds when the transfer
    // reaches the minimum, and gives the exposure left after the call (no margin period of risk).
    ad::dual::Dual exposure_after_call(const ad::dual::Dual& value, const ad::dual::Dual& growth);
};

}  // namespace marivel::xva::csa
