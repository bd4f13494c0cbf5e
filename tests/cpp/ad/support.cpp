/*
 * Unwraps a Dual's adjoint to its plain number for the gradient tests.
 */
#include "ad/support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ad_support {

double adj(const marivel::ad::dual::Dual& d) {
    auto a = d.adjoint();
    EXPECT_TRUE(a.ok());
    return a.ok() ? a->value.value : std::nan("");
}

}  // namespace ad_support
