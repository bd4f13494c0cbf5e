// Swap: the product class, its bridges and its row of the evaluation dispatch.
#include "instruments/swap.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include "instruments/products.hpp"
#include "instruments/rates/makeswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricing/dispatch.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::python::products::swap {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;


namespace {

// Shared by both bridges: T is Dual when build_trade_dual calls it for pricing and double when
// claims calls it, so the two see the same terms. It makes no finiteness check of its own;
// evaluate_swap does that before building.
template <class T>
::marivel::instruments::rates::swap::SwapTrade<T> build_trade(const SwapTerms& s, const pricing::extension::PyTrade& trade) {
    // The trade's notional wins whenever it is set, even at 0. With terms of 1,000,000 and a trade
    // notional of 250,000 the swap is built on 250,000; with none set it stays 1,000,000.
    const double notional = trade.notional.value_or(s.notional);
    auto m = ::marivel::instruments::rates::makeswap::MakeSwap<T>()
                 .with_identifier(s.identifier)
        .with_start_date(s.start_date)
        .with_maturity_date(s.maturity_date)
        .with_notional(notional)
        .with_fixed_rate(s.fixed_rate)
        .with_market_index(s.market_index)
        .with_currency(s.currency)
        .with_rate_definition({s.day_counter, s.compounding, s.rate_frequency})
        .with_fixed_leg_frequency(s.fixed_leg_frequency)
        .with_floating_leg_frequency(s.floating_leg_frequency)
        .with_side(trade.side);
    // Called only for a spread that was given, so without one the builder keeps its own default.
    // The builder is moved through the call and assigned back, since the setter hands on the
    // builder to use next.
    if (s.spread) m = std::move(m).with_spread(*s.spread);
    auto built = errors::unwrap(m.build());
    // The trade record repeats the notional and side the builder was given. Take both from the
    // same sources, or the instrument and its trade would disagree.
    return {std::move(built), notional, trade.trade_date, trade.side};
}

// Runs from the dispatch row: obtains the Dual trade through built_trade, whose callback turns the
// Python instrument into an engine trade, then prices it with the discounted cashflow pricer.
nb::object evaluate_swap(const pricing::dispatch::Call& call) {
    auto trade = pricing::dispatch::built_trade<::marivel::instruments::rates::swap::SwapTrade<ad::dual::Dual>>(
        call, [&] {
            auto terms = products::extract<SwapTerms>(call.instrument);
            // Checks the notional that will really be used, so a NaN on the trade is caught even
            // when the terms hold a finite one. It comes before the build, so that the error can
            // name the swap and the field.
            products::require_finite(terms->identifier, {{"notional", call.trade.notional.value_or(terms->notional)},
                                                         {"fixed_rate", terms->fixed_rate},
                                                         {"spread", terms->spread}});
            return build_trade_dual(*terms, call.trade);
        });
    return products::evaluate_under_csa<pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer>(
        *trade, call);
}

// Builds the Python class: constructor first, then the read accessors, and finish_class last on
// the completed class. type_object keeps the result, so this is not meant to be called from
// elsewhere.
nb::handle register_swap() {
    auto c = products::define_class<SwapTerms>(
        "Swap",
        "Swap(identifier, start_date, maturity_date, notional, fixed_rate, currency, market_index, spread=None, "
        "day_counter=None, compounding=None, rate_frequency=None, fixed_leg_frequency=None, "
        "floating_leg_frequency=None)\n--\n\n"
        "A vanilla fixed-vs-floating interest rate swap.");
    // Every parameter is a plain handle and its nb::arg accepts None, so None reaches the
    // conversions below instead of being turned away by nanobind's overload check. Because the
    // types are all alike, the compiler cannot notice a mismatch: the lambda's parameters, the
    // nb::arg list and the signature text must keep one order.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                      nb::handle fixed_rate, nb::handle currency, nb::handle market_index, nb::handle spread,
                      nb::handle day_counter, nb::handle compounding, nb::handle rate_frequency,
                      nb::handle fixed_leg_frequency, nb::handle floating_leg_frequency) {
              SwapTerms s;
              s.identifier = products::identifier_arg(identifier);
              s.notional = products::required_float(notional, "notional");
              s.fixed_rate = products::required_float(fixed_rate, "fixed_rate");
              s.spread = products::optional_float(spread, "spread");
              s.start_date = conversion::extract_date(start_date, "start_date");
              s.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              s.currency = conversion::extract_currency(currency);
              s.market_index = conversion::extract_market_index(market_index);
              // None leaves the default set in SwapTerms, so a swap made without day_counter holds
              // Actual360 and not an empty value. The same goes for the four conversions that
              // follow.
              if (!day_counter.is_none()) s.day_counter = conversion::extract_day_counter(day_counter);
              if (!compounding.is_none()) s.compounding = conversion::extract_compounding(compounding);
              if (!rate_frequency.is_none()) s.rate_frequency = conversion::extract_frequency(rate_frequency);
              if (!fixed_leg_frequency.is_none()) s.fixed_leg_frequency = conversion::extract_frequency(fixed_leg_frequency);
              if (!floating_leg_frequency.is_none())
                  s.floating_leg_frequency = conversion::extract_frequency(floating_leg_frequency);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("notional").none(), nb::arg("fixed_rate").none(), nb::arg("currency").none(),
          nb::arg("market_index").none(), nb::arg("spread").none() = nb::none(),
          nb::arg("day_counter").none() = nb::none(), nb::arg("compounding").none() = nb::none(),
          nb::arg("rate_frequency").none() = nb::none(), nb::arg("fixed_leg_frequency").none() = nb::none(),
          nb::arg("floating_leg_frequency").none() = nb::none());
    // The last argument is false for the seven required terms and true for the six whose
    // constructor argument defaults to None.
    products::getter(c, "identifier", &SwapTerms::identifier, false);
    products::getter(c, "start_date", &SwapTerms::start_date, false);
    products::getter(c, "maturity_date", &SwapTerms::maturity_date, false);
    products::getter(c, "notional", &SwapTerms::notional, false);
    products::getter(c, "fixed_rate", &SwapTerms::fixed_rate, false);
    products::getter(c, "currency", &SwapTerms::currency, false);
    products::getter(c, "market_index", &SwapTerms::market_index, false);
    products::getter(c, "spread", &SwapTerms::spread, true);
    products::getter(c, "day_counter", &SwapTerms::day_counter, true);
    products::getter(c, "compounding", &SwapTerms::compounding, true);
    products::getter(c, "rate_frequency", &SwapTerms::rate_frequency, true);
    products::getter(c, "fixed_leg_frequency", &SwapTerms::fixed_leg_frequency, true);
    products::getter(c, "floating_leg_frequency", &SwapTerms::floating_leg_frequency, true);
    return products::finish_class(c);
}

}  // namespace

