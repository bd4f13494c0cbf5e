/*
 * Turns each configuration's quote identifiers into an interpolated volatility surface and
 * collects the surfaces by market index. build reads the reference date once, so all surfaces of a
 * call share it, and passes it to build_one, which files each quote's volatility under its expiry
 * and smile key. An error from build_one ends the call and gains the index of its surface as
 * context.
 */
#include "volatility/volatilitysurfacebuilder.hpp"

#include <memory>
#include <set>
#include <utility>

#include "utils/format.hpp"
#include "volatility/nodequote.hpp"

namespace marivel::volatility::volatilitysurfacebuilder {

using ad::dual::Dual;
using interpolatedvolatilitysurface::InterpolatedVolatilitySurface;
using interpolatedvolatilitysurface::SurfaceNodes;
using time::period::Period;
using volatilityindexing::F64Key;

Result<InterpolatedVolatilitySurface> VolatilitySurfaceBuilder::build_one(
    const VolatilitySurfaceConfiguration& c, const quotes::quoteselector::QuoteSelector& selector,
    quotes::quote::Level level, time::date::Date reference_date) {
    if (c.quotes.empty())
        return MVError::invalid_value(format("Volatility surface for {} requires at least one quote", c.market_index));
    // Duplicates are judged on the expiry in years, not on the Period that keys the maps below, so
    // two periods with equal expiry_years and equal smile keys are rejected.
    std::set<std::pair<F64Key, F64Key>> coordinates;
    std::map<Period, std::map<F64Key, std::string>> labels;
    SurfaceNodes nodes;
    nodequote::KeyKinds kinds;
    for (const auto& id : c.quotes) {
        MV_TRY(auto q, nodequote::read_node_quote(id, c.market_index, c.volatility_type, selector, level, "surface",
                                                  false));
        if (!coordinates.emplace(F64Key(q.expiry_years), q.key).second)
            return MVError::invalid_value(format("Duplicate volatility surface coordinates for quote {}", id));
        MV_CHECK(kinds.add(id, q.key_kind, "surface", c.market_index));
        labels[q.expiry][q.key] = id;
        nodes[q.expiry][q.key] = Dual::make(q.volatility);
    }
    // Walking the nested maps gives the identifiers by expiry, then by key, whatever order the
    // configuration lists its quotes in.
    std::vector<std::string> label_list;
    for (const auto& [expiry, smile] : labels)
        for (const auto& [key, id] : smile) label_list.push_back(id);
    InterpolatedVolatilitySurface surface(c.market_index, std::move(nodes), reference_date, c.volatility_type,
                                          c.smile_type, c.extrapolation_policy);
    // The object expression of a call is evaluated before its arguments, so with_labels reads
    // label_list before the last call moves it away.
    return std::move(surface).with_key_kind(kinds.kind()).with_labels(label_list).with_calibration_instrument_ids(
        std::move(label_list));
}

Result<SurfaceElements> VolatilitySurfaceBuilder::build(const quotes::quoteselector::QuoteSelector& selector,
                                                        quotes::quote::Level level) const {
    const auto reference_date = selector.reference_date();
    SurfaceElements out;
    for (const auto& c : configurations) {
        auto surface = build_one(c, selector, level, reference_date);
        if (!surface) return std::move(surface).error().context(format("building volatility surface {}", c.market_index));
        core::elements::volatilitysurfaceelement::SurfaceHandle handle(
            std::make_unique<InterpolatedVolatilitySurface>(std::move(surface).value()));
        // try_emplace inserts nothing when the index is taken, so a repeated index becomes an
        // error instead of replacing the first surface.
        if (!out.try_emplace(c.market_index, c.market_index, std::move(handle)).second)
            return MVError::invalid_value(
                format("Duplicate volatility surface configuration for index {}", c.market_index));
    }
    return out;
}

}  // namespace marivel::volatility::volatilitysurfacebuilder
