// CreditDefaultSwap: the product class, its bridge and its row of the evaluation dispatch.
#include "instruments/creditdefaultswap.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include "instruments/products.hpp"
#include "pricers/credit/cdspricer.hpp"
#include "pricing/dispatch.hpp"

namespace marivel::python::products::creditdefaultswap {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace engine = ::marivel::instruments::credit::creditdefaultswap;
using indices::marketindex::MarketIndex;

namespace {

// Prices one swap in three steps: take the terms out of the Python object, check the spread, then
// build the engine trade and hand it to CdsPricer with the call. The spread is checked before
// build_trade, so a NaN or infinite one is refused under the trade's identifier and never reaches
// the pricer. The recovery is left to the engine's own range check.
nb::object evaluate_cds(const pricing::dispatch::Call& call) {
    auto terms = products::extract<CreditDefaultSwapTerms>(call.instrument);
    products::require_finite(terms->identifier, {{"spread", terms->spread}});
    return products::evaluate_under_csa<pricers::credit::cdspricer::CdsPricer>(build_trade(*terms, call.trade), call);
}

// Runs once, from type_object below: it defines the class, adds the constructor and getters, and
// finish_class returns the handle.
nb::handle register_cds() {
    auto c = products::define_class<CreditDefaultSwapTerms>(
        "CreditDefaultSwap",
        "CreditDefaultSwap(identifier, start_date, maturity_date, spread, currency, credit_index, discount_index, "
        "recovery=0.4, premium_frequency=None, day_counter=None)\n--\n\n"
        "A single-name credit default swap.");
    // Each argument comes in as a raw handle that admits None, so the body decides what None means
    // for it instead of nanobind turning the call down beforehand.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle spread,
                      nb::handle currency, nb::handle credit_index, nb::handle discount_index, nb::handle recovery,
                      nb::handle premium_frequency, nb::handle day_counter) {
              // The order of conversion decides which error a caller sees: with both a bad spread
              // and a bad start_date, the spread is reported.
              CreditDefaultSwapTerms s;
              s.identifier = products::identifier_arg(identifier);
              s.spread = products::required_float(spread, "spread");
              // Left out it is 0.4; given as None it is refused like any other non-number.
              s.recovery = products::required_float(recovery, "recovery");
              // Wrapping at construction is what keeps the stored index of the Credit kind, so
              // code reading the terms need not check again.
              s.credit_index = credit_index_of(conversion::extract_market_index(credit_index));
              s.discount_index = conversion::extract_market_index(discount_index);
              s.currency = conversion::extract_currency(currency);
              s.start_date = conversion::extract_date(start_date, "start_date");
              s.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              // None keeps the default of the terms struct: Quarterly here, Actual360 for the day
              // counter below.
              if (!premium_frequency.is_none()) s.premium_frequency = conversion::extract_frequency(premium_frequency);
              if (!day_counter.is_none()) s.day_counter = conversion::extract_day_counter(day_counter);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("spread").none(), nb::arg("currency").none(), nb::arg("credit_index").none(),
          nb::arg("discount_index").none(), nb::arg("recovery").none() = nb::float_(0.4),
          nb::arg("premium_frequency").none() = nb::none(), nb::arg("day_counter").none() = nb::none());
    // Getters read the stored terms, not the arguments as passed: credit_index gives back the
    // wrapped Credit index, and a premium_frequency left out reads as Quarterly.
    products::getter(c, "identifier", &CreditDefaultSwapTerms::identifier, false);
    products::getter(c, "start_date", &CreditDefaultSwapTerms::start_date, true);
    products::getter(c, "maturity_date", &CreditDefaultSwapTerms::maturity_date, true);
    products::getter(c, "spread", &CreditDefaultSwapTerms::spread, true);
    products::getter(c, "currency", &CreditDefaultSwapTerms::currency, true);
    products::getter(c, "credit_index", &CreditDefaultSwapTerms::credit_index, true);
    products::getter(c, "discount_index", &CreditDefaultSwapTerms::discount_index, true);
    products::getter(c, "recovery", &CreditDefaultSwapTerms::recovery, true);
    products::getter(c, "premium_frequency", &CreditDefaultSwapTerms::premium_frequency, true);
    products::getter(c, "day_counter", &CreditDefaultSwapTerms::day_counter, true);
    return products::finish_class(c);
}

}  // namespace

// The local static makes registration happen on the first call, and later calls return the same
// handle.
nb::handle type_object() {
    static nb::handle type = register_cds();
    return type;
}

// The early return makes a second application harmless; without it an index already of the Credit
// kind would be wrapped again under its own text form.
MarketIndex credit_index_of(MarketIndex index) {
    if (index.kind() == MarketIndex::Credit) return index;
    return MarketIndex::credit(index.to_string());
}

engine::CdsTrade build_trade(const CreditDefaultSwapTerms& s, const pricing::extension::PyTrade& trade) {
    auto cds = engine::CreditDefaultSwap::new_(s.identifier, s.credit_index, s.discount_index, s.currency, s.start_date,
                                               s.maturity_date, s.premium_frequency, s.day_counter, s.spread, s.recovery);
    // The engine's refusal (a recovery outside [0, 1), a maturity not after the start) names the trade, and the
    // term holding the null date as the other products' refusals do.
    if (!cds) {
        // The error is moved out of the failed result here, so cds must not be read again on this
        // path.
        MVError error = std::move(cds).error();
        // The match is on the engine's exact wording. If that text changes, the error is still
        // raised but loses the maturity_date hint.
        if (error.innermost().detail() == "CDS dates must not be empty")
            error = std::move(error).context(
                format("maturity_date is {}, the null date, which stands for no date: give the date itself",
                       s.maturity_date));
        // The trade's name is added last, as the outermost context. Unwrapping a failed Status
        // raises, so the dereference of cds below is reached only with a value.
        errors::unwrap(Status(std::move(error).context(format("trade {}", s.identifier))));
    }
    return products::position(std::move(*cds), trade);
}

MARIVEL_REGISTER_CLASS(CreditDefaultSwap, type_object);
// The row takes the function type_object, not its handle, so declaring it does not need the Python
// class to exist yet.
MARIVEL_DISPATCH_ROW(15, &type_object, &evaluate_cds);

}  // namespace marivel::python::products::creditdefaultswap
