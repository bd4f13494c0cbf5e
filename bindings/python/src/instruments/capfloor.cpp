// CapFloor, CapletFloorlet and RateFutures: the product classes, their bridges and their rows of the
// evaluation dispatch. Rate futures are valued as a quote, so their row is marked quote-valued: a portfolio
// refuses to add them up for Value or Sensitivities unless a Python pricer is registered for the member.
#include "instruments/capfloor.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include "core/pricerconfiguration.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/products.hpp"
#include "instruments/rates/makecapfloor.hpp"
#include "instruments/rates/makeratefutures.hpp"
#include "pricers/rates/closedformblackcapletpricer.hpp"
#include "pricers/rates/closedformblackcappricer.hpp"
#include "pricers/rates/ratefuturespricer.hpp"
#include "pricing/dispatch.hpp"

namespace marivel::python::products::capfloor {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;

namespace {

// Black's closed form alone values caps and caplets: a configuration naming another pricer is refused, ahead of any
// fault in the terms, rather than passed over.
void refuse_unread_configuration(const pricing::dispatch::Call& call, core::pricerconfiguration::InstrumentType type) {
    // The configuration is looked up by instrument type in the engine context of this call, and
    // unwrap raises the refusal, so callers need no result to test.
    errors::unwrap(core::pricerconfiguration::black_closed_form_only(
        pricing::context::engine(call.context).pricer_configuration(type)));
}

// Runs in a fixed order: configuration, terms, finite numbers, build, price. Keep the
// configuration check first, since a cap with both an unsupported pricer and a bad strike is
// expected to report the pricer.
nb::object evaluate_cap(const pricing::dispatch::Call& call) {
    refuse_unread_configuration(call, core::pricerconfiguration::InstrumentType::CapFloor);
    auto terms = products::extract<CapFloorTerms>(call.instrument);
    // The notional tested is the one build_trade will use: a trade notional of 5,000,000 over
    // terms of 1,000,000 means that 5,000,000 is checked and the terms' figure is passed by.
    products::require_finite(terms->identifier,
                             {{"strike", terms->strike}, {"notional", call.trade.notional.value_or(terms->notional)}});
    return products::evaluate_under_csa<pricers::rates::closedformblackcappricer::ClosedFormBlackCapPricer>(
        build_trade(*terms, call.trade), call);
}

// Follows the same path as evaluate_cap under its own instrument type, so caps and caplets can be
// configured apart. A caplet's constructor takes no notional, which leaves the strike as the
// number to check; the size of the position comes from the trade.
nb::object evaluate_caplet(const pricing::dispatch::Call& call) {
    refuse_unread_configuration(call, core::pricerconfiguration::InstrumentType::CapletFloorlet);
    auto terms = products::extract<CapletFloorletTerms>(call.instrument);
    products::require_finite(terms->identifier, {{"strike", terms->strike}});
    return products::evaluate_under_csa<pricers::rates::closedformblackcapletpricer::ClosedFormBlackCapletPricer>(
        build_trade(*terms, call.trade), call);
}

// Differs from the two evaluators above in that it reads no pricer configuration and does not go
// through evaluate_under_csa: the pricer is called directly with the requests and the market view
// of the call.
nb::object evaluate_futures(const pricing::dispatch::Call& call) {
    auto terms = products::extract<RateFuturesTerms>(call.instrument);
    products::require_finite(terms->identifier,
                             {{"futures_price", terms->futures_price}, {"contract_size", terms->contract_size}});
    auto trade = build_trade(*terms, call.trade);
    pricers::rates::ratefuturespricer::RateFuturesPricer pricer;  // no discount policy: the value is a quote
    // As evaluate_under_csa is not used here, the pricer's result has to be passed through finish
    // to become the Python object that is returned.
    return pricing::dispatch::finish(pricer.evaluate(trade, call.requests, call.view));
}

// Defines the CapFloor class with its constructor and getters. Call it through cap_type_object,
// which makes sure that it happens once.
nb::handle register_cap() {
    auto c = products::define_class<CapFloorTerms>(
        "CapFloor",
        "CapFloor(identifier, start_date, maturity_date, strike, notional, currency, market_index, cap_floor_type, "
        "frequency=None)\n--\n\n"
        "An interest-rate cap or floor.");
    // Every argument is an untyped handle that admits None, so the converters below, not the
    // binding's signature matching, decide what is acceptable and word the error.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle strike,
                      nb::handle notional, nb::handle currency, nb::handle market_index, nb::handle cap_floor_type,
                      nb::handle frequency) {
              CapFloorTerms s;
              // Conversion order settles which fault is raised first. Here the numbers come before
              // the dates, so a call with both a bad strike and a bad start_date reports the
              // strike, although start_date stands earlier in the signature.
              s.identifier = products::identifier_arg(identifier);
              s.strike = products::required_float(strike, "strike");
              s.notional = products::required_float(notional, "notional");
              s.start_date = conversion::extract_date(start_date, "start_date");
              s.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              s.market_index = conversion::extract_market_index(market_index);
              s.currency = conversion::extract_currency(currency);
              s.cap_floor_type = conversion::extract_cap_floor_type(cap_floor_type);
              // None leaves the default frequency of CapFloorTerms in place; build_trade then
              // passes that frequency on without a further test.
              if (!frequency.is_none()) s.frequency = conversion::extract_frequency(frequency);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("strike").none(), nb::arg("notional").none(), nb::arg("currency").none(),
          nb::arg("market_index").none(), nb::arg("cap_floor_type").none(), nb::arg("frequency").none() = nb::none());
    using T = CapFloorTerms;
    // The names match the constructor's keywords, so a caller reads a term back under the name it
    // was given. Keep the two lists in step when a term is added.
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "start_date", &T::start_date, true);
    products::getter(c, "maturity_date", &T::maturity_date, true);
    products::getter(c, "strike", &T::strike, true);
    products::getter(c, "notional", &T::notional, true);
    products::getter(c, "currency", &T::currency, true);
    products::getter(c, "market_index", &T::market_index, true);
    products::getter(c, "cap_floor_type", &T::cap_floor_type, true);
    products::getter(c, "frequency", &T::frequency, true);
    return products::finish_class(c);
}

