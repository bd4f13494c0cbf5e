#pragma once
// The Python Loan: an amortising loan built at construction through the engine loan maker, with the maker
// kept to rebuild the loan for another notional, and its construction parameters as its dict form.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "currencies/currency.hpp"
#include "instruments/fixedincome/loan.hpp"
#include "instruments/fixedincome/makeloan.hpp"
#include "pricing/extension.hpp"
#include "utils/serialization/serialization.hpp"
#include "utils/serialization/treerelease.hpp"

namespace marivel::python::products::loan {

namespace nb = nanobind;
using EngineLoan = ::marivel::instruments::fixedincome::loan::Loan;
using EngineLoanTrade = ::marivel::instruments::fixedincome::loan::LoanTrade;
using LoanMaker = ::marivel::instruments::fixedincome::makeloan::MakeLoan;

struct LoanTerms {
    std::string identifier;
    std::optional<EngineLoan> loan;  // always set once constructed (the engine loan has no empty state)
    LoanMaker maker;                 // every input of the build; its amortisation rate is the one used
    nlohmann::json dict;             // the construction parameters, keys sorted
    double notional = 0.0;
    currencies::currency::Currency currency;

    LoanTerms() = default;
    LoanTerms(LoanTerms&&) = default;
    LoanTerms& operator=(LoanTerms&&) = default;
    LoanTerms(const LoanTerms&) = default;
    LoanTerms& operator=(const LoanTerms&) = default;
    // The dict freed from its leaves up: the JSON library's destructor allocates, and terms are freed where memory
    // may have run out (a failed construction, an object released under a full heap).
    ~LoanTerms() { utils::serialization::dismantle(dict); }
};

nb::handle type_object();

// The engine trade: the stored loan, or one rebuilt from the stored maker when the Trade's notional differs.
EngineLoanTrade build_native_loan_trade(const LoanTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::loan
