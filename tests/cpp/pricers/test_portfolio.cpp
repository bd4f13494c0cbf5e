// The portfolio pricer over a scripted member pricer (for the aggregation rules) and over an engine member
// pricer that dispatches to the built-in pricers.
#include <gtest/gtest.h>

#include <variant>

#include "fx_equity_market.hpp"
#include "pricers/credit/cdspricer.hpp"
#include "pricers/equity/equityforwardpricer.hpp"
#include "pricers/fx/fxforwardpricer.hpp"
#include "pricers/portfoliopricer.hpp"

namespace portfolio_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::evaluationresults::EvaluationResults;
using core::evaluationresults::SensitivityMap;
using core::portfolio::Portfolio;
using core::request::Request;
using pricers::portfoliopricer::PortfolioPricer;

// A member's prepared answer.
struct Scripted {
    // Only price and sensitivities can be passed to the constructor, so a brace list such as {"A",
    // 1.0} is enough in book(). Tests set the table flag, date and failure on a named object
    // afterwards. An absent price or map stands for a kind this member cannot supply.
    Scripted(std::string id_, std::optional<double> price_ = std::nullopt,
             std::optional<SensitivityMap> sensitivities_ = std::nullopt)
        : id(std::move(id_)), price(price_), sensitivities(std::move(sensitivities_)) {}
    std::string id;
    std::optional<double> price;
    std::optional<SensitivityMap> sensitivities;
    bool cashflows = true;
    Date date = kRef;
    // When set, this takes precedence over the prepared price, map and table: evaluate returns it
    // before building a result.
    std::optional<MVError> failure;
};

struct ScriptedPricer {
    // Mutable because evaluate is const. It gains one entry per call in call order, so its size
    // counts the members priced and each entry shows the requests that reached the member.
    mutable std::vector<std::vector<Request>> seen;
    Result<EvaluationResults> evaluate(const Scripted& t, const std::vector<Request>& requests,
                                       const MarketDataProvider&) const {
        // Recorded before the failure check, so a member that fails still counts as called.
        seen.push_back(requests);
        if (t.failure) return *t.failure;
        EvaluationResults r(t.id, t.date);
        for (const auto& q : requests) {
            // The optional is copied as it stands: a member scripted without a price answers a
            // Value request successfully but with no price, which differs from returning an error.
            if (q.kind() == core::request::RequestKind::Value) r.price = t.price;
            if (q.kind() == core::request::RequestKind::Sensitivities && t.sensitivities)
                r = std::move(r).with_sensitivities(*t.sensitivities);
            if (q.kind() == core::request::RequestKind::Cashflows && t.cashflows) {
                core::evaluationresults::CashflowsTable table;
                // The same row for each member, so tables that merge by date and kind show up as
                // one larger amount instead of several rows.
                table.add_cashflow(D("2026-01-02"), core::evaluationresults::CashflowKind::Interest, 100.0,
                                   std::nullopt, 1.0, Currency::USD, std::nullopt, std::nullopt, 0);
                r = std::move(r).with_cashflows(std::move(table));
            }
        }
        return r;
    }
};

// Keys and values pair up by position; their lengths are not compared here.
SensitivityMap sens(std::vector<std::string> keys, std::vector<double> values) {
    return SensitivityMap().with_instrument_keys(std::move(keys)).with_exposure(std::move(values));
}

// The order of the trades matters to the tests, since the error texts number members from one in
// this order.
Portfolio<Scripted> book(std::vector<Scripted> trades) { return Portfolio<Scripted>::new_("BOOK", std::move(trades)).value(); }

