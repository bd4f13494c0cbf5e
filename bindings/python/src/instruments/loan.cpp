// Loan: the product class, its trade bridge and its row of the evaluation dispatch.
#include "instruments/loan.hpp"
#include "common/namedargs.hpp"

#include <nanobind/stl/string.h>

#include <climits>
#include <cmath>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "ad/tape.hpp"
#include "common/dataframe.hpp"
#include "common/interrupt.hpp"
#include "core/pricerconfiguration.hpp"
#include "instruments/coupons.hpp"
#include "instruments/loanterms.hpp"
#include "instruments/products.hpp"
#include "instruments/termargs.hpp"
#include "pricers/fixedincome/loanpricer.hpp"
#include "pricing/context.hpp"
#include "pricing/dispatch.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"

namespace marivel::python::products::loan {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace ser = utils::serialization;
using ::marivel::ad::dual::Dual;
using ::marivel::instruments::cashflows::cashflowtype::CashflowType;

namespace {

// Raised by make_terms when no context was passed and the maker still lacks its first rate, so the
// text lists the ways to supply one.
constexpr const char* kUnresolved =
    "Loan needs an initial floating coupon observation for amortization. Supply amortization_rate, set the first "
    "coupon fixing, or use MakeLoan(...).build_using(context) with an active PricingContext";
// Raised when the context argument has the right type but has not been initialized, which is
// checked before its market view is asked for.
constexpr const char* kNotInitialized =
    "PricingContext is not initialized; use it inside a `with` block or call initialize() first";

// The maker's refusal of the loan's dates or principal says which of them is at fault and what it takes.
template <class Built>
Result<Built> told_loan_terms(Result<Built> built, const ::marivel::time::date::Date& start,
                              const ::marivel::time::date::Date& maturity, double notional) {
    // The cause is recognised by the exact wording of the innermost engine error. If that wording
    // changes, the error still reaches the user, but without the explanation added here.
    if (!built && built.error().innermost().detail() == "MakeLoan dates must not be empty") {
        std::vector<std::string_view> held;
        // A default-constructed Date is the null date. Both dates are tested, so the message can
        // name one ("start_date is ...") or both ("start_date and maturity_date are ...").
        if (start == ::marivel::time::date::Date()) held.push_back("start_date");
        if (maturity == ::marivel::time::date::Date()) held.push_back("maturity_date");
        // With neither date null there is nothing to explain, and the engine's error goes on
        // unchanged.
        if (held.empty()) return built;
        return std::move(built).error().context(
            format("{} {} {}, the null date, which stands for no date: give the date itself",
                   held.size() == 1 ? std::string(held[0]) : format("{} and {}", held[0], held[1]),
                   held.size() == 1 ? "is" : "are", ::marivel::time::date::Date()));
    }
    // One engine message covers several faults, so the cause is worked out again from the inputs.
    // A successful build and errors with another wording pass straight through.
    if (built || built.error().innermost().detail() != "Invalid loan dates or principal") return built;
    std::string fault;
    // The tests run in order and the first fault found is the one reported. Equal dates count as a
    // fault too: a start and a maturity both on 2025-01-31 fail `start < maturity`. The identifier
    // is blamed last, by elimination, because it is not passed in; a new engine check under the
    // same message would need its own branch before it.
    if (!(start < maturity))
        fault = format("maturity_date {} is not after start_date {}: a loan runs from its start to a later maturity, "
                       "such as start_date=\"2025-01-31\", maturity_date=\"2030-01-31\"",
                       maturity, start);
    else if (!std::isfinite(notional) || !(notional > 0.0))
        fault = format("notional {} is not a positive amount: the principal is a positive number, such as 1e6 (the "
                       "Trade's side says who lends)",
                       notional);
    else
        fault = "the identifier is empty: name the loan, such as \"L1\"";
    // The explanation is added as context to the engine's error, which is moved and not replaced,
    // so the original detail stays underneath.
    return std::move(built).error().context(std::move(fault));
}

// Marked noreturn because its callers go on to use the value they have just checked, without a
// return after the call.
[[noreturn]] void argument_error(const char* name, const char* expected, nb::handle got) {
    termargs::raise_type_error(
        format("argument '{}': expected {}, got {}", name, expected, conversion::given_type_name(got.ptr())));
}

// Gives nullopt for None, so the caller can leave the maker's own default in place. Anything else
// must be a Python int within 32 bits.
std::optional<std::int32_t> optional_int32(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    // In Python bool is a subclass of int, so True would pass PyLong_Check and be read as 1; it is
    // refused explicitly.
    if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr())) argument_error(name, "int", obj);
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // -1 is both a legitimate value and the error return, so only a pending Python exception tells
    // them apart. That exception is cleared before the argument error is raised in its place.
    if (x == -1 && PyErr_Occurred()) {
        errors::discard_error();
        argument_error(name, "int", obj);
    }
    // Two ranges are covered here. An int too big for long long sets `overflow` without raising,
    // and one such as 3000000000 fits long long but exceeds INT32_MAX, 2147483647. Both must be
    // caught before the narrowing cast below.
    if (overflow || x < INT32_MIN || x > INT32_MAX) argument_error(name, "32-bit int", obj);
    return static_cast<std::int32_t>(x);
}

