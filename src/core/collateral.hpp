#pragma once
// Which curve discounts an item's cashflows: items describe themselves (asset class, own discount index,
// currency) and a policy answers with the index of the discounting curve.
#include <optional>
#include <utility>
#include <vector>

#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "utils/errors.hpp"

namespace marivel::core::collateral {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instrument::AssetClass;

class Discountable {
public:
    virtual ~Discountable() = default;
    virtual AssetClass asset_class() const = 0;
    // The item's own discount curve, when it names one.
    virtual std::optional<MarketIndex> discount_index() const = 0;
    // The currency of the item's cashflows.
    virtual Currency currency() const = 0;

protected:
    Discountable() = default;
    Discountable(const Discountable&) = default;
    Discountable& operator=(const Discountable&) = default;
};

class DiscountPolicy {
public:
    virtual ~DiscountPolicy() = default;
    // The index of the curve that discounts the item.
    virtual Result<MarketIndex> accept(const Discountable& item) const = 0;
    // Every index the policy can answer from its own configuration.
    virtual std::vector<MarketIndex> discount_indices() const = 0;
};

// Discounting under a collateral agreement with one collateral currency remunerated at one index: items in
// that currency discount on the index, others on their currency's curve collateralised in it.
class SingleCurveCSADiscountPolicy final : public DiscountPolicy {
public:
    SingleCurveCSADiscountPolicy(MarketIndex collateral_index, Currency collateral_currency)
        : collateral_index_(std::move(collateral_index)), collateral_currency_(collateral_currency) {}

    const MarketIndex& collateral_index() const { return collateral_index_; }
    Currency collateral_currency() const { return collateral_currency_; }

    // Never fails; looks at neither the asset class nor the item's own index.
    Result<MarketIndex> accept(const Discountable& item) const override;
    std::vector<MarketIndex> discount_indices() const override { return {collateral_index_}; }

private:
    MarketIndex collateral_index_;
    Currency collateral_currency_;
};

// Discounting of fixed-income items by a currency-to-curve map, optionally preferring the item's own index.
class FixedIncomeDiscountPolicy final : public DiscountPolicy {
public:
    explicit FixedIncomeDiscountPolicy(bool prefer_instrument_index) : prefer_instrument_index_(prefer_instrument_index) {}

    // Maps the currency to the index, replacing an earlier mapping of it (which keeps its place).
    FixedIncomeDiscountPolicy with_discount_curve_index(Currency currency, MarketIndex index) &&;
    FixedIncomeDiscountPolicy with_discount_curve_index(Currency currency, MarketIndex index) const& {
        return FixedIncomeDiscountPolicy(*this).with_discount_curve_index(currency, std::move(index));
    }

    // The CSA of the context the policy serves: a refused currency is then told which curve to map, the one
    // the CSA discounts that currency on. The mapping itself is unchanged.
    FixedIncomeDiscountPolicy with_refusal_hint(SingleCurveCSADiscountPolicy csa) && {
        refusal_hint_ = std::move(csa);
        return std::move(*this);
    }
    // The CSA was the context's default, none given: a refused currency is then also told that, and which
    // csa_policy its own curve (the first of `curves` on a rate index of that currency) would make.
    FixedIncomeDiscountPolicy with_default_csa(std::vector<MarketIndex> curves) && {
        default_csa_curves_ = std::move(curves);
        return std::move(*this);
    }

    bool prefer_instrument_index() const { return prefer_instrument_index_; }
    // The mapped index of a currency, or none.
    const MarketIndex* discount_curve(Currency currency) const;

    Result<MarketIndex> accept(const Discountable& item) const override;
    // One per mapped currency, in the order the currencies were first mapped.
    std::vector<MarketIndex> discount_indices() const override;

private:
    std::vector<std::pair<Currency, MarketIndex>> discount_curve_by_currency_;
    bool prefer_instrument_index_;
    std::optional<SingleCurveCSADiscountPolicy> refusal_hint_;
    std::optional<std::vector<MarketIndex>> default_csa_curves_;
};

}  // namespace marivel::core::collateral
