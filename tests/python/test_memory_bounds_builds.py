"""Builds that could not fit end in a clear error, under the process's own (lowered) address-space limit,
and the interpreter carries on with the next call exactly as a fresh one would: configured simulations,
callable-bond grids and lattices, and schedules made from quote identifiers."""
import json
import os
import subprocess
import sys
from functools import lru_cache

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# A child process: reads {"setup", "call", "after", "room"} from stdin, runs the setup, lowers its
# address-space limit to what it has mapped plus `room` bytes (none: no limit, no call), runs the call and
# then, whatever happened, evaluates `after`, and prints what it saw as JSON.
CHILD = r"""
import json, re, resource, sys
case = json.load(sys.stdin)
sys.path.insert(0, case["here"])
import marivel as M
import readme_market as mk

HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}

def simulated(n_paths):
    sim = M.SimulationConfiguration.from_dict({"market_index": "ESTR", "horizon": "5Y", "n_paths": n_paths,
                                               "model": HW})
    return mk.context(simulations=[sim])

def callable_bond(engine, grids, years=5, alpha=0.03, anchor=None):
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {engine: grids},
                                           "models": [{"market_index": "ESTR", "model": model}]})
    calls = [M.CallScheduleEntry.window("2027-01-31", f"{2024 + years}-01-31", 100.0)]
    bond = M.SteppedCouponBond("SCB", "2025-01-31", f"{2025 + years}-01-31", 1_000_000.0, "EUR",
                               [M.FixedRateCoupon(0.035)], [1.0], calls)
    trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE,
                    pricing_anchor=anchor or M.BondPricingAnchor.clean_price(99.0))
    return mk.context(pricer_configurations=[cfg]), trade

def curve_with(identifier, index):
    quotes = [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()] + [{"identifier": identifier, "mid": 0.03}]
    store = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes})
    curves = ([M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES) + [identifier])] if index == "ESTR" else
              [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)), M.CurveConfiguration(index, [identifier])])
    return M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def curve_of(index, identifiers):
    # EURIBOR 6M is discounted on the README's ESTR curve; ESTR stands alone.
    quotes = [{"identifier": i, "mid": 0.025 + 1e-6 * k} for k, i in enumerate(identifiers)]
    curves = [M.CurveConfiguration(index, identifiers)]
    if index != "ESTR":
        quotes += [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()]
        curves.insert(0, M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)))
    store = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes})
    return M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def credit_of(n_quotes):
    sofr = {f"DiscountFactor_USD_SOFR_{t}": v for t, v in (("1Y", 0.96), ("5Y", 0.83), ("10Y", 0.68))}
    cds = [f"cds_ACME_USD_{m}M" for m in range(1, n_quotes + 1)]
    quotes = [{"identifier": k, "mid": v} for k, v in sofr.items()] + [{"identifier": i, "mid": 0.01} for i in cds]
    credit = M.CreditCurveConfiguration.from_dict_list([{"market_index": {"Credit": "ACME"}, "currency": "USD",
                                                         "discount_index": "SOFR", "recovery": 0.4, "quotes": cds}])
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes}),
                            [M.CurveConfiguration("SOFR", list(sofr))], credit_curves=credit,
                            csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))

def next_simulation():
    ctx = simulated(64)
    ctx.initialize()
    return ctx.simulation("ESTR").paths().values.ravel().tolist()

def next_bond():
    ctx, trade = callable_bond("BackwardFourierEvolution", {"fourier_grid": {"points": 64}})
    with ctx:
        result = ctx.evaluate(trade, ["Value", "OAS", "Sensitivities"])
    return [result.price, result.oas, result.sensitivities.to_dict()]

def next_curve():
    ctx = mk.context()
    ctx.initialize()
    return [ctx.curve(i).discount_factor("2031-07-15") for i in ("ESTR", "EURIBOR6m")]

def mapped():
    return int(re.search(r"VmSize:\s+(\d+) kB", open("/proc/self/status").read()).group(1)) << 10

exec(case["setup"])
outcome = {}
if case["room"] is not None:
    limit = mapped() + case["room"]
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        exec(case["call"])
        outcome["raised"] = None
    except BaseException as e:
        outcome.update(raised=type(e).__name__, code=getattr(e, "code", None), message=str(e))
outcome["after"] = eval(case["after"])
print(json.dumps(outcome))
"""

# What each kind of case computes next: the same kind of work, small.
AFTER = {"simulation": "next_simulation()", "bond": "next_bond()", "curve": "next_curve()"}

ROOM = 768 << 20  # bytes the child may map beyond its inputs


def run(setup, call, after, room):
    child = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120,
                           input=json.dumps({"here": HERE, "setup": setup, "call": call, "after": AFTER[after],
                                             "room": room}))
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@lru_cache(maxsize=None)
def clean(after):
    """The next call's answer in a process that met nothing large."""
    return run("", "", after, None)["after"]


