#pragma once
// One side of an instrument: the cashflows one party pays or receives in one currency, with what a pricer
// needs to value them (indices, contractual rate or spread, first and last dates, position in the trade).
#include <cstdint>
#include <optional>
#include <vector>

#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/instrument.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"

namespace marivel::instruments::cashflows::leg {

using cashflowtype::CashflowType;
using core::instrument::AssetClass;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::InterestRate;
using time::date::Date;

template <class T>
struct Leg final : core::collateral::Discountable {
    // In the order the builder appended them (not sorted by date).
    std::vector<CashflowType<T>> cashflows;
    // Floating and option-embedded legs only.
    std::optional<T> spread;
    // Fixed-rate legs only.
    std::optional<InterestRate<T>> rate;
    // The stored answers of the Discountable questions carry a trailing underscore: the leg's own
    // discount curve, its asset class and the currency of every cashflow.
    std::optional<MarketIndex> discount_index_;
    // The index fixing the coupons of a floating or option-embedded leg.
    std::optional<MarketIndex> forward_index;
    std::uint64_t leg_id = 0;
    Date start_date;
    Date end_date;
    Side side = Side::LongReceive;
    // Accepted by the linear (discounted-cashflow) valuation.
    bool is_linear = false;
    AssetClass asset_class_ = AssetClass::Other;
    Currency currency_;

    AssetClass asset_class() const override { return asset_class_; }
    std::optional<MarketIndex> discount_index() const override { return discount_index_; }
    Currency currency() const override { return currency_; }

    // The cashflow sign of the leg's side: +1 received, -1 paid.
    double sign() const { return core::trade::sign(side); }
};

// A differentiable copy: every plain number becomes a fresh differentiable value.
Leg<ad::dual::Dual> to_dual(const Leg<double>& leg);

// Every field of a leg but its cashflows, spread and rate, which each copier takes its own way (a field added
// to Leg belongs here too).
template <class From, class To>
void copy_terms(const Leg<From>& from, Leg<To>& to) {
    to.discount_index_ = from.discount_index_;
    to.forward_index = from.forward_index;
    to.leg_id = from.leg_id;
    to.start_date = from.start_date;
    to.end_date = from.end_date;
    to.side = from.side;
    to.is_linear = from.is_linear;
    to.asset_class_ = from.asset_class_;
    to.currency_ = from.currency_;
}

}  // namespace marivel::instruments::cashflows::leg
