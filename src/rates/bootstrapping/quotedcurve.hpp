#pragma once
// A curve given directly by its quotes, one node per quote: discount factors or zero rates at dated or
// tenor pillars. `resolve` recognises and checks such a quote list; `construct` makes the pricing curve
// and the snapshot later bootstraps read.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/elements/curveelement.hpp"
#include "quotes/quote.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::curveconfiguration {
struct CurveConfiguration;
}

namespace marivel::rates::bootstrapping::quotedcurve {

using bootstrappedcurve::BootstrappedCurve;
using core::elements::curveelement::ADCurveElement;
using curveconfiguration::CurveConfiguration;
using interestrate::RateDefinition;
using quotes::quote::Level;
using quotes::quote::Quote;
using time::date::Date;

struct QuotedCurve {
    std::vector<Date> dates;           // strictly increasing, the first on or after the reference date
    std::vector<double> values;        // discount factors or zero rates, parallel to dates
    std::vector<std::string> labels;   // the stored quote identifiers, parallel to dates
    std::optional<RateDefinition> rate_definition;  // zero rates only

    bool is_zero_rate() const { return rate_definition.has_value(); }

    // None when no quote is a discount factor or a zero rate (the curve is bootstrapped instead).
    static Result<std::optional<QuotedCurve>> resolve(const std::vector<Quote>& quotes, Date reference_date,
                                                      Level level, const CurveConfiguration& config);

    // The differentiable pricing curve and its plain snapshot; `config` must be resolved.
    static Result<std::pair<std::unique_ptr<ADCurveElement>, BootstrappedCurve>> construct(
        const QuotedCurve& curve, const CurveConfiguration& config);

    friend bool operator==(const QuotedCurve&, const QuotedCurve&) = default;
};

}  // namespace marivel::rates::bootstrapping::quotedcurve
