// MakeInstrument: a maker's product name, product class and parameter dict; build from explicit inputs or
// resolve tenors against a pricing context. The named makers are derived by the embedded template.
#include "instruments/makers.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/conversion.hpp"
#include "common/dictaccess.hpp"
#include "common/errors.hpp"
#include "instruments/coupons.hpp"
#include "instruments/loanterms.hpp"
#include "utils/stackroom.hpp"
#include "instruments/products.hpp"
#include "instruments/steppedcouponbond.hpp"
#include "indices/rateindex.hpp"
#include "instruments/termargs.hpp"
#include "lib/registry.hpp"
#include "pricing/context.hpp"
#include "time/calendar.hpp"
#include "utils/format.hpp"

namespace marivel::python::products::makers {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using time::date::Date;
using time::period::Period;
using time::calendar::Calendar;
using time::enums::BusinessDayConvention;

namespace {

constexpr const char* kNotInitialized =
    "PricingContext is not initialized; use it inside a `with` block or call initialize() first";

// The include pastes the maker definitions in as string literal text. Keeping it as an array
// rather than a pointer lets register_makers compare sizeof with strlen to find an embedded NUL.
const char kTemplate[] =
#include "python_scripts/instruments/makers.py.inc"
    ;

// The state behind one maker. make fills it once, after the keys have been checked and
// maturity_tenor renamed, and the build methods work on copies of parameters, so one maker can
// build any number of products.
struct PyMaker {
    // The name that selects the date fields and the special cases by product. For a subclass of a
    // native product it is the native name, not the subclass's own.
    std::string product_name;
    nb::object product_type;
    nb::object parameters;  // a plain dict, never handed out
    // Set when make constructs the struct, so it identifies the creating thread. maker_of compares
    // it on entry to each bound method.
    unsigned long thread = PyThread_get_thread_ident();
};

// Borrowed pointer to the registered class, null until register_maker has run; is_maker answers
// false in the meantime.
PyTypeObject* maker_type = nullptr;

// ---- product names and their date fields --------------------------------------------------------------

constexpr const char* kNativeProducts[] = {
    "Swap", "BasisSwap", "FxForward", "FixFloatCrossCurrencySwap", "CrossCurrencySwap", "FixedRateBond",
    "SteppedCouponBond", "FloatingRateNote", "FixedRateDeposit", "EquityOption", "FxOption", "CreditDefaultSwap",
    "CapFloor", "RateFutures", "CapletFloorlet", "EquityForward", "EuropeanSwaption", "Loan", "Trade",
    "ScriptedProduct"};

// One date input and the tenor that may stand in for it. The anchor says what the tenor counts
// from, and optional says whether both may be left out.
struct DateField {
    const char* date_key;
    const char* tenor_key;
    const char* anchor;  // "reference" or an earlier field's date key
    bool optional;
};

// The order of each list matters: build_using resolves it in one pass and looks each anchor up
// among the dates already found. For CapletFloorlet, payment_tenor counts from end_accrual_date,
// whose tenor counts from start_accrual_date, whose start_tenor counts from the reference date. An
// anchor placed after its user would raise a missing anchor error.
std::vector<DateField> date_fields(std::string_view name) {
    if (name == "Trade") return {{"trade_date", "trade_tenor", "reference", false}};
    if (name == "FxForward")
        return {{"delivery_date", "delivery_tenor", "reference", false},
                {"fixing_date", "fixing_tenor", "reference", true}};
    if (name == "EquityForward") return {{"delivery_date", "delivery_tenor", "reference", false}};
    if (name == "FxOption" || name == "EquityOption") return {{"expiry_date", "expiry_tenor", "reference", false}};
    if (name == "EuropeanSwaption")
        return {{"expiry_date", "expiry_tenor", "reference", false}, {"maturity_date", "tenor", "expiry_date", false}};
    if (name == "RateFutures")
        return {{"start_date", "start_tenor", "reference", false}, {"end_date", "tenor", "start_date", false}};
    if (name == "CapletFloorlet")
        return {{"start_accrual_date", "start_tenor", "reference", false},
                {"end_accrual_date", "tenor", "start_accrual_date", false},
                {"fixing_date", "fixing_tenor", "start_accrual_date", true},
                {"payment_date", "payment_tenor", "end_accrual_date", true}};
    if (name == "ScriptedProduct") return {};
    // The fallback for every name not handled above, such as Swap and Loan, and also for a class
    // that matches no native product.
    std::vector<DateField> fields = {{"start_date", "start_tenor", "reference", false},
                                     {"maturity_date", "tenor", "start_date", false}};
    if (name == "FixedRateBond" || name == "SteppedCouponBond")
        fields.push_back({"first_coupon_date", "first_coupon_tenor", "start_date", true});
    // This tenor counts from the maturity date rather than the start, so it must follow
    // maturity_date in the list. A SteppedCouponBond takes both optional coupon fields, a
    // FixedRateBond only the first.
    if (name == "SteppedCouponBond")
        fields.push_back({"next_to_last_coupon_date", "next_to_last_coupon_tenor", "maturity_date", true});
    return fields;
}

// (explicit key, tenor-list key), in the order the constructor checks them.
constexpr std::pair<const char*, const char*> kListPairs[] = {
    {"call_schedule", "call_schedule_tenors"}, {"prepayment", "prepayment_tenors"}, {"events", "event_tenors"}};

// Keys that set how tenors are turned into dates. make_product removes those the product's
// signature lacks, since passing them on would be refused as unknown keywords.
constexpr const char* kContextOnlyKeys[] = {"calendar", "business_day_convention", "end_of_month", "reference_date"};

// Walks the class and its bases in method resolution order and returns the first native name it
// meets, so a user class MySwap derived from Swap is treated as "Swap" and gets its date fields.
// With no match the class's own name is used, which leads to the fallback start and maturity
// fields.
std::string product_name_of(nb::handle product_type) {
    nb::object mro = product_type.attr("__mro__");
    for (nb::handle cls : mro) {
        nb::object name = cls.attr("__name__");
        if (!PyUnicode_Check(name.ptr())) continue;
        const std::string text = conversion::text_arg(name);
        for (const char* native : kNativeProducts)
            if (text == native) return text;
    }
    nb::object name = nb::steal(PyObject_Str(product_type.attr("__name__").ptr()));
    if (!name) throw nb::python_error();
    return conversion::text_arg(name);
}

// ---- parameter dicts ----------------------------------------------------------------------------------

nb::object owned(PyObject* made) {
    // Takes over a new reference and turns a null result into the pending Python exception.
    // Passing a borrowed reference here would release it once too often.
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

nb::object copy_value(nb::handle value);

// A new plain dict, same keys in the same order, values copied by copy_value.
nb::object copy_dict(nb::handle source) {
    nb::object out = owned(PyDict_New());
    const Py_ssize_t size = PyDict_Size(source.ptr());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(source.ptr(), &pos, &key, &value)) {
        nb::object k = nb::borrow(key), v = nb::borrow(value);  // kept while the copy runs
        nb::object copied = copy_value(v);
        // Storing a key hashes it and may compare it, which can run Python code that alters the
        // source. The size is therefore checked after each item, before PyDict_Next continues with
        // its saved position.
        if (PyDict_SetItem(out.ptr(), k.ptr(), copied.ptr()) < 0) throw nb::python_error();
        if (PyDict_Size(source.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw nb::python_error();
        }
    }
    return out;
}

// A container holding itself, or nested deeper than the interpreter allows, is a RecursionError rather than
// an overflow of the C stack.
struct RecursionGuard {
    // Both checks throw before the depth is raised, and a constructor that throws never runs its
    // destructor. The decrement and Py_LeaveRecursiveCall thus happen only for a guard that was
    // fully entered, which keeps both counts balanced.
    RecursionGuard() {
        if (!utils::stackroom::room()) [[unlikely]] {
            PyErr_SetString(PyExc_RecursionError,
                            utils::stackroom::refusal("copying maker parameters", copy_depth).c_str());
            throw nb::python_error();
        }
        if (Py_EnterRecursiveCall(" while copying maker parameters")) throw nb::python_error();
        ++copy_depth;
    }
    ~RecursionGuard() {
        --copy_depth;
        Py_LeaveRecursiveCall();
    }
    // Counted per thread, and read only for the message raised when stack room runs out.
    static inline thread_local std::size_t copy_depth = 0;
};

// Copies dicts, lists and tuples at every depth and shares everything else by reference. The
// checks accept subclasses, but the copies are plain containers, so a named tuple comes back as an
// ordinary tuple. Values that are not containers return before the guard and cost no recursion
// count.
nb::object copy_value(nb::handle value) {
    PyObject* v = value.ptr();
    if (!PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return nb::borrow(value);
    RecursionGuard guard;
    if (PyDict_Check(v)) return copy_dict(value);
    if (PyList_Check(v)) {
        nb::object out = owned(PyList_New(0));
        // The length is read again on each pass because copying an item can run Python code that
        // shortens the list. The item is held by its own reference for the same reason.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(v, i));
            if (PyList_Append(out.ptr(), copy_value(item).ptr()) < 0) throw nb::python_error();
        }
        return out;
    }
    if (PyTuple_Check(v)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(v);
        nb::object out = owned(PyTuple_New(n));
        // PyTuple_SET_ITEM takes ownership of the reference, hence the release. If a copy throws
        // midway the unfilled slots are still null, which tuple destruction accepts.
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out.ptr(), i, copy_value(PyTuple_GET_ITEM(v, i)).release().ptr());
        return out;
    }
    return nb::borrow(value);
}

// The value under key (borrowed), or nullptr when absent.
PyObject* lookup(nb::handle dict, const char* key) {
    // Uses the lookup that reports errors, so a failing key comparison is raised instead of being
    // read as an absent key. The result is borrowed from the dict: take a reference before
    // removing or replacing the entry.
    nb::object k = owned(PyUnicode_FromString(key));
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}
// True for a key whose value is None, unlike given, which treats None as absent. The checks in
// make rely on the difference.
bool has(nb::handle dict, const char* key) { return lookup(dict, key) != nullptr; }
// The value when present and not None.
nb::handle given(nb::handle dict, const char* key) {
    PyObject* v = lookup(dict, key);
    return v && v != Py_None ? nb::handle(v) : nb::handle();
}
void remove(nb::handle dict, const char* key) {
    // Deleting an absent key would raise KeyError, so presence is tested first and removal can be
    // repeated freely.
    if (has(dict, key) && PyDict_DelItemString(dict.ptr(), key) < 0) throw nb::python_error();
}
void put(nb::handle dict, const char* key, nb::handle value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) < 0) throw nb::python_error();
}

