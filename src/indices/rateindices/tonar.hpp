/*
 * Binds the TONAR kind to its row of the convention table, nothing more.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::tonar {

using table::MarketIndex;
class TONARIndex final : public table::TabledRateIndex<MarketIndex::TONAR> {};

}  // namespace marivel::indices::rateindices::tonar
