// CrossCurrencySwap and FixFloatCrossCurrencySwap: the product classes, their bridges and their rows of the
// evaluation dispatch.
#include "instruments/crosscurrencyswap.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include "instruments/products.hpp"
#include "instruments/rates/makecrosscurrencyswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricing/dispatch.hpp"
#include "xva/claims.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::python::products::crosscurrencyswap {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace makers = ::marivel::instruments::rates::makecrosscurrencyswap;

namespace {

// Builds the float-vs-float trade in number type T: Dual when called from build_trade_dual for
// pricing, double when called from claims. The overload below does the same for the fixed-vs-float
// terms, and the type of the terms picks between them.
template <class T>
engine::FloatFloatCrossCurrencySwapTrade<T> build_trade(const CrossCurrencySwapTerms& s,
                                                        const pricing::extension::PyTrade& trade) {
    // A notional on the trade replaces the one in the terms, each currency on its own. With terms
    // of 10,000,000 domestic and 9,000,000 foreign, a trade giving only 5,000,000 domestic is
    // built with 5,000,000 and 9,000,000, so the ratio between the legs changes. Only absence
    // falls back to the terms: a trade notional of 0.0 is used as given.
    const double domestic = trade.domestic_notional.value_or(s.domestic_notional);
    const double foreign = trade.foreign_notional.value_or(s.foreign_notional);
    // The maker reports a refusal as a result, and unwrap turns that into a raised error, so a
    // trade is returned only for a swap that was built.
    auto built = errors::unwrap(makers::MakeFloatFloatCrossCurrencySwap<T>()
                                    .with_identifier(s.identifier)
                                    .with_start_date(s.start_date)
                                    .with_maturity_date(s.maturity_date)
                                    .with_domestic_notional(domestic)
                                    .with_foreign_notional(foreign)
                                    .with_domestic_market_index(s.domestic_market_index)
                                    .with_foreign_market_index(s.foreign_market_index)
                                    .with_domestic_spread(s.domestic_spread)
                                    .with_foreign_spread(s.foreign_spread)
                                    .with_domestic_leg_frequency(s.domestic_leg_frequency)
                                    .with_foreign_leg_frequency(s.foreign_leg_frequency)
                                    .with_domestic_currency(s.domestic_currency)
                                    .with_foreign_currency(s.foreign_currency)
                                    .with_side(trade.side)
                                    .build());
    // The braces fill the trade by position, and the two notionals are both doubles, so swapping
    // them would still compile. They are the same resolved values the maker was given, which keeps
    // the trade and its legs in agreement.
    return {std::move(built), domestic, foreign, trade.trade_date, trade.side};
}

// Here the floating index goes in as the foreign market index and there is no domestic one: the
// foreign leg floats and the domestic leg carries the fixed rate.
template <class T>
engine::FixFloatCrossCurrencySwapTrade<T> build_trade(const FixFloatCrossCurrencySwapTerms& s,
                                                      const pricing::extension::PyTrade& trade) {
    // Same fallback as in the float-vs-float overload. require_finite repeats this expression, so
    // a change to the rule must be made in both places.
    const double domestic = trade.domestic_notional.value_or(s.domestic_notional);
    const double foreign = trade.foreign_notional.value_or(s.foreign_notional);
    // The chain stops short of build() because the spread is optional and is added afterwards. The
    // rate definition is filled by position: day counter, compounding, then the frequency that
    // belongs to the fixed rate, which is separate from the two leg frequencies.
    auto m = makers::MakeFixFloatCrossCurrencySwap<T>()
                 .with_identifier(s.identifier)
                 .with_start_date(s.start_date)
                 .with_maturity_date(s.maturity_date)
                 .with_domestic_notional(domestic)
                 .with_foreign_notional(foreign)
                 .with_fixed_rate(s.fixed_rate)
                 .with_rate_definition({s.day_counter, s.compounding, s.rate_frequency})
                 .with_foreign_market_index(s.floating_index)
                 .with_domestic_leg_frequency(s.domestic_leg_frequency)
                 .with_foreign_leg_frequency(s.foreign_leg_frequency)
                 .with_domestic_currency(s.domestic_currency)
                 .with_foreign_currency(s.foreign_currency)
                 .with_side(trade.side);
    // The test is for presence, not for zero: a spread of 0.0 is still passed on, while a missing
    // one leaves the maker as it stands. The maker is moved through the call and assigned back, so
    // m is usable again for build().
    if (s.spread) m = std::move(m).with_spread(*s.spread);
    auto built = errors::unwrap(m.build());
    return {std::move(built), domestic, foreign, trade.trade_date, trade.side};
}

// Checks the notionals the trade will really be built with, after the trade's override. A NaN
// override is therefore caught, while a NaN in the terms that the trade replaces does no harm and
// is not reported.
void require_finite(const CrossCurrencySwapTerms& s, const pricing::extension::PyTrade& trade) {
    products::require_finite(s.identifier, {{"domestic_notional", trade.domestic_notional.value_or(s.domestic_notional)},
                                            {"foreign_notional", trade.foreign_notional.value_or(s.foreign_notional)},
                                            {"domestic_spread", s.domestic_spread},
                                            {"foreign_spread", s.foreign_spread}});
}

void require_finite(const FixFloatCrossCurrencySwapTerms& s, const pricing::extension::PyTrade& trade) {
    products::require_finite(s.identifier, {{"domestic_notional", trade.domestic_notional.value_or(s.domestic_notional)},
                                            {"foreign_notional", trade.foreign_notional.value_or(s.foreign_notional)},
                                            {"fixed_rate", s.fixed_rate},
                                            {"spread", s.spread}});
}

// One body serves both products: Terms fixes what is extracted, and overload resolution on it then
// picks the matching require_finite and build_trade_dual. A further product of this family needs
// those two overloads and its own dispatch row.
template <class Terms>
nb::object evaluate_cross_currency(const pricing::dispatch::Call& call) {
    auto terms = products::extract<Terms>(call.instrument);
    // Must come before the build, so that a non-finite number is refused by field name and
    // identifier rather than carried into the legs and the price.
    require_finite(*terms, call.trade);
    return products::evaluate_under_csa<pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer>(
        build_trade_dual(*terms, call.trade), call);
}

// Runs once, through type_object. The constructor only converts and stores terms; the maker sees
// them when a trade is evaluated or its claims are taken, so a combination the maker refuses is
// not noticed here.
nb::handle register_float_float() {
    auto c = products::define_class<CrossCurrencySwapTerms>(
        "CrossCurrencySwap",
        "CrossCurrencySwap(identifier, start_date, maturity_date, domestic_notional, foreign_notional, "
        "domestic_currency, foreign_currency, domestic_market_index, foreign_market_index, domestic_spread=0.0, "
        "foreign_spread=0.0, domestic_leg_frequency=None, foreign_leg_frequency=None)\n--\n\n"
        "A float-vs-float cross-currency swap.");
    // nb::new_ binds the lambda as __new__, so the object it returns is already complete and no
    // later __init__ fills it in. The nb::arg list must keep the order and number of the lambda's
    // parameters, since nanobind pairs them by position.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date,
                      nb::handle domestic_notional, nb::handle foreign_notional, nb::handle domestic_currency,
                      nb::handle foreign_currency, nb::handle domestic_market_index, nb::handle foreign_market_index,
                      nb::handle domestic_spread, nb::handle foreign_spread, nb::handle domestic_leg_frequency,
                      nb::handle foreign_leg_frequency) {
              // Conversions run from the numbers through the dates and currencies to the indices,
              // and the first failure ends the call. A bad foreign_spread is thus reported ahead
              // of a bad start_date, although start_date comes earlier in the signature.
              CrossCurrencySwapTerms s;
              s.identifier = products::identifier_arg(identifier);
              s.domestic_notional = products::required_float(domestic_notional, "domestic_notional");
              s.foreign_notional = products::required_float(foreign_notional, "foreign_notional");
              // Spreads default to 0.0; None is not a float here.
              s.domestic_spread = products::required_float(domestic_spread, "domestic_spread");
              s.foreign_spread = products::required_float(foreign_spread, "foreign_spread");
              s.start_date = conversion::extract_date(start_date, "start_date");
              s.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              s.domestic_currency = conversion::extract_currency(domestic_currency);
              s.foreign_currency = conversion::extract_currency(foreign_currency);
              s.domestic_market_index = conversion::extract_market_index(domestic_market_index);
              s.foreign_market_index = conversion::extract_market_index(foreign_market_index);
              // Each leg is treated separately: None keeps the frequency the terms struct starts
              // with, so giving only the domestic frequency does not change the foreign one.
              if (!domestic_leg_frequency.is_none())
                  s.domestic_leg_frequency = conversion::extract_frequency(domestic_leg_frequency);
              if (!foreign_leg_frequency.is_none())
                  s.foreign_leg_frequency = conversion::extract_frequency(foreign_leg_frequency);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("domestic_notional").none(), nb::arg("foreign_notional").none(),
          nb::arg("domestic_currency").none(), nb::arg("foreign_currency").none(),
          nb::arg("domestic_market_index").none(), nb::arg("foreign_market_index").none(),
          nb::arg("domestic_spread").none() = 0.0, nb::arg("foreign_spread").none() = 0.0,
          nb::arg("domestic_leg_frequency").none() = nb::none(), nb::arg("foreign_leg_frequency").none() = nb::none());
    using T = CrossCurrencySwapTerms;
    // These read the terms as constructed. A notional set on a trade is resolved in build_trade
    // and never written back, so it does not show here.
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "start_date", &T::start_date, false);
    products::getter(c, "maturity_date", &T::maturity_date, false);
    products::getter(c, "domestic_notional", &T::domestic_notional, true);
    products::getter(c, "foreign_notional", &T::foreign_notional, true);
    products::getter(c, "domestic_currency", &T::domestic_currency, false);
    products::getter(c, "foreign_currency", &T::foreign_currency, false);
    products::getter(c, "domestic_market_index", &T::domestic_market_index, false);
    products::getter(c, "foreign_market_index", &T::foreign_market_index, false);
    products::getter(c, "domestic_spread", &T::domestic_spread, true);
    products::getter(c, "foreign_spread", &T::foreign_spread, true);
    products::getter(c, "domestic_leg_frequency", &T::domestic_leg_frequency, true);
    products::getter(c, "foreign_leg_frequency", &T::foreign_leg_frequency, true);
    return products::finish_class(c);
}

