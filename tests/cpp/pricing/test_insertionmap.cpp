/*
 * Checks that InsertionMap keeps its keys in order of first insertion through replacement, erasure
 * and lookup, and that copies and conversion from a hash map behave. One map is carried through a
 * single sequence, with `expected` as the keys it should hold, so later steps rest on earlier ones
 * and the two have to change together.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "indices/marketindex.hpp"
#include "utils/insertionmap.hpp"
#include "pricing/support.hpp"

namespace insertionmap_test {

using marivel::indices::marketindex::MarketIndex;
using marivel::utils::insertionmap::InsertionMap;

namespace {
using pricing_support::keys;
}  // namespace

TEST(InsertionMap, VisitsInInsertionOrderWhateverTheHashes) {
    const std::vector<MarketIndex> order = {MarketIndex::SOFR,     MarketIndex::EURIBOR6m, MarketIndex::ESTR,
                                            MarketIndex::SONIA,    MarketIndex::EURIBOR3m, MarketIndex::equity("Z"),
                                            MarketIndex::equity("A"), MarketIndex::credit("M")};
    InsertionMap<MarketIndex, int> m;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // `second` is true for a new key. The value is the position, so SOFR holds 0 and ESTR
        // holds 2.
        EXPECT_TRUE(m.insert_or_assign(order[i], static_cast<int>(i)).second);
        expected.push_back(order[i].to_string());
    }
    EXPECT_EQ(keys(m), expected);
    // Replacing keeps the place; emplace leaves a present key alone.
    EXPECT_FALSE(m.insert_or_assign(MarketIndex::ESTR, 42).second);
    // The 7 is dropped, and SOFR still reads 0 below.
    EXPECT_FALSE(m.emplace(MarketIndex::SOFR, 7).second);
    EXPECT_EQ(keys(m), expected);
    EXPECT_EQ(m.at(MarketIndex::ESTR), 42);
    EXPECT_EQ(m.at(MarketIndex::SOFR), 0);
    // Erasing shifts the later entries, and lookups still find them.
    EXPECT_EQ(m.erase(MarketIndex::EURIBOR6m), 1u);
    EXPECT_EQ(m.erase(MarketIndex::EURIBOR6m), 0u);
    // EURIBOR6m stood at position 1, so ESTR moves up from 2 to 1.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(keys(m), expected);
    // `i` runs over the original order, where 1 is still the erased key.
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i != 1) EXPECT_EQ(m.find(order[i])->first, order[i]);
    EXPECT_EQ(m.find(MarketIndex::EURIBOR6m), m.end());
    EXPECT_EQ(m.count(MarketIndex::EURIBOR6m), 0u);
    // Copies are independent.
    auto copy = m;
    copy.insert_or_assign(MarketIndex::SOFR, -1);
    EXPECT_EQ(m.at(MarketIndex::SOFR), 0);
    EXPECT_FALSE(copy == m);
    // Restoring the one changed value makes the maps equal again, so equality looks at values as
    // well as keys.
    copy.insert_or_assign(MarketIndex::SOFR, 0);
    EXPECT_TRUE(copy == m);
    // From a hash map: its content, in its visiting order.
    std::unordered_map<MarketIndex, int> h{{MarketIndex::SOFR, 1}, {MarketIndex::ESTR, 2}};
    InsertionMap<MarketIndex, int> from = h;
    EXPECT_EQ(from.size(), 2u);
    // A hash map's order is unspecified, so the check compares with `h` itself and not with a
    // fixed list.
    EXPECT_EQ(keys(from), keys(h));
    from.clear();
    EXPECT_TRUE(from.empty());
    EXPECT_EQ(from.find(MarketIndex::SOFR), from.end());
}

}  // namespace insertionmap_test
