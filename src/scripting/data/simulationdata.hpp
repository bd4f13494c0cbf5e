#pragma once
// What one script event sees of the simulated market on one path: the answers to its own requests, by the
// positions the indexer wrote into its nodes, and the numeraire that deflates its payments.
#include <cstddef>
#include <vector>

#include "ad/dual.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::data::simulationdata {

using ad::dual::Dual;

struct SimulationData {
    std::vector<Dual> discount_factors;
    std::vector<Dual> forward_rates;
    std::vector<Dual> fx_rates;
    std::vector<Dual> spots;
    Dual numeraire = Dual::constant(1.0);

    Result<Dual> get_df(std::size_t k) const;
    Result<Dual> get_fwd(std::size_t k) const;
    Result<Dual> get_fx(std::size_t k) const;
    Result<Dual> get_spot(std::size_t k) const;
    SimulationData clone() const { return *this; }
};

}  // namespace marivel::scripting::data::simulationdata