// Turns a value into its dict form or raises the engine's error as a Python exception, so callers
// always have a usable JSON value.
template <class T>
nlohmann::json json_of(const T& value) {
    auto j = utils::serialization::to_dict_json(value);
    if (!j) errors::raise(conversion::mv_err(j.error()));
    return std::move(*j);
}

// Written by loanterms, where these large forms are compiled once.
nlohmann::json json_of(const loanterms::Repayment& value) { return loanterms::json_form(value); }
// For an equally good match a plain function is preferred over a template, so optional_json
// reaches these two overloads for repayment and prepayment and the generic template for the other
// types. They must stay declared above optional_json.
nlohmann::json json_of(const loanterms::Prepayment& value) { return loanterms::json_form(value); }

// An unset value becomes an explicit null, so the dict has the same keys whichever optional
// arguments were given.
template <class T>
nlohmann::json optional_json(const std::optional<T>& value) {
    return value ? json_of(*value) : nlohmann::json(nullptr);
}

// A non-finite number stays the float it is in the dict form, so from_dict reads it back.
nlohmann::json number(double x) { return nlohmann::json(x); }
nlohmann::json optional_number(const std::optional<double>& x) { return x ? number(*x) : nlohmann::json(nullptr); }

// Recording stays off while a loan is built: its coupon templates and any market observation must not land
// on the thread's tape, whose next valuation rewinds it.
struct NoRecording {
    // Only the constructor acts. There is no destructor, so leaving the scope does not turn
    // recording on again.
    NoRecording() { ad::tape::stop_recording_fwd(); }
};

