"""PricingContext.evaluate_script and run_xva from Python, each figure printed beside its aim.

    PYTHONPATH=build/all python3 bench/python_montecarlo_bench.py [--rounds 5] [--paths 2000,10000]

Needs a build with the test hooks (tools/test.sh builds one): marivel._xva_probe holds the XVA pool to a number
of workers and reports the seconds the engine itself took in the last call.
- evaluate_script: a strip of 40 quarterly ESTR swaplets (one LGM model) at 1e3, 1e4 and 1e5 paths. Set-up
  (market request, model, script preparation) is measured apart as the time of a one-path call; per-path cost
  is (time - set-up) / paths, timed in CPU seconds of the process; aim: flat from 1e4 paths on (1e5 within
  10% of 1e4).
- run_xva: the XVA engine benchmark's book: 100 ten-year EUR swaps against ESTR on ESTR's own conventions
  (annual legs), notionals of 1 to 7 millions, in one netting set with a funding spread, monthly exposure
  dates, ESTR bootstrapped from overnight-index swaps; 2,000 and 10,000 paths, with the pool held to 1 and to 8
  workers, the two timed in turns, best of the rounds for each; aims: at least 6x on 8 workers, results within
  1e-12 relative of the one-worker run. The machine's load average is printed beside the speed-up, and the CPU
  seconds beside each run: with other work on the cores (and the scheduler sharing them between sessions) the
  speed-up shrinks while the CPU seconds show whether the workers did any work twice.
- both: the Python layer's share of a call, (call - engine) / call; aim under 5%.
"""
import argparse
import os
import time

import marivel as M

REF = "2025-01-02"
OIS = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_2Y": 0.0251, "OIS_EUR_ESTR_5Y": 0.0249,
       "OIS_EUR_ESTR_10Y": 0.0255, "OIS_EUR_ESTR_15Y": 0.026}
LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}


def context():
    quotes = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [{"identifier": k, "mid": v}
                                                                       for k, v in OIS.items()]})
    ctx = M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(OIS))],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    ctx.initialize()
    return ctx


def add_months(date, months):
    y, m, d = map(int, date.split("-"))
    m += months
    y, m = y + (m - 1) // 12, (m - 1) % 12 + 1
    return f"{y:04d}-{m:02d}-{d:02d}"


def swaplet_strip(n=40):
    events = [{"date": REF, "code": "x = 0;"}]
    for k in range(n):
        start, end = add_months(REF, 3 * k), add_months(REF, 3 * (k + 1))
        events.append({"date": start, "code": f'x pays 1000000 * (RateIndex("ESTR", "{start}", "{end}") - 0.025) '
                                              f'* cvg("{start}", "{end}", "Actual360") on "{end}";'})
    return {"name": "strip", "events": events, "currency": "EUR", "result_variable": "x",
            "models": [{"market_index": "ESTR", "model": LGM}]}


def timed(fn, rounds, by_wall=False):
    """Of the call with the least CPU time (or wall time) among `rounds`: its wall seconds, the engine's own
    (wall) seconds in it, and the CPU seconds of all the process's threads."""
    best = (float("inf"), 0.0, float("inf"))
    for _ in range(rounds):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall, cpu = time.perf_counter() - w0, time.process_time() - c0
        if (wall < best[0]) if by_wall else (cpu < best[2]):
            best = (wall, M._xva_probe.last_engine_seconds(), cpu)
    return best


