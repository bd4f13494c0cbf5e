"""Quote, fixing and FX stores and market snapshots know what their dict forms, tables and archives take before
any of the work: each road states one need covering what the address-space limit counts (the reader's copy of its
input, the records and the store, the written tree beside its Python objects, the archive's copies and text, a
thread it starts) and is refused at once where that does not fit, or completes. An allocation that fails all the
same is the out-of-memory error naming the need and the room, never an empty text, and never the end of the process.

Each case runs in a child process that lowers its own address-space limit after its inputs are built."""
import json
import os
import re
import select
import subprocess
import sys
import textwrap

import pytest

from emulation import EMULATED
from interrupted_child import HANG

TESTS = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20
LIMIT_NOT_ENFORCED = 77

# What every child starts with: helpers that build stores and snapshots of n quotes, and
#   under(room, call)  runs call() with the address-space limit at what the process maps plus `room` MiB, the limit
#                      lifted again afterwards, and gives its outcome and CPU seconds.
PRELUDE = r"""
import json, mmap, os, re, resource, sys, time
sys.path.insert(0, TESTS)
import marivel as M

def quote_rows(n):
    return [{"identifier": f"DiscountFactor_EUR_ESTR_{k}D", "mid": 0.99 - k * 1e-9, "bid": 0.98}
            for k in range(1, n + 1)]

def store_of(n):
    return M.QuoteStore.from_dict({"reference_date": "2025-01-29", "quotes": quote_rows(n)})

def snapshot_of(n, stamp="2025-01-29T17:00:00Z"):
    ctx = M.PricingContext(store_of(n), [], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    return M.MarketSnapshot.from_context(stamp, ctx)

def archive_of(n, count):
    archive = M.MarketSnapshotStore()
    snapshot = snapshot_of(n)
    for k in range(count):
        archive.insert(M.MarketSnapshot.from_context(f"2025-01-29T17:0{k}:00Z", M.PricingContext(
            snapshot.quotes, [], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))))
    return archive

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

HARD = resource.getrlimit(resource.RLIMIT_AS)[1]

def enforced():
    # Some emulators accept the limit and ignore it: a mapping just past it (nothing touched) must fail.
    past = max(resource.getrlimit(resource.RLIMIT_AS)[0] - mapped(), 0) + 64 * 2 ** 20
    try:
        mmap.mmap(-1, past, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0)).close()
    except (OSError, MemoryError):
        return True
    return False

def under(room, call):
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + room * 2 ** 20, HARD))
    if not enforced():
        sys.stdout.flush()
        os._exit(LIMIT_NOT_ENFORCED)
    start = time.process_time()
    try:
        outcome = ["completed", call()]
    except M.MarivelError as e:
        outcome = ["failed", type(e).__name__, str(e)]
    cpu = time.process_time() - start
    resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))
    return [room, cpu] + outcome
"""


def run_child(program, env=None, args=()):
    """Runs the prelude and `program` in a new interpreter; the JSON it printed last."""
    code = PRELUDE.replace("TESTS", repr(TESTS)).replace("LIMIT_NOT_ENFORCED", str(LIMIT_NOT_ENFORCED))
    done = subprocess.run([sys.executable, "-c", code + textwrap.dedent(program), *args], capture_output=True,
                          text=True, timeout=HANG, env={**os.environ, **(env or {})})
    if done.returncode == LIMIT_NOT_ENFORCED:
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- each road under address-space limits ----------------------------------------------------------------------

