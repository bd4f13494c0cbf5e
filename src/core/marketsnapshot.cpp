/*
 * Moves market inputs between three forms: a live pricing context, a snapshot of plain values, and
 * JSON as a value or as text. Capture copies the context's stores and configurations, and
 * rebuilding feeds them to a new context's builders, with fixings and quote level supplied by the
 * caller because the snapshot has no field for them. The JSON conversions first estimate their
 * memory need, from sampled quotes when writing and from key lengths when reading, then run inside
 * one shared guard that turns an allocation failure into an error result. Indented text is made
 * from the dict form, so both share one writer.
 */
#include "core/marketsnapshot.hpp"

#include <new>
#include <string>

#include "core/marketsnapshotneeds.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/serialization/codec.hpp"
#include "utils/serialization/jsontext.hpp"

namespace marivel::core::marketsnapshot {

namespace ser = utils::serialization;

// An empty path or a bare "." gives no useful location, so the " at ..." ending is dropped for
// those.
MVError read_error(std::string_view label, const ser::ReadError& e) {
    const std::string path = e.path_text();
    if (path.empty() || path == ".") return MVError::deserialization(format("invalid {}: {}", label, e.message()));
    return MVError::deserialization(format("invalid {}: {} at {}", label, e.message(), path));
}

namespace {

// The user fields alone: the resolution state of an initialised context belongs to its quotes of that moment.
rates::bootstrapping::curveconfiguration::CurveConfiguration inputs_of(
    const rates::bootstrapping::curveconfiguration::CurveConfiguration& c) {
    // Fields are copied one by one onto a default configuration, so a user field added to
    // CurveConfiguration must be added here too or snapshots will hold its default.
    rates::bootstrapping::curveconfiguration::CurveConfiguration out;
    out.market_index = c.market_index;
    out.base_index = c.base_index;
    out.spread_index = c.spread_index;
    out.day_counter = c.day_counter;
    out.interpolator = c.interpolator;
    out.enable_extrapolation = c.enable_extrapolation;
    out.quotes = c.quotes;
    return out;
}

}  // namespace

Result<MarketSnapshot> MarketSnapshot::from_context(const DateTime& timestamp,
                                                    const pricingcontext::PricingContext& context) {
    const auto& supplied = context.supplied_elements();
    // One non-empty list among the six is enough to refuse, and this is tested before anything is
    // copied.
    if (!supplied.discount_curves.empty() || !supplied.dividend_curves.empty() || !supplied.credit_curves.empty() ||
        !supplied.volatility_surfaces.empty() || !supplied.volatility_cubes.empty() || !supplied.simulations.empty())
        return MVError::invalid_value(
            "Snapshots require construction configurations instead of supplied runtime market objects");
    MarketSnapshot s;
    s.timestamp = timestamp;
    s.quotes = context.quote_store();
    s.fx = context.fx_store().records();
    s.curves.reserve(context.curve_configurations().size());
    // Curves alone are copied element by element, to strip state; the other lists are taken as
    // they stand.
    for (const auto& c : context.curve_configurations()) s.curves.push_back(inputs_of(c));
    s.credit_curves = context.credit_curve_configurations();
    s.volatility_surfaces = context.volatility_surface_configurations();
    s.volatility_cubes = context.volatility_cube_configurations();
    s.simulations = context.simulation_configurations();
    s.pricers = context.pricer_configurations();
    const auto csa = context.csa_policy();
    s.base_currency = csa.collateral_currency();
    s.base_index = csa.collateral_index();
    return s;
}

Result<pricingcontext::PricingContext> MarketSnapshot::pricing_context(quotes::fixingstore::FixingStore fixings,
                                                                       quotes::quote::Level level) const {
    // The FX store is the one step that can fail, so it is built first and an error returns before
    // a context exists.
    MV_TRY(auto fx_store, quotes::fxstore::FxStore::from_records(fx));
    auto ctx = pricingcontext::PricingContext::new_()
                   .with_quote_store(quotes)
                   .with_quote_level(level)
                   .with_fx_store(std::move(fx_store))
                   .with_fixing_store(std::move(fixings))
                   .with_curve_configurations(curves)
                   .with_credit_curve_configurations(credit_curves)
                   .with_volatility_surface_configurations(volatility_surfaces)
                   .with_volatility_cube_configurations(volatility_cubes)
                   .with_simulation_configurations(simulations)
                   .with_pricer_configurations(pricers)
                   .with_base_currency(base_currency)
                   .with_base_index(base_index);
    // Last: every builder clears it.
    ctx.set_snapshot_timestamp(timestamp);
    return ctx;
}

namespace {

std::string quotes_text(std::size_t n) { return format("{} quote{}", n, n == 1 ? "" : "s"); }

// Runs `work` after its whole need is checked, within it (a part's own check passing, and an allocation that fails
// all the same the out-of-memory error naming `what`, the need and the room), a tree's freeing held back for.
template <class F>
auto within(double need, double n_quotes, const std::string& what, F&& work) -> decltype(work()) {
    // A need over the budget returns here, before `work` has allocated anything.
    MV_CHECK(utils::memorybudget::check(need, what));
    const utils::memorybudget::Covered covered(need);
    const utils::memorybudget::Stated stated(need);
    // These guards are declared outside the try so that they still stand while a failed `work`
    // unwinds and while the handler builds its error. Exceptions other than bad_alloc pass
    // through.
    const utils::memorybudget::UnwindReserve reserve(marketsnapshotneeds::freeing_bytes(n_quotes));
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(what);
    }
}

}  // namespace

