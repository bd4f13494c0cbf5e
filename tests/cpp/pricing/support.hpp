#pragma once
// Helpers shared by the pricing-context tests.
#include <string>
#include <vector>

#include "utils/errors.hpp"

namespace pricing_support {

// "ok" or the error's text, so tables can list either.
std::string text(const marivel::Status& s);
template <class T>
std::string text(const marivel::Result<T>& r) {
    return r.ok() ? std::string("ok") : r.error().to_string();
}

// The keys of a map in its own order, as text.
template <class M>
std::vector<std::string> keys(const M& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k.to_string());
    return out;
}

}  // namespace pricing_support
