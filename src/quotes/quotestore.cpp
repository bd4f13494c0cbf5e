#include "quotes/quotestore.hpp"

#include "utils/textnum.hpp"

namespace marivel::quotes::quotestore {

using utils::textnum::ascii_lower;

Result<QuoteStore> QuoteStore::try_from(QuoteStoreRecords records) {
    QuoteStore store(records.reference_date);
    for (auto& record : records.quotes) {
        MV_TRY(quote::QuoteDetails details, quote::QuoteDetails::parse(record.identifier, '_'));
        store.add_quote(Quote{std::move(details), quote::QuoteLevels{record.mid, record.bid, record.ask}});
    }
    return store;
}

void QuoteStore::add_quote(Quote q) {
    std::string identifier = q.details.identifier;
    std::string lower = ascii_lower(identifier);
    auto [it, inserted] = lowercase_aliases_.try_emplace(std::move(lower), identifier);
    if (!inserted) {
        // The earlier quote goes whatever its letter case; the later identifier becomes the key.
        if (it->second != identifier) quotes_.erase(it->second);
        it->second = identifier;
    }
    quotes_.insert_or_assign(std::move(identifier), std::move(q));
}

const Quote* QuoteStore::quote(std::string_view identifier) const {
    auto alias = lowercase_aliases_.find(ascii_lower(identifier));
    if (alias == lowercase_aliases_.end()) return nullptr;
    auto it = quotes_.find(alias->second);
    return it == quotes_.end() ? nullptr : &it->second;
}

std::optional<Quote> QuoteStore::select(std::string_view identifier) const {
    const Quote* q = quote(identifier);
    if (!q) return std::nullopt;
    return *q;
}

bool QuoteStore::contains_alias(std::string_view identifier) const {
    return lowercase_aliases_.count(ascii_lower(identifier)) > 0;
}

}  // namespace marivel::quotes::quotestore
