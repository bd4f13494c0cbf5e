/*
 * Gives each of the five BKBM tenors a concrete class over its table row. Unlike BBSW, nothing
 * here overrides swap_conventions, and all five rows carry a semiannual fixed leg.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::bkbm {

using table::MarketIndex;
class BKBM1mIndex final : public table::TabledRateIndex<MarketIndex::BKBM1m> {};
class BKBM2mIndex final : public table::TabledRateIndex<MarketIndex::BKBM2m> {};
class BKBM3mIndex final : public table::TabledRateIndex<MarketIndex::BKBM3m> {};
class BKBM4mIndex final : public table::TabledRateIndex<MarketIndex::BKBM4m> {};
class BKBM6mIndex final : public table::TabledRateIndex<MarketIndex::BKBM6m> {};

}  // namespace marivel::indices::rateindices::bkbm
