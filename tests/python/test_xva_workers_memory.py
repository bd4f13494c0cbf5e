"""An XVA run's workers under the limits on the process's memory: counted before any thread starts, never ending
the process, and gone with the run, so that what worked before a run works after it.

Each case runs in a child process with the allocator as it comes (each new thread may reserve an arena of 64 MiB of
address space): an address-space limit set there stays there, and a process ended shows as a failure."""
import importlib.util
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import marivel as M
from interrupted_child import HANG, assert_prompt, interrupt_after, small_answer
from test_memory_bounds import CHILD_LIMIT, LIMIT_NOT_ENFORCED, limit_enforced

TESTS = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20

PRELUDE = f"""
import json, mmap, os, resource, sys, time
sys.path.insert(0, {TESTS!r})
import marivel as M
import readme_market as mk

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def threads():
    return len(os.listdir("/proc/self/task"))

{CHILD_LIMIT}
def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

MODELS = [{{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {{"Fixed": {{"sigma": 0.01}}}}}},
          {{"market_index": "EURIBOR6m", "driver": "ESTR"}}]

def swaps(n, years):
    return [M.Trade(mk.swap(f"S{{k}}", fixed_rate=0.02 + 0.001 * k, maturity=f"{{2025 + years}}-01-31"),
                    trade_date=mk.REFERENCE_DATE, side="LongReceive" if k % 2 else "PayShort") for k in range(n)]

CSA = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4, funding_spread=0.005)

def run(trades, n_paths, frequency):
    config = M.XvaConfig.from_dict({{"model_configs": MODELS, "n_paths": n_paths, "seed": 5, "frequency": frequency}})
    return ctx.run_xva(config, [M.NettingSet("book", trades, CSA)])

def bits(result):
    return ([float(v).hex() for v in result.xva_values.value] +
            [p + " " + float(v).hex() for p, v in zip(result.sensitivities.parameter, result.sensitivities.value)])

def timed(call):
    # (what the call gave or its refusal's text, CPU seconds of every thread of the process)
    cpu = time.process_time()
    try:
        out = call()
    except M.MarivelValueError as e:
        out = e.message
    return out, time.process_time() - cpu

ctx = mk.context()
ctx.initialize()
"""
# The results' tables: pandas loaded before any limit is lowered, as its numerical library reserves memory of its
# own, unless the case is about what its import finds.
PANDAS = "import pandas\n"


def child(code, pandas_first=True):
    """Runs the prelude and `code` in a new interpreter and returns the JSON it printed last."""
    if "limit(" in code and not limit_enforced():
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_ARENA_MAX", "GLIBC_TUNABLES")}
    program = (PANDAS if pandas_first else "") + PRELUDE + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=HANG, env=env)
    if done.returncode == LIMIT_NOT_ENFORCED:
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


REFUSED = (r"n_paths {paths} over \d+ exposure dates for 1 netting set needs about [\d.]+ [MG]iB, more than the "
           r"[\d.]+ [MG]iB this process may use \(the address-space limit\): [\d.]+ [MG]iB for the run and [\d.]+ "
           r"[MG]iB for each of its \d+ workers?")

# (case, trades, paths, exposure dates, room in MiB, workers the run may have (None: the machine's cores), what the
# run does there: "refused", "completes" or "either")
ROWS = [
    ("20-year swap, daily, 300 paths", "swaps(1, 20)", 300, "Daily", 256, None, "refused"),
    ("20-year swap, daily, 300 paths, 64 MiB", "swaps(1, 20)", 300, "Daily", 64, None, "refused"),
    ("100 ten-year swaps, monthly, 200,000 paths", "swaps(100, 10)", 200_000, "Monthly", 256, None, "refused"),
    ("5-year swap, daily, 64 paths, 96 MiB", "swaps(1, 5)", 64, "Daily", 96, None, "refused"),
    ("5-year swap, daily, 64 paths, 192 MiB", "swaps(1, 5)", 64, "Daily", 192, None, "completes"),
    ("5-year swap, monthly, 64 paths", "swaps(1, 5)", 64, "Monthly", 96, None, "completes"),
    ("ten 10-year swaps, monthly, 2,000 paths", "swaps(10, 10)", 2000, "Monthly", 128, None, "completes"),
    # The plan of dates x live claims (some 8,000 dates, 24,000 cashflows) counted before it is made: it took
    # the process to its limit and failed naming neither need nor room.
    ("swap to 9999, annual, 1 path", "swaps(1, 7974)", 1, "Annual", 512, None, "refused"),
    # Beyond the memory the machine has as well: the least room is named, the address-space limit's, not the
    # first limit read (the memory available now).
    ("swap to 5000, quarterly, 16 paths, 4 GiB", "swaps(1, 2975)", 16, "Quarterly", 4096, None, "refused"),
    ("5-year swap, monthly, 100,000,000 paths", "swaps(1, 5)", 100_000_000, "Monthly", 256, None, "refused"),
    # One worker whose resident need (some 36 MiB) fits the room and whose mapped need (its tape's room to grow
    # and its stack besides) does not: refused by what the limit counts.
    ("5-year swap, daily, 64 paths, one worker, 108 MiB", "swaps(1, 5)", 64, "Daily", 108, 1, "refused"),
    # A small run under less room than its check keeps aside: each either completes or is refused, never fails
    # part-way ("valuing paths 12 to 15: out of memory" at 24 to 36 MiB).
    *[(f"5-year swap, monthly, 64 paths, {room} MiB", "swaps(1, 5)", 64, "Monthly", room, None, "either")
      for room in range(16, 41, 4)],
]


