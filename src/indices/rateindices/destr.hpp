/*
 * Gives the DESTR variant a concrete class; its row's swap settles in 2 days.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::destr {

using table::MarketIndex;
class DESTRIndex final : public table::TabledRateIndex<MarketIndex::DESTR> {};

}  // namespace marivel::indices::rateindices::destr
