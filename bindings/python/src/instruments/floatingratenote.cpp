// FloatingRateNote and FixedRateDeposit: the product classes, their bridges and their rows of the evaluation
// dispatch.
#include "instruments/floatingratenote.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include "instruments/fixedincome/makefixedratedeposit.hpp"
#include "instruments/fixedincome/makefloatingratenote.hpp"
#include "instruments/products.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricing/dispatch.hpp"
#include "xva/claims.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::python::products::floatingratenote {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace engine = ::marivel::instruments::fixedincome;

namespace {

// Shared by both register functions, so the two classes show the same text wherever finish_class
// uses it.
constexpr const char* kToDictDoc = "Returns JSON-compatible constructor fields.";

// Templated on the number type so that pricing and XVA share one list of builder calls:
// build_trade_dual asks for Dual and claims asks for double. Notional and side come as separate
// arguments because they belong to the trade; the caller has already chosen between the trade's
// notional and n.notional, so n.notional must not be read here. A failed build is raised by
// unwrap.
template <class T>
engine::floatingratenote::FloatingRateNote<T> build_note(const FloatingRateNoteTerms& n, double notional,
                                                         core::trade::Side side) {
    return errors::unwrap(engine::makefloatingratenote::MakeFloatingRateNote<T>()
                              .with_identifier(n.identifier)
                              .with_notional(notional)
                              .with_spread(n.spread)
                              .with_start_date(n.start_date)
                              .with_maturity_date(n.maturity_date)
                              .with_forward_index(n.forward_index)
                              .with_payment_frequency(n.payment_frequency)
                              .with_payment_structure(n.payment_structure)
                              .with_currency(n.currency)
                              .with_side(side)
                              .build());
}

// The deposit's counterpart of build_note, again built on Dual for pricing and on double for
// claims. The caller passes the notional already resolved, so d.notional is left unread here.
template <class T>
engine::fixedratedeposit::FixedRateDeposit<T> build_deposit(const FixedRateDepositTerms& d, double notional,
                                                             core::trade::Side side) {
    // The builder is kept in a variable, not unwrapped in one chain as in build_note, because one
    // setter below is called only on a condition.
    auto m = engine::makefixedratedeposit::MakeFixedRateDeposit<T>()
                 .with_identifier(d.identifier)
                 .with_notional(notional)
                 .with_rate(d.rate)
                 .with_rate_definition({d.day_counter, d.compounding, d.rate_frequency})
                 .with_start_date(d.start_date)
                 .with_maturity_date(d.maturity_date)
                 .with_currency(d.currency)
                 .with_side(side);
    // An absent discount index means the setter is never called, so the builder itself decides
    // what a deposit without one means. The setter is called on the moved builder and its result
    // is assigned back; dropping the assignment would leave m in a moved-from state before build.
    if (d.discount_index) m = std::move(m).with_discount_index(*d.discount_index);
    return errors::unwrap(m.build());
}

// Checks the notional that will really be used: with 1,000,000 in the terms and 2,500,000 on the
// trade, 2,500,000 is tested and the terms' figure is not looked at. This must follow the same
// value_or rule as build_trade_dual, or the number checked and the number priced would differ.
void require_finite(const FloatingRateNoteTerms& n, const pricing::extension::PyTrade& trade) {
    products::require_finite(n.identifier, {{"notional", trade.notional.value_or(n.notional)}, {"spread", n.spread}});
}

// Same rule for the notional as the note's overload, with the fixed rate tested in place of the
// spread.
void require_finite(const FixedRateDepositTerms& d, const pricing::extension::PyTrade& trade) {
    products::require_finite(d.identifier, {{"notional", trade.notional.value_or(d.notional)}, {"rate", d.rate}});
}

// One evaluation body for both products, each of which has a single leg. Terms picks the
// require_finite and build_trade_dual overloads at compile time, so another product could reuse
// this by supplying that pair of overloads and its own dispatch row.
template <class Terms>
nb::object evaluate_single_leg(const pricing::dispatch::Call& call) {
    auto terms = products::extract<Terms>(call.instrument);
    // Runs before the engine trade is built, so a non-finite input is reported under the
    // instrument's identifier before the builder sees it.
    require_finite(*terms, call.trade);
    // The trade carries dual numbers; a builder error is raised here, before a pricer exists.
    auto trade = build_trade_dual(*terms, call.trade);
    pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer pricer;
    // The policy is taken from this call's context and has to be set before evaluate. The pricer
    // is a local that owns it through the unique_ptr, so nothing carries over from one call to the
    // next.
    pricer.set_discount_policy(std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        pricing::dispatch::bond_discount_policy(call.context, true)));
    return pricing::dispatch::finish(pricer.evaluate(trade, call.requests, call.view));
}

