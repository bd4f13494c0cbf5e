#pragma once
// SipHash-1-3 with fixed keys: a hash that is the same in every process, for values that must hash
// alike across runs (enumeration members, dates).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marivel::utils::siphash {

// Incremental SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds).
class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void write(const void* data, std::size_t size);
    void write_u64(std::uint64_t v);  // 8 bytes, little-endian
    void write_u8(std::uint8_t v) { write(&v, 1); }
    void write_str(std::string_view s) { write(s.data(), s.size()); }
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;     // pending bytes, little-endian
    std::size_t ntail_ = 0;
    std::size_t length_ = 0;
};

// The hash the interpreter may use: the result read as signed, with -1 (its failure marker) mapped to -2.
inline std::int64_t as_python_hash(std::uint64_t h) {
    auto s = static_cast<std::int64_t>(h);
    return s == -1 ? -2 : s;
}

// Hash of one unsigned 64-bit value written little-endian, zero keys.
inline std::int64_t python_hash_u64(std::uint64_t v) {
    SipHasher13 h;
    h.write_u64(v);
    return as_python_hash(h.finish());
}

}  // namespace marivel::utils::siphash
