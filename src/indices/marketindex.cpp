/*
 * Builds market indices, parses them from text and gives their display text, debug text, equality
 * and hash. An index is a kind plus data fields: a text for Equity, Credit and Other, two
 * currencies for FxPair and Collateral. The switches below pick the fields by kind, and equality
 * and hash must pick the same ones. Display text does not always parse back to the same index:
 * Credit prints as "CREDIT:ACME", which from_str takes as Other.
 */
#include "indices/marketindex.hpp"

#include "utils/format.hpp"
#include "utils/serialization/json.hpp"
#include "utils/unicode_trim.hpp"

namespace marivel::indices::marketindex {
namespace {

// Indexed by the Kind value, so the order must be that of the enum. The first plain_count entries
// double as the names from_str accepts.
constexpr std::array<std::string_view, MarketIndex::kind_count> kNames{
    "FedFunds", "CDI", "DESTR", "KOFR", "ZARONIA",
    "BBSW1m", "BBSW2m", "BBSW3m", "BBSW4m", "BBSW6m",
    "BKBM1m", "BKBM2m", "BKBM3m", "BKBM4m", "BKBM6m",
    "NIBOR1m", "NIBOR3m", "NIBOR6m", "NIBOR12m",
    "SHIBOR1d", "SHIBOR1w", "SHIBOR2w", "SHIBOR1m", "SHIBOR3m", "SHIBOR6m", "SHIBOR12m",
    "EURIBOR1w", "SOFR", "SOFRCompounded", "TermSOFR1m", "TermSOFR3m", "TermSOFR6m", "TermSOFR12m",
    "ESTR", "EURIBOR1m", "EURIBOR3m", "EURIBOR6m", "EURIBOR12m",
    "SONIA", "TONAR", "TIBOR3m", "TIBOR6m", "SARON", "CORRA", "AONIA", "NZONIA", "NOWA", "SWESTR", "ICP",
    "VIX", "Equity", "FxPair", "Collateral", "Credit", "Other"};

// Touches a to z and nothing else, so the bytes of a multi-byte character such as the euro sign
// pass through unchanged.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The prefix includes the opening parenthesis and must match in exact case. On success inner is a
// view into s, and it may be empty: "Credit()" has 8 bytes, just the prefix's 7 plus 1. On failure
// inner is left alone.
bool wrapped(std::string_view s, std::string_view prefix, std::string_view& inner) {
    if (s.size() < prefix.size() + 1 || s.substr(0, prefix.size()) != prefix || s.back() != ')') return false;
    inner = s.substr(prefix.size(), s.size() - prefix.size() - 1);
    return true;
}

}  // namespace

// These builders fill the fields their kind uses; the others keep their defaults, empty text and
// USD.
MarketIndex MarketIndex::equity(std::string name) {
    MarketIndex m(Equity);
    m.text_ = std::move(name);
    return m;
}
// Takes the pair as it is: equal currencies are refused in FxPair::new_, not here. Within this
// class plain FxPair means the enumerator, so the type has to be written fxpair::FxPair.
MarketIndex MarketIndex::fx_pair(fxpair::FxPair pair) {
    MarketIndex m(FxPair);
    m.first_ = pair.base;
    m.second_ = pair.quote;
    return m;
}
MarketIndex MarketIndex::collateral(Currency currency, Currency collateral_currency) {
    MarketIndex m(Collateral);
    m.first_ = currency;
    m.second_ = collateral_currency;
    return m;
}
MarketIndex MarketIndex::credit(std::string name) {
    MarketIndex m(Credit);
    m.text_ = std::move(name);
    return m;
}
MarketIndex MarketIndex::other(std::string text) {
    MarketIndex m(Other);
    m.text_ = std::move(text);
    return m;
}

std::string_view MarketIndex::kind_name(Kind k) noexcept { return kNames[static_cast<std::size_t>(k)]; }

// Tries the plain names, then the alias, then the data forms, and falls back to Other with the
// whole original text. A data form whose currencies do not parse ends there too, so a caller that
// cares about typing errors has to look for Other.
MarketIndex MarketIndex::from_str(std::string_view text) {
    if (text.empty()) return other(std::string());
    const std::string upper = ascii_upper(text);
    for (std::size_t i = 0; i < plain_count; ++i) {
        // Both sides are raised because the names mix cases: "euribor6m" and "EURIBOR6m" both
        // become "EURIBOR6M". The text is not trimmed, so " SOFR" does not match.
        if (ascii_upper(kNames[i]) == upper) return MarketIndex(static_cast<Kind>(i));
    }
    if (upper == "\u20ACSTR") return MarketIndex(ESTR);

    std::string_view inner;
    if (wrapped(text, "FxPair(", inner)) {
        auto pair = fxpair::FxPair::from_str(inner);
        // "FxPair(EUREUR)" fails in the pair parse and is kept as Other.
        if (pair) return fx_pair(*pair);
        return other(std::string(text));
    }
    if (wrapped(text, "Credit(", inner)) return credit(std::string(utils::text::trim_unicode(inner)));
    if (wrapped(text, "Collateral(", inner)) {
        // Splits at the first slash, and the currency parse trims each side, so "Collateral(USD /
        // EUR)" reads. With a second slash the right side is no valid code and the text becomes
        // Other. Equal currencies are accepted.
        const auto slash = inner.find('/');
        if (slash == std::string_view::npos) return other(std::string(text));
        auto ccy = Currency::from_str(inner.substr(0, slash));
        auto coll = Currency::from_str(inner.substr(slash + 1));
        if (ccy && coll) return collateral(*ccy, *coll);
        return other(std::string(text));
    }
    return other(std::string(text));
}

std::string MarketIndex::to_string() const {
    switch (kind_) {
        case Equity: return "EQ:" + text_;
        case FxPair: return "FxPair(" + pair().to_string() + ")";
        case Collateral: return format("COLL:{}/{}", first_.as_str(), second_.as_str());
        case Credit: return "CREDIT:" + text_;
        case Other: return text_;
        // Reached by the kinds without data, whose display text is their name.
        default: return std::string(kind_name());
    }
}

std::string MarketIndex::debug_string() const {
    std::string out(kind_name());
    switch (kind_) {
        case Equity:
        case Credit:
        case Other:
            out += '(';
            out += utils::serialization::quoted(text_);
            out += ')';
            break;
        case FxPair: out += "(" + pair().debug_string() + ")"; break;
        case Collateral: out += format("({}, {})", first_.as_str(), second_.as_str()); break;
        default: break;
    }
    return out;
}

// Compares just the fields the kind uses. A new kind with data needs a case here and in hash(), or
// values with different data would compare equal.
bool operator==(const MarketIndex& a, const MarketIndex& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case MarketIndex::Equity:
        case MarketIndex::Credit:
        case MarketIndex::Other: return a.text_ == b.text_;
        case MarketIndex::FxPair:
        case MarketIndex::Collateral: return a.first_ == b.first_ && a.second_ == b.second_;
        default: return true;
    }
}

// Mixes in the same fields that operator== compares, so equal indices hash alike, as unordered
// containers require.
std::size_t MarketIndex::hash() const noexcept {
    std::size_t h = std::hash<std::size_t>{}(static_cast<std::size_t>(kind_));
    // Each step depends on the hash so far, so the order of the two currencies counts.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    switch (kind_) {
        case Equity:
        case Credit:
        case Other: mix(std::hash<std::string>{}(text_)); break;
        case FxPair:
        case Collateral:
            mix(first_.index());
            mix(second_.index());
            break;
        default: break;
    }
    return h;
}

}  // namespace marivel::indices::marketindex