// A required argument defaulted to the marker that lets the constructor name what is missing; help() shows
// "<required>" in its place rather than the marker object's address.
auto required(const char* name) { return nb::arg(name).none().sig("<required>") = products::omitted(); }

// Defines the Python class, its constructor, getters and the methods finish_class adds. It is
// reached through note_type_object, whose static keeps it to one successful run; calling it
// directly would define the class again.
nb::handle register_note() {
    auto c = products::define_class<FloatingRateNoteTerms>(
        "FloatingRateNote",
        "FloatingRateNote(identifier, start_date, maturity_date, notional, spread, currency, forward_index, "
        "payment_frequency=None, payment_structure=None)\n--\n\n"
        "A floating-rate note.");
    // nb::new_ makes this lambda the class's __new__. The parameters are raw handles so that the
    // conversions below, not nanobind's overload matching, decide what is accepted and can name
    // the argument at fault. Their order must match the nb::arg list after the lambda.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                      nb::handle spread, nb::handle currency, nb::handle forward_index, nb::handle payment_frequency,
                      nb::handle payment_structure) {
              // The spread is easily left out: the currency would then stand in its place.
              std::string hint;
              // Identity with the marker means the argument was not passed at all. In
              // FloatingRateNote("N1", start, end, 1e6, "USD", index) the string "USD" lands in
              // spread, index lands in currency and forward_index is the one left out; the second
              // branch then builds a hint quoting 'USD' as standing in the spread's place.
              if (spread.is(products::omitted()))
                  hint = "; the spread over the index is a number, such as 0.0 or 0.001 for 10 basis points";
              else if (PyUnicode_Check(spread.ptr()))
                  hint = format("; '{}' stands where the spread goes: the spread over the index, a number such as 0.0 "
                                "or 0.001 for 10 basis points, comes before the currency",
                                conversion::text_arg(spread));
              // Must come before the conversions: an omitted argument still holds the marker
              // object, and a converter would complain about its type instead of saying which
              // argument is missing.
              products::require_given(
                  "FloatingRateNote(identifier, start_date, maturity_date, notional, spread, currency, forward_index, "
                  "payment_frequency=None, payment_structure=None)",
                  {{"identifier", identifier}, {"start_date", start_date}, {"maturity_date", maturity_date},
                   {"notional", notional}, {"spread", spread}, {"currency", currency}, {"forward_index", forward_index}},
                  hint);
              // Starts from the struct's defaults, which the two optional arguments overwrite only
              // when they are given.
              FloatingRateNoteTerms n;
              n.identifier = products::identifier_arg(identifier);
              n.notional = products::required_float(notional, "notional");
              n.spread = products::required_float(spread, "spread");
              n.start_date = conversion::extract_date(start_date, "start_date");
              n.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              n.forward_index = conversion::extract_market_index(forward_index);
              n.currency = conversion::extract_currency(currency);
              // None keeps the default of the terms struct, Quarterly; likewise the payment
              // structure below stays Bullet.
              if (!payment_frequency.is_none()) n.payment_frequency = conversion::extract_frequency(payment_frequency);
              if (!payment_structure.is_none())
                  n.payment_structure = conversion::extract_payment_structure(payment_structure);
              return products::make(std::move(n));
          }),
          required("identifier"), required("start_date"), required("maturity_date"), required("notional"),
          required("spread"), required("currency"), required("forward_index"),
          nb::arg("payment_frequency").none() = nb::none(),
          nb::arg("payment_structure").none() = nb::none());
    using T = FloatingRateNoteTerms;
    // The getter names repeat the constructor's keywords and the names listed in
    // FloatingRateNoteTerms::describe. A new term has to be added in all three places to stay
    // consistent.
    products::getter(c, "identifier", &T::identifier, false);
    products::getter(c, "start_date", &T::start_date, true);
    products::getter(c, "maturity_date", &T::maturity_date, true);
    products::getter(c, "notional", &T::notional, true);
    products::getter(c, "spread", &T::spread, true);
    products::getter(c, "currency", &T::currency, true);
    products::getter(c, "forward_index", &T::forward_index, true);
    products::getter(c, "payment_frequency", &T::payment_frequency, true);
    products::getter(c, "payment_structure", &T::payment_structure, true);
    return products::finish_class(c, kToDictDoc);
}