// Works in four stages: convert every Python argument, write the dict form, fill the maker and
// build the loan, then put the rate actually used back into the dict and the maker. Any failure
// raises before a LoanTerms is returned, so a half-built one never reaches Python.
LoanTerms make_terms(nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                     nb::handle coupon_list, nb::handle currency, nb::handle repayment, nb::handle payment_frequency,
                     nb::handle fixing_frequency, nb::handle prepayment, nb::handle credit_index, nb::handle recovery,
                     nb::handle fixing_lag, nb::handle index_tenor, nb::handle calendar,
                     nb::handle business_day_convention, nb::handle amortization_rate, nb::handle context) {
    using namespace ::marivel::time;
    LoanTerms t;
    t.identifier = products::identifier_arg(identifier);
    t.notional = products::required_float(notional, "notional");
    const std::optional<double> recovery_value = products::optional_float(recovery, "recovery");
    const std::optional<std::int32_t> lag = optional_int32(fixing_lag, "fixing_lag");
    const std::optional<double> rate = products::optional_float(amortization_rate, "amortization_rate");
    // Declared at function level so that the borrow lasts until the build at the end has finished:
    // the market view used there is taken from the borrowed context.
    std::optional<pricing::context::ReadBorrow> borrow;
    if (!context.is_none()) {
        // The type is checked before borrowing, so a wrong object gives an argument error that
        // names `context`.
        if (!pricing::context::held_context(context)) argument_error("context", "PricingContext", context);
        borrow.emplace(context);
    }

    auto coupons = coupons::definition_list_from_py(coupon_list, "Loan.coupons");
    const date::Date start = conversion::extract_date(start_date, "start_date");
    const date::Date maturity = conversion::extract_date(maturity_date, "maturity_date");
    t.currency = conversion::extract_currency(currency);
    // From here on None leaves the optional unset. That has two effects later: the dict records
    // null, and the matching maker setter is not called.
    std::optional<loanterms::Repayment> repay;
    if (!repayment.is_none()) repay = loanterms::extract_repayment(repayment);
    std::optional<enums::Frequency> pay_freq, fix_freq;
    if (!payment_frequency.is_none()) pay_freq = conversion::extract_frequency(payment_frequency);
    if (!fixing_frequency.is_none()) fix_freq = conversion::extract_frequency(fixing_frequency);
    std::optional<loanterms::Prepayment> prepay;
    if (!prepayment.is_none()) prepay = loanterms::extract_prepayment(prepayment);
    std::optional<indices::marketindex::MarketIndex> credit;
    if (!credit_index.is_none()) credit = conversion::extract_market_index(credit_index);
    std::optional<period::Period> tenor;
    if (!index_tenor.is_none()) tenor = conversion::extract_period(index_tenor, "index_tenor");
    std::optional<calendar::Calendar> cal;
    if (!calendar.is_none()) cal = conversion::extract_calendar(calendar);
    std::optional<enums::BusinessDayConvention> bdc;
    if (!business_day_convention.is_none())
        bdc = conversion::extract_business_day_convention(business_day_convention);

    // Each member added before its value is made: a value made and then not added would be freed by the JSON
    // library's destructor, which allocates (the terms free their dict from its leaves up).
    nlohmann::json& d = t.dict;
    // The dict becomes an object before any key is set. `context` is deliberately not among the
    // keys: the dict describes the loan, and the rate a context supplied is written into it after
    // the build.
    d = nlohmann::json::object();
    // Holds the rate as given for now; it is overwritten once the loan is built and the rate it
    // uses is known.
    d["amortization_rate"] = optional_number(rate);
    ser::set_member(d, "business_day_convention", [&] { return optional_json(bdc); });
    ser::set_member(d, "calendar", [&] { return optional_json(cal); });
    ser::set_member(d, "coupons", [&] { return coupons::tagged_dict_list(coupons); });
    ser::set_member(d, "credit_index", [&] { return optional_json(credit); });
    ser::set_member(d, "currency", [&] { return json_of(t.currency); });
    ser::set_member(d, "fixing_frequency", [&] { return optional_json(fix_freq); });
    d["fixing_lag"] = lag ? nlohmann::json(*lag) : nlohmann::json(nullptr);
    d["identifier"] = t.identifier;
    ser::set_member(d, "index_tenor", [&] { return optional_json(tenor); });
    ser::set_member(d, "maturity_date", [&] { return json_of(maturity); });
    d["notional"] = number(t.notional);
    ser::set_member(d, "payment_frequency", [&] { return optional_json(pay_freq); });
    ser::set_member(d, "prepayment", [&] { return optional_json(prepay); });
    d["recovery"] = optional_number(recovery_value);
    ser::set_member(d, "repayment", [&] { return optional_json(repay); });
    ser::set_member(d, "start_date", [&] { return json_of(start); });

    // Stops a NaN or infinite notional or rate before the maker sees it, with an error that names
    // the identifier and the field. An unset rate is passed as an empty optional.
    products::require_finite(t.identifier, {{"notional", t.notional}, {"amortization_rate", rate}});
    // Must come before the conversion to Dual below, which creates the coupon templates.
    NoRecording no_recording;
    std::vector<CashflowType<Dual>> templates;
    templates.reserve(coupons.size());
    for (const auto& c : coupons) templates.push_back(::marivel::instruments::cashflows::cashflowtype::to_dual(c));
    // The required terms are set unconditionally. The optional ones follow one at a time, and only
    // when given, so that the maker's own defaults hold for the rest.
    LoanMaker m = LoanMaker()
                      .with_identifier(t.identifier)
                      .with_notional(t.notional)
                      .with_start_date(start)
                      .with_maturity_date(maturity)
                      .with_coupons(std::move(templates))
                      .with_currency(t.currency);
    // Each setter is called on the moved maker and its result assigned back, which avoids copying
    // the coupon list at every step.
    if (repay) m = std::move(m).with_repayment(*repay);
    if (pay_freq) m = std::move(m).with_payment_frequency(*pay_freq);
    if (fix_freq) m = std::move(m).with_fixing_frequency(*fix_freq);
    if (prepay) m = std::move(m).with_prepayment(*prepay);
    if (credit) m = std::move(m).with_credit_index(*credit);
    if (recovery_value) m = std::move(m).with_recovery(*recovery_value);
    if (lag) m = std::move(m).with_fixing_lag(*lag);
    if (tenor) m = std::move(m).with_index_tenor(*tenor);
    if (cal) m = std::move(m).with_calendar(*cal);
    if (bdc) m = std::move(m).with_business_day_convention(*bdc);
    // A rate given by the caller is in the maker before is_resolved is asked, so it can settle a
    // floating loan without a context.
    if (rate) m = std::move(m).with_initial_amortization_rate(*rate);

    // Without a context no market data can be read, so the maker must already have all it needs.
    // Asking is_resolved first gives the user the list of remedies instead of a failure from
    // inside the build.
    if (!borrow) {
        if (!m.is_resolved()) errors::raise(conversion::mv_err(MVError::unresolved_product(kUnresolved)));
        t.loan.emplace(errors::unwrap(told_loan_terms(m.build(), start, maturity, t.notional)));
    } else {
        // A reference into the borrowed context, valid only while `borrow` lives. The initialized
        // check has to precede market_view.
        const auto& c = borrow->get();
        if (!pricing::context::initialized(c)) errors::raise(errors::state_error(kNotInitialized));
        auto view = errors::unwrap(pricing::context::market_view(c));
        // Its first rate may be read from a curve built for it: Ctrl-C stops the build.
        t.loan.emplace(errors::unwrap(told_loan_terms(
            common::interrupt::interruptible([&] { return m.build_using(view); }), start, maturity, t.notional)));
    }
    // The loan reports the rate its schedule was built with, wherever it came from. If
    // amortization_rate was None and the context gave 0.043, the dict now says 0.043 and the maker
    // holds 0.043, so building again from either one needs no context and does not pick up a later
    // market rate.
    if (auto used = t.loan->initial_amortization_rate()) {
        d["amortization_rate"] = number(*used);
        m = std::move(m).with_initial_amortization_rate(*used);
    } else {
        // Reached when the loan reports no such rate. A rate the caller supplied is then dropped
        // from the dict, which shows what the loan uses and not what was typed.
        d["amortization_rate"] = nullptr;
    }
    // The maker is moved only here, after its last use, and is kept so that
    // build_native_loan_trade can rebuild for another notional.
    t.maker = std::move(m);
    return t;
}