CASES = [
    # Configured simulations: paths x dates, as Duals.
    pytest.param("ctx = simulated(2 ** 63)", "ctx.initialize()", "simulation",
                 ["Simulation for ESTR: n_paths 9223372036854775808 over 60 dates needs about"],
                 id="simulation of 2**63 paths"),
    pytest.param("ctx = simulated(1_000_000)", "ctx.initialize()", "simulation",
                 ["building Monte Carlo simulations", "Simulation for ESTR: n_paths 1000000 over 60 dates"],
                 id="simulation of a million paths"),
    pytest.param("ctx = simulated(1_000_000)", "ctx.__enter__(); ctx.simulation('ESTR')", "simulation",
                 ["PricingContext.simulation", "n_paths 1000000 over 60 dates"],
                 id="simulation built on demand"),
    # Callable bonds: the Fourier grid's points x steps, the lattice's nodes, the time grid's steps.
    pytest.param('ctx, trade = callable_bond("BackwardFourierEvolution", {"fourier_grid": {"points": 65536}}, 30)',
                 'ctx.__enter__(); ctx.evaluate(trade, ["Value", "OAS"])', "bond",
                 ["PricingContext.evaluate", "the Fourier grid of 65536 points over 1442 time steps needs about"],
                 id="Fourier OAS on 65536 points over 30 years"),
    pytest.param('ctx, trade = callable_bond("BackwardFourierEvolution", {"fourier_grid": {"points": 2 ** 20}})',
                 'ctx.__enter__(); ctx.evaluate(trade, ["Value", "OAS"])', "bond",
                 ["the Fourier grid of 1048576 points over 241 time steps needs about"],
                 id="Fourier grid of 2**20 points"),
    pytest.param('ctx, trade = callable_bond("TreeBased", {"time_grid": {"steps_per_year": 4000, "max_steps": 10 ** 6}},'
                 ' alpha=0.001)',
                 'ctx.__enter__(); ctx.evaluate(trade, ["Value", "OAS"])', "bond",
                 ["the Hull-White lattice of", "nodes over 20033 time steps needs about"],
                 id="lattice of 20033 steps under weak mean reversion"),
    pytest.param('ctx, trade = callable_bond("TreeBased", {"time_grid": {"steps_per_year": 2 * 10 ** 7,'
                 ' "max_steps": 10 ** 9}})',
                 'ctx.__enter__(); ctx.evaluate(trade, ["Value"])', "bond",
                 ["the time grid of 100164384 steps (steps_per_year 20000000, max_steps 1000000000) needs about"],
                 id="time grid of 10**8 steps"),
    # Quote identifiers: a schedule's periods before any is generated, named through the quote.
    pytest.param('ctx = curve_with("swap_EUR_EURIBOR6m_200000Y_Daily_Daily", "EURIBOR6m")', "ctx.initialize()",
                 "curve",
                 ["building calibration instrument 'swap_EUR_EURIBOR6m_200000Y_Daily_Daily' for curve EURIBOR6m",
                  "a schedule of about 73048504 periods from 2025-01-31 to +202025-01-31 every 1D needs about"],
                 id="swap quote of 200000 years of days"),
    pytest.param('ctx = curve_with("OIS_EUR_ESTR_200000Y_Daily_Daily", "ESTR")', "ctx.initialize()", "curve",
                 ["building calibration instrument 'OIS_EUR_ESTR_200000Y_Daily_Daily' for curve ESTR",
                  "a schedule of about 73048504 periods"],
                 id="OIS quote of 200000 years of days"),
    # Curves: the solve's matrices over the pillars, the plan of the cashflows it reprices, a credit strip's
    # sensitivities; each named with its curve and what makes it large.
    pytest.param('ctx = curve_of("ESTR", [f"OIS_EUR_ESTR_{k}W" for k in range(1, 4501)])', "ctx.initialize()",
                 "curve", ["bootstrapping discount curves",
                           "the Jacobian of curve ESTR over its 4500 calibration instruments needs about"],
                 id="Jacobian over 4500 pillars"),
    pytest.param('ctx = curve_of("EURIBOR6m", [f"swap_EUR_EURIBOR6m_{y}Y_Daily_Daily" for y in range(10, 100)])',
                 "ctx.initialize()", "curve",
                 ["the residual plan of curve EURIBOR6m over 2511954 cashflows, 50702 of them in "
                  "'swap_EUR_EURIBOR6m_99Y_Daily_Daily' needs about"],
                 id="residual plan of 90 daily swaps"),
    pytest.param("ctx = credit_of(4000)", "ctx.initialize()", "curve",
                 ["bootstrapping credit curves",
                  "the sensitivity matrix of credit curve CREDIT:ACME to its 4000 CDS quotes needs about"],
                 id="credit strip of 4000 CDS quotes"),
]


@pytest.mark.parametrize("setup, call, after, names", CASES)
def test_a_build_that_cannot_fit_ends_in_a_clear_error_and_the_next_call_works(setup, call, after, names):
    seen = run(setup, call, after, ROOM)
    assert seen["raised"] == "MarivelValueError", seen
    assert seen["code"] == "invalid_value"
    for name in names + ["more than the", "this process may use (the address-space limit)"]:
        assert name in seen["message"], (name, seen["message"])
    assert seen["after"] == clean(after)


def test_instruments_that_do_not_fit_together_end_in_a_clear_error():
    """Each swap's schedule fits, the 120 of them do not: the failed allocation names the quote being built."""
    seen = run('ctx = curve_of("EURIBOR6m", [f"swap_EUR_EURIBOR6m_{y}Y_Daily_Daily" for y in range(10, 130)])',
               "ctx.initialize()", "curve", ROOM)
    assert seen["raised"] == "MarivelValueError", seen
    assert seen["code"] == "invalid_value"
    for name in ["bootstrapping discount curves: Invalid value error: building calibration instrument "
                 "'swap_EUR_EURIBOR6m_", "for curve EURIBOR6m: out of memory"]:
        assert name in seen["message"], (name, seen["message"])
    assert seen["after"] == clean("curve")
