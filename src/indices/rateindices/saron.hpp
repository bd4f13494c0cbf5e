/*
 * Gives the SARON variant a concrete class; its row counts days by Actual360.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::saron {

using table::MarketIndex;
class SARONIndex final : public table::TabledRateIndex<MarketIndex::SARON> {};

}  // namespace marivel::indices::rateindices::saron
