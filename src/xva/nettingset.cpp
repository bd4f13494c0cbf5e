/*
 * Builds a netting set whose discount policy is derived from its collateral terms, and screens the
 * terms of many sets, stopping at the first failure.
 */
#include "xva/nettingset.hpp"

#include <cmath>

#include "instruments/credit/recovery.hpp"
#include "utils/format.hpp"

namespace marivel::xva::nettingset {

NettingSet NettingSet::with_csa_terms(std::vector<ContingentClaim> claims, CsaTerms terms) {
    NettingSet set;
    // Made before the terms are moved into the set below, since it reads their collateral index
    // and currency.
    set.discount_policy =
        std::make_shared<const core::collateral::SingleCurveCSADiscountPolicy>(terms.collateral_index, terms.collateral_currency);
    set.claims = std::move(claims);
    set.csa_terms = std::move(terms);
    return set;
}

Status check_terms_for_run(const std::map<std::string, NettingSet>& sets) {
    for (const auto& [name, set] : sets) {
        if (!set.csa_terms) continue;
        const CsaTerms& t = *set.csa_terms;
        MV_CHECK(t.validate());
        // Recovery 1 leaves no loss to weigh (CVA became NaN); above 1 default probabilities turn negative.
        if (auto s = ::marivel::instruments::credit::recovery::check("CSA", t.recovery); !s)
            return std::move(s).error().context(format("netting set '{}'", name));
        // The flat spread matters only without a credit index; 0 passes, while -0.01, NaN and
        // infinity are refused.
        if (!t.credit_index && !(std::isfinite(t.credit_spread) && t.credit_spread >= 0.0))
            return MVError::invalid_value("CSA credit_spread must be finite and non-negative");
        // Unlike the credit spread, a negative funding spread such as -0.002 passes.
        if (!t.funding_index && !t.funding_spread_curve && !std::isfinite(t.funding_spread))
            return MVError::invalid_value("CSA funding_spread must be finite");
    }
    return {};
}

}  // namespace marivel::xva::nettingset
