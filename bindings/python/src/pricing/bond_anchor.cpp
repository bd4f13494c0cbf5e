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
#include "utils/format.hpp"

namespace marivel::python::pricing::bond_anchor {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;

namespace {

// The dict form's key of each kind, in the engine's order.
const char* const kKinds[] = {"CleanPrice", "DirtyPrice", "ZSpread", "OAS"};

double value_arg(nb::handle obj) {
    const double x = PyFloat_AsDouble(obj.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        common::floatread::refuse_overflow("value");
        errors::discard_error();
        errors::raise(errors::invalid_type(obj, "float", "value"));
    }
    return x;
}

// A refused anchor names the figure given, what a price is, and the trade it was given to when there is one.
void checked(const Anchor& anchor, std::string_view trade) {
    auto valid = anchor.validate();
    if (valid) return;
    std::string text = format("{}pricing anchor {} {}", trade.empty() ? std::string() : format("trade {}: ", trade),
                              kKinds[static_cast<int>(anchor.kind())], utils::fmt::display(anchor.value()));
    const bool price = anchor.kind() == Anchor::Kind::CleanPrice || anchor.kind() == Anchor::Kind::DirtyPrice;
    if (price && std::isfinite(anchor.value()))
        text += " is not a price: clean and dirty prices are positive, per the bond's units (such as 99.5 on units of "
                "100); a spread anchor (BondPricingAnchor.z_spread or OAS) may be zero or negative";
    errors::unwrap(Status(std::move(valid).error().context(std::move(text))));
}

// What a value that does not read as an anchor should have been: a bare number or a kind's name says no kind or
// no figure, so the call written with the figure or kind it gave, among the anchors the product takes. Empty where
// the reader's own text says best what is wrong.
std::string misread_hint(nb::handle obj, Takes product) {
    static constexpr const char* kFactories[] = {"clean_price", "dirty_price", "z_spread", "OAS"};
    // The spread anchor the product takes: a bond with an issuer call schedule OAS, one without it a Z-spread.
    const auto spreads = [&](const std::string& v) {
        switch (product) {
            case Takes::Straight: return format("BondPricingAnchor.z_spread({})", v);
            case Takes::Callable: return format("BondPricingAnchor.OAS({})", v);
            default: return format("BondPricingAnchor.z_spread({}) or BondPricingAnchor.OAS({})", v, v);
        }
    };
    if (PyFloat_Check(obj.ptr()) || (PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr()))) {
        const double x = PyFloat_AsDouble(obj.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            errors::discard_error();
            return {};
        }
        const std::string v = utils::fmt::display(x);
        return format("pricing anchor {} is a number alone, which says neither a price nor a spread: write "
                      "{} for a spread, BondPricingAnchor.clean_price({}) or BondPricingAnchor.dirty_price({}) for a "
                      "price",
                      v, spreads(v), v, v);
    }
    if (PyUnicode_Check(obj.ptr())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
        if (!utf8) {
            errors::discard_error();
            return {};
        }
        const std::string text(utf8, static_cast<std::size_t>(size));
        for (int k = 0; k < 4; ++k) {
            if (text != kKinds[k]) continue;
            // A spread the product does not take: the one it does, and the prices.
            const bool refused = (k == 3 && product == Takes::Straight) || (k == 2 && product == Takes::Callable);
            if (refused)
                return format("pricing anchor '{}' names a kind of anchor without its figure, and one this bond "
                              "does not take ({}): write {} with the figure, such as {}, or a price, such as "
                              "BondPricingAnchor.clean_price(99.5) or BondPricingAnchor.dirty_price(99.5)",
                              text,
                              k == 3 ? "OAS anchors a bond with an issuer call schedule"
                                     : "a bond with an issuer call schedule is anchored by a price or its OAS",
                              k == 3 ? "BondPricingAnchor.z_spread(...)" : "BondPricingAnchor.OAS(...)",
                              spreads("0.004"));
            return format("pricing anchor '{}' names a kind of anchor without its figure: write "
                          "BondPricingAnchor.{}(...) with the figure, such as BondPricingAnchor.{}({}), or the "
                          "dict form {{\"{}\": {}}}",
                          text, kFactories[k], kFactories[k], k < 2 ? "99.5" : "0.004", text,
                          k < 2 ? "99.5" : "0.004");
        }
    }
    return {};
}

// What anchors are, for a value read as none.
std::string general_hint(Takes product) {
    const char* spreads = product == Takes::Straight   ? "z_spread(0.004)"
                          : product == Takes::Callable ? "OAS(0.004)"
                                                       : "z_spread(0.004) or OAS(0.004)";
    return format("a pricing anchor is a BondPricingAnchor, made by BondPricingAnchor.clean_price(99.5), "
                  "dirty_price(...) or {}, or its dict form such as {}",
                  spreads, product == Takes::Callable ? "{\"OAS\": 0.004}" : "{\"ZSpread\": 0.004}");
}

// A non-finite value is refused here with from_dict's error, so every anchor that exists writes a dict that
// reads back; other values are kept as given and checked where the anchor is used.
template <Anchor (*Make)(double)>
PyBondPricingAnchor named(nb::handle value) {
    const double x = value_arg(value);
    if (!std::isfinite(x)) checked(Make(x), {});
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
              nb::dict d;
              d[kKinds[static_cast<int>(s.anchor.kind())]] = nb::float_(s.anchor.value());
              return d;
          },
          "Serializes the native anchor enum.");
    c.def_static("from_dict", [](nb::handle obj) { return PyBondPricingAnchor{extract(obj)}; }, nb::arg("obj").none(),
                 "Loads an anchor such as {\"CleanPrice\": 99.5} or {\"OAS\": 0.0075}.");
    common::dictaccess::define(c);
    return registry::finish_made_elsewhere(
        c, "a BondPricingAnchor is made by BondPricingAnchor.clean_price(99.5), dirty_price(...), z_spread(0.004) "
           "or OAS(0.004), or from its dict form, such as BondPricingAnchor.from_dict({\"CleanPrice\": 99.5})");
}

}  // namespace

