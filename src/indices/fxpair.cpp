/*
 * Builds currency pairs from two currencies or from joined text such as "EURUSD", and renders them
 * back. The text parse ends in new_, so both routes refuse equal currencies.
 */
#include "indices/fxpair.hpp"

#include "utils/format.hpp"
#include "utils/unicode_trim.hpp"

namespace marivel::indices::fxpair {

Result<FxPair> FxPair::new_(Currency base, Currency quote) {
    if (base == quote) {
        return MVError::invalid_value(
            format("FxPair: base and quote must differ, got {}/{}", base.as_str(), quote.as_str()));
    }
    return FxPair{base, quote};
}

Result<FxPair> FxPair::from_str(std::string_view text) {
    std::string_view t = utils::text::trim_unicode(text);
    // The size counts bytes, so "EUR/USD" with its seven is refused.
    if (t.size() != 6) {
        return MVError::invalid_value(format("FxPair: expected 6-character ISO pair, got \"{}\"", t));
    }
    // A continuation byte at the split point means the third byte is inside a multi-byte character.
    if ((static_cast<unsigned char>(t[3]) & 0xC0) == 0x80) {
        return MVError::invalid_value(
            format("FxPair: \"{}\" cannot be split into two 3-byte currency codes", t));
    }
    // Each half is trimmed again by the currency parse, yet a space cannot slip through: "EU USD"
    // splits into "EU " and "USD", and the two bytes left of the first half fail.
    MV_TRY(Currency base, Currency::from_str(t.substr(0, 3)));
    MV_TRY(Currency quote, Currency::from_str(t.substr(3, 3)));
    return new_(base, quote);
}

std::string FxPair::to_string() const {
    std::string out(base.as_str());
    out += quote.as_str();
    return out;
}

std::string FxPair::debug_string() const {
    return format("FxPair { base: {}, quote: {} }", base.as_str(), quote.as_str());
}

}  // namespace marivel::indices::fxpair