[[noreturn]] void raise_mv(MVError error) { errors::raise(errors::native(error)); }

[[noreturn]] void argument_error(const char* name, const char* expected, nb::handle got) {
    termargs::raise_type_error(
        format("argument '{}': expected {}, got {}", name, expected, conversion::given_type_name(got.ptr())));
}

const PyMaker& maker_of(nb::handle self) {
    // The entry point for every bound method, to_dict and keys included, so the thread check comes
    // before any parameter is read. The error names the object's actual Python type, which may be
    // a derived maker.
    const PyMaker& m = nb::cast<const PyMaker&>(self);
    if (m.thread != PyThread_get_thread_ident())
        errors::raise(errors::binding_error(
            format("{} objects can only be used on the thread that created them",
                   pricing::extension::python_type_name(nb::handle((PyObject*)Py_TYPE(self.ptr()))))));
    return m;
}

// ---- construction -------------------------------------------------------------------------------------

PyMaker make(nb::handle product_type, nb::handle parameters) {
    // Checks what can be known without a market, so mistakes surface when the maker is created
    // rather than at build. It works on a copy of the caller's dict, and later changes to that
    // dict's containers do not reach the maker.
    if (!PyType_Check(product_type.ptr())) argument_error("product_type", "type", product_type);
    if (!PyDict_Check(parameters.ptr())) argument_error("parameters", "dict", parameters);
    PyMaker m;
    m.product_name = product_name_of(product_type);
    nb::object p = copy_dict(parameters);

    // build_using itself puts the context into a Loan's arguments, so a maker may not carry one
    // under the same key.
    if (has(p, "context")) raise_mv(MVError::invalid_value("Supply the context to build_using, not as a maker parameter"));
    for (const auto& [explicit_key, list_key] : kListPairs)
        if (given(p, explicit_key) && has(p, list_key))
            termargs::raise_value_error(format("supply {} or {}, not both", explicit_key, list_key));
    // maturity_tenor is the other name of the tenor that ends a product; where no date takes "tenor" it stays as
    // given, and is named so in the refusal of a key the product does not take.
    const auto fields = date_fields(m.product_name);
    // Finds the date that the key "tenor" ends: maturity_date for a Swap, end_date for
    // RateFutures, end_accrual_date for CapletFloorlet. FxForward and the options have none, so
    // maturity_tenor is not renamed for them.
    const auto ended = std::find_if(fields.begin(), fields.end(),
                                    [](const DateField& f) { return std::string_view(f.tenor_key) == "tenor"; });
    if (PyObject* maturity_tenor = ended == fields.end() ? nullptr : lookup(p, "maturity_tenor")) {
        if (has(p, "tenor")) termargs::raise_value_error("supply tenor or maturity_tenor, not both");
        // An explicit end date beside maturity_tenor=None is no conflict; the None is simply moved
        // to the "tenor" key.
        if (given(p, ended->date_key) && maturity_tenor != Py_None)
            termargs::raise_value_error(format("supply {} or maturity_tenor, not both", ended->date_key));
        // The looked-up value is borrowed from the dict, so it needs its own reference before the
        // removal that could otherwise free it. After the move the rest of the code reads only
        // "tenor".
        nb::object value = nb::borrow(maturity_tenor);
        remove(p, "maturity_tenor");
        put(p, "tenor", value);
    }
    for (const DateField& f : fields) {
        nb::handle date = given(p, f.date_key), tenor = given(p, f.tenor_key);
        if (date && tenor) termargs::raise_value_error(format("supply {} or {}, not both", f.date_key, f.tenor_key));
        // A value equal to a default-constructed Date is taken as empty and refused.
        if (date && conversion::extract_date(date) == Date())
            raise_mv(MVError::invalid_value(format("{} must not be empty", f.date_key)));
        // The period is thrown away; it is read here only so that a malformed tenor raises at
        // once. build_using reads it again when it needs the value.
        if (tenor) conversion::extract_period(tenor);
    }
    m.product_type = nb::borrow(product_type);
    m.parameters = std::move(p);
    return m;
}

