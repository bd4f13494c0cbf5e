#pragma once
// What a requester asks of a market-data provider, and the provider's answer: exactly what was asked for, with
// shared handles on the constructed elements.
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/marketdatahandling/constructedelementstore.hpp"
#include "core/marketdatahandling/marketdatarequests.hpp"
#include "core/pricerconfiguration.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "volatility/modelcalibration.hpp"

namespace marivel::core::marketdatahandling::marketdata {

using marketdatarequests::ConstructedElementRequest;
using marketdatarequests::FixingRequest;
using marketdatarequests::FxRequest;
using pricerconfiguration::InstrumentType;
using pricerconfiguration::PricerConfiguration;

// Five optional parts; an absent part and a present but empty one are answered alike. The builders replace a
// part; a requester adding to one reads it, extends it and sets it again.
struct MarketDataRequest {
    std::optional<std::vector<FixingRequest>> fixings;
    std::optional<std::vector<FxRequest>> fx;
    std::optional<std::vector<ConstructedElementRequest>> constructed_elements;
    std::optional<std::vector<InstrumentType>> pricer_configurations;
    std::optional<volatility::modelcalibration::ModelCalibrationConfiguration> calibration;

    MarketDataRequest with_fixings_request(std::vector<FixingRequest> r) && {
        fixings = std::move(r);
        return std::move(*this);
    }
    MarketDataRequest with_fx_request(std::vector<FxRequest> r) && {
        fx = std::move(r);
        return std::move(*this);
    }
    MarketDataRequest with_constructed_elements_request(std::vector<ConstructedElementRequest> r) && {
        constructed_elements = std::move(r);
        return std::move(*this);
    }
    MarketDataRequest with_pricer_configuration_request(std::vector<InstrumentType> r) && {
        pricer_configurations = std::move(r);
        return std::move(*this);
    }
    MarketDataRequest with_calibration_request(volatility::modelcalibration::ModelCalibrationConfiguration c) && {
        calibration = std::move(c);
        return std::move(*this);
    }

    friend bool operator==(const MarketDataRequest&, const MarketDataRequest&) = default;
};

struct MarketData {
    // One shared handle on each requested element, under its index.
    constructedelementstore::ConstructedElementStore elements;
    // The requested fixings by index, in date order.
    std::unordered_map<indices::marketindex::MarketIndex, std::map<time::date::Date, double>> fixings;
    // The context's FX store when an FX request needs one, else an empty store.
    std::optional<quotes::fxstore::FxStore> fx;
    // The requested pricer configurations.
    std::unordered_map<InstrumentType, PricerConfiguration> pricer_configurations;
    // The calibration instruments' quotes, present only when a calibration was requested.
    std::optional<quotes::quotestore::QuoteStore> quotes;
    currencies::currency::Currency base_currency;
    quotes::quote::Level quote_level = quotes::quote::Level::Mid;
    // The context's fixing policy: stored fixings serve observations before the evaluation date.
    bool anchor_fixings = true;

    MarketData with_pricer_configurations(std::unordered_map<InstrumentType, PricerConfiguration> map) && {
        pricer_configurations = std::move(map);
        return std::move(*this);
    }
};

// The one source of market data pricers see.
class MarketDataProvider {
public:
    virtual ~MarketDataProvider() = default;
    // True: stored fixings serve observations strictly before the evaluation date, later ones are projected;
    // false: every observation is projected.
    virtual bool anchor_fixings() const = 0;
    // The answer, after constructing what is missing.
    virtual Result<MarketData> handle_request(const MarketDataRequest& request) const = 0;
    virtual time::date::Date evaluation_date() const = 0;

protected:
    MarketDataProvider() = default;
    MarketDataProvider(const MarketDataProvider&) = default;
    MarketDataProvider& operator=(const MarketDataProvider&) = default;
};

}  // namespace marivel::core::marketdatahandling::marketdata
