#include "volatility/volatilityindexing.hpp"

#include "utils/format.hpp"

namespace marivel::volatility::volatilityindexing {

Result<VolatilityType> volatility_type_from_str(std::string_view text) {
    std::string lower(text);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "black") return VolatilityType::Black;
    if (lower == "normal") return VolatilityType::Normal;
    return MVError::invalid_value(format("Unknown volatility type: {}", text));
}

}  // namespace marivel::volatility::volatilityindexing