// ---- resolution state ---------------------------------------------------------------------------------

std::vector<std::string> unresolved_inputs(const PyMaker& m) {
    // Returns one phrase for each input that still needs a context, and an empty list when build
    // may go on. A Swap with tenor="5Y" yields "an explicit maturity_date instead of tenor".
    // is_resolved and build both use this list, so they agree on what counts as resolved.
    std::vector<std::string> out;
    const nb::handle p = m.parameters;
    for (const DateField& f : date_fields(m.product_name))
        if (given(p, f.tenor_key)) out.push_back(format("an explicit {} instead of {}", f.date_key, f.tenor_key));
    constexpr std::pair<const char*, const char*> lists[] = {
        {"events", "event_tenors"}, {"call_schedule", "call_schedule_tenors"}, {"prepayment", "prepayment_tenors"}};
    for (const auto& [explicit_key, list_key] : lists) {
        nb::handle value = given(p, list_key);
        if (!value) continue;
        const Py_ssize_t n = PyObject_Length(value.ptr());
        // An object without a length gives -1 and a pending error. The error is cleared and the
        // value counts as unresolved, because only a length of exactly zero means there is nothing
        // to convert.
        if (n < 0) errors::discard_error();
        if (n != 0) out.push_back(format("explicit {} instead of {}", explicit_key, list_key));
    }
    if (m.product_name == "Loan") {
        // A given amortization_rate, or a bullet repayment, means the loan needs no initial coupon
        // observation, so the coupons are not inspected.
        if (given(p, "amortization_rate")) return out;
        if (nb::handle repayment = given(p, "repayment"); repayment && loanterms::extract_repayment(repayment).is_bullet())
            return out;
        if (nb::handle list = given(p, "coupons")) {
            const auto defs = coupons::definition_list_from_py(list, "Loan.coupons");
            if (!defs.empty()) {
                bool unfixed = false;
                // Only the first coupon definition is examined. A floating or option coupon there
                // without a fixing needs a market observation; later definitions do not affect the
                // answer.
                if (const auto* c = defs.front().get_if<coupons::FloatingCoupon>()) unfixed = !c->fixing();
                if (const auto* c = defs.front().get_if<coupons::OptionCoupon>()) unfixed = !c->fixing;
                if (unfixed)
                    out.push_back("an initial floating coupon observation (or an explicit amortization_rate or "
                                  "first coupon fixing)");
            }
        }
    }
    return out;
}

