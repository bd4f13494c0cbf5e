// Dict forms of the quote store: the flat records form (read only) and the stored form.
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quotes/quotestore.hpp"
#include "utils/format.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/serialization/codec.hpp"
#include "utils/stoppablesort.hpp"
#include "utils/textnum.hpp"

namespace marivel::quotes::quotestore {
namespace {
// The stored form as read, before the store checks its identifiers.
struct StoredQuotes {
    Date reference_date;
    std::unordered_map<std::string, Quote> quotes;

    template <class V>
    static void describe(V& v) {
        v.record("StoredQuotes");
        v.field("reference_date", &StoredQuotes::reference_date);
        v.field("quotes", &StoredQuotes::quotes);
    }
};

}  // namespace
}  // namespace marivel::quotes::quotestore

namespace marivel::utils::serialization {

using quotes::quotestore::QuoteRecord;
using quotes::quotestore::QuoteStore;
using quotes::quotestore::QuoteStoreRecords;

ReadStatus Codec<QuoteStore>::read(In& in, QuoteStore& out, ReadCtx& ctx) {
    quotes::quotestore::StoredQuotes stored;
    if (auto read = Codec<quotes::quotestore::StoredQuotes>::read(in, stored, ctx); !read) {
        // Millions of quotes read before a stop are freed elsewhere, so the stop is not held up.
        utils::cancellation::release_after_stop(stored.quotes);
        return read;
    }
    QuoteStore store(stored.reference_date);
    // The map key is ignored: each quote goes in under the identifier inside its details.
    for (auto& [key, q] : stored.quotes) {
        if (stop_due()) {
            utils::cancellation::release_after_stop(stored.quotes);
            utils::cancellation::release_after_stop(store);
            return ctx.fail(utils::cancellation::cancelled().to_string());
        }
        if (store.contains_alias(q.details.identifier))
            return ctx.fail(format("duplicate quote identifier (case insensitive): {}",
                                   utils::textnum::ascii_lower(q.details.identifier)));
        store.add_quote(std::move(q));
    }
    out = std::move(store);
    return {};
}

WriteStatus Codec<QuoteStore>::write(const QuoteStore& v, Tree& out) {
    out = Tree::object();
    Tree date;
    MV_SERIAL_TRY(Codec<time::date::Date>::write(v.reference_date(), date));
    out["reference_date"] = std::move(date);
    // By identifier, so one store always gives the same document whatever the hash order.
    std::vector<const std::pair<const std::string, quotes::quote::Quote>*> entries;
    entries.reserve(v.quotes().size());
    for (const auto& e : v.quotes()) entries.push_back(&e);
    if (!utils::cancellation::stable_sort_stoppably(entries, [](const auto* a, const auto* b) { return a->first < b->first; }))
        return write_stopped();
    Tree quotes = Tree::object();
    // Identifiers are unique, so entries are appended without the object's linear key search.
    auto& members = static_cast<Tree::object_t::Container&>(quotes.get_ref<Tree::object_t&>());
    members.reserve(entries.size());
    for (const auto* e : entries) {
        if (stop_due()) return write_stopped();
        Tree q;
        MV_SERIAL_TRY(Codec<quotes::quote::Quote>::write(e->second, q));
        members.emplace_back(e->first, std::move(q));
    }
    out["quotes"] = std::move(quotes);
    return {};
}

}  // namespace marivel::utils::serialization

MV_SERIAL_INSTANTIATE(marivel::quotes::quote::QuoteLevels);
MV_SERIAL_INSTANTIATE(marivel::quotes::quote::QuoteDetails);
MV_SERIAL_INSTANTIATE(marivel::quotes::quote::Quote);
MV_SERIAL_INSTANTIATE(marivel::quotes::quotestore::QuoteRecord);
MV_SERIAL_INSTANTIATE(marivel::quotes::quotestore::QuoteStoreRecords);
