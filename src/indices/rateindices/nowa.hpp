/*
 * Gives the NOWA variant a concrete class; its row shares the Norway calendar with NIBOR.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::nowa {

using table::MarketIndex;
class NOWAIndex final : public table::TabledRateIndex<MarketIndex::NOWA> {};

}  // namespace marivel::indices::rateindices::nowa
