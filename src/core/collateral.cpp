/*
 * Picks the index of the curve that discounts an item, or refuses with an error that says what to
 * configure. The CSA policy decides from the currency alone. The fixed-income policy checks the
 * asset class, then the item's own index if preferred, then its currency map. Its CSA hints shape
 * only the refusal text, not the curve chosen.
 */
#include "core/collateral.hpp"

#include "indices/rateindex.hpp"
#include "utils/format.hpp"

namespace marivel::core::collateral {

Result<MarketIndex> SingleCurveCSADiscountPolicy::accept(const Discountable& item) const {
    const Currency c = item.currency();
    if (c == collateral_currency_) return collateral_index_;
    // The item's currency goes first: EUR cashflows under a USD CSA give collateral(EUR, USD).
    return MarketIndex::collateral(c, collateral_currency_);
}

// Searching before appending keeps one entry per currency, which discount_curve relies on when it
// stops at the first match.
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

// The pointer leads into the policy's own vector, so it must not outlive the policy or a later
// mapping.
const MarketIndex* FixedIncomeDiscountPolicy::discount_curve(Currency currency) const {
    for (const auto& [ccy, idx] : discount_curve_by_currency_)
        if (ccy == currency) return &idx;
    return nullptr;
}

Result<MarketIndex> FixedIncomeDiscountPolicy::accept(const Discountable& item) const {
    const AssetClass asset_class = item.asset_class();
    // Tested first, so that an item of another class is refused even when it names its own index.
    if (asset_class != AssetClass::FixedIncome)
        return MVError::invalid_value(format("Unsupported asset class for FixedIncomeDiscountPolicy: {}", asset_class));
    if (prefer_instrument_index_) {
        // An item without an index of its own falls through to the currency map.
        if (auto own = item.discount_index()) return std::move(*own);
    }
    const Currency currency = item.currency();
    if (const MarketIndex* mapped = discount_curve(currency)) return *mapped;
    auto refused = MVError::invalid_value(format("No discount curve configured for currency {}", currency.as_str()));
    if (!refusal_hint_) return refused;
    // Named as Python writes the mapping, with the quotes' spelling of a collateral curve.
    const Currency csa = refusal_hint_->collateral_currency();
    // With a USD CSA, a refused USD is pointed to the collateral index itself, a refused EUR to
    // MarketIndex.collateral("EUR", "USD").
    const MarketIndex* own = currency == csa ? &refusal_hint_->collateral_index() : nullptr;
    const std::string curve = own ? own->to_string() : format("Collateral({}/{})", currency.as_str(), csa.as_str());
    const std::string written = own ? format("\"{}\"", *own)
                                    : format("MarketIndex.collateral(\"{}\", \"{}\")", currency.as_str(), csa.as_str());
    std::string text =
        format("no curve discounts fixed income in {}: give fixed_income_policy a curve for {}, such as {}, on which "
               "the {} CSA discounts {} (FixedIncomeDiscountPolicy({{\"{}\": {}}}))",
               currency.as_str(), currency.as_str(), curve, csa.as_str(), currency.as_str(), currency.as_str(), written);
    // The CSA a context takes when none is given: a book in another currency has most likely forgotten its own.
    if (default_csa_curves_ && !own) {
        // This placeholder stays in the message when no default curve is on a rate index of the
        // currency.
        std::string index = format("<a {} index>", currency.as_str());
        for (const MarketIndex& c : *default_csa_curves_)
            if (auto details = c.rate_index_details(); details && (*details)->currency() == currency) {
                index = format("\"{}\"", c);
                break;
            }
        text += format("; no csa_policy was given, so the context's CSA is the default, {} at {}: a book "
                       "collateralised in {} needs csa_policy=SingleCurveCSADiscountPolicy(\"{}\", {})",
                       csa.as_str(), refusal_hint_->collateral_index(), currency.as_str(), currency.as_str(), index);
    }
    return std::move(refused).context(std::move(text));
}

std::vector<MarketIndex> FixedIncomeDiscountPolicy::discount_indices() const {
    std::vector<MarketIndex> out;
    out.reserve(discount_curve_by_currency_.size());
    // With prefer_instrument_index_ set, accept can also return an item's own index, which is not
    // listed here.
    for (const auto& entry : discount_curve_by_currency_) out.push_back(entry.second);
    return out;
}

}  // namespace marivel::core::collateral
