// BasisSwap: the product class, its bridges and its row of the evaluation dispatch.
#include "instruments/basisswap.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include "instruments/products.hpp"
#include "instruments/rates/makebasisswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricing/dispatch.hpp"
#include "xva/claims.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::python::products::basisswap {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace engine = ::marivel::instruments::rates;

namespace {

// Shared by both bridges so that pricing on dual numbers and claims on plain doubles start from
// the same built swap; T is the number type the maker and the trade are instantiated with.
template <class T>
engine::basisswap::BasisSwapTrade<T> build_trade(const BasisSwapTerms& s, const pricing::extension::PyTrade& trade) {
    // A notional on the trade replaces the one in the terms: terms of 1,000,000 with a trade
    // notional of 250,000 build both the swap and the trade at 250,000. The same figure must reach
    // both places.
    const double notional = trade.notional.value_or(s.notional);
    auto m = engine::makebasisswap::MakeBasisSwap<T>()
                 .with_identifier(s.identifier)
                 .with_start_date(s.start_date)
                 .with_maturity_date(s.maturity_date)
                 .with_notional(notional)
                 .with_pay_market_index(s.pay_market_index)
                 .with_receive_market_index(s.receive_market_index)
                 .with_pay_leg_frequency(s.pay_leg_frequency)
                 .with_receive_leg_frequency(s.receive_leg_frequency)
                 .with_currency(s.currency)
                 .with_side(trade.side);
    // The test is for presence, not value: a spread of 0.0 is handed to the maker, while a missing
    // one leaves the maker as it was.
    if (s.pay_spread) m = std::move(m).with_pay_spread(*s.pay_spread);
    if (s.receive_spread) m = std::move(m).with_receive_spread(*s.receive_spread);
    auto built = errors::unwrap(m.build());
    return {std::move(built), notional, trade.trade_date, trade.side};
}

// Checks the numbers first and builds afterwards, so a value that is not finite is refused under
// the swap's identifier before the maker sees it. The notional checked is the one build_trade will
// use: with an override on the trade, the terms' own figure is not looked at.
nb::object evaluate_basis_swap(const pricing::dispatch::Call& call) {
    auto terms = products::extract<BasisSwapTerms>(call.instrument);
    products::require_finite(terms->identifier, {{"notional", call.trade.notional.value_or(terms->notional)},
                                                 {"pay_spread", terms->pay_spread},
                                                 {"receive_spread", terms->receive_spread}});
    return products::evaluate_under_csa<pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer>(
        build_trade_dual(*terms, call.trade), call);
}

// Creates the Python class and attaches its constructor and getters. It is meant to run once,
// through type_object; calling it directly would define a second class of the same name.
nb::handle register_basis_swap() {
    auto c = products::define_class<BasisSwapTerms>(
        "BasisSwap",
        "BasisSwap(identifier, start_date, maturity_date, notional, currency, pay_market_index, "
        "receive_market_index, pay_spread=None, receive_spread=None, pay_leg_frequency=None, "
        "receive_leg_frequency=None)\n--\n\n"
        "A float-vs-float single-currency basis swap.");
    // Arguments come in as bare handles marked none(), so None and wrongly typed values get as far
    // as the converters below, which are told the argument's name where one is passed, rather than
    // being turned away by the binding's signature matching.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                      nb::handle currency, nb::handle pay_market_index, nb::handle receive_market_index,
                      nb::handle pay_spread, nb::handle receive_spread, nb::handle pay_leg_frequency,
                      nb::handle receive_leg_frequency) {
              BasisSwapTerms s;
              // The order of these conversions decides which fault is raised when several
              // arguments are bad, and it is not the signature's order: a bad notional is reported
              // ahead of a bad start_date.
              s.identifier = products::identifier_arg(identifier);
              s.notional = products::required_float(notional, "notional");
              s.pay_spread = products::optional_float(pay_spread, "pay_spread");
              s.receive_spread = products::optional_float(receive_spread, "receive_spread");
              s.start_date = conversion::extract_date(start_date, "start_date");
              s.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              s.currency = conversion::extract_currency(currency);
              s.pay_market_index = conversion::extract_market_index(pay_market_index);
              s.receive_market_index = conversion::extract_market_index(receive_market_index);
              // None keeps the default set in BasisSwapTerms, which is Quarterly; the two legs are
              // treated separately, so one may be given without the other.
              if (!pay_leg_frequency.is_none()) s.pay_leg_frequency = conversion::extract_frequency(pay_leg_frequency);
              if (!receive_leg_frequency.is_none())
                  s.receive_leg_frequency = conversion::extract_frequency(receive_leg_frequency);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("notional").none(), nb::arg("currency").none(), nb::arg("pay_market_index").none(),
          nb::arg("receive_market_index").none(), nb::arg("pay_spread").none() = nb::none(),
          nb::arg("receive_spread").none() = nb::none(), nb::arg("pay_leg_frequency").none() = nb::none(),
          nb::arg("receive_leg_frequency").none() = nb::none());
    using T = BasisSwapTerms;
    // The property names repeat the constructor's keywords and the names in
    // BasisSwapTerms::describe; a renamed or added term has to be changed in all three places.
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "start_date", &T::start_date, true);
    products::getter(c, "maturity_date", &T::maturity_date, true);
    products::getter(c, "notional", &T::notional, true);
    products::getter(c, "currency", &T::currency, true);
    products::getter(c, "pay_market_index", &T::pay_market_index, true);
    products::getter(c, "receive_market_index", &T::receive_market_index, true);
    products::getter(c, "pay_spread", &T::pay_spread, true);
    products::getter(c, "receive_spread", &T::receive_spread, true);
    products::getter(c, "pay_leg_frequency", &T::pay_leg_frequency, true);
    products::getter(c, "receive_leg_frequency", &T::receive_leg_frequency, true);
    return products::finish_class(c);
}

}  // namespace

// The local static makes the first call register the class and later calls return the same handle.
// If registration throws, the static stays unset and the next call tries again.
nb::handle type_object() {
    static nb::handle type = register_basis_swap();
    return type;
}

// The template is local to this source file, so other files reach its dual-number form through
// this function.
engine::basisswap::BasisSwapTrade<ad::dual::Dual> build_trade_dual(const BasisSwapTerms& terms,
                                                                    const pricing::extension::PyTrade& trade) {
    return build_trade<ad::dual::Dual>(terms, trade);
}

std::vector<::marivel::xva::contigentclaim::ContingentClaim> claims(const BasisSwapTerms& terms,
                                                                    const pricing::extension::PyTrade& trade) {
    // The legs are taken from the finished trade, so the notional override and the side given to
    // the maker are already in them.
    auto t = build_trade<double>(terms, trade);
    return errors::unwrap(::marivel::xva::makecontigentclaim::into_contingent_claims(t.instrument.legs, terms.identifier));
}

namespace {
// Adapts claims to the row's signature by extracting the terms from the Python instrument first.
pyxva::Claims basis_swap_claims(nb::handle instrument, const pricing::extension::PyTrade& trade) {
    return claims(*products::extract<BasisSwapTerms>(instrument), trade);
}
}  // namespace

MARIVEL_REGISTER_CLASS(BasisSwap, type_object);
// The row is given the address of type_object, not the handle it returns, so naming it here does
// not itself call for the class to be created.
MARIVEL_DISPATCH_ROW(4, &type_object, &evaluate_basis_swap);
MARIVEL_CLAIMS_ROW(3, &type_object, &basis_swap_claims);

}  // namespace marivel::python::products::basisswap
