#pragma once
// What a constructed volatility surface answers: volatilities by expiry and smile key, and what it is.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::volatilitysurface {

class VolatilitySurface {
public:
    virtual ~VolatilitySurface() = default;
    virtual Result<ad::dual::Dual> volatility_from_date(time::date::Date date, double key) const = 0;
    virtual Result<ad::dual::Dual> volatility_from_period(const time::period::Period& expiry, double key) const = 0;
    virtual volatilityindexing::VolatilityType volatility_type() const = 0;
    virtual const indices::marketindex::MarketIndex& market_index() const = 0;
    virtual time::date::Date reference_date() const = 0;
    virtual volatilityindexing::SmileType smile_type() const = 0;
    // Whether the smile keys are strike levels or offsets from the at-the-money level.
    virtual volatilityindexing::KeyKind key_kind() const = 0;
    // The quote identifiers of the surface's nodes, when it was given them.
    virtual std::optional<std::vector<std::string>> calibration_instrument_ids() const = 0;
};

}  // namespace marivel::volatility::volatilitysurface
