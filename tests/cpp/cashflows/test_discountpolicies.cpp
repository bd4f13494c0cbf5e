/*
 * Pins down which discount curve index two policies choose for an item that can be discounted.
 * Small legs and a loan are handed to accept, and the chosen index or the error is compared,
 * mostly as text. One policy decides from the currency alone, while the other looks at the asset
 * class, the item's own index and a currency map. Both also report the indices they were
 * configured with, in a fixed order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/collateral.hpp"
#include "date_literals.hpp"
#include "instruments/cashflows/leg.hpp"

namespace discountpolicies_test {

using marivel::core::collateral::Discountable;
using marivel::core::collateral::FixedIncomeDiscountPolicy;
using marivel::core::collateral::SingleCurveCSADiscountPolicy;
using marivel::core::instrument::AssetClass;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::instruments::cashflows::leg::Leg;
using marivel::utils::errors::ErrorKind;

namespace {

// Sets just the three fields the policies ask about; leaving out own gives a leg without a
// discount index.
Leg<double> leg(AssetClass asset_class, Currency currency, std::optional<MarketIndex> own = std::nullopt) {
    Leg<double> l;
    l.asset_class_ = asset_class;
    l.currency_ = currency;
    l.discount_index_ = std::move(own);
    return l;
}

// An item with no discount index of its own, like a loan.
struct Loan final : Discountable {
    AssetClass asset_class() const override { return AssetClass::FixedIncome; }
    std::optional<MarketIndex> discount_index() const override { return std::nullopt; }
    marivel::currencies::currency::Currency currency() const override { return Currency::EUR; }
};

// Folds success and failure into one string, so one comparison covers both and an unexpected error
// shows its message.
template <class R>
std::string outcome(const R& r) {
    if (!r.ok()) return r.error().to_string();
    return r->to_string();
}

}  // namespace

TEST(DiscountPolicies, CsaPolicyLooksOnlyAtTheCurrency) {
    const SingleCurveCSADiscountPolicy csa(MarketIndex::ESTR, Currency::EUR);
    // The leg's currency comes first in the pair and the policy's currency second; swapping them
    // would name a different index.
    EXPECT_EQ(*csa.accept(leg(AssetClass::InterestRate, Currency::USD)), MarketIndex::collateral(Currency::USD, Currency::EUR));
    for (AssetClass ac : marivel::core::instrument::kAssetClasses) {
        // The leg's own EURIBOR6m must lose to the policy's index, whatever the asset class.
        EXPECT_EQ(*csa.accept(leg(ac, Currency::EUR, MarketIndex::EURIBOR6m)), MarketIndex(MarketIndex::ESTR));
        EXPECT_EQ(*csa.accept(leg(ac, Currency::GBP, MarketIndex::SONIA)),
                  MarketIndex::collateral(Currency::GBP, Currency::EUR));
    }
    // The collateral indices handed out above are not listed, only the configured one.
    EXPECT_EQ(csa.discount_indices(), std::vector<MarketIndex>{MarketIndex::ESTR});
}

TEST(DiscountPolicies, FixedIncomePolicy) {
    // With true an item's own index wins over the map; with false the map alone decides.
    const auto preferring = FixedIncomeDiscountPolicy(true).with_discount_curve_index(Currency::EUR, MarketIndex::ESTR);
    const auto mapped_only = FixedIncomeDiscountPolicy(false).with_discount_curve_index(Currency::EUR, MarketIndex::ESTR);
    const auto bond = leg(AssetClass::FixedIncome, Currency::EUR, MarketIndex::EURIBOR6m);
    EXPECT_EQ(outcome(preferring.accept(bond)), "EURIBOR6m");
    EXPECT_EQ(outcome(mapped_only.accept(bond)), "ESTR");
    EXPECT_EQ(outcome(preferring.accept(Loan())), "ESTR");
    EXPECT_EQ(outcome(mapped_only.accept(Loan())), "ESTR");

    // Refused for its asset class even though EUR is mapped and the leg has an index of its own.
    auto swaption = preferring.accept(leg(AssetClass::InterestRate, Currency::EUR, MarketIndex::ESTR));
    ASSERT_FALSE(swaption.ok());
    EXPECT_EQ(swaption.error().variant(), ErrorKind::InvalidValue);
    EXPECT_EQ(swaption.error().detail(), "Unsupported asset class for FixedIncomeDiscountPolicy: InterestRate");
    // Preferring the own index does not help here: the leg has none, and USD is not in the map.
    EXPECT_EQ(outcome(preferring.accept(leg(AssetClass::FixedIncome, Currency::USD))),
              "Invalid value error: No discount curve configured for currency USD");

    // A second mapping of a currency replaces the first and keeps its place.
    const auto remapped = FixedIncomeDiscountPolicy(false)
                              .with_discount_curve_index(Currency::EUR, MarketIndex::ESTR)
                              .with_discount_curve_index(Currency::USD, MarketIndex::SOFR)
                              .with_discount_curve_index(Currency::EUR, MarketIndex::EURIBOR3m);
    EXPECT_EQ(outcome(remapped.accept(bond)), "EURIBOR3m");
    EXPECT_EQ(remapped.discount_indices(), (std::vector<MarketIndex>{MarketIndex::EURIBOR3m, MarketIndex::SOFR}));
}

}  // namespace discountpolicies_test
