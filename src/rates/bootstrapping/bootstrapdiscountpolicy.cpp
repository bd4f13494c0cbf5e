/*
 * Chooses the index whose curve discounts cash flows during bootstrapping, by currency or by a
 * leg's asset class. Both routes use the collateral agreement, but overrides apply to the currency
 * lookup alone, so an interest-rate or FX leg in an overridden currency still gets the agreement's
 * index.
 */
#include "rates/bootstrapping/bootstrapdiscountpolicy.hpp"

namespace marivel::rates::bootstrapping::bootstrapdiscountpolicy {

using core::instrument::AssetClass;

Result<MarketIndex> BootstrapDiscountPolicy::discount_index_for_currency(Currency currency) const {
    if (auto it = overrides.find(currency); it != overrides.end()) return it->second;
    if (currency == csa.collateral_currency()) return csa.collateral_index();
    return MarketIndex::collateral(currency, csa.collateral_currency());
}

std::optional<MarketIndex> BootstrapDiscountPolicy::leg_discount_index(const Discountable& leg) const {
    switch (leg.asset_class()) {
        case AssetClass::FixedIncome: {
            auto r = fixed_income.accept(leg);
            // The error is dropped here; fixed_income_index returns it to callers that need the
            // reason.
            if (!r) return std::nullopt;
            return std::move(*r);
        }
        case AssetClass::InterestRate:
        case AssetClass::Fx: {
            const Currency c = leg.currency();
            if (c == csa.collateral_currency()) return csa.collateral_index();
            return MarketIndex::collateral(c, csa.collateral_currency());
        }
        default: return std::nullopt;
    }
}

}  // namespace marivel::rates::bootstrapping::bootstrapdiscountpolicy