Result<nlohmann::ordered_json> MarketSnapshot::to_dict_value() const {
    // Sampling runs ahead of the guard because the need is computed from it. `n_quotes` is the
    // full count, not the number sampled.
    MV_TRY(const auto sample, marketsnapshotneeds::written_sample(*this));
    return within(marketsnapshotneeds::dict_value_bytes(sample, false), sample.n_quotes,
                  format("the dict form of a market snapshot of {}", quotes_text(quotes.size())),
                  [&]() -> Result<nlohmann::ordered_json> {
                      auto j = ser::to_ordered_json(*this);
                      if (!j) return MVError::serialization(j.error().message);
                      // Moved out, so that no second tree stands beside the one the need counted.
                      return std::move(*j);
                  });
}

Result<std::string> MarketSnapshot::to_indented_text() const {
    MV_TRY(const auto sample, marketsnapshotneeds::written_sample(*this));
    return within(marketsnapshotneeds::indented_text_bytes(sample), sample.n_quotes,
                  format("the text of a market snapshot of {}", quotes_text(quotes.size())),
                  [&]() -> Result<std::string> {
                      // Samples and checks again for the dict form, inside the larger need already
                      // covered here.
                      MV_TRY(auto j, to_dict_value());
                      // Declared after `j`, so it is destroyed first and empties the tree before
                      // the destructor of `j` runs, once the text has been made.
                      const ser::Dismantled<nlohmann::ordered_json> j_freed(j);
                      return ser::to_indented_text(j);
                  });
}

Result<MarketSnapshot> MarketSnapshot::from_dict_value(const nlohmann::json& value) {
    // The quotes' count and their identifiers' mean length, from the first few, as the reader will meet them.
    double n = 0.0, length = 0.0, seen = 0.0;
    // Input of an unexpected shape is not rejected here: the counts stay zero and the reader below
    // reports the error.
    if (value.is_object()) {
        const auto store = value.find("quotes");
        if (store != value.end() && store->is_object()) {
            const auto listed = store->find("quotes");
            if (listed != store->end() && listed->is_object()) {
                n = static_cast<double>(listed->size());
                // At most 64 keys are measured: with 100 quotes whose first 64 keys total 640
                // characters, `n` is 100 and the mean length 10.
                for (auto it = listed->begin(); it != listed->end() && seen < 64.0; ++it, seen += 1.0)
                    length += static_cast<double>(it.key().size());
            }
        }
    }
    // The mean falls back to zero when no key was seen, avoiding a division by zero. No written
    // tree is built here, so the quote count for freeing is 0, which leaves only the fixed 1 MiB
    // of the reserve.
    return within(marketsnapshotneeds::read_bytes(n, seen > 0.0 ? length / seen : 0.0), 0.0,
                  format("a market snapshot of {}", quotes_text(static_cast<std::size_t>(n))),
                  [&]() -> Result<MarketSnapshot> {
                      auto r = ser::from_json<MarketSnapshot>(value);
                      if (!r) return read_error("market snapshot", r.error());
                      return std::move(*r);
                  });
}

}  // namespace marivel::core::marketsnapshot

MV_SERIAL_INSTANTIATE(marivel::core::marketsnapshot::MarketSnapshot);
