#pragma once
// The maker of interest-rate futures; one instance serves pricing and calibration.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/rates/ratefutures.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::makeratefutures {

using core::trade::Side;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using ratefutures::RateFutures;
using time::date::Date;
using time::period::Period;

class MakeRateFutures final : public core::makeinstrument::MakeInstrument<RateFutures> {
    MV_MAKER_TERM(MakeRateFutures, double, futures_price)
    MV_MAKER_TERM(MakeRateFutures, double, contract_size)
    MV_MAKER_TERM(MakeRateFutures, std::string, identifier)
    MV_MAKER_TERM(MakeRateFutures, Period, start_tenor)
    MV_MAKER_TERM(MakeRateFutures, Period, end_tenor)
    MV_MAKER_TERM(MakeRateFutures, MarketIndex, market_index)
    MV_MAKER_TERM(MakeRateFutures, RateDefinition, rate_definition)
    MV_MAKER_TERM(MakeRateFutures, Date, start_date)
    MV_MAKER_TERM(MakeRateFutures, Date, end_date)
    MV_MAKER_TERM(MakeRateFutures, Side, side)  // held for the trade; build does not read it

public:
    MakeRateFutures() = default;
    // The index's rate definition is looked up only when none is given.
    Result<RateFutures> build() const override;
};

}  // namespace marivel::instruments::rates::makeratefutures