// Defines the CapletFloorlet class; caplet_type_object is the way in, so that it runs once.
nb::handle register_caplet() {
    auto c = products::define_class<CapletFloorletTerms>(
        "CapletFloorlet",
        "CapletFloorlet(identifier, fixing_date, start_accrual_date, end_accrual_date, payment_date, strike, "
        "currency, market_index, payoff_type)\n--\n\n"
        "A single caplet or floorlet.");
    // None of these arguments has a default, so all nine must be given. They still admit None,
    // which lets the converters refuse it in their own words instead of the binding failing to
    // match the call.
    c.def(nb::new_([](nb::handle identifier, nb::handle fixing_date, nb::handle start_accrual_date,
                      nb::handle end_accrual_date, nb::handle payment_date, nb::handle strike, nb::handle currency,
                      nb::handle market_index, nb::handle payoff_type) {
              CapletFloorletTerms s;
              // The strike is converted last here, while a cap converts it straight after the
              // identifier: a caplet with both a bad payoff_type and a bad strike reports the
              // payoff_type. It also goes through its own extractor rather than required_float.
              s.identifier = products::identifier_arg(identifier);
              s.market_index = conversion::extract_market_index(market_index);
              s.currency = conversion::extract_currency(currency);
              s.fixing_date = conversion::extract_date(fixing_date, "fixing_date");
              s.start_accrual_date = conversion::extract_date(start_accrual_date, "start_accrual_date");
              s.end_accrual_date = conversion::extract_date(end_accrual_date, "end_accrual_date");
              s.payment_date = conversion::extract_date(payment_date, "payment_date");
              s.payoff_type = conversion::extract_caplet_floorlet_type(payoff_type);
              s.strike = conversion::extract_strike(strike);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("fixing_date").none(), nb::arg("start_accrual_date").none(),
          nb::arg("end_accrual_date").none(), nb::arg("payment_date").none(), nb::arg("strike").none(),
          nb::arg("currency").none(), nb::arg("market_index").none(), nb::arg("payoff_type").none());
    using T = CapletFloorletTerms;
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "fixing_date", &T::fixing_date, true);
    products::getter(c, "start_accrual_date", &T::start_accrual_date, true);
    products::getter(c, "end_accrual_date", &T::end_accrual_date, true);
    products::getter(c, "payment_date", &T::payment_date, true);
    products::getter(c, "strike", &T::strike, true);
    products::getter(c, "currency", &T::currency, true);
    products::getter(c, "market_index", &T::market_index, true);
    products::getter(c, "payoff_type", &T::payoff_type, true);
    return products::finish_class(c);
}

// Defines the RateFutures class, reached through futures_type_object. It takes no currency and no
// notional; the size of a position is set by the trade's number of contracts.
nb::handle register_futures() {
    auto c = products::define_class<RateFuturesTerms>(
        "RateFutures",
        "RateFutures(identifier, start_date, end_date, futures_price, market_index, contract_size=None)\n--\n\n"
        "An exchange-traded interest-rate futures position.");
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle end_date, nb::handle futures_price,
                      nb::handle market_index, nb::handle contract_size) {
              RateFuturesTerms s;
              s.identifier = products::identifier_arg(identifier);
              s.futures_price = products::required_float(futures_price, "futures_price");
              // The value stays an optional in the terms, so a size that was not given can still
              // be told from one that was when the trade is built.
              s.contract_size = products::optional_float(contract_size, "contract_size");
              s.market_index = conversion::extract_market_index(market_index);
              s.start_date = conversion::extract_date(start_date, "start_date");
              s.end_date = conversion::extract_date(end_date, "end_date");
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("end_date").none(),
          nb::arg("futures_price").none(), nb::arg("market_index").none(),
          nb::arg("contract_size").none() = nb::none());
    using T = RateFuturesTerms;
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "start_date", &T::start_date, true);
    products::getter(c, "end_date", &T::end_date, true);
    products::getter(c, "futures_price", &T::futures_price, true);
    products::getter(c, "market_index", &T::market_index, true);
    products::getter(c, "contract_size", &T::contract_size, true);
    return products::finish_class(c);
}

}  // namespace

