/*
 * Ties the ZARONIA kind to its convention table row, with no added behaviour.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::zaronia {

using table::MarketIndex;
class ZARONIAIndex final : public table::TabledRateIndex<MarketIndex::ZARONIA> {};

}  // namespace marivel::indices::rateindices::zaronia
