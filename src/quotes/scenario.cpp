#include "quotes/scenario.hpp"

#include <cmath>

#include "utils/format.hpp"
#include "utils/workmeter.hpp"

namespace marivel::quotes::scenario {

namespace {
// A match of a target against an identifier, token by token: some tens of nanoseconds.
constexpr std::uint64_t kUnitsPerMatch = 16;

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Calls f on each "_" token of the text (empty ones included) until it returns true; whether one did.
template <class F>
bool any_token(std::string_view text, F f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find('_', start);
        if (at == std::string_view::npos) return f(text.substr(start));
        if (f(text.substr(start, at - start))) return true;
        start = at + 1;
    }
}

void shift(std::optional<double>& level, const Shock& s) {
    if (!level) return;
    level = s.shock_type == ScenarioType::Relative ? *level * (1.0 + s.value) : *level + s.value;
}
}  // namespace

bool Shock::matches(std::string_view identifier) const {
    if (iequal(target, identifier)) return true;
    // Every target token is some identifier token: no target token is missing from the identifier.
    return !any_token(target, [&](std::string_view t) {
        return !any_token(identifier, [&](std::string_view u) { return iequal(t, u); });
    });
}

Status Scenario::validate(const quotestore::QuoteStore& store) const {
    // Each shock may look at every quote: thousands of shocks over a store of millions take seconds.
    utils::cancellation::WorkMeter meter;
    for (const Shock& s : shocks) {
        if (s.target.empty() || !std::isfinite(s.value))
            return MVError::invalid_value("Scenario shocks require a nonempty target and a finite value");
        bool any = false;
        for (const auto& [identifier, q] : store.quotes()) {
            if (s.matches(identifier)) {
                any = true;
                break;
            }
            if (meter.stop_after(kUnitsPerMatch)) return utils::cancellation::cancelled();
        }
        if (!any) return MVError::not_found(format("Scenario target '{}' matched no quotes", s.target));
    }
    return {};
}

quote::Quote Scenario::shock_quote(const quote::Quote& q) const {
    quote::Quote out = q;
    for (const Shock& s : shocks) {
        if (!s.matches(q.details.identifier)) continue;
        shift(out.levels.mid, s);
        shift(out.levels.bid, s);
        shift(out.levels.ask, s);
    }
    return out;
}

}  // namespace marivel::quotes::scenario
