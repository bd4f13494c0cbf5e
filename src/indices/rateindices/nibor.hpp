/*
 * Gives each of the four NIBOR tenors a concrete class over its table row. Apart from kind and
 * name, the rows differ only in frequencies.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::nibor {

using table::MarketIndex;
class NIBOR1mIndex final : public table::TabledRateIndex<MarketIndex::NIBOR1m> {};
class NIBOR3mIndex final : public table::TabledRateIndex<MarketIndex::NIBOR3m> {};
class NIBOR6mIndex final : public table::TabledRateIndex<MarketIndex::NIBOR6m> {};
class NIBOR12mIndex final : public table::TabledRateIndex<MarketIndex::NIBOR12m> {};

}  // namespace marivel::indices::rateindices::nibor
