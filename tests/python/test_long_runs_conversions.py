"""Ctrl-C during the loops over a caller's input that are not valuations: dict forms read and written, stores' tables,
configuration lists, a script's event list, a credit curve built on first use by run_xva. Each run takes seconds;
the signal comes a fraction of a second in, the KeyboardInterrupt follows well within the bound (the aim is a tenth of a
second), and the interpreter then values as a fresh one does."""
import pytest

from interrupted_child import assert_prompt, interrupt_after, small_answer

PROGRAM = r"""
import datetime as dt

def quote_rows(n):
    return [{"identifier": f"OIS_EUR_ESTR_{k}D", "mid": 0.03, "bid": 0.029} for k in range(1, n + 1)]

def quote_store(n):
    return M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quote_rows(n)})

def market(n_quotes):
    rows = [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()] + quote_rows(n_quotes)
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": rows}),
                            [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES))],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def instants(n):
    start = dt.datetime(2025, 1, 29, 17, tzinfo=dt.timezone.utc)
    return [(start + dt.timedelta(minutes=i)).strftime("%Y-%m-%dT%H:%M:%SZ") for i in range(n)]

def snapshot(n_quotes):
    return M.MarketSnapshot.from_context(instants(1)[0], market(n_quotes))

def snapshot_list(n_quotes, n_snapshots):
    # One snapshot's dict form under several instants (the quotes shared, as the reader never changes them).
    d = snapshot(n_quotes).to_dict()
    return [{**d, "timestamp": t} for t in instants(n_snapshots)]

def snapshot_store(n_quotes, n_snapshots):
    ctx = market(n_quotes)
    store = M.MarketSnapshotStore()
    for t in instants(n_snapshots):
        store.insert(M.MarketSnapshot.from_context(t, ctx))
    return store

def events(n):
    start = dt.date.fromisoformat(mk.REFERENCE_DATE)
    return [{"date": (start + dt.timedelta(days=1 + k // 1000)).isoformat(), "code": 'x = Df("2040-01-01");'}
            for k in range(n)]

def script(n):
    return {"events": events(n), "currency": "EUR",
            "models": [{"market_index": "ESTR", "model": {"Lgm": {"lambda": 0.03,
                                                                  "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]}

def credit_run():
    # A EUR credit curve of 600 monthly CDS quotes, built when run_xva first asks for it.
    import test_xva as X
    cds = [f"cds_ACME_EUR_{m}M" for m in range(1, 601)]
    rows = [{"identifier": k, "mid": v} for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}.items()]
    rows += [{"identifier": i, "mid": 0.01} for i in cds]
    credit = M.CreditCurveConfiguration.from_dict_list([{"market_index": {"Credit": "ACME"}, "currency": "EUR",
                                                         "discount_index": "ESTR", "recovery": 0.4, "quotes": cds}])
    ctx = M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": rows}),
                           [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
                            M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))],
                           credit_curves=credit, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    ctx.__enter__()
    sets = [M.NettingSet("A", [X.trade()], X.csa(credit_index={"Credit": "ACME"}))]
    config = X.config(32)
    return lambda: ctx.run_xva(config, sets)

def initialized(ctx):
    ctx.initialize()
    return ctx

def from_dict_of(cls, value):
    return lambda: cls.from_dict(value)

def over_and_over(make, times):
    # Made again and again, each dropped before the next: the run lasts well past the signal while what it asks for
    # stays one call's.
    def run():
        for _ in range(times):
            make()
    return run

RUNS = {
    # 150,000 quotes over ten snapshots: their reading states some 300 MiB.
    "MarketSnapshotStore.from_dict": lambda: from_dict_of(M.MarketSnapshotStore, snapshot_list(size(15_000), 10)),
    # The writers and the table run only some five times slower under the emulator than on the machine: at a tenth
    # of their size they would end before the signal; at half (the table at its own) they last seconds past it there.
    # Each call writes 25,000 quotes (a dict form of some 150 MiB: a quote's details are two dozen Python objects).
    "MarketSnapshotStore.to_dict": lambda: over_and_over(snapshot_store(size(2_500, 1_250), 10).to_dict, 8),
    "MarketSnapshot.to_dict": lambda: over_and_over(snapshot(size(25_000, 12_500)).to_dict, 8),
    # pandas imported first: its first import holds a Ctrl-C until it is done (seconds under the emulator), and what
    # is timed here is the tables' own loops (some 1.2 s here, and their signal 0.2 s in).
    "QuoteStore.to_dataframe": lambda: (__import__("pandas"), over_and_over(quote_store(250_000).to_dataframe, 6))[1],
    "CurveConfiguration.from_dict_list": lambda: (lambda d: lambda: M.CurveConfiguration.from_dict_list(d))(
        [{"market_index": "ESTR", "quotes": [f"Q{k}" for k in range(100)]}] * size(40_000)),
    "ScriptedProduct.from_dict": lambda: from_dict_of(M.ScriptedProduct, script(size(300_000))),
    "evaluate_script of an event list": lambda: (lambda c, s: lambda: c.evaluate_script(s, 1))(
        initialized(mk.context()), script(size(300_000))),
    "run_xva building its credit curve": credit_run,
}

def long_run(case):
    return RUNS[case["run"]]()

def small(case):
    ctx = mk.context()
    ctx.initialize()
    r = ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE), ["Value", "Sensitivities"])
    return [r.price.hex(), [float(v).hex() for v in r.sensitivities["value"]]]
"""


