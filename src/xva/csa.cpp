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

}  // namespace marivel::xva::csa
