/*
 * Gives the bond tests a market and a trade whose values are known in closed form. `flat_curve`
 * builds labelled curves whose pillars can be bumped one by one; a test puts them, with fixings
 * and FX rates, into `Provider`, which acts as the market data source and keeps the last request
 * it saw. `policy` names the curve and currency to discount with, so the index given there must
 * have a curve in the provider or the request is refused. `kRef` ties these together: it is the
 * curves' default origin, the provider's default evaluation date and the start of
 * `five_year_bond`.
 */
#pragma once
// A small market for bond valuations: flat continuously compounded curves with labelled discount-factor
// pillars, stored fixings, FX rates, and a provider answering exactly what is asked (and counting the asks).
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/collateral.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "date_literals.hpp"
#include "instruments/fixedincome/makefixedratebond.hpp"
#include "pricers/fixedincome/bondpricer.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace marivel::testing::bonds {

using ad::dual::Dual;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;

inline const Date kRef = D("2025-01-02");

// ln P linear in Actual365 time: the curve is flat at `rate` between and beyond its yearly pillars.
inline DiscountCurveElement flat_curve(const MarketIndex& index, double rate, const std::string& prefix,
                                       std::vector<double> bumps = {}, Date ref = kRef) {
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(ref.add_months(12 * y));
        // At rate 0.04 the pillar at y = 1 is 365 days out and gets exp(-0.04) ≈ 0.9608. Leap days
        // make later times slightly longer than y years: y = 4 is 1461 days out.
        double df = std::exp(-rate * (dates.back() - ref) / 365.0);
        // Bumps shift the discount factor itself, not the rate, and pillar y takes bumps[y]. A
        // vector shorter than 31 leaves the later pillars alone, so {0.0, h} moves only the
        // one-year pillar.
        if (static_cast<std::size_t>(y) < bumps.size()) df += bumps[y];
        dfs.push_back(Dual::constant(df));
        // Labels are the prefix plus the pillar date, so two curves built with the same prefix and
        // reference date share every label.
        labels.push_back(prefix + dates.back().to_string());
    }
    auto c = DF::new_(dates, dfs, DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear,
                      true);
    auto labelled = DF::with_pillar_labels(std::move(c).value(), labels);
    return DiscountCurveElement(index, std::make_unique<DF>(std::move(labelled).value()));
}

inline DiscountCurveElement sofr_curve(std::vector<double> bumps = {}) {
    return flat_curve(MarketIndex::SOFR, 0.04, "DiscountFactor_USD_SOFR_", std::move(bumps));
}

class Provider final : public MarketDataProvider {
public:
    Date evaluation = kRef;
    std::vector<DiscountCurveElement> curves;
    std::unordered_map<MarketIndex, std::map<Date, double>> fixings;
    std::optional<quotes::fxstore::FxStore> fx;
    Currency base = Currency::USD;
    bool anchored = true;
    // Mutable because `handle_request` is const. A count of 0 proves that a refusal came before
    // any market data was fetched.
    mutable int asks = 0;
    mutable std::optional<MarketDataRequest> last;

    bool anchor_fixings() const override { return anchored; }
    Date evaluation_date() const override { return evaluation; }
    Result<MarketData> handle_request(const MarketDataRequest& request) const override {
        ++asks;
        last = request;
        MarketData out;
        out.base_currency = base;
        for (const auto& r : request.constructed_elements.value_or(std::vector<ConstructedElementRequest>{})) {
            bool found = false;
            for (const auto& c : curves)
                if (c.market_index == r.market_index) {
                    out.elements.discount_curves.insert_or_assign(c.market_index, c);
                    found = true;
                }
            // A missing curve fails the whole request, while a missing fixing below is just left
            // out, so the code that reads the fixing has to report it.
            if (!found) return MVError::not_found("test market has no curve " + r.market_index.to_string());
        }
        for (const auto& r : request.fixings.value_or(std::vector<core::marketdatahandling::marketdatarequests::FixingRequest>{})) {
            auto s = fixings.find(r.market_index);
            if (s == fixings.end()) continue;
            auto it = s->second.find(r.date);
            if (it != s->second.end()) out.fixings[r.market_index][r.date] = it->second;
        }
        // Without a store set, the answer carries an empty one, so a conversion between currencies
        // finds no rate.
        out.fx = fx ? *fx : quotes::fxstore::FxStore();
        return out;
    }
};

inline std::unique_ptr<core::collateral::DiscountPolicy> policy(MarketIndex index = MarketIndex::SOFR,
                                                                Currency ccy = Currency::USD) {
    return std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(index, ccy);
}

// A 5-year annual bond paying 5% (Actual365, continuous), face 1e6, quoted per 100.
inline instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual> five_year_bond(
    instruments::fixedincome::bondpricinganchor::BondPricingAnchor anchor, Currency ccy = Currency::USD) {
    using rates::compounding::Compounding;
    auto b = instruments::fixedincome::makefixedratebond::MakeFixedRateBond<Dual>()
                 .with_notional(1e6)
                 .with_start_date(kRef)
                 .with_maturity_date(D("2030-01-02"))
                 .with_rate(0.05)
                 .with_rate_definition({DayCounter::Actual365, Compounding::Continuous, time::enums::Frequency::Annual})
                 .with_payment_frequency(time::enums::Frequency::Annual)
                 .with_currency(ccy)
                 .with_identifier("BOND")
                 .build();
    // A failed build is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a
    // function that returns a value.
    if (!b) ADD_FAILURE() << b.error().to_string();
    instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual> t;
    t.bond = std::move(b).value();
    t.pricing_anchor = anchor;
    return t;
}

// "ok" or the error's text, so tables can list either.
inline std::string error_text(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

}  // namespace marivel::testing::bonds