// What the maker lacks or holds beyond the product's inputs, in place of the binding layer's list of signatures:
// "MakeSwap was not given identifier, start_date (or start_tenor), ..., which Swap needs: ...". Empty when the
// keys fit and the product refused something else.
std::string unfitting_parameters(nb::handle self, const PyMaker& m, nb::handle working) {
    const auto fit = products::key_fit(m.product_type, working);
    if (!fit || (fit->missing.empty() && fit->unknown.empty())) return {};
    const std::string maker = conversion::text_arg(nb::steal(PyType_GetName(Py_TYPE(self.ptr()))));
    const auto fields = date_fields(m.product_name);
    std::string text;
    if (!fit->missing.empty()) {
        std::string names;
        bool tenors = false;
        for (const auto& key : fit->missing) {
            names += (names.empty() ? "" : ", ") + key;
            for (const DateField& f : fields)
                if (key == f.date_key) {
                    // A missing date that can be given as a tenor is listed with that alternative,
                    // for example "start_date (or start_tenor)". The flag then adds the mention of
                    // build_using to the sentence.
                    names += format(" (or {})", f.tenor_key);
                    tenors = true;
                }
        }
        text = format("{} was not given {}, which {} needs: give each as a keyword, {}({}=...){}", maker, names,
                      m.product_name, maker, fit->missing.front(),
                      tenors ? ", a tenor in place of its date with build_using(context)" : "");
    }
    if (!fit->unknown.empty()) {
        std::string keys, inputs;
        for (const auto& k : fit->unknown) keys += (keys.empty() ? "" : ", ") + k;
        for (const auto& n : fit->names) inputs += (inputs.empty() ? "" : ", ") + n;
        // Missing and unknown keys can occur together; the two sentences are then joined by a
        // semicolon in one message.
        text += format("{}{} was given {}, which {} does not take: its inputs are {}", text.empty() ? "" : "; ", maker,
                       keys, m.product_name, inputs);
    }
    return text;
}

