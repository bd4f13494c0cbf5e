"""Ctrl-C while the tables of a caller's size are made for Python (cash flows and coupons of a daily bond, a
simulation's paths, a fixing series, calendar date lists) or walked (a scenario's shocks against a store of
330,000 quotes, a snapshot read back). The signal comes early; the KeyboardInterrupt follows within the bound (the aim
is a tenth of a second) and the interpreter then values as a fresh one does."""
import json
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from interrupted_child import AIM, HANG, assert_prompt, interrupt_after, small_answer

PROGRAM = r"""
import pandas  # a user's tables come after pandas is loaded; its first import is not the run

def over_and_over(make, times):
    # A table made again and again, each dropped before the next: the run lasts well past the signal while what it
    # asks for stays one table's.
    def run():
        for _ in range(times):
            make()
    return run

def daily_bond_results(attribute):
    # Some 365,000 daily coupons (a tenth of them under an emulator): a valuation that states some 360 MiB, where
    # 2,700 years of them stated 960.
    b = M.FixedRateBond("B", "2025-01-31", f"{2025 + size(1000)}-01-31", 1e6, 0.03, "EUR", rate_frequency="Annual",
                        payment_frequency="Daily")
    ctx = mk.context()
    ctx.initialize()
    r = ctx.evaluate(M.Trade(b, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(0.004)),
                     ["Value", "Cashflows"])
    return over_and_over(lambda: getattr(r, attribute), 8)

def simulation_paths():
    # 25,000 paths over 360 monthly dates (a build that states some 345 MiB, where 100,000 stated 1.35 GiB).
    sim = M.SimulationConfiguration.from_dict({"market_index": "ESTR", "horizon": "30Y", "n_paths": size(25_000),
        "model": {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}})
    ctx = mk.context(simulations=[sim])
    ctx.initialize()
    return over_and_over(ctx.simulation("ESTR").paths, 20)

def joint_calendar():
    C = M.Calendar
    return C.JointCalendar([C.TARGET, C.UnitedKingdom, C.Japan])

# 330,000 quotes: a store whose reading states some 350 MiB with the copy of its input, where a million stated 1.1
# GiB. Each run over it still lasts seconds past its signal (the scenario some 2 s, the store's table 0.4 s).
QUOTES = size(330_000)

def store_context(n=QUOTES):
    rows = [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()]
    rows += [{"identifier": f"OIS_EUR_ESTR_{k}D", "mid": 0.03} for k in range(1, n + 1)]
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": rows}),
                            [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES))],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def quote_store():
    # QUOTES unless the case asks for more (the benchmark's two million).
    n = case.get("quotes", QUOTES)
    rows = [{"identifier": f"OIS_EUR_ESTR_{k}D", "mid": 0.03, "bid": 0.029} for k in range(1, n + 1)]
    return M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": rows})

def scenario_entered():
    # A hundred shocks, each matched near the end of the store.
    ctx = store_context()
    ctx.__enter__()
    shocks = [M.Shock(f"OIS_EUR_ESTR_{k}D", 0.0001, M.ScenarioType.Absolute) for k in range(QUOTES - 1000, QUOTES - 900)]
    return M.Scenario(shocks).__enter__

def snapshot_read():
    # 50,000 quotes: their dict form states some 300 MiB (a quote's details are two dozen Python objects), their
    # reading some 140 MiB and seconds.
    d = M.MarketSnapshot.from_context("2025-01-29T17:00:00Z", store_context(size(50_000))).to_dict()
    return lambda: M.MarketSnapshot.from_dict(d)

def fixing_table():
    # Consecutive days from the year 1000 as ISO texts, made by numpy: the same dates the run reads, in a third of
    # the time a date object each took.
    import numpy
    dates = numpy.arange(numpy.datetime64("1000-01-01"), numpy.datetime64("1000-01-01") + size(2_500_000)).astype(
        str).tolist()
    store = M.FixingStore.from_dict({"values": {"ESTR": dict.fromkeys(dates, 0.01)}})
    return lambda: store.to_dataframe("ESTR")

RUNS = {
    "EvaluationResults.cashflows": lambda: daily_bond_results("cashflows"),
    "EvaluationResults.coupons": lambda: daily_bond_results("coupons"),
    "EvaluationResults.cashflow_summary": lambda: daily_bond_results("cashflow_summary"),
    "Simulation.paths": simulation_paths,
    "Calendar.business_day_list": lambda: (lambda c: lambda: c.business_day_list("1901-01-01", "9999-12-31"))(
        joint_calendar()),
    "Calendar.holiday_list": lambda: (lambda c: lambda: c.holiday_list("1901-01-01", "9999-12-31", True))(
        joint_calendar()),
    "Calendar.business_days_between": lambda: (
        lambda c: lambda: c.business_days_between("1901-01-01", "9999-12-31"))(joint_calendar()),
    "Scenario entered over a store's quotes": scenario_entered,
    "MarketSnapshot.from_dict": snapshot_read,
    "FixingStore.to_dataframe": fixing_table,
    "QuoteStore.to_dataframe": lambda: quote_store().to_dataframe,
    "QuoteStore.identifiers": lambda: quote_store().identifiers,
}

def long_run(case):
    return RUNS[case["run"]]()

def small(case):
    ctx = mk.context()
    ctx.initialize()
    r = ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE), ["Value", "Sensitivities", "Cashflows"])
    return [r.price.hex(), [float(v).hex() for v in r.sensitivities["value"]],
            [float(v).hex() for v in r.cashflows["amount"]]]
"""