@pytest.mark.parametrize("case, trades, paths, frequency, room, workers, outcome", ROWS, ids=[r[0] for r in ROWS])
def test_under_an_address_space_limit_a_run_completes_or_is_refused_at_once_never_ended(case, trades, paths,
                                                                                          frequency, room, workers,
                                                                                          outcome):
    # The limit lowered with no worker ever started: each thread to start is counted with its stack and, unless the
    # allocator is held to the arenas it has, the arena it would reserve. A run completes with the workers that fit,
    # to the bits of a run without the limit, or is refused before any path (and before its plan), in a fraction of
    # a second of CPU and with little growth, naming its need and the room; either way its threads are gone and the
    # process maps what it did before.
    out = child(f"""
        M._xva_probe.hold_workers({workers or 0})
        trades = {trades}
        limit({room} * 2 ** 20)
        threads_before, mapped_before = threads(), mapped()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        resident = status("VmRSS")
        result, cpu = timed(lambda: bits(run(trades, {paths}, "{frequency}")))
        after = [threads() - threads_before, mapped() - mapped_before, status("VmHWM") - resident]
        unlimit()
        clean = bits(run(trades, {paths}, "{frequency}")) if not isinstance(result, str) else None
        print(json.dumps([result, cpu, after, clean]))
    """)
    result, cpu, (threads_left, mapped_left, growth), clean = out
    if outcome == "refused" or (outcome == "either" and isinstance(result, str)):
        assert isinstance(result, str) and re.search(REFUSED.format(paths=paths), result), result
        assert cpu < 0.5, cpu
        assert growth < 128 * MiB, growth / MiB  # the claims of a long swap; its plan took gigabytes
    else:
        assert not isinstance(result, str), result
        assert result == clean
    assert threads_left == 0
    assert mapped_left < 24 * MiB, mapped_left / MiB


LONG_PLAN = r"""
MODELS = [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
          {"market_index": "EURIBOR6m", "driver": "ESTR"}]
ctx = mk.context()
ctx.initialize()

def xva(maturity, n_paths, frequency):
    trade = M.Trade(mk.swap("S", fixed_rate=0.02, maturity=maturity), trade_date=mk.REFERENCE_DATE, side="PayShort")
    config = M.XvaConfig.from_dict({"model_configs": MODELS, "n_paths": n_paths, "seed": 5, "frequency": frequency})
    return ctx.run_xva(config, [M.NettingSet("book", [trade], M.CsaTerms("ESTR", "EUR", credit_spread=0.01,
                                                                          recovery=0.4, funding_spread=0.005))])

def long_run(case):
    # Its check let past whatever the need: the plan of some 8,000 annual dates x 24,000 cashflows is made,
    # gigabytes over seconds of CPU, and the signal comes while it is. Under an address-space limit that holds the
    # plan, so that workers started past a missed stop fail to allocate rather than take the machine's memory.
    import resource
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 6 * 2 ** 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    M._testing.scale_memory_checks(1e-9)
    return lambda: xva("9999-01-31", 1, "Annual")

def small(case):
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (resource.getrlimit(resource.RLIMIT_AS)[1],) * 2)
    M._testing.scale_memory_checks(1.0)
    return [float(v).hex() for v in xva("2030-01-31", 16, "Monthly").xva_values.value]
"""


def test_ctrl_c_while_a_long_dated_plan_is_made_stops_it_promptly():
    # The plan of the claims live at each date is made on the calling thread before any worker starts: it looked
    # for no stop, and a Ctrl-C waited for the whole of it (2 to 3 s). It now stops within the aim's reach, and the
    # interpreter then values a small run to the bits of one never interrupted.
    seen, late = interrupt_after(LONG_PLAN, 1.0)
    assert_prompt(late)
    assert seen["small"] == small_answer(LONG_PLAN)