nb::handle type_object() {
    static nb::handle type = register_type();
    return type;
}

Takes takes(nb::handle instrument) {
    const nb::handle scope = registry::scope();
    if (nb::isinstance(instrument, scope.attr("FixedRateBond"))) return Takes::Straight;
    if (nb::isinstance(instrument, scope.attr("SteppedCouponBond"))) {
        nb::object calls = nb::steal(PyObject_GetAttrString(instrument.ptr(), "call_schedule"));
        if (!calls) {
            errors::discard_error();
            return Takes::Any;
        }
        const Py_ssize_t n = PyObject_Length(calls.ptr());
        if (n < 0) {
            errors::discard_error();
            return Takes::Any;
        }
        return n > 0 ? Takes::Callable : Takes::Straight;
    }
    return Takes::Any;
}

Anchor extract(nb::handle obj, std::string_view trade, Takes product) {
    if (nb::isinstance(obj, type_object())) {
        Anchor anchor = nb::cast<const PyBondPricingAnchor&>(obj).anchor;
        checked(anchor, trade);
        return anchor;
    }
    Anchor anchor;
    try {
        anchor = conversion::from_py<Anchor>(obj, "bond pricing anchor");
    } catch (nb::python_error& e) {
        if (!errors::is_exception(e.value())) throw;
        // A number alone or a kind's name is told in the library's words only: the reader's text about variants
        // would only restate it in its own terms.
        const std::string hint = misread_hint(obj, product);
        if (!hint.empty()) {
            nb::object told = errors::native(MVError::deserialization("invalid bond pricing anchor").context(hint));
            PyException_SetCause(told.ptr(), nb::borrow(e.value()).release().ptr());
            errors::raise(told);
        }
        errors::raise(errors::support("_prefixed")(e.value(), errors::text(general_hint(product))));
    }
    checked(anchor, trade);
    return anchor;
}

MARIVEL_REGISTER_CLASS(BondPricingAnchor, type_object);

}  // namespace marivel::python::pricing::bond_anchor