// json_to_py hands over a new reference, which steal takes without adding another; a null result
// is turned into an exception first.
nb::object dict_object(const LoanTerms& t) {
    PyObject* out = conversion::json_to_py(t.dict);
    if (!out) conversion::raise_dict_conversion_failure();
    return nb::steal(out);
}

nb::object text_or_none(const std::optional<::marivel::time::date::Date>& d) {
    return d ? errors::text(d->to_string()) : nb::none();
}

// Fills four lists in step, one entry in each per distinct observation, and makes them the columns
// of the table. Every row must append to all four, or the columns would differ in length.
nb::object fixing_requests(const LoanTerms& t) {
    nb::list index, fixing, start, end;
    std::vector<std::pair<indices::marketindex::MarketIndex, ::marivel::time::date::Date>> seen;
    for (const auto& request : t.loan->coupon_observations()) {
        // A coupon with no index observation has an empty entry and gives no row.
        if (!request) continue;
        bool repeated = false;
        // Two observations are the same when both index and fixing date match. If two coupons
        // share an index and fix on 2025-01-29, there is one row, carrying the start and end dates
        // of the first. The plain scan keeps reset order and needs neither ordering nor hashing of
        // the index type.
        for (const auto& [i, f] : seen) repeated = repeated || (i == request->market_index && f == request->fixing_date);
        if (repeated) continue;
        seen.emplace_back(request->market_index, request->fixing_date);
        index.append(errors::text(request->market_index.to_string()));
        fixing.append(errors::text(request->fixing_date.to_string()));
        start.append(text_or_none(request->start_date));
        end.append(text_or_none(request->end_date));
    }
    return conversion::dataframe({{"market_index", index}, {"fixing_date", fixing}, {"start_date", start},
                                  {"end_date", end}});
}

