#pragma once
// What the callable-bond engines share in their preparation: the configured pricer of stepped-coupon bonds
// and the Hull-White model of the bond's discount index, calibrated when its sigma is.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/pricerconfiguration.hpp"
#include "indices/marketindex.hpp"
#include "instruments/fixedincome/steppedcouponbond.hpp"
#include "models/hullwhite/parameters.hpp"
#include "rates/yieldtermstructure/modelclockcurve.hpp"
#include "utils/errors.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::pricers::fixedincome::callablebond {

using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::TimeGridConfiguration;
using instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade;

template <class T>
struct CallableBondModel {
    models::hullwhite::parameters::HullWhiteParameters<T> parameters;
    TimeGridConfiguration time_grid;
};

// The validated configuration of SteppedCouponBond the view holds.
Result<PricerConfiguration> pricer_configuration(const SteppedCouponBondTrade& trade, const MarketDataProvider& view);

// The bond's market data with the model of its discount index. The grid measures time in its configured day
// counter, or in the one a calibration records (so the calibrated sigma schedule is read on its own clock).
Result<std::pair<MarketData, CallableBondModel<double>>> prepare_callable_bond(
    const SteppedCouponBondTrade& trade, const indices::marketindex::MarketIndex& discount_index,
    const MarketDataProvider& view, const PricerConfiguration& configuration, const TimeGridConfiguration& time_grid);

// The discount curve as the engines read it by grid time: the grid's clock, each time mapped back to its date
// and read on the curve's own axis (times pass untouched when the curve already runs on that clock).
template <class T>
::marivel::rates::yieldtermstructure::modelclockcurve::ModelClockCurve<T> grid_curve(
    const ::marivel::rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure<T>& curve,
    const TimeGridConfiguration& time_grid) {
    return {curve, curve.reference_date(), time_grid.day_counter};
}

// One variance of the Hull-White state per grid step, step i spanning [times[i], lengths[i] + times[i]] (on a
// uniform grid the spans of `transition_variances`, to the bit). Step indices must fit in 32 bits.
template <class T>
Result<std::vector<T>> step_variances(const models::hullwhite::parameters::Pieces<T>& pieces, double a,
                                      const std::vector<double>& times, const std::vector<double>& lengths);

// What each time step of either engine holds beside its state grid, on either scalar type: the step's
// cashflow and call, variance, discount factor and shift, their partials and their entries on the tape.
inline constexpr double kBytesPerTimeStep = 1024.0;

// Refuses a time grid of `steps` steps (from the time grid's settings) whose per-step records alone would
// not fit in what the process may use, before anything is sized by it.
Status check_time_steps(std::uint64_t steps, const TimeGridConfiguration& time_grid);

// What a recording node by node of `nodes` tape nodes over `entries` entries takes, swept, on this thread's tape
// once reserve_recording has made room for it, beside `heap` bytes of lists, as the limits count it; on a tape
// recording now, above what it holds already.
utils::memorybudget::Need recording_need(double heap, double nodes, double entries);
// Makes that room on this thread's tape, so that its arrays map what the recording fills rather than doubling past
// it. Throws std::bad_alloc where there is no room.
void reserve_recording(double nodes, double entries);

// A value the lattice engines record as one tape node from their own adjoint: the partial to each parent,
// the forward tangents following to first order. A node is begun only while the thread's tape records.
class RecordedNode {
public:
    RecordedNode() : tape_(ad::tape::thread_tape()) {
        if (tape_.recording()) builder_.emplace(tape_.begin_node());
    }
    void add(const ad::dual::Dual& parent, double partial) {
        if (partial == 0.0) return;
        f_ = f_ + ad::forward::lift<ad::forward::Fwd2>(partial) * parent.fwd();
        if (builder_ && parent.has_node()) builder_->add(parent.node(), ad::forward::lift<ad::forward::Fwd2>(partial));
    }
    ad::dual::Dual finish(double value) && {
        f_.value.value = value;
        if (!builder_) return ad::dual::Dual(f_, {});
        return ad::dual::Dual(f_, tape_.commit_node());
    }

private:
    ad::forward::Fwd2 f_{};
    ad::tape::Tape& tape_;
    std::optional<ad::tape::NodeBuilder> builder_;
};

// A bond's preparation under a lattice engine: without calls only its contractual market data and no model,
// unless an option-embedded coupon is still to be fixed after the evaluation date and a configuration exists;
// with calls, or such coupons, the configured settings of the engine's own kind (else "<pricer> requires a
// <kind> context configuration, got ...") and the bond prepared on their time grid. Instantiated for the
// TreeBased and BackwardFourierEvolution settings.
template <class Settings>
struct LatticeBond {
    MarketData data;
    std::optional<std::pair<CallableBondModel<double>, Settings>> callable;
};

template <class Settings>
Result<LatticeBond<Settings>> prepare_lattice_bond(const SteppedCouponBondTrade& trade,
                                                   const indices::marketindex::MarketIndex& discount_index,
                                                   const MarketDataProvider& view, std::string_view pricer,
                                                   std::string_view kind);

}  // namespace marivel::pricers::fixedincome::callablebond
