#pragma once
// The claims of one client netted together, with the collateral agreement that discounts them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/collateral.hpp"
#include "utils/errors.hpp"
#include "xva/contigentclaim.hpp"
#include "xva/csa.hpp"

namespace marivel::xva::nettingset {

using contigentclaim::ContingentClaim;
using csa::CsaTerms;

struct NettingSet {
    std::vector<ContingentClaim> claims;
    std::optional<CsaTerms> csa_terms;
    // Immutable once made, so copies of the set share it.
    std::shared_ptr<const core::collateral::DiscountPolicy> discount_policy;

    // Claims discounted on the terms' collateral index in the collateral currency.
    static NettingSet with_csa_terms(std::vector<ContingentClaim> claims, CsaTerms terms);
};

// The checks of every set's terms before a run, sets in name order: the terms' own validation, then a
// recovery in [0, 1), a usable flat credit spread (without a credit curve) and a finite flat funding spread
// (without funding curve or index). Sets without terms are skipped.
Status check_terms_for_run(const std::map<std::string, NettingSet>& sets);

}  // namespace marivel::xva::nettingset
