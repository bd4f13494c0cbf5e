#pragma once
// The market data a pricer holds while it serves requests: the provider's answer, with getters that fail in the
// same words for every pricer. A pricer's own state may redefine any operation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "indices/fxpair.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::core::pricerstate {

using elements::curveelement::CreditCurveElement;
using elements::curveelement::DiscountCurveElement;
using elements::curveelement::DividendCurveElement;
using elements::volatilitysurfaceelement::VolatilitySurfaceElement;
using indices::marketindex::MarketIndex;
using marketdatahandling::marketdata::MarketData;

class PricerState {
public:
    PricerState() = default;
    explicit PricerState(MarketData answer) : market_data_(std::move(answer)) {}
    virtual ~PricerState() = default;

    // The provider's answer; the elements it holds stay valid while the state keeps it.
    void set_market_data(MarketData answer) { market_data_ = std::move(answer); }
    const std::optional<MarketData>& market_data() const { return market_data_; }

    // Borrowed from the answer: valid as long as the state and its answer are unchanged.
    virtual Result<const DiscountCurveElement*> get_discount_curve_element(const MarketIndex& index) const;
    virtual Result<const DividendCurveElement*> get_dividend_curve_element(const MarketIndex& index) const;
    virtual Result<const CreditCurveElement*> get_credit_curve_element(const MarketIndex& index) const;
    virtual Result<const VolatilitySurfaceElement*> get_volatility_surface_element(const MarketIndex& index) const;
    // The pair's surface, and whether it is stored for the inverted pair (the caller turns it to its side).
    virtual Result<std::pair<VolatilitySurfaceElement, bool>> get_fx_volatility_surface(
        const indices::fxpair::FxPair& pair) const;
    virtual Result<double> get_fixing(const MarketIndex& index, time::date::Date date) const;
    virtual Result<ad::dual::Dual> get_exchange_rate(currencies::currency::Currency base,
                                                     currencies::currency::Currency quote) const;
    // ("USD/EUR", adjoint) for every rate of the answer's FX store, as the last backward sweep left them.
    virtual Result<std::vector<std::pair<std::string, double>>> get_fx_sensitivities() const;
    // The answer's discount, dividend and credit curves and surfaces, then its FX rates, as fresh tape inputs.
    virtual Status put_pillars_on_tape();

protected:
    PricerState(const PricerState&) = default;
    PricerState(PricerState&&) = default;
    PricerState& operator=(const PricerState&) = default;
    PricerState& operator=(PricerState&&) = default;

    std::optional<MarketData> market_data_;
};

}  // namespace marivel::core::pricerstate
