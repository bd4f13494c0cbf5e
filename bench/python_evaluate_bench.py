"""PricingContext.evaluate on the README's market (ESTR and EURIBOR 6M bootstrapped from quotes), each figure
printed beside its aim.

    PYTHONPATH=build/all python3 bench/python_evaluate_bench.py [--rounds 7] [--number 300]

Needs a build with the test hooks (tools/test.sh builds one): the engine's own time for the same swap comes
from marivel._pricing_probe.engine_swap, which builds and prices the engine trade in a C++ loop on the
context's market view without the Python layer.
- warm 10Y swap: the Python layer's share of one warm evaluate (Value; Value and Sensitivities), that is
  (evaluate - engine) / evaluate; aim at most 20%.
- portfolio: one evaluate of a 1,000-swap Portfolio against 1,000 evaluates of its members; aim at most 1.2x.
- memory: 10,000 evaluates in one with-block; resident memory after the first and the last 1,000 evaluates
  and the tape length; aim flat (no growth beyond noise).
"""
import argparse
import gc
import os
import sys
import time

import marivel as M

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import readme_market as mk  # noqa: E402

START, MATURITY, NOTIONAL, RATE = "2025-01-31", "2035-01-31", 10_000_000.0, 0.0285


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        best = min(best, fn())
    return best


def layer_share(ctx, trade, requests, rounds, number):
    """Best seconds per call of evaluate and of the engine alone, measured in alternating rounds."""
    def python_round():
        # A Trade keeps its engine trade and last results: new Trade objects (made before the clock starts)
        # build and price on every call, as the engine loop does.
        trades = [M.Trade(trade.instrument, trade_date=trade.trade_date) for _ in range(number)]
        t0 = time.perf_counter()
        for t in trades:
            ctx.evaluate(t, requests)
        return (time.perf_counter() - t0) / number

    def engine_round():
        return M._pricing_probe.engine_swap(ctx, START, MATURITY, NOTIONAL, RATE, requests, number)[1] / number

    py = eng = float("inf")
    for _ in range(rounds):
        py = min(py, python_round())
        eng = min(eng, engine_round())
    return py, eng


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=300)
    args = parser.parse_args()

    ctx = mk.context()
    trade = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
    with ctx:
        check, _ = M._pricing_probe.engine_swap(ctx, START, MATURITY, NOTIONAL, RATE, [M.Request.Value])
        assert ctx.evaluate(trade).price == check.price, "the engine loop values a different swap"
        for requests, label in (([M.Request.Value], "Value"),
                                ([M.Request.Value, M.Request.Sensitivities], "Value+Sensitivities")):
            ctx.evaluate(trade, requests)  # warm: curves built, caches filled
            py, eng = layer_share(ctx, trade, requests, args.rounds, args.number)
            share = (py - eng) / py
            print(f"warm 10Y swap evaluate ({label}): {py * 1e6:8.1f} us, engine {eng * 1e6:8.1f} us, "
                  f"layer {share:6.1%}   aim <= 20%")

        swaps = [mk.swap(identifier=f"S{i}", fixed_rate=0.02 + 1e-5 * i) for i in range(1000)]

        def book():
            # New Trade objects for every round: each member is built and priced, not answered from results
            # kept with an already evaluated Trade.
            return [M.Trade(s, trade_date=mk.REFERENCE_DATE) for s in swaps]
        for requests, label in (([M.Request.Value], "Value"),
                                ([M.Request.Value, M.Request.Sensitivities], "Value+Sensitivities")):
            ctx.evaluate(M.Portfolio("book", book()), requests)

            def one_by_one():
                trades = book()
                t0 = time.perf_counter()
                for t in trades:
                    ctx.evaluate(t, requests)
                return time.perf_counter() - t0

            def together():
                portfolio = M.Portfolio("book", book())
                t0 = time.perf_counter()
                ctx.evaluate(portfolio, requests)
                return time.perf_counter() - t0
            rounds = max(2, args.rounds // 2)
            singles, whole = float("inf"), float("inf")
            for _ in range(rounds):
                singles = min(singles, one_by_one())
                whole = min(whole, together())
            print(f"1,000-swap portfolio ({label}): {whole * 1e3:8.1f} ms, 1,000 evaluates {singles * 1e3:8.1f} ms, "
                  f"ratio {whole / singles:5.2f}x   aim <= 1.2x")

    ctx = mk.context()
    requests = [M.Request.Value, M.Request.Sensitivities, M.Request.Cashflows]
    with ctx:
        gc.collect()
        marks = []
        for i in range(10_000):
            ctx.evaluate(trade, requests)
            if (i + 1) % 1000 == 0:
                gc.collect()
                marks.append((rss_kib(), M._pricing_probe.tape_state()[1]))
    first, last = marks[0], marks[-1]
    print(f"10,000 evaluates in one block: resident {first[0]:,} KiB after 1,000, {last[0]:,} KiB after 10,000 "
          f"(growth {last[0] - first[0]:+,} KiB), tape nodes {first[1]:,} -> {last[1]:,}   aim flat")


if __name__ == "__main__":
    main()
