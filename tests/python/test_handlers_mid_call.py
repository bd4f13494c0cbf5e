"""A signal handler runs in the middle of a call, wherever the call looks for a stop: what it does there (add a
fixing, insert a snapshot, drop a context, value a trade on another context, leave a with-block) leaves the call
it interrupted as it was. A walk over a store holds what it walks, so the table or dict form is the store's as the
call began; a valuation interrupted mid-recording gives the very bits of an undisturbed one, and so does the
handler's own valuation. Each case runs in a child process with a timer firing every millisecond or two, so a
crash fails the test rather than ending the run."""
import datetime
import json
import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = r"""
import datetime as dt, json, signal, struct, sys
here = TESTS_PATH
sys.path.insert(0, here)
import marivel as M
calls = [0]
busy = [False]
def every(seconds, handler):
    # The handler run every `seconds`; a signal that comes while it runs (it may take longer) is let go.
    def counted(signum, frame):
        if busy[0]:
            return
        busy[0] = True
        try:
            calls[0] += 1
            handler()
        finally:
            busy[0] = False
    signal.signal(signal.SIGALRM, counted)
    signal.setitimer(signal.ITIMER_REAL, seconds, seconds)
def stop():
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
def bits(x):
    return struct.pack("<d", x).hex()
"""


def child(body):
    """The JSON the child printed last; its death fails the test."""
    run = subprocess.run([sys.executable, "-c", (PRELUDE + body).replace("TESTS_PATH", repr(TESTS))], capture_output=True,
                         text=True, timeout=600, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, f"the child process died ({run.returncode}): {run.stderr[-3000:]}"
    return json.loads(run.stdout.strip().splitlines()[-1])


# ---- a walk over a store the handler changes ----------------------------------------------------------------------

FIXINGS = r"""
import readme_market as mk
N = 1_000_000
first = dt.date(1000, 1, 1)
store = M.FixingStore.from_dict({"values": {"ESTR": {(first + dt.timedelta(days=k)).isoformat(): 0.01 + (k % 997) * 1e-6
                                                     for k in range(N)}}})
held = {"context": mk.context(fixings=store)}
added = [0]
def add_and_drop():
    # A fixing added (the store copies the map the context shares) and the context dropped (its copy with it).
    added[0] += 1
    store.add("ESTR", (dt.date(4000, 1, 1) + dt.timedelta(days=added[0])).isoformat(), 0.5)
    held["context"] = None
every(0.001, add_and_drop)
table = store.to_dataframe("ESTR")
stop()
during = calls[0]
dates, values = list(table["date"]), list(table["value"])
after = store.to_dataframe("ESTR")
print(json.dumps({"during": during, "added": added[0], "rows": len(dates), "first": dates[0], "last": dates[-1],
                  "dates_in_order": all(a < b for a, b in zip(dates, dates[1:])),
                  "values": all(v == 0.01 + (k % 997) * 1e-6 for k, v in enumerate(values)),
                  "added_rows": len(after) - N, "added_last": after["date"].iloc[-1]}))
"""


def test_a_fixing_table_is_the_store_s_as_the_call_began_whatever_a_handler_adds_and_drops_meanwhile():
    out = child(FIXINGS)
    assert out["during"] > 0, "the handler never ran during the walk"
    # The million fixings as read, each its own value, none of the ones added meanwhile (dated 4000 on).
    last = (datetime.date(1000, 1, 1) + datetime.timedelta(days=999_999)).isoformat()
    assert out["rows"] == 1_000_000 and out["first"] == "1000-01-01" and out["last"] == last, out
    assert out["dates_in_order"] and out["values"], out
    # What the handler added is in the store once the call is over.
    assert out["added_rows"] == out["added"] and out["added_last"] == (
        datetime.date(4000, 1, 1) + datetime.timedelta(days=out["added"])).isoformat(), out


ARCHIVE = r"""
from test_store_memory import PRELUDE as STORES
exec(STORES.replace("TESTS", repr(here)).replace("LIMIT_NOT_ENFORCED", "77"))
archive = M.MarketSnapshotStore()
for k in range(3):
    archive.insert(M.MarketSnapshot.from_context(f"2025-01-29T17:0{k}:00Z", M.PricingContext(
        store_of(60_000), [], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))))
before = [len(s["quotes"]["quotes"]) for s in archive.to_dict()["snapshots"]]
small = M.PricingContext(store_of(3), [], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
def insert():
    # A snapshot of three quotes inserted, each a minute after the last.
    archive.insert(M.MarketSnapshot.from_context((dt.datetime(2025, 1, 29, 18, tzinfo=dt.timezone.utc)
                                                  + dt.timedelta(minutes=calls[0])).isoformat(), small))
every(0.001, insert)
form = archive.to_dict()
stop()
print(json.dumps({"during": calls[0], "before": before, "written": [len(s["quotes"]["quotes"]) for s in form["snapshots"]],
                  "after": [len(s["quotes"]["quotes"]) for s in archive.to_dict()["snapshots"]]}))
"""


def test_an_archive_s_dict_form_is_the_archive_s_as_the_call_began_whatever_a_handler_inserts_meanwhile():
    out = child(ARCHIVE)
    assert out["during"] > 0, "the handler never ran during the walk"
    assert out["before"] == out["written"] == [60_000] * 3, out
    # What the handler inserted is in the archive once the call is over.
    assert out["after"] == [60_000] * 3 + [3] * out["during"], out


# ---- a valuation the handler values in the middle of ---------------------------------------------------------------

# The trade valued with sensitivities, undisturbed, then again while a timer's handler does `HANDLER` every 2 ms
# (a fresh trade each round, so that no result is reused): each round's price and sensitivities are the very bits
# of the undisturbed ones, and so are the handler's own valuations.
VALUATION = r"""
import readme_market as mk
import test_roads_agree as roads
case = roads.BY_ID[CASE]
context = roads.base(case.market)
context.initialize()
other = mk.context()
other.initialize()
swap = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
def fingerprint(r):
    table = r.sensitivities
    return [bits(r.price)] + [bits(v) for v in table.select_dtypes("number").to_numpy().ravel()] + list(map(str, table.iloc[:, 0]))
alone = fingerprint(context.evaluate(case.trade(), ["Value", "Sensitivities"]))
swap_alone = fingerprint(other.evaluate(swap, ["Value", "Sensitivities"]))
outcomes = []
def value_another():
    outcomes.append(fingerprint(other.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE),
                                               ["Value", "Sensitivities"])) == swap_alone)
def leave_unentered():
    try:
        outcomes.append(other.__exit__(None, None, None))
    except Exception as e:
        outcomes.append(type(e).__name__)
def with_block():
    with other:
        outcomes.append(fingerprint(other.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE),
                                                   ["Value", "Sensitivities"])) == swap_alone)
rounds = []
every(0.002, HANDLER)
for k in range(ROUNDS):
    before = calls[0]
    try:
        same = fingerprint(context.evaluate(case.trade(), ["Value", "Sensitivities"])) == alone
    except Exception as e:
        same = f"{type(e).__name__}: {e}"
    rounds.append([calls[0] - before, same])
stop()
print(json.dumps({"rounds": rounds, "handler": outcomes, "again": fingerprint(context.evaluate(case.trade(),
                                                                                              ["Value", "Sensitivities"])) == alone}))
"""

HANDLERS = ["value_another", "leave_unentered", "with_block"]


def run_valuation(case, handler, rounds=4):
    return child(VALUATION.replace("CASE", repr(case)).replace("HANDLER", handler).replace("ROUNDS", str(rounds)))



@pytest.mark.parametrize("case", ["callable-tree", "callable-fourier"])
@pytest.mark.parametrize("handler", HANDLERS)
def test_a_valuation_a_handler_values_in_the_middle_of_gives_its_own_bits(case, handler):
    out = run_valuation(case, handler)
    assert sum(n for n, _ in out["rounds"]) > 0, f"the handler never ran during a valuation: {out}"
    for n, same in out["rounds"]:
        assert same is True, f"{case} with {handler} run {n} times in the middle: {same}"
    assert out["again"] is True
    # The handler's own valuations give their own bits too; an __exit__ of a context never entered does what it does
    # outside a valuation.
    assert out["handler"], "the handler never ran"
    assert all(o is (handler != "leave_unentered") for o in out["handler"]), set(map(str, out["handler"]))
