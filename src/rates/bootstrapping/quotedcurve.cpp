/*
 * Builds a curve straight from quoted values, with no solver. `resolve` passes the quotes through
 * checks, sorts them by date and splits them into parallel arrays, and whether a rate definition
 * is present records which family they are. `construct` trusts that order and does not check it
 * again. It branches on the rate definition and returns two curves over the same nodes: one in
 * Dual numbers for pricing, owned by the caller, and one plain snapshot. Both steps must use the
 * same reference date and day counter, or the order of pillars checked in the first need not hold
 * in the second.
 */
#include "rates/bootstrapping/quotedcurve.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "rates/bootstrapping/curveconfiguration.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"
#include "utils/format.hpp"

namespace marivel::rates::bootstrapping::quotedcurve {

using ad::dual::Dual;
using quotes::quote::QuoteInstrument;
using yieldtermstructure::discounttermstructure::DiscountTermStructure;
using yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure;

namespace {

bool is_direct(QuoteInstrument k) { return k == QuoteInstrument::DiscountFactor || k == QuoteInstrument::ZeroRate; }

// The conventions a zero-rate quote is read under: its own, else the configuration's day counter and
// continuous annual compounding.
RateDefinition zero_definition(const quotes::quote::QuoteDetails& d, const CurveConfiguration& config) {
    // Each convention falls back on its own: a quote that states only its compounding still takes
    // the configuration's day counter and an annual frequency. Two quotes therefore agree when
    // their filled-in definitions agree, even if one spells out a default and the other leaves it
    // unset.
    return RateDefinition{d.day_counter.value_or(config.day_counter),
                          d.compounding.value_or(rates::compounding::Compounding::Continuous),
                          d.frequency.value_or(time::enums::Frequency::Annual)};
}

// Keeps a quote's date, value and identifier together so that sorting cannot separate them.
struct Node {
    Date date;
    double value;
    std::string label;
};

}  // namespace

Result<std::optional<QuotedCurve>> QuotedCurve::resolve(const std::vector<Quote>& quotes, Date reference_date,
                                                        Level level, const CurveConfiguration& config) {
    // An empty list also returns here, since none_of is true over nothing, and that makes the call
    // to front() below valid.
    if (std::none_of(quotes.begin(), quotes.end(), [](const Quote& q) { return is_direct(q.details.instrument); }))
        return std::optional<QuotedCurve>();

    const auto& first = quotes.front().details;
    const QuoteInstrument family = first.instrument;
    const bool zero = family == QuoteInstrument::ZeroRate;
    std::optional<RateDefinition> definition;
    // Stays empty for discount factors; the comparison in the loop dereferences it only behind the
    // `zero` test.
    if (zero) definition = zero_definition(first, config);

    std::vector<Node> nodes;
    nodes.reserve(quotes.size());
    for (const Quote& q : quotes) {
        const auto& d = q.details;
        // A calibration quote first and a direct one later also ends here: one family per curve.
        if (d.instrument != family || d.currency != first.currency ||
            (zero && zero_definition(d, config) != *definition))
            return MVError::invalid_value(
                format("Curve {} requires one direct quote family with matching currency and rate conventions",
                       config.market_index));
        // A quote without a market index is refused just like one that names another curve.
        if (!d.market_index || !(*d.market_index == config.market_index))
            return MVError::invalid_value(
                format("Direct quote '{}' does not match curve index {}", d.identifier, config.market_index));
        Date date;
        // An explicit maturity wins when a quote carries both. A tenor is counted from the
        // reference date with no calendar passed, and a failed addition ends the resolution.
        if (d.maturity) {
            date = *d.maturity;
        } else if (d.tenor) {
            MV_TRY(date, reference_date.checked_add_period(*d.tenor));
        } else {
            return MVError::value_not_set(format("Pillar for quote '{}'", d.identifier));
        }
        auto value = q.levels.value(level);
        if (!value)
            return std::move(value).error().context(
                format("reading {} direct curve quote '{}'", quotes::quote::name(level), d.identifier));
        // Zero rates may be nil or negative, so -0.005 passes, while a discount factor of 0 is
        // refused. The finite test is needed for NaN, which the comparison with 0.0 would let
        // through.
        if (!std::isfinite(*value) || (!zero && *value <= 0.0))
            return MVError::invalid_value(
                       format("Direct quote '{}' must be finite; discount factors must be positive", d.identifier))
                .context(format("quote '{}' of curve {} has {} {}", d.identifier, config.market_index,
                                level == quotes::quote::Level::Mid   ? "mid"
                                : level == quotes::quote::Level::Bid ? "bid"
                                                                     : "ask",
                                *value));
        // `construct` puts its own node of exactly 1 at the reference date and drops the quote's
        // value, so a factor such as 0.999 would otherwise be lost without notice.
        if (!zero && date == reference_date && std::abs(*value - 1.0) > 1e-12)
            return MVError::invalid_value(format("Reference-date discount factor '{}' must equal 1", d.identifier));
        nodes.push_back(Node{date, *value, d.identifier});
    }

    // Quotes may come in any order. Once they are sorted, duplicates are neighbours and one pass
    // finds them.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.date < b.date; });
    // Two quotes on one date are refused even if their values agree, for example a 1Y tenor that
    // lands on another quote's explicit maturity.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].date < reference_date || (i > 0 && !(nodes[i - 1].date < nodes[i].date)))
            return MVError::invalid_value("Direct curve pillars must be distinct dates on or after the reference date");
    }
    // Distinct dates do not ensure distinct times: under 30E/360 the 30th and 31st of a month give
    // the same year fraction, which would leave an interpolation interval of zero width.
    bool future = false;
    double previous = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const double t = time::daycounter::year_fraction(config.day_counter, reference_date, nodes[i].date);
        // The negated comparison also catches a NaN time from the second node on; the finite test
        // covers the first.
        if ((i > 0 && !(t > previous)) || !std::isfinite(t))
            return MVError::invalid_value(
                "Direct curve pillar times must increase and discount curves need a future pillar");
        future = future || t > 0.0;
        previous = t;
    }
    // A lone discount factor at the reference date would leave `construct` with just its fixed
    // node at 1. A lone zero rate there is accepted by this check.
    if (!zero && !future)
        return MVError::invalid_value("Direct curve pillar times must increase and discount curves need a future pillar");

    QuotedCurve out;
    out.dates.reserve(nodes.size());
    out.values.reserve(nodes.size());
    out.labels.reserve(nodes.size());
    for (auto& n : nodes) {
        out.dates.push_back(n.date);
        out.values.push_back(n.value);
        out.labels.push_back(std::move(n.label));
    }
    // This optional is what `is_zero_rate` and `construct` use to tell the two families apart.
    out.rate_definition = definition;
    return std::optional<QuotedCurve>(std::move(out));
}

