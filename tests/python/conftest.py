import json
import os
import signal

import pytest

import marivel

# Opt-in: with MARIVEL_NEEDS_REPORT naming a file, every test appends to it (one JSON line) the largest memory need
# a valuation of its own process stated to the memory check, and each Python child it starts the largest of its own
# (through needs_report/sitecustomize.py), so that a whole run shows which tests would depend on the memory free at
# the time (needs under the check's floor are kept too).
NEEDS_REPORT = os.environ.get("MARIVEL_NEEDS_REPORT")
if NEEDS_REPORT:
    site = os.path.join(os.path.dirname(os.path.abspath(__file__)), "needs_report")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (site, os.environ.get("PYTHONPATH")) if p)


@pytest.fixture
def alarm():
    """A SIGALRM after `delay` seconds whose handler raises KeyboardInterrupt, as SIGINT's does: it stops a run."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    old = signal.signal(signal.SIGALRM, interrupt)
    yield lambda delay: signal.setitimer(signal.ITIMER_REAL, delay)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.fixture
def hooks():
    """Native test hooks; present in builds configured with the C++ tests (tools/test.sh)."""
    testing = getattr(marivel, "_testing", None)
    if testing is None:
        pytest.fail("marivel was built without test hooks; build with -DMARIVEL_BUILD_TESTS=ON")
    return testing


@pytest.fixture(autouse=NEEDS_REPORT is not None)
def largest_memory_need(request):
    testing = getattr(marivel, "_testing", None)
    if testing is None:
        pytest.fail("MARIVEL_NEEDS_REPORT needs the test hooks; build with -DMARIVEL_BUILD_TESTS=ON")
    os.environ["MARIVEL_NEEDS_TEST"] = request.node.nodeid
    testing.keep_memory_needs(True)
    yield
    needs = testing.memory_needs()
    testing.keep_memory_needs(False)
    what, need = max(needs, key=lambda n: n[1]) if needs else ("", 0.0)
    with open(NEEDS_REPORT, "a") as f:
        f.write(json.dumps({"test": request.node.nodeid, "what": what, "bytes": need}) + "\n")


# The longest tests (each some minutes on a busy two-core machine; more than the rest of their file) start first,
# longest first, and parallel workers take one test at a time: a long test handed out late, or queued behind
# another on the same worker while the others sit idle, made the run last half as long again as its work. Only
# the order moves; a test missing from the list runs in its usual place.
LONGEST_FIRST = [
    "test_memory_bounds.py::test_the_estimate_of_a_recorded_floater_is_within_twice_its_peak",
    "test_long_runs_tables.py::test_ctrl_c_stops_a_tables_making_within_the_bound",
    "test_store_memory.py::test_each_road_completes_or_is_refused_at_once_naming_its_need_and_the_room",
    "test_callable_engines.py::test_a_grid_too_coarse_for_the_coupons_the_model_fixes_is_refused",
    "test_long_runs_conversions.py::test_a_finished_conversion_gives_the_collector_back_at_once_and_a_forked_child_gets_it_too",
    "test_store_memory.py::test_the_stated_need_covers_what_the_road_takes_and_not_much_more",
    "test_callable_dates.py::test_a_note_at_large_negative_spreads_stays_finite_and_monotone_and_its_price_solves",
    "test_fourier_accuracy.py::test_the_default_grid_values_a_capped_floater_callable_every_year_as_the_refined_grid",
    "test_memory_bounds.py::test_an_xva_run_under_a_tight_address_space_limit_fits_its_workers_or_is_refused_never_killed",
    "test_fourier_accuracy.py::test_the_sensitivities_of_a_grid_finer_toward_the_root_are_its_values_derivatives",
    "test_memory_bounds.py::test_a_callable_floaters_sensitivities_take_what_a_step_of_its_grid_does",
    "test_products_cds_swaption.py::test_swaptions_at_fixed_rates_at_or_below_zero_are_exact_bounded_and_grow_with_sigma",
    "test_memory_bounds.py::test_after_a_large_run_or_valuation_the_address_space_is_back_and_pandas_imports_under_the_same_limit",
    "test_callable_engines.py::test_fourier_sensitivities_of_coupons_the_model_fixes_are_their_central_bumps",
    "test_callable_engines.py::test_a_refusal_that_finds_no_grid_names_the_grid_it_could_not_measure",
    "test_allocation_failures.py::test_an_allocation_failing_anywhere_in_a_call_names_the_need_and_the_room",
    "test_fourier_accuracy.py::test_the_default_grids_rows_of_a_callable_floater_are_a_finer_grids_central_bump",
    "test_fourier_accuracy.py::test_the_default_grids_sensitivities_are_the_refined_grids",
    "test_callable_engines.py::test_a_fine_grid_values_the_coupons_the_model_fixes_as_the_closed_form_and_the_tree",
    "test_memory_bounds.py::test_the_call_after_a_completed_one_finds_the_room_the_first_had",
    "test_callable_dates.py::test_a_forced_call_on_each_of_three_days_pays_the_flows_to_it_the_strike_and_the_accrued_coupon",
    "test_long_runs_tables.py::test_ctrl_c_stops_a_stores_walk_within_a_tenth_of_a_second_of_cpu",
    "test_guide.py::test_page_runs",
    "test_unanchored_bonds.py::test_an_unanchored_bond_with_a_coupon_accruing_is_refused_as_the_swap_is",
    "test_fourier_accuracy.py::test_a_refusal_names_an_engine_measured_to_hold_the_bond",
    "test_script_long_runs.py::test_ctrl_c_stops_a_long_script_preparation_promptly",
    "test_long_runs_conversions.py::test_ctrl_c_stops_a_conversion_within_the_bound",
    "test_calibrated_hull_white.py::test_a_callable_bonds_sensitivities_follow_the_recalibration",
    "test_memory_bounds.py::test_a_callable_completes_under_the_limit_its_need_passes_and_is_refused_at_once_below_it",
    "test_thread_starts_memory.py::test_under_a_limit_a_call_that_starts_a_thread_completes_or_is_refused_and_works_again",
]


def pytest_configure(config):
    # One test at a time per worker (xdist's default hands out runs of consecutive tests, so a worker could hold
    # several long ones while the others had finished).
    if config.pluginmanager.hasplugin("xdist") and getattr(config.option, "maxschedchunk", 0) is None:
        config.option.maxschedchunk = 1


def pytest_xdist_make_scheduler(config, log):
    # Older xdist (the Arm check's, 3.1) has no maxschedchunk: a worker is handed runs of consecutive tests, and the
    # last long ones queue behind each other on one worker while the rest idle. The same one-at-a-time schedule.
    if config.getvalue("dist") != "load" or hasattr(config.option, "maxschedchunk"):
        return None
    from xdist.scheduler import LoadScheduling

    class OneAtATime(LoadScheduling):
        # Two held per worker: the one running and the next (a worker needs its next test to finish one).
        def check_schedule(self, node, duration=0):
            if node.shutting_down:
                return
            if self.pending:
                held = len(self.node2pending[node])
                if held < 2:
                    self._send_tests(node, min(2 - held, len(self.pending)))
            else:
                node.shutdown()

        def schedule(self):
            assert self.collection_is_completed
            if self.collection is None:
                if not self._check_nodes_have_same_collection():
                    self.log("**Different tests collected, aborting run**")
                    return
                self.collection = list(self.node2collection.values())[0]
                self.pending[:] = range(len(self.collection))
                if not self.collection:
                    return
            for node in self.nodes:
                self.check_schedule(node)

    return OneAtATime(config, log)


def pytest_collection_modifyitems(items):
    # Deterministic, so every worker collects the same order.
    rank = {name: k for k, name in enumerate(LONGEST_FIRST)}
    def key(item):
        return rank.get(item.nodeid.rsplit("/", 1)[-1].split("[", 1)[0], len(rank))
    items.sort(key=key)
