/*
 * Builds, only when MARIVEL_TEST_HOOKS is defined, a Python module of small functions that pass
 * volatility values through the conversion layer. Most of them read a Python value into its engine
 * type with from_py and write it straight back with to_py, so a caller can compare what went in
 * with what came out. A few return another view of the parsed value instead: its text, its debug
 * form or its to_dict form. The module is made on the first call of volatility_probe and shared by
 * later calls.
 */
#include "volatility/dictforms.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>

#include <vector>

#include "common/conversion.hpp"
#include "common/representation.hpp"
#include "volatility/modelcalibration.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"
#include "volatility/volatilityindexing.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

namespace marivel::python::pyvolatility {

namespace nb = nanobind;
namespace conv = common::conversion;
namespace vi = marivel::volatility::volatilityindexing;
using marivel::volatility::modelcalibration::ModelCalibrationConfiguration;
using marivel::volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration;
using marivel::volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration;

nb::handle volatility_probe() {
    static nb::module_* made = nullptr;
    if (made) return *made;
    // PyModule_New returns null with a Python error set when it fails. Stealing that null gives an
    // invalid object, which the next line turns into an exception.
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._volatility_probe"));
    if (!m.is_valid()) throw nb::python_error();
    // One argument description serves all the functions. Its none() lets None reach from_py
    // instead of being refused by nanobind's argument matching.
    auto value = nb::arg("value").none();
    // Each reads its argument through the dict form and writes it back as Python data in field order.
    m.def("volatility_type", [](nb::handle v) { return conv::to_py(conv::from_py<vi::VolatilityType>(v, "volatility type")); },
          value);
    m.def("smile_type", [](nb::handle v) { return conv::to_py(conv::from_py<vi::SmileType>(v, "smile type")); }, value);
    m.def("strike", [](nb::handle v) { return conv::to_py(conv::from_py<vi::Strike>(v, "strike")); }, value);
    m.def("strike_text", [](nb::handle v) { return conv::from_py<vi::Strike>(v, "strike").to_string(); }, value);
    m.def("surface_configuration", [](nb::handle v) {
        return conv::to_py(conv::from_py<VolatilitySurfaceConfiguration>(v, "volatility surface configuration"));
    }, value);
    m.def("cube_configuration", [](nb::handle v) {
        return conv::to_py(conv::from_py<VolatilityCubeConfiguration>(v, "volatility cube configuration"));
    }, value);
    // The JSON value's form: keys sorted, as the classes' to_dict give them.
    m.def("surface_configuration_to_dict", [](nb::handle v) {
        return common::representation::to_dict(
            conv::from_py<VolatilitySurfaceConfiguration>(v, "volatility surface configuration"));
    }, value);
    m.def("surface_configurations", [](nb::handle v) {
        return conv::to_py(conv::from_py<std::vector<VolatilitySurfaceConfiguration>>(v, "volatility surface configurations"));
    }, value);
    m.def("cube_configurations", [](nb::handle v) {
        return conv::to_py(conv::from_py<std::vector<VolatilityCubeConfiguration>>(v, "volatility cube configurations"));
    }, value);
    m.def("model_calibration", [](nb::handle v) {
        return conv::to_py(conv::from_py<ModelCalibrationConfiguration>(v, "model calibration configuration"));
    }, value);
    m.def("model_calibration_debug", [](nb::handle v) {
        return conv::from_py<ModelCalibrationConfiguration>(v, "model calibration configuration").debug();
    }, value);
    // Stored only after every function is defined, so an exception on the way leaves the pointer
    // null and the next call starts afresh. The module object is never deleted, which keeps the
    // non-owning handles returned here valid.
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::pyvolatility

#endif
