/*
 * Reads and writes market indices in their dict form, supplies map keys, and words the hints for
 * names typed in the wrong case. Reading finds the variant name in a list ordered by Kind, so its
 * position gives the kind, and the kind decides what content is expected. Writing makes the same
 * split: a bare name for a plain kind, a one-entry object for a kind with data. Names must match
 * exactly here, unlike in MarketIndex::from_str, and a near miss is answered with a hint ahead of
 * the usual error.
 */
#include "indices/marketindex.hpp"
#include "indices/indexspelling.hpp"

#include <algorithm>

#include "utils/format.hpp"
#include "utils/serialization/codec.hpp"
#include "utils/serialization/json.hpp"

namespace marivel::utils::serialization {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;

namespace {
// Built once, in Kind order; read casts a position in this list straight to a Kind, so the order
// must hold.
const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> out = [] {
        std::vector<std::string_view> v;
        for (std::size_t i = 0; i < MarketIndex::kind_count; ++i)
            v.push_back(MarketIndex::kind_name(static_cast<MarketIndex::Kind>(i)));
        return v;
    }();
    return out;
}
// A JSON value reader takes an empty array given for a tuple variant as a unit value.
bool is_empty_json_array(In& in, ReadCtx& ctx) {
    if (!dynamic_cast<JsonIn<nlohmann::json>*>(&in) && !dynamic_cast<JsonIn<nlohmann::ordered_json>*>(&in))
        return false;
    // Counts the items without reading them. The caller passes the same content to read_tuple
    // afterwards, so the JSON readers must allow a second pass. A failed count answers false and
    // leaves the error to that later read.
    std::size_t n = 0;
    auto st = in.read_seq("tuple variant", ctx, [&](std::size_t, In&) -> ReadStatus {
        ++n;
        return {};
    });
    return st.ok() && n == 0;
}

// A Python sequence of the wrong length is reported as a tuple of that length.
ReadError tuple_length_error(ReadError e) {
    if (e.kind() != ReadErrorKind::InvalidLengthSequence) return e;
    const std::string& m = e.message();
    // Takes the length from the last word of the message, so a message ending in "length 3" yields
    // "3". This ties the code to the reader's wording. Without a space, npos + 1 wraps to 0 and
    // the whole message is used.
    const std::string found = m.substr(m.find_last_of(' ') + 1);
    return ReadError("expected tuple of length 2, but got tuple of length " + found, e.kind(), e.path());
}

// The key of a kind with data ({"credit": "ACME"}) given in another ASCII case: its exact spelling and form.
std::string kind_spelling_hint(std::string_view given) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = MarketIndex::plain_count; i < MarketIndex::kind_count; ++i) {
        const std::string_view name = names()[i];
        // The sizes are compared first because std::equal reads as many characters from given as
        // name has.
        if (name.size() != given.size() ||
            !std::equal(name.begin(), name.end(), given.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
            continue;
        const auto kind = static_cast<MarketIndex::Kind>(i);
        // Sample content in the shape read expects for the kind: an array, an object or a string.
        const char* form = kind == MarketIndex::Collateral ? "[\"USD\", \"EUR\"]"
                           : kind == MarketIndex::FxPair   ? "{\"base\": \"EUR\", \"quote\": \"USD\"}"
                                                           : "\"ACME\"";
        // Doubled braces print as single ones. For "credit" the text ends in {"Credit": "ACME"}.
        return format("index kinds are exact: write `{}`, as in {{\"{}\": {}}}", name, name, form);
    }
    return {};
}

}  // namespace

// Assigns out as the last step of each successful branch, so a failed read leaves the caller's
// value as it was.
ReadStatus Codec<MarketIndex>::read(In& in, MarketIndex& out, ReadCtx& ctx) {
    return in.read_enum(ctx, [&](std::string_view variant, In* content) -> ReadStatus {
        std::size_t k = 0;
        while (k < MarketIndex::kind_count && names()[k] != variant) ++k;
        if (k == MarketIndex::kind_count) {
            // The catalogue's spelling first: the list of every name that follows is long.
            std::string hint = indices::marketindex::exact_spelling_hint(variant);
            // The hint for kinds with data needs content: {"credit": "ACME"} gets it, while the
            // bare text "credit" gets just the list of names.
            if (hint.empty() && content) hint = kind_spelling_hint(variant);
            return ctx.fail(hint.empty() ? unknown_variant(variant, names())
                                         : hint + ": " + unknown_variant(variant, names()));
        }
        const auto kind = static_cast<MarketIndex::Kind>(k);
        // A plain kind may come as bare text or as a one-entry map; in the map form its content
        // must read as a unit.
        if (k < MarketIndex::plain_count) {
            if (content) {
                auto step = ctx.variant(variant);
                MV_SERIAL_TRY(content->read_unit_content(ctx));
            }
            out = MarketIndex(kind);
            return {};
        }
        const bool tuple = kind == MarketIndex::Collateral;
        // A kind with data given as bare text, such as "Equity", stops here, so content can be
        // dereferenced below.
        if (!content) return ctx.fail(invalid_type("unit variant", tuple ? "tuple variant" : "newtype variant"));
        auto step = ctx.variant(variant);
        switch (kind) {
            case MarketIndex::FxPair: {
                indices::fxpair::FxPair pair;
                MV_SERIAL_TRY(Codec<indices::fxpair::FxPair>::read(*content, pair, ctx));
                out = MarketIndex::fx_pair(pair);
                return {};
            }
            case MarketIndex::Collateral: {
                // Has to run before read_tuple, so that an empty JSON array is reported as a unit
                // value and not as a wrong length.
                if (is_empty_json_array(*content, ctx))
                    return ctx.fail(invalid_type("unit value", "tuple variant MarketIndex::Collateral"));
                // Both items are collected here first, so an error in the second does not leave a
                // half-filled index.
                Currency ccy[2];
                auto st = content->read_tuple(
                    2, "tuple variant", "tuple variant MarketIndex::Collateral with 2 elements", ctx,
                    [&](std::size_t i, In& item) -> ReadStatus { return Codec<Currency>::read(item, ccy[i], ctx); });
                if (!st) return tuple_length_error(std::move(st).error());
                out = MarketIndex::collateral(ccy[0], ccy[1]);
                return {};
            }
            default: {
                std::string text;
                MV_SERIAL_TRY(content->read_string(text, "a string", ctx));
                // Plain kinds returned earlier and the two currency kinds have their own cases, so
                // Other is what remains after Equity and Credit.
                out = kind == MarketIndex::Equity   ? MarketIndex::equity(std::move(text))
                      : kind == MarketIndex::Credit ? MarketIndex::credit(std::move(text))
                                                    : MarketIndex::other(std::move(text));
                return {};
            }
        }
    });
}

