#pragma once
// Helpers shared by the model tests.
#include <limits>
#include <string>

#include "utils/errors.hpp"

namespace models_support {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "ok" or the error's text, so tables can list either.
std::string text(const marivel::Status& s);

}  // namespace models_support