// Registration happens on the first call and the handle is kept for later ones. Should it throw,
// the static stays unset and the next call registers afresh.
nb::handle cap_type_object() {
    static nb::handle type = register_cap();
    return type;
}

// Has its own static, so asking for the caplet type does not register the cap or the futures
// class.
nb::handle caplet_type_object() {
    static nb::handle type = register_caplet();
    return type;
}

// Works as the two functions above do; the dispatch row and the class registration both name this
// function, and so share one type object.
nb::handle futures_type_object() {
    static nb::handle type = register_futures();
    return type;
}

// The effective notional goes to both the maker and the trade: with 1,000,000 in the terms and
// 250,000 on the trade, both get 250,000, and with none on the trade both get 1,000,000. The side
// is given to the trade alone, not to the maker. A fault found by the maker is raised by unwrap.
engine::capfloor::CapFloorTrade build_trade(const CapFloorTerms& s, const pricing::extension::PyTrade& trade) {
    const double notional = trade.notional.value_or(s.notional);
    auto cap = errors::unwrap(engine::makecapfloor::MakeCapFloor()
                                  .with_identifier(s.identifier)
                                  .with_strike(s.strike)
                                  .with_notional(notional)
                                  .with_start_date(s.start_date)
                                  .with_maturity_date(s.maturity_date)
                                  .with_market_index(s.market_index)
                                  .with_currency(s.currency)
                                  .with_cap_floor_type(s.cap_floor_type)
                                  .with_frequency(s.frequency)
                                  .build());
    return {std::move(cap), notional, trade.trade_date, trade.side};
}

// Chosen by overload on the terms type, as are the other two build_trade functions. The instrument
// is filled in member by member after the date check, and position then joins it to the trade.
engine::capletfloorlet::CapletFloorletTrade build_trade(const CapletFloorletTerms& s,
                                                        const pricing::extension::PyTrade& trade) {
    // Built without a maker, so the makers' refusal of the null date is run here: a null fixing date would be
    // looked up as a fixing, a null payment date compared with the reference date.
    errors::unwrap(::marivel::instruments::makerchecks::MakerChecks{"MakeCapletFloorlet"}.run(
        false, {s.fixing_date, s.start_accrual_date, s.end_accrual_date, s.payment_date}, {}));
    // No maker stands behind these assignments to notice an omission, so a term added to
    // CapletFloorletTerms must be copied here by hand or it will not reach the pricer.
    engine::capletfloorlet::CapletFloorlet c;
    c.strike = s.strike;
    c.identifier_ = s.identifier;
    c.market_index = s.market_index;
    c.fixing_date = s.fixing_date;
    c.start_accrual_date = s.start_accrual_date;
    c.end_accrual_date = s.end_accrual_date;
    c.payment_date = s.payment_date;
    c.payoff_type = s.payoff_type;
    c.day_counter = std::nullopt;  // the pricer's own
    c.currency_ = s.currency;
    return products::position(std::move(c), trade);
}

// Start and end dates, price and index always go to the maker; the contract size goes when there
// is one. Unlike the caplet, the maker's own build reports faults, and unwrap raises them.
engine::ratefutures::RateFuturesTrade build_trade(const RateFuturesTerms& s, const pricing::extension::PyTrade& trade) {
    auto m = engine::makeratefutures::MakeRateFutures()
                 .with_identifier(s.identifier)
                 .with_market_index(s.market_index)
                 .with_futures_price(s.futures_price)
                 .with_start_date(s.start_date)
                 .with_end_date(s.end_date);
    // A missing contract size leaves the maker with whatever it holds by itself, while a given
    // one, even 0.0, is passed on. The setter's result is assigned back to m so that the build
    // below works on the updated maker.
    if (s.contract_size) m = std::move(m).with_contract_size(*s.contract_size);
    auto futures = errors::unwrap(m.build());
    // The position is a number of contracts; the Trade's notional plays no part.
    return {std::move(futures), trade.num_contracts, trade.trade_date, trade.side};
}

// Puts each class under its Python name by way of the function that creates it on first use.
MARIVEL_REGISTER_CLASS(CapFloor, cap_type_object);
MARIVEL_REGISTER_CLASS(CapletFloorlet, caplet_type_object);
MARIVEL_REGISTER_CLASS(RateFutures, futures_type_object);
// Each row pairs a type function with the evaluator that extracts the matching terms. A mismatched
// pair would hand an evaluator an instrument of another class, so change both entries together.
MARIVEL_DISPATCH_ROW(16, &cap_type_object, &evaluate_cap);
MARIVEL_DISPATCH_ROW(17, &caplet_type_object, &evaluate_caplet);
// The last argument is the quote-valued mark; the cap and caplet rows leave it out, since their
// values are amounts that a portfolio may add up.
MARIVEL_DISPATCH_ROW(18, &futures_type_object, &evaluate_futures, true);

}  // namespace marivel::python::products::capfloor
