/*
 * Reads one volatility quote into a node with its expiry, smile key and optional tenor, refusing
 * quotes that do not fit the element being built. The checks run from lookup through index and
 * volatility type to required fields and numeric ranges, and the first failure is returned.
 * KeyKinds works across nodes instead: it remembers the kind of the first quote added and rejects
 * a later one of a different kind.
 */
#include "volatility/nodequote.hpp"

#include <cmath>

#include "utils/format.hpp"

namespace marivel::volatility::nodequote {

using volatilityindexing::period_in_years;

// The element argument only words the error messages. When needs_tenor is false, a tenor in the
// quote is ignored and the result's tenor fields are left as constructed.
Result<NodeQuote> read_node_quote(const std::string& identifier, const indices::marketindex::MarketIndex& index,
                                  volatilityindexing::VolatilityType volatility_type,
                                  const quotes::quoteselector::QuoteSelector& selector, quotes::quote::Level level,
                                  std::string_view element, bool needs_tenor) {
    auto quote = selector.select(identifier);
    if (!quote)
        return MVError::not_found(format("Quote not found: {}", identifier))
            .context(format("the quote store does not hold {}: add it to the QuoteStore, or leave it out of the "
                            "configuration's quotes",
                            identifier));
    auto value = quote->value(level);
    if (!value)
        return std::move(value).error().context(
            format("reading {} volatility quote '{}'", quotes::quote::name(level), identifier));
    // A quote that states no index is refused, while one that states no volatility type passes,
    // since the type is compared only when present.
    const auto& d = quote->details;
    if (!d.market_index || !(*d.market_index == index)) {
        const std::string found = d.market_index ? format("Some({})", d.market_index->debug_string()) : "None";
        return MVError::invalid_value(
            format("Quote {} belongs to {}, expected {} index {}", identifier, found, element, index));
    }
    // A Normal volatility read as a Black one (or the reverse) would price silently wrong.
    if (d.vol_type && *d.vol_type != volatility_type)
        return MVError::invalid_value(
            format("Quote {} is a {} volatility, expected {} for {}", identifier, *d.vol_type, volatility_type, index));
    // These guards must stay ahead of the block below, which dereferences the optionals without
    // testing them.
    if (!d.option_expiry) return MVError::invalid_value(format("Quote {} missing option_expiry", identifier));
    if (needs_tenor && !d.tenor) return MVError::invalid_value(format("Quote {} missing tenor", identifier));
    if (!d.strike) return MVError::invalid_value(format("Quote {} missing strike", identifier));

    NodeQuote out;
    out.volatility = *value;
    out.expiry = *d.option_expiry;
    out.key = volatilityindexing::smile_key(*d.strike);
    out.key_kind = volatilityindexing::key_kind(*d.strike);
    out.expiry_years = period_in_years(out.expiry);
    if (needs_tenor) {
        out.tenor = *d.tenor;
        out.tenor_years = period_in_years(*d.tenor);
    }
    // Zero volatility is accepted but a period of zero years is not. The finite test on the
    // volatility is needed beside the sign test because positive infinity would pass the latter.
    const bool valid = std::isfinite(out.volatility) && out.volatility >= 0.0 && std::isfinite(out.key.value()) &&
                       out.expiry_years > 0.0 && (!needs_tenor || out.tenor_years > 0.0);
    if (!valid)
        return MVError::invalid_value(format("Invalid volatility {} node {}: require positive periods, a finite key, "
                                             "and finite non-negative volatility",
                                             element, identifier));
    return out;
}

Status KeyKinds::add(const std::string& identifier, volatilityindexing::KeyKind kind, std::string_view element,
                     const indices::marketindex::MarketIndex& index) {
    // The first quote only sets the reference and cannot fail. A later mismatch leaves that
    // reference unchanged, so after two Level quotes a relative one is reported against the first
    // of them.
    if (!first_) {
        first_ = identifier;
        kind_ = kind;
        return {};
    }
    if (kind == kind_) return {};
    // One surface answers either at strike levels or at offsets from the money: a node of each would be read
    // in two senses.
    const bool first_absolute = kind_ == volatilityindexing::KeyKind::Level;
    // The message names the absolute quote first whichever was added first, hence the two mirrored
    // choices of identifier.
    return MVError::invalid_value(
        format("Volatility {} for {} mixes quotes at absolute strikes ({}) with quotes relative to the money ({}); "
               "quote one kind",
               element, index, first_absolute ? *first_ : identifier, first_absolute ? identifier : *first_));
}

}  // namespace marivel::volatility::nodequote
