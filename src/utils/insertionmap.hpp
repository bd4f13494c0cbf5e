#pragma once
// A hash map that iterates in insertion order: entries live in a vector, a hash index finds them. Replacing the
// value of a present key keeps its place; erasing shifts the later entries. Keeps the subset of the
// std::unordered_map interface the element stores use, so code written against either reads alike.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace marivel::utils::insertionmap {

template <class K, class V, class Hash = std::hash<K>>
class InsertionMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    InsertionMap() = default;
    // From any map-like range, in its visiting order (later duplicates replace earlier ones).
    template <class Range>
        requires requires(const Range& r) {
            r.begin()->first;
            r.begin()->second;
        } && (!std::is_same_v<std::remove_cvref_t<Range>, InsertionMap>)
    InsertionMap(const Range& range) {  // NOLINT: implicit, so builders' hash maps assign into stores
        for (const auto& [k, v] : range) insert_or_assign(k, v);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        index_.clear();
    }

    iterator find(const K& k) {
        auto it = index_.find(k);
        return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    const_iterator find(const K& k) const {
        auto it = index_.find(k);
        return it == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    std::size_t count(const K& k) const { return index_.count(k); }
    bool contains(const K& k) const { return index_.count(k) != 0; }

    V& at(const K& k) {
        auto it = find(k);
        if (it == end()) throw std::out_of_range("InsertionMap::at");
        return it->second;
    }
    const V& at(const K& k) const {
        auto it = find(k);
        if (it == end()) throw std::out_of_range("InsertionMap::at");
        return it->second;
    }
    V& operator[](const K& k) { return try_emplace(k).first->second; }

    // Replaces the value of a present key in place, else appends.
    template <class M>
    std::pair<iterator, bool> insert_or_assign(const K& k, M&& v) {
        auto it = find(k);
        if (it != end()) {
            it->second = std::forward<M>(v);
            return {it, false};
        }
        return {append(k, V(std::forward<M>(v))), true};
    }
    // Leaves a present key alone.
    template <class... A>
    std::pair<iterator, bool> try_emplace(const K& k, A&&... args) {
        auto it = find(k);
        if (it != end()) return {it, false};
        return {append(k, V(std::forward<A>(args)...)), true};
    }
    template <class KK, class VV>
    std::pair<iterator, bool> emplace(KK&& k, VV&& v) {
        return try_emplace(K(std::forward<KK>(k)), std::forward<VV>(v));
    }
    std::pair<iterator, bool> insert(const value_type& kv) { return try_emplace(kv.first, kv.second); }

    std::size_t erase(const K& k) {
        auto it = index_.find(k);
        if (it == index_.end()) return 0;
        const std::size_t pos = it->second;
        index_.erase(it);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
        for (auto& [key, p] : index_)
            if (p > pos) --p;
        return 1;
    }

    // Equal content, whatever the order.
    friend bool operator==(const InsertionMap& a, const InsertionMap& b) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a) {
            auto it = b.find(k);
            if (it == b.end() || !(it->second == v)) return false;
        }
        return true;
    }

private:
    iterator append(const K& k, V v) {
        index_.emplace(k, entries_.size());
        entries_.emplace_back(k, std::move(v));
        return entries_.end() - 1;
    }

    std::vector<value_type> entries_;
    std::unordered_map<K, std::size_t, Hash> index_;
};

}  // namespace marivel::utils::insertionmap
