#pragma once
// Helpers shared by the automatic-differentiation tests.
#include "ad/dual.hpp"

namespace ad_support {

// The adjoint of a recorded Dual after a backward sweep; NaN (and a test failure) when it has none.
double adj(const marivel::ad::dual::Dual& d);

}  // namespace ad_support
