"""The memory check's estimate of each valuation road beside the valuation's measured peak.

    PYTHONPATH=build/all python3 bench/python_memory_estimates_bench.py [--quick] [--only ROAD]

Roads: a callable fixed-coupon bond, a EURIBOR 6M floater callable once a year inside a coupon period (its coupon
held over the call) and a capped EURIBOR 6M note without calls (the coupons' expected amounts), each on the tree and
on the Fourier grid, for Value and for Value and Sensitivities. Hull-White a 0.03, sigma 1%. Then an XVA run of one
swap over daily and monthly exposure dates, on one worker and on the pool, and a quote store read from a dict.

Each case runs in a fresh interpreter: the curves are built, then the valuation runs with the needs it states to the
memory check kept (a testing hook); its estimate is the largest of them (past it the valuation is refused), its
peak the process's resident high-water mark less what it held just before. The aim: estimate / peak between 0.5
and 2. A need under 64 MiB is never held against the limits: those rows are marked "unchecked" (the lattice does
not state one there at all: "no need stated").
"""
import argparse
import json
import os
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")
MiB = 1 << 20

CASE = """
import json, resource, sys
sys.path.insert(0, {tests!r})
import pandas  # the results' tables, loaded before anything is measured
import marivel as M
import readme_market as mk

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

road, engine, measures, years, points, steps = {road!r}, {engine!r}, {measures!r}, {years}, {points}, {steps}
model = {{"HullWhite": {{"alpha": 0.03, "parameter_source": {{"Fixed": {{"sigma": 0.01}}}}}}}}
grids = {{"time_grid": {{"steps_per_year": steps, "max_steps": 10 ** 6}}}}
if engine == "BackwardFourierEvolution":
    grids["fourier_grid"] = {{"points": points}}
cfg = M.PricerConfiguration.from_dict({{"instrument_type": "SteppedCouponBond", "pricer": {{engine: grids}},
                                       "models": [{{"market_index": "ESTR", "model": model}}]}})
end = f"{{2025 + years}}-01-31"
if road == "capped note":
    coupon = {{"Floating": {{"index": "EURIBOR6m", "spread": 0.0, "cap": 0.028}}}}
    calls, anchor = None, M.BondPricingAnchor.z_spread(0.0)
elif road == "callable floater":
    # Once a year inside a coupon period: the coupon in flight is held over the call.
    coupon = {{"Floating": {{"index": "EURIBOR6m", "spread": 0.0}}}}
    calls = [M.CallScheduleEntry(f"{{y}}-04-30", 100.0) for y in range(2025, 2025 + years)]
    anchor = M.BondPricingAnchor.OAS(0.0)
else:
    coupon = M.FixedRateCoupon(0.035)
    calls = [M.CallScheduleEntry(f"{{y}}-01-31", 100.0) for y in range(2026, 2025 + years)] or \\
            [M.CallScheduleEntry("2025-07-31", 100.0)]
    anchor = M.BondPricingAnchor.OAS(0.0)
bond = M.SteppedCouponBond("B", "2025-01-31", end, 1e6, "EUR", [coupon], [1.0], calls,
                           payment_frequency="Semiannual")
trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor)
ctx = mk.context(pricer_configurations=[cfg])
with ctx:
    ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss()
    M._testing.keep_memory_needs(True)
    ctx.evaluate(trade, measures)
    measured = peak() - before
    needs = M._testing.memory_needs()
    M._testing.keep_memory_needs(False)
    # The valuation is refused past its largest need: that is its estimate.
    stated = max(needs, key=lambda n: n[1]) if needs else None
    print(json.dumps({{"stated": stated, "peak": measured}}))
"""

# Roads other than bonds, each a fresh interpreter like CASE: an XVA run of one swap over daily or monthly exposure
# dates (its needs are the run's and its workers'), and a quote store read from a dict.
OTHER_CASE = """
import json, resource, sys
sys.path.insert(0, {tests!r})
import pandas
import marivel as M
import readme_market as mk
import test_xva as X

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

road, size, years, frequency, workers = {road!r}, {size}, {years}, {frequency!r}, {workers}
if road == "xva":
    ctx = mk.context()
    ctx.initialize()
    ctx.run_xva(X.config(8), [M.NettingSet("A", [X.trade()], X.csa())])
    if workers:
        M._xva_probe.hold_workers(workers)
    trade = M.Trade(mk.swap(maturity=f"{{2025 + years}}-01-31"), trade_date=mk.REFERENCE_DATE, side="LongReceive")
    run = lambda: ctx.run_xva(X.config(size, frequency=frequency), [M.NettingSet("A", [trade], X.csa())])
else:
    many = {{"reference_date": mk.REFERENCE_DATE,
             "quotes": [{{"identifier": f"DiscountFactor_EUR_ESTR_{{k}}D", "mid": 0.99}} for k in range(1, size + 1)]}}
    run = lambda: M.QuoteStore.from_dict(many)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = rss()
M._testing.keep_memory_needs(True)
run()
measured = peak() - before
needs = M._testing.memory_needs()
print(json.dumps({{"stated": max(needs, key=lambda n: n[1]) if needs else None, "peak": measured}}))
"""

# (road, size: paths or quotes, years, exposure frequency, workers held: 0 for the pool's own)
OTHER_ROADS = [("xva", 16, 5, "Daily", 1), ("xva", 64, 10, "Daily", 1), ("xva", 64, 10, "Daily", 0),
               ("xva", 64, 20, "Daily", 1), ("xva", 2000, 10, "Monthly", 0), ("xva", 50000, 10, "Monthly", 0),
               ("quote store", 100000, 0, "", 0), ("quote store", 200000, 0, "", 0)]