@pytest.fixture(scope="module")
def fresh():
    return small_answer(PROGRAM)


# Each run takes seconds uninterrupted (the snapshot reader some 11 s, the writers 1.5-1.8 s, the quotes' tables 1.3 s,
# the configurations 2.5 s (40,000 of them), the script's events about 1 s to read and 3 s to value, the credit curve 4 s); before, Ctrl-C waited for the whole
# run, or a good part of it.
@pytest.mark.parametrize("run, seconds", [
    ("MarketSnapshotStore.from_dict", 1.0), ("MarketSnapshotStore.to_dict", 0.5), ("MarketSnapshot.to_dict", 0.5),
    ("QuoteStore.to_dataframe", 0.2), ("CurveConfiguration.from_dict_list", 0.5),
    ("ScriptedProduct.from_dict", 0.3), ("evaluate_script of an event list", 1.0),
    ("run_xva building its credit curve", 0.5)])
def test_ctrl_c_stops_a_conversion_within_the_bound(run, seconds, fresh):
    seen, late = interrupt_after(PROGRAM, seconds, run=run)
    assert_prompt(late)
    assert seen["small"] == fresh


COLLECTOR_PROGRAM = r"""
import datetime as dt, gc, json, os, sys, time
sys.path.insert(0, sys.argv[1])
from emulation import size
import marivel as M
import readme_market as mk

def script(n):
    start = dt.date.fromisoformat(mk.REFERENCE_DATE)
    events = [{"date": (start + dt.timedelta(days=1 + k // 1000)).isoformat(), "code": 'x = Df("2040-01-01");'}
              for k in range(n)]
    return {"events": events, "currency": "EUR",
            "models": [{"market_index": "ESTR", "model": {"Lgm": {"lambda": 0.03,
                                                                  "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]}

M.ScriptedProduct.from_dict(script(size(1_000_000)))  # its temporaries are freed on the release thread
on_after = gc.isenabled()
r, w = os.pipe()
pid = os.fork()  # while the release thread still frees them
if pid == 0:
    time.sleep(1)
    M.ScriptedProduct.from_dict(script(1000))
    os.write(w, json.dumps(gc.isenabled()).encode())
    os._exit(0)
gc.disable()
time.sleep(1)
kept_off = not gc.isenabled()
gc.enable()
os.waitpid(pid, 0)
print(json.dumps([on_after, kept_off, json.loads(os.read(r, 64))]))
"""


def test_a_finished_conversion_gives_the_collector_back_at_once_and_a_forked_child_gets_it_too():
    # The collector paused for a large conversion stayed off until the release thread had freed its temporaries,
    # and then was turned on whatever the caller had set meanwhile; a child forked in that time never had it
    # back (nor a release thread).
    import json
    import os
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", COLLECTOR_PROGRAM, here], capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stderr
    on_after, kept_off, child_on = json.loads(out.stdout.strip().splitlines()[-1])
    assert on_after and kept_off and child_on
