/*
 * Answers an event's market lookups by position: each getter hands its own list and wording to one
 * bounds-checked read, which returns a copy.
 */
#include "scripting/data/simulationdata.hpp"

#include "utils/format.hpp"

namespace marivel::scripting::data::simulationdata {

namespace {
Result<Dual> read(const std::vector<Dual>& list, std::size_t k, const char* what, const char* plural) {
    // With three spots, k = 2 is the last that succeeds; k = 3 gives a not-found error stating the
    // index and the count.
    if (k < list.size()) return list[k];
    return MVError::not_found(format("{} at index {}; scenario contains {} {} observations", what, k, list.size(), plural));
}
}  // namespace

Result<Dual> SimulationData::get_df(std::size_t k) const { return read(discount_factors, k, "discount factor", "discount factor"); }
Result<Dual> SimulationData::get_fwd(std::size_t k) const { return read(forward_rates, k, "forward rate", "forward rate"); }
Result<Dual> SimulationData::get_fx(std::size_t k) const { return read(fx_rates, k, "FX rate", "FX rate"); }
Result<Dual> SimulationData::get_spot(std::size_t k) const { return read(spots, k, "spot", "spot"); }

}  // namespace marivel::scripting::data::simulationdata
