#pragma once
// Python values to engine values: reading dict forms (from_py), the lenient argument extractors, and the
// small error helpers of the dict readers. Every function that fails raises (errors::raise), so bound
// methods simply call them; code that must place an error first catches nb::python_error.
//
//     auto cfg = conversion::from_py<CurveConfiguration>(value, "curve configuration");
//     auto start = conversion::extract_date(start_arg);
//     auto freq = conversion::extract_frequency(freq_arg);
#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/pyrelease.hpp"
#include "common/pyroad.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"
#include "utils/serialization/serialization.hpp"
#include "utils/serialization/treerelease.hpp"
#include "time/date.hpp"
#include "time/datetime.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "core/request.hpp"
#include "core/trade.hpp"
#include "indices/marketindex.hpp"
#include "time/calendar.hpp"
#include "time/daycounter.hpp"
#include "volatility/volatilityindexing.hpp"
#include "currencies/currency.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/optiontype.hpp"
#include "instruments/rates/capfloor.hpp"
#include "instruments/rates/capletfloorlet.hpp"
#include "instruments/rates/europeanswaption.hpp"
#include "math/interpolation/interpolator.hpp"
#include "quotes/quote.hpp"
#include "rates/compounding.hpp"

namespace marivel::python::common::conversion {

namespace nb = nanobind;

// ---- errors of the readers and writers ----------------------------------------------------------------

// A failure of the JSON or dict writer (or of a reader whose path is not reported): a `serialization`
// error whose detail is the facility's own text.
nb::object mv_err(const ser::WriteError& error);
nb::object mv_err(const ser::ReadError& error);
// Raises a `serialization` error for the failure of a Python conversion pending in the interpreter (a
// text that is not valid UTF-8, memory).
[[noreturn]] void raise_dict_conversion_failure();

// ---- library classes that hold an engine value ----------------------------------------------------------
//
// A Python class that holds an engine value of type T makes itself known once, when it is registered:
//     conversion::bind_class<time::date::Date>(date_type, [](nb::handle o) { return held_date(o); },
//                                               conversion::Normal::AsText);
// Argument extractors then accept its instances (subclasses included), and the input normalisation
// replaces them by their text (str()) or by the engine value's dict form.
enum class Normal { Keep, AsText, AsDict };

template <class T>
struct BoundClass {
    static inline PyObject* type = nullptr;
    static inline std::function<T(nb::handle)> value;
};

// One row of the input normalisation: instances of `type` become fn(obj). Rows are tried in the order
// they were added; binding the same type again replaces its row.
void add_normalizer(nb::handle type, std::function<nb::object(nb::handle)> fn);

// A bound class's object holding a copy of `value`. The binding layer drops the exception of a copy that fails and
// reports a bad cast with no Python error: that is the copy's allocation failing, thrown as the std::bad_alloc it was.
template <class T>
nb::object copied_object(T&& value) {
    try {
        return nb::cast(std::forward<T>(value));
    } catch (const nb::cast_error&) {
        throw std::bad_alloc();
    }
}

// An engine value written straight into Python data: records as dicts in field order, numbers that are not
// finite kept as floats. A writer failure raises a `serialization` error.
// Python data of this many containers and more is freed on the release thread once a read is done with it.
inline constexpr std::size_t kReleasedElsewhere = std::size_t{1} << 16;

// Ctrl-C stops the writing of a large value; what was made by then is freed on a thread of its own.
template <class T>
nb::object to_py(const T& value) {
    const interrupt::StopScope scope;
    const pyrelease::CollectorPause pause;
    ser::Tree tree;
    const ser::Dismantled<ser::Tree> freed(tree);
    auto written = ser::Codec<T>::write(value, tree);
    if (written) {
        if (PyObject* out = tree_to_py(tree)) return nb::steal(out);
    }
    if (utils::cancellation::stopped() && PyErr_Occurred()) {
        utils::cancellation::release_elsewhere(tree);
        throw nb::python_error();
    }
    if (!written) errors::raise(mv_err(written.error()));
    raise_dict_conversion_failure();
}

template <class T>
void bind_class(nb::handle type, std::function<T(nb::handle)> value, Normal normal = Normal::Keep) {
    Py_XINCREF(type.ptr());
    Py_XDECREF(BoundClass<T>::type);
    BoundClass<T>::type = type.ptr();
    BoundClass<T>::value = value;
    if (normal == Normal::AsText) add_normalizer(type, [](nb::handle o) { return nb::steal(PyObject_Str(o.ptr())); });
    if (normal == Normal::AsDict)
        add_normalizer(type, [value](nb::handle o) { return to_py<T>(value(o)); });
}

// The held value when obj is an instance of the class bound for T.
template <class T>
std::optional<T> bound_value(nb::handle obj) {
    PyObject* t = BoundClass<T>::type;
    if (!t || !BoundClass<T>::value) return std::nullopt;
    int is = PyObject_IsInstance(obj.ptr(), t);
    if (is < 0) throw nb::python_error();
    if (!is) return std::nullopt;
    return BoundClass<T>::value(obj);
}

// ---- reading dict forms ------------------------------------------------------------------------------

// A new tree of plain Python data: library objects replaced by their text or dict forms (see
// add_normalizer), dicts and lists copied (tuples become lists), anything else shared.
// `containers`, when given, receives the number of dicts and lists copied.
nb::object normalize_input(nb::handle value, std::size_t* containers = nullptr);

// The exception of a failed read of the normalised tree: a `deserialization` error "invalid {label}: ...",
// with the field path, the type name found there as `actual`, and the reader's error as cause.
nb::object read_failure(nb::handle normalized, const ser::ReadError& error, PyReadState& state,
                        std::string_view label);

// Normalises, then reads T, tracking the field path.
// Ctrl-C stops the reading of a large dict form; its copy of the input is freed before a completed read returns,
// and elsewhere when the read failed on a large copy or was stopped.
template <class T>
T from_py(nb::handle value, std::string_view label) {
    const interrupt::StopScope scope;
    const pyrelease::CollectorPause pause;
    nb::object normal;
    std::size_t containers = 0;
    try {
        normal = normalize_input(value, &containers);
    } catch (nb::python_error& e) {
        errors::raise(errors::context(e.value(), label));
    }
    struct Done {
        nb::object& normal;
        bool large;
        ~Done() {
            if (large) pyrelease::release_elsewhere(normal.release().ptr());
            else pyrelease::release(normal.release().ptr());
        }
    } done{normal, containers >= kReleasedElsewhere};
    PyReadState state;
    auto r = read_py<T>(normal.ptr(), state);
    if (!r) {
        // A stop seen by the engine's part of the read leaves the KeyboardInterrupt pending.
        if (utils::cancellation::stopped() && PyErr_Occurred()) throw nb::python_error();
        errors::raise(read_failure(normal, r.error(), state, label));
    }
    // A completed read frees a large copy before returning, a stop still answered meanwhile (a small one goes
    // with `done`, in microseconds).
    if (done.large) {
        done.large = false;
        pyrelease::release_watching(normal.release().ptr());
        if (utils::cancellation::stopped() && PyErr_Occurred()) throw nb::python_error();
    }
    return std::move(r).value();
}

// The value itself when it is a dict (subclasses included); otherwise raises an invalid-type error
// expecting "dict" with the given operation (`from_dict` of the product classes passes "Swap.from_dict").
nb::object expect_dict(nb::handle value, std::string_view operation);

// Places an error raised inside one element: text "Loan.coupons[3]" gives operation Loan and the path
// coupons[3] in front of the error's own path.
nb::object at_path(std::string_view text, nb::handle error);

// ---- argument extraction -------------------------------------------------------------------------------

// Reads a text through T's dict-form reader; a failure raises a `parsing` error
// "invalid {word} '{text}': {reader's text}".
template <class T>
T parse_str_enum(std::string_view text, std::string_view word) {
    nb::object s = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!s) throw nb::python_error();
    PyReadState state;
    auto r = read_py<T>(s.ptr(), state);
    if (!r) errors::raise(errors::native(MVError::parsing(format("invalid {} '{}': {}", word, text, r.error().message()))));
    return std::move(r).value();
}

