#pragma once
// What a model is calibrated to: a surface or cube of one index, narrowed by expiry and tenor filters, with
// an optional strike rule at which the consumers value every selected instrument.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/marketdatahandling/constructedelementstore.hpp"
#include "indices/marketindex.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::modelcalibration {

using indices::marketindex::MarketIndex;
using time::period::Period;
using volatilityindexing::Strike;

// The constructed surface of an index.
struct SurfaceSource {
    MarketIndex market_index;
    template <class V>
    static void describe(V& v) {
        v.record("Surface");
        v.deny_unknown_fields();
        v.field("market_index", &SurfaceSource::market_index);
    }
    friend bool operator==(const SurfaceSource&, const SurfaceSource&) = default;
};

// The constructed cube of an index.
struct CubeSource {
    MarketIndex market_index;
    template <class V>
    static void describe(V& v) {
        v.record("Cube");
        v.deny_unknown_fields();
        v.field("market_index", &CubeSource::market_index);
    }
    friend bool operator==(const CubeSource&, const CubeSource&) = default;
};

struct CalibrationSource {
    std::variant<SurfaceSource, CubeSource> value;

    static CalibrationSource surface(MarketIndex index) { return {SurfaceSource{std::move(index)}}; }
    static CalibrationSource cube(MarketIndex index) { return {CubeSource{std::move(index)}}; }
    bool is_cube() const { return value.index() == 1; }
    const MarketIndex& market_index() const {
        return is_cube() ? std::get<1>(value).market_index : std::get<0>(value).market_index;
    }
    // Surface { market_index: SOFR }
    std::string debug() const;

    template <class V>
    static void describe(V& v) {
        v.tagged("CalibrationSource", &CalibrationSource::value, {"Surface", "Cube"});
    }
    friend bool operator==(const CalibrationSource&, const CalibrationSource&) = default;
};

// Absent lists filter nothing; a present but empty list keeps nothing. Periods match exactly (12M is not 1Y).
struct CalibrationBasket {
    std::optional<std::vector<Period>> expiries;
    std::optional<std::vector<Period>> tenors;
    std::optional<Strike> strike;

    std::string debug() const;

    template <class V>
    static void describe(V& v) {
        v.record("CalibrationBasket");
        v.deny_unknown_fields();
        v.field("expiries", &CalibrationBasket::expiries, {.defaulted = true});
        v.field("tenors", &CalibrationBasket::tenors, {.defaulted = true});
        v.field("strike", &CalibrationBasket::strike, {.defaulted = true});
    }
    friend bool operator==(const CalibrationBasket&, const CalibrationBasket&) = default;
};

struct ModelCalibrationConfiguration {
    CalibrationSource source;
    CalibrationBasket calibration_basket;

    // The quote identifiers of the selected instruments, in the source element's order. Reads the store only.
    Result<std::vector<std::string>> resolve_instrument_ids(
        const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store) const;

    std::string debug() const;

    template <class V>
    static void describe(V& v) {
        v.record("ModelCalibrationConfiguration");
        v.deny_unknown_fields();
        v.field("source", &ModelCalibrationConfiguration::source);
        v.field("calibration_basket", &ModelCalibrationConfiguration::calibration_basket, {.defaulted = true});
    }
    friend bool operator==(const ModelCalibrationConfiguration&, const ModelCalibrationConfiguration&) = default;
};

}  // namespace marivel::volatility::modelcalibration

// Dict-form codecs, compiled once in modelcalibration.cpp.
MV_SERIAL_EXTERN(marivel::volatility::modelcalibration::SurfaceSource);
MV_SERIAL_EXTERN(marivel::volatility::modelcalibration::CubeSource);
MV_SERIAL_EXTERN(marivel::volatility::modelcalibration::CalibrationSource);
MV_SERIAL_EXTERN(marivel::volatility::modelcalibration::CalibrationBasket);
MV_SERIAL_EXTERN(marivel::volatility::modelcalibration::ModelCalibrationConfiguration);