TEST(PortfolioPricer, MembersSeeOnlyAggregatedKindsAndSumsAreCompensated) {
    const PortfolioPricer<ScriptedPricer> pricer{ScriptedPricer{}};
    Provider market;
    // Doubles near 1e16 are 2 apart, so a plain running sum gives 1e16 + 1 = 1e16 and then 0 after
    // the third member. Only a sum that carries the lost part returns 1. The request list also
    // holds Value twice and two kinds that are not summed over members.
    auto r = pricer.evaluate(book({{"A", 1e16}, {"B", 1.0}, {"C", -1e16}}),
                             {Request::value(), Request::value(), Request::yield_to_maturity(), Request::fair_rate(0)},
                             market);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(*r->price, 1.0);
    EXPECT_EQ(r->identifier, "BOOK");
    EXPECT_FALSE(r->sensitivities || r->cashflows || r->fair_rate);
    ASSERT_EQ(pricer.member_pricer().seen.size(), 3u);
    // The repeated Value arrives once, and the yield and fair-rate requests do not arrive at all,
    // so a member pricer never has to support kinds the portfolio leaves unset.
    for (const auto& s : pricer.member_pricer().seen) EXPECT_EQ(s, std::vector<Request>{Request::value()});

    // A second pricer, because the log of the first already holds three calls and the check below
    // needs an empty one.
    const PortfolioPricer<ScriptedPricer> fresh{ScriptedPricer{}};
    // A single fair-rate target was accepted above and left unset; two different targets are an
    // error. The empty log shows that the request list is checked before any member is priced.
    EXPECT_EQ(error_text(fresh.evaluate(book({{"A", 1.0}}), {Request::fair_rate(0), Request::fair_rate(1)}, market)),
              invalid("Request one fair-rate target per evaluation"));
    EXPECT_TRUE(fresh.member_pricer().seen.empty());
}

TEST(PortfolioPricer, SensitivitiesMergeByLabelInByteOrder) {
    const PortfolioPricer<ScriptedPricer> pricer{ScriptedPricer{}};
    Provider market;
    auto r = pricer.evaluate(book({{"A", 1.0, sens({"b 1Y", "Z 2Y"}, {1.0, 2.0})},
                                   {"B", 2.0, sens({"a", "b 1Y"}, {3.0, 4.0})}}),
                             {Request::sensitivities(), Request::value(), Request::cashflows()}, market);
    ASSERT_TRUE(r.ok()) << error_text(r);
    // Upper case sorts before lower case in byte order, so "Z 2Y" comes before "a"; an
    // alphabetical order that ignores case would put it last. The shared label "b 1Y" becomes one
    // entry of 1 + 4 = 5, and the other two keep their single exposures.
    EXPECT_EQ(r->sensitivities->instrument_keys, (std::vector<std::string>{"Z 2Y", "a", "b 1Y"}));
    EXPECT_EQ(r->sensitivities->exposure, (std::vector<double>{2.0, 3.0, 5.0}));
    EXPECT_EQ(*r->price, 3.0);
    ASSERT_TRUE(r->cashflows);
    // Both members pay 100 on the same date and of the same kind, which gives one row of 200.
    EXPECT_EQ(r->cashflows->amount(), std::vector<double>{200.0});
}

TEST(PortfolioPricer, UnavailableKindsStayUnavailable) {
    const PortfolioPricer<ScriptedPricer> pricer{ScriptedPricer{}};
    Provider market;
    Scripted no_table{"B", 2.0, sens({"x"}, {1.0})};
    no_table.cashflows = false;
    // Each kind is judged separately. B has no table and C has no map, so those two totals are
    // absent, while all three prices exist and add to 1 + 2 + 4 = 7. A partial total is not
    // reported as if it were complete.
    auto r = pricer.evaluate(book({{"A", 1.0, sens({"x"}, {1.0})}, no_table, {"C", 4.0, std::nullopt}}),
                             {Request::value(), Request::cashflows(), Request::sensitivities()}, market);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(*r->price, 7.0);
    EXPECT_FALSE(r->cashflows);
    EXPECT_FALSE(r->sensitivities);  // the third member has none
    // A member after the first without a price is still priced, its answer not read.
    Scripted nonfinite{"C", std::nan("")};
    // B removes the total, so C's NaN must not matter. Had it been added, the call would fail with
    // the nonfinite aggregation error tested below instead of succeeding without a price.
    auto unread = pricer.evaluate(book({{"A", 1.0}, {"B", std::nullopt}, nonfinite}), {Request::value()}, market);
    ASSERT_TRUE(unread.ok()) << error_text(unread);
    EXPECT_FALSE(unread->price);
}