// Drops the context-only keys the product does not take, then makes the product. A scripted product reads
// its dict form, which refuses unknown keys, so all four go.
nb::object make_product(nb::handle self, const PyMaker& m, nb::handle working) {
    if (m.product_name == "ScriptedProduct") {
        for (const char* key : kContextOnlyKeys) remove(working, key);
        return m.product_type.attr("from_dict")(working);
    }
    // The signature's parameters form a mapping by name, so the containment test below asks
    // whether the constructor takes a keyword of that name.
    nb::object parameters = nb::module_::import_("inspect").attr("signature")(m.product_type).attr("parameters");
    for (const char* key : kContextOnlyKeys) {
        if (!has(working, key)) continue;
        const int accepted = PySequence_Contains(parameters.ptr(), nb::str(key).ptr());
        if (accepted < 0) throw nb::python_error();
        if (!accepted) remove(working, key);
    }
    nb::object none = owned(PyTuple_New(0));
    nb::object product = nb::steal(PyObject_Call(m.product_type.ptr(), none.ptr(), working.ptr()));
    if (product) return product;
    // Only a TypeError can stem from keys that do not fit the signature. Any other exception comes
    // from the product's own checks and passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    // Constructing this object takes the pending exception away from the interpreter, so
    // unfitting_parameters can call Python with no error set. If it finds nothing wrong with the
    // keys, the original exception is thrown again.
    nb::python_error refused;
    const std::string text = unfitting_parameters(self, m, working);
    if (text.empty()) throw refused;
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

// The keys that steer build_using's resolution mean nothing to build() unless the product itself takes them:
// given there they would be dropped without effect, so build() names them and where they apply.
void refuse_resolution_keys(nb::handle self, const PyMaker& m, nb::handle working) {
    // Stays invalid for a ScriptedProduct, so every steering key given to one is refused. For
    // other products a key that the constructor accepts is let through.
    nb::object parameters;
    if (m.product_name != "ScriptedProduct")
        parameters = nb::module_::import_("inspect").attr("signature")(m.product_type).attr("parameters");
    std::string unread;
    std::size_t count = 0;
    for (const char* key : kContextOnlyKeys) {
        // A key holding None is not refused; make_product removes it later if the product does not
        // take it.
        nb::handle value = given(working, key);
        if (!value) continue;
        if (parameters.is_valid()) {
            const int accepted = PySequence_Contains(parameters.ptr(), nb::str(key).ptr());
            if (accepted < 0) throw nb::python_error();
            if (accepted) continue;
        }
        unread += format("{}{}={}", unread.empty() ? "" : ", ", key, conversion::shown(value, 60));
        ++count;
    }
    if (unread.empty()) return;
    const std::string maker = conversion::text_arg(nb::steal(PyType_GetName(Py_TYPE(self.ptr()))));
    termargs::raise_type_error(format(
        "{} was given {}, which build() does not read: calendar, business_day_convention, end_of_month and "
        "reference_date steer how build_using(context) counts tenors into dates, and {} takes {}; leave {} out "
        "for build(), or give the dates as tenors and call build_using(context)",
        maker, unread, m.product_name, count == 1 ? "no such input" : "none of them", count == 1 ? "it" : "them"));
}

// Builds from explicit inputs alone. It refuses outstanding tenors first, then strips the emptied
// tenor keys from a copy, fills the dates a CapletFloorlet may omit, refuses steering keys and
// calls the product.
nb::object build(nb::handle self) {
    const PyMaker& m = maker_of(self);
    const auto unresolved = unresolved_inputs(m);
    if (!unresolved.empty()) {
        std::string joined;
        for (const auto& text : unresolved) joined += (joined.empty() ? "" : " and ") + text;
        raise_mv(MVError::unresolved_product(format(
            "{} requires {}. Supply these inputs explicitly or call maker.build_using(context) with an active "
            "PricingContext", m.product_name, joined)));
    }
    nb::object working = copy_dict(m.parameters);
    const auto fields = date_fields(m.product_name);
    // The check above has already refused any real tenor, so what is removed here can only be
    // None. The product would not know these keys.
    for (const DateField& f : fields) remove(working, f.tenor_key);
    if (m.product_name == "CapletFloorlet")
        for (const DateField& f : fields) {
            // An omitted fixing_date takes the value of start_accrual_date and an omitted
            // payment_date that of end_accrual_date, the same defaults build_using applies.
            if (!f.optional || given(working, f.date_key)) continue;
            PyObject* anchor = lookup(working, f.anchor);
            if (!anchor) raise_mv(MVError::value_not_set(f.anchor));
            put(working, f.date_key, nb::borrow(anchor));
        }
    // Only None or empty lists can be left under these keys at this point, so no schedule entry is
    // lost.
    for (const char* key : {"event_tenors", "call_schedule_tenors", "prepayment_tenors"}) remove(working, key);
    // Must run before make_product, which would drop the same keys silently.
    refuse_resolution_keys(self, m, working);
    return make_product(self, m, working);
}

// ---- resolution against a pricing context -------------------------------------------------------------

struct Steps {
    // How tenors are counted for one build_using call. The defaults are a default calendar, no
    // adjustment and no end-of-month rule; build_using overrides them from the maker's keys or by
    // product.
    Calendar calendar;
    BusinessDayConvention convention = BusinessDayConvention::Unadjusted;
    bool end_of_month = false;
    // Where a tenor counted from the null date comes from, and what to give instead.
    std::string null_anchor;

    Date advance(Date from, const Period& tenor) const {
        auto moved = calendar.advance(from, tenor.length(), tenor.units(), convention, end_of_month);
        // The longer explanation is attached only when the step failed and it started from the
        // null date. Other failures, such as an unusable tenor from a real date, are raised as
        // they are.
        if (!moved && from.is_null() && !null_anchor.empty())
            raise_mv(std::move(moved).error().context(null_anchor));
        return errors::unwrap(std::move(moved));
    }
};

nb::object date_text(Date d) { return errors::text(d.to_string()); }

// A two-element tuple, else the type error naming the list and the item's place.
std::pair<nb::handle, nb::handle> pair_item(nb::handle item, const char* list_key, std::size_t index,
                                            const char* expected) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
        errors::raise(errors::invalid_type(item, expected, format("{}[{}]", list_key, index)));
    // The handles are borrowed from the tuple, so they hold only while the caller keeps the item
    // alive.
    return {PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)};
}

