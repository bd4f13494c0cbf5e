// Contractual opening balances of an amortising loan.
#include <algorithm>
#include <cmath>

#include "instruments/fixedincome/makeloan.hpp"

namespace marivel::instruments::fixedincome::makeloan {

// Returns one opening balance for each period. The rates are already per period, annual rate times
// year fraction, and the redemption of the last balance, balloon included, is left to the caller.
Result<std::vector<double>> calculate_contractual_opening_balances(std::span<const double> periodic_rates,
                                                                    const LoanRepaymentStructure& structure,
                                                                    double notional) {
    const std::size_t n = periodic_rates.size();
    if (n == 0 || !std::isfinite(notional) || notional <= 0.0)
        return MVError::invalid_value("Invalid loan amortization rate or schedule");
    for (double r : periodic_rates)
        if (!std::isfinite(r) || r <= -1.0) return MVError::invalid_value("Invalid loan amortization rate or schedule");

    std::vector<double> balances;
    balances.reserve(n);
    if (structure.is_bullet()) {
        balances.assign(n, notional);
        return balances;
    }
    double balloon = 0.0;
    if (structure.kind() == LoanRepaymentStructure::Kind::Balloon) {
        const double f = structure.residual_fraction();
        if (!std::isfinite(f) || f < 0.0 || f > 1.0)
            return MVError::invalid_value("Loan balloon fraction must be in [0, 1]");
        balloon = notional * f;
    }
    double discount = 1.0;
    double annuity = 0.0;
    for (double r : periodic_rates) {
        discount = discount / (r + 1.0);
        annuity = annuity + discount;
    }
    // Solves notional = instalment * annuity + balloon * discount, where discount now reaches the
    // last date. Two periods at 0.01 on 100 with no balloon give annuity 1.970395 and instalment
    // 50.7512, so the second balance is 101 - 50.7512 = 50.2488.
    const double instalment = std::fma(-discount, balloon, notional) / annuity;
    if (!std::isfinite(instalment) || annuity <= 0.0) return MVError::invalid_value("Invalid loan annuity factor");

    // The tolerance is a fraction of the original principal, not of the shrinking balance.
    const double tolerance = notional * 1e-10;
    double b = notional;
    balances.push_back(b);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double candidate = std::fma(b, periodic_rates[i] + 1.0, -instalment);
        if (!std::isfinite(candidate) || candidate <= 0.0 || candidate > b + tolerance)
            return MVError::invalid_value("Loan amortization must retain positive, nonincreasing principal");
        // With a balloon equal to the notional and level rates the instalment just covers the
        // interest, and rounding alone can put the candidate a hair above b. The tolerance lets
        // that through and the clamp removes it, so redemptions taken as differences do not turn
        // negative.
        b = std::min(candidate, b);
        balances.push_back(b);
    }
    return balances;
}

}  // namespace marivel::instruments::fixedincome::makeloan
