// BondPricingAnchor: four named constructors that store the value as given, and the validating reader
// used by from_dict and by trades.
#include "pricing/bond_anchor.hpp"

#include <cmath>

#include <nanobind/stl/string.h>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "common/representation.hpp"
#include "lib/registry.hpp"
#include "common/dictaccess.hpp"

namespace marivel::python::pricing::bond_anchor {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;

namespace {

double value_arg(nb::handle obj) {
    const double x = PyFloat_AsDouble(obj.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        common::floatread::refuse_overflow("value");
        errors::discard_error();
        errors::raise(errors::invalid_type(obj, "float", "value"));
    }
    return x;
}

// A non-finite value is refused here with from_dict's error, so every anchor that exists writes a dict that
// reads back; other values are kept as given and checked where the anchor is used.
template <Anchor (*Make)(double)>
PyBondPricingAnchor named(nb::handle value) {
    const double x = value_arg(value);
    if (!std::isfinite(x)) errors::unwrap(Make(x).validate());
    return PyBondPricingAnchor{Make(x)};
}

nb::handle register_type() {
    nb::class_<PyBondPricingAnchor> c(
        registry::scope(), "BondPricingAnchor",
        "Market observable used to anchor native straight or callable bond pricing.\n\n"
        "Use one of the named constructors; clean and dirty prices are quoted per\n"
        "the bond's units. Price anchors imply Z-spread for straight bonds and OAS\n"
        "for bonds with an issuer-call schedule.");
    c.def_static("clean_price", &named<&Anchor::clean_price>, nb::arg("value").none(),
                 "Anchors the trade to a clean price.");
    c.def_static("dirty_price", &named<&Anchor::dirty_price>, nb::arg("value").none(),
                 "Anchors the trade to a dirty price.");
    c.def_static("z_spread", &named<&Anchor::z_spread>, nb::arg("value").none(),
                 "Anchors a straight bond to a continuously compounded Z-spread.");
    c.def_static("OAS", &named<&Anchor::oas>, nb::arg("value").none(), "Anchors an issuer-call bond to an OAS.");
    // Written directly: the value as the float it is.
    c.def("to_dict", [](const PyBondPricingAnchor& s) {
              static const char* const kinds[] = {"CleanPrice", "DirtyPrice", "ZSpread", "OAS"};
              nb::dict d;
              d[kinds[static_cast<int>(s.anchor.kind())]] = nb::float_(s.anchor.value());
              return d;
          },
          "Serializes the native anchor enum.");
    c.def_static("from_dict", [](nb::handle obj) { return PyBondPricingAnchor{extract(obj)}; }, nb::arg("obj").none(),
                 "Loads an anchor such as {\"CleanPrice\": 99.5} or {\"OAS\": 0.0075}.");
    common::dictaccess::define(c);
    return registry::finish(c, registry::Construction::None);
}

}  // namespace

nb::handle type_object() {
    static nb::handle type = register_type();
    return type;
}

Anchor extract(nb::handle obj) {
    Anchor anchor = nb::isinstance(obj, type_object()) ? nb::cast<const PyBondPricingAnchor&>(obj).anchor
                                                       : conversion::from_py<Anchor>(obj, "bond pricing anchor");
    errors::unwrap(anchor.validate());
    return anchor;
}

MARIVEL_REGISTER_CLASS(BondPricingAnchor, type_object);

}  // namespace marivel::python::pricing::bond_anchor
