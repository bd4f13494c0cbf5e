/*
 * Gives the SWESTR variant a concrete class; its row's swap settles in 2 days.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::swestr {

using table::MarketIndex;
class SWESTRIndex final : public table::TabledRateIndex<MarketIndex::SWESTR> {};

}  // namespace marivel::indices::rateindices::swestr
