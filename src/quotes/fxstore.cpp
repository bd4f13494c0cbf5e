#include "quotes/fxstore.hpp"

#include <array>
#include <cmath>

#include "utils/format.hpp"

namespace marivel::quotes::fxstore {

Result<FxStore> FxStore::from_records(const std::vector<FxRateRecord>& records) {
    FxStore store;
    for (const auto& r : records) MV_CHECK(store.add_fx_rate(r.base, r.quote, Dual::make(r.rate)));
    return store;
}

Status FxStore::add_fx_rate(Currency base, Currency quote, Dual rate) {
    const double x = rate.value();
    if (!std::isfinite(x) || x <= 0.0)
        return MVError::invalid_value(
            format("FX rate of {}/{} must be a finite positive number, got {}", base.as_str(), quote.as_str(), x));
    auto [it, inserted] = index_.try_emplace(key(base, quote), entries_.size());
    if (inserted) {
        entries_.push_back(Entry{base, quote, std::move(rate)});
    } else {
        entries_[it->second].rate = std::move(rate);
    }
    return {};
}

Result<Dual> FxStore::get_fx_rate(Currency base, Currency quote) const {
    if (base == quote) return Dual::constant(1.0);
    if (auto it = index_.find(key(base, quote)); it != index_.end()) return entries_[it->second].rate;

    // Breadth-first over currencies: each reached currency costs one differentiable step.
    struct Item {
        Currency ccy;
        Dual value;  // one unit of base in units of ccy
    };
    std::array<bool, Currency::count> visited{};
    std::vector<Item> queue;
    queue.reserve(Currency::count);
    queue.push_back(Item{base, Dual::constant(1.0)});
    visited[base.index()] = true;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const Currency c = queue[head].ccy;
        const Dual v = queue[head].value;
        for (const Entry& e : entries_) {
            if (c == e.base && !visited[e.quote.index()]) {
                Dual w = v * e.rate;
                if (e.quote == quote) return w;
                visited[e.quote.index()] = true;
                queue.push_back(Item{e.quote, std::move(w)});
            } else if (c == e.quote && !visited[e.base.index()]) {
                Dual w = v / e.rate;
                if (e.base == quote) return w;
                visited[e.base.index()] = true;
                queue.push_back(Item{e.base, std::move(w)});
            }
        }
    }
    return MVError::not_found(format("No exchange rate path between {} and {}", base.as_str(), quote.as_str()));
}

std::vector<FxRateRecord> FxStore::records() const {
    std::vector<FxRateRecord> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(FxRateRecord{e.base, e.quote, e.rate.value()});
    return out;
}

std::optional<core::pillars::PillarList<Dual>> FxStore::pillars() const {
    core::pillars::PillarList<Dual> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.emplace_back(format("{}/{}", e.base.as_str(), e.quote.as_str()), &e.rate);
    return out;
}

void FxStore::put_pillars_on_tape() {
    for (Entry& e : entries_) e.rate.put_on_tape();
}

}  // namespace marivel::quotes::fxstore
