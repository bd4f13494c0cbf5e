/*
 * Binds the 3m and 6m TIBOR kinds to their rows of the convention table, adding no behaviour.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::tibor {

using table::MarketIndex;
class Tibor3mIndex final : public table::TabledRateIndex<MarketIndex::TIBOR3m> {};
class Tibor6mIndex final : public table::TabledRateIndex<MarketIndex::TIBOR6m> {};

}  // namespace marivel::indices::rateindices::tibor