WriteStatus Codec<MarketIndex>::write(const MarketIndex& v, Tree& out) {
    const std::string name(v.kind_name());
    Tree data;
    // Declared after data and therefore destroyed before it, on each way out of the function,
    // while data still exists.
    const Dismantled<Tree> data_freed(data);
    switch (v.kind()) {
        case MarketIndex::Equity:
        case MarketIndex::Credit:
        case MarketIndex::Other: data = v.text(); break;
        case MarketIndex::FxPair: MV_SERIAL_TRY(Codec<indices::fxpair::FxPair>::write(v.pair(), data)); break;
        case MarketIndex::Collateral:
            // Two unnamed items: a tuple in Python data, an array in JSON.
            data = tuple_tree(
                Tree::array({std::string(v.currency().as_str()), std::string(v.collateral_currency().as_str())}));
            break;
        // A plain kind is finished here: its bare name is the whole value, with no object around
        // it.
        default: out = name; return {};
    }
    // The object is made after the data has been written, so a failed pair write returns with out
    // untouched.
    out = Tree::object();
    // The member is made before the value moves into it (see serialization::set_member).
    Tree& slot = out[name];
    slot = std::move(data);
    return {};
}

WriteResult<std::string> Codec<MarketIndex>::key(const MarketIndex& v) {
    // Relies on the plain kinds coming first in the enum: VIX is 49 and passes, Equity is 50 and
    // is refused.
    if (v.kind() >= MarketIndex::plain_count) return WriteError{"key must be a string"};
    return std::string(v.kind_name());
}

}  // namespace marivel::utils::serialization

namespace marivel::indices::marketindex {

// Writes the JSON text by hand, so a change to the shapes in Codec::write has to be repeated here.
std::string MarketIndex::dict_form_text() const {
    // dump adds the quotes and escapes the content, which free text needs. It throws on text that
    // is not valid UTF-8. Currency codes are plain capitals and go in unescaped.
    const auto quoted = [](std::string_view t) { return nlohmann::json(std::string(t)).dump(); };
    switch (kind_) {
        case Equity:
        case Credit:
        // The three braces are an escaped brace next to a placeholder, giving {"Equity": "ACME"}.
        case Other: return format("{{{}: {}}}", quoted(kind_name()), quoted(text_));
        case FxPair:
            return format("{{\"FxPair\": {{\"base\": \"{}\", \"quote\": \"{}\"}}}}", first_.as_str(),
                          second_.as_str());
        case Collateral: return format("{{\"Collateral\": [\"{}\", \"{}\"]}}", first_.as_str(), second_.as_str());
        default: return quoted(kind_name());
    }
}

}  // namespace marivel::indices::marketindex

namespace marivel::indices::marketindex {

// A name that differs from one of the catalogue's plain indices only in ASCII case is told its exact spelling
// (the name of a kind with data does not read as text in any case).
std::string exact_spelling_hint(std::string_view given) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Stops before the kinds with data, so "equity" gets no hint here; kind_spelling_hint covers
    // those.
    for (std::size_t i = 0; i < MarketIndex::plain_count; ++i) {
        const std::string_view name = MarketIndex::kind_name(static_cast<MarketIndex::Kind>(i));
        // The first test keeps the exact name from being corrected to itself. The size test must
        // precede std::equal, which takes its length from name alone. "sofr" passes all three and
        // is pointed to SOFR.
        if (name != given && name.size() == given.size() &&
            std::equal(name.begin(), name.end(), given.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
            return format("index names are exact: write `{}` (MarketIndex.parse and quote identifiers read any case)",
                          name);
    }
    return {};
}

}  // namespace marivel::indices::marketindex
