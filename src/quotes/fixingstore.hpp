#pragma once
// Historical fixings of market indices. Copies share one map until one of them changes it.
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "indices/marketindex.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/heaprelease.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::quotes::fixingstore {

using indices::marketindex::MarketIndex;
using time::date::Date;

// A series lives in its store's own pages: a dropped store of millions of fixings goes back to the system whatever
// the heap holds above it by then, and a store kept while valuations come and go pins none of their memory.
using FixingSeries = std::map<Date, double, std::less<Date>, utils::heaprelease::Kept<std::pair<const Date, double>>>;
using FixingMap = std::unordered_map<MarketIndex, FixingSeries>;

// The dict form as read, its values not yet checked (read only).
struct FixingStoreRecords {
    FixingMap values;
    // The pages the series' nodes are read into (within a heaprelease::Within scope of them): the store's own.
    utils::heaprelease::Owner pages;

    template <class V>
    static void describe(V& v) {
        v.record("FixingStore");
        v.field("values", &FixingStoreRecords::values);
    }
};

class FixingStore {
public:
    // The map is made non-const and only handed out as const, so a sole holder may change it in place.
    FixingStore() : values_(std::make_shared<FixingMap>()) {}

    // A store holding the records' fixings. A value that is not a finite number is refused (the first by index
    // text, then date): a pricer would otherwise turn it into a NaN or infinite value without an error.
    static Result<FixingStore> try_from(FixingStoreRecords records);

    // Adds or replaces the fixing of (index, date); copies the shared map first when another holder has it.
    // A value that is not a finite number is refused and leaves the store unchanged.
    Status add_fixing(const MarketIndex& index, Date date, double value);

    // All fixings of an index by date, or not-found when the store has none for it.
    Result<std::reference_wrapper<const FixingSeries>> fixings(const MarketIndex& index) const;
    // The fixing at exactly that date.
    Result<double> fixing(const MarketIndex& index, Date date) const;

    const FixingMap& values() const { return *values_; }
    // The map itself, held: whoever walks it while other code may run (which may add a fixing, or drop every other
    // holder) keeps it as it was, an addition meanwhile copying it first.
    std::shared_ptr<const FixingMap> shared_values() const { return values_; }
    // Whether this store and another read the same map (for callers that care about sharing).
    bool shares_with(const FixingStore& other) const { return values_ == other.values_; }

private:
    FixingStore(FixingMap values, utils::heaprelease::Owner pages)
        : values_(std::make_shared<FixingMap>(std::move(values))), pages_(std::move(pages)) {}

    std::shared_ptr<const FixingMap> values_;
    // Where the series' nodes lie; shared with the map.
    utils::heaprelease::Owner pages_;
};

// The call that stores a fixing a valuation misses, for its message: FixingStore.add({"Equity": "ACME"},
// "2025-01-29", <fixing>).
std::string add_call_text(const MarketIndex& index, Date date);

// The store's refusal of a value that is not a finite number.
MVError non_finite_fixing(const MarketIndex& index, Date date, double value);

}  // namespace marivel::quotes::fixingstore

// Dict form (read only): {"values": {index name: {"YYYY-MM-DD": value}}}.
namespace marivel::utils::serialization {
template <class T>
struct Codec;
template <>
struct Codec<quotes::fixingstore::FixingStore> {
    static ReadStatus read(In& in, quotes::fixingstore::FixingStore& out, ReadCtx& ctx);
};
}  // namespace marivel::utils::serialization

MV_SERIAL_EXTERN(marivel::quotes::fixingstore::FixingStoreRecords);
