/*
 * Pins the 64-bit hash and its conversion to Python's signed hash values with fixed numbers, so
 * results stay the same between builds. It also checks that only the byte sequence matters, not
 * how it is split into writes.
 */
#include <gtest/gtest.h>

#include "utils/siphash.hpp"

namespace siphash_test {

using namespace marivel::utils::siphash;

TEST(SipHash13, MemberPositionsHashToFixedValues) {
    struct Row { std::uint64_t pos; std::int64_t hash; };
    const Row rows[] = {
        {0, -4800647303603446203LL},
        {1, 2206609067086327257LL},
        {2, -6569889354672326634LL},
    };
    for (const auto& r : rows) EXPECT_EQ(python_hash_u64(r.pos), r.hash) << r.pos;
}

TEST(SipHash13, ChunkingDoesNotChangeTheHash) {
    // Bytes written in pieces must hash like the same bytes written at once (tail handling).
    const std::string text = "EQ:ACME-a-longer-name-crossing-blocks";
    SipHasher13 whole;
    whole.write_u64(50);
    whole.write_str(text);
    whole.write_u8(0xFF);
    SipHasher13 pieces;
    pieces.write_u64(50);
    // Feeds the 37 bytes one at a time; they do not fill whole 8-byte blocks, so buffered
    // leftovers are exercised.
    for (char c : text) pieces.write(&c, 1);
    pieces.write_u8(0xFF);
    EXPECT_EQ(whole.finish(), pieces.finish());
    SipHasher13 other;
    other.write_u64(50);
    other.write_str("EQ:ACMF-a-longer-name-crossing-blocks");
    other.write_u8(0xFF);
    EXPECT_NE(whole.finish(), other.finish());
}

TEST(SipHash13, MinusOneIsReserved) {
    // All bits set would read as -1, which CPython reserves for errors.
    EXPECT_EQ(as_python_hash(~0ull), -2);
    EXPECT_EQ(as_python_hash(5), 5);
}

}  // namespace siphash_test
