// FixedRateBond: the product class, its bridges and its row of the evaluation dispatch.
#include "instruments/fixedratebond.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include "instruments/fixedincome/makefixedratebond.hpp"
#include "instruments/products.hpp"
#include "instruments/termargs.hpp"
#include "pricers/fixedincome/bondevaluation.hpp"
#include "pricing/dispatch.hpp"
#include "utils/format.hpp"
#include "xva/anchoredspread.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::python::products::fixedratebond {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace engine = ::marivel::instruments::fixedincome;

namespace {

// The built bond, then the anchor the position must carry (a builder error wins over a missing anchor).
template <class T>
engine::fixedratebond::FixedRateBond<T> build_bond(const FixedRateBondTerms& b, const pricing::extension::PyTrade& trade,
                                                   double notional) {
    // The notional is a parameter and not read from b, because the trade may override it; the
    // callers settle which one applies. T is the number type, dual for pricing and double for the
    // claims.
    auto m = engine::makefixedratebond::MakeFixedRateBond<T>()
                 .with_identifier(b.identifier)
                 .with_rate(b.rate)
                 .with_notional(notional)
                 .with_start_date(b.start_date)
                 .with_maturity_date(b.maturity_date)
                 .with_rate_definition({b.day_counter, b.compounding, b.rate_frequency})
                 .with_payment_frequency(b.payment_frequency)
                 .with_payment_structure(b.payment_structure)
                 .with_currency(b.currency);
    // Each optional term reaches the builder only when it was given, so an absent one is left to
    // the builder instead of being replaced by a value chosen here.
    if (b.discount_index) m = std::move(m).with_discount_index(*b.discount_index);
    if (b.calendar) m = std::move(m).with_calendar(*b.calendar);
    if (b.business_day_convention) m = std::move(m).with_business_day_convention(*b.business_day_convention);
    if (b.date_generation_rule) m = std::move(m).with_date_generation_rule(*b.date_generation_rule);
    // Tests whether a value is present, not whether it is true: an explicit false is still passed
    // on.
    if (b.end_of_month) m = std::move(m).with_end_of_month(*b.end_of_month);
    if (b.first_coupon_date) m = std::move(m).with_first_coupon_date(*b.first_coupon_date);
    auto bond = errors::unwrap(m.build());
    // Both callers dereference trade.pricing_anchor straight after this function returns, and this
    // check is what makes that valid. They must therefore build the bond before they touch the
    // anchor.
    if (!trade.pricing_anchor) termargs::raise_missing_bond_anchor(b.identifier, false);
    return bond;
}

// The trade is built before the discount policy is fetched, so a fault in the bond's terms is
// reported ahead of one in the context. The swaption's evaluator works the other way round, pricer
// first.
nb::object evaluate_fixed_rate_bond(const pricing::dispatch::Call& call) {
    auto trade = pricing::dispatch::built_trade<engine::fixedratebond::FixedRateBondTrade<ad::dual::Dual>>(
        call, [&] {
            // Extracted inside the lambda because nothing outside it needs the terms, so the work
            // is done only if built_trade runs the callable.
            auto terms = products::extract<FixedRateBondTerms>(call.instrument);
            // Checks the notional that will really be used. With 5,000,000 on the trade and NaN on
            // the bond, the 5,000,000 is tested and the bond's own figure is ignored, as it is in
            // build_trade_dual.
            products::require_finite(terms->identifier, {{"notional", call.trade.notional.value_or(terms->notional)},
                                                         {"rate", terms->rate}});
            return build_trade_dual(*terms, call.trade);
        });
    // The pricer takes ownership of its policy through the unique_ptr. claims_spread asks for its
    // policy with the same arguments; the two calls must stay alike, or the claims' spread would
    // belong to another valuation than this one.
    pricers::fixedincome::bondpricer::BondPricer pricer(std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        pricing::dispatch::bond_discount_policy(call.context, true)));
    return pricing::dispatch::finish(pricers::fixedincome::bondpricer::evaluate_bond(pricer, *trade, call.requests, call.view));
}

