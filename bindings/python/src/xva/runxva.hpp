#pragma once
// Test hooks of run_xva: the number of workers the engine's pool is held to (0: the engine's own choice).
#include <nanobind/nanobind.h>

namespace marivel::python::pyxva {

void hold_workers(int workers);
int held_worker_count();

#ifdef MARIVEL_TEST_HOOKS
// marivel._xva_probe: hold_workers(n), held_workers().
nanobind::object xva_probe();
#endif

}  // namespace marivel::python::pyxva
