#pragma once
// Which curve discounts cash flows while curves are bootstrapped: per currency (collateral agreement with
// per-currency overrides), per interest-rate or FX leg (the agreement), per fixed-income item (its own
// discount index).
#include <optional>
#include <unordered_map>

#include "core/collateral.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::bootstrapdiscountpolicy {

using core::collateral::Discountable;
using core::collateral::FixedIncomeDiscountPolicy;
using core::collateral::SingleCurveCSADiscountPolicy;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;

struct BootstrapDiscountPolicy {
    std::unordered_map<Currency, MarketIndex> overrides;
    SingleCurveCSADiscountPolicy csa;
    FixedIncomeDiscountPolicy fixed_income{true};

    static BootstrapDiscountPolicy new_(MarketIndex collateral_index, Currency collateral_currency) {
        return BootstrapDiscountPolicy{{}, SingleCurveCSADiscountPolicy(std::move(collateral_index), collateral_currency),
                                       FixedIncomeDiscountPolicy(true)};
    }

    // The override of the currency, else the collateral index for the collateral currency, else the
    // currency's curve collateralised in the collateral currency. Never fails.
    Result<MarketIndex> discount_index_for_currency(Currency currency) const;

    // The item's own discount index; "No discount curve configured for currency {}" when it has none.
    Result<MarketIndex> fixed_income_index(const Discountable& item) const { return fixed_income.accept(item); }

    // The curve that discounts a leg while bootstrapping, by the leg's asset class: fixed income through
    // its own index, interest-rate and FX legs through the collateral agreement; none for the others or
    // when the fixed-income rule has no answer.
    std::optional<MarketIndex> leg_discount_index(const Discountable& leg) const;
};

}  // namespace marivel::rates::bootstrapping::bootstrapdiscountpolicy
