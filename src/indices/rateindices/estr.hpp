/*
 * Gives the ESTR variant a concrete class; its row shares the TARGET calendar with EURIBOR.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::estr {

using table::MarketIndex;
class ESTRIndex final : public table::TabledRateIndex<MarketIndex::ESTR> {};

}  // namespace marivel::indices::rateindices::estr
