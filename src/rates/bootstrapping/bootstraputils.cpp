#include "rates/bootstrapping/bootstraputils.hpp"

#include <algorithm>
#include <deque>

#include "utils/format.hpp"

namespace marivel::rates::bootstrapping::bootstraputils {

Result<std::vector<MarketIndex>> dependency_order(const std::vector<CurveConfiguration>& configurations,
                                                  const BootstrapDiscountPolicy& policy) {
    // Keys in first-appearance order; the last configuration of a key is the one built.
    std::vector<MarketIndex> keys;
    std::unordered_map<MarketIndex, const CurveConfiguration*> by_index;
    for (const auto& c : configurations) {
        auto [it, fresh] = by_index.insert_or_assign(c.market_index, &c);
        (void)it;
        if (fresh) keys.push_back(c.market_index);
    }
    const std::size_t n = keys.size();
    std::unordered_map<MarketIndex, std::size_t> position;
    for (std::size_t i = 0; i < n; ++i) position.emplace(keys[i], i);

    std::vector<std::vector<std::size_t>> dependents(n);
    std::vector<std::size_t> in_degree(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        MV_TRY(auto deps, by_index.at(keys[i])->dependencies(policy));
        for (const auto& d : deps) {
            if (d == keys[i]) continue;
            auto found = position.find(d);
            if (found == position.end())
                return MVError::not_found(format(
                    "Curve {} requires {} for discounting but no curve configuration was provided for it. Add "
                    "market data (pillars) and configuration for {}.",
                    keys[i], d, d));
            dependents[found->second].push_back(i);
            ++in_degree[i];
        }
    }

    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < n; ++i)
        if (in_degree[i] == 0) queue.push_back(i);
    std::vector<MarketIndex> order;
    order.reserve(n);
    while (!queue.empty()) {
        const std::size_t next = queue.front();
        queue.pop_front();
        order.push_back(keys[next]);
        for (std::size_t d : dependents[next]) {
            if (in_degree[d] > 0 && --in_degree[d] == 0) queue.push_back(d);
        }
    }
    if (order.size() < n) return MVError::invalid_value("Circular dependency detected among curve configurations");
    return order;
}

}  // namespace marivel::rates::bootstrapping::bootstraputils
