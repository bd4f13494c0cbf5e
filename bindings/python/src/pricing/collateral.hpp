#pragma once
// The Python discount policies: the single-curve CSA policy of a pricing context and the fixed-income
// currency-to-curve policy of bonds, notes, deposits and loans.
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

#include "core/collateral.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"

namespace marivel::python::pricing::collateral {

namespace nb = nanobind;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;

// The dict form of the CSA policy, in key order.
struct CsaTerms {
    Currency collateral_currency = Currency::USD;
    MarketIndex collateral_index = MarketIndex::SOFR;

    template <class V>
    static void describe(V& v) {
        v.record("SingleCurveCSADiscountPolicy");
        v.deny_unknown_fields();
        v.field("collateral_currency", &CsaTerms::collateral_currency);
        v.field("collateral_index", &CsaTerms::collateral_index);
    }
};

struct PyCsaPolicy {
    CsaTerms terms;
    core::collateral::SingleCurveCSADiscountPolicy build() const {
        return core::collateral::SingleCurveCSADiscountPolicy(terms.collateral_index, terms.collateral_currency);
    }
};

struct PyFixedIncomePolicy {
    // As given, in the dict's order; a later pair for the same currency wins when turned into a map.
    std::vector<std::pair<Currency, MarketIndex>> discount_curve_by_currency;
    bool prefer_instrument_index = true;
    core::collateral::FixedIncomeDiscountPolicy build() const;
};

nb::handle csa_type();
nb::handle fixed_income_type();
// The held values of instances (or subclass instances), else nullptr.
const PyCsaPolicy* held_csa(nb::handle obj);
const PyFixedIncomePolicy* held_fixed_income(nb::handle obj);

}  // namespace marivel::python::pricing::collateral
