"""The first table imports pandas, whose linear-algebra library maps a buffer and a stack for each thread it starts
(one per core unless its variables say): the need stated before the import counts the threads that will start.
Under an address-space limit that leaves room for fewer than one per core, threads nobody asked for are as many
as fit, for the import only; with numpy loaded already they are running and count nothing. Each case runs in a
child process that lowers its own address-space limit after its inputs are built."""
import pytest

from test_store_memory import run_child

MiB = 1 << 20

TABLE = r"""
import ctypes
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
for name in ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.pop(name, None)
%(before)s
import readme_market as mk
ctx = mk.context()
with ctx:
    r = ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE), ["Value", "Cashflows"])
assert "pandas" not in sys.modules
hooks = M._testing
hooks.keep_memory_needs(True)
outcome = under(%(room)d, lambda: len(r.cashflows))
needs = [bytes_ for what, bytes_ in hooks.mapped_memory_needs() if what.startswith("importing pandas")]
hooks.keep_memory_needs(False)
threads = int([l for l in open("/proc/self/status") if l.startswith("Threads:")][0].split()[1])
print(json.dumps([outcome, needs, threads, libc.getenv(b"OPENBLAS_NUM_THREADS"), len(r.cashflows),
                  list(r.cashflows.amount) == [c.amount for c in r.cashflows.itertuples()]]))
"""

# (numpy loaded before the table, the room in MiB). Without numpy, 300 MiB leaves room for the import's 112 MiB and
# a few threads of 40 MiB beside the usual 64 MiB headroom; with it, 200 MiB for the import alone.
CASES = {"numpy not loaded": ("", 300), "numpy loaded": ("import numpy", 200)}


@pytest.mark.parametrize("case", CASES)
def test_the_first_tables_import_states_the_threads_that_will_start_and_fits_where_they_do(case):
    before, room = CASES[case]
    [outcome, needs, threads, variable, rows, same] = run_child(TABLE % {"before": before, "room": room})
    assert outcome[2] == "completed", outcome
    assert outcome[3] == rows > 0 and same
    # One need stated, at most the room; its threads (what it counts beyond the 112 MiB) are at least one and no
    # fewer than the process runs now beside its main thread, unless numpy's were running before.
    [need] = needs
    assert need <= room * MiB
    counted = round((need - 112 * MiB) / (40 * MiB))
    assert need == (112 + 40 * counted) * MiB
    if before:
        assert counted == 0
    else:
        assert 1 <= counted and threads - 1 <= counted
    # The library's variable is as the user left it: unset.
    assert variable is None