// Only reached when the ordinary lookup failed: the dict form's entries, then the AttributeError.
nb::object dict_attribute(nb::handle self, nb::handle name) {
    // Makes construction parameters readable as attributes. They come back in their JSON form, so
    // `loan.maturity_date` gives the dict's value, while `notional` and `currency` have properties
    // of their own and are normally found before this is tried.
    const LoanTerms& t = products::terms_of<LoanTerms>(self);
    // Named as getattr() names it; the name is formatted below as a text.
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%s'", Py_TYPE(name.ptr())->tp_name);
        throw nb::python_error();
    }
    const std::string key = conversion::text_arg(name);
    // A key whose value is null is still found, so an optional argument that was not given reads
    // as None and does not raise.
    if (auto it = t.dict.find(key); it != t.dict.end()) {
        PyObject* out = conversion::json_to_py(*it);
        if (!out) conversion::raise_dict_conversion_failure();
        return nb::steal(out);
    }
    // `%U` requires a Python str, which the check at the top guarantees.
    nb::object text = nb::steal(PyUnicode_FromFormat("Loan has no attribute '%U'", name.ptr()));
    if (!text) throw nb::python_error();
    errors::raise(errors::owned(PyObject_CallOneArg(PyExc_AttributeError, text.ptr())));
}

// Prices one loan for the dispatcher: build the engine trade from the terms, set up the pricer
// from the context, evaluate the requests against the call's market view and hand the result to
// the common finish step.
nb::object evaluate_loan(const pricing::dispatch::Call& call) {
    using core::pricerconfiguration::InstrumentType;
    using ::marivel::pricers::fixedincome::loanpricer::LoanPricer;
    auto terms = products::extract<LoanTerms>(call.instrument);
    // The trade holds its own loan, copied or rebuilt, so the valuation works apart from the
    // stored terms.
    auto trade = build_native_loan_trade(*terms, call.trade);
    // A configuration set for loans in the context takes precedence; without one the pricer is
    // default-constructed.
    auto configuration = pricing::context::engine(call.context).pricer_configuration(InstrumentType::Loan);
    LoanPricer pricer = configuration ? errors::unwrap(LoanPricer::from_configuration(*configuration)) : LoanPricer();
    // Set after the pricer is made, so it applies with and without a configuration. The pricer
    // takes ownership through the unique_ptr.
    pricer.set_discount_policy(std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        pricing::dispatch::build_loan_discount_policy(call.context)));
    auto results = pricer.evaluate(trade, call.requests, call.view);
    // A stopped valuation of a long loan does not wait for its copy of the loan to be freed.
    if (!results) utils::cancellation::release_after_stop(trade);
    return pricing::dispatch::finish(std::move(results));
}

