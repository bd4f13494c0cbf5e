/*
 * Supplies two non-finite doubles and a simple-interest rate definition, declared inline const so
 * that the header can be included in several source files without duplicate definitions.
 */
#pragma once
// Values shared by the cashflow tests.
#include <limits>

#include "rates/interestrate.hpp"

namespace cashflows_support {

inline const double kInf = std::numeric_limits<double>::infinity();
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const marivel::rates::interestrate::RateDefinition kAct360Simple{
    marivel::time::daycounter::DayCounter::Actual360, marivel::rates::compounding::Compounding::Simple,
    marivel::time::enums::Frequency::Annual};

}  // namespace cashflows_support
