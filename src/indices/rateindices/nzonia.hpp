/*
 * Gives the NZONIA variant a concrete class; its row shares BKBM's Wellington calendar.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::nzonia {

using table::MarketIndex;
class NZONIAIndex final : public table::TabledRateIndex<MarketIndex::NZONIA> {};

}  // namespace marivel::indices::rateindices::nzonia
