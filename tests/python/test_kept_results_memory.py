"""What a Trade keeps after its evaluation, as the guide states it: about 13 KB for a ten-year swap valued alone,
about 20 KB more with sensitivities and cashflows (some 3.4 GB for 100,000 swaps), some 1.5 GB for 100,000 with
sensitivities alone. Measured in a fresh interpreter, as the resident memory a thousand valued trades add."""
import json
import os
import subprocess
import sys

from interrupted_child import HANG

TESTS = os.path.dirname(os.path.abspath(__file__))

CHILD = f"""
import gc, json, resource, sys
sys.path.insert(0, {TESTS!r})
import marivel as M
import readme_market as mk

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

ctx = mk.context()
out = {{}}
with ctx:
    for requests in (["Value"], ["Value", "Sensitivities"], ["Value", "Sensitivities", "Cashflows"]):
        warm = [M.Trade(mk.swap(f"W{{i}}"), trade_date=mk.REFERENCE_DATE) for i in range(50)]
        for trade in warm:
            ctx.evaluate(trade, requests)
        gc.collect()
        before = rss()
        book = [M.Trade(mk.swap(f"S{{i}}"), trade_date=mk.REFERENCE_DATE) for i in range(1000)]
        for trade in book:
            ctx.evaluate(trade, requests)
        gc.collect()
        out["+".join(requests)] = (rss() - before) / len(book)
        book.append(warm)  # kept to the end: the next measure starts on memory nothing gives back
        out.setdefault("kept", []).append(book)
print(json.dumps({{k: v for k, v in out.items() if k != "kept"}}))
"""


def test_a_valued_trade_keeps_what_the_guide_says():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=HANG,
                          env={**os.environ})
    assert done.returncode == 0, done.stderr
    per_trade = json.loads(done.stdout.strip().splitlines()[-1])
    alone, with_rows, with_all = (per_trade["Value"], per_trade["Value+Sensitivities"],
                                  per_trade["Value+Sensitivities+Cashflows"])
    assert 10_000 < alone < 17_000, per_trade                           # about 13 KB
    assert 16_000 < with_all - alone < 26_000, per_trade                # about 20 KB more
    assert 2.8e9 < with_all * 100_000 < 4.0e9, per_trade                # some 3.4 GB a 100,000
    assert 1.2e9 < with_rows * 100_000 < 1.9e9, per_trade               # some 1.5 GB a 100,000
