#pragma once
// The Python LoanRepaymentStructure and PrepaymentModelConfiguration: immutable engine values made by named
// static constructors, checked only when a loan is built.
#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "instruments/fixedincome/loanrepaymentstructure.hpp"
#include "models/prepaymentmodelconfiguration.hpp"

namespace marivel::python::loanterms {

namespace nb = nanobind;
using Repayment = marivel::instruments::fixedincome::loanrepaymentstructure::LoanRepaymentStructure;
using Prepayment = marivel::models::prepaymentmodelconfiguration::PrepaymentModelConfiguration;

struct PyLoanRepaymentStructure {
    Repayment value;
};
struct PyPrepaymentModelConfiguration {
    Prepayment value;
};

nb::handle repayment_type();
nb::handle prepayment_type();

// An object of the class gives a copy; anything else is read as the dict form (a bare variant name for the
// variants without data).
Repayment extract_repayment(nb::handle obj);
Prepayment extract_prepayment(nb::handle obj);

// The JSON dict forms (a writer failure raises), written here where the readers are compiled.
nlohmann::json json_form(const Repayment& value);
nlohmann::json json_form(const Prepayment& value);

}  // namespace marivel::python::loanterms
