#include "quotes/fixingstore.hpp"

#include "utils/format.hpp"

namespace marivel::quotes::fixingstore {

void FixingStore::add_fixing(const MarketIndex& index, Date date, double value) {
    std::shared_ptr<FixingMap> own;
    if (values_.use_count() == 1) {
        // Sole holder: change in place. Every map is created non-const, so casting the const away is sound.
        own = std::const_pointer_cast<FixingMap>(values_);
    } else {
        own = std::make_shared<FixingMap>(*values_);
    }
    (*own)[index].insert_or_assign(date, value);
    values_ = std::move(own);
}

Result<std::reference_wrapper<const FixingSeries>> FixingStore::fixings(const MarketIndex& index) const {
    auto it = values_->find(index);
    if (it == values_->end())
        return MVError::not_found(format("Index {} not found in fixings data.", index.to_string()));
    return std::cref(it->second);
}

Result<double> FixingStore::fixing(const MarketIndex& index, Date date) const {
    MV_TRY(const FixingSeries& series, fixings(index));
    auto it = series.find(date);
    if (it == series.end())
        return MVError::not_found(format("Fixings of index {} for date {} not found in fixings data.",
                                         index.to_string(), date.to_string()));
    return it->second;
}

}  // namespace marivel::quotes::fixingstore
