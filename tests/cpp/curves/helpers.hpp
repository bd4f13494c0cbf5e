#pragma once
// Shared fixtures of the curve tests.
#include <gtest/gtest.h>

#include <string>

#include "date_literals.hpp"
#include "utils/errors.hpp"

namespace marivel::testing {

// "kind: message" of a failed result, or "ok" for a success, so tables can list either.
template <class R>
std::string outcome(const R& r) {
    if (r.ok()) return "ok";
    return r.error().to_string();
}

}  // namespace marivel::testing
