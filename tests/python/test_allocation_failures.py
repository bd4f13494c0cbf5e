"""An allocation that fails part way through a call, wherever it falls, is the library's out-of-memory error naming
what was being built, the need and the room, or the call completes with the bits of an unfailed one; it never ends
the process, and the process goes on to give the same bits again.

The failures are injected: a small library built beside the module (tests/native/allocfail.cpp) is preloaded into a
child process and armed around one call, so that the N-th allocation of that call fails (malloc and its kin, and so
operator new, on any thread), N swept over the call's allocations; nothing fails once the call has returned. What
the C library itself ends the process for when it cannot allocate (a thread's block of thread-local data, the
record of a thread-local object's destructor) is never failed by the sweep; the last tests fail the first
allocation of each thread a call starts, whoever makes it, which lands where the thread makes its thread-local
data. An allocation failing among Python's own while a library call runs is that call's error too (the
call's error boundary turns Python's MemoryError into it), so no bare MemoryError is accepted."""
import json
import os
import re

import pytest

import marivel
from test_store_memory import run_child

# Built beside the module; another build's may be named instead.
SHIM = os.environ.get("MARIVEL_ALLOCFAIL_LIBRARY") or os.path.join(
    os.path.dirname(os.path.abspath(marivel.__file__)), "libmarivel_allocfail.so")

# The sweep, after the prelude's builders: `setup` defines call() and fingerprint(result) (the result's bits as
# text). The call's allocations are counted once; then for each N sampled from them (every one of a short call) the
# call runs with its N-th allocation failing (and every EVERY-th after it, for each of the EVERIES given), and once
# more unfailed.
SWEEP = r"""
import ctypes
shim = ctypes.PyDLL(SHIM_PATH)
shim.allocfail_call.argtypes = [ctypes.py_object, ctypes.c_long, ctypes.c_long]
shim.allocfail_call.restype = ctypes.py_object
shim.allocfail_counted.restype = ctypes.c_long
shim.allocfail_failures.restype = ctypes.c_long
shim.allocfail_failures_elsewhere.restype = ctypes.c_long
import pandas  # the tables' module, loaded before any failure
dumps = lambda d: json.dumps(d, sort_keys=True, default=str)
table = lambda df: repr(df.to_dict("split"))
SETUP
reference = fingerprint(call())
shim.allocfail_call(call, 0, 0)
count = shim.allocfail_counted()
EVERIES = [int(e) for e in sys.argv[1].split(",")]
SAMPLES = int(sys.argv[2])
DENSE = int(sys.argv[3])
points = range(1, count + 1) if count <= SAMPLES else sorted({1 + k * (count - 1) // (SAMPLES - 1) for k in range(SAMPLES)}
                                                           | set(range(1, min(DENSE, count) + 1)))
sweeps = {}
for EVERY in EVERIES:
    rows = sweeps[EVERY] = []
    for n in points:
        print(f"failing allocation {n} of {count}, every {EVERY}", file=sys.stderr, flush=True)
        out = err = None
        try:
            out = shim.allocfail_call(call, n, EVERY)
        except BaseException as e:
            err = e
        failed = [shim.allocfail_failures(), shim.allocfail_failures_elsewhere()]
        outcome = ["completed", fingerprint(out) == reference] if err is None else [type(err).__name__, str(err)]
        out = err = None
        rows.append([n, failed, *outcome, fingerprint(call()) == reference])
print(json.dumps({"count": count, "sweeps": sweeps}))
"""

OUT_OF_MEMORY = re.compile(
    r"(?P<what>[^:\]]+): out of memory \(the process could not allocate what it needs\): it needs (?:about (?P<need>[\d.]+ [MG]iB), "
    r"and this process may use [\d.]+ [MG]iB now|more than the [\d.]+ [MG]iB this process may use now) \((?:the memory "
    r"available now|the address-space limit|the control group's memory limit)\)$")

QUOTES = "d = {'reference_date': '2025-01-29', 'quotes': quote_rows(40)}"
FIXINGS = ("import datetime as dt\n"
           "f = {'values': {'ESTR': {(dt.date(2000, 1, 1) + dt.timedelta(days=k)).isoformat(): 0.01 + k * 1e-6 "
           "for k in range(60)}}}")
CATALOGUE = "import test_roads_agree\nb = [c for c in test_roads_agree.CASES if c.id == '{}'][0].trade().instrument\n"
NAMES = "names = [f'OIS_EUR_ESTR_{k}Y' for k in range(1, 41)]"
MARKET = r"""
market = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_5Y": 0.0249, "OIS_EUR_ESTR_10Y": 0.0262,
          "Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_5Y": 0.0273, "Swap_EUR_EURIBOR6M_10Y": 0.0285}
context = M.PricingContext(
    M.QuoteStore.from_dict({"reference_date": "2025-01-29",
                            "quotes": [{"identifier": k, "mid": v} for k, v in market.items()]}),
    [M.CurveConfiguration("ESTR", [q for q in market if q.startswith("OIS")]),
     M.CurveConfiguration("EURIBOR6m", [q for q in market if q.startswith("Swap")])],
    csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
context.initialize()
def swap(identifier, rate, side="LongReceive", end="2028-01-31"):
    return M.Trade(M.Swap(identifier, "2025-01-31", end, 1_000_000, rate, "EUR", "EURIBOR6m"),
                   trade_date="2025-01-29", side=side)
"""