def test_twenty_runs_under_256_mib_neither_end_the_process_nor_shrink_the_room():
    # A 20-year swap on daily dates, 300 paths, under 256 MiB of room, was ended by a worker thread
    # that could not start ("pthread_create has failed", "cannot allocate memory for thread-local data") in most
    # runs, the others refused with 0 MiB of room: the pool's threads, once up, held it. Twenty times now: refused,
    # then a small run completes to the same bits each time; after each the threads are the ones before, and the
    # room the library reads is what it was.
    out = child("""
        big, small = swaps(1, 20), swaps(1, 5)
        limit(256 * 2 ** 20)
        threads_before, room_before = threads(), M._xva_probe.memory_room()[0]
        rows = []
        for _ in range(20):
            refused, cpu = timed(lambda: run(big, 300, "Daily"))
            completed = bits(run(small, 64, "Monthly"))
            rows.append([refused if isinstance(refused, str) else None, cpu, completed, threads() - threads_before,
                         room_before - M._xva_probe.memory_room()[0]])
        print(json.dumps(rows))
    """)
    assert len(out) == 20
    for refused, cpu, completed, threads_left, room_lost in out:
        assert refused and re.search(REFUSED.format(paths=300), refused), refused
        assert cpu < 0.5, cpu
        assert completed == out[0][2]
        assert threads_left == 0
        assert room_lost < 24 * MiB, room_lost / MiB


def test_a_run_then_the_same_run_and_pandas_work_under_a_limit_where_each_worked_before_it():
    # Under a limit where a fresh process imports pandas (whose numerical library reserves much of its own) and
    # values the run, the run, the same run again and then pandas' import all work: the first run's workers left
    # no stacks or arenas behind to take pandas' room (they kept some 600 MB, and its import then failed, read as
    # pandas not installed, or ended the process in the numerical library).
    need = child("""
        before = mapped()
        import pandas
        print(json.dumps(status("VmPeak") - before))
    """, pandas_first=False)
    room = need + 96 * MiB
    fresh_pandas = child(f"""
        limit({room})
        import pandas
        print(json.dumps(pandas.DataFrame({{"a": [1.5]}}).a.tolist()))
    """, pandas_first=False)
    assert fresh_pandas == [1.5]
    fresh_run = child(f"""
        trades = swaps(1, 5)
        limit({room})
        result = run(trades, 64, "Monthly")
        import pandas
        print(json.dumps(bits(result)))
    """, pandas_first=False)
    first, second, table = child(f"""
        trades = swaps(1, 5)
        limit({room})
        first = run(trades, 64, "Monthly")
        second = run(trades, 64, "Monthly")
        import pandas
        table = first.xva_values
        print(json.dumps([bits(first), bits(second), [float(v).hex() for v in table.value]]))
    """, pandas_first=False)
    assert first == second == fresh_run
    assert table == first[:2]


def test_after_a_run_its_threads_are_gone_and_what_it_mapped_is_given_back():
    # Without a limit: the threads of a run (eight on an eight-core machine, kept idle with their stacks before)
    # end with it. Under an address-space limit the process maps after a run what it did before, give or take the
    # allocator's own lists: a run that kept its workers' stacks and arenas mapped some 570 MB more.
    threads_left, resident_left, mapped_left = child("""
        trades = swaps(1, 5)
        threads_before, resident_before = threads(), status("VmRSS")
        run(trades, 64, "Monthly")
        threads_left, resident_left = threads() - threads_before, status("VmRSS") - resident_before
        limit(512 * 2 ** 20)
        mapped_before = mapped()
        run(trades, 256, "Monthly")
        print(json.dumps([threads_left, resident_left, mapped() - mapped_before]))
    """)
    assert threads_left == 0
    assert resident_left < 24 * MiB, resident_left / MiB
    assert mapped_left < 8 * MiB, mapped_left / MiB


# ---- the stated need against what the run holds --------------------------------------------------------------

# One worker: the run's paths and a worker's model and path tape, from the answers live over the exposure dates.
SHAPES = [("5-year swap, daily", "swaps(1, 5)", "Daily"), ("8-year swap, daily", "swaps(1, 8)", "Daily"),
          ("ten 3-year swaps, daily", "swaps(10, 3)", "Daily"), ("60-year swap, monthly", "swaps(1, 60)", "Monthly")]


