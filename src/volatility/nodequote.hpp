#pragma once
// The per-quote checks the surface and cube builders share, in their fixed order.
#include <optional>
#include <string>
#include <string_view>

#include "indices/marketindex.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::nodequote {

// What one quote contributes to a node.
struct NodeQuote {
    double volatility = 0.0;
    time::period::Period expiry;
    std::optional<time::period::Period> tenor;  // cubes only
    volatilityindexing::F64Key key;
    volatilityindexing::KeyKind key_kind = volatilityindexing::KeyKind::Level;
    double expiry_years = 0.0;
    double tenor_years = 0.0;
};

// `element` is "surface" or "cube"; a cube also needs the quote's tenor.
Result<NodeQuote> read_node_quote(const std::string& identifier, const indices::marketindex::MarketIndex& index,
                                  volatilityindexing::VolatilityType volatility_type,
                                  const quotes::quoteselector::QuoteSelector& selector, quotes::quote::Level level,
                                  std::string_view element, bool needs_tenor);

// Keeps the kind of key of the quotes seen so far; refuses a quote whose key is of the other kind, naming one
// quote of each. `element` and `index` as for `read_node_quote`.
class KeyKinds {
public:
    Status add(const std::string& identifier, volatilityindexing::KeyKind kind, std::string_view element,
               const indices::marketindex::MarketIndex& index);
    volatilityindexing::KeyKind kind() const { return kind_; }

private:
    volatilityindexing::KeyKind kind_ = volatilityindexing::KeyKind::Level;
    std::optional<std::string> first_;  // the first quote
};

}  // namespace marivel::volatility::nodequote
