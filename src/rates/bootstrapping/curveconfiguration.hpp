#pragma once
// How one interest-rate curve is built: from quote identifiers, or as the composite of two other curves;
// with the state of its last resolution against a quote source.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "indices/marketindex.hpp"
#include "math/interpolation/interpolator.hpp"
#include "quotes/calibrationinstrument.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "rates/bootstrapping/bootstrapdiscountpolicy.hpp"
#include "rates/bootstrapping/quotedcurve.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::rates::bootstrapping::curveconfiguration {

using bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using indices::marketindex::MarketIndex;
using math::interpolation::interpolator::Interpolator;
using quotedcurve::QuotedCurve;
using quotes::calibrationinstrument::CalibrationInstrument;
using quotes::quote::Level;
using quotes::quoteselector::QuoteSelector;
using time::date::Date;
using time::daycounter::DayCounter;

// What resolving a curve to calibration instruments built that its quotes' values do not change: for each
// quote, its details, the instrument as built and its pillar date, with the reference date, level and FX spot
// the build read. The instruments are copies that no bootstrap prices (none of their coupons is ever fixed).
// Never changed once made, so whoever holds it may share it.
struct CalibrationStructure {
    struct Entry {
        quotes::quote::QuoteDetails details;
        std::shared_ptr<const quotes::quote::CalibrationInstrumentType> instrument;
        Date pillar_date;
    };
    Date reference_date;
    Level level = Level::Mid;
    std::optional<double> fx_spot;
    std::vector<Entry> entries;
};

struct CurveConfiguration {
    MarketIndex market_index;
    std::optional<MarketIndex> base_index;
    std::optional<MarketIndex> spread_index;
    DayCounter day_counter = DayCounter::Actual360;
    Interpolator interpolator = Interpolator::LogLinear;
    bool enable_extrapolation = true;
    std::vector<std::string> quotes;

    // Resolution state: never read or written by the dict forms.
    std::optional<std::vector<CalibrationInstrument>> calibration_instruments;  // sorted by pillar date
    std::optional<QuotedCurve> quoted_curve;
    std::optional<Date> reference_date;
    std::optional<double> fx_spot;  // the FX spot of the last resolution

    // The curve of `market_index` as the combination of two other curves; checked on resolution.
    static CurveConfiguration composite(MarketIndex market_index, MarketIndex base_index, MarketIndex spread_index);

    bool is_composite() const { return base_index.has_value() && spread_index.has_value(); }

    // A plain quote-based curve or a well-formed composite.
    Status validate_definition() const;

    // Fixes the configuration against the quotes of `selector` at `level`. A failure leaves it unresolved
    // (with the selector's reference date). The FX spot goes to the cross-currency instrument builders.
    // With a structure from an earlier resolution of this configuration, a quote whose details it holds at the
    // same reference date, level and FX spot only has its value put in an instrument copied from it: the
    // schedules and dates are not made again. The result is the same either way.
    Status resolve(const QuoteSelector& selector, Level level, std::optional<double> fx_spot,
                   const CalibrationStructure* structure = nullptr);

    // The structure of the current resolution, with copies of its instruments: taken before a bootstrap fixes
    // their coupons. None unless resolved to calibration instruments; cancelled() when the run is stopped
    // while instruments of millions of coupons are copied.
    Result<std::optional<CalibrationStructure>> structure() const;

    // The indices whose curves must exist before this one, the curve's own index first, each once, in
    // the order the instruments name them.
    Result<std::vector<MarketIndex>> dependencies(const BootstrapDiscountPolicy& policy) const;

    // The stored identifiers of the calibration instruments, in their order; empty when unresolved.
    std::vector<std::string> pillar_labels() const;
    // The cashflows of the calibration instruments' legs (none unresolved): a resolution of millions of them
    // is freed on a thread of its own once done with.
    std::size_t cashflow_count() const;

    // The seven user fields; base and spread indices are left out when absent. Unknown keys are refused.
    template <class V>
    static void describe(V& v) {
        using C = CurveConfiguration;
        v.record("CurveConfiguration");
        v.deny_unknown_fields();
        v.report_unknown_field_at_key();
        v.field("market_index", &C::market_index);
        v.field("base_index", &C::base_index, {.defaulted = true, .skip_if_none = true});
        v.field("spread_index", &C::spread_index, {.defaulted = true, .skip_if_none = true});
        v.field("day_counter", &C::day_counter, {.defaulted = true});
        v.field("interpolator", &C::interpolator, {.defaulted = true});
        v.field("enable_extrapolation", &C::enable_extrapolation, {.defaulted = true});
        v.field("quotes", &C::quotes, {.defaulted = true});
    }
};

}  // namespace marivel::rates::bootstrapping::curveconfiguration

// Dict-form codec, compiled once in curveconfiguration.cpp.
MV_SERIAL_EXTERN(marivel::rates::bootstrapping::curveconfiguration::CurveConfiguration);
