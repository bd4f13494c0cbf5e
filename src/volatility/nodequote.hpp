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
    double expiry_years = 0.0;
    double tenor_years = 0.0;
};

// `element` is "surface" or "cube"; a cube also needs the quote's tenor.
Result<NodeQuote> read_node_quote(const std::string& identifier, const indices::marketindex::MarketIndex& index,
                                  volatilityindexing::VolatilityType volatility_type,
                                  const quotes::quoteselector::QuoteSelector& selector, quotes::quote::Level level,
                                  std::string_view element, bool needs_tenor);

}  // namespace marivel::volatility::nodequote