TEST(PortfolioPricer, ErrorsAreWrappedWithTheMember) {
    const PortfolioPricer<ScriptedPricer> pricer{ScriptedPricer{}};
    Provider market;
    Scripted failing{"B"};
    failing.failure = MVError::invalid_value("boom");
    // An error from the member pricer gets the prefix "pricing" and the member's number; the
    // errors below arise while adding up answers and get "aggregating" with the number and the
    // identifier.
    auto member = pricer.evaluate(book({{"A", 1.0}, failing}), {Request::value()}, market);
    EXPECT_EQ(error_text(member), "pricing portfolio member 2: Invalid value error: boom");
    // The first two prices add to a finite 3, so the error names the third member, where the sum
    // stops being finite.
    auto nonfinite = pricer.evaluate(book({{"A", 1.0}, {"B", 2.0}, {"C", INFINITY}}), {Request::value()}, market);
    EXPECT_EQ(error_text(nonfinite), "aggregating portfolio member 3 (C): Invalid value error: Nonfinite aggregation result");
    Scripted later{"B", 1.0};
    // One day after the default date that member A carries. The second member is blamed, as the
    // first one sets the date to match.
    later.date = D("2025-01-03");
    EXPECT_EQ(error_text(pricer.evaluate(book({{"A", 1.0}, later}), {Request::value()}, market)),
              "aggregating portfolio member 2 (B): Invalid value error: Portfolio members have different evaluation dates");
    // Two labels but one value. The book has a single member, so the lengths are checked even when
    // there is nothing to merge with.
    Scripted ragged{"A", 1.0, SensitivityMap().with_instrument_keys({"x", "y"}).with_exposure({1.0})};
    EXPECT_EQ(error_text(pricer.evaluate(book({ragged}), {Request::sensitivities()}, market)),
              "aggregating portfolio member 1 (A): Invalid value error: Mismatched sensitivity keys and values");
}

// The engine member pricer: each trade kind to its built-in pricer under the CSA policy.
using EngineTrade = std::variant<instruments::fx::fxforward::FxForwardTrade,
                                 instruments::equity::equityforward::EquityForwardTrade,
                                 instruments::credit::creditdefaultswap::CdsTrade>;

struct EngineMemberPricer {
    Result<EvaluationResults> evaluate(const EngineTrade& trade, const std::vector<Request>& requests,
                                       const MarketDataProvider& provider) const {
        // The pricer is built inside the chosen branch on each call, so no setting or state passes
        // from one member to the next.
        return std::visit(
            [&](const auto& t) -> Result<EvaluationResults> {
                using T = std::decay_t<decltype(t)>;
                // The test has to be resolved at compile time: the lambda is instantiated once per
                // trade kind, and the branches for other kinds are discarded rather than compiled
                // against a trade they do not take.
                if constexpr (std::is_same_v<T, instruments::fx::fxforward::FxForwardTrade>) {
                    pricers::fx::fxforwardpricer::FxForwardPricer p;
                    p.set_discount_policy(usd_csa());
                    return p.evaluate(t, requests, provider);
                } else if constexpr (std::is_same_v<T, instruments::equity::equityforward::EquityForwardTrade>) {
                    pricers::equity::equityforwardpricer::EquityForwardPricer p;
                    p.set_discount_policy(usd_csa());
                    return p.evaluate(t, requests, provider);
                } else {
                    // This branch takes whatever the two tests above leave over, which is only the
                    // credit default swap now. A kind added to the variant needs its own branch
                    // before it.
                    pricers::credit::cdspricer::CdsPricer p;
                    p.set_discount_policy(usd_csa());
                    return p.evaluate(t, requests, provider);
                }
            },
            trade);
    }
};

