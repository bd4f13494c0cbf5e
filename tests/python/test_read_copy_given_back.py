"""A dict-form read copies its input; a completed read frees that copy before it returns, so the next call (and its
reading of the room it has) finds the memory back, however busy the machine. Each case runs in a child held to one
CPU, where a copy freed on a thread of its own is still waiting to be freed when the call returns."""
import json
import os
import subprocess
import sys

import pytest

from interrupted_child import HANG

TESTS = os.path.dirname(os.path.abspath(__file__))

PROGRAM = r"""
import json, os, sys, threading
sys.path.insert(0, TESTS)
import marivel as M

os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
ROWS = [{"identifier": f"DiscountFactor_EUR_ESTR_{k}D", "mid": 0.99 - k * 1e-9} for k in range(1, 70001)]
QUOTES = {"reference_date": "2025-01-29", "quotes": ROWS}
SNAPSHOT = M.MarketSnapshot.from_context("2025-01-29T17:00:00Z", M.PricingContext(
    M.QuoteStore.from_dict(QUOTES), [], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))).to_dict()
CALLS = {
    "QuoteStore.from_dict": lambda: M.QuoteStore.from_dict(QUOTES),
    "MarketSnapshot.from_dict": lambda: M.MarketSnapshot.from_dict(SNAPSHOT),
    "MarketSnapshotStore.from_dict": lambda: M.MarketSnapshotStore.from_dict([SNAPSHOT]),
}
call = CALLS[ROAD]
out = []
for _ in range(3):
    blocks, threads = sys.getallocatedblocks(), threading.active_count()
    made = call()
    out.append([sys.getallocatedblocks() - blocks, threading.active_count() - threads])
    del made
print(json.dumps(out))
"""


@pytest.mark.parametrize("road", ["QuoteStore.from_dict", "MarketSnapshot.from_dict", "MarketSnapshotStore.from_dict"])
def test_a_completed_read_has_freed_its_copy_of_the_input_when_it_returns(road):
    program = f"TESTS = {TESTS!r}\nROAD = {road!r}\n" + PROGRAM
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=HANG)
    assert done.returncode == 0, done.stderr[-3000:]
    # The copy is some 70,000 dicts and more; the first read also makes what the binding keeps for later reads (a
    # few thousand objects at most).
    for blocks, threads in json.loads(done.stdout.strip().splitlines()[-1]):
        assert blocks < 10_000, (road, blocks)
        assert threads == 0, (road, threads)
