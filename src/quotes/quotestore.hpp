#pragma once
// The quotes of one valuation, by identifier, found without regard to ASCII letter case.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/heaprelease.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::quotes::quotestore {

using quote::Quote;
using time::date::Date;

// One record of the flat input form: an identifier still to be parsed, and its levels.
struct QuoteRecord {
    std::string identifier;
    std::optional<double> mid;
    std::optional<double> bid;
    std::optional<double> ask;

    template <class V>
    static void describe(V& v) {
        v.record("QuoteRecord");
        v.field("identifier", &QuoteRecord::identifier);
        v.field("mid", &QuoteRecord::mid);
        v.field("bid", &QuoteRecord::bid);
        v.field("ask", &QuoteRecord::ask);
    }
};

// The flat input form: identifiers still to be parsed (read only).
struct QuoteStoreRecords {
    Date reference_date;
    std::vector<QuoteRecord> quotes;

    template <class V>
    static void describe(V& v) {
        v.record("QuoteStoreRecords");
        v.field("reference_date", &QuoteStoreRecords::reference_date);
        v.field("quotes", &QuoteStoreRecords::quotes);
    }
};

// A quote as a store holds it: without the texts the quote would keep in the heap (its identifier is the entry's
// key; a long index name or contract code is kept beside it, in the store's pages), so a dropped store gives back
// all it took whatever the heap took since.
class HeldQuote {
public:
    explicit HeldQuote(Quote q);
    const quote::QuoteLevels& levels() const { return shell_.levels; }
    // The quote as it was stored under `identifier`.
    Quote quote(std::string_view identifier) const;

private:
    Quote shell_;
    // Each text taken out of the shell: which one (a byte), its length and its characters.
    utils::heaprelease::KeptText spill_;
};

// Keys hashed as std::string hashes them (the order of the entries is the one it has always been), found by any
// text without making a key.
struct TextHash {
    using is_transparent = void;
    // Not noexcept: the table keeps each key's hash beside it rather than hashing again as it looks.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using TextMap = std::unordered_map<utils::heaprelease::KeptText, V, TextHash, TextEqual,
                                   utils::heaprelease::Kept<std::pair<const utils::heaprelease::KeptText, V>>>;
using HeldQuotes = TextMap<HeldQuote>;
// One (identifier, quote) entry: `first` the identifier, `second.quote(first)` the quote.
using Entry = HeldQuotes::value_type;

// Copies share the quotes (a store of millions is copied by every context and snapshot that holds it): a
// change goes to a copy of its own first while another holder has them.
class QuoteStore : public quoteselector::QuoteSelector {
public:
    QuoteStore() : quotes_(no_quotes()) {}
    explicit QuoteStore(Date reference_date) : quotes_(no_quotes()), reference_date_(reference_date) {}
    QuoteStore(const QuoteStore&) = default;
    QuoteStore& operator=(const QuoteStore&) = default;
    // A store moved from is empty, never without quotes to read.
    QuoteStore(QuoteStore&& o) noexcept
        : quotes_(std::exchange(o.quotes_, no_quotes())), pages_(std::move(o.pages_)), reference_date_(o.reference_date_) {}
    QuoteStore& operator=(QuoteStore&& o) noexcept {
        if (this != &o) {
            quotes_ = std::exchange(o.quotes_, no_quotes());
            pages_ = std::move(o.pages_);
            reference_date_ = o.reference_date_;
        }
        return *this;
    }
    ~QuoteStore() override = default;

    static QuoteStore new_(Date reference_date) { return QuoteStore(reference_date); }

    // Parses every identifier in order; the first one that does not parse fails the whole conversion
    // with the grammar's error. Later records replace earlier ones equal ignoring ASCII case.
    static Result<QuoteStore> try_from(QuoteStoreRecords records);

    // The bytes a store of `n` quotes holds, identifiers of `mean_length` characters on average.
    static double bytes_held(double n, double mean_length);
    // The bytes a store of `n` quotes takes while it is read from its records (the records, as their reader
    // leaves them, and the store side by side).
    static double bytes_to_read(double n, double mean_length);
    // The bytes a store of `n` quotes takes while it is read from its stored form (the quotes as read, keyed by
    // identifier, and the store side by side).
    static double bytes_to_read_stored(double n, double mean_length);
    // Refuses a read whose bytes_to_read would not fit in what the process may use.
    static Status check_read(double n, double mean_length);

    // Stores the quote under its identifier, replacing any quote whose identifier is equal ignoring
    // ASCII case; the new identifier's letter case becomes the key.
    void add_quote(Quote q);

    // The entry whose identifier equals the argument ignoring ASCII case.
    const Entry* entry(std::string_view identifier) const;

    std::optional<Quote> select(std::string_view identifier) const override;
    Date reference_date() const override { return reference_date_; }

    std::size_t size() const { return quotes_->by_identifier.size(); }
    bool empty() const { return quotes_->by_identifier.empty(); }
    // Every (identifier, quote) entry, in unspecified order.
    const HeldQuotes& quotes() const { return quotes_->by_identifier; }
    // Whether an identifier equal ignoring ASCII case is already held.
    bool contains_alias(std::string_view identifier) const;

private:
    // Every block of the quotes lies in the store's own pages (heaprelease::Kept), not in the heap.
    struct Quotes {
        HeldQuotes by_identifier;
        TextMap<utils::heaprelease::KeptText> lowercase_aliases;
    };
    // One empty set shared by every new store: making a store allocates nothing.
    static const std::shared_ptr<const Quotes>& no_quotes();

    std::shared_ptr<const Quotes> quotes_;
    // The pages the quotes lie in; shared with them.
    utils::heaprelease::Owner pages_;
    Date reference_date_;
};

}  // namespace marivel::quotes::quotestore

// Stored form: {"reference_date": "YYYY-MM-DD", "quotes": {identifier: quote}}. Reading refuses two quotes
// whose identifiers are equal ignoring ASCII case.
namespace marivel::utils::serialization {
template <class T>
struct Codec;
template <>
struct Codec<quotes::quotestore::QuoteStore> {
    static ReadStatus read(In& in, quotes::quotestore::QuoteStore& out, ReadCtx& ctx);
    static WriteStatus write(const quotes::quotestore::QuoteStore& v, nlohmann::ordered_json& out);
};
}  // namespace marivel::utils::serialization

// Dict-form codecs, compiled once in quotestore_serial.cpp.
MV_SERIAL_EXTERN(marivel::quotes::quotestore::QuoteRecord);
MV_SERIAL_EXTERN(marivel::quotes::quotestore::QuoteStoreRecords);