// Runs once, from the static in type_object, and returns the handle that is kept there.
nb::handle register_bond() {
    // The signature before the -- marker is plain text that CPython shows to users; a change to
    // the arguments below has to be repeated here.
    auto c = products::define_class<FixedRateBondTerms>(
        "FixedRateBond",
        "FixedRateBond(identifier, start_date, maturity_date, notional, rate, currency, discount_index=None, "
        "day_counter=None, compounding=None, rate_frequency=None, payment_frequency=None, payment_structure=None, "
        "calendar=None, business_day_convention=None, date_generation_rule=None, end_of_month=None, "
        "first_coupon_date=None)\n--\n\n"
        "A fixed-rate bullet (or amortizing) bond.");
    // None is let through for the required arguments too, so the converters raise the error and
    // not nanobind's overload matching.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                      nb::handle rate, nb::handle currency, nb::handle discount_index, nb::handle day_counter,
                      nb::handle compounding, nb::handle rate_frequency, nb::handle payment_frequency,
                      nb::handle payment_structure, nb::handle calendar, nb::handle business_day_convention,
                      nb::handle date_generation_rule, nb::handle end_of_month, nb::handle first_coupon_date) {
              // Begins with the struct's defaults. For terms with a default, such as the day
              // counter, None keeps it; for the optional ones, such as the calendar, None leaves
              // them empty.
              FixedRateBondTerms b;
              b.identifier = products::identifier_arg(identifier);
              // The conversions run in this order, so with several bad arguments the first one
              // converted is reported. No range or date-order check follows them here; an
              // evaluation tests for finite numbers and the builder has its own errors.
              b.notional = products::required_float(notional, "notional");
              b.rate = products::required_float(rate, "rate");
              // Kept as an optional, so that not given stays distinct from False until the builder
              // is set up.
              b.end_of_month = products::optional_bool(end_of_month, "end_of_month");
              b.start_date = conversion::extract_date(start_date, "start_date");
              b.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              b.currency = conversion::extract_currency(currency);
              if (!discount_index.is_none()) b.discount_index = conversion::extract_market_index(discount_index);
              if (!day_counter.is_none()) b.day_counter = conversion::extract_day_counter(day_counter);
              if (!compounding.is_none()) b.compounding = conversion::extract_compounding(compounding);
              if (!rate_frequency.is_none()) b.rate_frequency = conversion::extract_frequency(rate_frequency);
              if (!payment_frequency.is_none()) b.payment_frequency = conversion::extract_frequency(payment_frequency);
              if (!payment_structure.is_none())
                  b.payment_structure = conversion::extract_payment_structure(payment_structure);
              if (!calendar.is_none()) b.calendar = conversion::extract_calendar(calendar);
              if (!business_day_convention.is_none())
                  b.business_day_convention = conversion::extract_business_day_convention(business_day_convention);
              if (!date_generation_rule.is_none())
                  b.date_generation_rule = conversion::extract_date_generation_rule(date_generation_rule);
              if (!first_coupon_date.is_none()) b.first_coupon_date = conversion::extract_date(first_coupon_date, "first_coupon_date");
              // Moves the terms into the Python object; b must not be read after this.
              return products::make(std::move(b));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("notional").none(), nb::arg("rate").none(), nb::arg("currency").none(),
          nb::arg("discount_index").none() = nb::none(), nb::arg("day_counter").none() = nb::none(),
          nb::arg("compounding").none() = nb::none(), nb::arg("rate_frequency").none() = nb::none(),
          nb::arg("payment_frequency").none() = nb::none(), nb::arg("payment_structure").none() = nb::none(),
          nb::arg("calendar").none() = nb::none(), nb::arg("business_day_convention").none() = nb::none(),
          nb::arg("date_generation_rule").none() = nb::none(), nb::arg("end_of_month").none() = nb::none(),
          nb::arg("first_coupon_date").none() = nb::none());
    using T = FixedRateBondTerms;
    // Each attribute has the name of its constructor keyword, which lets the values read from one
    // bond be matched to the arguments for another.
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "start_date", &T::start_date, true);
    products::getter(c, "maturity_date", &T::maturity_date, true);
    products::getter(c, "notional", &T::notional, true);
    products::getter(c, "rate", &T::rate, true);
    products::getter(c, "currency", &T::currency, true);
    products::getter(c, "discount_index", &T::discount_index, true);
    products::getter(c, "day_counter", &T::day_counter, true);
    products::getter(c, "compounding", &T::compounding, true);
    products::getter(c, "rate_frequency", &T::rate_frequency, true);
    products::getter(c, "payment_frequency", &T::payment_frequency, true);
    products::getter(c, "payment_structure", &T::payment_structure, true);
    products::getter(c, "calendar", &T::calendar, true);
    products::getter(c, "business_day_convention", &T::business_day_convention, true);
    products::getter(c, "date_generation_rule", &T::date_generation_rule, true);
    products::getter(c, "end_of_month", &T::end_of_month, true);
    products::getter(c, "first_coupon_date", &T::first_coupon_date, true);
    return products::finish_class(c, "Serializes bond contract terms for constructor round trips.");
}

}  // namespace