template <class F>
void for_each_item(nb::handle value, F&& f) {
    // PyIter_Next returns null both at the end and on failure, so the pending error is checked
    // after the loop. Items are numbered from zero, and those numbers appear in the callers'
    // messages.
    nb::object it = owned(PyObject_GetIter(value.ptr()));
    std::size_t index = 0;
    while (PyObject* next = PyIter_Next(it.ptr())) f(nb::steal(next), index++);
    if (PyErr_Occurred()) throw nb::python_error();
}

Date start_anchor(const std::map<std::string, Date>& resolved) {
    // Call and prepayment tenors count from the start date. A product whose date fields include no
    // start_date, such as FxOption, gets this error if it is given either list.
    auto found = resolved.find("start_date");
    if (found == resolved.end()) termargs::raise_value_error("missing date anchor start_date");
    return found->second;
}

// What a required date field left without its date and its tenor takes, and where its tenor counts from.
std::string missing_date_text(nb::handle self, const DateField& f, Date reference) {
    // The wording follows the anchor. For a EuropeanSwaption without its end, the text offers
    // maturity_date or a tenor counted from "its expiry_date", while a field anchored on the
    // reference date shows that date and a "0D" or "2D" example.
    const std::string maker = conversion::text_arg(nb::steal(PyType_GetName(Py_TYPE(self.ptr()))));
    const std::string from = std::string_view(f.anchor) == "reference"
                                 ? format("the context's reference date {}, such as {}=\"0D\" for that day or \"2D\" "
                                          "two days on",
                                          reference, f.tenor_key)
                                 : format("its {}, such as {}=\"5Y\"", f.anchor, f.tenor_key);
    return format("{} was given neither {} nor {}: give {}=\"YYYY-MM-DD\", or {} counted from {}", maker, f.date_key,
                  f.tenor_key, f.date_key, f.tenor_key, from);
}

