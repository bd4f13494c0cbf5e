/*
 * Gives each of the seven SHIBOR tenors a concrete class over its table row. The one-day row
 * stands out: its swap settles in 0 days, where the other six settle in 1.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::shibor {

using table::MarketIndex;
class SHIBOR1dIndex final : public table::TabledRateIndex<MarketIndex::SHIBOR1d> {};
class SHIBOR1wIndex final : public table::TabledRateIndex<MarketIndex::SHIBOR1w> {};
class SHIBOR2wIndex final : public table::TabledRateIndex<MarketIndex::SHIBOR2w> {};
class SHIBOR1mIndex final : public table::TabledRateIndex<MarketIndex::SHIBOR1m> {};
class SHIBOR3mIndex final : public table::TabledRateIndex<MarketIndex::SHIBOR3m> {};
class SHIBOR6mIndex final : public table::TabledRateIndex<MarketIndex::SHIBOR6m> {};
class SHIBOR12mIndex final : public table::TabledRateIndex<MarketIndex::SHIBOR12m> {};

}  // namespace marivel::indices::rateindices::shibor