// Runs once, through fix_float_type_object, and follows the same steps as the float-vs-float
// registration; the differences are the fixed rate with its conventions, the single index and the
// optional spread.
nb::handle register_fix_float() {
    auto c = products::define_class<FixFloatCrossCurrencySwapTerms>(
        "FixFloatCrossCurrencySwap",
        "FixFloatCrossCurrencySwap(identifier, start_date, maturity_date, domestic_notional, foreign_notional, "
        "fixed_rate, domestic_currency, foreign_currency, floating_index, spread=None, day_counter=None, "
        "compounding=None, rate_frequency=None, domestic_leg_frequency=None, foreign_leg_frequency=None)\n--\n\n"
        "A fixed-vs-float cross-currency swap.");
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date,
                      nb::handle domestic_notional, nb::handle foreign_notional, nb::handle fixed_rate,
                      nb::handle domestic_currency, nb::handle foreign_currency, nb::handle floating_index,
                      nb::handle spread, nb::handle day_counter, nb::handle compounding, nb::handle rate_frequency,
                      nb::handle domestic_leg_frequency, nb::handle foreign_leg_frequency) {
              // As in the other constructor, the numbers are converted first, so a bad fixed_rate
              // is reported before a bad date, currency or index.
              FixFloatCrossCurrencySwapTerms s;
              s.identifier = products::identifier_arg(identifier);
              s.domestic_notional = products::required_float(domestic_notional, "domestic_notional");
              s.foreign_notional = products::required_float(foreign_notional, "foreign_notional");
              s.fixed_rate = products::required_float(fixed_rate, "fixed_rate");
              // Unlike the two spreads of CrossCurrencySwap, this one may be None. It then stays
              // empty in the terms, and build_trade leaves out the with_spread call.
              s.spread = products::optional_float(spread, "spread");
              s.start_date = conversion::extract_date(start_date, "start_date");
              s.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              s.domestic_currency = conversion::extract_currency(domestic_currency);
              s.foreign_currency = conversion::extract_currency(foreign_currency);
              s.floating_index = conversion::extract_market_index(floating_index);
              // The three conventions describe how fixed_rate is quoted and are independent:
              // giving only compounding keeps the struct's day counter and rate frequency.
              if (!day_counter.is_none()) s.day_counter = conversion::extract_day_counter(day_counter);
              if (!compounding.is_none()) s.compounding = conversion::extract_compounding(compounding);
              if (!rate_frequency.is_none()) s.rate_frequency = conversion::extract_frequency(rate_frequency);
              // These set the payment schedules of the legs and are not derived from
              // rate_frequency: changing one leaves the other as it was.
              if (!domestic_leg_frequency.is_none())
                  s.domestic_leg_frequency = conversion::extract_frequency(domestic_leg_frequency);
              if (!foreign_leg_frequency.is_none())
                  s.foreign_leg_frequency = conversion::extract_frequency(foreign_leg_frequency);
              return products::make(std::move(s));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("domestic_notional").none(), nb::arg("foreign_notional").none(), nb::arg("fixed_rate").none(),
          nb::arg("domestic_currency").none(), nb::arg("foreign_currency").none(), nb::arg("floating_index").none(),
          nb::arg("spread").none() = nb::none(), nb::arg("day_counter").none() = nb::none(),
          nb::arg("compounding").none() = nb::none(), nb::arg("rate_frequency").none() = nb::none(),
          nb::arg("domestic_leg_frequency").none() = nb::none(), nb::arg("foreign_leg_frequency").none() = nb::none());
    using T = FixFloatCrossCurrencySwapTerms;
    // Conventions and frequencies left out of the constructor read back as the defaults of the
    // struct, since those are what was stored.
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "start_date", &T::start_date, true);
    products::getter(c, "maturity_date", &T::maturity_date, true);
    products::getter(c, "domestic_notional", &T::domestic_notional, true);
    products::getter(c, "foreign_notional", &T::foreign_notional, true);
    products::getter(c, "fixed_rate", &T::fixed_rate, true);
    products::getter(c, "domestic_currency", &T::domestic_currency, true);
    products::getter(c, "foreign_currency", &T::foreign_currency, true);
    products::getter(c, "floating_index", &T::floating_index, true);
    products::getter(c, "spread", &T::spread, true);
    products::getter(c, "day_counter", &T::day_counter, true);
    products::getter(c, "compounding", &T::compounding, true);
    products::getter(c, "rate_frequency", &T::rate_frequency, true);
    products::getter(c, "domestic_leg_frequency", &T::domestic_leg_frequency, true);
    products::getter(c, "foreign_leg_frequency", &T::foreign_leg_frequency, true);
    return products::finish_class(c);
}

}  // namespace

