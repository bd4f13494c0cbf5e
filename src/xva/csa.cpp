#include "xva/csa.hpp"

#include <cmath>

#include "utils/format.hpp"

namespace marivel::xva::csa {

Status CsaTerms::validate() const {
    const std::pair<const char*, double> amounts[] = {{"counterparty_threshold", counterparty_threshold},
                                                      {"own_threshold", own_threshold},
                                                      {"minimum_transfer_amount", minimum_transfer_amount}};
    for (const auto& [name, x] : amounts)
        if (!std::isfinite(x) || x < 0.0)
            return MVError::invalid_value(format("CSA {} must be finite and non-negative", name));
    return {};
}

ad::dual::Dual VariationMarginAccount::exposure_after_call(const ad::dual::Dual& value, const ad::dual::Dual& growth) {
    using ad::dual::Dual;
    balance = Dual(balance * growth);
    const double v = value.value();
    Dual target = Dual::constant(0.0);
    // Strict comparisons; a NaN value calls nothing. No sensitivity is reported for the thresholds, so they
    // enter as constants rather than tape inputs nothing reads.
    if (v > counterparty_threshold) {
        target = Dual(value - counterparty_threshold);
    } else if (v < -own_threshold) {
        target = Dual(value + own_threshold);
    }
    // Only the size of the call decides whether it is made; it is not differentiated.
    if (std::fabs(target.value() - balance.value()) >= minimum_transfer_amount) balance = target;
    Dual out = value - balance;
    return out;
}

}  // namespace marivel::xva::csa
