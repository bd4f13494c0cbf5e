/*
 * Turns text into an extrapolation policy by comparing it with each policy name, ignoring ASCII
 * case; text that matches none is returned inside the error message.
 */
#include "math/interpolation/extrapolation.hpp"

#include "utils/format.hpp"

namespace marivel::math::interpolation::extrapolation {

Result<ExtrapolationPolicy> try_from(std::string_view text) {
    for (ExtrapolationPolicy p : kExtrapolationPolicies) {
        std::string_view n = name(p);
        // Unequal lengths fail before any character is read, which keeps text[i] in range. "FLAT"
        // matches, "Flat " does not.
        bool same = n.size() == text.size();
        for (std::size_t i = 0; same && i < n.size(); ++i) {
            char a = text[i], b = n[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            same = a == b;
        }
        if (same) return p;
    }
    return MVError::invalid_value(format("invalid ExtrapolationPolicy '{}' (expected one of: Reject, Flat)", text));
}

}  // namespace marivel::math::interpolation::extrapolation
