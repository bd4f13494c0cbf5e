// ScriptedProduct: made only from its dict form. Reading checks that every event's code parses and that no
// market index has two models; the parsed stream is not kept, valuation prepares its own.
#include "instruments/scriptedproduct.hpp"

#include "common/conversion.hpp"
#include "common/dictaccess.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "instruments/termargs.hpp"
#include "lib/registry.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"

namespace marivel::python::scriptedproduct {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;

namespace {

nb::handle register_type() {
    nb::class_<PyScriptedProduct> c(registry::scope(), "ScriptedProduct",
                                    "Dated payoff code evaluated inside an initialized pricing context.",
                                    nb::is_final());
    c.def_prop_ro("name", [](const PyScriptedProduct& s) { return errors::text(s.product.name); }, "Product name.");
    c.def_prop_ro("identifier", [](const PyScriptedProduct& s) { return errors::text(s.product.name); },
                  "Product identifier (an alias for name).");
    c.def("to_dict", [](const PyScriptedProduct& s) { return conversion::to_py(s.product); },
          "Returns the script's dict form, including its native model schemas.");
    c.def_static("from_dict", [](nb::handle obj) { return PyScriptedProduct{from_dict(obj)}; }, nb::arg("obj").none(),
                 "Defines script event tenors before the pricing reference date is available.\n"
                 "Builds a script from events [{date, code}], currency, and optional model assignments.");
    common::dictaccess::define(c);
    nb::handle type = registry::finish_made_elsewhere(
        c, "a ScriptedProduct is made from its dict form, such as ScriptedProduct.from_dict({\"events\": "
           "[{\"date\": \"2025-01-29\", \"code\": \"x = 0;\"}, {\"date\": \"2027-01-29\", \"code\": "
           "\"x pays 1;\"}], \"currency\": \"EUR\"})");
    conversion::bind_class<Product>(
        type, [](nb::handle o) { return nb::cast<const PyScriptedProduct&>(o).product; }, conversion::Normal::AsDict);
    return type;
}

}  // namespace

nb::handle type_object() {
    static nb::handle type = register_type();
    return type;
}

Product from_dict(nb::handle obj) {
    Product p = conversion::from_py<Product>(obj, "scripted product");
    // The empty list reads; it is the event conversion that refuses it.
    if (p.events.empty()) termargs::raise_value_error("a script must contain at least one event");
    // A long text parses for seconds: Ctrl-C stops it. Only the check is kept: the parsed events of a long
    // script take tenths of a second to free, which is done elsewhere.
    auto parsed = errors::unwrap(common::interrupt::interruptible([&] { return p.event_stream(); }));
    if (parsed.size() >= std::size_t{1} << 16) utils::cancellation::release_elsewhere(parsed.events);
    if (auto index = p.repeated_model_index())
        termargs::raise_value_error(format("duplicate script model for '{}'", index->to_string()));
    return p;
}

Product extract(nb::handle obj) {
    if (nb::isinstance<PyScriptedProduct>(obj)) return nb::cast<const PyScriptedProduct&>(obj).product;
    return from_dict(obj);
}

MARIVEL_REGISTER_CLASS(ScriptedProduct, type_object);

}  // namespace marivel::python::scriptedproduct
