#include "quotes/quotestore.hpp"

#include <algorithm>
#include <cmath>

#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/textnum.hpp"

namespace marivel::quotes::quotestore {

using utils::heaprelease::KeptText;
using utils::textnum::ascii_lower;

namespace {

struct Layout {
    std::string_view token;
    std::string_view fields;
};

// Each kind's fields after its token, as a reader of a refused identifier needs them.
constexpr Layout kLayouts[] = {
    {"discountfactor", "currency_index_pillar (pillar: a tenor such as 5Y or a date YYYY-MM-DD)"},
    {"zerorate", "currency_index_pillar[_compounding[_frequency[_daycounter]]]"},
    {"fixedratedeposit", "currency_index_tenor[_daycounter]"},
    {"future", "currency_index_contractcode[_daycounter] (contract code: a month letter and one year digit, "
               "such as H7)"},
    {"convexityadjustment", "currency_index_contractcode"},
    {"swap", "currency_index_tenor[_fixedfrequency[_floatingfrequency[_settlementdays[_fixeddaycounter"
             "[_floatingdaycounter]]]]]"},
    {"ois", "currency_index_tenor[_fixedfrequency[_floatingfrequency[_settlementlag[_paymentlag...]]]] "
            "(at most 24 optional fields)"},
    {"basisswap", "currency_index_secondindex_tenor[_payfrequency[_receivefrequency[_paydaycounter"
                  "[_receivedaycounter]]]]"},
    {"fixfloatcrosscurrencyswap", "domesticcurrency_index_foreigncurrency_tenor[_payfrequency"
                                  "[_receivefrequency[_fixeddaycounter[_floatingdaycounter]]]]"},
    {"floatfloatcrosscurrencyswap", "domesticcurrency_domesticindex_foreignindex_foreigncurrency_tenor"
                                    "[_payfrequency[_receivefrequency[_paydaycounter[_receivedaycounter]]]]"},
    {"fixedratebond", "currency_index_tenor[_frequency][_coupon][_strategy[_daycounter[_yielddaycounter]]]"},
    {"fxforward", "pair_tenor_strategy (pair such as EURUSD; strategy AnchorForwardPoints or "
                  "AnchorOutrightPrice)"},
    {"cds", "name_currency_tenor[_daycounter]"},
    {"capfloor", "currency_index_tenor[_frequency]_strike_voltype[_daycounter]"},
    {"capletfloorlet", "currency_index_indextenor_expiry_strike_strategy_voltype[_daycounter]"},
    {"swaption", "currency_index_expiry_tenor[_fixedfrequency[_floatingfrequency]]_strike_voltype"
                 "[_fixeddaycounter[_floatingdaycounter]]"},
    {"fxcall", "pair_expiry_striketype_strike"},
    {"fxput", "pair_expiry_striketype_strike"},
    {"equitycall", "currency_name_expiry_striketype_strike"},
    {"equityput", "currency_name_expiry_striketype_strike"},
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What the failing field accepts, told from the grammar's own message; empty when nothing better is known.
std::string accepted_values(const MVError& inner, std::string_view identifier) {
    using utils::errors::ErrorKind;
    const std::string_view m = inner.detail();
    if (inner.variant() == ErrorKind::PeriodParsing || inner.variant() == ErrorKind::PeriodOperation ||
        starts_with(m, "invalid period"))
        return "a tenor is a count and a unit D, W, M or Y, such as 3M, 5Y or 1Y6M";
    if (starts_with(m, "Invalid currency"))
        return "a currency is a three-letter code such as EUR, USD or GBP";
    if (starts_with(m, "Invalid FX currency pair")) return "an FX pair is two currency codes, such as EURUSD";
    if (starts_with(m, "Unknown FX forward calibration strategy"))
        return "FX forward calibration strategies: AnchorForwardPoints, AnchorOutrightPrice";
    if (starts_with(m, "Unknown fixed-rate bond calibration strategy"))
        return "bond calibration strategies: AnchorPrice, AnchorYield";
    if (starts_with(m, "Invalid fixed-rate bond coupon")) return "a coupon is a decimal rate such as 0.03";
    if (starts_with(m, "Unknown option strategy"))
        return "option strategies: Straddle, Strangle, RiskReversal, Butterfly";
    if (starts_with(m, "Unknown strike type")) return "strike types: ATM, Absolute, Relative";
    if (starts_with(m, "Unknown volatility type")) return "volatility types: Black, Normal";
    if (starts_with(m, "Invalid frequency"))
        return "frequencies: Once, Annual, Semiannual, EveryFourthMonth, Quarterly, Bimonthly, Monthly, "
               "EveryFourthWeek, Biweekly, Weekly, Daily";
    if (starts_with(m, "Invalid day counter"))
        return "day counters: Actual360, Actual365, Thirty360, Thirty360US, ActualActual, Business252";
    if (starts_with(m, "Invalid compounding"))
        return "compoundings: Simple, Compounded, Continuous, SimpleThenCompounded, CompoundedThenSimple";
    const std::string token = utils::textnum::ascii_lower(identifier.substr(0, identifier.find('_')));
    for (const auto& layout : kLayouts)
        if (layout.token == token) return format("{} identifiers read {}_{}", layout.token, layout.token, layout.fields);
    std::string kinds;
    for (const auto& layout : kLayouts) kinds += (kinds.empty() ? "" : ", ") + std::string(layout.token);
    return format("an identifier is a kind token and its fields joined by '_'; kinds: {}", kinds);
}

// Names the identifier and what its failing field accepts; the grammar's own message stays innermost.
MVError explain_identifier_error(MVError error, std::string_view identifier) {
    std::string accepted = accepted_values(error.innermost(), identifier);
    return std::move(error).context(format("quote identifier '{}' ({})", identifier, accepted));
}

}  // namespace

namespace {

using utils::memorybudget::heap_block;

// A text's own block: one past the string's inline room takes a block of its own.
double text_block(double length) { return length > 15.0 ? heap_block(length + 1.0) : 0.0; }

// The room of a vector filled one element at a time: its capacity doubles from one, so it ends at the power of
// two at or above `n`.
double grown_capacity(double n) { return n >= 1.0 ? std::exp2(std::ceil(std::log2(n))) : 0.0; }

// A block of the store's own pages: rounded up to their alignment, no header.
double mapped_block(double bytes) {
    const double a = static_cast<double>(utils::heaprelease::kMappedAlignment);
    return std::ceil(bytes / a) * a;
}

// A key's own block in the store's pages: one past the string's inline room takes a block of its own.
double mapped_text_block(double length) { return length > 15.0 ? mapped_block(length + 1.0) : 0.0; }

}  // namespace

double QuoteStore::bytes_held(double n, double mean_length) {
    const double text = mapped_text_block(mean_length);
    // The quote's node (link, key, quote, cached hash) with its key (the quote holds no identifier of its own), the
    // lower-case alias's node with its two texts, and a bucket of each table.
    const double quote_node = mapped_block(16.0 + sizeof(Entry)) + text;
    const double alias_node = mapped_block(16.0 + sizeof(std::pair<const KeptText, KeptText>)) + 2.0 * text;
    return utils::memorybudget::kAllocatorSlack * n * (quote_node + alias_node + 2.0 * sizeof(void*));
}

double QuoteStore::bytes_to_read(double n, double mean_length) {
    // The records' list held its old elements beside its new room as it last grew; the store is made beside the
    // list at its last room.
    const double records = grown_capacity(n) * sizeof(QuoteRecord);
    return utils::memorybudget::kAllocatorSlack * n * text_block(mean_length) +
           std::max(1.5 * records, records + bytes_held(n, mean_length));
}

Status QuoteStore::check_read(double n, double mean_length) {
    return utils::memorybudget::check_lazily(bytes_to_read(n, mean_length),
                                             [&] { return format("a quote store of {} quotes", utils::fmt::display(n)); });
}

Result<QuoteStore> QuoteStore::try_from(QuoteStoreRecords records) {
    QuoteStore store(records.reference_date);
    {
        // The records are read already: what is still to come is the store.
        double length = 0.0;
        for (const auto& record : records.quotes) length += static_cast<double>(record.identifier.size());
        const double n = static_cast<double>(records.quotes.size());
        MV_CHECK(utils::memorybudget::check_lazily(bytes_held(n, n > 0.0 ? length / n : 0.0), [&] {
            return format("a quote store of {} quotes", utils::fmt::display(n));
        }));
    }
    const utils::heaprelease::Within pages(store.pages_);
    if (!records.quotes.empty()) {
        // Sized once: no table is rebuilt as it fills.
        // The tables' own block too: made after the records, it would lie above their freed texts in the heap.
        auto own = std::allocate_shared<Quotes>(utils::heaprelease::Kept<Quotes>());
        own->by_identifier.reserve(records.quotes.size());
        own->lowercase_aliases.reserve(records.quotes.size());
        store.quotes_ = std::move(own);
    }
    for (auto& record : records.quotes) {
        MV_CHECK(utils::cancellation::checkpoint());
        auto parsed = quote::QuoteDetails::parse(record.identifier, '_');
        if (!parsed) return explain_identifier_error(std::move(parsed).error(), record.identifier);
        quote::QuoteDetails details = std::move(parsed).value();
        // The record's text is done with: freed as the store grows, so the two are not held in full at once.
        std::string().swap(record.identifier);
        // Lookups ignore case, so two spellings of one identifier would leave only the later quote.
        if (const Entry* earlier = store.entry(details.identifier);
            earlier && std::string_view(earlier->first) != details.identifier)
            return MVError::invalid_value(
                format("quote identifiers '{}' and '{}' differ only in letter case, and quotes are found without "
                       "regard to case: keep one of them",
                       std::string_view(earlier->first), details.identifier));
        store.add_quote(Quote{std::move(details), quote::QuoteLevels{record.mid, record.bid, record.ask}});
    }
    return store;
}

namespace {

using indices::marketindex::MarketIndex;

// Whether a text's characters lie in the heap rather than within the string itself.
bool in_heap(const std::string& s) {
    const auto* at = reinterpret_cast<const char*>(&s);
    return s.data() < at || s.data() >= at + sizeof(s);
}

// The kinds whose text a store keeps beside the quote: each is made again from its kind and text alone.
bool names_itself(const MarketIndex& m) {
    return m.kind() == MarketIndex::Equity || m.kind() == MarketIndex::Credit || m.kind() == MarketIndex::Other;
}

MarketIndex named(MarketIndex::Kind kind, std::string text) {
    return kind == MarketIndex::Equity   ? MarketIndex::equity(std::move(text))
           : kind == MarketIndex::Credit ? MarketIndex::credit(std::move(text))
                                         : MarketIndex::other(std::move(text));
}

enum Spilled : char { kMarketIndex = 0, kSecondaryMarketIndex = 1, kContractCode = 2 };

void spill(KeptText& to, Spilled which, std::string_view text) {
    const std::size_t length = text.size();
    to += static_cast<char>(which);
    to.append(reinterpret_cast<const char*>(&length), sizeof(length));
    to.append(text.data(), text.size());
}

// A text the shell keeps: in the string itself when short enough, else beside it.
void keep_text(std::string& text, KeptText& to, Spilled which) {
    if (!in_heap(text)) return;
    std::string copy = text;
    if (!in_heap(copy)) {
        text = std::move(copy);
        return;
    }
    spill(to, which, text);
    std::string().swap(text);
}

void keep_index(std::optional<MarketIndex>& index, KeptText& to, Spilled which) {
    if (!index || !in_heap(index->text())) return;
    if (!names_itself(*index)) return;
    std::string copy = index->text();
    if (in_heap(copy)) {
        spill(to, which, copy);
        std::string().swap(copy);
    }
    index = named(index->kind(), std::move(copy));
}

}  // namespace

HeldQuote::HeldQuote(Quote q) : shell_(std::move(q)) {
    quote::QuoteDetails& d = shell_.details;
    std::string().swap(d.identifier);
    keep_index(d.market_index, spill_, kMarketIndex);
    keep_index(d.secondary_market_index, spill_, kSecondaryMarketIndex);
    if (d.contract_code) keep_text(*d.contract_code, spill_, kContractCode);
}

Quote HeldQuote::quote(std::string_view identifier) const {
    Quote q = shell_;
    q.details.identifier.assign(identifier);
    for (std::size_t at = 0; at < spill_.size();) {
        const auto which = static_cast<Spilled>(spill_[at]);
        std::size_t length = 0;
        std::copy_n(spill_.data() + at + 1, sizeof(length), reinterpret_cast<char*>(&length));
        std::string text(spill_.data() + at + 1 + sizeof(length), length);
        at += 1 + sizeof(length) + length;
        switch (which) {
            case kMarketIndex: q.details.market_index = named(q.details.market_index->kind(), std::move(text)); break;
            case kSecondaryMarketIndex:
                q.details.secondary_market_index = named(q.details.secondary_market_index->kind(), std::move(text));
                break;
            case kContractCode: q.details.contract_code = std::move(text); break;
        }
    }
    return q;
}

const std::shared_ptr<const QuoteStore::Quotes>& QuoteStore::no_quotes() {
    static const std::shared_ptr<const Quotes> none = std::make_shared<Quotes>();
    return none;
}

void QuoteStore::add_quote(Quote q) {
    // Sole holder: change in place (the quotes are always made non-const, so casting the const away is sound).
    std::shared_ptr<Quotes> mine;
    if (quotes_.use_count() == 1) {
        mine = std::const_pointer_cast<Quotes>(quotes_);
    } else {
        // The copy in pages of its own, freed with it.
        utils::heaprelease::Owner pages;
        {
            const utils::heaprelease::Within in(pages);
            mine = std::allocate_shared<Quotes>(utils::heaprelease::Kept<Quotes>(), *quotes_);
        }
        pages_ = std::move(pages);
    }
    quotes_ = mine;
    const utils::heaprelease::Within in(pages_);
    Quotes& own = *mine;
    KeptText identifier(q.details.identifier);
    const std::string lower = ascii_lower(identifier);
    auto it = own.lowercase_aliases.find(std::string_view(lower));
    if (it == own.lowercase_aliases.end()) {
        own.lowercase_aliases.emplace(KeptText(lower), identifier);
    } else {
        // The earlier quote goes whatever its letter case; the later identifier becomes the key.
        if (it->second != identifier) own.by_identifier.erase(it->second);
        it->second = identifier;
    }
    own.by_identifier.insert_or_assign(std::move(identifier), HeldQuote(std::move(q)));
}

const Entry* QuoteStore::entry(std::string_view identifier) const {
    const std::string lower = ascii_lower(identifier);
    auto alias = quotes_->lowercase_aliases.find(std::string_view(lower));
    if (alias == quotes_->lowercase_aliases.end()) return nullptr;
    auto it = quotes_->by_identifier.find(alias->second);
    return it == quotes_->by_identifier.end() ? nullptr : &*it;
}

std::optional<Quote> QuoteStore::select(std::string_view identifier) const {
    const Entry* e = entry(identifier);
    if (!e) return std::nullopt;
    return e->second.quote(e->first);
}

bool QuoteStore::contains_alias(std::string_view identifier) const {
    const std::string lower = ascii_lower(identifier);
    return quotes_->lowercase_aliases.count(std::string_view(lower)) > 0;
}

}  // namespace marivel::quotes::quotestore