// The class is registered on the first call and the handle kept for the rest of the process. The
// class, dispatch and claims rows below all name this function, so whichever asks first triggers
// the registration and the others get the same type.
nb::handle type_object() {
    static nb::handle type = register_float_float();
    return type;
}

// A separate static for the second class: the two products need distinct Python types, because the
// rows below tell them apart by type.
nb::handle fix_float_type_object() {
    static nb::handle type = register_fix_float();
    return type;
}

// Gives code outside the unnamed namespace a way to the template, fixed to dual numbers so that
// derivatives can be carried along with the price.
engine::FloatFloatCrossCurrencySwapTrade<ad::dual::Dual> build_trade_dual(const CrossCurrencySwapTerms& terms,
                                                                          const pricing::extension::PyTrade& trade) {
    return build_trade<ad::dual::Dual>(terms, trade);
}

// Shares its name with the overload above so that evaluate_cross_currency can call either one by
// the type of its terms.
engine::FixFloatCrossCurrencySwapTrade<ad::dual::Dual> build_trade_dual(const FixFloatCrossCurrencySwapTerms& terms,
                                                                        const pricing::extension::PyTrade& trade) {
    return build_trade<ad::dual::Dual>(terms, trade);
}

// Builds the trade in plain doubles, as no derivatives are carried here, and turns its legs into
// claims labelled with the identifier. Only the legs are passed on, so the trade's notionals and
// side count through what the maker put into them.
Claims claims(const CrossCurrencySwapTerms& terms, const pricing::extension::PyTrade& trade) {
    auto t = build_trade<double>(terms, trade);
    return errors::unwrap(::marivel::xva::makecontigentclaim::into_contingent_claims(t.instrument.legs, terms.identifier));
}

