#pragma once
// Items appended one by one, millions of them in a long script (tokens, statements). One vector growing by
// doubling would move them all at each growth, a tenth of a second at a time in which no stop is looked for;
// beyond one block they are kept in blocks and moved into one list a block at a time.
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "utils/backgroundrelease.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::parsing::blocklist {

template <class T>
class BlockList {
public:
    static constexpr std::size_t kBlock = std::size_t{1} << 16;

    void push_back(T item) {
        if (current_.size() == kBlock) {
            full_.push_back(std::move(current_));
            current_ = {};
            current_.reserve(kBlock);
        }
        current_.push_back(std::move(item));
    }

    // Every item in order, looking for a stop between blocks (each counted as the block of work it is, so the
    // poll stays due); a stop leaves them to be freed elsewhere.
    Result<std::vector<T>> take() {
        if (full_.empty()) return std::move(current_);
        std::vector<T> out;
        out.reserve(full_.size() * kBlock + current_.size());
        for (auto& block : full_) {
            if (auto stop = utils::cancellation::checkpoint_after(kBlock); !stop) {
                utils::cancellation::release_elsewhere(out);
                release_after_stop();
                return std::move(stop).error();
            }
            std::move(block.begin(), block.end(), std::back_inserter(out));
            block = {};
        }
        std::move(current_.begin(), current_.end(), std::back_inserter(out));
        current_ = {};
        full_ = {};
        return out;
    }

    // After a stop, the items go to a thread of their own.
    void release_after_stop() {
        utils::cancellation::release_after_stop(full_);
        utils::cancellation::release_after_stop(current_);
    }

private:
    std::vector<std::vector<T>> full_;
    std::vector<T> current_;
};

}  // namespace marivel::scripting::parsing::blocklist
