#pragma once
// A constructed Monte Carlo simulation as pricing reads it: dates and paths of differentiable values.
#include <cstddef>
#include <vector>

#include "ad/dual.hpp"
#include "core/pillars.hpp"
#include "indices/marketindex.hpp"
#include "time/date.hpp"

namespace marivel::simulations::simulation {

using ad::dual::Dual;

class MonteCarloSimulation : public core::pillars::Pillars<Dual> {
public:
    // All paths; path p holds one value per date, in date order.
    virtual const std::vector<std::vector<Dual>>& path() const = 0;
    virtual std::size_t n_paths() const = 0;
    virtual const std::vector<time::date::Date>& dates() const = 0;
    // The mean step: the time of the last date divided by the number of dates.
    virtual double dt() const = 0;
    virtual indices::marketindex::MarketIndex market_index() const = 0;
};

}  // namespace marivel::simulations::simulation
