/*
 * Gives the two daily SOFR variants and the four term tenors concrete classes over their table
 * rows. The SOFR and SOFRCompounded rows agree in all but kind and name; the term rows have
 * semiannual fixed legs.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::sofr {

using table::MarketIndex;
class SOFRIndex final : public table::TabledRateIndex<MarketIndex::SOFR> {};
class SOFRCompoundedIndex final : public table::TabledRateIndex<MarketIndex::SOFRCompounded> {};
class TermSOFR1mIndex final : public table::TabledRateIndex<MarketIndex::TermSOFR1m> {};
class TermSOFR3mIndex final : public table::TabledRateIndex<MarketIndex::TermSOFR3m> {};
class TermSOFR6mIndex final : public table::TabledRateIndex<MarketIndex::TermSOFR6m> {};
class TermSOFR12mIndex final : public table::TabledRateIndex<MarketIndex::TermSOFR12m> {};

}  // namespace marivel::indices::rateindices::sofr
