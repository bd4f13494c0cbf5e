#pragma once
// The instrument a quote builds for calibration (curve bootstraps and model calibrations), and its pillar
// date. Every instrument is on plain numbers, with notional 1 and the quote's identifier.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "instruments/equity/equityeuropeanoption.hpp"
#include "instruments/fixedincome/fixedratebond.hpp"
#include "instruments/fixedincome/fixedratedeposit.hpp"
#include "instruments/fx/fxeuropeanoption.hpp"
#include "instruments/fx/fxforward.hpp"
#include "instruments/rates/basisswap.hpp"
#include "instruments/rates/capfloor.hpp"
#include "instruments/rates/capletfloorlet.hpp"
#include "instruments/rates/crosscurrencyswap.hpp"
#include "instruments/rates/europeanswaption.hpp"
#include "instruments/rates/overnightindexswap.hpp"
#include "instruments/rates/ratefutures.hpp"
#include "instruments/rates/swap.hpp"
#include "quotes/quote.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::quotes::quote {

struct BondCalibration {
    BondCalibrationStrategy strategy;
    instruments::fixedincome::fixedratebond::FixedRateBond<double> bond;
};
struct FxForwardCalibration {
    FxForwardCalibrationStrategy strategy;
    instruments::fx::fxforward::FxForward forward;
};

class CalibrationInstrumentType {
public:
    enum class Kind : std::uint8_t {
        FixedRateDeposit, FixedRateBond, OIS, Swap, BasisSwap, RateFutures, FxForward,
        FixFloatCrossCurrencySwap, FloatFloatCrossCurrencySwap, EquityCall, EquityPut, FxCall, FxPut,
        CapFloor, CapletFloorlet, EuropeanSwaption
    };
    static constexpr std::size_t kind_count = 16;
    static std::string_view kind_name(Kind k);

    // One alternative per kind, in kind order (calls and puts share their option type).
    using Variant = std::variant<
        instruments::fixedincome::fixedratedeposit::FixedRateDeposit<double>, BondCalibration,
        instruments::rates::overnightindexswap::OvernightIndexSwap, instruments::rates::swap::Swap<double>,
        instruments::rates::basisswap::BasisSwap<double>, instruments::rates::ratefutures::RateFutures,
        FxForwardCalibration, instruments::rates::crosscurrencyswap::FixFloatCrossCurrencySwap<double>,
        instruments::rates::crosscurrencyswap::FloatFloatCrossCurrencySwap<double>,
        instruments::equity::equityeuropeanoption::EquityEuropeanOption,
        instruments::equity::equityeuropeanoption::EquityEuropeanOption,
        instruments::fx::fxeuropeanoption::FxEuropeanOption, instruments::fx::fxeuropeanoption::FxEuropeanOption,
        instruments::rates::capfloor::CapFloor, instruments::rates::capletfloorlet::CapletFloorlet,
        instruments::rates::europeanswaption::EuropeanSwaption<double>>;

    template <Kind K, class... A>
    static CalibrationInstrumentType make(A&&... args) {
        CalibrationInstrumentType t;
        t.value_.template emplace<static_cast<std::size_t>(K)>(std::forward<A>(args)...);
        return t;
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& value() const { return value_; }
    // The instrument of kind K, or null.
    template <Kind K>
    const auto* get_if() const { return std::get_if<static_cast<std::size_t>(K)>(&value_); }

    // "CalibrationInstrumentType::OIS"; the instrument itself is not printed.
    std::string debug_string() const;

    // The date the instrument calibrates at.
    Result<time::date::Date> pillar_date() const;

    // Puts another quote value in, making the instrument what its quote builds at that value, for the kinds
    // whose structure the value does not touch (swaps and overnight-index swaps: only their fixed rate moves).
    // False, with nothing changed, for other kinds and for a value the makers refuse.
    bool set_quote_value(double value);

private:
    CalibrationInstrumentType() = default;
    Variant value_;
};

}  // namespace marivel::quotes::quote
