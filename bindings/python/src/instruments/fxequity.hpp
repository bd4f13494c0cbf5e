/*
 * Holds the terms of four products as plain value structs, each of which lists its own members to
 * a visitor through `describe`. The visitor receives the record name first and then one text name
 * and member pointer per field, so a single listing can serve different walks over the same terms.
 * `build_trade` is overloaded on the terms' type: it takes the terms and the Python trade by const
 * reference and returns the engine trade by value, so one product can be combined with several
 * trades without being changed.
 */
#pragma once
// FX forwards and options, equity forwards and options: their terms and their bridges into the engine. The
// engine trades exist on plain numbers only, so each class has one bridge, `build_trade`.
#include <optional>
#include <string>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/equity/equityeuropeanoption.hpp"
#include "instruments/equity/equityforward.hpp"
#include "instruments/fx/fxeuropeanoption.hpp"
#include "instruments/fx/fxforward.hpp"
#include "instruments/optiontype.hpp"
#include "pricing/extension.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::python::products::fxequity {

// The optional members keep "not given" apart from a given zero: forward_points of 0.0 is a value,
// while nullopt means that none was supplied.
struct FxForwardTerms {
    std::string identifier;
    time::date::Date delivery_date;
    currencies::currency::Currency base_currency;
    currencies::currency::Currency quote_currency;
    // The struct accepts forward_price and forward_points in any combination, both or neither
    // included; nothing at this level compares the two.
    std::optional<double> forward_price;
    std::optional<double> forward_points;
    std::optional<time::daycounter::DayCounter> day_counter;  // unset: the engine forward takes Actual360
    std::optional<time::date::Date> fixing_date;
    std::optional<currencies::currency::Currency> settlement_currency;

    // A member added to the struct must be added here as well, otherwise a visitor never sees it.
    // V can be any type with `record` and `field`, since the binding to it happens at compile
    // time.
    template <class V>
    static void describe(V& v) {
        v.record("FxForward");
        v.field("identifier", &FxForwardTerms::identifier);
        v.field("delivery_date", &FxForwardTerms::delivery_date);
        v.field("base_currency", &FxForwardTerms::base_currency);
        v.field("quote_currency", &FxForwardTerms::quote_currency);
        v.field("forward_price", &FxForwardTerms::forward_price);
        v.field("forward_points", &FxForwardTerms::forward_points);
        v.field("day_counter", &FxForwardTerms::day_counter);
        v.field("fixing_date", &FxForwardTerms::fixing_date);
        v.field("settlement_currency", &FxForwardTerms::settlement_currency);
    }
};

// Unlike the forward, this struct has no optional members, so an unset term cannot be told from
// its default: a strike of 0.0 may be either.
struct FxOptionTerms {
    std::string identifier;
    time::date::Date expiry_date;
    double strike = 0.0;
    ::marivel::instruments::optiontype::OptionType option_type = ::marivel::instruments::optiontype::OptionType::Call;
    currencies::currency::Currency base_currency;
    currencies::currency::Currency quote_currency;

    template <class V>
    static void describe(V& v) {
        v.record("FxOption");
        v.field("identifier", &FxOptionTerms::identifier);
        v.field("expiry_date", &FxOptionTerms::expiry_date);
        v.field("strike", &FxOptionTerms::strike);
        v.field("option_type", &FxOptionTerms::option_type);
        v.field("base_currency", &FxOptionTerms::base_currency);
        v.field("quote_currency", &FxOptionTerms::quote_currency);
    }
};

// The underlying is named by a market index, and the currency is a separate member that is not
// derived from that index here.
struct EquityForwardTerms {
    std::string identifier;
    indices::marketindex::MarketIndex market_index;
    time::date::Date delivery_date;
    double strike = 0.0;
    currencies::currency::Currency currency;
    // The default sits in the struct itself, so this day counter always has a value, whereas the
    // one in FxForwardTerms may be unset.
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;

    template <class V>
    static void describe(V& v) {
        v.record("EquityForward");
        v.field("identifier", &EquityForwardTerms::identifier);
        v.field("market_index", &EquityForwardTerms::market_index);
        v.field("delivery_date", &EquityForwardTerms::delivery_date);
        v.field("strike", &EquityForwardTerms::strike);
        v.field("currency", &EquityForwardTerms::currency);
        v.field("day_counter", &EquityForwardTerms::day_counter);
    }
};

// There is no currency member here, in contrast to EquityForwardTerms, so code shared between the
// two cannot rely on one.
struct EquityOptionTerms {
    std::string identifier;
    indices::marketindex::MarketIndex market_index;
    time::date::Date expiry_date;
    // A Strike object rather than the bare double of FxOptionTerms, so the two option structs
    // cannot share code that reads the strike as a number.
    volatility::volatilityindexing::Strike strike;
    ::marivel::instruments::optiontype::OptionType option_type = ::marivel::instruments::optiontype::OptionType::Call;

    template <class V>
    static void describe(V& v) {
        v.record("EquityOption");
        v.field("identifier", &EquityOptionTerms::identifier);
        v.field("market_index", &EquityOptionTerms::market_index);
        v.field("expiry_date", &EquityOptionTerms::expiry_date);
        v.field("strike", &EquityOptionTerms::strike);
        v.field("option_type", &EquityOptionTerms::option_type);
    }
};

// Each returns the Python class of one product. A nanobind handle owns no reference, so callers
// must not release what they get.
nanobind::handle fx_forward_type();
nanobind::handle fx_option_type();
nanobind::handle equity_forward_type();
nanobind::handle equity_option_type();

// The engine trades; each raises the engine error (through mv_err) when the terms cannot be built. The
// amount is the Trade's notional, 1.0 without one.
::marivel::instruments::fx::fxforward::FxForwardTrade build_trade(const FxForwardTerms& terms,
                                                                  const pricing::extension::PyTrade& trade);
::marivel::instruments::fx::fxeuropeanoption::FxEuropeanOptionTrade build_trade(const FxOptionTerms& terms,
                                                                                const pricing::extension::PyTrade& trade);
::marivel::instruments::equity::equityforward::EquityForwardTrade build_trade(const EquityForwardTerms& terms,
                                                                              const pricing::extension::PyTrade& trade);
::marivel::instruments::equity::equityeuropeanoption::EquityEuropeanOptionTrade build_trade(
    const EquityOptionTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::fxequity
