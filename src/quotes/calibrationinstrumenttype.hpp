#pragma once
// The instrument a quote builds for calibration, and its pillar date.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quotes/quote.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::quotes::quote {

class CalibrationInstrumentType {
public:
    enum class Kind : std::uint8_t {
        FixedRateDeposit, FixedRateBond, OIS, Swap, BasisSwap, RateFutures, FxForward,
        FixFloatCrossCurrencySwap, FloatFloatCrossCurrencySwap, EquityCall, EquityPut, FxCall, FxPut,
        CapFloor, CapletFloorlet, EuropeanSwaption
    };
    static constexpr std::size_t kind_count = 16;
    static std::string_view kind_name(Kind k);

    Kind kind() const { return kind_; }

    // "CalibrationInstrumentType::OIS"; the instrument itself is not printed.
    std::string debug_string() const;

    // The date the instrument calibrates at.
    Result<time::date::Date> pillar_date() const;

private:
    Kind kind_ = Kind::FixedRateDeposit;
};

}  // namespace marivel::quotes::quote
