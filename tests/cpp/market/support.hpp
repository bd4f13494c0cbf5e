#pragma once
// Helpers shared by the market-data tests.
#include <string>

#include <nlohmann/json.hpp>

#include "utils/serialization/serialization.hpp"

namespace market_support {

// The reader's failure as "path: message", or "ok".
template <class T>
std::string read_error(const char* text) {
    auto r = marivel::utils::serialization::from_json<T>(nlohmann::json::parse(text));
    if (r) return "ok";
    return r.error().path_text() + ": " + r.error().message();
}

}  // namespace market_support
