#pragma once
// The Python InterestRate and coupon classes, and the coupon definitions that bonds and loans read their
// coupon lists through: one coupon from a coupon object or a one-key tagged dict, a flat list of them, the
// tagged dict of a stored coupon, and a new coupon object from a stored one.
#include <nanobind/nanobind.h>

#include <string_view>
#include <vector>

#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/fixedratecoupon.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "instruments/cashflows/optionembeddedcoupon.hpp"
#include "rates/interestrate.hpp"
#include "utils/serialization/serialization.hpp"

namespace marivel::python::coupons {

namespace nb = nanobind;
using Rate = marivel::rates::interestrate::InterestRate<double>;
using Definition = marivel::instruments::cashflows::cashflowtype::CashflowType<double>;
using FixedCoupon = marivel::instruments::cashflows::fixedratecoupon::FixedRateCoupon<double>;
using FloatingCoupon = marivel::instruments::cashflows::floatingratecoupon::FloatingRateCoupon<double>;
using OptionCoupon = marivel::instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon<double>;

struct PyInterestRate {
    Rate rate;
};
struct PyFixedRateCoupon {
    FixedCoupon coupon;
};
struct PyFloatingRateCoupon {
    FloatingCoupon coupon;
};
struct PyOptionEmbeddedCoupon {
    OptionCoupon coupon;
};

nb::handle interest_rate_type();
nb::handle fixed_coupon_type();
nb::handle floating_coupon_type();
nb::handle option_coupon_type();

// One coupon: a coupon object (copied) or {"kind": {terms}}; raises on failure.
Definition definition_from_py(nb::handle obj);
// A flat sequence of coupons in order; errors are placed under `label` ("Loan.coupons") and the index.
std::vector<Definition> definition_list_from_py(nb::handle obj, std::string_view label);
// The tagged dict {"FixedRateCoupon": {terms}}, terms in ascending key order, no date keys for a template;
// raises on failure (an option-embedded coupon whose day counter cannot be resolved).
nlohmann::json tagged_dict(const Definition& definition);
nlohmann::json tagged_dict_list(const std::vector<Definition>& definitions);
// A new coupon object of the definition's kind.
nb::object to_python(const Definition& definition);

}  // namespace marivel::python::coupons
