#include "quotes/calibrationinstrumenttype.hpp"

#include "utils/format.hpp"

namespace marivel::quotes::quote {

namespace {
constexpr std::array<std::string_view, CalibrationInstrumentType::kind_count> kKindNames = {
    "FixedRateDeposit", "FixedRateBond", "OIS", "Swap", "BasisSwap", "RateFutures", "FxForward",
    "FixFloatCrossCurrencySwap", "FloatFloatCrossCurrencySwap", "EquityCall", "EquityPut", "FxCall", "FxPut",
    "CapFloor", "CapletFloorlet", "EuropeanSwaption"};
}  // namespace

std::string_view CalibrationInstrumentType::kind_name(Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }

std::string CalibrationInstrumentType::debug_string() const {
    return "CalibrationInstrumentType::" + std::string(kind_name(kind_));
}

Result<time::date::Date> CalibrationInstrumentType::pillar_date() const {
    return MVError::not_implemented(format("Pillar date of {} is not available", kind_name(kind_)));
}

Result<CalibrationInstrumentType> Quote::build_instrument(Date reference_date, Level level,
                                                          std::optional<double> fx_spot) const {
    (void)reference_date;
    (void)fx_spot;
    MV_TRY(double value, levels.value(level));
    (void)value;
    switch (details.instrument) {
        case QuoteInstrument::DiscountFactor:
        case QuoteInstrument::ZeroRate:
            return MVError::invalid_value("Direct curve quotes are consumed by CurveConfiguration, not instrument builders");
        case QuoteInstrument::ConvexityAdjustment:
            return MVError::not_implemented(format("Cannot build instrument for {} \u2014 it is a vol / auxiliary quote type",
                                                   name(details.instrument)));
        case QuoteInstrument::Cds:
            return MVError::not_implemented(
                "CDS quotes are consumed by the credit curve bootstrapper, not the calibration-instrument builder");
        default: break;
    }
    return MVError::not_implemented(format("Calibration instruments of {} quotes are not available", name(details.instrument)));
}

Result<Date> Quote::calibration_pillar_date(const CalibrationInstrumentType& instrument) const {
    return instrument.pillar_date();
}

}  // namespace marivel::quotes::quote
