/*
 * Gives the KOFR variant a concrete class; its row counts days by Actual365.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::kofr {

using table::MarketIndex;
class KOFRIndex final : public table::TabledRateIndex<MarketIndex::KOFR> {};

}  // namespace marivel::indices::rateindices::kofr
