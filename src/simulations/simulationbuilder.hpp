#pragma once
// Builds the configured Monte Carlo simulations: the date grid to the horizon, the model on the index's discount
// curve, seeded standard normals, and the paths the model generates from them.
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/marketdatahandling/constructedelementstore.hpp"
#include "models/modelconfiguration.hpp"
#include "models/montecarloengine.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "utils/errors.hpp"

namespace marivel::simulations::simulationbuilder {

using core::marketdatahandling::constructedelementstore::MonteCarloSimulationElement;
using indices::marketindex::MarketIndex;
using models::modelconfiguration::SimulationConfiguration;

using SimulationMap = std::unordered_map<MarketIndex, MonteCarloSimulationElement>;

struct SimulationBuilder {
    std::vector<SimulationConfiguration> configurations;

    // One element per configuration, in list order (a later one of the same index replaces an earlier one), or
    // the first failure; nothing built before it is returned.
    Result<SimulationMap> build(const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
                                const quotes::quoteselector::QuoteSelector& quotes,
                                const quotes::fixingstore::FixingStore& fixings, quotes::quote::Level level) const;
};

// n paths of the generator over the times, each from one standard normal per time: u1 uniform on [2^-52, 1), then
// theta uniform on [0, 2 pi), z = sqrt(-2 ln u1) cos(theta), from the 64-bit Mersenne Twister seeded once.
Result<std::vector<std::vector<double>>> generate_paths(const models::montecarloengine::PathGenerator& generator,
                                                        std::span<const double> times, std::uint64_t n_paths,
                                                        std::uint64_t seed);

// The same paths handed one by one to `sink` (the buffer is reused for the next path).
Status generate_paths_into(const models::montecarloengine::PathGenerator& generator, std::span<const double> times,
                           std::uint64_t n_paths, std::uint64_t seed,
                           const std::function<void(std::span<const double>)>& sink);

}  // namespace marivel::simulations::simulationbuilder