// The same path for the fixed-vs-float terms. A refusal by the maker or by the conversion to
// claims is raised by unwrap, so the caller never gets a partial set.
Claims claims(const FixFloatCrossCurrencySwapTerms& terms, const pricing::extension::PyTrade& trade) {
    auto t = build_trade<double>(terms, trade);
    return errors::unwrap(::marivel::xva::makecontigentclaim::into_contingent_claims(t.instrument.legs, terms.identifier));
}

namespace {
// Adapts claims to the signature a claims row takes, a Python handle and a trade. It extracts the
// terms, and their type selects the overload.
template <class Terms>
pyxva::Claims cross_currency_claims(nb::handle instrument, const pricing::extension::PyTrade& trade) {
    return claims(*products::extract<Terms>(instrument), trade);
}
}  // namespace

MARIVEL_REGISTER_CLASS(CrossCurrencySwap, type_object);
MARIVEL_REGISTER_CLASS(FixFloatCrossCurrencySwap, fix_float_type_object);
// The type function and the template argument must name the same product. Pairing type_object with
// the fixed-vs-float terms would compile, but the row would try to extract the wrong terms from
// each instrument.
MARIVEL_DISPATCH_ROW(3, &type_object, &evaluate_cross_currency<CrossCurrencySwapTerms>);
MARIVEL_DISPATCH_ROW(5, &fix_float_type_object, &evaluate_cross_currency<FixFloatCrossCurrencySwapTerms>);
// The claims rows are declared apart from the dispatch rows, so a product needs both to be priced
// and to yield claims; the same pairing of type and terms holds here.
MARIVEL_CLAIMS_ROW(2, &type_object, &cross_currency_claims<CrossCurrencySwapTerms>);
MARIVEL_CLAIMS_ROW(4, &fix_float_type_object, &cross_currency_claims<FixFloatCrossCurrencySwapTerms>);

}  // namespace marivel::python::products::crosscurrencyswap
