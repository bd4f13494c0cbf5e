// Dict forms of the quote store: the flat records form (read only) and the stored form.
#include <unordered_map>

#include "quotes/quotestore.hpp"
#include "utils/format.hpp"
#include "utils/serialization/codec.hpp"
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
    MV_SERIAL_TRY(Codec<quotes::quotestore::StoredQuotes>::read(in, stored, ctx));
    QuoteStore store(stored.reference_date);
    // The map key is ignored: each quote goes in under the identifier inside its details.
    for (auto& [key, q] : stored.quotes) {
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
    Tree quotes;
    using QuoteMap = std::unordered_map<std::string, quotes::quote::Quote>;
    MV_SERIAL_TRY(Codec<QuoteMap>::write(v.quotes(), quotes));
    out["quotes"] = std::move(quotes);
    return {};
}

}  // namespace marivel::utils::serialization