# (name, setup, samples): dict forms, archives, stores, tables and the XVA run's workers.
CASES = [
    ("QuoteStore.from_dict", QUOTES + "\ncall = lambda: M.QuoteStore.from_dict(d)\n"
     "fingerprint = lambda s: table(s.to_dataframe())", 120),
    ("QuoteStore.to_dataframe", "s = store_of(40)\ncall = s.to_dataframe\nfingerprint = table", 120),
    ("FixingStore.from_dict", FIXINGS + "\ncall = lambda: M.FixingStore.from_dict(f)\n"
     "fingerprint = lambda s: table(s.to_dataframe('ESTR'))", 120),
    ("FixingStore.to_dataframe", FIXINGS + "\ns = M.FixingStore.from_dict(f)\ncall = lambda: s.to_dataframe('ESTR')\n"
     "fingerprint = table", 120),
    ("FxStore.from_dict", "r = [{'base': 'EUR', 'quote': 'USD', 'rate': 1.1}, {'base': 'GBP', 'quote': 'USD', "
     "'rate': 1.3}] * 20\ncall = lambda: M.FxStore.from_dict(r)\n"
     "fingerprint = lambda s: repr((s.rate('EUR', 'USD'), s.rate('GBP', 'EUR')))", 120),
    ("MarketSnapshot.to_dict", "s = snapshot_of(40)\ncall = s.to_dict\nfingerprint = dumps", 150),
    ("MarketSnapshot.from_dict", "d = snapshot_of(40).to_dict()\ncall = lambda: M.MarketSnapshot.from_dict(d)\n"
     "fingerprint = lambda s: dumps(s.to_dict())", 150),
    ("MarketSnapshotStore.to_dict", "a = archive_of(20, 2)\ncall = a.to_dict\nfingerprint = dumps", 150),
    ("MarketSnapshotStore.from_dict", "d = archive_of(20, 2).to_dict()\n"
     "call = lambda: M.MarketSnapshotStore.from_dict(d)\nfingerprint = lambda s: dumps(s.to_dict())", 150),
    ("MarketSnapshotStore.to_json", "a = archive_of(20, 2)\npath = ARCHIVE\ncall = lambda: a.to_json(path)\n"
     "def fingerprint(_):\n    with open(path) as f:\n        return f.read()", 200),
    ("MarketSnapshotStore.from_dict of an archive file", "archive_of(20, 2).to_json(ARCHIVE)\n"
     "with open(ARCHIVE) as f:\n    listed = json.load(f)\n"
     "call = lambda: M.MarketSnapshotStore.from_dict(listed)\nfingerprint = lambda s: dumps(s.to_dict())", 150),
    *[(f"EvaluationResults.{table}", MARKET + "r = context.evaluate(swap('A', 0.027), ['Value', 'Cashflows', "
       f"'Sensitivities'])\ncall = lambda: r.{table}\nfingerprint = {fingerprint}", 120)
      for table, fingerprint in [("coupons", "table"), ("cashflows", "table"), ("cashflow_summary", "table"),
                                 ("sensitivities", "table")]],
    # A construction through the class's own allocator, and a special method: calls into the library as a method is.
    ("CurveConfiguration", NAMES + "\ncall = lambda: M.CurveConfiguration('ESTR', names)\nfingerprint = repr", 120),
    ("CurveConfiguration.__repr__", NAMES + "\nc = M.CurveConfiguration('ESTR', names)\ncall = lambda: repr(c)\n"
     "fingerprint = str", 120),
    # Products whose dict forms are put together member by member: a callable bond's, a loan's.
    ("SteppedCouponBond.to_dict", CATALOGUE.format("callable-tree") + "call = b.to_dict\nfingerprint = dumps", 120),
    ("Loan.from_dict", CATALOGUE.format("loan-fixed") + "d = b.to_dict()\ncall = lambda: M.Loan.from_dict(d)\n"
     "fingerprint = lambda loan: dumps(loan.to_dict())", 120),
    ("PricingContext.evaluate", MARKET + "def call():\n"
     "    return context.evaluate(swap('A', 0.027, end='2027-01-31'), ['Value', 'Sensitivities'])\n"
     "fingerprint = lambda r: repr(r.price) + table(r.sensitivities)", 150),
    ("PricingContext.run_xva", MARKET + "config = M.XvaConfig.from_dict({\n"
     "    'model_configs': [{'market_index': 'ESTR', 'lambda': 0.03, 'parameter_source': {'Fixed': {'sigma': 0.01}}},\n"
     "                      {'market_index': 'EURIBOR6m', 'driver': 'ESTR'}],\n"
     "    'n_paths': 256, 'seed': 5, 'frequency': 'Annual'})\n"
     "csa = M.CsaTerms('ESTR', 'EUR', credit_spread=0.01, recovery=0.4, funding_spread=0.005)\n"
     "book = M.NettingSet('client', [swap('A', 0.027), swap('B', 0.025, side='PayShort')], csa)\n"
     # The workers a run starts decide how many of its allocations a failure can fall on: held at one count, the
     # sweep reaches the same share on any machine.
     "M._xva_probe.hold_workers(8)\n"
     "call = lambda: context.run_xva(config, [book])\nfingerprint = lambda r: table(r.xva_values)", 200),
]


# Every one of a call's first allocations failed besides the samples: its arguments read, its text and its set-up,
# before the need of its bulk is known.
DENSE = {"PricingContext.run_xva": 160}
DENSE_AT_LEAST = 60

# The tables of a result of a few rows, whose making is mostly pandas'.
MOSTLY_PANDAS = {"EvaluationResults.cashflows", "EvaluationResults.cashflow_summary", "EvaluationResults.sensitivities"}


def sweeps(setup, everies, samples, tmp_path, dense=0):
    """{every: the rows of its sweep} and the call's allocation count, the sweeps run one after the other in one
    child."""
    if not os.path.exists(SHIM):
        pytest.fail(f"the allocation-failure library is missing beside the module ({SHIM}); build with "
                    "-DMARIVEL_BUILD_TESTS=ON")
    program = SWEEP.replace("SHIM_PATH", repr(SHIM)).replace(
        "SETUP", setup.replace("ARCHIVE", repr(str(tmp_path / "archive.json"))))
    out = run_child(program, env={"LD_PRELOAD": SHIM}, args=[",".join(map(str, everies)), str(samples), str(dense)])
    return out["count"], {int(every): rows for every, rows in out["sweeps"].items()}


def sweep(setup, every, samples, tmp_path, dense=0):
    count, rows = sweeps(setup, [every], samples, tmp_path, dense)
    return {"count": count, "rows": rows[every]}


