#pragma once
// The order in which resolved curve configurations are built: every curve after the curves it needs.
#include <string>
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
// A circle among the configurations is refused naming each configuration on it and the quote through which it
// needs the next, the circle starting at its configuration that comes first.
Result<std::vector<MarketIndex>> dependency_order(const std::vector<CurveConfiguration>& configurations,
                                                  const BootstrapDiscountPolicy& policy);

// Why a resolved `configuration` needs the curve of `dependency`: "curve configuration X needs curve Y through
// quote Q" (the first quote whose instrument reads it), or the composite's base or spread curve.
std::string dependency_reason(const CurveConfiguration& configuration, const MarketIndex& dependency,
                              const BootstrapDiscountPolicy& policy);

}  // namespace marivel::rates::bootstrapping::bootstraputils