// The UTF-8 text of a str argument. A str that cannot be encoded (a lone surrogate) raises a family
// error made from the codec's failure (code from its type, the failure as cause), as any argument error.
std::string text_arg(nb::handle str);

// A value as a refusal shows it: its repr where that takes at most `limit` characters, else its first characters
// and its type ("[[[[... (list)"). Never walks more of a structure than that (a list nested 100,000 deep would
// take the interpreter's repr through all of it, and the stack with it); an interrupt raised meanwhile is thrown.
std::string shown(nb::handle value, std::size_t limit = 40);

// The items of a sequence argument held by the reader alone (strong references), so that code run while
// they are read (`__float__`, a date's `year`, `__index__`) can neither change nor free what is walked: a
// list is copied, a tuple kept, anything else listed. Read with PySequence_Fast_GET_SIZE / _GET_ITEM. As
// PySequence_Fast otherwise: invalid, with the Python error pending (TypeError `message` for a value that
// does not iterate).
nb::object sequence_snapshot(nb::handle obj, const char* message);

// An integer argument in [lo, hi]: an int (a bool included) or an object with __index__, as typed integer
// parameters take them. KeyboardInterrupt, SystemExit and GeneratorExit raised by __index__ pass unchanged;
// any other failure, and a value out of range, raises the binding layer's TypeError naming the argument
// ("argument 'year': expected a signed 32-bit integer, got float").
long long int_arg(nb::handle obj, const char* name, const char* expected, long long lo, long long hi);
inline std::int32_t int32_arg(nb::handle obj, const char* name) {
    return static_cast<std::int32_t>(int_arg(obj, name, "a signed 32-bit integer", INT32_MIN, INT32_MAX));
}
inline std::uint32_t uint32_arg(nb::handle obj, const char* name) {
    return static_cast<std::uint32_t>(int_arg(obj, name, "an unsigned 32-bit integer", 0, UINT32_MAX));
}