def script_figures(ctx, rounds):
    script = M.ScriptedProduct.from_dict(swaplet_strip())
    # One thread: its CPU time, which other work on the machine stretches less than the wall clock.
    setup = timed(lambda: ctx.evaluate_script(script, 1), rounds)[2]
    print(f"evaluate_script, 40 swaplets (CPU seconds of the process): set-up (one-path call) {setup * 1e3:.2f} ms")
    per_path = {}
    for n in (1_000, 10_000, 100_000):
        wall, engine, cpu = timed(lambda: ctx.evaluate_script(script, n), rounds if n < 100_000 else max(1, rounds - 1))
        per_path[n] = (cpu - setup) / n
        print(f"  {n:>7} paths: {cpu * 1e3:9.1f} ms, {per_path[n] * 1e6:7.2f} us/path, "
              f"layer {(wall - engine) / wall * 100:5.2f}% of the wall time (aim < 5%)")
    ratio = per_path[100_000] / per_path[10_000]
    print(f"  per-path cost 1e5 / 1e4: {ratio:.3f} (aim: flat from 1e4, at most 1.10); "
          f"1e4 / 1e3: {per_path[10_000] / per_path[1_000]:.3f}")


def swap_trades(n=100):
    trades = []
    for k in range(n):
        # The engine benchmark's book: notionals of 1 to 7 millions, ESTR's own swap conventions (annual legs).
        s = M.Swap(f"S{k}", REF, add_months(REF, 120), 1e6 * (1 + k % 7), 0.02 + 0.0001 * k, "EUR", "ESTR",
                   rate_frequency="Annual", fixed_leg_frequency="Annual", floating_leg_frequency="Annual")
        trades.append(M.Trade(s, trade_date=REF, side="LongReceive" if k % 2 else "PayShort"))
    return trades


def met(ok):
    return "met" if ok else "NOT MET"


def xva_figures(ctx, paths, rounds):
    config = M.XvaConfig.from_dict({"model_configs": [{"market_index": "ESTR", "lambda": 0.03,
                                                       "parameter_source": {"Fixed": {"sigma": 0.01}}}],
                                    "n_paths": paths, "seed": 1, "frequency": "Monthly"})
    sets = [M.NettingSet("book", swap_trades(), M.CsaTerms("ESTR", "EUR", 0.01, 0.4, funding_spread=0.005))]
    # The two pool sizes are timed in turns, each keeping its best, so that a change of load during the
    # measurement weighs on both.
    best = {}
    for _ in range(rounds):
        for workers in (1, 8):
            M._xva_probe.hold_workers(workers)
            holder = {}
            t, engine, cpu = timed(lambda: holder.__setitem__("r", ctx.run_xva(config, sets)), 1, by_wall=True)
            if workers not in best or t < best[workers][0]:
                best[workers] = (t, engine, cpu, holder["r"])
    results = {}
    for workers in (1, 8):
        t, engine, cpu, r = best[workers]
        results[workers] = (t, r)
        dates = len(r.exposures[0].to_dataframe())
        print(f"run_xva, 100 swaps, {paths} paths, {dates} dates, {workers} worker(s): {t:.3f} s "
              f"({cpu:.1f} s of CPU), layer {(t - engine) / t * 100:5.2f}% (aim < 5%: {met((t - engine) / t < 0.05)})")
    M._xva_probe.hold_workers(0)
    speedup = results[1][0] / results[8][0]
    print(f"  speed-up on 8 workers: {speedup:.2f}x (aim >= 6x: {met(speedup >= 6.0)}; {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f})")

    def numbers(r):
        return (list(r.xva_values.value) + list(r.sensitivities.value)
                + [x for p in r.exposures for x in p.to_dataframe()[["epe", "ene", "ee"]].to_numpy().ravel()])

    one, eight = numbers(results[1][1]), numbers(results[8][1])
    worst = max(abs(a - b) / max(abs(a), 1e-300) for a, b in zip(one, eight) if a != b) if one != eight else 0.0
    print(f"  largest relative difference, 8 workers against 1: {worst:.3g} over {len(one)} numbers "
          f"(aim <= 1e-12: {met(worst <= 1e-12)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--paths", default="2000,10000", help="comma-separated path counts of the XVA runs")
    args = parser.parse_args()
    ctx = context()
    script_figures(ctx, args.rounds)
    for paths in (int(p) for p in args.paths.split(",")):
        xva_figures(ctx, paths, args.rounds)


if __name__ == "__main__":
    main()
