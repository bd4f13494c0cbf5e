#pragma once
// Test hooks of run_xva: the number of workers the engine's pool is held to (0: the engine's own choice).
#include <nanobind/nanobind.h>

namespace marivel::python::pyxva {

void hold_workers(int workers);
int held_worker_count();

#ifdef MARIVEL_TEST_HOOKS
// Seconds the engine itself took in the last run_xva or evaluate_script call on any thread (construction and
// run), for the benchmark's share of the Python layer.
void record_engine_seconds(double seconds);
double last_engine_seconds();

// marivel._xva_probe: hold_workers(n), held_workers().
nanobind::object xva_probe();
#endif

}  // namespace marivel::python::pyxva
