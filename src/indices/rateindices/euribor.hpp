/*
 * Gives each of the five EURIBOR tenors a concrete class over its table row. The one-week variant
 * is numbered apart from the others, at 26 against 34 to 37.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::euribor {

using table::MarketIndex;
class Euribor1wIndex final : public table::TabledRateIndex<MarketIndex::EURIBOR1w> {};
class Euribor1mIndex final : public table::TabledRateIndex<MarketIndex::EURIBOR1m> {};
class Euribor3mIndex final : public table::TabledRateIndex<MarketIndex::EURIBOR3m> {};
class Euribor6mIndex final : public table::TabledRateIndex<MarketIndex::EURIBOR6m> {};
class Euribor12mIndex final : public table::TabledRateIndex<MarketIndex::EURIBOR12m> {};

}  // namespace marivel::indices::rateindices::euribor