// Registers the deposit in the same way as register_note, and is likewise reached through the
// static in deposit_type_object.
nb::handle register_deposit() {
    auto c = products::define_class<FixedRateDepositTerms>(
        "FixedRateDeposit",
        "FixedRateDeposit(identifier, start_date, maturity_date, notional, rate, currency, discount_index=None, "
        "day_counter=None, compounding=None, rate_frequency=None)\n--\n\n"
        "A fixed-rate deposit.");
    // The required arguments here have no default, so leaving one out fails in nanobind's argument
    // matching before this lambda runs. Passing None explicitly is let through by none() and
    // reaches the converters, which see the argument by name.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                      nb::handle rate, nb::handle currency, nb::handle discount_index, nb::handle day_counter,
                      nb::handle compounding, nb::handle rate_frequency) {
              FixedRateDepositTerms d;
              d.identifier = products::identifier_arg(identifier);
              d.notional = products::required_float(notional, "notional");
              d.rate = products::required_float(rate, "rate");
              d.start_date = conversion::extract_date(start_date, "start_date");
              d.maturity_date = conversion::extract_date(maturity_date, "maturity_date");
              d.currency = conversion::extract_currency(currency);
              // None leaves discount_index empty, and build_deposit then skips its setter. For the
              // next three, None keeps the struct's defaults: Actual360, Simple and Annual.
              if (!discount_index.is_none()) d.discount_index = conversion::extract_market_index(discount_index);
              if (!day_counter.is_none()) d.day_counter = conversion::extract_day_counter(day_counter);
              if (!compounding.is_none()) d.compounding = conversion::extract_compounding(compounding);
              if (!rate_frequency.is_none()) d.rate_frequency = conversion::extract_frequency(rate_frequency);
              return products::make(std::move(d));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("notional").none(), nb::arg("rate").none(), nb::arg("currency").none(),
          nb::arg("discount_index").none() = nb::none(), nb::arg("day_counter").none() = nb::none(),
          nb::arg("compounding").none() = nb::none(), nb::arg("rate_frequency").none() = nb::none());
    using T = FixedRateDepositTerms;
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
    return products::finish_class(c, kToDictDoc);
}

}  // namespace

// The local static registers the class on the first call and returns the same handle afterwards.
// If registration throws, the static stays uninitialised and the next call tries again.
nb::handle note_type_object() {
    static nb::handle type = register_note();
    return type;
}

// Same first-call registration as note_type_object, with its own static.
nb::handle deposit_type_object() {
    static nb::handle type = register_deposit();
    return type;
}

