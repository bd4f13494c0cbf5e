/*
 * Computes a 64-bit keyed hash over bytes fed in pieces. write gathers bytes into an 8-byte word
 * and hands each full word to compress, which mixes it into the four state words; finish adds the
 * leftover bytes and the length, then runs the closing rounds.
 */
#include "utils/siphash.hpp"

namespace marivel::utils::siphash {

namespace {
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t m) {
    v3_ ^= m;
    // one round
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    v0_ ^= m;
}

void SipHasher13::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += size;
    for (std::size_t i = 0; i < size; ++i) {
        // Pending bytes carry over between calls, so the split of the input does not matter: 3
        // bytes then 5 compress the same word as 8 at once.
        tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
}

void SipHasher13::write_u64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
}

std::uint64_t SipHasher13::finish() const {
    // Works on a copy, so the hasher can take more bytes and be finished again.
    SipHasher13 s = *this;
    // At most 7 bytes are pending, which leaves the top byte free for the length modulo 256.
    const std::uint64_t last = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | s.tail_;
    s.compress(last);
    s.v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) {
        s.v0_ += s.v1_; s.v1_ = rotl(s.v1_, 13); s.v1_ ^= s.v0_; s.v0_ = rotl(s.v0_, 32);
        s.v2_ += s.v3_; s.v3_ = rotl(s.v3_, 16); s.v3_ ^= s.v2_;
        s.v0_ += s.v3_; s.v3_ = rotl(s.v3_, 21); s.v3_ ^= s.v0_;
        s.v2_ += s.v1_; s.v1_ = rotl(s.v1_, 17); s.v1_ ^= s.v2_; s.v2_ = rotl(s.v2_, 32);
    }
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace marivel::utils::siphash