Result<std::pair<std::unique_ptr<ADCurveElement>, BootstrappedCurve>> QuotedCurve::construct(
    const QuotedCurve& curve, const CurveConfiguration& config) {
    using Out = std::pair<std::unique_ptr<ADCurveElement>, BootstrappedCurve>;
    // Times and the first discount node are measured from this date, so it has to be the one the
    // quotes were resolved against.
    if (!config.reference_date)
        return MVError::value_not_set(format("Curve {} configuration not resolved", config.market_index));
    const Date reference = *config.reference_date;

    if (curve.rate_definition) {
        // Named by the quote, which is what the user can mend.
        if (auto refused = yieldtermstructure::zeroratetermstructure::refuse_rates_of(
                config.interpolator, curve.dates, curve.values, &curve.labels))
            return std::move(*refused);
        MV_TRY(auto zero, ZeroRateTermStructure<double>::new_(reference, curve.dates, curve.values,
                                                              *curve.rate_definition, config.interpolator,
                                                              config.enable_extrapolation));
        // Labels and name are set on the double curve before it is split into the pricing curve
        // and the snapshot.
        MV_TRY(zero, ZeroRateTermStructure<double>::with_pillar_labels(std::move(zero), curve.labels));
        zero = ZeroRateTermStructure<double>::with_name(std::move(zero), format("{}", config.market_index));
        // The Dual version must be taken before `zero` is moved into the snapshot on the next
        // step; in the other order it would read a moved-from curve.
        auto pricing = std::make_unique<ZeroRateTermStructure<Dual>>(zero.to_dual());
        MV_TRY(auto snapshot, BootstrappedCurve::from_zero_rates(config.market_index, std::move(zero)));
        return Out(std::move(pricing), std::move(snapshot));
    }

    // Nodes: the reference date at 1, then every pillar after it. A reference-date quote is 1 already
    // (checked on resolution) and only keeps its input column.
    std::vector<Date> dates{reference};
    // With pillars at the reference date, 1Y and 2Y this becomes {1, 2}; without a reference-date
    // quote it is simply 0, 1, 2 and so on.
    std::vector<std::size_t> source;  // the quote behind each node after the first
    for (std::size_t j = 0; j < curve.dates.size(); ++j) {
        if (curve.dates[j] == reference) continue;
        dates.push_back(curve.dates[j]);
        source.push_back(j);
    }
    std::vector<Dual> node_values;
    node_values.reserve(dates.size());
    node_values.push_back(Dual::make(1.0));
    for (std::size_t j : source) node_values.push_back(Dual::make(curve.values[j]));
    // The same nodes as plain doubles for the snapshot, in the same order as `dates`.
    std::vector<double> plain_values{1.0};
    for (std::size_t j : source) plain_values.push_back(curve.values[j]);

    // One input per quote, including one at the reference date, so the count matches
    // `curve.labels`. These Duals are made apart from those in `node_values`; the matrix below
    // states how the nodes depend on them.
    std::vector<Dual> inputs;
    inputs.reserve(curve.values.size());
    for (double v : curve.values) inputs.push_back(Dual::make(v));

    // Rows are the nodes after the first and columns are the quotes. Pillars at the reference
    // date, 1Y and 2Y give rows {0, 1, 0} and {0, 0, 1}: the first column stays zero because that
    // node is fixed at 1. Without a reference-date quote the matrix is the identity.
    core::elements::curveelement::IftMatrix matrix(source.size(), std::vector<double>(curve.values.size(), 0.0));
    for (std::size_t row = 0; row < source.size(); ++row) matrix[row][source[row]] = 1.0;

    // Taken over `dates`, not `curve.dates`, so that times line up with `plain_values`, including
    // the leading node.
    std::vector<double> times;
    times.reserve(dates.size());
    for (Date d : dates) times.push_back(time::daycounter::year_fraction(config.day_counter, reference, d));

    MV_TRY(auto pricing, DiscountTermStructure<Dual>::new_(dates, std::move(node_values), config.day_counter,
                                                           config.interpolator, config.enable_extrapolation));
    // `inputs` and `matrix` are not moved here or two steps below, because the snapshot still
    // needs them; they are given up only there.
    MV_TRY(pricing, DiscountTermStructure<Dual>::with_pillar_values(std::move(pricing), inputs));
    MV_TRY(pricing, DiscountTermStructure<Dual>::with_pillar_labels(std::move(pricing), curve.labels));
    pricing = DiscountTermStructure<Dual>::with_ift_sensitivities(std::move(pricing), matrix);
    pricing = DiscountTermStructure<Dual>::with_name(std::move(pricing), format("{}", config.market_index));

    // The snapshot shares the pricing curve's inputs, labels and sensitivities, so curves bootstrapped on
    // top of this one keep their sensitivities to these quotes.
    BootstrappedCurve snapshot =
        BootstrappedCurve::from_discount_factors(config.market_index, std::move(times), std::move(plain_values),
                                                 reference, config.interpolator, config.day_counter)
            .with_pillar_values(std::move(inputs))
            .with_pillar_labels(curve.labels)
            .with_ift_sensitivities(std::move(matrix));
    return Out(std::make_unique<DiscountTermStructure<Dual>>(std::move(pricing)), std::move(snapshot));
}

}  // namespace marivel::rates::bootstrapping::quotedcurve
