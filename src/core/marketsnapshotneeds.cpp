#include "core/marketsnapshotneeds.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "utils/memorybudget.hpp"
#include "utils/serialization/codec.hpp"
#include "utils/serialization/json.hpp"
#include "utils/serialization/jsontext.hpp"
#include "utils/serialization/treerelease.hpp"

namespace marivel::core::marketsnapshotneeds {

namespace ser = utils::serialization;
using ser::Tree;
using utils::memorybudget::heap_block;

namespace {

// A string's own block, when it is past the string's inline room.
double own_text(double length) { return length > 15.0 ? heap_block(length + 1.0) : 0.0; }

// Blocks from this size up are always mapped by the allocator (glibc's largest dynamic threshold on 64 bits);
// smaller ones may be taken from freed heap room.
constexpr double kLargestMappingThreshold = 32.0 * 1024 * 1024;

double mean_length(const WrittenSample& w) {
    double sum = 0.0;
    for (double l : w.identifier_lengths) sum += l;
    return w.identifier_lengths.empty() ? 0.0 : sum / static_cast<double>(w.identifier_lengths.size());
}

// A quote in the written tree: its own tree, its key, and its entry in the members' list.
double quote_in_tree(const Tree& q, double length) {
    return tree_bytes(q) + own_text(length) + static_cast<double>(sizeof(Tree::object_t::value_type));
}

// The writer's temporaries over a store's quotes: the entries it orders, and the ordering's second list.
double writer_temporaries(double n) { return 2.0 * n * sizeof(void*); }

// A copy of `from`. The JSON library's own copy frees a part-made copy with its allocating destructor when an
// allocation fails in it; here what was copied is emptied first.
Tree copy_of(const Tree& from) {
    if (!from.is_array() && !from.is_object()) return from;
    Tree out = from.is_array() ? Tree::array() : Tree::object();
    Tree item;
    try {
        if (from.is_array()) {
            auto& items = out.get_ref<Tree::array_t&>();
            items.reserve(from.size());
            for (const Tree& x : from) {
                item = copy_of(x);
                items.push_back(std::move(item));
            }
        } else {
            auto& members = static_cast<Tree::object_t::Container&>(out.get_ref<Tree::object_t&>());
            members.reserve(from.size());
            for (auto it = from.begin(); it != from.end(); ++it) {
                item = copy_of(it.value());
                members.emplace_back(it.key(), std::move(item));
            }
        }
    } catch (...) {
        ser::dismantle(item);
        ser::dismantle(out);
        throw;
    }
    return out;
}

// The text of an archive holding one snapshot whose quotes are these, at the depth an archive puts them.
std::size_t archive_text_length(const Tree& rest, const std::vector<std::pair<std::string, const Tree*>>& quotes) {
    Tree snapshot = copy_of(rest);
    const ser::Dismantled<Tree> snapshot_freed(snapshot);
    Tree listed = Tree::object();
    const ser::Dismantled<Tree> listed_freed(listed);
    // Room for every quote first: a member list that grows copies its members and frees the old ones, a freeing
    // that takes memory.
    static_cast<Tree::object_t::Container&>(listed.get_ref<Tree::object_t&>()).reserve(quotes.size());
    for (const auto& [key, q] : quotes) {
        Tree copied = copy_of(*q);
        const ser::Dismantled<Tree> copied_freed(copied);
        Tree& copied_slot = listed[key];
        copied_slot = std::move(copied);
    }
    // The value replaced is freed as it goes: emptied first, it takes no memory.
    Tree& slot = snapshot["quotes"]["quotes"];
    ser::dismantle(slot);
    slot = std::move(listed);
    Tree archive = Tree::array();
    const ser::Dismantled<Tree> archive_freed(archive);
    archive.push_back(std::move(snapshot));
    nlohmann::ordered_json ordered = ser::to_ordered(archive);
    const ser::Dismantled<nlohmann::ordered_json> ordered_freed(ordered);
    return ser::to_indented_text(ordered).size();
}

}  // namespace

WrittenSample::~WrittenSample() {
    ser::dismantle(rest);
    for (Tree& q : quotes) ser::dismantle(q);
}

double tree_bytes(const Tree& t) {
    using T = nlohmann::detail::value_t;
    switch (t.type()) {
        case T::string: return heap_block(sizeof(std::string)) + own_text(static_cast<double>(t.get_ref<const std::string&>().size()));
        case T::array: {
            const auto& items = t.get_ref<const Tree::array_t&>();
            double bytes = heap_block(sizeof(Tree::array_t));
            if (items.capacity() > 0) bytes += heap_block(static_cast<double>(items.capacity() * sizeof(Tree)));
            for (const Tree& x : items) bytes += tree_bytes(x);
            return bytes;
        }
        case T::object: {
            const auto& members = t.get_ref<const Tree::object_t&>();
            double bytes = heap_block(sizeof(Tree::object_t));
            if (members.capacity() > 0)
                bytes += heap_block(static_cast<double>(members.capacity() * sizeof(Tree::object_t::value_type)));
            for (const auto& [key, value] : members) bytes += own_text(static_cast<double>(key.size())) + tree_bytes(value);
            return bytes;
        }
        case T::binary: return heap_block(sizeof(Tree::binary_t)) + heap_block(static_cast<double>(t.get_binary().size()));
        default: return 0.0;
    }
}

double grown_text_bytes(double length) {
    double capacity = 15.0;
    while (capacity < length) capacity *= 2.0;
    return capacity > 15.0 ? heap_block(capacity + 1.0) + heap_block(capacity / 2.0 + 1.0) : 0.0;
}

Result<WrittenSample> written_sample(const marketsnapshot::MarketSnapshot& s, std::size_t count) {
    WrittenSample w;
    marketsnapshot::MarketSnapshot rest = s;
    rest.quotes = quotes::quotestore::QuoteStore(s.reference_date());
    auto tree = ser::to_tree(rest);
    // A writer stopped part way says so as a failure of its own: the stop is what is reported.
    if (!tree && ser::stop_due()) return utils::cancellation::cancelled();
    if (!tree) return MVError::serialization(tree.error().message);
    w.rest = std::move(*tree);
    w.n_quotes = static_cast<double>(s.quotes.size());
    for (const auto& [identifier, held] : s.quotes.quotes()) {
        if (w.quotes.size() >= count) break;
        Tree q;
        const ser::Dismantled<Tree> q_freed(q);
        if (auto st = ser::Codec<quotes::quote::Quote>::write(held.quote(identifier), q); !st) {
            if (ser::stop_due()) return utils::cancellation::cancelled();
            return MVError::serialization(st.error().message);
        }
        w.quotes.push_back(std::move(q));
        w.identifier_lengths.push_back(static_cast<double>(identifier.size()));
    }
    return w;
}

double text_length(const WrittenSample& w) {
    // The snapshot without its quotes, and each quote as one more in its list.
    if (w.quotes.empty()) return static_cast<double>(archive_text_length(w.rest, {}));
    const std::size_t one = archive_text_length(w.rest, {{"0", &w.quotes.front()}});
    double more = 0.0;
    for (std::size_t k = 0; k < w.quotes.size(); ++k) {
        const std::string key(static_cast<std::size_t>(w.identifier_lengths[k]), 'q');
        more += static_cast<double>(archive_text_length(w.rest, {{"0", &w.quotes.front()}, {key, &w.quotes[k]}}) - one);
    }
    return static_cast<double>(one) + more / static_cast<double>(w.quotes.size()) * (w.n_quotes - 1.0);
}

double dict_value_bytes(const WrittenSample& w, bool sorted_keys) {
    const double tree = written_bytes(w);
    // A sorted object's member is a tree node of its own (links, key and value), twice an ordered member at most.
    return tree + (sorted_keys ? 2.0 : 1.0) * tree + freeing_bytes(w.n_quotes);
}

double indented_text_bytes(const WrittenSample& w) {
    // The tree is freed once its field-ordered copy is made; its small blocks stay for the text's own, larger ones.
    return 2.0 * written_bytes(w) + grown_text_bytes(text_length(w)) + freeing_bytes(w.n_quotes);
}

double read_bytes(double n, double mean_length) {
    return quotes::quotestore::QuoteStore::bytes_to_read_stored(n, mean_length);
}

double over_quotes(const WrittenSample& w, double (*per_quote)(const Tree&, double)) {
    if (w.quotes.empty()) return 0.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < w.quotes.size(); ++k) sum += per_quote(w.quotes[k], w.identifier_lengths[k]);
    return sum / static_cast<double>(w.quotes.size()) * w.n_quotes;
}

