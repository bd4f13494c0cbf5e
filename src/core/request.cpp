/*
 * Turns request kinds and requests into display text, and refuses a request list that holds more
 * than one FairRate entry.
 */
#include "core/request.hpp"

#include "utils/format.hpp"

namespace marivel::core::request {

std::string_view name(RequestKind k) {
    const auto i = static_cast<std::size_t>(k);
    // A kind cast from a number of 8 or more prints as "?" instead of indexing past the table.
    return i < kRequestKindNames.size() ? kRequestKindNames[i] : std::string_view("?");
}

std::string Request::to_string() const {
    if (kind_ == RequestKind::FairRate) return format("FairRate({})", target_);
    return std::string(name(kind_));
}

Status Request::validate(const std::vector<Request>& requests) {
    std::size_t fair_rates = 0;
    for (const auto& r : requests)
        if (r.is_fair_rate()) ++fair_rates;
    if (fair_rates > 1) return MVError::invalid_value("Request one fair-rate target per evaluation");
    return {};
}

}  // namespace marivel::core::request