# (road, setup, call giving a small check of its result, the check, rooms in MiB ascending). The smallest room
# is below the road's need; the largest above it, where the call completes (unless another limit, such as the
# memory the machine has free, refuses it first).
ROADS = [
    ("QuoteStore.from_dict of 300,000 quotes", "many = {'reference_date': '2025-01-29', 'quotes': quote_rows(300_000)}",
     "len(M.QuoteStore.from_dict(many))", 300_000, [192, 320, 448, 512, 640]),
    ("MarketSnapshot.to_dict of 100,000 quotes", "s = snapshot_of(100_000)",
     "len(s.to_dict()['quotes']['quotes'])", 100_000, [512, 600]),
    ("MarketSnapshot.to_dict of 20,000 quotes", "s = snapshot_of(20_000)",
     "len(s.to_dict()['quotes']['quotes'])", 20_000, [96, 256]),
    ("MarketSnapshot.from_dict of 30,000 quotes", "d = snapshot_of(30_000).to_dict()",
     "len(M.MarketSnapshot.from_dict(d).quotes)", 30_000, [64, 256]),
    ("MarketSnapshotStore.to_dict of 2 x 15,000 quotes", "a = archive_of(15_000, 2)",
     "len(a.to_dict()['snapshots'])", 2, [96, 384]),
    ("MarketSnapshotStore.from_dict of 2 x 15,000 quotes", "d = archive_of(15_000, 2).to_dict()",
     "len(M.MarketSnapshotStore.from_dict(d).timestamps)", 2, [64, 256]),
    ("MarketSnapshotStore.to_json of 2 x 15,000 quotes",
     "a = archive_of(15_000, 2); path = sys.argv[1]",
     "a.to_json(path) or os.path.getsize(path) > 0", True, [128, 448]),
    ("FixingStore.from_dict of 500,000 fixings",
     "import datetime as dt\n"
     "f = {'values': {'ESTR': {(dt.date(1000, 1, 1) + dt.timedelta(days=k)).isoformat(): 0.01 for k in range(500_000)}}}",
     "len(M.FixingStore.from_dict(f).to_dataframe('ESTR'))", 500_000, [64, 384]),
    ("FxStore.from_dict of 300,000 rates", "r = [{'base': 'EUR', 'quote': 'USD', 'rate': 1.1}] * 300_000",
     "M.FxStore.from_dict(r).rate('EUR', 'USD')", 1.1, [64, 320]),
]

NEED = re.compile(r"needs about ([\d.]+) ([MG])iB, more than the ([\d.]+) ([MG])iB this process may use \((.+?)\)")


@pytest.mark.parametrize("road, setup, call, expected, rooms", ROADS, ids=[r[0] for r in ROADS])
def test_each_road_completes_or_is_refused_at_once_naming_its_need_and_the_room(road, setup, call, expected, rooms,
                                                                             tmp_path):
    rows = run_child(f"""
{setup}
import pandas  # the tables' module, loaded before any limit
rows = [under(room, lambda: {call}) for room in {rooms!r}]
print(json.dumps(rows))
""", args=[str(tmp_path / "archive.json")])
    for room, cpu, outcome, *rest in rows:
        if outcome == "completed":
            assert rest == [expected], (room, rest)
            continue
        kind, text = rest
        found = NEED.search(text)
        # Refused before the work: the need and the room named, with the limit that sets the room; a failed
        # allocation (the need understated) or any other failure is a fault.
        assert kind == "MarivelValueError" and found, (room, text)
        assert cpu < 0.25, (room, cpu, text)
        need = float(found.group(1)) * (MiB if found.group(2) == "M" else 1024 * MiB)
        assert need > 16 * MiB, text
    smallest, largest = rows[0], rows[-1]
    assert smallest[2] == "failed" and "(the address-space limit)" in smallest[4], smallest
    if road.startswith("MarketSnapshot.to_dict of 100,000"):
        assert largest[2] == "failed", "a dict form of some 640 MiB does not fit in 600"
    elif largest[2] != "completed":
        assert "(the address-space limit)" not in largest[4], largest


# ---- the stated need against what the road takes --------------------------------------------------------------

