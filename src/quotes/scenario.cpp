#include "quotes/scenario.hpp"

#include <cmath>

#include "utils/format.hpp"

namespace marivel::quotes::scenario {

namespace {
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

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find('_', start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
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
    const auto id_tokens = tokens(identifier);
    for (std::string_view t : tokens(target)) {
        bool found = false;
        for (std::string_view u : id_tokens) {
            if (iequal(t, u)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

Status Scenario::validate(const quotestore::QuoteStore& store) const {
    for (const Shock& s : shocks) {
        if (s.target.empty() || !std::isfinite(s.value))
            return MVError::invalid_value("Scenario shocks require a nonempty target and a finite value");
        bool any = false;
        for (const auto& [identifier, q] : store.quotes()) {
            if (s.matches(identifier)) {
                any = true;
                break;
            }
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
