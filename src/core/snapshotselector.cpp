/*
 * Reads a snapshot selection rule from text and renders a selector as an ordered JSON object whose
 * three values are strings.
 */
#include "core/snapshotselector.hpp"

#include "utils/textnum.hpp"

namespace marivel::core::snapshotselector {

Result<SnapshotSelectionRule> parse_rule(std::string_view text) {
    const std::string lower = utils::textnum::ascii_lower(text);
    // Both sides are lowered, so "CLOSEST" gives Closest; nothing here trims white space first.
    for (auto r : kSnapshotSelectionRules)
        if (lower == utils::textnum::ascii_lower(name(r))) return r;
    return MVError::invalid_value("Expected Exact, Closest, or Previous");
}

nlohmann::ordered_json SnapshotSelector::to_dict_value() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["timestamp"] = timestamp.to_string();
    out["rule"] = std::string(name(rule));
    out["level"] = std::string(quotes::quote::name(level));
    return out;
}

}  // namespace marivel::core::snapshotselector