// Settles the reference date and counting rules, turns date tenors into dates in field order, then
// converts the tenor lists, and finally makes the product. The order is needed because call and
// prepayment lists count from the resolved start_date.
nb::object build_using(nb::handle self, nb::handle context) {
    const PyMaker& m = maker_of(self);
    if (!pricing::context::held_context(context)) argument_error("context", "PricingContext", context);
    nb::object working = copy_dict(m.parameters);
    const std::string& name = m.product_name;

    // Held in an optional so that it can be ended by hand before the product is constructed.
    std::optional<pricing::context::ReadBorrow> borrow;
    borrow.emplace(context);
    const auto& ctx = borrow->get();
    if (!pricing::context::initialized(ctx)) errors::raise(errors::state_error(kNotInitialized));
    // The view itself is not used; unwrapping it raises here if the context cannot supply one,
    // before any resolution starts.
    errors::unwrap(pricing::context::market_view(ctx));

    // The maker's own reference_date takes precedence over the context's evaluation date.
    const Date reference = given(working, "reference_date") ? conversion::extract_date(given(working, "reference_date"))
                                                            : pricing::context::engine(ctx).evaluation_date();
    Steps steps;
    // A null reference date is not refused yet, because a maker with only explicit dates never
    // counts from it. The text is prepared for the first tenor that does.
    if (reference.is_null())
        steps.null_anchor =
            given(working, "reference_date")
                ? format("reference_date is {}, the null date, which stands for no date: give the date tenors count "
                         "from, or leave reference_date out to count from the context's reference date {}",
                         reference, pricing::context::engine(ctx).evaluation_date())
                : format("the context's reference date is {}, the null date, which stands for no date: give its "
                         "QuoteStore the date of its quotes, or the maker a reference_date",
                         reference);
    if (nb::handle calendar = given(working, "calendar")) {
        steps.calendar = conversion::extract_calendar(calendar);
    } else if (name == "Swap" || name == "EuropeanSwaption") {
        // With no calendar given, these two products count on the calendar of their index. The
        // index is therefore required here even when all dates are explicit.
        PyObject* index = lookup(working, "market_index");
        if (!index) termargs::raise_value_error("market_index is required");
        const auto details = errors::unwrap(conversion::extract_market_index(index).rate_index_details());
        steps.calendar = details->calendar();
    }
    if (nb::handle convention = given(working, "business_day_convention"))
        steps.convention = conversion::extract_business_day_convention(convention);
    else if (name == "Swap" || name == "CapFloor" || name == "EuropeanSwaption")
        steps.convention = BusinessDayConvention::ModifiedFollowing;
    if (nb::handle eom = given(working, "end_of_month")) steps.end_of_month = *products::optional_bool(eom, "end_of_month");

    // Seeded with the reference date and extended by each resolved field. For a Swap with
    // start_tenor "2D" and tenor "5Y", the start is counted from the reference date, and the
    // maturity five years from that start, not from the reference date.
    std::map<std::string, Date> resolved = {{"reference", reference}};
    for (const DateField& f : date_fields(name)) {
        std::optional<Date> date;
        std::optional<Period> tenor;
        if (nb::handle d = given(working, f.date_key)) date = conversion::extract_date(d);
        if (nb::handle t = given(working, f.tenor_key)) tenor = conversion::extract_period(t);
        // Removed whether or not it held a value, since the product takes only the date key.
        remove(working, f.tenor_key);
        auto anchor = resolved.find(f.anchor);
        if (anchor == resolved.end()) termargs::raise_value_error(format("missing date anchor {}", f.anchor));
        Date value;
        if (date || tenor || !f.optional) {
            if (date && tenor) raise_mv(MVError::invalid_value(format("Supply {} or its tenor, not both", f.date_key)));
            if (date) {
                if (*date == Date()) raise_mv(MVError::invalid_value(format("{} must not be empty", f.date_key)));
                value = *date;
            } else if (tenor) {
                value = steps.advance(anchor->second, *tenor);
            } else {
                raise_mv(MVError::value_not_set(f.date_key).context(missing_date_text(self, f, reference)));
            }
        } else if (name == "CapletFloorlet") {
            value = anchor->second;  // fixing at the start of accrual, payment at its end
        } else {
            // An optional date with neither form given is left alone, and it is not available as
            // an anchor.
            continue;
        }
        resolved[f.date_key] = value;
        // Explicit dates pass through here too, so the product receives every resolved date as
        // text, whatever form the caller used.
        put(working, f.date_key, date_text(value));
    }

    if (PyObject* tenors = lookup(working, "call_schedule_tenors")) {
        const Date start = start_anchor(resolved);
        nb::object value = nb::borrow(tenors);
        steppedcouponbond::call_entry_type();
        nb::list entries;
        for_each_item(value, [&](nb::object item, std::size_t) {
            nb::object items;
            // A string is also a sequence, so it is excluded; otherwise "5Y" would be split into
            // two characters. A failed conversion to a list is cleared and ends in the same
            // message about the entry's shape.
            if (!PyUnicode_Check(item.ptr()) && PySequence_Check(item.ptr())) {
                items = nb::steal(PySequence_List(item.ptr()));
                if (!items) errors::discard_error();
            }
            const Py_ssize_t n = items ? PyList_GET_SIZE(items.ptr()) : 0;
            if (n != 2 && n != 3)
                termargs::raise_value_error("call entries require (tenor, strike) or (start_tenor, end_tenor, strike)");
            steppedcouponbond::CallEntry entry;
            entry.start_date = steps.advance(start, conversion::extract_period(PyList_GET_ITEM(items.ptr(), 0)));
            // The strike is the last element in both forms. ("1Y", 100.0) starts one year after
            // the start date with strike 100, while ("1Y", "2Y", 100.0) also sets an end date two
            // years after the start date.
            entry.strike = termargs::float_arg(PyList_GET_ITEM(items.ptr(), n - 1), "strike");
            if (n == 3) entry.end_date = steps.advance(start, conversion::extract_period(PyList_GET_ITEM(items.ptr(), 1)));
            // Each entry is validated before it is added, so a bad one stops the build before the
            // schedule reaches the product.
            errors::unwrap(entry.validate());
            entries.append(nb::cast(steppedcouponbond::PyCallScheduleEntry{entry}));
        });
        put(working, "call_schedule", entries);
        remove(working, "call_schedule_tenors");
    }

    if (PyObject* tenors = lookup(working, "prepayment_tenors")) {
        const Date start = start_anchor(resolved);
        nb::object value = nb::borrow(tenors);
        // Points keep the order in which the caller listed them; nothing is sorted here before the
        // curve is made.
        std::vector<std::pair<Date, double>> points;
        for_each_item(value, [&](nb::object item, std::size_t index) {
            auto [tenor, rate] = pair_item(item, "prepayment_tenors", index, "tuple (tenor, rate)");
            const Date date = steps.advance(start, conversion::extract_period(tenor));
            points.emplace_back(date, termargs::float_arg(rate, "rate"));
        });
        put(working, "prepayment", conversion::to_py(loanterms::Prepayment::cpr_curve(std::move(points))));
        remove(working, "prepayment_tenors");
    }

    if (PyObject* tenors = lookup(working, "event_tenors")) {
        nb::object value = nb::borrow(tenors);
        nb::list events;
        for_each_item(value, [&](nb::object item, std::size_t index) {
            auto [tenor, code] = pair_item(item, "event_tenors", index, "tuple (tenor, code)");
            // Events count from the reference date, not from start_date, so they also work for a
            // ScriptedProduct, which has no date fields at all.
            const Date date = steps.advance(reference, conversion::extract_period(tenor));
            if (!PyUnicode_Check(code.ptr()))
                errors::raise(errors::invalid_type(code, "str", format("event_tenors[{}][1]", index)));
            nb::dict event;
            event["date"] = date_text(date);
            event["code"] = code;
            events.append(event);
        });
        put(working, "events", events);
        remove(working, "event_tenors");
    }

    // Only a Loan is handed the context. make refuses a "context" parameter, so this cannot
    // overwrite one the caller supplied.
    if (name == "Loan") put(working, "context", context);
    // The loan's constructor borrows the context again.
    borrow.reset();
    return make_product(self, m, working);
}

