// FxForward, FxOption, EquityForward and EquityOption: the product classes, their bridges and their rows of
// the evaluation dispatch.
#include "instruments/fxequity.hpp"
#include "common/namedargs.hpp"

#include <cmath>

#include <nanobind/stl/string.h>

#include "indices/fxpair.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/products.hpp"
#include "pricers/equity/blackeuropeanoptionpricer.hpp"
#include "pricers/equity/equityforwardpricer.hpp"
#include "pricers/fx/fxeuropeanoptionpricer.hpp"
#include "pricers/fx/fxforwardpricer.hpp"
#include "pricing/dispatch.hpp"

namespace marivel::python::products::fxequity {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace fx = ::marivel::instruments::fx;
namespace equity = ::marivel::instruments::equity;

namespace {

// The order matters: nb::python_error takes over the Python error that is pending when it is
// constructed, so the ValueError has to be set first. The GIL must be held, as for other Python C
// API calls.
[[noreturn]] void raise_value_error(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
    throw nb::python_error();
}

// ---- FxForward ----------------------------------------------------------------------------------------

nb::object evaluate_fx_forward(const pricing::dispatch::Call& call) {
    // Both numbers are passed on as the terms hold them, and either may be unset, since a forward
    // can be given by price or points. The check comes before build_trade, so that a bad number is
    // reported under the identifier and not by the builder.
    auto terms = products::extract<FxForwardTerms>(call.instrument);
    products::require_finite(terms->identifier,
                             {{"forward_price", terms->forward_price}, {"forward_points", terms->forward_points}});
    // build_trade is an argument of this call, so its errors are raised before evaluate_under_csa
    // starts. The pricer type is the template argument; the other evaluators here differ mainly in
    // that type and in their checks.
    return products::evaluate_under_csa<pricers::fx::fxforwardpricer::FxForwardPricer>(
        build_trade(*terms, call.trade), call);
}

// Runs through fx_forward_type, whose static keeps it to one successful registration. The same
// holds for the other register functions below.
nb::handle register_fx_forward() {
    auto c = products::define_class<FxForwardTerms>(
        "FxForward",
        "FxForward(identifier, delivery_date, base_currency, quote_currency, forward_price=None, "
        "forward_points=None, day_counter=None, fixing_date=None, settlement_currency=None)\n--\n\n"
        "A deliverable or non-deliverable FX forward.");
    // Price and points are both optional at this stage, so a forward with neither can be
    // constructed as a Python object. Whether it can become an engine trade is settled later, in
    // build_trade.
    c.def(nb::new_([](nb::handle identifier, nb::handle delivery_date, nb::handle base_currency,
                      nb::handle quote_currency, nb::handle forward_price, nb::handle forward_points,
                      nb::handle day_counter, nb::handle fixing_date, nb::handle settlement_currency) {
              FxForwardTerms f;
              f.identifier = products::identifier_arg(identifier);
              // These are converted ahead of the dates and currencies, so if both forward_price
              // and delivery_date are unusable, the price is the one reported, although
              // delivery_date comes first in the signature.
              f.forward_price = products::optional_float(forward_price, "forward_price");
              f.forward_points = products::optional_float(forward_points, "forward_points");
              f.delivery_date = conversion::extract_date(delivery_date, "delivery_date");
              f.base_currency = conversion::extract_currency(base_currency);
              f.quote_currency = conversion::extract_currency(quote_currency);
              // From here on None means the field keeps the value it has in a fresh
              // FxForwardTerms.
              if (!day_counter.is_none()) f.day_counter = conversion::extract_day_counter(day_counter);
              // Fixing date and settlement currency are accepted one without the other;
              // build_trade acts on them only as a pair.
              if (!fixing_date.is_none()) f.fixing_date = conversion::extract_date(fixing_date, "fixing_date");
              if (!settlement_currency.is_none()) f.settlement_currency = conversion::extract_currency(settlement_currency);
              return products::make(std::move(f));
          }),
          nb::arg("identifier").none(), nb::arg("delivery_date").none(), nb::arg("base_currency").none(),
          nb::arg("quote_currency").none(), nb::arg("forward_price").none() = nb::none(),
          nb::arg("forward_points").none() = nb::none(), nb::arg("day_counter").none() = nb::none(),
          nb::arg("fixing_date").none() = nb::none(), nb::arg("settlement_currency").none() = nb::none());
    products::getter(c, "identifier", &FxForwardTerms::identifier, false);
    products::getter(c, "delivery_date", &FxForwardTerms::delivery_date, true);
    products::getter(c, "base_currency", &FxForwardTerms::base_currency, true);
    products::getter(c, "quote_currency", &FxForwardTerms::quote_currency, true);
    products::getter(c, "forward_price", &FxForwardTerms::forward_price, true);
    products::getter(c, "forward_points", &FxForwardTerms::forward_points, true);
    products::getter(c, "day_counter", &FxForwardTerms::day_counter, true);
    products::getter(c, "fixing_date", &FxForwardTerms::fixing_date, true);
    products::getter(c, "settlement_currency", &FxForwardTerms::settlement_currency, true);
    return products::finish_class(c);
}

// ---- FxOption -----------------------------------------------------------------------------------------

// Black's closed form alone values FX and equity options: a configuration naming another pricer is refused, ahead
// of any fault in the terms, rather than passed over.
void refuse_unread_configuration(const pricing::dispatch::Call& call, core::pricerconfiguration::InstrumentType type) {
    // The configuration is looked up by instrument type, so an FX option is judged by the FX entry
    // and an equity option by the equity entry. A refusal comes back as an error result, which
    // unwrap raises.
    errors::unwrap(core::pricerconfiguration::black_closed_form_only(
        pricing::context::engine(call.context).pricer_configuration(type)));
}

nb::object evaluate_fx_option(const pricing::dispatch::Call& call) {
    // Kept as the first step, before the terms are even extracted, so that an unsupported
    // configuration is reported ahead of a bad strike.
    refuse_unread_configuration(call, core::pricerconfiguration::InstrumentType::FxEuropeanOption);
    auto terms = products::extract<FxOptionTerms>(call.instrument);
    // The strike is tested here, before build_trade wraps it in a Strike.
    products::require_finite(terms->identifier, {{"strike", terms->strike}});
    return products::evaluate_under_csa<pricers::fx::fxeuropeanoptionpricer::FxEuropeanOptionPricer>(
        build_trade(*terms, call.trade), call);
}

// All six arguments are required, so unlike the forward's registration there are no defaults to
// keep in step with the terms struct.
nb::handle register_fx_option() {
    auto c = products::define_class<FxOptionTerms>(
        "FxOption",
        "FxOption(identifier, expiry_date, strike, option_type, base_currency, quote_currency)\n--\n\n"
        "A European FX option.");
    // The strike is converted before the expiry date, so when both are unusable the strike is
    // reported first. Equal base and quote currencies pass through here and are refused in
    // build_trade.
    c.def(nb::new_([](nb::handle identifier, nb::handle expiry_date, nb::handle strike, nb::handle option_type,
                      nb::handle base_currency, nb::handle quote_currency) {
              FxOptionTerms o;
              o.identifier = products::identifier_arg(identifier);
              o.strike = products::required_float(strike, "strike");
              o.expiry_date = conversion::extract_date(expiry_date, "expiry_date");
              o.option_type = conversion::extract_option_type(option_type);
              o.base_currency = conversion::extract_currency(base_currency);
              o.quote_currency = conversion::extract_currency(quote_currency);
              return products::make(std::move(o));
          }),
          nb::arg("identifier").none(), nb::arg("expiry_date").none(), nb::arg("strike").none(),
          nb::arg("option_type").none(), nb::arg("base_currency").none(), nb::arg("quote_currency").none());
    products::getter(c, "identifier", &FxOptionTerms::identifier, false);
    products::getter(c, "expiry_date", &FxOptionTerms::expiry_date, true);
    products::getter(c, "strike", &FxOptionTerms::strike, true);
    products::getter(c, "option_type", &FxOptionTerms::option_type, true);
    products::getter(c, "base_currency", &FxOptionTerms::base_currency, true);
    products::getter(c, "quote_currency", &FxOptionTerms::quote_currency, true);
    return products::finish_class(c);
}

// ---- EquityForward ------------------------------------------------------------------------------------

nb::object evaluate_equity_forward(const pricing::dispatch::Call& call) {
    // There is no finiteness check at this point, unlike in the other evaluators: the constructor
    // of EquityForward already refuses a strike that is NaN or infinite.
    auto terms = products::extract<EquityForwardTerms>(call.instrument);
    return products::evaluate_under_csa<pricers::equity::equityforwardpricer::EquityForwardPricer>(
        build_trade(*terms, call.trade), call);
}

nb::handle register_equity_forward() {
    auto c = products::define_class<EquityForwardTerms>(
        "EquityForward",
        "EquityForward(identifier, market_index, delivery_date, strike, currency, day_counter=None)\n--\n\n"
        "Equity forward contract; its position size belongs to `Trade`.");
    // The only constructor here that tests finiteness itself, which is why evaluate_equity_forward
    // can go straight to build_trade. Removing the test below would let a NaN strike through to
    // the engine builder.
    c.def(nb::new_([](nb::handle identifier, nb::handle market_index, nb::handle delivery_date, nb::handle strike,
                      nb::handle currency, nb::handle day_counter) {
              EquityForwardTerms f;
              f.identifier = products::identifier_arg(identifier);
              f.strike = products::required_float(strike, "strike");
              // Checked before any other conversion, so a bad strike is what gets reported.
              if (!std::isfinite(f.strike)) raise_value_error("strike must be finite");
              f.market_index = conversion::extract_market_index(market_index);
              f.delivery_date = conversion::extract_date(delivery_date, "delivery_date");
              f.currency = conversion::extract_currency(currency);
              // None keeps the day counter of a fresh EquityForwardTerms, and build_trade passes
              // that value on without a test.
              if (!day_counter.is_none()) f.day_counter = conversion::extract_day_counter(day_counter);
              return products::make(std::move(f));
          }),
          nb::arg("identifier").none(), nb::arg("market_index").none(), nb::arg("delivery_date").none(),
          nb::arg("strike").none(), nb::arg("currency").none(), nb::arg("day_counter").none() = nb::none());
    products::getter(c, "identifier", &EquityForwardTerms::identifier, false);
    products::getter(c, "market_index", &EquityForwardTerms::market_index, true);
    products::getter(c, "delivery_date", &EquityForwardTerms::delivery_date, false);
    products::getter(c, "strike", &EquityForwardTerms::strike, false);
    products::getter(c, "currency", &EquityForwardTerms::currency, true);
    products::getter(c, "day_counter", &EquityForwardTerms::day_counter, true);
    return products::finish_class(c);
}

// ---- EquityOption -------------------------------------------------------------------------------------

nb::object evaluate_equity_option(const pricing::dispatch::Call& call) {
    // Same order as for the FX option: the configuration is judged first, then the terms are read
    // and the strike is checked.
    refuse_unread_configuration(call, core::pricerconfiguration::InstrumentType::EquityEuropeanOption);
    auto terms = products::extract<EquityOptionTerms>(call.instrument);
    products::require_finite(terms->identifier, {{"strike", terms->strike}});
    return products::evaluate_under_csa<pricers::equity::blackeuropeanoptionpricer::BlackEuropeanOptionPricer>(
        build_trade(*terms, call.trade), call);
}

nb::handle register_equity_option() {
    auto c = products::define_class<EquityOptionTerms>(
        "EquityOption",
        "EquityOption(identifier, market_index, expiry_date, strike, option_type)\n--\n\n"
        "A European equity option.");
    // No currency is taken; build_trade fills it in. The arguments are converted in signature
    // order, so the first unusable one is the one reported.
    c.def(nb::new_([](nb::handle identifier, nb::handle market_index, nb::handle expiry_date, nb::handle strike,
                      nb::handle option_type) {
              EquityOptionTerms o;
              o.identifier = products::identifier_arg(identifier);
              o.market_index = conversion::extract_market_index(market_index);
              o.expiry_date = conversion::extract_date(expiry_date, "expiry_date");
              // Goes through extract_strike, whereas the FX option and the equity forward read
              // their strikes with required_float.
              o.strike = conversion::extract_strike(strike);
              o.option_type = conversion::extract_option_type(option_type);
              return products::make(std::move(o));
          }),
          nb::arg("identifier").none(), nb::arg("market_index").none(), nb::arg("expiry_date").none(),
          nb::arg("strike").none(), nb::arg("option_type").none());
    products::getter(c, "identifier", &EquityOptionTerms::identifier, false);
    products::getter(c, "market_index", &EquityOptionTerms::market_index, true);
    products::getter(c, "expiry_date", &EquityOptionTerms::expiry_date, true);
    products::getter(c, "strike", &EquityOptionTerms::strike, true);
    products::getter(c, "option_type", &EquityOptionTerms::option_type, true);
    return products::finish_class(c);
}

}  // namespace

// The four type functions share one pattern: the local static registers the class on the first
// call and every later call returns that handle. A registration that throws leaves the static
// unset, so the next call tries again. The registration and dispatch rows at the end name these
// same functions and therefore agree on the class.
nb::handle fx_forward_type() {
    static nb::handle type = register_fx_forward();
    return type;
}
nb::handle fx_option_type() {
    static nb::handle type = register_fx_option();
    return type;
}
nb::handle equity_forward_type() {
    static nb::handle type = register_equity_forward();
    return type;
}
nb::handle equity_option_type() {
    static nb::handle type = register_equity_option();
    return type;
}

// Sets the required terms first, then adds the optional ones only where present, so that the
// builder can tell an absent term from a given one. The finished forward is combined with the
// trade's data by position.
fx::fxforward::FxForwardTrade build_trade(const FxForwardTerms& f, const pricing::extension::PyTrade& trade) {
    auto m = fx::fxforward::MakeFxForward()
                 .with_identifier(f.identifier)
                 .with_delivery_date(f.delivery_date)
                 .with_base_currency(f.base_currency)
                 .with_quote_currency(f.quote_currency);
    // Each optional setter is called on the moved builder and its result assigned back; without
    // the assignment m would be left moved-from for the next step. Price and points are
    // independent, so both may be set.
    if (f.forward_price) m = std::move(m).with_forward_price(*f.forward_price);
    if (f.forward_points) m = std::move(m).with_forward_points(*f.forward_points);
    if (f.day_counter) m = std::move(m).with_day_counter(*f.day_counter);
    // Non-deliverable only with both terms; with one of them the forward is deliverable.
    if (f.settlement_currency && f.fixing_date)
        m = std::move(m).with_non_deliverable(fx::fxforward::NonDeliverable{*f.settlement_currency, *f.fixing_date});
    // The result is kept as it is, error included, instead of being unwrapped at once, so that the
    // next step can add an explanation to it.
    auto made = m.build();
    // The hint is added only when the build failed and both numbers are missing. With
    // forward_points=0.002 alone, a failure keeps the builder's own message, and a successful
    // build is never touched.
    if (!made && !f.forward_price && !f.forward_points)
        made = std::move(made).error().context(
            "the forward has neither forward_price nor forward_points: give the contracted outright rate, such as "
            "FxForward(identifier, delivery_date, base_currency, quote_currency, forward_price=1.09) (forward "
            "points alone fix no contracted rate)");
    // Raises the error, with its added context if there is any; past this line the forward is
    // valid for the builder.
    auto built = errors::unwrap(std::move(made));
    return products::position(std::move(built), trade);
}

// Works in two stages, first the currency pair and then the option, so a bad pair is reported
// before any complaint from the option builder.
fx::fxeuropeanoption::FxEuropeanOptionTrade build_trade(const FxOptionTerms& o, const pricing::extension::PyTrade& trade) {
    // The checked pair: an option on a currency against itself is refused here rather than priced.
    auto pair = indices::fxpair::FxPair::new_(o.base_currency, o.quote_currency);
    // Replaces the failed result with the same error plus context. The message names a single
    // currency because it describes the case of equal currencies, such as EUR against EUR, and so
    // reads base_currency alone.
    if (!pair)
        pair = std::move(pair).error().context(format(
            "base_currency and quote_currency are both {}: an FX option exchanges two currencies, such as "
            "base_currency=\"EUR\", quote_currency=\"USD\"",
            o.base_currency));
    const auto checked_pair = errors::unwrap(std::move(pair));
    // The plain strike is marked as absolute, so 1.10 means the level 1.10 itself. The currencies
    // are given singly and again as the checked pair; all of them come from the same terms, which
    // keeps them in agreement.
    auto built = errors::unwrap(fx::fxeuropeanoption::MakeFxEuropeanOption()
                                    .with_identifier(o.identifier)
                                    .with_strike(volatility::volatilityindexing::Strike::absolute(o.strike))
                                    .with_expiry_date(o.expiry_date)
                                    .with_option_type(o.option_type)
                                    .with_base_currency(o.base_currency)
                                    .with_quote_currency(o.quote_currency)
                                    .with_fx_pair(checked_pair)
                                    .build());
    return products::position(std::move(built), trade);
}

// The day counter is handed over without a test for presence, unlike in the FX forward, where the
// setter is skipped when the field is empty.
equity::equityforward::EquityForwardTrade build_trade(const EquityForwardTerms& f, const pricing::extension::PyTrade& trade) {
    auto built = errors::unwrap(equity::equityforward::MakeEquityForward()
                                    .with_identifier(f.identifier)
                                    .with_market_index(f.market_index)
                                    .with_strike(f.strike)
                                    .with_delivery_date(f.delivery_date)
                                    .with_day_counter(f.day_counter)
                                    .with_currency(f.currency)
                                    .build());
    return products::position(std::move(built), trade);
}

equity::equityeuropeanoption::EquityEuropeanOptionTrade build_trade(const EquityOptionTerms& o,
                                                                    const pricing::extension::PyTrade& trade) {
    // Built directly: the Python class carries no currency, and its option is valued as a USD option. Its
    // maker's refusal of the null date is run here, ahead of the pricer's comparison of the expiry with dates.
    errors::unwrap(::marivel::instruments::makerchecks::MakerChecks{"MakeEquityEuropeanOption"}.run(
        false, {o.expiry_date}, {}));
    // Filled field by field, without a builder to notice an omission: a member that is not
    // assigned here keeps its default, so a field added to the engine's option needs a line below.
    equity::equityeuropeanoption::EquityEuropeanOption option;
    option.strike = o.strike;
    option.identifier_ = o.identifier;
    option.market_index = o.market_index;
    option.expiry_date = o.expiry_date;
    option.option_type = o.option_type;
    // Fixed, since the Python class has no argument for it. Under Actual360 a span of 90 days
    // counts as 90 / 360 = 0.25 of a year.
    option.day_counter = time::daycounter::DayCounter::Actual360;
    option.currency_ = currencies::currency::Currency::USD;
    // From here the option is handled like those that come from a builder: position joins it with
    // the trade.
    return products::position(std::move(option), trade);
}

// As with the note and the deposit, the functions are named and not called, so the classes are
// created on first use.
MARIVEL_REGISTER_CLASS(FxForward, fx_forward_type);
MARIVEL_REGISTER_CLASS(FxOption, fx_option_type);
MARIVEL_REGISTER_CLASS(EquityForward, equity_forward_type);
MARIVEL_REGISTER_CLASS(EquityOption, equity_option_type);
// Each row ties a class to the evaluator that extracts that class's terms; pairing a type function
// with another product's evaluator would read the instrument as the wrong type. The numbers used
// here are 10, 11, 12 and 14, following 8 and 9 for the note and the deposit, and a new row needs
// a number of its own.
MARIVEL_DISPATCH_ROW(10, &fx_forward_type, &evaluate_fx_forward);
MARIVEL_DISPATCH_ROW(11, &fx_option_type, &evaluate_fx_option);
MARIVEL_DISPATCH_ROW(12, &equity_forward_type, &evaluate_equity_forward);
MARIVEL_DISPATCH_ROW(14, &equity_option_type, &evaluate_equity_option);

}  // namespace marivel::python::products::fxequity
