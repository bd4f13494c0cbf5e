#pragma once
// Which stored market snapshot serves a requested instant, and at which quote level a context rebuilt from
// it reads its quotes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quotes/quote.hpp"
#include "time/datetime.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/serialization.hpp"

namespace marivel::core::snapshotselector {

using quotes::quote::Level;
using time::datetime::DateTime;

enum class SnapshotSelectionRule : std::uint8_t { Exact = 0, Closest = 1, Previous = 2 };

inline constexpr std::array<SnapshotSelectionRule, 3> kSnapshotSelectionRules = {
    SnapshotSelectionRule::Exact, SnapshotSelectionRule::Closest, SnapshotSelectionRule::Previous};

constexpr std::string_view name(SnapshotSelectionRule r) {
    switch (r) {
        case SnapshotSelectionRule::Exact: return "Exact";
        case SnapshotSelectionRule::Closest: return "Closest";
        case SnapshotSelectionRule::Previous: return "Previous";
    }
    return "Previous";
}
inline void append(std::string& out, SnapshotSelectionRule r) { out += name(r); }
inline constexpr const auto& serial_members(SnapshotSelectionRule) { return kSnapshotSelectionRules; }

// A member name matched without regard to ASCII case; anything else is an invalid-value error
// "Expected Exact, Closest, or Previous".
Result<SnapshotSelectionRule> parse_rule(std::string_view text);

struct SnapshotSelector {
    DateTime timestamp;
    SnapshotSelectionRule rule = SnapshotSelectionRule::Previous;
    Level level = Level::Mid;

    // {"timestamp", "rule", "level"} in this order; written only.
    nlohmann::ordered_json to_dict_value() const;

    template <class V>
    static void describe(V& v) {
        v.record("SnapshotSelector");
        v.field("timestamp", &SnapshotSelector::timestamp);
        v.field("rule", &SnapshotSelector::rule);
        v.field("level", &SnapshotSelector::level);
    }
    friend bool operator==(const SnapshotSelector&, const SnapshotSelector&) = default;
};

}  // namespace marivel::core::snapshotselector
