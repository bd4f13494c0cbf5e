// The non-template helpers of the product-class frame.
#include "instruments/products.hpp"
#include "common/floatread.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace marivel::python::products {

namespace errors = common::errors;
namespace conversion = common::conversion;

namespace {

// Sets the TypeError first, because nb::python_error takes over whatever error is pending when it
// is constructed.
[[noreturn]] void argument_error(const char* name, const char* expected, nb::handle got) {
    PyErr_SetString(PyExc_TypeError,
                    format("argument '{}': expected {}, got {}", name, expected,
                           common::conversion::given_type_name(got.ptr()))
                        .c_str());
    throw nb::python_error();
}

// The keys of a product's dict that its constructor cannot take, in the reader's words ("missing field `x`",
// "unknown field `y`, expected one of ..."); empty when the keys are not what went wrong.
std::string unmatched_keys(nb::handle cls, nb::handle dict) {
    // For parameters a, b and c without defaults and a dict with keys a and z, the text is
    // "missing field `b`; missing field `c`; unknown field `z`, expected one of `a`, `b`, `c`".
    const auto fit = key_fit(cls, dict);
    if (!fit) return {};
    std::string out;
    for (const auto& m : fit->missing) out += format("{}missing field `{}`", out.empty() ? "" : "; ", m);
    if (!fit->unknown.empty()) {
        std::string expected;
        for (const auto& n : fit->names) expected += format("{}`{}`", expected.empty() ? "" : ", ", n);
        for (const auto& u : fit->unknown)
            out += format("{}unknown field `{}`, expected one of {}", out.empty() ? "" : "; ", u, expected);
    }
    return out;
}

}  // namespace

std::optional<KeyFit> key_fit(nb::handle cls, nb::handle dict) {
    nb::object parameters;
    try {
        parameters = nb::module_::import_("inspect").attr("signature")(cls).attr("parameters");
    } catch (nb::python_error& e) {
        // A signature that cannot be read means no answer, but KeyboardInterrupt and SystemExit do
        // not derive from Exception and must carry on.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    // Parameter.empty marks a parameter without a default and is compared by identity, so a
    // default of None still counts as a default.
    nb::object empty = nb::module_::import_("inspect").attr("Parameter").attr("empty");
    KeyFit fit;
    for (nb::handle p : parameters.attr("values")()) {
        const int kind = nb::cast<int>(p.attr("kind"));
        if (kind == 2 || kind == 4) return std::nullopt;  // *args or **kwargs
        std::string name = nb::cast<std::string>(p.attr("name"));
        if (name == "cls" || name == "self") continue;
        // The name is copied into missing before the next statement moves it into names; the other
        // order would record an empty string.
        if (p.attr("default").is(empty) && !PyDict_Contains(dict.ptr(), nb::str(name.c_str()).ptr()))
            fit.missing.push_back(name);
        fit.names.push_back(std::move(name));
    }
    for (nb::handle key : nb::borrow<nb::dict>(dict).keys()) {
        // Keys that are not str are passed over: they cannot be keyword names, and the call itself
        // refuses them.
        if (!PyUnicode_Check(key.ptr())) continue;
        std::string k = nb::cast<std::string>(key);
        if (std::find(fit.names.begin(), fit.names.end(), k) == fit.names.end()) fit.unknown.push_back(std::move(k));
    }
    return fit;
}

// A bare object() made once and never released. It is recognised by identity, so None or any other
// value a caller passes is told apart from an argument left out.
nb::handle omitted() {
    static PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return sentinel;
}

void require_given(std::string_view signature, std::initializer_list<std::pair<const char*, nb::handle>> args,
                   std::string_view hint) {
    std::string missing;
    // The count both places the commas and tells whether anything was left out. With a and c
    // omitted the message reads "... was called without a, c", followed by the hint.
    std::size_t count = 0;
    for (const auto& [name, value] : args)
        if (value.is(omitted())) missing += format("{}{}", count++ == 0 ? "" : ", ", name);
    if (count == 0) return;
    PyErr_SetString(PyExc_TypeError, format("{} was called without {}{}", signature, missing, hint).c_str());
    throw nb::python_error();
}

std::optional<double> optional_float(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return required_float(obj, name);
}

// Takes whatever Python converts to a float, integers included. NaN and infinity pass here;
// require_finite is the check that refuses them.
double required_float(nb::handle obj, const char* name) {
    if (obj.is_none()) argument_error(name, "float", obj);
    const double x = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a valid result and the error return of PyFloat_AsDouble, so only a pending
    // error tells them apart.
    if (x == -1.0 && PyErr_Occurred()) {
        // An integer too large for a double, such as 10**400, leaves an OverflowError pending.
        // This call has to come before discard_error, which drops that error to make way for the
        // TypeError naming the argument.
        common::floatread::refuse_overflow(name);
        errors::discard_error();
        argument_error(name, "float", obj);
    }
    return x;
}

std::string identifier_arg(nb::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) argument_error("identifier", "str", obj);
    return conversion::text_arg(obj);
}

