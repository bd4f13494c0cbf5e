// PayoffOps: named constructors, the Index leaf as a class attribute, the arithmetic operators and the
// dict form. Objects are never changed after construction, so every constructor copies its operands.
#include "instruments/payoffs.hpp"

#include <cmath>

#include "common/conversion.hpp"
#include "common/dictaccess.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "instruments/termargs.hpp"
#include "lib/registry.hpp"

namespace marivel::python::payoffs {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using Kind = Payoff::Kind;

namespace {

// Rejects NaN and both infinities and hands any other value back, so it can wrap an argument in
// place. Const, eval and the plain-number branch of extract go through it; constants inside a dict
// form do not.
double finite_or_raise(double x) {
    if (!std::isfinite(x)) errors::raise(errors::invalid_value(kNotFinite));
    return x;
}

bool is_payoff(nb::handle obj) { return nb::isinstance<PyPayoffOps>(obj); }

// Operand order follows the written order: 0.05 - Index is Minus(Const(0.05), Index).
nb::object binary_op(Kind kind, nb::handle a, nb::handle b) {
    // When both operands are payoffs this branch takes them. The other operand goes through
    // extract, so a plain number becomes a constant leaf, and a value extract cannot read ends in
    // its error, not in NotImplemented.
    if (is_payoff(a)) return make(Payoff::binary(kind, nb::cast<const PyPayoffOps&>(a).payoff, extract(b)));
    if (is_payoff(b)) {
        Payoff left = extract(a);
        return make(Payoff::binary(kind, std::move(left), nb::cast<const PyPayoffOps&>(b).payoff));
    }
    // With no payoff on either side, NotImplemented hands the operation back to Python, which
    // tries the other operand or raises its own TypeError. This result is why the function returns
    // an object and not a PyPayoffOps.
    return nb::borrow(Py_NotImplemented);
}

template <Kind K>
PyPayoffOps node(nb::handle left, nb::handle right) {
    // Two separate statements fix the order: left is converted first, so its error is the one
    // reported when both operands are bad. Inside a single call C++ would leave the order of
    // evaluation open.
    Payoff l = extract(left);
    Payoff r = extract(right);
    return PyPayoffOps{Payoff::binary(K, std::move(l), std::move(r))};
}

// The order matters here: the nb::class_ constructor makes PyPayoffOps known to nanobind, and only
// then can nb::cast wrap the Index leaf at the end. The conversion is bound to the finished type.
nb::handle register_type() {
    nb::class_<PyPayoffOps> c(registry::scope(), "PayoffOps",
                              "The native payoff expression evaluated on one index fixing.\n"
                              "Index and Const are leaves. Max, Min, Times, Plus, and Minus compose them.\n"
                              "Arithmetic operators also construct expressions; min() and max() apply bounds.\n"
                              "OptionEmbeddedCoupon pays notional * accrual * (payoff.eval(fixing) + spread).",
                              nb::is_final());
    c.def_static("Const", [](nb::handle value) {
        return PyPayoffOps{Payoff::constant(finite_or_raise(termargs::float_arg(value, "value")))};
    }, nb::arg("value").none(), "A constant leaf.");
    c.def_static("Max", &node<Kind::Max>, nb::arg("left").none(), nb::arg("right").none(), "The larger operand.");
    c.def_static("Min", &node<Kind::Min>, nb::arg("left").none(), nb::arg("right").none(), "The smaller operand.");
    c.def_static("Times", &node<Kind::Times>, nb::arg("left").none(), nb::arg("right").none(), "left * right.");
    c.def_static("Plus", &node<Kind::Plus>, nb::arg("left").none(), nb::arg("right").none(), "left + right.");
    c.def_static("Minus", &node<Kind::Minus>, nb::arg("left").none(), nb::arg("right").none(), "left - right.");
    // The bound may be anything extract reads. With Index.max(0.0), a fixing of -0.01 evaluates to
    // 0.0 and a fixing of 0.02 stays 0.02.
    c.def("max", [](const PyPayoffOps& s, nb::handle other) {
        return PyPayoffOps{Payoff::max(s.payoff, extract(other))};
    }, nb::arg("other").none(), "Bounds the expression below by other.");
    c.def("min", [](const PyPayoffOps& s, nb::handle other) {
        return PyPayoffOps{Payoff::min(s.payoff, extract(other))};
    }, nb::arg("other").none(), "Bounds the expression above by other.");
    // The fixing must be finite before the tree is walked, and an error from the native evaluation
    // is raised by unwrap. For Max(Const(0.0), Index - 0.01), a fixing of 0.03 gives 0.02 and a
    // fixing of 0.005 gives 0.0.
    c.def("eval", [](const PyPayoffOps& s, nb::handle index_fixing) {
        const double x = finite_or_raise(termargs::float_arg(index_fixing, "index_fixing"));
        return errors::unwrap(s.payoff.eval(x));
    }, nb::arg("index_fixing").none(), "Evaluates the native expression at a decimal index fixing.");
    c.def("to_dict", [](const PyPayoffOps& s) { return common::representation::to_dict(s.payoff); },
          "Returns the native expression tree as a tagged dictionary.");
    // Shares extract with the operators, so it also takes a PayoffOps, which it copies, or a
    // number: from_dict(0.02) is Const(0.02).
    c.def_static("from_dict", [](nb::handle obj) { return PyPayoffOps{extract(obj)}; }, nb::arg("obj").none(),
                 "Reconstructs the native expression tree from its serialized representation.");
    c.def("__add__", [](nb::handle a, nb::handle b) { return binary_op(Kind::Plus, a, b); }, nb::arg().none());
    c.def("__radd__", [](nb::handle b, nb::handle a) { return binary_op(Kind::Plus, a, b); }, nb::arg().none());
    c.def("__sub__", [](nb::handle a, nb::handle b) { return binary_op(Kind::Minus, a, b); }, nb::arg().none());
    // Python calls a reflected method with the right operand as self, so the lambda names b first
    // and passes the pair back in written order. For 0.05 - Index, b is Index and a is 0.05;
    // swapping them would flip the sign of the result.
    c.def("__rsub__", [](nb::handle b, nb::handle a) { return binary_op(Kind::Minus, a, b); }, nb::arg().none());
    c.def("__mul__", [](nb::handle a, nb::handle b) { return binary_op(Kind::Times, a, b); }, nb::arg().none());
    c.def("__rmul__", [](nb::handle b, nb::handle a) { return binary_op(Kind::Times, a, b); }, nb::arg().none());
    common::dictaccess::define(c);
    nb::handle type = registry::finish_made_elsewhere(
        c, "a payoff is made by PayoffOps.Const, Max, Min, Times, Plus and Minus, such as "
           "PayoffOps.Max(PayoffOps.Const(0.0), PayoffOps.Const(0.01)), or from its dict form with "
           "PayoffOps.from_dict");
    // The reader copies the payoff out, so a converted value does not depend on the lifetime of
    // the Python object it came from.
    conversion::bind_class<Payoff>(
        type, [](nb::handle o) { return nb::cast<const PyPayoffOps&>(o).payoff; }, conversion::Normal::AsDict);
    // One object for the class's lifetime: every read of PayoffOps.Index gives it.
    nb::object index = nb::cast(PyPayoffOps{Payoff::index()});
    if (PyObject_SetAttrString(type.ptr(), "Index", index.ptr()) != 0) throw nb::python_error();
    return type;
}

}  // namespace

// The function-local static runs the registration on the first call; later calls return the same
// handle.
nb::handle type_object() {
    static nb::handle type = register_type();
    return type;
}

nb::object make(const Payoff& payoff) { return nb::cast(PyPayoffOps{payoff}); }

// The tests run from the most specific form to the most general. A PayoffOps is copied as it is, a
// number such as 0.01 becomes Const(0.01) and must be finite, and what is left is read as a dict
// form, with errors worded for "payoff operations".
Payoff extract(nb::handle value) {
    if (is_payoff(value)) return nb::cast<const PyPayoffOps&>(value).payoff;
    if (auto x = termargs::as_float(value)) return Payoff::constant(finite_or_raise(*x));
    return conversion::from_py<Payoff>(value, "payoff operations");
}

MARIVEL_REGISTER_CLASS(PayoffOps, type_object);

}  // namespace marivel::python::payoffs