// Defines the Python class and is run once, through type_object.
nb::handle register_loan() {
    auto c = products::define_class<LoanTerms>(
        "Loan",
        "Loan(identifier, start_date, maturity_date, notional, coupons, currency, repayment=None, "
        "payment_frequency=None, fixing_frequency=None, prepayment=None, credit_index=None, recovery=None, "
        "fixing_lag=None, index_tenor=None, calendar=None, business_day_convention=None, amortization_rate=None, "
        "context=None)\n--\n\n"
        "An amortising loan with positional coupons, built at construction.\n\n"
        "The contractual principal schedule is fixed when the loan is built. A floating amortising loan needs\n"
        "one initial rate for it: amortization_rate, the first coupon's fixing, or an initialised context.\n\n"
        "Guide: docs/guide/markets.md.");
    // nb::new_ binds a factory as `__new__`, so the object is complete as soon as it exists. Every
    // argument allows None, the required ones too, so that make_terms receives it and can raise an
    // error of its own instead of nanobind's overload message.
    c.def(nb::new_([](nb::handle identifier, nb::handle start_date, nb::handle maturity_date, nb::handle notional,
                      nb::handle coupon_list, nb::handle currency, nb::handle repayment, nb::handle payment_frequency,
                      nb::handle fixing_frequency, nb::handle prepayment, nb::handle credit_index,
                      nb::handle recovery, nb::handle fixing_lag, nb::handle index_tenor, nb::handle calendar,
                      nb::handle business_day_convention, nb::handle amortization_rate, nb::handle context) {
              return products::make(make_terms(identifier, start_date, maturity_date, notional, coupon_list, currency,
                                               repayment, payment_frequency, fixing_frequency, prepayment,
                                               credit_index, recovery, fixing_lag, index_tenor, calendar,
                                               business_day_convention, amortization_rate, context));
          }),
          nb::arg("identifier").none(), nb::arg("start_date").none(), nb::arg("maturity_date").none(),
          nb::arg("notional").none(), nb::arg("coupons").none(), nb::arg("currency").none(),
          nb::arg("repayment").none() = nb::none(), nb::arg("payment_frequency").none() = nb::none(),
          nb::arg("fixing_frequency").none() = nb::none(), nb::arg("prepayment").none() = nb::none(),
          nb::arg("credit_index").none() = nb::none(), nb::arg("recovery").none() = nb::none(),
          nb::arg("fixing_lag").none() = nb::none(), nb::arg("index_tenor").none() = nb::none(),
          nb::arg("calendar").none() = nb::none(), nb::arg("business_day_convention").none() = nb::none(),
          nb::arg("amortization_rate").none() = nb::none(), nb::arg("context").none() = nb::none());
    c.def_prop_ro("notional", [](nb::handle self) { return products::terms_of<LoanTerms>(self).notional; },
                  "Original principal advanced under the contract.");
    // Gives the native currency object, whereas the dict form of the same term holds its JSON
    // value.
    c.def_prop_ro("currency", [](nb::handle self) { return products::term_object(products::terms_of<LoanTerms>(self).currency); },
                  "Native payment currency.");
    c.def("coupon_fixing_requests", [](nb::handle self) { return fixing_requests(products::terms_of<LoanTerms>(self)); },
          "The distinct index observations of the loan's coupon resets, in reset order, as a DataFrame.");
    c.def("__getattr__", &dict_attribute);
    // dict_object is passed in as the source of the class's dict form.
    return products::finish_class(c, &dict_object,
                                  "Returns JSON-compatible construction parameters for ``from_dict()``.");
}

}  // namespace

// The local static registers the class at the first call, and later calls return the same handle.
nb::handle type_object() {
    static nb::handle type = register_loan();
    return type;
}

// Joins the loan with the trade's date and side. For a loan of 1e6, a Trade with no notional or
// with 1e6 gets a copy of the stored loan, while one with 2e6 gets a loan rebuilt at 2e6. The
// terms are const, so the stored loan and maker stay as they were.
EngineLoanTrade build_native_loan_trade(const LoanTerms& terms, const pricing::extension::PyTrade& trade) {
    // The comparison is exact, so the smallest difference in notional causes a rebuild. An invalid
    // notional fails in that build and raises the engine's error.
    if (trade.notional && *trade.notional != terms.loan->notional()) {
        // The stored maker keeps the amortisation rate of the first build, so the schedule's rate is kept.
        EngineLoan rebuilt = errors::unwrap(terms.maker.with_notional(*trade.notional).build());
        return EngineLoanTrade{std::move(rebuilt), trade.trade_date, trade.side};
    }
    return EngineLoanTrade{*terms.loan, trade.trade_date, trade.side};
}

MARIVEL_REGISTER_CLASS(Loan, type_object);
// Ties the Loan class to its evaluator; the type is given as a function, so the row itself need
// not hold a registered class.
MARIVEL_DISPATCH_ROW(1, &type_object, &evaluate_loan);

}  // namespace marivel::python::products::loan
