/*
 * Gives the FedFunds variant a concrete class; its row's calendar differs from SOFR's.
 */
#pragma once
#include "indices/rateindices/table.hpp"

namespace marivel::indices::rateindices::fedfunds {

using table::MarketIndex;
class FedFundsIndex final : public table::TabledRateIndex<MarketIndex::FedFunds> {};

}  // namespace marivel::indices::rateindices::fedfunds
