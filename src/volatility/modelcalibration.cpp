/*
 * Turns a calibration source and its basket into the quote identifiers a model is calibrated to,
 * and prints both for diagnostics. The identifiers come from the constructed surface or cube in
 * the store; each is parsed, checked against the source's index and then filtered by expiry and
 * tenor. Requested periods are checked before and after filtering, so a successful result has at
 * least one instrument for each of them. The basket's strike takes no part in the selection.
 */
#include "volatility/modelcalibration.hpp"

#include <algorithm>
#include <utility>

#include "quotes/quote.hpp"
#include "utils/format.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::volatility::modelcalibration {

using quotes::quote::QuoteDetails;

namespace {

// An absent list prints None and an empty one Some([]), which keeps apart the two cases that
// filter differently.
std::string periods_debug(const std::optional<std::vector<Period>>& list) {
    if (!list) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i) out += ", ";
        out += (*list)[i].debug();
    }
    return out + "])";
}

// An instrument without the period never matches, so a filter that is present drops it.
bool contains(const std::vector<Period>& list, const std::optional<Period>& p) {
    return p && std::find(list.begin(), list.end(), *p) != list.end();
}

}  // namespace

std::string CalibrationSource::debug() const {
    return format("{} {{ market_index: {} }}", is_cube() ? "Cube" : "Surface", market_index().debug_string());
}

std::string CalibrationBasket::debug() const {
    return format("CalibrationBasket {{ expiries: {}, tenors: {}, strike: {} }}", periods_debug(expiries),
                  periods_debug(tenors), volatilityindexing::optional_strike_text(strike));
}

std::string ModelCalibrationConfiguration::debug() const {
    return format("ModelCalibrationConfiguration {{ source: {}, calibration_basket: {} }}", source.debug(),
                  calibration_basket.debug());
}

Result<std::vector<std::string>> ModelCalibrationConfiguration::resolve_instrument_ids(
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store) const {
    const MarketIndex& index = source.market_index();
    const bool cube = source.is_cube();
    std::optional<std::vector<std::string>> ids;
    if (cube) {
        auto element = store.volatility_cube(index);
        if (!element) return MVError::not_found(format("Volatility cube not found for index {}", index));
        ids = element->cube()->calibration_instrument_ids();
    } else {
        auto element = store.volatility_surface(index);
        if (!element) return MVError::not_found(format("Volatility surface not found for index {}", index));
        ids = element->surface()->calibration_instrument_ids();
    }
    // Only absent identifiers stop here; an empty list goes on and ends in one of the not-found
    // errors below.
    if (!ids)
        return MVError::invalid_value(
            "Calibration source has no instrument identifiers. Construct it with a volatility builder or attach "
            "calibration instrument identifiers");

    // The periods stay optional because an identifier need not carry them; a missing one matters
    // only once a filter asks for it.
    struct Candidate {
        std::string id;
        std::optional<Period> expiry;
        std::optional<Period> tenor;  // the underlying tenor of a cube, the index tenor of a surface
    };
    std::vector<Candidate> candidates;
    candidates.reserve(ids->size());
    for (auto& id : *ids) {
        // Every identifier is parsed and checked before any filter applies, so one that is
        // malformed or of another index fails the whole call even if the basket would have dropped
        // it.
        MV_TRY(QuoteDetails d, QuoteDetails::parse(id, '_'));
        if (!d.market_index || !(*d.market_index == index)) {
            const std::string found = d.market_index ? format("Some({})", d.market_index->debug_string()) : "None";
            return MVError::invalid_value(
                format("Calibration instrument {} belongs to {}, expected {}", id, found, index));
        }
        // The identifier is moved out of the local list, so this must come after the error message
        // above that prints it.
        candidates.push_back({std::move(id), d.option_expiry, cube ? d.tenor : d.index_tenor});
    }

    const auto& expiries = calibration_basket.expiries;
    const auto& tenors = calibration_basket.tenors;
    // An empty optional compares unequal to every period, so candidates without an expiry are
    // passed over here, as those without a tenor are below.
    auto has_expiry = [](const std::vector<Candidate>& cs, const Period& p) {
        return std::any_of(cs.begin(), cs.end(), [&](const Candidate& c) { return c.expiry == p; });
    };
    auto has_tenor = [](const std::vector<Candidate>& cs, const Period& p) {
        return std::any_of(cs.begin(), cs.end(), [&](const Candidate& c) { return c.tenor == p; });
    };
    // These checks run on the full candidate list, so their errors mean the source lacks the
    // period altogether, not that the other filter removed it.
    if (expiries)
        for (const auto& e : *expiries)
            if (!has_expiry(candidates, e))
                return MVError::not_found(format("Calibration basket requests expiry {}, but the source volatility "
                                                 "market contains no instrument at that expiry",
                                                 e));
    if (tenors)
        for (const auto& t : *tenors)
            if (!has_tenor(candidates, t))
                return MVError::not_found(format("Calibration basket requests tenor {}, but the source volatility "
                                                 "market contains no instrument with that tenor",
                                                 t));

    std::vector<Candidate> kept;
    // Both filters must pass. With expiries 1Y and 2Y, tenor 5Y and instruments 1Y/5Y and 2Y/10Y,
    // the checks above succeed but only 1Y/5Y is kept, and 2Y is then reported below. Kept
    // candidates are moved from, so the original list must not be read after this loop.
    for (auto& c : candidates) {
        const bool expiry_ok = !expiries || contains(*expiries, c.expiry);
        const bool tenor_ok = !tenors || contains(*tenors, c.tenor);
        if (expiry_ok && tenor_ok) kept.push_back(std::move(c));
    }
    // A filter list that is present but empty ends here, since it matches no candidate and gives
    // the loops above nothing to check.
    if (kept.empty())
        return MVError::not_found("Calibration basket has no instruments matching the requested expiry and tenor filters");
    // A period can exist in the source and still lose all its instruments to the other filter;
    // failing here avoids silently calibrating to fewer expiries or tenors than requested.
    if (expiries)
        for (const auto& e : *expiries)
            if (!has_expiry(kept, e))
                return MVError::not_found(
                    format("Calibration expiry {} has no instrument matching the requested tenor filter", e));
    if (tenors)
        for (const auto& t : *tenors)
            if (!has_tenor(kept, t))
                return MVError::not_found(
                    format("Calibration tenor {} has no instrument matching the requested expiry filter", t));

    std::vector<std::string> out;
    out.reserve(kept.size());
    // Order and any repeated identifiers carry over from the source element unchanged.
    for (auto& c : kept) out.push_back(std::move(c.id));
    return out;
}

}  // namespace marivel::volatility::modelcalibration

// These instantiations pair one to one with the extern declarations at the end of the header, so
// the two lists must change together.
MV_SERIAL_INSTANTIATE(marivel::volatility::modelcalibration::SurfaceSource);
MV_SERIAL_INSTANTIATE(marivel::volatility::modelcalibration::CubeSource);
MV_SERIAL_INSTANTIATE(marivel::volatility::modelcalibration::CalibrationSource);
MV_SERIAL_INSTANTIATE(marivel::volatility::modelcalibration::CalibrationBasket);
MV_SERIAL_INSTANTIATE(marivel::volatility::modelcalibration::ModelCalibrationConfiguration);
