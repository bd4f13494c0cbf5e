#include "xva/visitors/exposureevaluator.hpp"

namespace marivel::xva::visitors::exposureevaluator {

std::vector<std::vector<std::pair<std::size_t, const ContingentClaim*>>> live_claims_by_date(
    const std::vector<Date>& dates, const std::vector<std::string>& names,
    const std::map<std::string, std::vector<ContingentClaim>>& claims) {
    std::vector<std::vector<std::pair<std::size_t, const ContingentClaim*>>> out(dates.size());
    for (std::size_t d = 0; d < dates.size(); ++d) {
        for (std::size_t s = 0; s < names.size(); ++s) {
            const auto it = claims.find(names[s]);
            if (it == claims.end()) continue;
            for (const auto& c : it->second)
                if (c.payment_date > dates[d]) out[d].emplace_back(s, &c);
        }
    }
    return out;
}

}  // namespace marivel::xva::visitors::exposureevaluator