std::optional<bool> optional_bool(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    // True and False are the only bool objects and bool cannot be subclassed, so comparing with
    // Py_True below is enough.
    if (!PyBool_Check(obj.ptr())) argument_error(name, "bool", obj);
    return obj.ptr() == Py_True;
}

// Terms are checked in the order given and the first bad one raises. An absent optional term is
// held as 0.0 and an empty list has no elements, so both pass. A list element is named by its
// zero-based position, as in amounts[2].
void require_finite(const std::string& trade, std::initializer_list<FiniteTerm> terms) {
    for (const FiniteTerm& term : terms)
        for (std::size_t i = 0; i < term.count(); ++i) {
            const double x = term.at(i);
            if (std::isfinite(x)) continue;
            const std::string name = term.listed() ? format("{}[{}]", term.name(), i) : std::string(term.name());
            errors::unwrap(Status(MVError::invalid_value(format("trade {}: {} must be finite, got {}", trade, name, x))));
        }
}

nb::object term_object(const volatility::volatilityindexing::Strike& k) { return conversion::to_py(k); }

nb::object from_dict(nb::handle cls, nb::handle obj) {
    const std::string operation = format("{}.from_dict", pricing::extension::python_type_name(cls));
    nb::object d = conversion::expect_dict(obj, operation);
    // PyObject_Call needs a tuple for the positional arguments even when there are none; the dict
    // supplies every argument by keyword.
    nb::object args = nb::steal(PyTuple_New(0));
    if (!args) throw nb::python_error();
    nb::object out = nb::steal(PyObject_Call(cls.ptr(), args.ptr(), d.ptr()));
    if (!out) {
        // The binding layer's refusal of the keys lists every overload; a dict's reader names the key instead.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            // Constructing python_error takes the pending error and clears the indicator, which
            // must happen before unmatched_keys runs more Python code through inspect.
            nb::python_error original;
            const std::string keys = unmatched_keys(cls, d);
            if (!keys.empty()) {
                PyErr_SetString(PyExc_TypeError, keys.c_str());
                throw nb::python_error();
            }
            // The keys fit or the signature could not be read, so the TypeError has another cause,
            // such as a value of the wrong type, and is raised as it was.
            throw original;
        }
        throw nb::python_error();
    }
    return out;
}

void add_from_dict(nb::handle cls) {
    nb::object fn = nb::cpp_function([](nb::handle c, nb::handle obj) { return from_dict(c, obj); },
                                     nb::name("from_dict"), nb::scope(cls), nb::arg("cls"), nb::arg("obj").none(),
                                     "Builds a product using the same fields and defaults as its constructor.");
    // The function takes the class as an explicit first argument, and classmethod fills it with
    // the class the call was made on, so a subclass reaches from_dict as itself.
    nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
    nb::setattr(cls, "from_dict", classmethod(fn));
}

}  // namespace marivel::python::products
