#ifdef MARIVEL_TEST_HOOKS
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <map>

#include "common/errors.hpp"
#include "instruments/products.hpp"
#include "instruments/swap.hpp"
#include "pricing/context.hpp"
#include "utils/memorybudget.hpp"
#include "xva/classes.hpp"
#include "xva/runxva.hpp"

namespace marivel::python::pyxva {

namespace nb = nanobind;
namespace errors = common::errors;

namespace {

std::atomic<double> engine_seconds{0.0};

// The engine run on one swap trade's claims, built straight by the swap's bridge and handed to the engine
// without the binding layer's dispatch, result mapping or sorting: (values, sensitivities, cubes).
nb::tuple swap_engine_run(nb::handle context, nb::handle config, const std::string& name, nb::handle trade,
                          nb::handle csa) {
    const auto* c = pricing::context::held_context(context);
    const auto* t = pricing::extension::held_trade(trade);
    const auto terms = products::extract<products::swap::SwapTerms>(t->instrument);
    std::map<std::string, marivel::xva::nettingset::NettingSet> sets;
    sets.emplace(name, marivel::xva::nettingset::NettingSet::with_csa_terms(products::swap::claims(*terms, *t),
                                                                               held_csa_terms(csa)->terms));
    const auto view = errors::unwrap(pricing::context::market_view(*c));
    auto engine = errors::unwrap(marivel::xva::engine::XvaEngine::with_market_provider(
        pricing::context::engine(*c), view, held_xva_config(config)->config));
    const auto r = errors::unwrap(engine.run(sets));
    std::vector<std::tuple<std::string, std::string, double>> values;
    for (const auto& v : r.values) values.emplace_back(v.netting_set, v.measure, v.value);
    std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<double>, std::vector<double>, std::vector<double>>> cubes;
    for (const auto& cube : r.cubes) {
        std::vector<std::string> dates;
        for (const auto& d : cube.dates) dates.push_back(d.to_string());
        cubes.emplace_back(cube.netting_set, dates, cube.epe(), cube.ene(), cube.ee());
    }
    return nb::make_tuple(values, r.sensitivities, cubes);
}

}  // namespace

void record_engine_seconds(double seconds) { engine_seconds.store(seconds); }
double last_engine_seconds() { return engine_seconds.load(); }

nb::object xva_probe() {
    // Never released: the interpreter may be gone when static objects are destroyed.
    static nb::module_* made = nullptr;
    if (made) return *made;
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._xva_probe"));
    if (!m.is_valid()) throw nb::python_error();
    m.def("hold_workers", &hold_workers, nb::arg("workers"));
    m.def("held_workers", &held_worker_count);
    m.def("swap_engine_run", &swap_engine_run);
    m.def("last_engine_seconds", &last_engine_seconds);
    // The room the library reads before a run, as (bytes, which limit sets it).
    m.def("memory_room", [] {
        const auto l = utils::memorybudget::available();
        return std::make_pair(l.bytes, l.source);
    });
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::pyxva
#endif
