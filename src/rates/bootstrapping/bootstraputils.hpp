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

// A rate the context's FX store cannot give, with the call that stores it, around the store's own error (a
// pair that is not found; any other failure is returned as it is). For the bootstrap and for valuations alike.
MVError missing_fx_rate(MVError error, currencies::currency::Currency base, currencies::currency::Currency quote);

}  // namespace marivel::rates::bootstrapping::bootstraputils
