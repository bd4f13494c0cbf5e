#pragma once
// What interpolated surfaces and cubes share about their nodes: the walk over the nested node maps in node
// order, the interpolation points made from it, the expiry of a date as a period from the reference date, and
// the element frame holding the nodes and the terms the element interfaces read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/pillars.hpp"
#include "indices/marketindex.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "volatility/sortedpoints.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::interpolatednodes {

// Calls f on every node volatility (a Dual at the bottom of nested maps), in the maps' order.
template <class Nodes, class F>
void for_each_volatility(Nodes& nodes, F&& f) {
    for (auto& [coordinate, inner] : nodes) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(inner)>, ad::dual::Dual>) {
            f(inner);
        } else {
            for_each_volatility(inner, f);
        }
    }
}

inline double node_coordinate(const time::period::Period& p) { return volatilityindexing::period_in_years(p); }
inline double node_coordinate(const volatilityindexing::F64Key& key) { return key.value(); }

// Appends the points below one map level in node order: each level's key is one coordinate (a period in
// years, a smile key as it stands), the volatility the point's value.
template <std::size_t N, std::size_t Depth = 0, class Map>
void append_points(const Map& nodes, std::array<double, N>& at,
                   std::vector<typename sortedpoints::SortedPoints<N>::Point>& out) {
    for (const auto& [key, inner] : nodes) {
        at[Depth] = node_coordinate(key);
        if constexpr (Depth + 1 == N) {
            out.push_back({at, inner});
        } else {
            append_points<N, Depth + 1>(inner, at, out);
        }
    }
}

// The labelled node volatilities in node order; nodes beyond the last label are left out.
template <class Nodes>
std::optional<core::pillars::PillarList<ad::dual::Dual>> labelled_pillars(
    const std::optional<std::vector<std::string>>& labels, const Nodes& nodes) {
    if (!labels) return std::nullopt;
    core::pillars::PillarList<ad::dual::Dual> out;
    auto label = labels->begin();
    for_each_volatility(nodes, [&](const ad::dual::Dual& vol) {
        if (label != labels->end()) out.emplace_back(*label++, &vol);
    });
    return out;
}

// Puts every node volatility on the tape and the recorded values into the sorted points.
template <class Nodes, class Points>
void put_volatilities_on_tape(Nodes& nodes, Points& points) {
    std::size_t n = 0;
    for_each_volatility(nodes, [&](ad::dual::Dual& vol) {
        vol.put_on_tape();
        points.set_value(n++, vol);
    });
}

// Replaces every node volatility by a plain constant of its value, off every tape.
template <class Nodes>
void detach_volatilities(Nodes& nodes) {
    for_each_volatility(nodes, [](ad::dual::Dual& vol) { vol = ad::dual::Dual::constant(vol.value()); });
}

// The expiry of a date as a period of days from the reference date.
inline Result<time::period::Period> expiry_in_days(time::date::Date date, time::date::Date reference_date) {
    const std::int64_t days = date - reference_date;
    if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
        return MVError::invalid_value("Unable to transform days into i32.");
    return time::period::Period(static_cast<std::int32_t>(days), time::period::TimeUnit::Days);
}

// The frame of an interpolated surface (N = 2) or cube (N = 3): the nodes, kept in step with their sorted
// points, and the terms the element interface answers. `Derived` is the final class, `Element` its interface.
template <class Derived, class Element, class Nodes, std::size_t N>
class InterpolatedNodes : public Element {
public:
    using VolatilityType = volatilityindexing::VolatilityType;
    using SmileType = volatilityindexing::SmileType;
    using ExtrapolationPolicy = math::interpolation::extrapolation::ExtrapolationPolicy;

    Derived with_labels(std::vector<std::string> labels) && {
        labels_ = std::move(labels);
        return std::move(static_cast<Derived&>(*this));
    }
    Derived with_key_kind(volatilityindexing::KeyKind kind) && {
        key_kind_ = kind;
        return std::move(static_cast<Derived&>(*this));
    }
    Derived with_calibration_instrument_ids(std::vector<std::string> ids) && {
        calibration_ids_ = std::move(ids);
        return std::move(static_cast<Derived&>(*this));
    }

    VolatilityType volatility_type() const override { return volatility_type_; }
    const indices::marketindex::MarketIndex& market_index() const override { return market_index_; }
    time::date::Date reference_date() const override { return reference_date_; }
    SmileType smile_type() const override { return smile_type_; }
    volatilityindexing::KeyKind key_kind() const override { return key_kind_; }
    std::optional<std::vector<std::string>> calibration_instrument_ids() const override { return calibration_ids_; }

    std::optional<core::pillars::PillarList<ad::dual::Dual>> pillars() const override {
        return labelled_pillars(labels_, nodes_);
    }
    std::optional<std::vector<std::string>> pillar_labels() const override { return labels_; }
    void put_pillars_on_tape() override { put_volatilities_on_tape(nodes_, points_); }

    const Nodes& nodes() const { return nodes_; }
    ExtrapolationPolicy extrapolation_policy() const { return extrapolation_policy_; }

protected:
    InterpolatedNodes(indices::marketindex::MarketIndex market_index, Nodes nodes, time::date::Date reference_date,
                      VolatilityType volatility_type, SmileType smile_type, ExtrapolationPolicy extrapolation_policy)
        : market_index_(std::move(market_index)),
          nodes_(std::move(nodes)),
          reference_date_(reference_date),
          volatility_type_(volatility_type),
          extrapolation_policy_(extrapolation_policy),
          smile_type_(smile_type) {
        index_points();
    }

    // Every node volatility a plain constant of its value, off every tape (the clones' values).
    void detach() {
        detach_volatilities(nodes_);
        index_points();
    }

    std::optional<std::vector<std::string>> labels_;
    std::optional<std::vector<std::string>> calibration_ids_;
    indices::marketindex::MarketIndex market_index_;
    Nodes nodes_;
    time::date::Date reference_date_;
    VolatilityType volatility_type_;
    ExtrapolationPolicy extrapolation_policy_;
    SmileType smile_type_;
    volatilityindexing::KeyKind key_kind_ = volatilityindexing::KeyKind::Level;
    // Kept in step with the nodes' volatilities.
    sortedpoints::SortedPoints<N> points_;

private:
    void index_points() {
        std::vector<typename sortedpoints::SortedPoints<N>::Point> points;
        std::array<double, N> at{};
        append_points<N>(nodes_, at, points);
        points_ = sortedpoints::SortedPoints<N>(std::move(points));
    }
};

}  // namespace marivel::volatility::interpolatednodes
