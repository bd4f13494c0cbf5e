#pragma once
// The loan builder and its support functions.
#include <span>
#include <vector>

#include "instruments/fixedincome/loanrepaymentstructure.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::makeloan {

using loanrepaymentstructure::LoanRepaymentStructure;

// The contractual principal outstanding at the start of each period, from the simple periodic rate of
// every period (annual rate times the period's year fraction). Plain numbers: the contractual schedule
// carries no sensitivities.
Result<std::vector<double>> calculate_contractual_opening_balances(std::span<const double> periodic_rates,
                                                                    const LoanRepaymentStructure& structure,
                                                                    double notional);

}  // namespace marivel::instruments::fixedincome::makeloan
