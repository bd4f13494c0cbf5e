/*
 * Gives the ICP variant a concrete class; its row is the one using NullCalendar.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::icp {

using table::MarketIndex;
class ICPIndex final : public table::TabledRateIndex<MarketIndex::ICP> {};

}  // namespace marivel::indices::rateindices::icp
