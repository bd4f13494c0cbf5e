"""Long valuations: Ctrl-C stops them, and a run reports no value computed from non-finite numbers."""
import os
import signal
import subprocess
import time

import pytest

import marivel as M
import readme_market as mk
from interrupted_child import WALL_BOUND
from test_evaluate_script import lgm, script
import test_xva as X

NESTED = [{"date": mk.REFERENCE_DATE,
           "code": "s = 0; for i in range(1, 1000000) { for j in range(1, 1000000) { s = s + 1; } }"}]
PAY_ONE = [{"date": mk.REFERENCE_DATE, "code": "x = 0;"}, {"date": "2027-01-29", "code": "x pays 1;"}]


def runs(ctx):
    return {
        "paths": lambda: ctx.evaluate_script(script(), 2 ** 62),
        "nested loops on one path": lambda: ctx.evaluate_script(script(events=NESTED), 1),
        # About a minute of paths on a few cores, its exposures some 120 MiB: no test here asks for memory the
        # machine may not have free.
        "xva paths": lambda: ctx.run_xva(X.config(300_000), [M.NettingSet("A", [X.trade()], X.csa())]),
    }


@pytest.mark.parametrize("name", ["paths", "nested loops on one path", "xva paths"])
def test_a_signal_stops_a_long_run_within_a_fraction_of_a_second(alarm, name):
    # What the thread's tape holds already (other tests in this process may have left some behind).
    held = M._pricing_probe.tape_state()[1]
    ctx = mk.context()
    ctx.initialize()
    call = runs(ctx)[name]
    alarm(0.3)
    started = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        call()
    # Each run would go on for a minute or more: seconds after the signal only a stop that never came takes, however
    # busy the machine (the aim, a tenth of a second, is a figure of bench/python_ctrl_c_bench.py).
    assert time.perf_counter() - started - 0.3 < WALL_BOUND
    # Nothing is left half-built: the context values as before and the tape holds nothing more than it did.
    fresh = mk.context()
    fresh.initialize()
    assert ctx.evaluate_script(script(), 64) == fresh.evaluate_script(script(), 64)
    assert M._pricing_probe.tape_state()[1] == held


@pytest.fixture
def ctrl_c():
    """Python's own SIGINT handler for the test, even when the suite was started with SIGINT ignored (as a
    background job of a non-interactive shell is), where the signal would otherwise never arrive."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


def test_ctrl_c_reaches_the_caller_as_keyboard_interrupt(ctrl_c):
    ctx = mk.context()
    with ctx:
        killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
        started = time.perf_counter()
        with pytest.raises(KeyboardInterrupt):
            ctx.evaluate_script(script(events=NESTED), 1)
        killer.wait()
        assert time.perf_counter() - started < WALL_BOUND
        assert M._pricing_probe.tape_state() == (True, 0)


def test_overflowed_paths_fail_rather_than_value_a_payment_at_zero():
    # Under sigma 1e3 the numeraire would overflow before the last date, where it is made deterministic: paying 1
    # a year earlier would come out as 0. The model is refused before its first path instead.
    ctx = mk.context()
    ctx.initialize()
    earlier = [PAY_ONE[0], {"date": "2026-01-29", "code": "x pays 1;"}, {"date": "2027-01-29", "code": "y = 0;"}]
    with pytest.raises(M.MarivelError, match=r"LGM model of ESTR \(lambda 0.03, sigma 1000\) cannot be simulated to "
                                             r"2027-01-29: its numeraire's log-variance reaches \S+ at 2026-01-29"):
        ctx.evaluate_script(script(models=(("ESTR", lgm(sigma=1e3)),), events=earlier), 64)
    assert ctx.evaluate_script(script(models=(("ESTR", lgm(sigma=0.01)),), events=earlier), 64)["x"] > 0.9
    with pytest.raises(M.MarivelError, match=r"variable 'x' is not finite \(inf\) after the last event dated "
                                             r"2025-01-29 on script path 0"):
        ctx.evaluate_script(script(events=[{"date": mk.REFERENCE_DATE, "code": "x = 1 / 0;"}]), 4)


def test_non_finite_exposure_names_the_netting_set_and_date():
    ctx = mk.context()
    ctx.initialize()
    wild = [{**X.MODELS[0], "parameter_source": {"Fixed": {"sigma": 1e3}}}, X.MODELS[1]]
    cfg = M.XvaConfig.from_dict({"model_configs": wild, "n_paths": 32, "seed": 5, "frequency": "Quarterly"})
    # A rate model this wide is refused before its first path, naming it; an FX model that overflows still ends
    # the run naming the set, the date and the path (test_xva_markets).
    with pytest.raises(M.MarivelError, match=r"LGM model of ESTR \(lambda 0.03, sigma 1000\) cannot be simulated to "
                                             r"2035-01-31: its numeraire's log-variance reaches"):
        ctx.run_xva(cfg, [M.NettingSet("A", [X.trade()], X.csa())])