@pytest.mark.parametrize("name, setup, samples", CASES, ids=[c[0] for c in CASES])
def test_an_allocation_failing_anywhere_in_a_call_names_the_need_and_the_room(name, setup, samples, tmp_path):
    out = sweep(setup, 0, samples, tmp_path, DENSE.get(name, DENSE_AT_LEAST))
    assert out["count"] > 10, out["count"]
    for n, failures, outcome, *rest in out["rows"]:
        again = rest.pop()
        assert again, f"allocation {n}: the call after the failed one gives other bits"
        if outcome == "completed":
            # A failure the call could do without (a thread not started, a release done in place).
            assert rest == [True], f"allocation {n}: completed with other bits"
            continue
        (text,) = rest
        assert outcome == "MarivelValueError", f"allocation {n}: {outcome}: {text}"
        found = OUT_OF_MEMORY.search(text)
        assert found, f"allocation {n}: {text}"
        assert found["what"].strip() not in ("the computation", "Invalid value error"), f"allocation {n}: {text}"
        # A figure from the first allocation on, never only a bound: each stage states its need before it allocates.
        assert found["need"], f"allocation {n} names no need: {text}"
    # The failure reached the call: many of its allocations cannot be done without (a large run's release of its
    # memory afterwards draws blocks it can do without, so not most). Counted over the evenly spaced samples: the
    # first allocations, failed each besides, are many of them pandas' own, which it does without. A small result's
    # table is mostly pandas' work (six in seven of its allocations with some versions): one failure reaching it
    # is what is asked there.
    count = out["count"]
    spaced = set(range(1, count + 1)) if count <= samples else {1 + k * (count - 1) // (samples - 1) for k in range(samples)}
    rows = [row for row in out["rows"] if row[0] in spaced]
    reached = sum(row[2] != "completed" for row in rows)
    assert reached >= (1 if name in MOSTLY_PANDAS else len(rows) // 4), out["rows"]


def test_a_construction_names_its_own_need_not_that_of_the_call_before_it(tmp_path):
    # The call before states a need of many MiB; the construction's own is its arguments', under a MiB.
    program = SWEEP.split("SETUP")[0].replace("SHIM_PATH", repr(SHIM)) + (
        "big = store_of(100_000)\n"
        "texts = []\n"
        "for n in range(1, 6):\n"
        "    try:\n"
        "        shim.allocfail_call(lambda: M.CurveConfiguration('ESTR', ['OIS_EUR_ESTR_1Y']), n, 0)\n"
        "    except M.MarivelError as e:\n"
        "        texts.append(str(e))\n"
        "print(json.dumps(texts))\n")
    texts = run_child(program, env={"LD_PRELOAD": SHIM})
    assert texts, "no allocation of the construction reached it"
    for text in texts:
        found = OUT_OF_MEMORY.search(text)
        assert found and found["what"].strip() == "CurveConfiguration" and found["need"] == "1 MiB", text


# Every few allocations failing from the N-th on: the error's own making and the unwinding meet failures too. The
# call may end in any error (even one whose text could not be made), but never ends the process.
PERIODIC = [c[0] for c in CASES]


@pytest.mark.parametrize("name", PERIODIC)
def test_every_few_allocations_failing_never_end_the_process(name, tmp_path):
    (setup,) = [c[1] for c in CASES if c[0] == name]
    _, swept = sweeps(setup, (3, 17), 40, tmp_path)
    for every, rows in swept.items():
        for n, failures, outcome, *rest in rows:
            assert rest[-1], f"every {every}th from {n}: the call after the failed one gives other bits"
            assert outcome in ("completed", "MarivelValueError", "MemoryError"), (every, n, outcome, rest)
            if outcome == "completed":
                assert rest[0], f"every {every}th from {n}: completed with other bits"


# A thread the library starts meeting no memory as it sets itself up: from the `from`-th thread that allocates
# during the call, the first allocation of each fails, whoever makes it (the C library's allocation of the
# thread's block of the module's thread-local data, or of a destructor's record, ends the process when it fails).
ELSEWHERE = r"""
import ctypes
shim = ctypes.PyDLL(SHIM_PATH)
shim.allocfail_call_elsewhere.argtypes = [ctypes.py_object, ctypes.c_long, ctypes.c_long]
shim.allocfail_call_elsewhere.restype = ctypes.py_object
shim.allocfail_failures.restype = ctypes.c_long
shim.allocfail_counted.restype = ctypes.c_long
shim.allocfail_late_set_ups.restype = ctypes.c_long
import pandas
table = lambda df: repr(df.to_dict("split"))
SETUP
reference = fingerprint(call())
out = err = None
try:
    out = shim.allocfail_call_elsewhere(call, int(sys.argv[1]), int(sys.argv[2]))
except BaseException as e:
    err = e
failed, counted, late = shim.allocfail_failures(), shim.allocfail_counted(), shim.allocfail_late_set_ups()
outcome = ["completed", fingerprint(out) == reference] if err is None else [type(err).__name__, str(err)]
out = err = None
print(json.dumps({"failed": failed, "counted": counted, "late": late, "outcome": outcome,
                  "again": fingerprint(call()) == reference}))
"""

def on_other_threads(setup, first, tmp_path, strict=False):
    if not os.path.exists(SHIM):
        pytest.fail(f"the allocation-failure library is missing beside the module ({SHIM})")
    program = ELSEWHERE.replace("SHIM_PATH", repr(SHIM)).replace(
        "SETUP", setup.replace("ARCHIVE", repr(str(tmp_path / "archive.json"))))
    return run_child(program, env={"LD_PRELOAD": SHIM}, args=[str(first), str(int(strict))])


XVA_SETUP = [c[1] for c in CASES if c[0] == "PricingContext.run_xva"][0]
TO_JSON_SETUP = [c[1] for c in CASES if c[0] == "MarketSnapshotStore.to_json"][0]

# A call on a thread of the interpreter's own that has called nothing of the library yet, started beforehand and
# waiting: its first allocation once woken is the library's, as it makes its thread-local data before its first call
# (a method, a construction, a special method) reads any.
FRESH_THREAD_SETUP = """
import threading
s = M.FxStore.from_dict([{'base': 'EUR', 'quote': 'USD', 'rate': 1.1}, {'base': 'GBP', 'quote': 'USD', 'rate': 1.3}])
q = store_of(3)
d0, d1 = M.Date(2025, 1, 31), M.Date(2025, 2, 3)
t0, t1 = M.DateTime(2025, 1, 31, 17), M.DateTime(2025, 1, 31, 18)
p0, p1 = M.Period.parse("1M"), M.Period.parse("3M")
class Fresh:
    def __init__(self):
        self.go, self.done, self.out = threading.Event(), threading.Event(), None
        threading.Thread(target=self.run, daemon=True).start()
    def run(self):
        self.go.wait()
        try:
            self.out = ("value", FIRST_ACT)
        except BaseException as e:
            self.out = ("error", e)
        self.done.set()
fresh = [Fresh() for _ in range(3)]
def call():
    f = fresh.pop(0)
    f.go.set()
    f.done.wait()
    kind, out = f.out
    f.out = None
    if kind == "error":
        raise out
    return out
fingerprint = repr
"""


def fresh_thread(first_act):
    return FRESH_THREAD_SETUP.replace("FIRST_ACT", first_act)


# (case, setup, from which thread on the first allocation fails, what the error names)
THREAD_SET_UPS = [
    ("a thread of the interpreter's, its first call", fresh_thread("s.rate('GBP', 'EUR')"), 1,
     "this thread's data for FxStore.rate"),
    ("a thread of the interpreter's, its first construction", fresh_thread("M.CurveConfiguration('ESTR', ['X'])"), 1,
     "this thread's data for CurveConfiguration"),
    ("a thread of the interpreter's, its first date", fresh_thread("M.Date(2025, 1, 31)"), 1,
     "this thread's data for Date"),
    ("a thread of the interpreter's, its first special method", fresh_thread("len(q)"), 1,
     "this thread's data for QuoteStore.__len__"),
    ("run_xva, its first worker", XVA_SETUP, 1, "starting the workers of n_paths 256 over 5 exposure dates for 1 netting set"),
    # The first worker is set up and waits for the others: its part is never given without the second's.
    ("run_xva, its second worker", XVA_SETUP, 2, "starting the workers of n_paths 256 over 5 exposure dates for 1 netting set"),
    ("MarketSnapshotStore.to_json, its watched thread", TO_JSON_SETUP, 1,
     "starting a thread for building the archive's text"),
]


@pytest.mark.parametrize("case, setup, first, what", THREAD_SET_UPS, ids=[c[0] for c in THREAD_SET_UPS])
def test_a_thread_that_cannot_make_its_thread_local_data_fails_the_call_naming_need_and_room(case, setup, first, what,
                                                                                              tmp_path):
    # Strict: every later allocation of the C library for the thread's thread-local data fails as well, so a refusal
    # that touched the data it could not make would end the process.
    out = on_other_threads(setup, first, tmp_path, strict=True)
    assert out["failed"] >= 1, out
    kind, text = out["outcome"]
    assert kind == "MarivelValueError", out
    found = OUT_OF_MEMORY.search(text)
    assert found and found["what"].strip() == what and "it needs about" in text, text
    assert out["again"], "the call after the failed one gives other bits"


@pytest.mark.parametrize("case, setup", [("run_xva", XVA_SETUP), ("MarketSnapshotStore.to_json", TO_JSON_SETUP)])
def test_a_started_thread_makes_all_its_thread_local_data_before_its_work_allocates(case, setup, tmp_path):
    # Nothing failed: the C library's allocations for the threads' thread-local data (each module's block, each
    # destructor's record) are counted against the allocations of the threads' work.
    out = on_other_threads(setup, 0, tmp_path)
    assert out["outcome"] == ["completed", True] and out["again"], out
    assert out["counted"] > 10 and out["failed"] == 0, out
    assert out["late"] == 0, f"{out['late']} made by a thread after its work allocated"


def test_comparisons_and_hashes_of_values_need_no_thread_data(tmp_path):
    # Left without the entry's check for speed: they allocate nothing, so a thread short of memory still reads them.
    reads = "[hash(v) for v in (d0, t0)] + [op(a, b) for a, b in ((d0, d1), (t0, t1), (p0, p1), (d0, 'x')) " \
            "for op in (operator.eq, operator.ne)] + [op(a, b) for a, b in ((d0, d1), (t0, t1)) " \
            "for op in (operator.lt, operator.le, operator.gt, operator.ge)] + [int(M.SnapshotSelectionRule.Closest)]"
    out = on_other_threads("import operator\n" + fresh_thread(reads), 1, tmp_path, strict=True)
    assert out["outcome"] == ["completed", True] and out["counted"] == 0 and out["failed"] == 0, out


# ---- every product class of the catalogue, through each call into it ---------------------------------------------

# One case of each product class the catalogue values, its calls: the construction from its Python arguments (with its
# trade's), from_dict, to_dict, the repr of it and of its trade, its valuation. For each, the call's allocations are
# counted once; then from each N (every one of a short call, evenly spaced in a long one) every `every`-th fails.
# A child's sweep of one call: its allocations counted, then each of `samples` of them (all, when fewer) failing with
# every `every`-th after it: per row the spacing, the allocation, the outcome (completed with the unfailed bits, or the
# exception's type and text) and whether the next call gives the unfailed bits. A sweep that ends the process is named
# by the last progress line it wrote.
CALL_SWEEP = r"""
import ctypes
shim = ctypes.PyDLL(SHIM_PATH)
shim.allocfail_call.argtypes = [ctypes.py_object, ctypes.c_long, ctypes.c_long]
shim.allocfail_call.restype = ctypes.py_object
shim.allocfail_counted.restype = ctypes.c_long

def swept(label, call, fingerprint, everies, samples):
    reference = fingerprint(call())
    shim.allocfail_call(call, 0, 0)
    count = shim.allocfail_counted()
    points = range(1, count + 1) if count <= samples else sorted({1 + k * (count - 1) // (samples - 1)
                                                                 for k in range(samples)})
    rows = []
    for every in everies:
        for n in points:
            print(f"{label}: failing allocation {n} of {count}, every {every}", file=sys.stderr, flush=True)
            got = err = None
            try:
                got = shim.allocfail_call(call, n, every)
            except BaseException as e:
                err = e
            outcome = ["completed", fingerprint(got) == reference] if err is None else [type(err).__name__, str(err)]
            got = err = None
            rows.append([every, n, *outcome, fingerprint(call()) == reference])
    return {"count": count, "rows": rows}
"""


REGISTRY = CALL_SWEEP + r"""
import pandas
import test_roads_agree as roads
case = roads.BY_ID[sys.argv[1]]
EVERIES, SAMPLES = [int(e) for e in sys.argv[2].split(",")], int(sys.argv[3])
t = case.trade()
b = t.instrument
d = b.to_dict()
context = roads.base(case.market)
dumps = lambda x: json.dumps(x, sort_keys=True, default=repr)
calls = [
    ("construction", lambda: case.trade(), lambda x: dumps(x.instrument.to_dict())),
    ("from_dict", lambda: type(b).from_dict(d), lambda x: dumps(x.to_dict())),
    ("to_dict", b.to_dict, dumps),
    ("repr", lambda: repr(b), str),
    ("repr of its trade", lambda: repr(t), str),
    ("valuation", lambda: context.evaluate(t, ["Value"]), lambda r: repr(r.price)),
]
out = {name: swept(name, call, fingerprint, EVERIES, SAMPLES) for name, call, fingerprint in calls}
print(json.dumps(out))
"""


def _one_case_a_class():
    import test_roads_agree as roads
    first = {}
    for case in roads.CASES:
        first.setdefault(case.cls, case)
    return sorted(first.items())


CLASSES = _one_case_a_class()

# Each allocation of every call, not a sample of them: a loan's construction makes its dict form of the coupons
# member by member, and which of its allocations fall in that moves with the machine (the 31st of 77 on one, of 298 on
# another), so the allocation that once ended the process is met on any.
EVERY_ALLOCATION = {"Loan"}


# Every one, 2nd, 3rd and 17th allocation failing from each sampled one on, the four sweeps in one child (its
# start, imports and market made once; a sweep that ends the process is named by the last line it wrote).
EVERIES = (1, 2, 3, 17)


@pytest.mark.parametrize("cls, case", CLASSES, ids=[cls for cls, _ in CLASSES])
def test_each_class_through_each_call_fails_only_with_the_out_of_memory_error(cls, case):
    if not os.path.exists(SHIM):
        pytest.fail(f"the allocation-failure library is missing beside the module ({SHIM})")
    program = REGISTRY.replace("SHIM_PATH", repr(SHIM))
    samples = 1000 if cls in EVERY_ALLOCATION else 40
    out = run_child(program, env={"LD_PRELOAD": SHIM},
                    args=[case.id, ",".join(map(str, EVERIES)), str(samples)])
    # A small construction may make nothing but the interpreter's own small objects, which take no allocation here.
    assert sum(sweep["count"] for sweep in out.values()) > 10, out
    for call, sweep in out.items():
        for every, n, outcome, *rest in sweep["rows"]:
            again = rest.pop()
            assert again, f"{cls} {call}, every {every}th from {n}: the call after it gives other bits"
            if outcome == "completed":
                assert rest == [True], f"{cls} {call}, every {every}th from {n}: completed with other bits"
                continue
            (text,) = rest
            # The library's out-of-memory error, or the interpreter's own where not even that could be made.
            assert outcome in ("MarivelValueError", "MemoryError"), \
                f"{cls} {call}, every {every}th from {n}: {outcome}: {text}"
            assert outcome == "MemoryError" or ": out of memory (the process could not allocate what it needs)" in text, \
                f"{cls} {call}, every {every}th from {n}: {text}"


# ---- every other class the module binds, through each call into it ------------------------------------------------

# A sample of each bound class outside the catalogue's products and their makers: (how one is made, its dict form
# where `from_dict` reads one its `to_dict` does not give, named FORM in the first, and where the sample is valued,
# its valuation). The names are the child's:
# `context` a small market (MARKET above), `swap`, `inst(case)` a catalogue product, `roads.base(market)` a
# catalogue market.
BOUND = {
    "BondPricingAnchor": ("M.BondPricingAnchor.z_spread(0.004)", None),
    "Calendar": ("M.Calendar('TARGET')", None),
    "CallScheduleEntry": ("M.CallScheduleEntry.window('2027-01-31', '2029-01-31', 100.0)", None),
    "CreditCurveConfiguration": ("M.CreditCurveConfiguration.from_dict(FORM)",
                                 "roads.base('USD').credit_curve_configurations[0].to_dict()"),
    "CsaTerms": ("M.CsaTerms('ESTR', 'EUR', credit_spread=0.01, recovery=0.4, funding_spread=0.005)", "csa_form"),
    "CurveConfiguration": ("M.CurveConfiguration('ESTR', ['OIS_EUR_ESTR_1Y', 'OIS_EUR_ESTR_5Y'])", None),
    "Date": ("M.Date(2025, 1, 31)", None),
    "DateTime": ("M.DateTime(2025, 1, 31, 17)", None),
    "DiscountCurve": ("context.curve('ESTR')", None),
    "EvaluationResults": ("context.evaluate(swap('A', 0.027), ['Value', 'Cashflows'])", None),
    "Evaluator": ("M.Evaluator()", None),
    "ExposureProfile": ("xva.exposures[0]", None),
    "FixedIncomeDiscountPolicy": ("M.FixedIncomeDiscountPolicy({'EUR': 'ESTR', 'USD': 'ESTR'})", None),
    "FixedRateCoupon": ("M.FixedRateCoupon(0.035)", None),
    "FixingStore": ("M.FixingStore.from_dict(FORM)", "{'values': {'ESTR': {'2025-01-27': 0.029, '2025-01-28': 0.0291}}}"),
    "FloatingRateCoupon": ("M.FloatingRateCoupon('EURIBOR6m', 0.01)", None),
    "FxStore": ("M.FxStore.from_dict(FORM)",
                "[{'base': 'EUR', 'quote': 'USD', 'rate': 1.1}, {'base': 'GBP', 'quote': 'USD', 'rate': 1.3}]"),
    "Instrument": ("M.Instrument('X')", None),
    "InterestRate": ("M.InterestRate(0.03, 'Actual365', 'Compounded', 'Annual')", None),
    "LoanRepaymentStructure": ("M.LoanRepaymentStructure.balloon(0.3)", None),
    "MakeInstrument": ("M.MakeInstrument(M.Swap, inst('swap-estr').to_dict())", None),
    "MakeScriptedProduct": ("M.MakeScriptedProduct(**script_form)", None),
    "MakeTrade": ("M.MakeTrade(instrument=inst('swap-estr'), trade_date='2025-01-29')", None),
    "MarketDataProvider": ("M.MarketDataProvider()", None),
    "MarketSnapshot": ("M.MarketSnapshot.from_context('2025-01-29T17:00:00Z', context)", None),
    "MarketSnapshotStore": ("M.MarketSnapshotStore.from_dict(FORM)", "archive_of(3, 2).to_dict()"),
    "NettingSet": ("M.NettingSet('client', [swap('A', 0.027), swap('B', 0.025, side='PayShort')], "
                   "M.CsaTerms.from_dict(csa_form))", None,
                   "context.run_xva(M.XvaConfig.from_dict(xva_form), [sample]).xva_values"),
    "OptionEmbeddedCoupon": ("M.OptionEmbeddedCoupon('EURIBOR6m', M.PayoffOps.Max(M.PayoffOps.Const(0.0), "
                             "M.PayoffOps.Index))", None),
    "PayoffOps": ("M.PayoffOps.Max(M.PayoffOps.Const(0.0), M.PayoffOps.Minus(M.PayoffOps.Index, "
                  "M.PayoffOps.Const(0.01)))", None),
    "Period": ("M.Period(18, 'Months')", None),
    "Portfolio": ("M.Portfolio('book', [swap('A', 0.027), swap('B', 0.025, side='PayShort')])", None,
                  "context.evaluate(sample, ['Value', 'Sensitivities'])"),
    "PrepaymentModelConfiguration": ("M.PrepaymentModelConfiguration.refinancing_incentive(0.02, 5.0, 0.5)", None),
    "Pricer": ("M.Pricer()", None),
    "PricerConfiguration": ("M.PricerConfiguration.from_dict(FORM)",
                            "roads.base('EURCAL').pricer_configurations[0].to_dict()"),
    "PricingContext": ("M.PricingContext(context.quotes, context.curve_configurations, csa_policy=context.csa_policy)",
                       None),
    "QuoteStore": ("M.QuoteStore.from_dict(FORM)", "{'reference_date': '2025-01-29', 'quotes': quote_rows(5)}"),
    "Scenario": ("M.Scenario([M.Shock('OIS_EUR_ESTR_1Y', 1e-4, M.ScenarioType.Absolute)])", None),
    "Schedule": ("M.Schedule('2025-01-31', '2030-01-31', tenor='1Y', calendar=M.Calendar('TARGET'))", None),
    "ScriptedProduct": ("M.ScriptedProduct.from_dict(FORM)", "script_form"),
    "Shock": ("M.Shock('OIS_EUR_ESTR_1Y', 1e-4, M.ScenarioType.Absolute)", None),
    "Simulation": ("simulated.simulation('ESTR')", None),
    "SimulationConfiguration": ("M.SimulationConfiguration.from_dict(FORM)", "simulation_form"),
    "SingleCurveCSADiscountPolicy": ("M.SingleCurveCSADiscountPolicy('EUR', 'ESTR')", None),
    "SnapshotSelectionRule": ("M.SnapshotSelectionRule.Closest", None),
    "SnapshotSelector": ("M.SnapshotSelector('2025-01-29T17:00:00Z', M.SnapshotSelectionRule.Closest)", None),
    "TenorBasedZeroRateTermStructure": ("M.TenorBasedZeroRateTermStructure('2025-01-29', ['1Y', '2Y', '5Y'], "
                                        "[0.03, 0.02, 0.025])", None),
    "Trade": ("M.Trade(inst('swap-estr'), trade_date='2025-01-29', side='PayShort')", None,
              "context.evaluate(sample, ['Value', 'Cashflows'])"),
    "VolatilityCube": ("roads.base('EURCAL').volatility_cube('EURIBOR6m')", None),
    "VolatilityCubeConfiguration": ("M.VolatilityCubeConfiguration.from_dict(FORM)",
                                    "roads.base('EURCAL').volatility_cube_configurations[0].to_dict()"),
    "VolatilitySurface": ("roads.base('EUR2').volatility_surface('EURIBOR6m')", None),
    "VolatilitySurfaceConfiguration": ("M.VolatilitySurfaceConfiguration.from_dict(FORM)",
                                       "roads.base('EUR2').volatility_surface_configurations[0].to_dict()"),
    "XvaConfig": ("M.XvaConfig.from_dict(FORM)", "xva_form"),
    "XvaResult": ("context.run_xva(M.XvaConfig.from_dict(xva_form), [M.NettingSet('client', [swap('A', 0.027)], "
                  "M.CsaTerms.from_dict(csa_form))])", None),
    "ZeroRateTermStructure": ("M.ZeroRateTermStructure('2025-01-01', ['2025-07-01', '2026-01-01', '2027-01-01'], "
                              "[0.02, 0.03, 0.035])", None),
}

# Bound classes of which nothing is made: no construction, dict form or repr of one to call.
NOTHING_MADE = {"IMM": "static methods only"}

MAKER = re.compile(r"Reusable maker for (\w+);")


def _bound_classes():
    """The module's bound classes: (name, how one is made, its dict form, its valuation), drawn from the module."""
    import test_roads_agree as roads
    products = {cls for cls, _ in CLASSES}
    out, unsampled = [], []
    for name in sorted(dir(marivel)):
        cls = getattr(marivel, name)
        if not isinstance(cls, type) or type(cls).__name__ != "nb_type" or name in products or name in NOTHING_MADE:
            continue
        made = MAKER.match(cls.__doc__ or "")
        if name in BOUND:
            out.append((name, *BOUND[name], None)[:4])
        elif made and made[1] in products:
            # A maker of a catalogue product, from that product's terms.
            case = dict(CLASSES)[made[1]]
            out.append((name, f"M.{name}(**FORM)", f"inst({case.id!r}).to_dict()", None))
        else:
            unsampled.append(name)
    return out, unsampled


BOUND_CLASSES, UNSAMPLED = _bound_classes()


def test_every_bound_class_has_a_sample_in_the_sweep():
    # A class added to the module without a sample here would go unswept.
    assert not UNSAMPLED, f"add a sample of each to BOUND: {UNSAMPLED}"
    assert not set(BOUND) - {name for name, *_ in BOUND_CLASSES}, "a sample of a class the module no longer binds"
    assert len(BOUND_CLASSES) + len(CLASSES) + len(NOTHING_MADE) > 80


BOUND_SWEEP = CALL_SWEEP + r"""
import re
import pandas
import test_roads_agree as roads
MARKET_SETUP
inst = lambda case: roads.BY_ID[case].trade().instrument
csa_form = {"collateral_index": "ESTR", "collateral_currency": "EUR", "credit_spread": 0.01, "recovery": 0.4}
xva_form = {"model_configs": [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
                              {"market_index": "EURIBOR6m", "driver": "ESTR"}],
            "n_paths": 32, "seed": 5, "frequency": "Annual"}
script_form = {"events": [{"date": "2025-01-29", "code": "x = 0;"}, {"date": "2027-01-29", "code": "x pays 1;"}],
               "currency": "EUR"}
simulation_form = {"market_index": "ESTR", "horizon": "2Y", "n_paths": 16,
                   "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}
dumps = lambda x: json.dumps(x, sort_keys=True, default=repr)
def fingerprint(x):
    if isinstance(x, (dict, list, str)):
        return dumps(x)
    if isinstance(x, pandas.DataFrame):
        return repr(x.to_dict("split"))
    if hasattr(x, "to_dict"):
        return dumps(x.to_dict())
    if isinstance(x, M.EvaluationResults):
        return repr([x.price] + [None if t is None else t.to_dict("split") for t in (x.sensitivities, x.cashflows)])
    return re.sub(r" at 0x[0-9a-f]+", "", repr(x))
SAMPLES = int(sys.argv[2])
out = {}
# Each class of the batch in turn: what one class leaves behind is met by the next, as in any process.
for name, make, form, valuation in json.loads(sys.argv[1]):
    if "xva.exposures" in make:
        xva = eval(BOUND_XVA)
    if "simulated" in make:
        simulated = M.PricingContext(context.quotes, context.curve_configurations, csa_policy=context.csa_policy,
                                     simulations=[M.SimulationConfiguration.from_dict(simulation_form)])
        simulated.initialize()
    cls = getattr(M, name)
    FORM = eval(form) if form else None
    # Compiled beforehand: the call fails allocations of the library's, not of the interpreter's compiler.
    made = eval(f"lambda: {make}")
    sample = made()
    calls = [] if make.startswith(f"M.{name}.from_dict(") else [("construction", made)]
    if hasattr(cls, "from_dict"):
        d = FORM if FORM is not None else sample.to_dict()
        calls.append(("from_dict", lambda: cls.from_dict(d)))
    if hasattr(sample, "to_dict"):
        calls.append(("to_dict", sample.to_dict))
    calls.append(("repr", lambda: repr(sample)))
    if valuation:
        calls.append(("valuation", eval(f"lambda: {valuation}")))
    out[name] = {}
    for call_name, call in calls:
        out[name][call_name] = swept(f"{name} {call_name}", call, fingerprint, (1, 2, 3, 17), SAMPLES)
print(json.dumps(out))
"""

# The XVA run an ExposureProfile is read from.
BOUND_XVA = ("context.run_xva(M.XvaConfig.from_dict(xva_form), [M.NettingSet('client', [swap('A', 0.027)], "
             "M.CsaTerms.from_dict(csa_form))])")


# The classes swept in batches, each batch in one child (one start, one pandas import, one market): a child ended by
# a failure is named by the last progress line it wrote (class, call, allocation, spacing).
BATCH = 8
BATCHES = [BOUND_CLASSES[k:k + BATCH] for k in range(0, len(BOUND_CLASSES), BATCH)]


@pytest.mark.parametrize("batch", BATCHES, ids=[f"{b[0][0]}..{b[-1][0]}" for b in BATCHES])
def test_each_bound_class_through_each_call_fails_only_with_the_out_of_memory_error(batch):
    if not os.path.exists(SHIM):
        pytest.fail(f"the allocation-failure library is missing beside the module ({SHIM})")
    program = BOUND_SWEEP.replace("SHIM_PATH", repr(SHIM)).replace("MARKET_SETUP", MARKET).replace(
        "BOUND_XVA", repr(BOUND_XVA))
    # Eight allocations of each call, evenly spaced, each with every one, 2nd, 3rd and 17th after it failing.
    swept = run_child(program, env={"LD_PRELOAD": SHIM}, args=[json.dumps(batch), "8"])
    assert list(swept) == [name for name, *_ in batch], list(swept)
    for name, out in swept.items():
        assert "repr" in out and ("from_dict" in out or "construction" in out), (name, out)
        for call, sweep in out.items():
            for every, n, outcome, *rest in sweep["rows"]:
                where = f"{name} {call}, every {every}th from {n}"
                assert rest.pop(), f"{where}: the call after it gives other bits"
                if outcome == "completed":
                    assert rest == [True], f"{where}: completed with other bits"
                    continue
                (text,) = rest
                # The library's out-of-memory error, or the interpreter's own where not even that could be made.
                assert outcome in ("MarivelValueError", "MemoryError"), f"{where}: {outcome}: {text}"
                assert outcome == "MemoryError" or ": out of memory (the process could not allocate what it needs)" in text, \
                    f"{where}: {text}"


# ---- out of memory named as such wherever it is met ---------------------------------------------------------------

# A result's part copied into an object of its own, read with each of its allocations failing in turn: the copy's
# failure is the out-of-memory error, never a bad cast.
COPIED = [
    ("XvaResult.exposures", XVA_SETUP.replace("fingerprint = lambda r: table(r.xva_values)", "") +
     "r = call()\ncall = lambda: r.exposures\n"
     "fingerprint = lambda ps: repr([(p.netting_set, table(p.to_dataframe())) for p in ps])"),
    ("PricingContext.fixed_income_policy", MARKET + "context.fixed_income_policy = "
     "M.FixedIncomeDiscountPolicy({'EUR': 'ESTR', 'USD': 'ESTR', 'GBP': 'ESTR'})\n"
     "call = lambda: context.fixed_income_policy\nfingerprint = lambda p: repr(p.to_dict())"),
]


@pytest.mark.parametrize("name, setup", COPIED, ids=[c[0] for c in COPIED])
def test_a_copy_that_cannot_be_made_is_out_of_memory(name, setup, tmp_path):
    out = sweep(setup, 0, 200, tmp_path)
    failed = [row for row in out["rows"] if row[2] != "completed"]
    assert failed, out
    for n, failures, outcome, *rest in failed:
        assert rest[-1], f"allocation {n}: the call after the failed one gives other bits"
        assert outcome == "MarivelValueError" and OUT_OF_MEMORY.search(rest[0]), (n, outcome, rest)


def test_an_object_never_initialised_says_so_and_names_the_call_that_makes_one():
    out = run_child("""
import test_roads_agree as roads
rows = []
for cls in sorted({type(c.trade().instrument) for c in roads.CASES}, key=lambda k: k.__name__):
    try:
        blank = cls.__new__(cls)
    except Exception:
        continue  # a class whose __new__ alone makes nothing
    for name, call in [("to_dict", lambda: blank.to_dict()), ("repr", lambda: repr(blank)),
                       ("identifier", lambda: blank.identifier)]:
        try:
            call()
            rows.append([cls.__name__, name, "completed", ""])
        except Exception as e:
            rows.append([cls.__name__, name, type(e).__name__, str(e)])
print(json.dumps(rows))
""")
    assert len(out) > 10
    for cls, call, kind, text in out:
        assert kind == "MarivelStateError" and f"make it with {cls}(...)" in text and "never initialised" in text, \
            (cls, call, kind, text)


# A need refused before the work, or an allocation failing in it: either names the need and the room.
NEED_OR_OUT_OF_MEMORY = re.compile(
    r"needs about [\d.]+ [MG]iB, (?:more than the [\d.]+ [MG]iB this process may use|and this process may use "
    r"[\d.]+ [MG]iB now) \((?:the memory available now|the address-space limit|the control group's memory limit)\)")


@pytest.mark.parametrize("room", [48, 64, 128, 200])
def test_a_table_whose_import_has_no_room_is_refused_naming_its_need_and_the_room(room):
    # pandas not imported yet: the table's import is what meets the limit (its linear-algebra library ends the
    # process when it cannot map its buffers, a shared library it cannot map reads as a module not found).
    out = run_child(MARKET + f"""
r = context.evaluate(swap('A', 0.027), ['Value', 'Sensitivities'])
assert 'pandas' not in sys.modules
print(json.dumps(under({room}, lambda: len(r.sensitivities))))
""")
    _, _, outcome, *rest = out
    if outcome == "completed":
        assert rest[0] > 0, out
        return
    kind, text = rest
    assert kind == "MarivelValueError" and "importing pandas" in text and NEED_OR_OUT_OF_MEMORY.search(text), out


@pytest.mark.parametrize("room", [2, 4, 8])
def test_a_bootstrap_without_room_names_its_need_and_the_room(room):
    out = run_child("""
names = [f"OIS_EUR_ESTR_{k}M" for k in range(1, 601)]
store = M.QuoteStore.from_dict({"reference_date": "2025-01-29",
                                "quotes": [{"identifier": q, "mid": 0.025 + 1e-5 * k} for k, q in enumerate(names)]})
context = M.PricingContext(store, [M.CurveConfiguration("ESTR", names)],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
print(json.dumps(under(ROOM, lambda: context.initialize() or "initialised")))
""".replace("ROOM", str(room)))
    _, _, outcome, *rest = out
    if outcome == "completed":
        return
    kind, text = rest
    assert kind == "MarivelValueError" and NEED_OR_OUT_OF_MEMORY.search(text), out


def test_a_worker_the_c_library_cannot_allocate_for_is_out_of_memory(tmp_path):
    # The first of the C library's own allocations for a thread (its block of thread-local data, made by the
    # starting thread) fails: the start is refused as a system short of threads would refuse it.
    program = XVA_SETUP.replace("fingerprint = lambda r: table(r.xva_values)", "") + r"""
import ctypes
shim = ctypes.PyDLL(SHIM_PATH)
shim.allocfail_call_own_set_ups.argtypes = [ctypes.py_object, ctypes.c_long]
shim.allocfail_call_own_set_ups.restype = ctypes.py_object
shim.allocfail_failures.restype = ctypes.c_long
import pandas
reference = repr(call().xva_values.to_dict("split"))
try:
    shim.allocfail_call_own_set_ups(call, 1)
    outcome = ["completed", ""]
except M.MarivelError as e:
    outcome = [type(e).__name__, str(e)]
print(json.dumps({"failed": shim.allocfail_failures(), "outcome": outcome,
                  "again": repr(call().xva_values.to_dict("split")) == reference}))
""".replace("SHIM_PATH", repr(SHIM))
    out = run_child(program, env={"LD_PRELOAD": SHIM})
    assert out["failed"] == 1 and out["again"], out
    kind, text = out["outcome"]
    found = OUT_OF_MEMORY.search(text)
    assert kind == "MarivelValueError" and found and found["need"], out
    assert found["what"].strip().startswith("starting the workers of n_paths 256"), text
