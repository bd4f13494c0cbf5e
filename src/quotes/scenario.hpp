#pragma once
// Quote scenarios: ordered shocks that move the levels of the quotes their targets select.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"
#include "utils/errors.hpp"

namespace marivel::quotes::scenario {

// Absolute adds the shock to the quote value; Relative scales the value by it.
enum class ScenarioType : std::uint8_t { Absolute = 0, Relative = 1 };

inline constexpr std::array<ScenarioType, 2> kScenarioTypes = {ScenarioType::Absolute, ScenarioType::Relative};

constexpr std::string_view name(ScenarioType t) { return t == ScenarioType::Absolute ? "Absolute" : "Relative"; }

inline void append(std::string& out, ScenarioType t) { out += name(t); }

struct Shock {
    std::string target;
    double value = 0.0;
    ScenarioType shock_type = ScenarioType::Absolute;

    // The target equals the identifier ignoring ASCII case, or each of its "_" tokens equals some token of
    // the identifier (whole tokens, any order).
    bool matches(std::string_view identifier) const;
};

struct Scenario {
    std::vector<Shock> shocks;

    // Every shock needs a target, a finite value and at least one quote of the store it selects.
    Status validate(const quotestore::QuoteStore& store) const;
    // A copy of the quote with every matching shock applied to each present level, in list order.
    quote::Quote shock_quote(const quote::Quote& q) const;
};

}  // namespace marivel::quotes::scenario
