/*
 * Gives the SONIA variant a concrete class; its row's swap settles in 0 days.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::sonia {

using table::MarketIndex;
class SONIAIndex final : public table::TabledRateIndex<MarketIndex::SONIA> {};

}  // namespace marivel::indices::rateindices::sonia