time::date::Date extract_date(nb::handle obj);
time::period::Period extract_period(nb::handle obj);
// A number (an absolute strike), the text ATM in any case, or the dict form ("Atm", {"Relative": 0.01}).
volatility::volatilityindexing::Strike extract_strike(nb::handle obj);
// A MarketIndex object, the exact name of an index without data ("SOFR"), or the dict form.
indices::marketindex::MarketIndex extract_market_index(nb::handle obj);
// A Calendar object or a calendar name; anything else raises a plain TypeError.
time::calendar::Calendar extract_calendar(nb::handle obj);
// Request members or texts (read by the Request class's parse), in order; more than one fair-rate
// request is refused.
std::vector<core::request::Request> extract_requests(nb::handle items);

// An enumeration argument: a member of the class bound for E (bind_enum), or a text that the class's
// parse reads (its failure raised unchanged); anything else raises an invalid-type error with `expected`
// and `path`.
template <class E>
struct BoundEnum {
    static inline std::function<Result<E>(std::string_view)> parse;
};
template <class E>
void bind_enum(nb::handle type, std::function<E(nb::handle)> value, std::function<Result<E>(std::string_view)> parse) {
    bind_class<E>(type, std::move(value), Normal::AsText);
    BoundEnum<E>::parse = std::move(parse);
}

template <class E>
E extract_enum(nb::handle obj, std::string_view expected, std::string_view path) {
    if (auto v = bound_value<E>(obj)) return *v;
    if (PyUnicode_Check(obj.ptr()) && BoundEnum<E>::parse) return errors::unwrap(BoundEnum<E>::parse(text_arg(obj)));
    errors::raise(errors::invalid_type(obj, expected, path));
}

// One line per enumeration argument (the expected text and path are part of each message):
inline core::trade::Side extract_side(nb::handle o) {
    return extract_enum<core::trade::Side>(o, "side enum or string", "side");
}
inline quotes::quote::Level extract_level(nb::handle o) {
    return extract_enum<quotes::quote::Level>(o, "quote level enum or string", "quote_level");
}
inline currencies::currency::Currency extract_currency(nb::handle o) {
    return extract_enum<currencies::currency::Currency>(o, "currency enum or string", "currency");
}
inline rates::compounding::Compounding extract_compounding(nb::handle o) {
    return extract_enum<rates::compounding::Compounding>(o, "compounding enum or string", "compounding");
}
inline instruments::optiontype::OptionType extract_option_type(nb::handle o) {
    return extract_enum<instruments::optiontype::OptionType>(o, "option type enum or string", "option_type");
}
inline math::interpolation::interpolator::Interpolator extract_interpolator(nb::handle o) {
    return extract_enum<math::interpolation::interpolator::Interpolator>(o, "interpolator enum or string",
                                                                        "interpolator");
}
inline instruments::rates::europeanswaption::SwaptionType extract_swaption_type(nb::handle o) {
    return extract_enum<instruments::rates::europeanswaption::SwaptionType>(o, "swaption type enum or string",
                                                                           "swaption_type");
}
inline instruments::rates::capfloor::CapFloorType extract_cap_floor_type(nb::handle o) {
    return extract_enum<instruments::rates::capfloor::CapFloorType>(o, "cap/floor type enum or string",
                                                                   "cap/floor_type");
}
inline instruments::cashflows::makeleg::PaymentStructure extract_payment_structure(nb::handle o) {
    return extract_enum<instruments::cashflows::makeleg::PaymentStructure>(o, "payment structure enum or string",
                                                                          "payment_structure");
}
inline instruments::rates::capletfloorlet::CapletFloorletType extract_caplet_floorlet_type(nb::handle o) {
    return extract_enum<instruments::rates::capletfloorlet::CapletFloorletType>(
        o, "caplet/floorlet type enum or string", "caplet/floorlet_type");
}
inline time::daycounter::DayCounter extract_day_counter(nb::handle o) {
    return extract_enum<time::daycounter::DayCounter>(o, "day counter enum or string", "day_counter");
}
inline time::enums::Frequency extract_frequency(nb::handle o) {
    return extract_enum<time::enums::Frequency>(o, "frequency enum or string", "frequency");
}
inline time::enums::TimeUnit extract_time_unit(nb::handle o) {
    return extract_enum<time::enums::TimeUnit>(o, "time unit enum or string", "time_unit");
}
inline time::enums::DateGenerationRule extract_date_generation_rule(nb::handle o) {
    return extract_enum<time::enums::DateGenerationRule>(o, "date generation rule enum or string",
                                                          "date_generation_rule");
}
inline time::enums::BusinessDayConvention extract_business_day_convention(nb::handle o) {
    return extract_enum<time::enums::BusinessDayConvention>(o, "business day convention enum or string",
                                                             "business_day_convention");
}

}  // namespace marivel::python::common::conversion