TEST(PortfolioPricer, EngineMembersSumToTheirSingleValuations) {
    Provider market;
    market.data.base_currency = Currency::USD;
    market.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR"));
    market.data.elements.discount_curves.insert_or_assign(kEurUsdColl, flat_curve(kEurUsdColl, 0.02, "EUR"));
    const MarketIndex name = MarketIndex::credit("ACME");
    // The same index is the map key, the element's own index and the name in the swap below; the
    // three have to agree for the swap to find its curve.
    market.data.elements.credit_curves.insert_or_assign(
        name, core::elements::curveelement::CreditCurveElement(name, bare_curve(0.02, "CR"), 0.4));
    market.data.fx = fx_store();

    instruments::fx::fxforward::FxForward fwd;
    fwd.identifier_ = "FWD";
    fwd.forward_price = 1.05;
    fwd.delivery_date = D("2026-07-02");
    fwd.base_currency = Currency::EUR;
    fwd.quote_currency = Currency::USD;
    auto swap = instruments::credit::creditdefaultswap::CreditDefaultSwap::new_(
        "CDS", name, MarketIndex::SOFR, Currency::USD, kRef, D("2028-01-02"), time::enums::Frequency::Quarterly,
        time::daycounter::DayCounter::Actual360, 0.01, 0.4);
    ASSERT_TRUE(swap.ok());
    const std::vector<EngineTrade> trades{
        instruments::fx::fxforward::FxForwardTrade{fwd, 1e6, kRef, core::trade::Side::LongReceive},
        instruments::credit::creditdefaultswap::CdsTrade{*swap, 1e7, kRef, core::trade::Side::LongReceive}};
    const PortfolioPricer<EngineMemberPricer> pricer{EngineMemberPricer{}};
    auto r = pricer.evaluate(Portfolio<EngineTrade>::new_("MIXED", trades).value(),
                             {Request::value(), Request::sensitivities()}, market);
    ASSERT_TRUE(r.ok()) << error_text(r);
    // The expected figures come from the same member pricer, market and requests without the
    // portfolio around it, so the comparison tests the aggregation and not the pricing models.
    auto a = EngineMemberPricer{}.evaluate(trades[0], {Request::value(), Request::sensitivities()}, market);
    auto b = EngineMemberPricer{}.evaluate(trades[1], {Request::value(), Request::sensitivities()}, market);
    EXPECT_NEAR(*r->price, *a->price + *b->price, 1e-8);
    // The shared SOFR pillar is one entry holding both exposures; labels sorted by bytes.
    EXPECT_NEAR(exposure(*r->sensitivities, "SOFR 2Y"),
                exposure(*a->sensitivities, "SOFR 2Y") + exposure(*b->sensitivities, "SOFR 2Y"), 1e-6);
    EXPECT_TRUE(std::is_sorted(r->sensitivities->instrument_keys.begin(), r->sensitivities->instrument_keys.end()));
    // A member's refusal is reported under its number.
    auto bad = trades;
    // The change is made on a copy, and std::get<0> relies on the FX forward being first in the
    // list: it throws if the trade there is of another kind.
    std::get<0>(bad[0]).instrument.base_currency = Currency::GBP;
    auto refused = pricer.evaluate(Portfolio<EngineTrade>::new_("MIXED", bad).value(), {Request::value()}, market);
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 tests that the text starts with the prefix. The rest of the message
    // belongs to the FX pricer and is left open.
    EXPECT_EQ(error_text(refused).rfind("pricing portfolio member 1: ", 0), 0u) << error_text(refused);
}

}  // namespace

}  // namespace portfolio_test
