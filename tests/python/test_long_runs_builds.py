"""Ctrl-C during a callable bond's OAS search and during a simulation build is honoured promptly (the aim: a tenth
of a second), after one second of work as after ten, and the interpreter then carries on as a fresh one would."""
from functools import lru_cache

import pytest

from interrupted_child import assert_prompt, interrupt_after, small_answer

PROGRAM = r"""
HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}

def callable_oas(engine, grids, prices=(99.0,)):
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {engine: grids},
                                           "models": [{"market_index": "ESTR", "model": HW}]})
    bond = M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.035)],
                               [1.0], [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 100.0)])
    trades = [M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.clean_price(p))
              for p in prices]
    ctx = mk.context(pricer_configurations=[cfg])
    ctx.__enter__()
    return lambda: [ctx.evaluate(trade, ["Value", "OAS"]).oas for trade in trades]

def simulated(n_paths):
    sim = M.SimulationConfiguration.from_dict({"market_index": "ESTR", "horizon": "5Y", "n_paths": n_paths,
                                               "model": HW})
    return mk.context(simulations=[sim])

def simulation_build(seconds):
    # Paths enough for twice the wait at this machine's own speed: a build is still drawing them when the signal
    # comes. Builds of at most 100,000 paths (some 240 MiB) one after another, so that no run asks for more memory
    # than a busy machine has free.
    def timed(n_paths):
        started = time.perf_counter()
        simulated(n_paths).initialize()
        return time.perf_counter() - started
    probe = 20_000
    rate = probe / max(timed(probe) - timed(0), 1e-3)
    n_paths = int(rate * seconds * 2) + probe
    each = min(n_paths, 100_000)

    def builds():
        for _ in range(-(-n_paths // each)):
            simulated(each).initialize()
    return builds

def small_simulation():
    ctx = simulated(64)
    ctx.initialize()
    return ctx.simulation("ESTR").paths().values.ravel().tolist()

RUNS = {
    "Fourier OAS": lambda s: callable_oas("BackwardFourierEvolution",
                                          {"fourier_grid": {"points": 2 ** 15}}),
    # One search on the finest lattice takes under a second: several keep it busy well past the signal.
    "lattice OAS": lambda s: callable_oas("TreeBased", {"time_grid": {"steps_per_year": 600}},
                                          [99.0 - i for i in range(12)]),
    "simulation build": simulation_build,
}
SMALL = {
    "Fourier OAS": lambda: callable_oas("BackwardFourierEvolution", {"fourier_grid": {"points": 1024}})(),
    "lattice OAS": lambda: callable_oas("TreeBased", {"time_grid": {"steps_per_year": 24}})(),
    "simulation build": small_simulation,
}

def long_run(case):
    return RUNS[case["run"]](case["seconds"])

def small(case):
    return SMALL[case["run"]]()
"""


@lru_cache(maxsize=None)
def fresh(run):
    return small_answer(PROGRAM, run=run)


@pytest.mark.parametrize("run, seconds", [("Fourier OAS", 1), ("Fourier OAS", 10), ("lattice OAS", 1),
                                          ("simulation build", 1), ("simulation build", 10)])
def test_ctrl_c_is_honoured_promptly(run, seconds):
    seen, late = interrupt_after(PROGRAM, seconds, run=run)
    assert_prompt(late)
    assert seen["small"] == fresh(run)