@pytest.mark.parametrize("case, trades, frequency", SHAPES, ids=[s[0] for s in SHAPES])
def test_an_xva_run_states_at_least_what_it_then_holds(case, trades, frequency):
    # Measured on one worker: the resident growth over the run against the need stated without a limit, and the
    # growth of the address space at its peak against the need stated under an address-space limit (where a
    # worker's tape maps up to twice what it fills). A need stated short lets a run pass its check and fail
    # part-way; halving what a linear term's answers count put the need 30 to 45% under these.
    out = child(f"""
        M._xva_probe.hold_workers(1)
        trades = {trades}
        # Under the limit from the first run, the worker's thread reserves no arena, whose making maps twice its
        # size for a moment and would leave the address space's peak above what the runs reach.
        limit(1024 * 2 ** 20)
        run(swaps(1, 1), 4, "Quarterly")
        def measured():
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            resident, size, peak = status("VmRSS"), status("VmSize"), status("VmPeak")
            M._testing.keep_memory_needs(True)
            run(trades, 16, "{frequency}")
            need = max(n for _, n in M._testing.memory_needs())
            M._testing.keep_memory_needs(False)
            return need, status("VmHWM") - resident, (status("VmPeak") - size) if status("VmPeak") > peak else None
        address = measured()
        unlimit()
        resident = measured()
        print(json.dumps([resident, address]))
    """, pandas_first=False)
    (need, resident_growth, _), (need_mapped, _, address_growth) = out
    assert address_growth is not None, "the run did not reach the address space's earlier peak"
    assert resident_growth > 8 * MiB and address_growth > 8 * MiB
    assert resident_growth <= need <= 2 * resident_growth, (need / MiB, resident_growth / MiB)
    assert address_growth <= need_mapped <= 2 * address_growth, (need_mapped / MiB, address_growth / MiB)


# What a linear term live at a date costs: its entry in the plan's list at that date (four 8-byte fields, the list
# one allocator block, the plan's bytes then taken 5% over for the allocator's slack), and a worker's two answers
# (discount factor and FX rate) at 768 bytes each.
TERM_BYTES, SLACK, ANSWER_BYTES = 32, 1.05, 768


def heap_block(size):
    """A block of the C library's allocator: its 8-byte header added, rounded up to 16 bytes, 32 bytes at least."""
    return max(32, math.ceil((size + 8) / 16) * 16)


def counted_need(dates, paid):
    """The plan's bytes and a worker's answer bytes that hang on which payments are live, counted from the exposure
    dates and the payment dates: each payment date is one term (the deposits' coupon and repayment share the
    discount factor), live at every exposure date strictly before it."""
    terms = sorted({p for p in paid if p > dates[0]})
    plan, answers = 2 * heap_block(8 * len(terms)), 0
    for d in dates:
        live = sum(1 for p in terms if p > d)
        plan += heap_block(TERM_BYTES * live) if live else 0
        answers += 2 * live
    return SLACK * plan + ANSWER_BYTES * answers


# (case, exposure frequency, maturities of deposits added to one maturing 2026-01-28, the last exposure date)
NEED_BOOKS = [
    ("daily dates, each maturity on one", "Daily", ["2025-03-14", "2025-05-20", "2025-07-31", "2025-10-15"]),
    ("weekly dates, two maturities on one date, one between dates", "Weekly",
     ["2025-03-12", "2025-03-12", "2025-06-13", "2025-09-17"]),
]


@pytest.mark.parametrize("case, frequency, maturities", NEED_BOOKS, ids=[b[0] for b in NEED_BOOKS])
def test_the_stated_need_counts_the_plan_of_the_payments_live_after_each_date(case, frequency, maturities):
    # One worker, no limit: the need stated for a book and for the same book with more deposits, over the same dates
    # and paths, differ by what the added payments' terms cost where they are live, counted here from the dates;
    # what does not hang on them (the worker's thread, the paths, the dates) is the same in both. On daily dates the
    # difference counted is 937,085 bytes; the plan's bytes left out of the need made it 916,992, their slack left
    # out 936,128, and a payment counted live on its own date 943,363.
    out = child(f"""
        M._xva_probe.hold_workers(1)
        unlimit()
        def deposits(ends):
            return [M.Trade(M.FixedRateDeposit(f"D{{k}}", "2024-01-29", end, 1e6, 0.03, "EUR"),
                            trade_date=mk.REFERENCE_DATE) for k, end in enumerate(ends)]
        def stated(ends):
            trades = deposits(ends)
            M._testing.keep_memory_needs(True)
            result = run(trades, 2, "{frequency}")
            needs = [n for what, n in M._testing.memory_needs() if what.startswith("n_paths 2 over")]
            M._testing.keep_memory_needs(False)
            paid = [str(d) for t in trades for d in ctx.evaluate(t, ["Cashflows"]).cashflows.payment_date]
            return needs, list(result.exposures[0].to_dataframe().date), paid
        stated(["2026-01-28"])
        print(json.dumps([stated(["2026-01-28"]), stated(["2026-01-28"] + {maturities!r})]))
    """)
    (needs, dates, paid), (more_needs, more_dates, more_paid) = out
    assert len(needs) == 1 and len(more_needs) == 1 and dates == more_dates and dates[-1] == "2026-01-28"
    assert set(maturities) <= set(more_paid)
    assert more_needs[0] - needs[0] == pytest.approx(counted_need(dates, more_paid) - counted_need(dates, paid),
                                                     abs=1e-3)


