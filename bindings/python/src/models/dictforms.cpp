#include "models/dictforms.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>

#include "common/conversion.hpp"
#include "common/representation.hpp"
#include "models/modelconfiguration.hpp"

namespace marivel::python::pymodels {

namespace nb = nanobind;
namespace conv = common::conversion;
namespace mc = marivel::models::modelconfiguration;

nb::handle models_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._models_probe"));
    if (!m.is_valid()) throw nb::python_error();
    auto value = nb::arg("value").none();
    // Reads through the dict form and writes back as Python data in field order.
    m.def("model_configuration", [](nb::handle v) {
        return conv::to_py(conv::from_py<mc::ModelConfiguration>(v, "model configuration"));
    }, value);
    // The JSON value's form (keys sorted), as a containing class's to_dict gives it.
    m.def("model_configuration_to_dict", [](nb::handle v) {
        return common::representation::to_dict(conv::from_py<mc::ModelConfiguration>(v, "model configuration"));
    }, value);
    m.def("model_configuration_debug", [](nb::handle v) {
        return conv::from_py<mc::ModelConfiguration>(v, "model configuration").debug_string();
    }, value);
    // An optional Gaussian source, as the LGM entries of the XVA configuration hold it.
    m.def("optional_gaussian_source", [](nb::handle v) {
        return conv::to_py(conv::from_py<std::optional<mc::GaussianSource>>(v, "parameter source"));
    }, value);
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::pymodels

#endif
