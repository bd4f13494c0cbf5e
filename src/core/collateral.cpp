#include "core/collateral.hpp"

#include "utils/format.hpp"

namespace marivel::core::collateral {

Result<MarketIndex> SingleCurveCSADiscountPolicy::accept(const Discountable& item) const {
    const Currency c = item.currency();
    if (c == collateral_currency_) return collateral_index_;
    return MarketIndex::collateral(c, collateral_currency_);
}

FixedIncomeDiscountPolicy FixedIncomeDiscountPolicy::with_discount_curve_index(Currency currency,
                                                                               MarketIndex index) && {
    for (auto& [ccy, idx] : discount_curve_by_currency_) {
        if (ccy == currency) {
            idx = std::move(index);
            return std::move(*this);
        }
    }
    discount_curve_by_currency_.emplace_back(currency, std::move(index));
    return std::move(*this);
}

const MarketIndex* FixedIncomeDiscountPolicy::discount_curve(Currency currency) const {
    for (const auto& [ccy, idx] : discount_curve_by_currency_)
        if (ccy == currency) return &idx;
    return nullptr;
}

Result<MarketIndex> FixedIncomeDiscountPolicy::accept(const Discountable& item) const {
    const AssetClass asset_class = item.asset_class();
    if (asset_class != AssetClass::FixedIncome)
        return MVError::invalid_value(format("Unsupported asset class for FixedIncomeDiscountPolicy: {}", asset_class));
    if (prefer_instrument_index_) {
        if (auto own = item.discount_index()) return std::move(*own);
    }
    const Currency currency = item.currency();
    if (const MarketIndex* mapped = discount_curve(currency)) return *mapped;
    return MVError::invalid_value(format("No discount curve configured for currency {}", currency.as_str()));
}

std::vector<MarketIndex> FixedIncomeDiscountPolicy::discount_indices() const {
    std::vector<MarketIndex> out;
    out.reserve(discount_curve_by_currency_.size());
    for (const auto& entry : discount_curve_by_currency_) out.push_back(entry.second);
    return out;
}

}  // namespace marivel::core::collateral
