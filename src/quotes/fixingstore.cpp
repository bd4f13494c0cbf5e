#include "quotes/fixingstore.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "utils/cancellation.hpp"
#include "utils/format.hpp"

namespace marivel::quotes::fixingstore {

MVError non_finite_fixing(const MarketIndex& index, Date date, double value) {
    return MVError::invalid_value(
        format("Fixing of {} on {} must be a finite number, got {}", index.to_string(), date.to_string(), value));
}

std::string add_call_text(const MarketIndex& index, Date date) {
    return format("FixingStore.add({}, \"{}\", <fixing>)", index.dict_form_text(), date);
}

Result<FixingStore> FixingStore::try_from(FixingStoreRecords records) {
    // The map's order is a hash order: the reported value is the first by index text, then date.
    std::optional<std::tuple<std::string, const MarketIndex*, Date, double>> first;
    for (const auto& [index, series] : records.values) {
        for (const auto& [date, value] : series) {
            MV_CHECK(utils::cancellation::checkpoint());  // millions of fixings take tenths of a second
            if (std::isfinite(value)) continue;
            std::string text = index.to_string();
            if (!first || text < std::get<0>(*first)) first.emplace(std::move(text), &index, date, value);
            break;  // dates ascend: an index's first bad value is its earliest
        }
    }
    if (first) return non_finite_fixing(*std::get<1>(*first), std::get<2>(*first), std::get<3>(*first));
    return FixingStore(std::move(records.values), std::move(records.pages));
}

Status FixingStore::add_fixing(const MarketIndex& index, Date date, double value) {
    if (!std::isfinite(value)) return non_finite_fixing(index, date, value);
    std::shared_ptr<FixingMap> own;
    if (values_.use_count() == 1) {
        // Sole holder: change in place. Every map is created non-const, so casting the const away is sound.
        own = std::const_pointer_cast<FixingMap>(values_);
    } else {
        // The copy's series in pages of its own, freed with it.
        utils::heaprelease::Owner pages;
        {
            const utils::heaprelease::Within in(pages);
            own = std::make_shared<FixingMap>(*values_);
        }
        pages_ = std::move(pages);
    }
    {
        const utils::heaprelease::Within in(pages_);
        (*own)[index].insert_or_assign(date, value);
    }
    values_ = std::move(own);
    return {};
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
