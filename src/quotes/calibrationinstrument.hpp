#pragma once
// A quote resolved for a curve bootstrap: the quote as the source stored it, the instrument it builds,
// its value at the chosen level and the pillar date by which the curve orders its instruments.
#include <memory>
#include <string>

#include "quotes/quote.hpp"
#include "time/date.hpp"

namespace marivel::quotes::quote {
class CalibrationInstrumentType;
}

namespace marivel::quotes::calibrationinstrument {

using quote::CalibrationInstrumentType;
using quote::Level;
using quote::Quote;
using time::date::Date;

struct CalibrationInstrument {
    Quote quote;
    // Never changed once built, so copies share it.
    std::shared_ptr<const CalibrationInstrumentType> instrument;
    double value = 0.0;
    Date pillar_date;
    Level level = Level::Mid;

    // The stored identifier (it may differ in letter case from the configured one).
    const std::string& pillar_label() const { return quote.details.identifier; }
};

}  // namespace marivel::quotes::calibrationinstrument
