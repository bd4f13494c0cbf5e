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
    // d volatility / d key at the date and key, in plain numbers: the smile's slope where the lookup reads it.
    virtual Result<double> smile_slope_from_date(time::date::Date date, double key) const = 0;
    virtual volatilityindexing::VolatilityType volatility_type() const = 0;
    virtual const indices::marketindex::MarketIndex& market_index() const = 0;
    virtual time::date::Date reference_date() const = 0;
    virtual volatilityindexing::SmileType smile_type() const = 0;
    // Whether the smile keys are strike levels or offsets from the at-the-money level.
    virtual volatilityindexing::KeyKind key_kind() const = 0;
    // The quote identifiers of the surface's nodes, when it was given them.
    virtual std::optional<std::vector<std::string>> calibration_instrument_ids() const = 0;
};

// The key of `volatilityindexing::reading_key` as a number that moves with the at-the-money level: on offsets
// K - F with the strike level K held fixed, for ATM and relative strikes (K set from today's forward) as for
// absolute ones. Levels give constants. The value has the plain function's bits.
ad::dual::Dual reading_key(volatilityindexing::KeyKind kind, const volatilityindexing::Strike& rule, double strike,
                           const ad::dual::Dual& atm, volatilityindexing::OffsetRule offsets);

// The volatility at a key that may move with the market: the node volatilities' sensitivities and, through the
// smile's slope there, the key's own. A key without a tape node reads exactly as `volatility_from_date(date,
// key.value())`; with one, the value keeps those bits.
Result<ad::dual::Dual> volatility_from_date(const VolatilitySurface& surface, time::date::Date date,
                                            const ad::dual::Dual& key);

}  // namespace marivel::volatility::volatilitysurface