# A road's need against its growth, address space and resident, polled from outside while it runs (one malloc
# arena, so that the address space counts what is used; a thread the road starts maps its stack besides).
MEASURED = r"""
road = sys.argv[1]
if road == "QuoteStore.from_dict":
    many = {"reference_date": "2025-01-29", "quotes": quote_rows(120_000)}
    call = lambda: M.QuoteStore.from_dict(many)
elif road == "MarketSnapshot.to_dict":
    s = snapshot_of(25_000)
    call = s.to_dict
elif road == "MarketSnapshot.from_dict":
    # The dict form made in Python alone, as a file read with json gives it.
    template = snapshot_of(1).to_dict()
    (one,) = template["quotes"]["quotes"].values()
    template["quotes"]["quotes"] = {
        f"DiscountFactor_EUR_ESTR_{k}D": {"details": {**one["details"], "identifier": f"DiscountFactor_EUR_ESTR_{k}D",
                                                      "tenor": f"{k}D"},
                                          "levels": {"mid": 0.99, "bid": 0.98, "ask": None}}
        for k in range(1, 30_001)}
    call = lambda: M.MarketSnapshot.from_dict(template)
elif road == "MarketSnapshotStore.to_json":
    a = archive_of(15_000, 2)
    call = lambda: a.to_json(sys.argv[2])
elif road.startswith("EvaluationResults."):
    # A daily floating leg over some centuries, every row a coupon with its terms: enough rows for each table to
    # grow the process by more than 64 MiB, and no more (the coupon table takes some 1.2 KiB a row).
    table = road.split(".")[1]
    n = {"cashflows": 300_000, "coupons": 150_000, "cashflow_summary": 200_000}[table]
    import datetime as dt
    details = {"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "notional": -100.0,
               "day_counter": "Actual360", "market_index": "EURIBOR6m", "spread": 0.001,
               "rate_definition": {"day_counter": "Actual360", "compounding": "Simple", "frequency": "Annual"},
               "payoff": {"Max": [{"Minus": ["Index", {"Const": 0.02}]}, {"Const": 0.0}]}}
    rows = [{"payment_date": (dt.date(2025, 1, 1) + dt.timedelta(days=k)).isoformat(), "type": "FloatingRateCoupon",
             "amount": 1.0 + k * 1e-6, "currency": "EUR", "coupon_details": details} for k in range(n)]
    # The rows kept, and what reading them freed given back (on a thread of its own, a while after the read): the
    # table would take that room again unseen.
    r = M.EvaluationResults("2025-01-02", "T1", cashflows=rows)
    import ctypes, time
    resident = None
    for _ in range(100):
        time.sleep(0.2)
        ctypes.CDLL(None).malloc_trim(0)
        with open("/proc/self/statm") as f:
            now = int(f.read().split()[1])
        if now == resident:
            break
        resident = now
    # pandas loaded before, as any table read before it has.
    getattr(M.EvaluationResults("2025-01-02", "T0", cashflows=[]), table)
    call = lambda: getattr(r, table)
import gc; gc.collect()
def status():
    with open("/proc/self/status") as f:
        return {l.split(":")[0]: int(l.split()[1]) * 1024 for l in f if l.startswith(("VmSize", "VmRSS"))}
before = status()
M._testing.keep_memory_needs(True)
print("ready", flush=True)
sys.stdin.readline()
# The resident peak from here on, as the system keeps it: one that lasts less than a poll is counted too.
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    cleared = True
except OSError:
    cleared = False
out = call()
peak = {l.split(":")[0]: int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM")}
print("done", flush=True)
sys.stdin.readline()
print(json.dumps({"before": before, "needs": M._testing.memory_needs(), "peak_resident": peak["VmHWM"] if cleared else 0}))
"""


