#pragma once
// A directed currency pair: one unit of base is worth some amount of quote.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "currencies/currency.hpp"
#include "utils/errors.hpp"

namespace marivel::indices::fxpair {

using currencies::currency::Currency;

struct FxPair {
    Currency base;
    Currency quote;

    // Rejects a pair of equal currencies.
    static Result<FxPair> new_(Currency base, Currency quote);
    // Six bytes after trimming, base code then quote code, no separator, no case folding.
    static Result<FxPair> from_str(std::string_view text);

    // "EURUSD"
    std::string to_string() const;
    // FxPair { base: EUR, quote: USD }
    std::string debug_string() const;

    friend bool operator==(const FxPair&, const FxPair&) = default;

    // Dict form {"base": ..., "quote": ...}. Equal currencies are not rejected when read.
    template <class V>
    static void describe(V& v) {
        v.record("FxPair");
        v.field("base", &FxPair::base);
        v.field("quote", &FxPair::quote);
    }
};

}  // namespace marivel::indices::fxpair

template <>
struct std::hash<marivel::indices::fxpair::FxPair> {
    std::size_t operator()(const marivel::indices::fxpair::FxPair& p) const noexcept {
        return p.base.index() * 31 + p.quote.index();
    }
};