@pytest.fixture(scope="module")
def fresh():
    return small_answer(PROGRAM)


# Uninterrupted on an idle machine: the bond's cash flows some 0.3 s a table, its coupons 0.9 s, its summary 0.35 s,
# the paths 0.08 s (the first 0.28 s), the calendar lists 0.4-1 s, the scenario seconds, the snapshot 4 s, the fixings 1 s. Before, Ctrl-C
# waited for the paths 8 s, the scenario 6 s, the calendar and the bond's tables tenths of a second.
@pytest.mark.parametrize("run, seconds", [
    ("EvaluationResults.cashflows", 0.1), ("EvaluationResults.coupons", 0.4),
    ("EvaluationResults.cashflow_summary", 0.2), ("Simulation.paths", 0.03),
    ("Calendar.business_day_list", 0.2), ("Calendar.holiday_list", 0.1), ("Calendar.business_days_between", 0.1),
    ("Scenario entered over a store's quotes", 0.5), ("MarketSnapshot.from_dict", 0.3),
    ("FixingStore.to_dataframe", 0.2)])
def test_ctrl_c_stops_a_tables_making_within_the_bound(run, seconds, fresh):
    seen, late = interrupt_after(PROGRAM, seconds, run=run)
    assert_prompt(late)
    assert seen["small"] == fresh


# Before its first row, a store's table walks the store's hash map and sorts the identifiers: some 0.3 s of CPU for
# a million quotes (a third of that for the 330,000 here), during which Ctrl-C waited. A signal there is raised
# within the tenth of a second of CPU the guide states (work done after the signal: waiting for a busy core does not
# count).
@pytest.mark.parametrize("run, seconds", [("QuoteStore.to_dataframe", 0.05)])
def test_ctrl_c_stops_a_stores_walk_within_a_tenth_of_a_second_of_cpu(run, seconds, fresh):
    seen, late = interrupt_after(PROGRAM, seconds, run=run)
    assert_prompt(late, cpu_bound=AIM)
    assert seen["small"] == fresh


FIRST_TABLE = r"""
import json, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import marivel as M
store = M.QuoteStore.from_dict({"reference_date": "2025-01-29", "quotes": [
    {"identifier": f"OIS_EUR_ESTR_{k}Y", "mid": 0.03, "bid": 0.029, "ask": 0.031} for k in range(1, 31)]})
sent = []
def ctrl_c():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
timer = threading.Timer(float(sys.argv[1]), ctrl_c)
outcome = {}
try:
    timer.start()
    store.to_dataframe()  # the process's first table: pandas is imported inside the call
    outcome["returned"] = time.monotonic()
    time.sleep(10)        # a signal sent after the call returned is raised here
except KeyboardInterrupt:
    outcome["raised"] = time.monotonic()
timer.join()
outcome["sent"] = sent[0]
outcome["handler"] = signal.getsignal(signal.SIGINT) is signal.default_int_handler
outcome["rows"] = len(store.to_dataframe())
print(json.dumps(outcome))
"""


