/*
 * Gives the AONIA variant a concrete class; its conventions sit in kRows.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::aonia {

using table::MarketIndex;
class AONIAIndex final : public table::TabledRateIndex<MarketIndex::AONIA> {};

}  // namespace marivel::indices::rateindices::aonia
