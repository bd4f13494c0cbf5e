"""A dropped quote or fixing store gives back the memory it held, resident and mapped (counted by an address-space
limit), whatever the process allocated after it and keeps: the store's blocks lie in pages of their own, not in the
heap below the blocks placed above them meanwhile. Each case runs in a child process."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from interrupted_child import HANG

MiB = 1 << 20
LIMIT_NOT_ENFORCED = 77

CHILD = r"""
import gc, json, mmap, os, resource, sys
import marivel as M

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

HARD = resource.getrlimit(resource.RLIMIT_AS)[1]

def limit(at):
    resource.setrlimit(resource.RLIMIT_AS, (at, HARD))

def enforced():
    # Some emulators accept the limit and ignore it: a mapping just past it (nothing touched) must fail.
    limit(mapped() + 64 * 2 ** 20)
    try:
        mmap.mmap(-1, 128 * 2 ** 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS).close()
        return False
    except (OSError, MemoryError):
        return True
    finally:
        limit(HARD)

if not enforced():
    os._exit(LIMIT_NOT_ENFORCED)

def dropped(make, sizes, holds):
    # Each store made (the n of `sizes`; holds(store, n): it has them all), blocks placed after it and kept, numpy
    # and pandas imported after the first, then dropped: what each drop gave back, and what each store grew the
    # process by.
    kept, given, grown = [], [], []
    for k, n in enumerate(sizes):
        before = mapped()
        # Under any limit the allocator is held to the arenas it has: a thread's reserve is not the store's.
        limit(before + 2 ** 30)
        store = make(n)
        limit(HARD)
        assert holds(store, n)
        grown.append(mapped() - before)
        kept.append([str(j) * 3 for j in range(20_000 + 1000 * k)])
        if k == 0:
            import numpy, pandas
        at = mapped()
        del store
        gc.collect()
        given.append(at - mapped())
    return given, grown
"""


def run_child(program):
    code = CHILD.replace("LIMIT_NOT_ENFORCED", str(LIMIT_NOT_ENFORCED)) + textwrap.dedent(program)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=HANG)
    if done.returncode == LIMIT_NOT_ENFORCED:
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_a_dropped_store_gives_back_what_it_held_whatever_was_allocated_after_it():
    # A dropped store of 200,000 quotes kept nearly all of its 171 MiB mapped once Python objects, numpy and pandas
    # had been placed after it: its nodes, key texts and the quotes' own texts were many small blocks in the heap,
    # which shrinks only down to its highest block in use. Ten stores in a row, each dropped after blocks placed
    # above it and kept: each drop gives back most of what the store grew the process by. The rest is the read's
    # own, not the store's (its records' freed texts, a quarter of the growth at most).
    given, grown = run_child("""
        def rows(n):
            # Long credit and equity names and contract codes are texts a quote holds of its own.
            kinds = [lambda k: f"DiscountFactor_EUR_ESTR_{k}D", lambda k: f"cds_ACMEINDUSTRIESHOLDINGS{k}_USD_5Y",
                     lambda k: f"EquityCall_USD_ACMEINDUSTRIESHOLDINGS{k}_1Y_Absolute_100.0",
                     lambda k: f"future_USD_SOFR_CONTRACTCODEOFSOMELENGTH{k}"]
            return {"reference_date": "2025-01-29",
                    "quotes": [{"identifier": kinds[k % 4](k), "mid": 0.99 - k * 1e-9, "bid": 0.98}
                               for k in range(1, n + 1)]}
        # The issue's 200,000 quotes twice, then smaller stores to keep the test cheap.
        inputs = {200_000: rows(200_000), 25_000: rows(25_000)}
        print(json.dumps(dropped(lambda n: M.QuoteStore.from_dict(inputs[n]), [200_000, 200_000] + [25_000] * 8,
                                 lambda store, n: len(store) == n)))
    """)
    assert grown[0] >= 100 * MiB, [g / MiB for g in grown]
    assert all(g >= 0.6 * h for g, h in zip(given, grown)), ([g / MiB for g in given], [h / MiB for h in grown])


def test_a_dropped_fixing_store_gives_back_what_it_held_whatever_was_allocated_after_it():
    # A dropped store of 900,000 fixings kept all of its 53 MiB mapped once blocks had been placed after it: its
    # series' nodes were small blocks in the heap. Eight stores in a row, each dropped after blocks placed above it
    # and kept, numpy and pandas imported after the first: each drop gives back most of what the store grew by.
    given, grown = run_child("""
        import datetime as dt
        def form(n):
            start = dt.date(1900, 1, 1)
            dates = [(start + dt.timedelta(days=k)).isoformat() for k in range(n // 3)]
            return {"values": {i: {d: 0.01 + j * 1e-3 for d in dates} for j, i in enumerate(["ESTR", "SOFR", "SONIA"])}}
        inputs = {900_000: form(900_000), 300_000: form(300_000)}
        last = lambda n: (dt.date(1900, 1, 1) + dt.timedelta(days=n // 3 - 1)).isoformat()
        print(json.dumps(dropped(lambda n: M.FixingStore.from_dict(inputs[n]), [900_000, 900_000] + [300_000] * 6,
                                 lambda store, n: store.fixing("SONIA", last(n)) == 0.012)))
    """)
    assert grown[0] >= 30 * MiB, [g / MiB for g in grown]
    assert all(g >= 0.6 * h for g, h in zip(given, grown)), ([g / MiB for g in given], [h / MiB for h in grown])
