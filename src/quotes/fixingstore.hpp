#pragma once
// Historical fixings of market indices. Copies share one map until one of them changes it.
#include <map>
#include <memory>
#include <unordered_map>

#include "indices/marketindex.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::quotes::fixingstore {

using indices::marketindex::MarketIndex;
using time::date::Date;

using FixingSeries = std::map<Date, double>;
using FixingMap = std::unordered_map<MarketIndex, FixingSeries>;

class FixingStore {
public:
    // The map is made non-const and only handed out as const, so a sole holder may change it in place.
    FixingStore() : values_(std::make_shared<FixingMap>()) {}
    explicit FixingStore(FixingMap values) : values_(std::make_shared<FixingMap>(std::move(values))) {}

    // Adds or replaces the fixing of (index, date); copies the shared map first when another holder has it.
    void add_fixing(const MarketIndex& index, Date date, double value);

    // All fixings of an index by date, or not-found when the store has none for it.
    Result<std::reference_wrapper<const FixingSeries>> fixings(const MarketIndex& index) const;
    // The fixing at exactly that date.
    Result<double> fixing(const MarketIndex& index, Date date) const;

    const FixingMap& values() const { return *values_; }
    // Whether this store and another read the same map (for callers that care about sharing).
    bool shares_with(const FixingStore& other) const { return values_ == other.values_; }

private:
    std::shared_ptr<const FixingMap> values_;
};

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
