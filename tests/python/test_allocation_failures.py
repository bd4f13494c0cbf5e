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

# The tables of a result of a few rows, whose making is mostly pandas'; and the 40 quotes' table, where pandas 1.5
# (Debian's, on the Arm check) makes most of the allocations and does without a failed one: 21 of 120 samples reached
# the library there.
MOSTLY_PANDAS = {"EvaluationResults.cashflows", "EvaluationResults.cashflow_summary", "EvaluationResults.sensitivities",
                 "QuoteStore.to_dataframe"}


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
# A child's sweep of one call: the call made twice unfailed (what a first call makes once, a cache or an import, is
# made), its allocations counted, then each of `samples` of them (all, when fewer) failing alone (`every` 0) or with
# every `every`-th after it: per row the spacing, the allocation, what the call gave ("same": its unfailed bits, or
# the very refusal it gives unfailed; "out of memory": the library's out-of-memory error, or the interpreter's
# MemoryError where not even that could be made; "other", with what it was) and whether the next call gives what the
# unfailed one gave. A sweep that ends the process is named by the last progress line it wrote.
CALL_SWEEP = r"""
import ctypes
shim = ctypes.PyDLL(SHIM_PATH)
shim.allocfail_call.argtypes = [ctypes.py_object, ctypes.c_long, ctypes.c_long]
shim.allocfail_call.restype = ctypes.py_object
shim.allocfail_counted.restype = ctypes.c_long
OOM = ": out of memory (the process could not allocate what it needs)"

def outcome(call, fingerprint, at=None, every=0):
    try:
        got = call() if at is None else shim.allocfail_call(call, at, every)
    except Exception as e:
        return ["raised", type(e).__name__, str(e)]
    return ["completed", fingerprint(got)]

def swept(label, call, fingerprint, everies, samples):
    outcome(call, fingerprint)
    reference = outcome(call, fingerprint)
    outcome(call, fingerprint, 0)
    count = shim.allocfail_counted()
    points = range(1, count + 1) if count <= samples else sorted({1 + k * (count - 1) // (samples - 1)
                                                                 for k in range(samples)})
    rows = []
    for every in everies:
        for n in points:
            print(f"{label}: failing allocation {n} of {count}, every {every}", file=sys.stderr, flush=True)
            got = outcome(call, fingerprint, n, every)
            if got == reference:
                kind, detail = "same", None
            elif got[0] == "raised" and (got[1] == "MemoryError" or (got[1] == "MarivelValueError" and OOM in got[2])):
                kind, detail = "out of memory", got[2]
            else:
                kind, detail = "other", got
            rows.append([every, n, kind, detail, outcome(call, fingerprint) == reference])
    return {"count": count, "rows": rows, "reference": reference}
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
        # Each product's call does its work unfailed: a refusal would leave the work untried.
        assert sweep["reference"][0] != "raised", (cls, call, sweep["reference"])
        for every, n, kind, detail, again in sweep["rows"]:
            where = f"{cls} {call}, every {every}th from {n}"
            assert again, f"{where}: the call after it gives other bits"
            # The unfailed bits, the library's out-of-memory error, or the interpreter's own where not even that
            # could be made.
            assert kind in ("same", "out of memory"), f"{where}: {detail}"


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
    "FloatingRateCoupon": ("M.FloatingRateCoupon('EURIBOR6m', 0.01, accrual_start_date='2025-01-31', "
                           "accrual_end_date='2025-07-31', payment_date='2025-07-31', fixing=0.03)", None),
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
                             "M.PayoffOps.Index), accrual_start_date='2025-01-31', accrual_end_date='2025-07-31', "
                             "payment_date='2025-07-31', fixing=0.03)", None),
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
    "ZeroRateTermStructure": ("M.ZeroRateTermStructure('2025-01-01', ['2025-07-01', '2026-01-01', '2027-01-01', "
                              "'2028-01-01'], [0.02, 0.03, 0.035, 0.037])", None),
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


# ---- every member of every bound class ----------------------------------------------------------------------------

# What the samples are made from in the child (after MARKET): forms, a catalogue product by its case, and Python
# classes of an instrument and its pricer for the registries.
FORMS = r"""
inst = lambda case: roads.BY_ID[case].trade().instrument
csa_form = {"collateral_index": "ESTR", "collateral_currency": "EUR", "credit_spread": 0.01, "recovery": 0.4}
xva_form = {"model_configs": [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
                              {"market_index": "EURIBOR6m", "driver": "ESTR"}],
            "n_paths": 32, "seed": 5, "frequency": "Annual"}
