/*
 * Gives the CORRA variant a concrete class; its row's swap settles in 1 day.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::corra {

using table::MarketIndex;
class CORRAIndex final : public table::TabledRateIndex<MarketIndex::CORRA> {};

}  // namespace marivel::indices::rateindices::corra