nb::handle register_maker() {
    nb::class_<PyMaker> c(registry::scope(), "MakeInstrument",
                          "MakeInstrument(product_type, parameters)\n--\n\n"
                          "Reusable construction parameters shared by the named product makers.\n\n"
                          "Makers are not instruments and cannot be placed into a Trade.");
    // None is let through for both arguments so that make raises its own error, which names the
    // argument and the type it expected.
    c.def(nb::new_([](nb::handle product_type, nb::handle parameters) { return make(product_type, parameters); }),
          nb::arg("product_type").none(), nb::arg("parameters").none());
    c.def("to_dict", [](nb::handle self) { return copy_dict(maker_of(self).parameters); },
          "Returns a copy of the maker's construction parameters.");
    c.def("keys", [](nb::handle self) {
        // Called for its thread check alone; the result is not needed.
        maker_of(self);
        return common::dictaccess::keys(self);
    }, "Keys in the serialized dictionary; supports dict(obj).");
    c.def("is_resolved", [](nb::handle self) { return unresolved_inputs(maker_of(self)).empty(); },
          "Whether date inputs and required market observations are resolved.\n\n"
          "Missing or invalid contractual terms are still validated by build.");
    c.def("build", &build,
          "Builds a concrete product from the supplied parameters.\n\n"
          "Supply missing inputs explicitly or call build_using(context).");
    c.def("build_using", &build_using, nb::arg("context").none(),
          "Builds a concrete product using an explicit active pricing context.");
    nb::handle type = registry::finish(c, registry::Construction::New);
    maker_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    return type;
}

}  // namespace

nb::handle type_object() {
    // Registration runs on the first call only, and later calls return the same type.
    static nb::handle type = register_maker();
    return type;
}

// The type check also accepts instances of subclasses, so derived makers count.
bool is_maker(nb::handle obj) { return maker_type && PyObject_TypeCheck(obj.ptr(), maker_type); }

void register_makers(nb::handle module) {
    // Added before the template runs, so the name MakeInstrument is already in the dictionary the
    // template executes in.
    registry::add(module, "MakeInstrument", type_object());
    // Py_CompileString reads up to the first NUL, so an embedded one would silently cut off the
    // definitions after it.
    if (std::strlen(kTemplate) != sizeof(kTemplate) - 1) {
        PyErr_SetString(PyExc_AssertionError, "maker definitions contain no NUL bytes");
        throw nb::python_error();
    }
    nb::object namespace_dict = module.attr("__dict__");
    nb::object code = owned(Py_CompileString(kTemplate, "marivel/makers.py", Py_file_input));
    // The template's docstring would become the module's own.
    nb::object doc = nb::borrow(lookup(namespace_dict, "__doc__"));
    // The same dictionary serves as globals and locals, so the template's top-level definitions
    // become module attributes. The returned object is released at once, and a null result raises
    // the template's exception.
    owned(PyEval_EvalCode(code.ptr(), namespace_dict.ptr(), namespace_dict.ptr()));
    if (doc) put(namespace_dict, "__doc__", doc);
    else remove(namespace_dict, "__doc__");
    // Looked up only after the template has been evaluated. The classes it returns are then copied
    // into the module by name, replacing any attribute of the same name.
    nb::object makers = module.attr("_initialize_makers")(namespace_dict);
    if (!PyDict_Check(makers.ptr()))
        termargs::raise_type_error(format("_initialize_makers must return a dict, got {}", conversion::type_name(makers.ptr())));
    Py_ssize_t pos = 0;
    PyObject *name, *cls;
    while (PyDict_Next(makers.ptr(), &pos, &name, &cls))
        if (PyDict_SetItem(namespace_dict.ptr(), name, cls) < 0) throw nb::python_error();
}

}  // namespace marivel::python::products::makers
