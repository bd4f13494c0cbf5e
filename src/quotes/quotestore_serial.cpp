// Dict forms of the quote store: the flat records form (read only) and the stored form.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quotes/quotestore.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/serialization/codec.hpp"
#include "utils/stoppablesort.hpp"
#include "utils/textnum.hpp"

namespace marivel::quotes::quotestore {
namespace {
// Quote details as a store reads them: the instrument kind too may be left out, the identifier giving it.
struct StoredDetails : quote::QuoteDetails {
    std::optional<quote::QuoteInstrument> given_instrument;

    template <class V>
    struct Reader {
        V& v;
        void record(std::string_view name) { v.record(name); }
        void deny_unknown_fields() { v.deny_unknown_fields(); }
        template <class M>
        void field(std::string_view key, M quote::QuoteDetails::*member, utils::serialization::FieldOptions o = {}) {
            if (key == "instrument") v.field(key, &StoredDetails::given_instrument, o);
            else v.field(key, static_cast<M StoredDetails::*>(member), o);
        }
    };
    template <class V>
    static void describe(V& v) {
        Reader<V> reader{v};
        quote::QuoteDetails::describe(reader);
    }
};

struct StoredQuote {
    StoredDetails details;
    quote::QuoteLevels levels;

    template <class V>
    static void describe(V& v) {
        v.record("Quote");
        v.field("details", &StoredQuote::details);
        v.field("levels", &StoredQuote::levels);
    }
};

// The stored form as read, before the store checks its identifiers.
struct StoredQuotes {
    Date reference_date;
    std::unordered_map<std::string, StoredQuote> quotes;

    template <class V>
    static void describe(V& v) {
        v.record("StoredQuotes");
        v.field("reference_date", &StoredQuotes::reference_date);
        v.field("quotes", &StoredQuotes::quotes);
    }
};

// The first field given in details read back that differs from what their identifier gives, with both values
// in their written form; it visits the record's field list. An absent (null) field contradicts nothing.
// Numbers compare by their bits, so an untouched -0.0 still agrees.
struct FirstDisagreement {
    const quote::QuoteDetails& read;
    const quote::QuoteDetails& derived;
    std::string_view name;
    std::string read_text;
    std::string derived_text;

    void record(std::string_view) {}
    void deny_unknown_fields() {}
    template <class M>
    void field(std::string_view key, M quote::QuoteDetails::*member, utils::serialization::FieldOptions = {}) {
        if (!name.empty() || absent(read.*member) || same(read.*member, derived.*member)) return;
        name = key;
        read_text = written(read.*member);
        derived_text = written(derived.*member);
    }

    template <class M>
    static bool absent(const std::optional<M>& v) {
        return !v.has_value();
    }
    template <class M>
    static bool absent(const M&) {
        return false;
    }
    static bool same(const std::optional<double>& a, const std::optional<double>& b) {
        if (!a || !b) return a.has_value() == b.has_value();
        return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
    }
    template <class M>
    static bool same(const M& a, const M& b) {
        return a == b;
    }
    template <class M>
    static std::string written(const M& v) {
        utils::serialization::Tree t;
        if (!utils::serialization::Codec<M>::write(v, t)) return "(not writable)";
        return t.dump();
    }
};

}  // namespace

double QuoteStore::bytes_to_read_stored(double n, double mean_length) {
    using utils::memorybudget::heap_block;
    const double text = mean_length > 15.0 ? heap_block(mean_length + 1.0) : 0.0;
    // Each quote as read: its node (link, key, quote, cached hash) with the key and the details' identifier, and a
    // bucket; the store is made beside them.
    const double read = heap_block(16.0 + sizeof(std::pair<const std::string, StoredQuote>)) + 2.0 * text + sizeof(void*);
    return utils::memorybudget::kAllocatorSlack * n * read + bytes_held(n, mean_length);
}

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
    for (auto& [key, read] : stored.quotes) {
        if (stop_due()) {
            utils::cancellation::release_after_stop(stored.quotes);
            utils::cancellation::release_after_stop(store);
            return ctx.fail(utils::cancellation::cancelled().to_string());
        }
        quotes::quote::Quote q{std::move(static_cast<quotes::quote::QuoteDetails&>(read.details)), read.levels};
        {
            const auto at_quote = ctx.key("quotes");
            const auto at_key = ctx.key(key);
            // The archive is written under each quote's identifier; a key edited apart from its details would be
            // read as the details say and written back under the old name.
            if (key != q.details.identifier)
                return ctx.fail(format("quote key \"{}\" is not its quote's identifier \"{}\": a quote is kept under "
                                       "its own identifier",
                                       key, q.details.identifier));
            // Details are what the identifier says: read again from it, so an edited field cannot pass for
            // another instrument under the same name. A field left out says nothing and takes the identifier's value.
            {
                auto derived = quotes::quote::QuoteDetails::parse(q.details.identifier, '_');
                if (!derived)
                    return ctx.fail(format("quote {}: its identifier cannot be read: {}", q.details.identifier,
                                           derived.error().to_string()));
                q.details.instrument = read.details.given_instrument.value_or(derived->instrument);
                quotes::quotestore::FirstDisagreement diff{q.details, derived.value(), {}, {}, {}};
                quotes::quote::QuoteDetails::describe(diff);
                if (!diff.name.empty()) {
                    const auto at_details = ctx.key("details");
                    const auto at_field = ctx.key(diff.name);
                    return ctx.fail(format("quote {}: details field `{}` is {} but the identifier gives {}",
                                           q.details.identifier, diff.name, diff.read_text, diff.derived_text));
                }
                q.details = std::move(derived).value();
            }
        }
        if (const auto* earlier = store.entry(q.details.identifier)) {
            const std::string_view a = std::min<std::string_view>(earlier->first, q.details.identifier);
            const std::string_view b = std::max<std::string_view>(earlier->first, q.details.identifier);
            return ctx.fail(format("duplicate quote identifier (case insensitive): {} ({} and {}: keep one)",
                                   utils::textnum::ascii_lower(q.details.identifier), a, b));
        }
        store.add_quote(std::move(q));
    }
    out = std::move(store);
    return {};
}

WriteStatus Codec<QuoteStore>::write(const QuoteStore& v, Tree& out) {
    out = Tree::object();
    Tree date;
    const Dismantled<Tree> date_freed(date);
    MV_SERIAL_TRY(Codec<time::date::Date>::write(v.reference_date(), date));
    out["reference_date"] = std::move(date);
    // By identifier, so one store always gives the same document whatever the hash order.
    std::vector<const quotes::quotestore::Entry*> entries;
    entries.reserve(v.quotes().size());
    for (const auto& e : v.quotes()) entries.push_back(&e);
    if (!utils::cancellation::stable_sort_stoppably(entries, [](const auto* a, const auto* b) { return a->first < b->first; }))
        return write_stopped();
    Tree quotes = Tree::object();
    const Dismantled<Tree> quotes_freed(quotes);
    // Identifiers are unique, so entries are appended without the object's linear key search.
    auto& members = static_cast<Tree::object_t::Container&>(quotes.get_ref<Tree::object_t&>());
    members.reserve(entries.size());
    for (const auto* e : entries) {
        if (stop_due()) return write_stopped();
        Tree q;
        const Dismantled<Tree> q_freed(q);
        MV_SERIAL_TRY(Codec<quotes::quote::Quote>::write(e->second.quote(e->first), q));
        members.emplace_back(std::string(e->first), std::move(q));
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
