// Module entry: multi-phase initialisation with one execution step.
#include <nanobind/nanobind.h>

#include "cashflows/probe.hpp"
#include "common/conversion_probe.hpp"
#include "common/errors.hpp"
#include "common/pyrelease.hpp"
#include "instruments/makers.hpp"
#include "instruments/productsprobe.hpp"
#include "results/results_probe.hpp"
#include "lib/registry.hpp"
#include "lib/testing.hpp"
#include "market/dictforms.hpp"
#include "market/scenario.hpp"
#include "market/snapshotprobe.hpp"
#include "market/views.hpp"
#include "models/dictforms.hpp"
#include "pricing/probe.hpp"
#include "volatility/dictforms.hpp"
#include "xva/runxva.hpp"
#include "utils/cancellation.hpp"

namespace nb = nanobind;

namespace {

// Fills a module object: the classes in order, then the maker step, then the error step. The first failure
// ends the sequence and becomes the import's exception, unchanged.
void marivel_module(nb::handle module) {
    namespace registry = marivel::python::lib::registry;
    registry::scope();
    // Work a stop left running on its own thread is waited for at the interpreter's exit, before the static
    // objects it may read are destroyed. Once is enough (a module made again in another interpreter finds it
    // registered); a full table of exit handlers sets no exception and only loses the wait.
    static const bool waits_at_exit =
        Py_AtExit(+[] { marivel::utils::cancellation::wait_for_watched_work(std::chrono::seconds(60)); }) == 0;
    (void)waits_at_exit;
    // A child forked while the release thread ran would wait for that thread for ever, its collector off.
    static const bool resets_after_fork = [] {
        nb::module_::import_("os").attr("register_at_fork")(
            nb::arg("after_in_child") = nb::cpp_function([] { marivel::python::common::pyrelease::after_fork_in_child(); }));
        return true;
    }();
    (void)resets_after_fork;
    registry::register_classes(module);
    marivel::python::products::makers::register_makers(module);
    marivel::python::common::errors::initialize(module);
#ifdef MARIVEL_TEST_HOOKS
    module.attr("_testing") = marivel::python::lib::testing::hooks();
    module.attr("_conversion_probe") = marivel::python::common::conversion::conversion_probe();
    module.attr("_market_probe") = marivel::python::market::market_probe();
    module.attr("_cashflow_probe") = marivel::python::cashflows::cashflow_probe();
    module.attr("_results_probe") = marivel::python::results::results_probe();
    module.attr("_volatility_probe") = marivel::python::pyvolatility::volatility_probe();
    module.attr("_models_probe") = marivel::python::pymodels::models_probe();
    module.attr("_pricing_probe") = marivel::python::pricing::pricing_probe();
    module.attr("_snapshot_probe") = marivel::python::market::snapshot_probe();
    module.attr("_scenario_probe") = marivel::python::market::scenario::scenario_probe();
    module.attr("_views_probe") = marivel::python::market::views::views_probe();
    module.attr("_xva_probe") = marivel::python::pyxva::xva_probe();
    module.attr("_products_probe") = marivel::python::products::products_probe();
#endif
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected an object of type 'module'");
        return -1;
    }
    try {
        marivel_module(module);
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_RuntimeError,
                        e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "marivel", "", 0, nullptr, slots,
                          nullptr, nullptr, nullptr};
}  // namespace

extern "C" NB_EXPORT PyObject* PyInit_marivel() { return PyModuleDef_Init(&module_def); }