// The class is registered on first use and the handle reused from then on, so every caller sees
// the same Python type.
nb::handle type_object() {
    static nb::handle type = register_bond();
    return type;
}

engine::fixedratebond::FixedRateBondTrade<ad::dual::Dual> build_trade_dual(const FixedRateBondTerms& terms,
                                                                          const pricing::extension::PyTrade& trade) {
    // The trade's notional wins whenever it is present, even at 0.0, because value_or looks at
    // presence only. With 1,000,000 on the bond, a trade of 2,000,000 gives 2,000,000, and a trade
    // without one gives 1,000,000.
    const double notional = trade.notional.value_or(terms.notional);
    engine::fixedratebond::FixedRateBondTrade<ad::dual::Dual> t;
    // The bond is built on the full notional and t.notional below gets the same number; the
    // swaption differs, being built on a unit. Keep the two equal when changing either.
    t.bond = build_bond<ad::dual::Dual>(terms, trade, notional);
    // Valid only after build_bond, which raises when the anchor is missing.
    t.pricing_anchor = *trade.pricing_anchor;
    t.notional = notional;
    t.trade_date = trade.trade_date;
    t.settlement_date = trade.settlement_date;
    t.side = trade.side;
    t.spread_day_counter = trade.spread_day_counter;
    return t;
}

// Follows build_trade_dual step by step on double in place of dual numbers, since no derivatives
// are carried here. A change to how the notional or the anchor is settled belongs in both.
std::vector<::marivel::xva::contigentclaim::ContingentClaim> claims(const FixedRateBondTerms& terms,
                                                                    const pricing::extension::PyTrade& trade) {
    const double notional = trade.notional.value_or(terms.notional);
    engine::fixedratebond::FixedRateBondTrade<double> t;
    t.bond = build_bond<double>(terms, trade, notional);
    t.pricing_anchor = *trade.pricing_anchor;
    t.notional = notional;
    t.trade_date = trade.trade_date;
    t.settlement_date = trade.settlement_date;
    // The spread day counter is not copied in this version; claims_spread goes through
    // build_trade_dual, which does copy it.
    t.side = trade.side;
    // A failed conversion comes back as an error value, and unwrap turns it into a raised one.
    return errors::unwrap(::marivel::xva::makecontigentclaim::into_contingent_claims(t, terms.identifier));
}

// Rebuilds the dual trade, fetches the policy that evaluation uses, and solves for the spread over
// discount_index. Because the trade comes from build_trade_dual, a builder error or a missing
// anchor is raised here before any market data is read.
std::optional<::marivel::xva::contigentclaim::DiscountSpread> claims_spread(
    nb::handle instrument, const pricing::extension::PyTrade& trade, const pricing::context::PyContext& context,
    const core::marketdatahandling::marketview::MarketView& view,
    const indices::marketindex::MarketIndex& discount_index) {
    // Despite its name this is the whole trade, with anchor, side and dates, not just the bond.
    // The extracted terms are a temporary that lives until the end of this statement, long enough
    // for the build.
    const auto bond = build_trade_dual(*products::extract<FixedRateBondTerms>(instrument), trade);
    // Valued as the dispatch row values it: on the curve its fixed-income policy picks.
    const core::collateral::FixedIncomeDiscountPolicy pricing = pricing::dispatch::bond_discount_policy(context, true);
    // Both the pricing policy and discount_index are needed, as the curve that values the bond may
    // not be the one the claims are discounted on. On failure the error is wrapped with the bond's
    // identifier and put back in the same variable, so the unwrap below raises the fuller message.
    auto spread = ::marivel::xva::anchoredspread::anchored_spread(bond, pricing, view, discount_index);
    if (!spread)
        spread = std::move(spread).error().context(
            format("resolving the pricing anchor of bond trade '{}'", bond.identifier()));
    return errors::unwrap(std::move(spread));
}

MARIVEL_REGISTER_CLASS(FixedRateBond, type_object);
// Links the class to its evaluator for dispatch; claims and claims_spread are not part of the row
// and are reached through the header.
MARIVEL_DISPATCH_ROW(6, &type_object, &evaluate_fixed_rate_bond);

}  // namespace marivel::python::products::fixedratebond
