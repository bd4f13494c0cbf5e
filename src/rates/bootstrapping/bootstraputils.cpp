/*
 * Sorts curve configurations into a build order and words the errors for those that cannot be
 * ordered. dependency_order asks the configuration kept for each index for its dependencies under
 * the discount policy, turns them into a graph over positions in the key list, and peels off
 * curves whose needs are met. When a needed curve has no configuration, or a circle remains,
 * dependency_reason says which quote or component creates the need. missing_fx_rate stands apart
 * and only adds advice to an FX lookup error.
 */
#include "rates/bootstrapping/bootstraputils.hpp"

#include <algorithm>
#include <deque>

#include "utils/format.hpp"

namespace marivel::rates::bootstrapping::bootstraputils {

namespace {

// Why `configuration` needs a curve no configuration provides, and the configuration that would, spelled as a
// quote identifier and in Python for a collateral index.
std::string missing_configuration_reason(const CurveConfiguration& configuration, const MarketIndex& missing,
                                         const BootstrapDiscountPolicy& policy) {
    std::string provides;
    if (missing.kind() == MarketIndex::Collateral) {
        const std::string name = format("Collateral({}/{})", missing.currency(), missing.collateral_currency());
        const std::string why = missing.collateral_currency() == policy.csa.collateral_currency()
                                    ? format(" (the {} CSA discounts {} cashflows on it)",
                                             missing.collateral_currency().as_str(), missing.currency())
                                    : std::string();
        // For currency EUR and collateral USD the suggested quote reads
        // ZeroRate_EUR_Collateral(EUR/USD)_5Y.
        provides = format("{} (MarketIndex.collateral(\"{}\", \"{}\")), with quotes such as ZeroRate_{}_{}_5Y{}", name,
                          missing.currency(), missing.collateral_currency(), missing.currency(), name, why);
    } else {
        provides = format("{} (its own quotes, or a base and spread curve)", missing);
    }
    return format("{}, which no curve configuration provides: add one for {}, or leave {} out",
                  dependency_reason(configuration, missing, policy), provides, configuration.market_index);
}

}  // namespace

Result<std::vector<MarketIndex>> dependency_order(const std::vector<CurveConfiguration>& configurations,
                                                  const BootstrapDiscountPolicy& policy) {
    // Keys in first-appearance order; the last configuration of a key is the one built.
    std::vector<MarketIndex> keys;
    std::unordered_map<MarketIndex, const CurveConfiguration*> by_index;
    for (const auto& c : configurations) {
        // Configurations X, Y, X give the keys X, Y with by_index pointing at the second X: fresh
        // is false on the repeat, so the position stays while the pointer moves on.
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
            // A curve that lists itself would never reach in-degree zero, so its own index is not
            // counted as a need.
            if (d == keys[i]) continue;
            auto found = position.find(d);
            if (found == position.end())
                return MVError::not_found(format(
                                              "Curve {} requires {} for discounting but no curve configuration was "
                                              "provided for it. Add market data (pillars) and configuration for {}.",
                                              keys[i], d, d))
                    .context(missing_configuration_reason(*by_index.at(keys[i]), d, policy));
            // The edge and the count are added together, so a dependency listed twice is counted
            // twice here and released twice in the loop below.
            dependents[found->second].push_back(i);
            ++in_degree[i];
        }
    }

    std::deque<std::size_t> queue;
    // Seeding in ascending position and taking from the front makes ties follow configuration
    // order rather than hash-map order.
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
            // A curve left over still has an unreleased need, and that need is left over too, so
            // the loop below finds a next curve and the walk must repeat within n steps.
            std::size_t next = at;
            for (std::size_t d : needs[at])
                if (left[d]) {
                    next = d;
                    break;
                }
            at = next;
        }
        // Cuts off the lead-in. If A needs B, B needs C and C needs B, the walk is A, B, C and
        // seen_at of B is 1, which leaves B, C.
        std::vector<std::size_t> circle(walk.begin() + static_cast<std::ptrdiff_t>(seen_at[at]), walk.end());
        // The walk may enter the circle at any curve; rotating the lowest position to the front
        // makes the report independent of the entry point.
        std::rotate(circle.begin(), std::min_element(circle.begin(), circle.end()), circle.end());
        MVError error = MVError::invalid_value("Circular dependency detected among curve configurations");
        // Contexts are added from the end so that the one for the circle's first configuration
        // goes on last; the modulo links the last curve back to the first.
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
            // Asking a copy that holds a single instrument for its dependencies shows whether that
            // quote alone brings in the curve; a copy whose dependencies fail is passed over.
            auto one = configuration;
            one.calibration_instruments = std::vector{instrument};
            auto needs = one.dependencies(policy);
            if (!needs || std::find(needs->begin(), needs->end(), dependency) == needs->end()) continue;
            const auto& quoted = instrument.quote.details.market_index;
            // The need counts as projection when the curve is one of the quote's own indices, and
            // is otherwise put down to discounting.
            const bool projected = quoted && (*quoted == dependency ||
                                              instrument.quote.details.secondary_market_index == dependency);
            return format("{} through quote {}{}", head, instrument.quote.details.identifier,
                          projected ? "" : " (discounted on it by the bootstrap discount policy)");
        }
    }
    return head;
}

MVError missing_fx_rate(MVError error, currencies::currency::Currency base, currencies::currency::Currency quote) {
    // The innermost error decides, so contexts already wrapped around a not-found error do not
    // hide it.
    if (error.innermost().variant() != utils::errors::ErrorKind::NotFound) return error;
    return std::move(error).context(format("the context's FX rates give no {}/{} rate: store one with add(\"{}\", "
                                           "\"{}\", rate) on the FxStore given to the context as fx=",
                                           base.as_str(), quote.as_str(), base.as_str(), quote.as_str()));
}

}  // namespace marivel::rates::bootstrapping::bootstraputils
