#pragma once
// What interpolated surfaces and cubes share about their nodes: the walk over the nested node maps in node
// order, and the expiry of a date as a period from the reference date.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ad/dual.hpp"
#include "core/pillars.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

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

}  // namespace marivel::volatility::interpolatednodes
