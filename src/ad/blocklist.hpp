#pragma once
// Arena of fixed-size blocks: an element's address never changes while it lives, so references to it
// stay valid until it is rewound away.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "utils/errors.hpp"
#include "utils/format.hpp"

namespace marivel::ad::blocklist {

template <class T>
class BlockList {
public:
    explicit BlockList(std::size_t block_size) : block_size_(block_size == 0 ? 1 : block_size) {}
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;
    ~BlockList() { release_live(0); }

    // The slot the next alloc fills, its block allocated when first needed; not yet live.
    T& next_slot() {
        std::size_t b = len_ / block_size_;
        if (b == blocks_.size()) blocks_.push_back(std::make_unique<T[]>(block_size_));
        return blocks_[b][len_ % block_size_];
    }
    // Makes the slot returned by next_slot live.
    void commit() { ++len_; }

    T* alloc(T element) {
        T& slot = next_slot();
        slot = std::move(element);
        commit();
        return &slot;
    }

    // Drops the elements at n and above; their blocks stay for reuse.
    Status rewind_to(std::size_t n) { return rewind_to(n, len_); }
    // As rewind_to, for an owner that knows no element at release_end or above holds anything to release:
    // the dropped elements above it are not visited at all.
    Status rewind_to(std::size_t n, std::size_t release_end) {
        if (n > len_) return MVError::tape(format("mark {} exceeds len {}", n, len_));
        release_live(n, release_end < len_ ? release_end : len_);
        len_ = n;
        return {};
    }

    T& operator[](std::size_t k) { return blocks_[k / block_size_][k % block_size_]; }
    const T& operator[](std::size_t k) const { return blocks_[k / block_size_][k % block_size_]; }

    std::size_t len() const { return len_; }
    std::size_t block_size() const { return block_size_; }
    std::size_t block_count() const { return blocks_.size(); }

private:
    void release_live(std::size_t n) { release_live(n, len_); }
    void release_live(std::size_t n, std::size_t end) {
        if constexpr (requires(T& t) { t.release(); }) {
            for (std::size_t k = end; k > n; --k) (*this)[k - 1].release();
        }
    }

    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t block_size_;
    std::size_t len_ = 0;
};

}  // namespace marivel::ad::blocklist
