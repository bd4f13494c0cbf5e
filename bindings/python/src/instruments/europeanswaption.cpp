// EuropeanSwaption: the product class, its bridge and its row of the evaluation dispatch.
#include "instruments/europeanswaption.hpp"
#include "common/namedargs.hpp"

#include <cmath>

#include <nanobind/stl/string.h>

#include "core/pricerconfiguration.hpp"
#include "instruments/products.hpp"
#include "instruments/rates/makeeuropeanswaption.hpp"
#include "pricers/rates/closedformhullwhiteswaptionpricer.hpp"
#include "pricing/dispatch.hpp"

namespace marivel::python::products::europeanswaption {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace engine = ::marivel::instruments::rates;

namespace {

// The order matters: nb::python_error takes over the Python error that is already set, so
// PyErr_SetString has to run first. Python makes its own string from the text, so a caller may
// pass the c_str() of a temporary.
[[noreturn]] void raise_value_error(const char* text) {
    PyErr_SetString(PyExc_ValueError, text);
    throw nb::python_error();
}

// The pricer comes from the context's configuration before the trade is built, so a missing or unusable
// configuration is reported ahead of any fault in the swaption's terms.
nb::object evaluate_swaption(const pricing::dispatch::Call& call) {
    using core::pricerconfiguration::InstrumentType;
    namespace hw = pricers::rates::closedformhullwhiteswaptionpricer;
    // Held for the whole call, because the error message, the pricer and the builder lambda all
    // read from it.
    auto terms = products::extract<EuropeanSwaptionTerms>(call.instrument);
    // Looked up by instrument type, so swaptions evaluated in one context ask for the same entry.
    // The result is dereferenced below, which is why the empty case has to raise first.
    auto configuration = pricing::context::engine(call.context).pricer_configuration(InstrumentType::EuropeanSwaption);
    if (!configuration)
        errors::raise(errors::invalid_value(pricing::dispatch::missing_pricer_configuration(
            "EuropeanSwaption", terms->identifier, "a Hull-White model", "\"HullWhiteClosedForm\"",
            terms->market_index.dict_form_text())));
    // The swaption's own market index goes in with the configuration; if the pricer cannot be made
    // from the two, unwrap raises.
    auto pricer = errors::unwrap(hw::ClosedFormHullWhiteSwaptionPricer::from_configuration(*configuration, terms->market_index));
    // The discount policy comes from the context, not from the pricer configuration, and has to be
    // in place before evaluate runs.
    pricer.set_discount_policy(pricing::dispatch::csa_policy(call.context));
    // The trade is handed over as a callable, so built_trade decides when the builder runs. The
    // lambda captures by reference and must not outlive this call.
    auto trade = pricing::dispatch::built_trade<engine::europeanswaption::EuropeanSwaptionTrade<ad::dual::Dual>>(
        call, [&] { return build_trade_dual(*terms, call.trade); });
    return pricing::dispatch::finish(pricer.evaluate(*trade, call.requests, call.view));
}

// Builds the Python class: constructor, then getters, then finish_class, whose handle type_object
// keeps.
nb::handle register_swaption() {
    // CPython reads the docstring up to the -- marker as the call signature, so this text has to
    // be kept in step with the nb::arg list below by hand.
    auto c = products::define_class<EuropeanSwaptionTerms>(
        "EuropeanSwaption",
        "EuropeanSwaption(identifier, expiry_date, maturity_date, strike, notional, currency, market_index, "
        "swaption_type=None, day_counter=None, compounding=None, rate_frequency=None, fixed_leg_frequency=None, "
        "floating_leg_frequency=None, calendar=None)\n--\n\n"
        "European option to enter a payer or receiver fixed/floating swap at expiry.");
    // Arguments arrive as raw handles and are marked none(), so a None reaches the converters,
    // which can name the argument, instead of failing nanobind's overload matching.
    c.def(nb::new_([](nb::handle identifier, nb::handle expiry_date, nb::handle maturity_date, nb::handle strike,
                      nb::handle notional, nb::handle currency, nb::handle market_index, nb::handle swaption_type,
                      nb::handle day_counter, nb::handle compounding, nb::handle rate_frequency,
                      nb::handle fixed_leg_frequency, nb::handle floating_leg_frequency, nb::handle calendar) {
              // Starts from the struct's defaults; an optional argument left at None simply leaves
              // its default standing, for example Payer or Actual360.
              EuropeanSwaptionTerms s;
              s.identifier = products::identifier_arg(identifier);
              // Numbers and dates are converted first because the checks below need them. A strike
              // of the wrong type is therefore reported before a bad date, and a bad range before
              // a bad currency.
              s.strike = products::required_float(strike, "strike");
              s.notional = products::required_float(notional, "notional");
              s.expiry_date = conversion::extract_date(expiry_date, "expiry_date");
              s.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              // -0.0 passes: it is not below zero.
              // The terms at fault first, so the one message says what to change.
              std::string faults;
              // Collects the faults instead of stopping at the first. The first goes in bare and
              // later ones follow a comma, so an infinite strike with a notional of -5 gives one
              // message naming both.
              const auto fault = [&](const std::string& f) { faults += (faults.empty() ? "" : ", ") + f; };
              // Only NaN and the infinities are refused; a zero or negative strike is accepted.
              if (!std::isfinite(s.strike)) fault(format("strike is {}", s.strike));
              // The isfinite test is needed beside the sign test because NaN < 0.0 is false, so a
              // NaN notional would otherwise pass. A notional of zero is allowed.
              if (!std::isfinite(s.notional) || s.notional < 0.0) fault(format("notional is {}", s.notional));
              // The null date sorts first: as a maturity it would read as one before the expiry.
              if (s.maturity_date == ::marivel::time::date::Date())
                  fault(format("maturity_date is {}, the null date, which stands for no date: give the date itself",
                               s.maturity_date));
              else if (!(s.expiry_date < s.maturity_date))
                  fault(format("maturity_date {} is not after expiry_date {}", s.maturity_date, s.expiry_date));
              // Equal dates have been counted as a fault too, since the test above asks for expiry
              // strictly before maturity.
              if (!faults.empty())
                  raise_value_error(format("swaption {}: {}: swaption requires finite strike, non-negative finite "
                                           "notional, and maturity after expiry",
                                           s.identifier, faults)
                                        .c_str());
              // Currency and market index have no None guard, unlike the arguments after them, so
              // None goes to the converter as any other value would.
              s.currency = conversion::extract_currency(currency);
              s.market_index = conversion::extract_market_index(market_index);
              if (!swaption_type.is_none()) s.swaption_type = conversion::extract_swaption_type(swaption_type);
              if (!day_counter.is_none()) s.day_counter = conversion::extract_day_counter(day_counter);
              if (!compounding.is_none()) s.compounding = conversion::extract_compounding(compounding);
              if (!rate_frequency.is_none()) s.rate_frequency = conversion::extract_frequency(rate_frequency);
              if (!fixed_leg_frequency.is_none()) s.fixed_leg_frequency = conversion::extract_frequency(fixed_leg_frequency);
              if (!floating_leg_frequency.is_none())
                  s.floating_leg_frequency = conversion::extract_frequency(floating_leg_frequency);
              // Without an argument the optional stays empty, and build_trade_dual then leaves the
              // builder's calendar untouched.
              if (!calendar.is_none()) s.calendar = conversion::extract_calendar(calendar);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("expiry_date").none(), nb::arg("maturity_date").none(),
          nb::arg("strike").none(), nb::arg("notional").none(), nb::arg("currency").none(),
          nb::arg("market_index").none(), nb::arg("swaption_type").none() = nb::none(),
          nb::arg("day_counter").none() = nb::none(), nb::arg("compounding").none() = nb::none(),
          nb::arg("rate_frequency").none() = nb::none(), nb::arg("fixed_leg_frequency").none() = nb::none(),
          nb::arg("floating_leg_frequency").none() = nb::none(), nb::arg("calendar").none() = nb::none());
    // The attribute names repeat the constructor's keywords one for one, so renaming either means
    // renaming both.
    products::getter(c, "identifier", &EuropeanSwaptionTerms::identifier, false);
    products::getter(c, "expiry_date", &EuropeanSwaptionTerms::expiry_date, false);
    products::getter(c, "maturity_date", &EuropeanSwaptionTerms::maturity_date, false);
    products::getter(c, "strike", &EuropeanSwaptionTerms::strike, false);
    products::getter(c, "notional", &EuropeanSwaptionTerms::notional, false);
    products::getter(c, "currency", &EuropeanSwaptionTerms::currency, true);
    products::getter(c, "market_index", &EuropeanSwaptionTerms::market_index, true);
    products::getter(c, "swaption_type", &EuropeanSwaptionTerms::swaption_type, false);
    products::getter(c, "day_counter", &EuropeanSwaptionTerms::day_counter, true);
    products::getter(c, "compounding", &EuropeanSwaptionTerms::compounding, true);
    products::getter(c, "rate_frequency", &EuropeanSwaptionTerms::rate_frequency, true);
    products::getter(c, "fixed_leg_frequency", &EuropeanSwaptionTerms::fixed_leg_frequency, true);
    products::getter(c, "floating_leg_frequency", &EuropeanSwaptionTerms::floating_leg_frequency, true);
    products::getter(c, "calendar", &EuropeanSwaptionTerms::calendar, true);
    return products::finish_class(c);
}

}  // namespace

// The function-local static registers the class on the first call and returns the same handle
// afterwards. If registration throws, the static stays unset and the next call tries again.
nb::handle type_object() {
    static nb::handle type = register_swaption();
    return type;
}

// The size enters once, at the end: the swaption is built on 1.0 and the position carries the real
// amount. With 1,000,000 in the terms and no notional on the trade, that is a unit swaption held
// 1,000,000 times. Passing s.notional to the builder as well would count the size twice.
engine::europeanswaption::EuropeanSwaptionTrade<ad::dual::Dual> build_trade_dual(const EuropeanSwaptionTerms& s,
                                                                                 const pricing::extension::PyTrade& trade) {
    // Start date and tenors stay unset: the underlying starts on the expiry date.
    auto m = engine::makeeuropeanswaption::MakeSwaption<ad::dual::Dual>()
                 .with_identifier(s.identifier)
                 .with_strike(s.strike)
                 .with_notional(1.0)
                 .with_expiry_date(s.expiry_date)
                 .with_maturity_date(s.maturity_date)
                 .with_market_index(s.market_index)
                 .with_currency(s.currency)
                 .with_swaption_type(s.swaption_type)
                 .with_rate_definition({s.day_counter, s.compounding, s.rate_frequency})
                 .with_fixed_leg_frequency(s.fixed_leg_frequency)
                 .with_floating_leg_frequency(s.floating_leg_frequency);
    // The setter is called on an rvalue builder and its result assigned back; dropping the
    // assignment would risk losing the calendar.
    if (s.calendar) m = std::move(m).with_calendar(*s.calendar);
    // Unwrapped before the position is made, so a builder error surfaces ahead of anything the
    // trade's own fields could raise.
    auto built = errors::unwrap(m.build());
    return products::position(std::move(built), trade, s.notional);
}

MARIVEL_REGISTER_CLASS(EuropeanSwaption, type_object);
// Ties the class to its evaluator. Both go in as function addresses, so the row itself does not
// call type_object.
MARIVEL_DISPATCH_ROW(13, &type_object, &evaluate_swaption);

}  // namespace marivel::python::products::europeanswaption