double freeing_bytes(double n) {
    // The list grows by doubling, its old room beside the new as it last grew.
    return 3.0 * n * static_cast<double>(sizeof(Tree)) + 1024.0 * 1024.0;
}

double written_bytes(const WrittenSample& w) {
    return utils::memorybudget::kAllocatorSlack * (tree_bytes(w.rest) + over_quotes(w, quote_in_tree)) +
           writer_temporaries(w.n_quotes);
}

Result<double> archive_bytes(const marketsnapshotstore::MarketSnapshotStore& store) {
    double tree = heap_block(static_cast<double>(store.size() * sizeof(Tree))), temporaries = 0.0;
    double held = 0.0, mapped = 0.0, reading = 0.0, text = 2.0, largest = static_cast<double>(store.size());
    for (const auto& [at, snapshot] : store.snapshots()) {
        MV_TRY(const WrittenSample w, written_sample(snapshot));
        const double n = w.n_quotes, length = mean_length(w);
        largest = std::max(largest, n);
        tree += written_bytes(w) - writer_temporaries(n);
        temporaries = std::max(temporaries, writer_temporaries(n));
        // Read back: every snapshot's store is kept, the quotes as read only while their own snapshot is read. A
        // store's quotes lie in pages mapped for them, not in the freed tree's room.
        held += tree_bytes(w.rest);
        mapped += quotes::quotestore::QuoteStore::bytes_held(n, length);
        reading = std::max(reading, quotes::quotestore::QuoteStore::bytes_to_read_stored(n, length) -
                                        quotes::quotestore::QuoteStore::bytes_held(n, length));
        text += text_length(w);
    }
    // The written tree, then its field-ordered copy beside it; the copy is kept while the store is read back from
    // it and while the text is made. The tree's small blocks, freed, stay with the process for the store read back
    // and the text: of the text's two last blocks, one past the allocator's largest mapping threshold is mapped
    // anew, a smaller one is taken from that room.
    const double ordered = tree;
    double capacity = 15.0;
    while (capacity < text) capacity *= 2.0;
    double text_mapped = 0.0, text_in_room = 0.0;
    for (const double block : {capacity, capacity / 2.0}) {
        if (block <= 15.0) continue;
        (block >= kLargestMappingThreshold ? text_mapped : text_in_room) += heap_block(block + 1.0);
    }
    return tree + ordered +
           std::max({temporaries, mapped + std::max(0.0, held + reading - tree),
                     text_mapped + std::max(0.0, text_in_room - tree)}) +
           freeing_bytes(largest);
}

}  // namespace marivel::core::marketsnapshotneeds