// The class is made on the first call and the same handle is returned afterwards, so the registry
// and the dispatch row refer to one type. If register_swap throws, the static stays unset and the
// next call tries again.
nb::handle type_object() {
    static nb::handle type = register_swap();
    return type;
}

::marivel::instruments::rates::swap::SwapTrade<ad::dual::Dual> build_trade_dual(const SwapTerms& terms,
                                                                                  const pricing::extension::PyTrade& trade) {
    return build_trade<ad::dual::Dual>(terms, trade);
}

// Builds on double because the claims need no derivatives, then converts the whole trade. Either
// step can fail, and unwrap raises the error of the one that did.
std::vector<::marivel::xva::contigentclaim::ContingentClaim> claims(const SwapTerms& terms,
                                                                    const pricing::extension::PyTrade& trade) {
    auto t = build_trade<double>(terms, trade);
    return errors::unwrap(::marivel::xva::makecontigentclaim::into_contingent_claims(t));
}

// The name must also stand in the registry's kOrder list: the import fails for a registered name
// without a place there, and for a name registered twice.
MARIVEL_REGISTER_CLASS(Swap, type_object);
// Passes the address of type_object, not its result, so the class need not exist yet when the row
// is set up.
MARIVEL_DISPATCH_ROW(2, &type_object, &evaluate_swap);

}  // namespace marivel::python::products::swap
