#pragma once
// A constructed simulation of one market index: a shared handle on the immutable simulation and, after a
// Hull-White calibration, its quality rows. Copies share the simulation and copy the rows.
#include <memory>
#include <optional>
#include <vector>

#include "indices/marketindex.hpp"
#include "models/hullwhite/hullwhitecalibrationquality.hpp"
#include "simulations/simulation.hpp"

namespace marivel::core::elements::montecarlosimulationelement {

struct MonteCarloSimulationElement {
    std::optional<std::vector<models::hullwhite::hullwhitecalibrationquality::HullWhiteCalibrationRecord>>
        calibration_records;
    indices::marketindex::MarketIndex market_index;
    std::shared_ptr<const simulations::simulation::MonteCarloSimulation> simulation;
};

}  // namespace marivel::core::elements::montecarlosimulationelement
