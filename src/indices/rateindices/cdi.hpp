/*
 * Gives the CDI variant a concrete class; its row counts days by Business252.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::cdi {

using table::MarketIndex;
class CDIIndex final : public table::TabledRateIndex<MarketIndex::CDI> {};

}  // namespace marivel::indices::rateindices::cdi
