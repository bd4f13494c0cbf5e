#pragma once
// Indented JSON text, the form of JSON documents the library writes (the market-snapshot archive): two
// spaces per level, each member and list element on its own line, ": " between key and value, [] and {} for
// empty containers, members in the value's own order, no trailing line break. Numbers are written in the
// shortest text that reads back to the same double; non-finite numbers as null.
#include <string>

#include <nlohmann/json.hpp>

namespace marivel::utils::serialization {

std::string to_indented_text(const nlohmann::ordered_json& value);
std::string to_indented_text(const nlohmann::json& value);

// A double as JSON writes it: "1.0", "0.1", "1e-7", "1.5e300", "1e16"; "null" when not finite.
std::string json_number(double x);

}  // namespace marivel::utils::serialization