# (road, engine, measures)
ROADS = [(road, engine, measures) for engine in ("TreeBased", "BackwardFourierEvolution")
         for road in ("callable fixed", "callable floater", "capped note")
         for measures in (["Value"], ["Value", "Sensitivities"])]


def sizes(road, engine, measures, quick):
    """(years, points, steps a year) of each case of a road: the small ones are under the size the check states
    (64 MiB), the large ones reach past it."""
    if engine == "TreeBased":
        if road != "callable fixed" and measures != ["Value"]:
            # Every node on the tape, its coupons' bonds beside it: some 5 GB over 10 years at 400 steps a year.
            return [(y, 0, 200) for y in (1, 2, 5, 10)][::3 if quick else 1]
        # The lattice's nodes grow as steps^1.5 x years: enough steps for the check to state its need.
        steps = [400, 1600] if measures == ["Value"] else [200, 800]
        out = [(y, 0, s) for s in steps for y in (1, 2, 5, 10, 30)]
    elif road == "capped note" and measures != ["Value"]:
        # Every node of its coupons' passes on the tape: some 13 GB at 4096 points over 10 years.
        out = [(y, 1024, 48) for y in (1, 2, 5, 10)] + [(2, 4096, 48), (2, 1024, 365)]
    else:
        out = [(y, 1024, 48) for y in (1, 2, 5, 10, 30)] + [(y, 4096, 48) for y in (5, 30)] + \
              [(y, 1024, 365) for y in (10, 30)] + [(10, 4096, 365)]
        if road == "capped note":
            # Its grid's lists are small beside its steps': the time grid's need is checked first.
            out.append((30, 1024, 4000))
    return out[::3] if quick else out


def run(road, engine, measures, years, points, steps):
    code = CASE.format(tests=TESTS, road=road, engine=engine, measures=measures, years=years, points=points,
                       steps=steps)
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "MALLOC_ARENA_MAX": "1"})
    took = time.monotonic() - started
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}", took
    return json.loads(done.stdout.strip().splitlines()[-1]), None, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="every third size of each road")
    parser.add_argument("--only", help="the roads whose name contains this text, as 'fourier callable floater'")
    args = parser.parse_args()
    print(f"{'road':48} {'years':>5} {'points':>6} {'steps':>5} {'estimate':>10} {'peak':>10} {'ratio':>6}  aim 0.5-2")
    worst = []
    for road, engine, measures in ROADS:
        name = f"{'tree' if engine == 'TreeBased' else 'fourier'} {road}: {' + '.join(measures)}"
        if args.only and args.only not in name:
            continue
        for years, points, steps in sizes(road, engine, measures, args.quick):
            out, error, took = run(road, engine, measures, years, points, steps)
            head = f"{name:48} {years:>5} {points or '-':>6} {steps:>5}"
            if error:
                print(f"{head} failed: {error[:120]}", flush=True)
                continue
            peak = out["peak"]
            if out["stated"] is None:
                print(f"{head} {'-':>10} {peak / MiB:>9.1f}M {'-':>6}  no need stated", flush=True)
                continue
            what, need = out["stated"]
            ratio = need / peak if peak > 0 else float("inf")
            checked = need >= 64 * MiB
            ok = 0.5 <= ratio <= 2.0
            if checked:
                worst.append((ratio, name, years, points, steps))
            verdict = ("ok" if ok else "OFF") if checked else "unchecked"
            print(f"{head} {need / MiB:>9.1f}M {peak / MiB:>9.1f}M {ratio:>6.2f}  {verdict:9}"
                  f" ({took:.0f} s; {what})", flush=True)
    for road, size, years, frequency, workers in OTHER_ROADS[::3 if args.quick else 1]:
        name = f"{road}: {frequency.lower() + ' ' if frequency else ''}{size} {'paths' if road == 'xva' else 'quotes'}"
        if road == "xva":
            name += f" over {years} years, {workers or 'pool'} worker{'s' if workers != 1 else ''}"
        if args.only and args.only not in name:
            continue
        code = OTHER_CASE.format(tests=TESTS, road=road, size=size, years=years, frequency=frequency, workers=workers)
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                              env={**os.environ, "MALLOC_ARENA_MAX": "1"})
        took = time.monotonic() - started
        if done.returncode != 0:
            print(f"{name:72} failed: {done.stderr.strip().splitlines()[-1][:120] if done.stderr.strip() else done.returncode}")
            continue
        out = json.loads(done.stdout.strip().splitlines()[-1])
        what, need = out["stated"]
        ratio = need / out["peak"] if out["peak"] > 0 else float("inf")
        checked = need >= 64 * MiB
        if checked:
            worst.append((ratio, name, years, 0, 0))
        verdict = ("ok" if 0.5 <= ratio <= 2.0 else "OFF") if checked else "unchecked"
        print(f"{name:72} {need / MiB:>9.1f}M {out['peak'] / MiB:>9.1f}M {ratio:>6.2f}  {verdict:9} ({took:.0f} s)",
              flush=True)
    off = [w for w in worst if not 0.5 <= w[0] <= 2.0]
    print(f"{len(worst) - len(off)} of {len(worst)} checked estimates (64 MiB and more) within 2x of their peak")


if __name__ == "__main__":
    main()