def measure(road, path):
    code = PRELUDE.replace("TESTS", repr(TESTS)).replace("LIMIT_NOT_ENFORCED", str(LIMIT_NOT_ENFORCED))
    child = subprocess.Popen([sys.executable, "-c", code + MEASURED, road, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "MALLOC_ARENA_MAX": "1"})
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        peak_size = peak_resident = 0
        child.stdin.write("\n")
        child.stdin.flush()
        page = os.sysconf("SC_PAGE_SIZE")
        while True:
            with open(f"/proc/{child.pid}/statm") as f:
                size, resident = (int(x) * page for x in f.read().split()[:2])
            peak_size, peak_resident = max(peak_size, size), max(peak_resident, resident)
            if select.select([child.stdout], [], [], 0.0005)[0]:
                break
        assert child.stdout.readline().strip() == "done", child.stderr.read()
        child.stdin.write("\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=HANG)
    finally:
        child.kill()
    assert child.returncode == 0, err[-3000:]
    result = json.loads(out.strip().splitlines()[-1])
    return (max(n for _, n in result["needs"]), peak_size - result["before"]["VmSize"],
            max(peak_resident, result["peak_resident"]) - result["before"]["VmRSS"])


# The thread a road starts (to free its input's copy, or to build an archive's text) maps a stack of its own.
THREAD_STACK = 8 * MiB
# Under a user-mode emulator the process's resident size holds the emulator's own: the code it translates as a road
# first runs, and its records of it, grew it some 5 MiB past the native growth of a snapshot's read.
EMULATOR_OWN = 16 * MiB if EMULATED else 0


@pytest.mark.parametrize("road", ["QuoteStore.from_dict", "MarketSnapshot.to_dict", "MarketSnapshot.from_dict",
                                  "MarketSnapshotStore.to_json", "EvaluationResults.cashflows",
                                  "EvaluationResults.coupons", "EvaluationResults.cashflow_summary"])
def test_the_stated_need_covers_what_the_road_takes_and_not_much_more(road, tmp_path):
    # 120,000 quotes read, 25,000 written, 30,000 read back, 2 x 15,000 archived: each road grows the process by more
    # than 64 MiB, and states no more than some 200 MiB, which a loaded machine still has. An estimate that leaves out a part (a text past the inline room, the reader's copy, the Python
    # objects) falls below what is measured.
    need, size, resident = measure(road, str(tmp_path / "archive.json"))
    assert resident > 64 * MiB, resident / MiB
    assert need + EMULATOR_OWN >= resident and need + THREAD_STACK + EMULATOR_OWN >= size, (
        need / MiB, size / MiB, resident / MiB)
    assert need <= 1.5 * max(size, resident), (need / MiB, size / MiB, resident / MiB)


# ---- an allocation that fails all the same ---------------------------------------------------------------------

# Needs held against the room at a hundredth of what they state: each call passes its check under a limit it
# cannot work within, and must end in the out-of-memory error naming its need and what is left.
FAILING = [
    ("QuoteStore.from_dict", "many = {'reference_date': '2025-01-29', 'quotes': quote_rows(100_000)}",
     "M.QuoteStore.from_dict(many)", 80),
    ("MarketSnapshot.to_dict", "s = snapshot_of(40_000)", "s.to_dict()", 96),
    ("MarketSnapshot.to_dict", "s = snapshot_of(40_000)", "s.to_dict()", 160),
    ("MarketSnapshotStore.to_dict", "a = archive_of(20_000, 2)", "a.to_dict()", 96),
    ("MarketSnapshotStore.to_json", "a = archive_of(20_000, 2); path = sys.argv[1]", "a.to_json(path)", 96),
]


@pytest.mark.parametrize("road, setup, call, room", FAILING, ids=[f"{r[0]} in {r[3]} MiB" for r in FAILING])
def test_an_allocation_that_fails_after_its_check_names_the_need_and_the_room(road, setup, call, room, tmp_path):
    rows = run_child(f"""
{setup}
M._testing.scale_memory_checks(0.01)
print(json.dumps(under({room}, lambda: {call})))
""", env={"MALLOC_ARENA_MAX": "1"}, args=[str(tmp_path / "archive.json")])
    _, _, outcome, kind, text = rows
    assert outcome == "failed" and kind == "MarivelValueError", rows
    assert re.search(r"out of memory \(the process could not allocate what it needs\): it needs about [\d.]+ [MG]iB, "
                     r"and this process may use [\d.]+ [MG]iB now \(the address-space limit\)", text), text
