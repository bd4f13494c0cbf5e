#pragma once
// The order in which resolved curve configurations are built: every curve after the curves it needs.
#include <vector>

#include "indices/marketindex.hpp"
#include "rates/bootstrapping/bootstrapdiscountpolicy.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::bootstraputils {

using bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using curveconfiguration::CurveConfiguration;
using indices::marketindex::MarketIndex;

// Keyed by `market_index` (a later configuration of the same index replaces an earlier one in its place).
// Curves that become ready together, and the error reported among several faulty configurations, follow
// configuration order, so repeated runs agree.
Result<std::vector<MarketIndex>> dependency_order(const std::vector<CurveConfiguration>& configurations,
                                                  const BootstrapDiscountPolicy& policy);

}  // namespace marivel::rates::bootstrapping::bootstraputils
