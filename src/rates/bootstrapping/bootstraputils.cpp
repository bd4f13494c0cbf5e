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
    if (order.size() < n) {
        // Every curve left waits for another one left: walk from the first of them along the first curve each
        // needs among those left, until a curve comes round again. That curve starts the circle.
        std::vector<bool> left(n, true);
        for (const auto& done : order) left[position.at(done)] = false;
        std::vector<std::vector<std::size_t>> needs(n);
        for (std::size_t d = 0; d < n; ++d)
            for (std::size_t i : dependents[d]) needs[i].push_back(d);
        std::size_t at = 0;
        while (!left[at]) ++at;
        std::vector<std::size_t> walk;
        std::vector<std::size_t> seen_at(n, n);
        while (seen_at[at] == n) {
            seen_at[at] = walk.size();
            walk.push_back(at);
            std::size_t next = at;
            for (std::size_t d : needs[at])
                if (left[d]) {
                    next = d;
                    break;
                }
            at = next;
        }
        std::vector<std::size_t> circle(walk.begin() + static_cast<std::ptrdiff_t>(seen_at[at]), walk.end());
        std::rotate(circle.begin(), std::min_element(circle.begin(), circle.end()), circle.end());
        MVError error = MVError::invalid_value("Circular dependency detected among curve configurations");
        for (std::size_t k = circle.size(); k-- > 0;) {
            const std::size_t from = circle[k], to = circle[(k + 1) % circle.size()];
            error = std::move(error).context(dependency_reason(*by_index.at(keys[from]), keys[to], policy));
        }
        return error;
    }
    return order;
}

std::string dependency_reason(const CurveConfiguration& configuration, const MarketIndex& dependency,
                              const BootstrapDiscountPolicy& policy) {
    const std::string head = format("curve configuration {} needs curve {}", configuration.market_index, dependency);
    if (configuration.is_composite())
        return format("{} as its {} curve", head, *configuration.base_index == dependency ? "base" : "spread");
    if (configuration.calibration_instruments) {
        for (const auto& instrument : *configuration.calibration_instruments) {
            auto one = configuration;
            one.calibration_instruments = std::vector{instrument};
            auto needs = one.dependencies(policy);
            if (!needs || std::find(needs->begin(), needs->end(), dependency) == needs->end()) continue;
            const auto& quoted = instrument.quote.details.market_index;
            const bool projected = quoted && (*quoted == dependency ||
                                              instrument.quote.details.secondary_market_index == dependency);
            return format("{} through quote {}{}", head, instrument.quote.details.identifier,
                          projected ? "" : " (discounted on it by the bootstrap discount policy)");
        }
    }
    return head;
}

}  // namespace marivel::rates::bootstrapping::bootstraputils
