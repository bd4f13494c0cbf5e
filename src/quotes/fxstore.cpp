/*
 * Keeps spot rates in a vector of entries, with a hash index from the ordered pair to its position
 * there. add_fx_rate is the way in for new rates, from_records included, so its checks hold for
 * every stored entry. get_fx_rate tries the index first and otherwise searches the entries as
 * edges between currencies, usable in both directions. Entries are never removed or reordered,
 * which keeps the indexed positions valid.
 */
#include "quotes/fxstore.hpp"

#include <array>
#include <cmath>

#include "utils/cancellation.hpp"
#include "utils/format.hpp"

namespace marivel::quotes::fxstore {

// Stops at the first refused record and returns its error, so the partly filled store is dropped.
// Record order matters: it becomes the order in which chains are searched.
Result<FxStore> FxStore::from_records(const std::vector<FxRateRecord>& records) {
    FxStore store;
    for (const auto& r : records) {
        MV_CHECK(utils::cancellation::checkpoint());
        MV_CHECK(store.add_fx_rate(r.base, r.quote, Dual::make(r.rate)));
    }
    return store;
}

Status FxStore::add_fx_rate(Currency base, Currency quote, Dual rate) {
    const double x = rate.value();
    if (!std::isfinite(x) || x <= 0.0)
        return MVError::invalid_value(
            format("FX rate of {}/{} must be a finite positive number, got {}", base.as_str(), quote.as_str(), x));
    // A currency is worth itself: its rate reads 1 whatever is stored, so any other would be kept unread.
    if (base == quote && x != 1.0)
        return MVError::invalid_value(format("FX rate of {}/{} must be 1 (a currency is worth itself), got {}; give "
                                             "the rate between two different currencies",
                                             base.as_str(), quote.as_str(), utils::fmt::display(x)));
    // For equal currencies both keys coincide, so the lookup could find the very entry being
    // replaced; the last condition skips that. With USD/EUR stored at 0.8, EUR/USD 1.25 gives a
    // product of 1 and passes, while 1.26 gives 1.008, which is 0.008 off and refused.
    if (auto inverse = index_.find(key(quote, base)); inverse != index_.end() && !(base == quote)) {
        const double stored = entries_[inverse->second].rate.value();
        if (!(std::fabs(x * stored - 1.0) <= kInverseTolerance))
            return MVError::invalid_value(format(
                "FX rate of {}/{} {} contradicts the stored {}/{} {}, whose inverse is {}: a rate and its inverse "
                "agree to the rounding of a quote ({} relative); store one direction, the other is answered as "
                "its inverse",
                base.as_str(), quote.as_str(), utils::fmt::display(x), quote.as_str(), base.as_str(),
                utils::fmt::display(stored), utils::fmt::display(1.0 / stored),
                utils::fmt::display(kInverseTolerance)));
    }
    // The size before the push is the position the new entry takes, so the push must follow. For a
    // known pair nothing is inserted and only the rate changes, leaving its place in the search
    // order.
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
    // No range check is needed here, since add_fx_rate admitted the rate.
    if (auto it = index_.find(key(base, quote)); it != index_.end()) return entries_[it->second].rate;

    // Breadth-first over currencies: each reached currency costs one differentiable step.
    struct Item {
        Currency ccy;
        Dual value;  // one unit of base in units of ccy
        std::size_t from;  // position of the item reached before, or npos for base
        std::size_t via;   // the stored pair of the step from there
    };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Marked when a currency is queued, not when it is expanded, so each enters the queue at most
    // once and the reserved capacity is enough.
    std::array<bool, Currency::count> visited{};
    std::vector<Item> queue;
    queue.reserve(Currency::count);
    queue.push_back(Item{base, Dual::constant(1.0), kNone, kNone});
    visited[base.index()] = true;
    // Stored rates are finite and positive, but a product or an inverse of them can still leave the range of
    // doubles: a spot of 0 or inf would price everything converted through it at 0, inf or NaN.
    const auto sound = [&](Dual w, std::size_t from, std::size_t via) -> Result<Dual> {
        const double x = w.value();
        if (std::isfinite(x) && x > 0.0) return w;
        std::vector<std::string> steps{format("{}/{}", entries_[via].base.as_str(), entries_[via].quote.as_str())};
        // Walks the from links back to base, whose via is kNone, putting each pair in front so
        // that the steps read from base to quote.
        for (std::size_t k = from; k != kNone && queue[k].via != kNone; k = queue[k].from) {
            const Entry& e = entries_[queue[k].via];
            steps.insert(steps.begin(), format("{}/{}", e.base.as_str(), e.quote.as_str()));
        }
        // A directly stored pair was returned before the search, so a single step can only be a
        // stored pair used backwards.
        std::string road = steps.size() == 1 ? "the inverse of " + steps.front() : "the chain " + steps.front();
        for (std::size_t k = 1; k < steps.size(); ++k) road += ", " + steps[k];
        return MVError::invalid_value(format("FX rate of {}/{} through {} is {}, not a finite positive number",
                                             base.as_str(), quote.as_str(), road, utils::fmt::display(x)));
    };
    // The queue grows while it is walked. With EUR/USD 1.25 and GBP/USD 1.5 stored, EUR/GBP first
    // reaches USD at 1.25, then divides by 1.5 to give about 0.8333. Among equally short chains,
    // the one met first in entry order wins.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const Currency c = queue[head].ccy;
        const Dual v = queue[head].value;
        for (std::size_t j = 0; j < entries_.size(); ++j) {
            const Entry& e = entries_[j];
            if (c == e.base && !visited[e.quote.index()]) {
                Dual w = v * e.rate;
                // Only the final value is checked: an intermediate 0 or inf stays so when
                // multiplied or divided by finite positive rates.
                if (e.quote == quote) return sound(std::move(w), head, j);
                visited[e.quote.index()] = true;
                queue.push_back(Item{e.quote, std::move(w), head, j});
            } else if (c == e.quote && !visited[e.base.index()]) {
                Dual w = v / e.rate;
                if (e.base == quote) return sound(std::move(w), head, j);
                visited[e.base.index()] = true;
                queue.push_back(Item{e.base, std::move(w), head, j});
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

// The list is given addresses of rates inside entries_; adding a new pair can reallocate the
// vector and leave them dangling.
std::optional<core::pillars::PillarList<Dual>> FxStore::pillars() const {
    core::pillars::PillarList<Dual> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.emplace_back(format("{}/{}", e.base.as_str(), e.quote.as_str()), &e.rate);
    return out;
}

// Changes the stored rates themselves; Duals that get_fx_rate returned earlier are separate
// copies.
void FxStore::put_pillars_on_tape() {
    for (Entry& e : entries_) e.rate.put_on_tape();
}

}  // namespace marivel::quotes::fxstore