// The notional is resolved once and given both to the note and to the trade around it, so the two
// cannot disagree: terms of 1,000,000 with a trade notional of 2,500,000 give 2,500,000 in both,
// and without a trade notional both get 1,000,000. The side is shared in the same way.
engine::floatingratenote::FloatingRateNoteTrade<ad::dual::Dual> build_trade_dual(
    const FloatingRateNoteTerms& terms, const pricing::extension::PyTrade& trade) {
    const double notional = trade.notional.value_or(terms.notional);
    return {build_note<ad::dual::Dual>(terms, notional, trade.side), notional, trade.trade_date, trade.side,
            trade.settlement_date};
}

// Follows the note's overload, except that the deposit trade takes no settlement date; one set on
// the PyTrade is not passed on.
engine::fixedratedeposit::FixedRateDepositTrade<ad::dual::Dual> build_trade_dual(
    const FixedRateDepositTerms& terms, const pricing::extension::PyTrade& trade) {
    const double notional = trade.notional.value_or(terms.notional);
    return {build_deposit<ad::dual::Dual>(terms, notional, trade.side), notional, trade.trade_date, trade.side};
}

// Builds the note on plain doubles with the same notional rule as pricing, then turns its leg into
// claims. With no settlement date on the trade, the full list is returned as it is.
Claims claims(const FloatingRateNoteTerms& terms, const pricing::extension::PyTrade& trade) {
    auto note = build_note<double>(terms, trade.notional.value_or(terms.notional), trade.side);
    // The conversion works on a list of legs, so the note's only leg is wrapped in a vector of
    // one.
    std::vector<::marivel::instruments::cashflows::leg::Leg<double>> legs{std::move(note.leg)};
    auto claims = errors::unwrap(::marivel::xva::makecontigentclaim::into_contingent_claims(legs, terms.identifier));
    // Settled as a bond: what is paid on or before the settlement date goes to the seller.
    if (!trade.settlement_date) return claims;
    return errors::unwrap(::marivel::xva::makecontigentclaim::after_settlement(std::move(claims), *trade.settlement_date,
                                                                              terms.identifier));
}

// Unlike the note's overload, this applies no settlement cut: the deposit's claims are returned in
// full even when the trade carries a settlement date.
Claims claims(const FixedRateDepositTerms& terms, const pricing::extension::PyTrade& trade) {
    auto deposit = build_deposit<double>(terms, trade.notional.value_or(terms.notional), trade.side);
    std::vector<::marivel::instruments::cashflows::leg::Leg<double>> legs{std::move(deposit.leg)};
    return errors::unwrap(::marivel::xva::makecontigentclaim::into_contingent_claims(legs, terms.identifier));
}

namespace {
// Adapts the typed claims overloads to the claims table, whose rows receive a Python handle. Terms
// must be the type behind the class named in the same row, since extract reads the instrument as
// that type.
template <class Terms>
pyxva::Claims single_leg_claims(nb::handle instrument, const pricing::extension::PyTrade& trade) {
    return claims(*products::extract<Terms>(instrument), trade);
}
}  // namespace

// The macros are given the type functions themselves, not handles, so naming a class here does not
// create it; it comes into being when the function is first called.
MARIVEL_REGISTER_CLASS(FloatingRateNote, note_type_object);
MARIVEL_REGISTER_CLASS(FixedRateDeposit, deposit_type_object);
MARIVEL_DISPATCH_ROW(8, &note_type_object, &evaluate_single_leg<FloatingRateNoteTerms>);
MARIVEL_DISPATCH_ROW(9, &deposit_type_object, &evaluate_single_leg<FixedRateDepositTerms>);
// Claims rows are numbered apart from dispatch rows: the note is 8 in the dispatch rows and 6
// here, the deposit 9 and 7.
MARIVEL_CLAIMS_ROW(6, &note_type_object, &single_leg_claims<FloatingRateNoteTerms>);
MARIVEL_CLAIMS_ROW(7, &deposit_type_object, &single_leg_claims<FixedRateDepositTerms>);

}  // namespace marivel::python::products::floatingratenote
