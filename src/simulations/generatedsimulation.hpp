/*
 * Keeps one finished Monte Carlo run in memory and serves it through the MonteCarloSimulation
 * interface. The constructor moves dates and paths in, and the accessors only read them. The
 * pillar overrides tell risk code that there is nothing here to differentiate against.
 */
#pragma once
// The simulation the builder makes: its dates and the generated paths as differentiable constants.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulations/simulation.hpp"

namespace marivel::simulations::generatedsimulation {

using simulation::Dual;

class GeneratedMonteCarloSimulation final : public simulation::MonteCarloSimulation {
public:
    // Nothing is cross-checked here: the caller keeps n_paths equal to paths.size(), every path as
    // long as dates, and dt equal to the last time over the number of dates.
    GeneratedMonteCarloSimulation(std::vector<time::date::Date> dates, std::vector<std::vector<Dual>> paths,
                                  indices::marketindex::MarketIndex market_index, std::size_t n_paths, double dt)
        : dates_(std::move(dates)),
          paths_(std::move(paths)),
          market_index_(std::move(market_index)),
          n_paths_(n_paths),
          dt_(dt) {}

    // A reference into this object, so it must not outlive it.
    const std::vector<std::vector<Dual>>& path() const override { return paths_; }
    std::size_t n_paths() const override { return n_paths_; }
    const std::vector<time::date::Date>& dates() const override { return dates_; }
    double dt() const override { return dt_; }
    indices::marketindex::MarketIndex market_index() const override { return market_index_; }

    // A simulation has no labelled inputs: its values are constants of the generated numbers.
    std::optional<core::pillars::PillarList<Dual>> pillars() const override { return std::nullopt; }
    std::optional<std::vector<std::string>> pillar_labels() const override { return std::nullopt; }
    void put_pillars_on_tape() override {}

private:
    std::vector<time::date::Date> dates_;
    std::vector<std::vector<Dual>> paths_;
    indices::marketindex::MarketIndex market_index_;
    std::size_t n_paths_;
    double dt_;
};

}  // namespace marivel::simulations::generatedsimulation
