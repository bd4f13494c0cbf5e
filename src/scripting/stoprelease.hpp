#pragma once
// A stopped preparation or valuation of a long script leaves millions of nodes, requests and answers behind;
// freeing them where they are would hold the stop up for tenths of a second, so they go to a thread of their own.
#include <tuple>

#include "utils/backgroundrelease.hpp"

namespace marivel::scripting::stoprelease {

// Declared after the owners it names: when the scope ends in a stopped run, their contents leave first.
template <class... T>
class ReleasedOnStop {
public:
    explicit ReleasedOnStop(T&... owners) : owners_(owners...) {}
    ~ReleasedOnStop() {
        if (!utils::cancellation::stopped()) return;
        std::apply([](auto&... owner) { (utils::cancellation::release_elsewhere(owner), ...); }, owners_);
    }
    ReleasedOnStop(const ReleasedOnStop&) = delete;
    ReleasedOnStop& operator=(const ReleasedOnStop&) = delete;

private:
    std::tuple<T&...> owners_;
};

}  // namespace marivel::scripting::stoprelease
