"""Ctrl-C during a callable bond's OAS search and during a simulation build is honoured within a tenth of a
second, after one second of work as after ten, and the interpreter then carries on as a fresh one would."""
import json
import os
import signal
import subprocess
import sys
import time
from functools import lru_cache

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# A child process: reads {"run", "seconds"} from stdin, prepares the run, says "started" and runs it; a
# SIGINT's KeyboardInterrupt is timed on the system's monotonic clock (the parent's too). Then it computes
# the same kind of work, small, and prints both as JSON. With "seconds" 0 it only computes the small work.
CHILD = r"""
import json, signal, sys, time
# Python's own handler even when the parent ignores SIGINT (as a background job of a shell does).
signal.signal(signal.SIGINT, signal.default_int_handler)
case = json.load(sys.stdin)
sys.path.insert(0, case["here"])
import marivel as M
import readme_market as mk

HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}

def callable_oas(engine, grids):
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {engine: grids},
                                           "models": [{"market_index": "ESTR", "model": HW}]})
    bond = M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.035)],
                               [1.0], [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 100.0)])
    trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.clean_price(99.0))
    ctx = mk.context(pricer_configurations=[cfg])
    ctx.__enter__()
    return lambda: ctx.evaluate(trade, ["Value", "OAS"]).oas

def simulated(n_paths):
    sim = M.SimulationConfiguration.from_dict({"market_index": "ESTR", "horizon": "5Y", "n_paths": n_paths,
                                               "model": HW})
    return mk.context(simulations=[sim])

def simulation_build(seconds):
    # Paths enough for twice the wait at this machine's own speed: the build is still drawing them when the
    # signal comes, holding no more than that long's paths.
    def timed(n_paths):
        started = time.perf_counter()
        simulated(n_paths).initialize()
        return time.perf_counter() - started
    probe = 20_000
    rate = probe / max(timed(probe) - timed(0), 1e-3)
    return simulated(int(rate * seconds * 2) + probe).initialize

def small_simulation():
    ctx = simulated(64)
    ctx.initialize()
    return ctx.simulation("ESTR").paths().values.ravel().tolist()

RUNS = {
    "Fourier OAS": lambda s: callable_oas("BackwardFourierEvolution",
                                          {"fourier_grid": {"points": 2 ** 16 if s < 5 else 2 ** 18}}),
    "lattice OAS": lambda s: callable_oas("TreeBased", {"time_grid": {"steps_per_year": 600}}),
    "simulation build": simulation_build,
}
SMALL = {
    "Fourier OAS": lambda: callable_oas("BackwardFourierEvolution", {"fourier_grid": {"points": 64}})(),
    "lattice OAS": lambda: callable_oas("TreeBased", {"time_grid": {"steps_per_year": 24}})(),
    "simulation build": small_simulation,
}

outcome = {}
if case["seconds"]:
    long_run = RUNS[case["run"]](case["seconds"])
    print("started", flush=True)
    try:
        long_run()
        outcome["raised"] = None
    except KeyboardInterrupt:
        outcome.update(raised="KeyboardInterrupt", at=time.monotonic())
outcome["small"] = SMALL[case["run"]]()
print(json.dumps(outcome), flush=True)
"""


def child():
    return subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@lru_cache(maxsize=None)
def fresh(run):
    """The small work's answer in a process that was never interrupted."""
    p = child()
    out, err = p.communicate(json.dumps({"here": HERE, "run": run, "seconds": 0}), timeout=120)
    assert p.returncode == 0, err
    return json.loads(out)["small"]


@pytest.mark.parametrize("run, seconds", [("Fourier OAS", 1), ("Fourier OAS", 10), ("lattice OAS", 1),
                                          ("simulation build", 1), ("simulation build", 10)])
def test_ctrl_c_is_honoured_within_a_tenth_of_a_second(run, seconds):
    p = child()
    try:
        p.stdin.write(json.dumps({"here": HERE, "run": run, "seconds": seconds}))
        p.stdin.close()
        assert p.stdout.readline() == "started\n", p.stderr.read()
        time.sleep(seconds)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        line = p.stdout.readline()
        assert line, p.stderr.read()
        seen = json.loads(line)
        assert p.wait(timeout=60) == 0
    finally:
        if p.poll() is None:
            p.kill()
    assert seen["raised"] == "KeyboardInterrupt", "the run ended before the signal"
    assert seen["at"] - sent < 0.1
    assert seen["small"] == fresh(run)
