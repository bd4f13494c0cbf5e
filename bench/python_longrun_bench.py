"""Resident memory over long runs of each long-lived entry point: 10^5 calls of evaluate, evaluate_script (in a
with-block, after initialize(), and mixed with evaluate and run_xva), run_xva and a snapshot-store round trip
(to_json, read back, from_dict), each printed as memory growth per call after warm-up beside its aim.

    PYTHONPATH=build/all python3 bench/python_longrun_bench.py [--calls 100000] [--only evaluate_script]

Needs a build with the test hooks (tools/test.sh builds one) for the tape length. Resident memory is read
from /proc after the first tenth of the calls (the warm-up) and at the end; the aim is 0 bytes per call after
warm-up (allocator noise of a few pages is not growth).
"""
import argparse
import gc
import json
import os
import sys
import tempfile
import time

import marivel as M

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import readme_market as mk  # noqa: E402

SCRIPT = {"events": [{"date": mk.REFERENCE_DATE, "code": "x = 0; y = 0;"},
                     {"date": "2026-01-29", "code": 'y = max(RateIndex("ESTR", "2026-01-29", "2026-07-29") - 0.02, 0);'},
                     {"date": "2027-01-29", "code": "x pays 1;"}],
          "currency": "EUR", "result_variable": "y",
          "models": [{"market_index": "ESTR",
                      "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]}
XVA = {"model_configs": [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
                         {"market_index": "EURIBOR6m", "driver": "ESTR"}],
       "n_paths": 8, "seed": 5, "frequency": "Annual"}
SNAPSHOTS = {"snapshots": [{"timestamp": f"2025-03-10T1{k}:00:00Z", "base_currency": "EUR", "base_index": "ESTR",
                            "quotes": {"reference_date": "2025-03-10", "quotes": {}},
                            "fx": [{"base": "EUR", "quote": "USD", "rate": 1.08 + 0.01 * k}]} for k in range(3)]}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(label, calls, step):
    """Runs step(i) `calls` times; prints the growth per call after the first tenth."""
    warm = max(1, calls // 10)
    for i in range(warm):
        step(i)
    gc.collect()
    before, t0 = rss_bytes(), time.perf_counter()
    for i in range(warm, calls):
        step(i)
    gc.collect()
    seconds, after = time.perf_counter() - t0, rss_bytes()
    tape = M._pricing_probe.tape_state()[1]
    per_call = (after - before) / (calls - warm)
    print(f"{label:<38} {calls:>7} calls  {seconds / (calls - warm) * 1e6:9.1f} us/call  "
          f"rss {before / 2**20:7.1f} -> {after / 2**20:7.1f} MiB  growth {per_call:8.2f} B/call  tape {tape:>6}"
          f"   aim 0 B/call  (load {os.getloadavg()[0]:.1f})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--only", default=None)
    args = parser.parse_args()
    n = args.calls
    trade = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
    script = M.ScriptedProduct.from_dict(SCRIPT)
    config = M.XvaConfig.from_dict(XVA)
    sets = [M.NettingSet("A", [trade], M.CsaTerms("ESTR", "EUR", 0.01, 0.4))]

    def run(label, step):
        if args.only is None or args.only in label:
            measure(label, n, step)

    with mk.context() as ctx:
        run("evaluate (with-block)", lambda i: ctx.evaluate(trade, [M.Request.Value, M.Request.Sensitivities]))
    with mk.context() as ctx:
        run("evaluate_script (with-block)", lambda i: ctx.evaluate_script(script, 16))
    ctx = mk.context()
    ctx.initialize()
    run("evaluate_script (initialize())", lambda i: ctx.evaluate_script(script, 16))
    with mk.context() as ctx:
        steps = (lambda: ctx.evaluate_script(script, 16), lambda: ctx.evaluate(trade),
                 lambda: ctx.run_xva(config, sets))
        run("evaluate_script mixed (with-block)", lambda i: steps[i % 3]())
    with mk.context() as ctx:
        run("run_xva (with-block)", lambda i: ctx.run_xva(config, sets))

    store = M.MarketSnapshotStore.from_dict(SNAPSHOTS)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "archive.json")

        def round_trip(i):
            store.to_json(path)
            with open(path, encoding="utf-8") as f:
                back = M.MarketSnapshotStore.from_dict(json.load(f))
            assert back.timestamps == store.timestamps
        run("snapshot store round trip", round_trip)


if __name__ == "__main__":
    main()