script_form = {"events": [{"date": "2025-01-29", "code": "x = 0;"}, {"date": "2027-01-29", "code": "x pays 1;"}],
               "currency": "EUR",
               "models": [{"market_index": "ESTR",
                           "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]}
simulation_form = {"market_index": "ESTR", "horizon": "2Y", "n_paths": 16,
                   "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}
"""

# The XVA run an ExposureProfile is read from.
BOUND_XVA = ("context.run_xva(M.XvaConfig.from_dict(xva_form), [M.NettingSet('client', [swap('A', 0.027)], "
             "M.CsaTerms.from_dict(csa_form))])")

# The calls of the members that take arguments, or whose call is not the plain one (a property read, a method or
# static method called with no arguments, a class's constant read, `from_dict` of the sample's dict form, the special
# methods by their operators): (class, member) -> the call, an expression of `sample` (the class's sample), `cls` and
# the child's names. A member that changes the sample is called so that it leaves it as it found it (a fixing stored
# again, a pricer registered and taken back), and a setter sets what the sample holds.
CALLS = {
    ("BondPricingAnchor", "clean_price"): "cls.clean_price(99.0)",
    ("BondPricingAnchor", "dirty_price"): "cls.dirty_price(101.0)",
    ("BondPricingAnchor", "z_spread"): "cls.z_spread(0.004)",
    ("BondPricingAnchor", "OAS"): "cls.OAS(0.004)",
    ("Calendar", "is_business_day"): "sample.is_business_day('2025-01-01')",
    ("Calendar", "is_holiday"): "sample.is_holiday('2025-12-25')",
    ("Calendar", "is_weekend"): "sample.is_weekend('2025-01-04')",
    ("Calendar", "with_added_holiday"): "sample.with_added_holiday('2025-03-03').added_holidays",
    ("Calendar", "with_removed_holiday"): "sample.with_removed_holiday('2025-12-25').removed_holidays",
    ("Calendar", "end_of_month"): "sample.end_of_month('2025-05-15')",
    ("Calendar", "is_end_of_month"): "sample.is_end_of_month('2025-05-30')",
    ("Calendar", "adjust"): "sample.adjust('2025-01-04')",
    ("Calendar", "advance"): "sample.advance('2025-01-31', '3M')",
    ("Calendar", "business_days_between"): "sample.business_days_between('2025-01-01', '2025-12-31')",
    ("Calendar", "holiday_list"): "sample.holiday_list('2025-01-01', '2026-12-31')",
    ("Calendar", "business_day_list"): "sample.business_day_list('2025-01-01', '2025-03-31')",
    ("Calendar", "JointCalendar"): "cls.JointCalendar([sample, M.Calendar('Japan')])",
    ("CallScheduleEntry", "window"): "cls.window('2027-01-31', '2029-01-31', 100.0)",
    ("CallScheduleEntry", "contains"): "sample.contains('2028-01-31')",
    ("CurveConfiguration", "composite"): "cls.composite('EURIBOR6m', 'ESTR', 'EURIBOR6m')",
    ("Date", "parse"): "cls.parse('2025-01-31')",
    ("Date", "advance"): "sample.advance(3, 'Months')",
    ("Date", "add_period"): "sample.add_period('18M')",
    ("Date", "__add__"): "sample + M.Period(3, 'Months')",
    ("Date", "__sub__"): "sample - M.Date(2024, 2, 29)",
    ("DateTime", "parse"): "cls.parse('2025-01-31T17:00:00Z')",
    ("DateTime", "from_date"): "cls.from_date(M.Date(2025, 1, 31))",
    ("DateTime", "from_datetime"): "cls.from_datetime(datetime.datetime(2025, 1, 31, 17, tzinfo=datetime.timezone.utc))",
    ("DiscountCurve", "discount_factor"): "sample.discount_factor('2027-01-29')",
    ("DiscountCurve", "forward_rate"): "sample.forward_rate('2026-01-29', '2027-01-29')",
    ("Evaluator", "register"): "(sample.register(Own, OwnPricer()), sample.unregister(Own), len(sample))",
    ("Evaluator", "unregister"): "(sample.register(Own, OwnPricer()), sample.unregister(Own), sample.unregister(Own))",
    ("Evaluator", "pricer_for"): "type(sample.pricer_for(Own('O')))",
    ("Evaluator", "evaluate"): "registered(sample, lambda: sample.evaluate(Own('O'), context, ['Value']))",
    ("FixingStore", "add"): "(sample.add('ESTR', '2025-01-27', 0.029), sample.fixing('ESTR', '2025-01-27'))",
    ("FixingStore", "fixing"): "sample.fixing('ESTR', '2025-01-28')",
    ("FixingStore", "to_dataframe"): "sample.to_dataframe('ESTR')",
    ("FxStore", "add"): "(sample.add('EUR', 'USD', 1.1), sample.rate('EUR', 'USD'))",
    ("FxStore", "rate"): "sample.rate('GBP', 'EUR')",
    ("IMM", "is_imm_date"): "cls.is_imm_date('2025-03-19')",
    ("IMM", "is_imm_code"): "cls.is_imm_code('H5')",
    ("IMM", "code"): "cls.code('2025-03-19')",
    ("IMM", "date"): "cls.date('H5', '2025-01-01')",
    ("IMM", "next_date"): "cls.next_date('2025-01-01')",
    ("IMM", "next_code"): "cls.next_code('2025-01-01')",
    ("IMM", "next_date_with_code"): "cls.next_date_with_code('H5', '2025-01-01')",
    ("IMM", "next_code_with_code"): "cls.next_code_with_code('H5', '2025-01-01')",
    ("Instrument", "__init__"): "(sample.__init__('X'), sample.identifier)",
    ("InterestRate", "compound_factor"): "sample.compound_factor('2025-01-31', '2026-07-31')",
    ("InterestRate", "discount_factor"): "sample.discount_factor('2025-01-31', '2026-07-31')",
    ("Loan", "__getattr__"): "getattr(sample, 'no_such_term', None)",
    ("LoanRepaymentStructure", "balloon"): "cls.balloon(0.3)",
    ("MakeInstrument", "build_using"): "sample.build_using(context)",
    ("MarketSnapshot", "from_context"): "cls.from_context('2025-01-29T17:00:00Z', context)",
    # Into a store of its own: the sample holds that snapshot already, and would refuse it every time.
    ("MarketSnapshotStore", "insert"): "(lambda s: (s.insert(sample.select(selector)), s.timestamps))(cls())",
    ("MarketSnapshotStore", "select"): "sample.select(selector)",
    ("MarketSnapshotStore", "pricing_context"): "sample.pricing_context(selector).quotes.identifiers()",
    ("MarketSnapshotStore", "to_json"): "(sample.to_json(ARCHIVE), open(ARCHIVE).read())",
    ("PayoffOps", "Const"): "cls.Const(0.01)",
    ("PayoffOps", "Max"): "cls.Max(cls.Index, cls.Const(0.01))",
    ("PayoffOps", "Min"): "cls.Min(cls.Index, cls.Const(0.01))",
    ("PayoffOps", "Times"): "cls.Times(cls.Index, cls.Const(2.0))",
    ("PayoffOps", "Plus"): "cls.Plus(cls.Index, cls.Const(0.01))",
    ("PayoffOps", "Minus"): "cls.Minus(cls.Index, cls.Const(0.01))",
    ("PayoffOps", "max"): "sample.max(cls.Const(0.0))",
    ("PayoffOps", "min"): "sample.min(cls.Const(0.05))",
    ("PayoffOps", "eval"): "sample.eval(0.03)",
    ("PayoffOps", "__add__"): "sample + 0.01",
    ("PayoffOps", "__radd__"): "0.01 + sample",
    ("PayoffOps", "__sub__"): "sample - 0.01",
    ("PayoffOps", "__rsub__"): "0.01 - sample",
    ("PayoffOps", "__mul__"): "sample * 2.0",
    ("PayoffOps", "__rmul__"): "2.0 * sample",
    ("Period", "parse"): "cls.parse('18M')",
    ("Period", "from_frequency"): "cls.from_frequency(M.Frequency.Quarterly)",
    ("PrepaymentModelConfiguration", "constant_annual_cpr"): "cls.constant_annual_cpr(0.05)",
    ("PrepaymentModelConfiguration", "dated_annual_cpr"): "cls.dated_annual_cpr([('2026-01-31', 0.05), ('2028-01-31', 0.08)])",
    ("PrepaymentModelConfiguration", "refinancing_incentive"): "cls.refinancing_incentive(0.02, 5.0, 0.5)",
    ("Pricer", "evaluate"): "sample.evaluate(swap('A', 0.027), ['Value'], context)",
    ("Pricer", "market_data_request"): "sample.market_data_request(swap('A', 0.027))",
    ("Pricer", "set_discount_policy"): "(sample.set_discount_policy(M.SingleCurveCSADiscountPolicy('EUR', 'ESTR')), "
                                       "sample.discount_policy)",
    ("PricingContext", "__enter__"): "(sample.__enter__() is sample, sample.__exit__(None, None, None))",
    ("PricingContext", "__exit__"): "(sample.__enter__() is sample, sample.__exit__(None, None, None))",
    ("PricingContext", "curve"): "sample.curve('EURIBOR6m').discount_factor('2027-01-29')",
    ("PricingContext", "volatility_surface"): "surfaced.volatility_surface('EURIBOR6m').pillars()",
    ("PricingContext", "volatility_cube"): "cubed.volatility_cube('EURIBOR6m').pillars()",
    ("PricingContext", "volatility_surfaces"): "surfaced.volatility_surfaces()",
    ("PricingContext", "volatility_cubes"): "cubed.volatility_cubes()",
    ("PricingContext", "simulation"): "simulated.simulation('ESTR').dates()",
    ("PricingContext", "simulations"): "simulated.simulations()",
    ("PricingContext", "evaluate"): "sample.evaluate(swap('A', 0.027), ['Value', 'Cashflows', 'Sensitivities'])",
    ("PricingContext", "register_pricer"): "registered(sample, lambda: type(sample.pricer_for(Own('O'))))",
    ("PricingContext", "unregister_pricer"): "registered(sample, lambda: None)",
    ("PricingContext", "pricer_for"): "sample.pricer_for(swap('A', 0.027))",
    ("PricingContext", "evaluate_script"): "sample.evaluate_script(M.ScriptedProduct.from_dict(script_form), 64, 5)",
    ("PricingContext", "run_xva"): BOUND_XVA.replace("context.", "sample.", 1),
    ("QuoteStore", "value"): "sample.value('DiscountFactor_EUR_ESTR_3D', 'bid')",
    ("QuoteStore", "levels"): "sample.levels('DiscountFactor_EUR_ESTR_2D')",
    ("Scenario", "__enter__"): "entered(context, lambda: entered(sample, lambda: context.curve('ESTR').nodes()))",
    ("Scenario", "__exit__"): "entered(context, lambda: entered(sample, lambda: None))",
    ("Schedule", "__getitem__"): "sample[2]",
    ("Trade", "with_pricing_anchor"): "sample.with_pricing_anchor(M.BondPricingAnchor.z_spread(0.004)).pricing_anchor",
    # The first pillars' coordinates: 1Y into 5Y at the money, and 1Y at a 2% strike.
    ("VolatilityCube", "volatility"): "sample.volatility('1Y', '5Y', 0.0)",
    ("VolatilitySurface", "volatility"): "sample.volatility('1Y', 0.02)",
    **{(name, member): f"sample.{member}('2026-01-29')" for name in ("ZeroRateTermStructure", "TenorBasedZeroRateTermStructure")
       for member in ("zero_rate", "discount_factor")},
    **{(name, member): f"sample.{member}(1.5)" for name in ("ZeroRateTermStructure", "TenorBasedZeroRateTermStructure")
       for member in ("zero_rate_from_time", "discount_factor_from_time")},
    **{(name, "forward_rate"): "sample.forward_rate('2026-01-29', '2027-01-29')"
       for name in ("ZeroRateTermStructure", "TenorBasedZeroRateTermStructure")},
    **{(name, "forward_rate_from_time"): "sample.forward_rate_from_time(1.0, 2.5)"
       for name in ("ZeroRateTermStructure", "TenorBasedZeroRateTermStructure")},
    ("MarketIndex", "equity"): "cls.equity('SX5E')",
    ("MarketIndex", "fx_pair"): "cls.fx_pair('EUR', 'USD')",
    ("MarketIndex", "collateral"): "cls.collateral('EUR', 'USD')",
    ("MarketIndex", "credit"): "cls.credit('ACME')",
    ("MarketIndex", "other"): "cls.other('CPI_EUR')",
    ("Request", "FairRate"): "cls.FairRate(1)",
    ("DayCounter", "day_count"): "sample.day_count('2025-01-31', '2025-07-31')",
    ("DayCounter", "year_fraction"): "sample.year_fraction('2025-01-31', '2025-07-31')",
}

# Members not called, and why.
UNSWEPT = {("IMM", "__init__"): "no IMM object is ever made: its methods are static"}

# What the interpreter or the error step puts into a class's namespace: no call into the library.
NOT_MEMBERS = {"__doc__", "__module__", "__dict__", "__weakref__", "__new__", "__init_subclass__", "__signature__",
               "_marivel_constructor", "__annotations__", "__qualname__"}

# The special methods called through the operators that call them (the comparisons of a value with itself).
OPERATORS = {"__repr__": "repr(sample)", "__str__": "str(sample)", "__len__": "len(sample)", "__iter__": "list(sample)",
             "__getitem__": "sample[next(iter(sample.keys()))]", "__hash__": "hash(sample)", "__int__": "int(sample)",
             "__index__": "operator.index(sample)", "__eq__": "sample == sample", "__ne__": "sample != sample",
             "__lt__": "sample < sample", "__le__": "sample <= sample", "__gt__": "sample > sample",
             "__ge__": "sample >= sample", "__init__": "sample.__init__()"}


def _required(function):
    """The names of the arguments a function or method needs (its fewest over its overloads), None when unknown."""
    import inspect
    function = getattr(function, "__func__", function)
    native = getattr(getattr(function, "__wrapped__", function), "__nb_signature__", None)
    if native:
        fewest = None
        for text, _, _ in native:
            inside = text.split("(", 1)[1].rsplit(")", 1)[0]
            depth, part, parts = 0, "", []
            for c in inside + ",":
                depth += c in "[(" 
                depth -= c in "])"
                if c == "," and depth == 0:
                    parts.append(part.strip())
                    part = ""
                else:
                    part += c
            names = [p.split(":")[0].strip() for p in parts if p and "=" not in p and not p.startswith("*")
                     and p != "/" and p.split(":")[0].strip() not in ("self", "cls")]
            fewest = names if fewest is None or len(names) < len(fewest) else fewest
        return fewest
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return None
    return [p.name for p in signature.parameters.values() if p.default is p.empty and p.name not in ("self", "cls")
            and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]


def _member_calls(name):
    """(member, call) of each member of the class `name` in its own namespace, in order, setters last; and the
    members that have no call, neither here nor by the plain rule."""
    cls = getattr(marivel, name)
    calls, setters, missing = [], [], []
    for member, attribute in vars(cls).items():
        if member in NOT_MEMBERS or (member == "__hash__" and attribute is None) or (name, member) in UNSWEPT:
            continue
        function = getattr(attribute, "fget", None) if isinstance(attribute, property) else attribute
        if (name, member) in CALLS:
            call = CALLS[name, member]
        elif member in OPERATORS:
            call = OPERATORS[member]
        elif isinstance(attribute, cls):
            call = f"cls.{member}"
        elif isinstance(attribute, property) or type(attribute).__name__ == "getset_descriptor":
            call = f"sample.{member}"
        elif member == "from_dict":
            call = "cls.from_dict(FORM)"
        elif member == "from_dict_list":
            call = "cls.from_dict_list([sample.to_dict(), sample.to_dict()])"
        elif member == "parse" and type(cls).__name__ != "nb_type":
            call = "cls.parse(str(sample))"
        elif member.startswith("_") or _required(function) != []:
            missing.append(member)
            continue
        elif isinstance(attribute, (staticmethod, classmethod)):
            call = f"cls.{member}()"
        else:
            call = f"sample.{member}()"
        calls.append((member, call))
        if isinstance(attribute, property) and attribute.fset is not None:
            setters.append((f"{member} =", CALLS.get((name, f"{member} ="), f"setattr(sample, {member!r}, sample.{member})")))
    return calls + setters, missing


def _enumerations():
    return sorted(n for n in marivel.__all__ if isinstance(getattr(marivel, n), type)
                  and type(getattr(marivel, n)).__name__ != "nb_type" and not issubclass(getattr(marivel, n), Exception))


# Every class the module registers: the catalogue's products (a sample each from its case), the other classes
# (BOUND, and the makers from their products' terms), the enumerations (their first member) and IMM (no sample).
MEMBER_CLASSES = ([(cls, f"inst({case.id!r})", None, None) for cls, case in CLASSES] + BOUND_CLASSES +
                  [(n, f"next(v for v in vars(M.{n}).values() if isinstance(v, M.{n}))", None, None)
                   for n in _enumerations()] + [(n, None, None, None) for n in NOTHING_MADE])


def test_every_member_of_every_bound_class_has_a_call_in_the_sweep():
    registered = {n for n in marivel.__all__ if isinstance(getattr(marivel, n), type)
                  and not issubclass(getattr(marivel, n), Exception)}
    swept = {name for name, *_ in MEMBER_CLASSES}
    assert registered <= swept, f"registered classes the sweep does not make: {sorted(registered - swept)}"
    missing = {name: _member_calls(name)[1] for name in sorted(swept)}
    missing = {name: members for name, members in missing.items() if members}
    # A member added to a class without a call here (or a reason in UNSWEPT) would go unswept.
    assert not missing, f"add a call of each to CALLS, or the reason it is not called to UNSWEPT: {missing}"
    stale = {key for key in CALLS if key[1].rstrip(" =") not in vars(getattr(marivel, key[0]))}
    assert not stale, f"calls of members the classes no longer have: {sorted(stale)}"
    assert sum(len(_member_calls(name)[0]) for name in swept) > 900


CALL_EVERIES = (0, 1, 2, 3, 17)

MEMBER_SWEEP = CALL_SWEEP + r"""
import datetime, operator, re
import pandas
import test_roads_agree as roads
MARKET_SETUP
FORMS_SETUP
ARCHIVE = sys.argv[3]
class Own(M.Instrument):
    pass
class OwnPricer:
    def evaluate(self, trade, requests, context):
        return M.EvaluationResults("2025-01-29", trade.identifier, price=1.5)
def registered(registry, then):
    # A pricer registered, the call made, and the registration taken back whatever the call did.
    (registry.register if hasattr(registry, "register") else registry.register_pricer)(Own, OwnPricer())
    try:
        return then()
    finally:
        (registry.unregister if hasattr(registry, "unregister") else registry.unregister_pricer)(Own)
def entered(ctx, then):
    with ctx:
        return then()
surfaced, cubed = roads.base("EUR2"), roads.base("EURCAL")
simulated = M.PricingContext(context.quotes, context.curve_configurations, csa_policy=context.csa_policy,
                             simulations=[M.SimulationConfiguration.from_dict(simulation_form)])
simulated.initialize()
selector = M.SnapshotSelector("2025-01-29T17:01:00Z", M.SnapshotSelectionRule.Closest)
dumps = lambda x: json.dumps(x, sort_keys=True, default=repr)
def fingerprint(x):
    if isinstance(x, tuple):
        return "(" + ", ".join(fingerprint(v) for v in x) + ")"
    if isinstance(x, (dict, list, str)):
        return dumps(x)
    if isinstance(x, pandas.DataFrame):
        return repr(x.to_dict("split"))
    if isinstance(x, M.EvaluationResults):
        return repr([x.price] + [None if t is None else t.to_dict("split") for t in (x.sensitivities, x.cashflows)])
    if isinstance(x, M.XvaResult):
        return repr(x.xva_values.to_dict("split"))
    if hasattr(x, "to_dict") and not isinstance(x, type):
        return dumps(x.to_dict())
    return re.sub(r" at 0x[0-9a-f]+", "", repr(x))
# NumPy (2.4) drops references to its datetime64 dtype and scalar type when an allocation fails as pandas makes a
# DataFrame, numbers only or not, each failure one more ("Reference count error detected: an attempt was made to
# deallocate the dtype 21 (M)"), until the type itself is freed and the process ends: pandas alone does it. A call
# that makes a table meets single failures only, which leave the type enough references for a sweep.
def makes_tables(call):
    try:
        got = call()
    except Exception:
        return False
    return any(isinstance(x, (pandas.DataFrame, pandas.Series)) for x in (got if isinstance(got, tuple) else (got,)))
SAMPLES = int(sys.argv[2])
EVERIES = tuple(int(e) for e in sys.argv[4].split(","))
out = {}
# Each class of the batch in turn: what one class leaves behind is met by the next, as in any process.
for name, make, form, valuation, members in json.loads(sys.argv[1]):
    if "xva." in (make or ""):
        xva = eval(BOUND_XVA)
    cls = getattr(M, name)
    FORM = eval(form) if form else None
    calls = []
    if make:
        # Compiled beforehand: the call fails allocations of the library's, not of the interpreter's compiler.
        made = eval(f"lambda: {make}")
        sample = made()
        if FORM is None and hasattr(sample, "to_dict"):
            FORM = sample.to_dict()
        if not make.startswith(f"M.{name}.from_dict(") and f"M.{name}" in make:
            calls.append(("construction", made))
    if valuation:
        calls.append(("valuation", eval(f"lambda: {valuation}")))
    calls += [(member, eval(f"lambda: {call}")) for member, call in members]
    out[name] = {member: swept(f"{name} {member}", call, fingerprint, EVERIES if not makes_tables(call) else (0,),
                               SAMPLES) for member, call in calls}
print(json.dumps(out))
"""

# The classes swept in batches, each batch in one child (one start, one pandas import, one market): a child ended by
# a failure is named by the last progress line it wrote (class, call, allocation, spacing).
BATCH = 12
BATCHES = [MEMBER_CLASSES[k:k + BATCH] for k in range(0, len(MEMBER_CLASSES), BATCH)]


@pytest.mark.parametrize("batch", BATCHES, ids=[f"{b[0][0]}..{b[-1][0]}" for b in BATCHES])
def test_each_member_of_each_bound_class_fails_only_with_the_out_of_memory_error(batch, tmp_path):
    if not os.path.exists(SHIM):
        pytest.fail(f"the allocation-failure library is missing beside the module ({SHIM})")
    program = MEMBER_SWEEP.replace("SHIM_PATH", repr(SHIM)).replace("MARKET_SETUP", MARKET).replace(
        "FORMS_SETUP", FORMS).replace("BOUND_XVA", repr(BOUND_XVA))
    classes = [(name, make, form, valuation, _member_calls(name)[0]) for name, make, form, valuation in batch]
    # Eight allocations of each call, evenly spaced (every one of a shorter call), each failing alone and with
    # every one, 2nd, 3rd and 17th after it failing.
    swept = run_child(program, env={"LD_PRELOAD": SHIM},
                      args=[json.dumps(classes), "8", str(tmp_path / "archive.json"), ",".join(map(str, CALL_EVERIES))])
    assert list(swept) == [name for name, *_ in batch], list(swept)
    for name, out in swept.items():
        assert len(out) >= len(dict(classes_of(classes, name))), (name, list(out))
        for call, sweep in out.items():
            # A call refused unfailed sweeps only its refusal: the member's own work would go untried.
            assert refused_by_design(name, call, sweep["reference"]), (name, call, sweep["reference"])
            for every, n, kind, detail, again in sweep["rows"]:
                where = f"{name} {call}, {'alone' if every == 0 else f'every {every}th from'} allocation {n}"
                assert again, f"{where}: the call after it gives other bits, or fails otherwise"
                # The call's own outcome (its bits, or the refusal it always gives), the library's out-of-memory
                # error, or the interpreter's own where not even that could be made.
                assert kind in ("same", "out of memory"), f"{where}: {detail}"


# The members whose every call is refused, and the refusal: abstract members, a second __init__, a class with no
# constructor, and the orderings of values that have none.
ABSTRACT = {("MarketDataProvider", "evaluation_date"), ("Pricer", "evaluate")}
ORDERINGS = {"__lt__", "__le__", "__gt__", "__ge__"}


def refused_by_design(name, call, reference):
    if reference[0] != "raised":
        return True
    kind, text = reference[1], reference[2]
    if (name, call) in ABSTRACT:
        return kind == "MarivelNotImplementedError"
    if call == "__init__":
        return ((kind == "MarivelStateError" and "was made already" in text)
                or (kind == "MarivelTypeError" and "no constructor defined" in text))
    return call in ORDERINGS and kind == "TypeError" and "not supported between instances" in text


def classes_of(classes, name):
    return next(members for n, _, _, _, members in classes if n == name)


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
