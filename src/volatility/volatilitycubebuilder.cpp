/*
 * Turns each cube configuration into an interpolated cube and collects the cubes by market index.
 * Each quote passes the shared node checks, then a coordinate check and a key-kind check, before
 * its volatility and identifier are stored under the same expiry, tenor and smile key. The first
 * failure ends the whole build, so no partial set of cubes is returned.
 */
#include "volatility/volatilitycubebuilder.hpp"

#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "utils/format.hpp"
#include "volatility/nodequote.hpp"

namespace marivel::volatility::volatilitycubebuilder {

using ad::dual::Dual;
using interpolatedvolatilitycube::CubeNodes;
using interpolatedvolatilitycube::InterpolatedVolatilityCube;
using time::period::Period;
using volatilityindexing::F64Key;

Result<InterpolatedVolatilityCube> VolatilityCubeBuilder::build_one(const VolatilityCubeConfiguration& c,
                                                                    const quotes::quoteselector::QuoteSelector& selector,
                                                                    quotes::quote::Level level,
                                                                    time::date::Date reference_date) {
    if (c.quotes.empty())
        return MVError::invalid_value(format("Volatility cube for {} requires at least one quote", c.market_index));
    // Compares nodes by their year fractions, while the maps below compare Periods: quotes with
    // equal expiry_years, tenor_years and key clash here even if their periods are written
    // differently.
    std::set<std::tuple<F64Key, F64Key, F64Key>> coordinates;
    // Filled under the same three keys as nodes, so that walking it lists the identifiers by
    // expiry, tenor and key rather than in configuration order.
    std::map<Period, std::map<Period, std::map<F64Key, std::string>>> labels;
    CubeNodes nodes;
    nodequote::KeyKinds kinds;
    for (const auto& id : c.quotes) {
        MV_TRY(auto q,
               nodequote::read_node_quote(id, c.market_index, c.volatility_type, selector, level, "cube", true));
        // Must come before the writes below, where operator[] would silently replace the earlier
        // quote.
        if (!coordinates.emplace(F64Key(q.expiry_years), F64Key(q.tenor_years), q.key).second)
            return MVError::invalid_value(format("Duplicate volatility cube coordinates for quote {}", id));
        MV_CHECK(kinds.add(id, q.key_kind, "cube", c.market_index));
        // Dereferencing the tenor relies on the `true` passed as needs_tenor above.
        labels[q.expiry][*q.tenor][q.key] = id;
        nodes[q.expiry][*q.tenor][q.key] = Dual::make(q.volatility);
    }
    std::vector<std::string> label_list;
    for (const auto& [expiry, tenors] : labels)
        for (const auto& [tenor, smile] : tenors)
            for (const auto& [key, id] : smile) label_list.push_back(id);
    InterpolatedVolatilityCube cube(c.market_index, std::move(nodes), reference_date, c.volatility_type, c.smile_type,
                                    c.extrapolation_policy);
    // The labels are passed as an lvalue first and moved only in the last call of the chain, so
    // both calls get the full list.
    return std::move(cube).with_key_kind(kinds.kind()).with_labels(label_list).with_calibration_instrument_ids(
        std::move(label_list));
}

Result<CubeElements> VolatilityCubeBuilder::build(const quotes::quoteselector::QuoteSelector& selector,
                                                  quotes::quote::Level level) const {
    const auto reference_date = selector.reference_date();
    CubeElements out;
    for (const auto& c : configurations) {
        auto cube = build_one(c, selector, level, reference_date);
        if (!cube) return std::move(cube).error().context(format("building volatility cube {}", c.market_index));
        core::elements::volatilitycubelement::CubeHandle handle(
            std::make_unique<InterpolatedVolatilityCube>(std::move(cube).value()));
        // try_emplace keeps the first cube of an index; a second configuration for that index is
        // an error, not a replacement.
        if (!out.try_emplace(c.market_index, c.market_index, std::move(handle)).second)
            return MVError::invalid_value(format("Duplicate volatility cube configuration for index {}", c.market_index));
    }
    return out;
}

}  // namespace marivel::volatility::volatilitycubebuilder
