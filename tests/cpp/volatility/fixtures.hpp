#pragma once
// Quote stores and small surfaces and cubes for the volatility tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "date_literals.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"
#include "utils/errors.hpp"

namespace marivel::testing::vol {

using quotes::quote::Quote;
using quotes::quote::QuoteDetails;
using quotes::quotestore::QuoteStore;

inline const time::date::Date kRef = D("2025-01-02");

// A quote whose details are read from its identifier.
inline Quote parsed(const std::string& id, std::optional<double> mid, std::optional<double> bid = std::nullopt) {
    auto d = QuoteDetails::parse(id, '_');
    if (!d) ADD_FAILURE() << id << ": " << d.error().to_string();
    Quote q;
    if (d) q.details = *d;
    q.levels.mid = mid;
    q.levels.bid = bid;
    return q;
}

// A quote with hand-made details, for shapes the identifier grammar cannot produce.
inline Quote made(QuoteDetails d, double mid) {
    Quote q;
    q.details = std::move(d);
    q.levels.mid = mid;
    return q;
}

struct Store {
    QuoteStore store{kRef};
    Store& add(const std::string& id, std::optional<double> mid, std::optional<double> bid = std::nullopt) {
        store.add_quote(parsed(id, mid, bid));
        return *this;
    }
    Store& add(Quote q) {
        store.add_quote(std::move(q));
        return *this;
    }
};

// "capletfloorlet_USD_SOFR_3M_{expiry}_{strike}_Straddle_Black"
inline std::string caplet(const std::string& expiry, const std::string& strike, const std::string& type = "Black") {
    return "capletfloorlet_USD_SOFR_3M_" + expiry + "_" + strike + "_Straddle_" + type;
}
// "swaption_USD_SOFR_{expiry}_{tenor}_{strike}_Black"
inline std::string swaption(const std::string& expiry, const std::string& tenor, const std::string& strike,
                            const std::string& type = "Black") {
    return "swaption_USD_SOFR_" + expiry + "_" + tenor + "_" + strike + "_" + type;
}

// The whole text of an error, contexts first.
inline std::string text(const MVError& e) { return e.to_string(); }

}  // namespace marivel::testing::vol
