// LoanRepaymentStructure and PrepaymentModelConfiguration. Neither checks its numbers: a loan validates
// them when it is constructed, so the dict forms round-trip whatever they hold.
#include "instruments/loanterms.hpp"

#include <utility>
#include <vector>

#include "common/conversion.hpp"
#include "common/dictaccess.hpp"
#include "common/errors.hpp"
#include "common/representation.hpp"
#include "instruments/termargs.hpp"
#include "lib/registry.hpp"

namespace marivel::python::loanterms {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using marivel::models::prepaymentmodelconfiguration::CprPoint;

namespace {

constexpr const char* kToDictDoc =
    "Returns the native JSON-compatible representation.\n\n"
    "All variants serialise as tagged dicts, unit variants with a None value, suitable for from_dict() or for\n"
    "the loan's construction parameters.";
constexpr const char* kFromDictDoc =
    "Loads the native JSON-compatible representation.\n\n"
    "Tagged dicts and the older unit-variant texts are accepted; economic constraints are validated when a\n"
    "loan is constructed.";

// Creates the class, adds its factories and dict methods, then closes it and binds it to the
// engine's Repayment type. The binding comes last because it needs the finished type handle.
nb::handle register_repayment() {
    nb::class_<PyLoanRepaymentStructure> c(registry::scope(), "LoanRepaymentStructure",
                                           "French amortization, bullet repayment, or a residual balloon.",
                                           nb::is_final());
    c.def_static("french", [] { return PyLoanRepaymentStructure{Repayment::french()}; },
                 "Contractual principal schedule from level initial instalments.\n\n"
                 "Instalments use actual accrual fractions and the initial amortization rate; the principal\n"
                 "schedule stays fixed after construction even when floating observations change.");
    c.def_static("bullet", [] { return PyLoanRepaymentStructure{Repayment::bullet()}; },
                 "Interest only until the final principal payment.");
    // Only the conversion to a float is checked here. A fraction such as 1.5 is stored as given
    // and refused when a loan is built with it.
    c.def_static("balloon", [](nb::handle residual_fraction) {
        return PyLoanRepaymentStructure{Repayment::balloon(termargs::float_arg(residual_fraction, "residual_fraction"))};
    }, nb::arg("residual_fraction").none(),
                 "French instalments with a residual fraction of original principal.\n\n"
                 "residual_fraction must be finite and in [0, 1] when a loan is constructed; 0.25 reserves 25% of\n"
                 "original principal for maturity. Prepayment reduces the expected balloon proportionally without\n"
                 "changing the contract.");
    c.def("to_dict", [](const PyLoanRepaymentStructure& s) { return common::representation::to_dict(s.value); },
          kToDictDoc);
    // Uses the same extraction as a loan's `repayment` argument, so both accept the same forms.
    c.def_static("from_dict", [](nb::handle obj) { return PyLoanRepaymentStructure{extract_repayment(obj)}; },
                 nb::arg("obj").none(), kFromDictDoc);
    common::dictaccess::define(c);
    // Closes the class without a public constructor; the text is what a direct call is answered
    // with, so it should list every factory.
    nb::handle type = registry::finish_made_elsewhere(
        c, "a LoanRepaymentStructure is made by LoanRepaymentStructure.french(), bullet() or balloon(0.3), or from "
           "its dict form with LoanRepaymentStructure.from_dict");
    // Tells the shared conversion code how to get the engine value out of a wrapper object, which
    // is what extract_repayment relies on. The cast is to a const reference and the value is
    // copied out, so the Python object is not affected.
    conversion::bind_class<Repayment>(
        type, [](nb::handle o) { return nb::cast<const PyLoanRepaymentStructure&>(o).value; },
        conversion::Normal::AsDict);
    return type;
}

// A sequence of (date, cpr) tuples, kept in the given order; the dates are converted after the shape check.
std::vector<CprPoint> cpr_points(nb::handle points) {
    // Every shape fault gives the same message about the whole argument. The code after each call
    // relies on this never returning: `*cpr` below is read without another check.
    auto refuse = [&]() { errors::raise(errors::invalid_type(points, "sequence of (date, cpr) tuples", "points")); };
    // str and bytes pass PySequence_Check although they are not lists of points, so they are ruled
    // out by name, as is dict, whose iteration would give only the keys.
    if (PyUnicode_Check(points.ptr()) || PyBytes_Check(points.ptr()) || !PySequence_Check(points.ptr()) ||
        PyDict_Check(points.ptr()))
        refuse();
    // All later reads go to this one object and not to the caller's. The unchecked PySequence_Fast
    // macros below need a list or tuple, which it must be.
    nb::object seq = conversion::sequence_snapshot(points, "points");
    if (!seq) {
        // The Python error from a failed iteration is cleared first, so that the uniform message
        // can be raised without another exception pending.
        errors::discard_error();
        refuse();
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // The first pass checks every pair and the second converts the dates, so a malformed third
    // pair is reported before a bad date in the first. The handles own nothing: the dates stay
    // alive through their tuples, which `seq` holds, so `seq` must outlive this vector.
    std::vector<std::pair<nb::handle, double>> raw;
    raw.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        // A pair must be a real tuple of length two. A list such as ["2025-01-31", 0.05] is
        // refused, while a named tuple with two fields passes, being a tuple subclass.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) refuse();
        auto cpr = termargs::as_float(PyTuple_GET_ITEM(item, 1));
        if (!cpr) refuse();
        raw.emplace_back(PyTuple_GET_ITEM(item, 0), *cpr);
    }
    std::vector<CprPoint> out;
    out.reserve(raw.size());
    // [("2025-01-31", 0.05), ("2026-01-31", 0.08)] gives two points in that order. Nothing is
    // sorted and duplicate dates are kept, so the rule of increasing dates is left to the loan's
    // own validation. An empty sequence gives an empty curve.
    for (const auto& [date, cpr] : raw) out.emplace_back(conversion::extract_date(date), cpr);
    return out;
}

// Follows the same steps as register_repayment, with one factory for each kind of prepayment
// model.
nb::handle register_prepayment() {
    nb::class_<PyPrepaymentModelConfiguration> c(
        registry::scope(), "PrepaymentModelConfiguration",
        "Conditional prepayment model; annual CPR values are decimal fractions.\n\n"
        "A constant CPR lies in [0, 1] (checked when a loan is constructed); the pricer turns it into the\n"
        "probability 1 - (1 - cpr)^year_fraction of each prepayment interval, applied after scheduled principal.\n"
        "Dated CPRs need strictly increasing dates and CPRs in [0, 1]: the latest point at or before an\n"
        "interval's start applies, zero before the first point and the last CPR after the final point.\n"
        "The refinancing CPR is min(maximum_cpr, base_cpr + incentive_multiplier * max(coupon rate - benchmark\n"
        "rate, 0)) with a non-negative multiplier and 0 <= base_cpr <= maximum_cpr <= 1; the benchmark index is\n"
        "set in the loan pricer configuration, and sensitivities then include it.",
        nb::is_final());
    c.def_static("no_prepayment", [] { return PyPrepaymentModelConfiguration{Prepayment::none()}; },
                 "No unscheduled principal payments.");
    c.def_static("constant_annual_cpr", [](nb::handle cpr) {
        return PyPrepaymentModelConfiguration{Prepayment::cpr(termargs::float_arg(cpr, "cpr"))};
    }, nb::arg("cpr").none(), "Constant annual conditional prepayment rate.");
    c.def_static("dated_annual_cpr", [](nb::handle points) {
        return PyPrepaymentModelConfiguration{Prepayment::cpr_curve(cpr_points(points))};
    }, nb::arg("points").none(), "Dated annual CPRs, supplied as (effective_date, cpr) pairs.");
    c.def_static("refinancing_incentive", [](nb::handle base_cpr, nb::handle incentive_multiplier, nb::handle maximum_cpr) {
        // The three numbers are converted one by one in the order of the signature, so the first
        // bad argument is the one named. All are plain doubles, so the compiler would not notice
        // if two were swapped in the call below.
        const double base = termargs::float_arg(base_cpr, "base_cpr");
        const double multiplier = termargs::float_arg(incentive_multiplier, "incentive_multiplier");
        const double maximum = termargs::float_arg(maximum_cpr, "maximum_cpr");
        return PyPrepaymentModelConfiguration{Prepayment::refinancing(base, multiplier, maximum)};
    }, nb::arg("base_cpr").none(), nb::arg("incentive_multiplier").none(), nb::arg("maximum_cpr").none(),
                 "CPR driven by the positive coupon-minus-refinancing-benchmark incentive.");
    c.def("to_dict", [](const PyPrepaymentModelConfiguration& s) { return common::representation::to_dict(s.value); },
          kToDictDoc);
    c.def_static("from_dict", [](nb::handle obj) { return PyPrepaymentModelConfiguration{extract_prepayment(obj)}; },
                 nb::arg("obj").none(), kFromDictDoc);
    common::dictaccess::define(c);
    nb::handle type = registry::finish_made_elsewhere(
        c, "a PrepaymentModelConfiguration is made by PrepaymentModelConfiguration.no_prepayment(), "
           "constant_annual_cpr(0.05), dated_annual_cpr(...) or refinancing_incentive(...), or from its dict form "
           "with PrepaymentModelConfiguration.from_dict");
    // Needed before extract_prepayment can accept a wrapper object; the engine value is copied out
    // of it.
    conversion::bind_class<Prepayment>(
        type, [](nb::handle o) { return nb::cast<const PyPrepaymentModelConfiguration&>(o).value; },
        conversion::Normal::AsDict);
    return type;
}

}  // namespace

// The first call registers the class and later ones reuse the handle, so the class is defined once
// however many callers ask for it.
nb::handle repayment_type() {
    static nb::handle type = register_repayment();
    return type;
}
nb::handle prepayment_type() {
    static nb::handle type = register_prepayment();
    return type;
}

// The text names the argument in the error when the object cannot be converted. The conversion
// finds the Python class through the binding made in register_repayment.
Repayment extract_repayment(nb::handle obj) { return conversion::from_py<Repayment>(obj, "loan repayment"); }
Prepayment extract_prepayment(nb::handle obj) { return conversion::from_py<Prepayment>(obj, "prepayment"); }

// Not a template, so the serialisation of this type is instantiated in this source file and
// callers need only the declaration. A serialisation failure is raised as a Python exception and
// no partial JSON is returned.
nlohmann::json json_form(const Repayment& value) {
    auto j = utils::serialization::to_dict_json(value);
    if (!j) errors::raise(conversion::mv_err(j.error()));
    return std::move(*j);
}

nlohmann::json json_form(const Prepayment& value) {
    auto j = utils::serialization::to_dict_json(value);
    if (!j) errors::raise(conversion::mv_err(j.error()));
    return std::move(*j);
}

// Registers the accessor functions and not the handles, since the classes are created only when
// the accessors are called.
MARIVEL_REGISTER_CLASS(LoanRepaymentStructure, repayment_type);
MARIVEL_REGISTER_CLASS(PrepaymentModelConfiguration, prepayment_type);

}  // namespace marivel::python::loanterms
