#pragma once
// The quotes of one valuation, by identifier, found without regard to ASCII letter case.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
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

class QuoteStore : public quoteselector::QuoteSelector {
public:
    QuoteStore() = default;
    explicit QuoteStore(Date reference_date) : reference_date_(reference_date) {}

    static QuoteStore new_(Date reference_date) { return QuoteStore(reference_date); }

    // Parses every identifier in order; the first one that does not parse fails the whole conversion
    // with the grammar's error. Later records replace earlier ones equal ignoring ASCII case.
    static Result<QuoteStore> try_from(QuoteStoreRecords records);

    // Stores the quote under its identifier, replacing any quote whose identifier is equal ignoring
    // ASCII case; the new identifier's letter case becomes the key.
    void add_quote(Quote q);

    // The stored quote whose identifier equals the argument ignoring ASCII case.
    const Quote* quote(std::string_view identifier) const;

    std::optional<Quote> select(std::string_view identifier) const override;
    Date reference_date() const override { return reference_date_; }

    std::size_t size() const { return quotes_.size(); }
    bool empty() const { return quotes_.empty(); }
    // Every (identifier, quote) entry, in unspecified order.
    const std::unordered_map<std::string, Quote>& quotes() const { return quotes_; }
    // Whether an identifier equal ignoring ASCII case is already held.
    bool contains_alias(std::string_view identifier) const;

private:
    std::unordered_map<std::string, Quote> quotes_;
    std::unordered_map<std::string, std::string> lowercase_aliases_;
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
