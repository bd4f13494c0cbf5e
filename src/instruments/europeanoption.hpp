#pragma once
// What the European FX and equity options share: the option's own terms, and their makers' terms.
#include <string>

#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/optiontype.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/period.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::instruments::europeanoption {

struct EuropeanOptionTerms {
    volatility::volatilityindexing::Strike strike;
    std::string identifier_;
    indices::marketindex::MarketIndex market_index;
    time::date::Date expiry_date;
    optiontype::OptionType option_type = optiontype::OptionType::Call;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;

    std::string identifier() const { return identifier_; }
};

}  // namespace marivel::instruments::europeanoption

// The maker terms of the option's own terms but the market index, which each option takes its own way.
#define MV_EUROPEAN_OPTION_MAKER_TERMS(Maker)                                               \
    MV_MAKER_TERM(Maker, ::marivel::volatility::volatilityindexing::Strike, strike)         \
    MV_MAKER_TERM(Maker, std::string, identifier)                                           \
    MV_MAKER_TERM(Maker, ::marivel::time::period::Period, expiry_tenor)                     \
    MV_MAKER_TERM(Maker, ::marivel::time::date::Date, expiry_date)                          \
    MV_MAKER_TERM(Maker, ::marivel::instruments::optiontype::OptionType, option_type)       \
    MV_MAKER_TERM(Maker, ::marivel::time::daycounter::DayCounter, day_counter)