# ---- pandas -----------------------------------------------------------------------------------------------------

@pytest.fixture
def xva_result():
    import readme_market as mk
    ctx = mk.context()
    ctx.initialize()
    config = M.XvaConfig.from_dict({"model_configs": [{"market_index": "ESTR", "lambda": 0.03,
                                                        "parameter_source": {"Fixed": {"sigma": 0.01}}},
                                                       {"market_index": "EURIBOR6m", "driver": "ESTR"}],
                                    "n_paths": 8, "seed": 5, "frequency": "Quarterly"})
    trade = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
    return ctx.run_xva(config, [M.NettingSet("A", [trade], M.CsaTerms("ESTR", "EUR", 0.01, 0.4))])


@pytest.mark.parametrize("failure, cls, code, text", [
    ("raise MemoryError()", M.MarivelValueError, "invalid_value",
     "importing pandas for DataFrame results (MemoryError): out of memory (the process could not allocate what it "
     "needs)"),
    # A library of pandas' that could not be mapped is a shortage of memory, not a missing package.
    ("raise ImportError('libopenblas.so.0: failed to map segment from shared object')", M.MarivelValueError,
     "invalid_value", "importing pandas for DataFrame results (ImportError: libopenblas.so.0: failed to map segment "
     "from shared object): out of memory (the process could not allocate what it needs)"),
    ("import a_module_pandas_needs", M.MarivelError, "not_found",
     "pandas is installed but could not be imported for DataFrame results: ModuleNotFoundError: No module named "
     "'a_module_pandas_needs'"),
])
def test_an_installed_pandas_that_fails_to_import_says_why_and_not_to_install_it(failure, cls, code, text, tmp_path,
                                                                                 monkeypatch, xva_result):
    # A pandas whose import fails (for want of memory, or a library of its own) was reported as not installed,
    # "pip install pandas": now the error says what failed, and only pandas missing itself asks to install it.
    package = tmp_path / "pandas"
    package.mkdir()
    (package / "__init__.py").write_text(failure + "\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in [m for m in sys.modules if m == "pandas" or m.startswith("pandas.")]:
        monkeypatch.delitem(sys.modules, name)
    with pytest.raises(M.MarivelError) as info:
        xva_result.xva_values
    assert type(info.value) is cls and info.value.code == code
    # The out-of-memory error goes on with the need and the room, which depend on the machine.
    message = re.sub(r": it needs (about|more than) .+ now \([^)]+\)$", "", info.value.message)
    assert (message != info.value.message) == (code == "invalid_value"), info.value.message
    assert message.endswith(text), info.value.message
    assert "pip install" not in info.value.message
    causes, cause = [], info.value
    while cause is not None:
        causes.append(cause)
        cause = cause.__cause__
    assert any(isinstance(c, (MemoryError, ImportError)) for c in causes), causes
    monkeypatch.undo()
    assert list(xva_result.xva_values.measure) == ["CVA", "FVA"]


def test_pandas_missing_itself_is_told_to_install_it(tmp_path, monkeypatch, xva_result):
    # Every entry of the path that holds pandas (site-packages, a system's dist-packages, any other) is taken off.
    holds_pandas = [p for p in sys.path if os.path.exists(os.path.join(p or ".", "pandas"))]
    monkeypatch.setattr(sys, "path", [str(tmp_path)] + [p for p in sys.path if p not in holds_pandas])
    for name in [m for m in sys.modules if m == "pandas" or m.startswith("pandas.")]:
        monkeypatch.delitem(sys.modules, name)
    assert importlib.util.find_spec("pandas") is None, "pandas is still found"
    with pytest.raises(M.MarivelError) as info:
        xva_result.xva_values
    assert info.value.code == "not_found"
    assert info.value.message == "Not found error: pandas is required for DataFrame results (pip install pandas)"