# Ctrl-C during a process's first table, whose call imports pandas (tenths of a second of another package's Python
# code), at times spread over the call, in processes run side by side so that the machine is busy. A
# KeyboardInterrupt raised inside that code could be swallowed there (a Cython module's set-up clears what
# abc.register raises) or stop pandas' import half way, after which the call, and every later table, failed with
# "pandas is required".
def test_ctrl_c_during_the_first_table_raises_at_the_caller_and_later_tables_are_made():
    def run(delay):
        p = subprocess.run([sys.executable, "-c", FIRST_TABLE, str(delay)], capture_output=True, text=True,
                           timeout=HANG)
        return p.returncode, p.stdout, p.stderr

    delays = [0.02 * k for k in range(32)]
    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(run, delays))
    for delay, (code, out, err) in zip(delays, outcomes):
        assert code == 0, (delay, err[-2000:])
        seen = json.loads(out)
        # Raised by the call, or in the sleep after it when the signal was sent after it returned.
        assert "raised" in seen and ("returned" not in seen or seen["returned"] < seen["sent"]), (delay, seen)
        assert seen["handler"] and seen["rows"] == 30, (delay, seen)


HELD = r"""
import json, os, signal, threading, time
import marivel as M

hold = M._testing.call_with_interrupt_held
out = {}

def swallowing():
    # As another package's code may: a KeyboardInterrupt raised in here never comes out of it.
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.2)
    except BaseException:
        return "swallowed"
    return "ran"

def failing():
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.2)
    except BaseException:
        pass
    raise ValueError("failed")

def outcome(function):
    try:
        return ["returned", hold(function)]
    except BaseException as error:
        return ["raised", type(error).__name__]

signal.signal(signal.SIGINT, signal.default_int_handler)
out["swallowing"] = outcome(swallowing)
out["failing"] = outcome(failing)
out["nested"] = outcome(lambda: hold(swallowing))
out["quiet"] = outcome(lambda: "value")
out["handler back"] = signal.getsignal(signal.SIGINT) is signal.default_int_handler
calls = []
mine = lambda signum, frame: calls.append(signum)
signal.signal(signal.SIGINT, mine)
out["own handler"] = outcome(failing) + [calls == [signal.SIGINT], signal.getsignal(signal.SIGINT) is mine]
signal.signal(signal.SIGINT, signal.SIG_IGN)
out["ignored"] = outcome(swallowing) + [signal.getsignal(signal.SIGINT) == signal.SIG_IGN]
signal.signal(signal.SIGINT, signal.default_int_handler)
# A Ctrl-C that came just before the hold (in native code, no look for a stop since): raised once the call is done.
ran = []
try:
    out["came before"] = ["returned", hold(lambda: ran.append(True) or "value", came_before=True)]
except BaseException as error:
    out["came before"] = ["raised", type(error).__name__]
out["came before"].append(ran == [True])
out["came before"].append(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
off_main = []
worker = threading.Thread(target=lambda: off_main.append(hold(lambda: signal.getsignal(signal.SIGINT))))
worker.start()
worker.join()
out["off the main thread"] = off_main == [signal.default_int_handler]
print(json.dumps(out))
"""


def test_a_held_call_raises_the_interrupt_after_it_and_puts_the_handler_back():
    p = subprocess.run([sys.executable, "-c", HELD], capture_output=True, text=True, timeout=HANG)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout) == {
        "swallowing": ["raised", "KeyboardInterrupt"],
        "failing": ["raised", "KeyboardInterrupt"],  # the interrupt in place of the failure
        "nested": ["raised", "KeyboardInterrupt"],
        "quiet": ["returned", "value"],
        "handler back": True,
        # the caller's own handler runs once, after the call; as it raises nothing, the failure stays
        "own handler": ["raised", "ValueError", True, True],
        "ignored": ["returned", "ran", True],
        "came before": ["raised", "KeyboardInterrupt", True, True],
        "off the main thread": True}
