"""Time and peak memory of a callable floater on the Fourier grid beside the same bond with a fixed coupon.

    PYTHONPATH=build/all python3 bench/python_fourier_floater_bench.py [--points 1024]

A 5-year EURIBOR 6M floater (or 3% fixed coupon) callable any day 2026-2029 (each day a step of the grid), Hull-White
a 0.03, sigma 1%, 48 steps a year. Each case runs in a fresh interpreter (peak memory is a process's high-water mark); a figure is the valuation's
time and the process's peak resident memory less what it held before the valuation. The aims: the floater's Value
and its Sensitivities cost about what the fixed coupon's do in memory (points x steps, the Sensitivities a step of
the grid on the tape at a time), and the memory check's estimate of a recorded valuation is within 2x of its peak
(read from the check's refusal under a limit, on a grid wide enough for the check to state one: 16384 points
over 4 steps a year, the floater callable on three days).
"""
import argparse
import json
import os
import re
import subprocess
import sys

CASE = """
import json, resource, sys, time
sys.path.insert(0, {tests!r})
import marivel as M
import readme_market as mk

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

model = {{"HullWhite": {{"alpha": 0.03, "parameter_source": {{"Fixed": {{"sigma": 0.01}}}}}}}}
cfg = M.PricerConfiguration.from_dict({{"instrument_type": "SteppedCouponBond", "pricer": {{"BackwardFourierEvolution":
    {{"time_grid": {{"steps_per_year": {steps}}}, "fourier_grid": {{"points": {points}}}}}}},
    "models": [{{"market_index": "ESTR", "model": model}}]}})
coupon = {{"Floating": {{"index": "EURIBOR6m", "spread": 0.0}}}} if {floater} else M.FixedRateCoupon(0.03)
calls = ([M.CallScheduleEntry(d, 100.0) for d in ("2026-04-30", "2027-04-30", "2028-04-28")] if {few_calls} else
         [M.CallScheduleEntry.window("2026-01-31", "2029-01-31", 100.0)])
bond = M.SteppedCouponBond("B", "2025-01-31", "2030-01-31", 1e6, "EUR", [coupon], [1.0], calls,
                           payment_frequency="Semiannual")
trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.OAS(0.0))
with mk.context(pricer_configurations=[cfg]) as ctx:
    ctx.evaluate(M.Trade(M.SteppedCouponBond("W", "2025-01-31", "2026-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.03)],
                                             [1.0]), trade_date=mk.REFERENCE_DATE,
                         pricing_anchor=M.BondPricingAnchor.z_spread(0.0)))
    if {limit}:
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + {limit}, resource.RLIM_INFINITY))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss()
    start = time.perf_counter()
    try:
        ctx.evaluate(trade, {requests!r})
        print(json.dumps({{"seconds": time.perf_counter() - start, "peak": peak() - before}}))
    except M.MarivelValueError as e:
        print(json.dumps({{"refused": str(e)}}))
"""


def run(points, floater, requests, limit=0, steps=48, few_calls=False):
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")
    code = CASE.format(tests=tests, points=points, floater=floater, requests=requests, limit=limit, steps=steps,
                       few_calls=few_calls)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def stated(message):
    found = re.search(r"needs about ([\d.]+) ([MG])iB", message)
    return float(found.group(1)) * (1 if found.group(2) == "M" else 1024) if found else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1024)
    args = parser.parse_args()
    MiB = 1 << 20
    print(f"{'case':48} {'time s':>8} {'peak MiB':>9}")
    rows = {}
    for floater in (False, True):
        for requests in (["Value"], ["Value", "Sensitivities"]):
            out = run(args.points, floater, requests)
            name = f"{'floater' if floater else 'fixed  '} {'+'.join(requests)} {args.points} points"
            rows[(floater, tuple(requests))] = out
            print(f"{name:48} {out['seconds']:8.3f} {out['peak'] / MiB:9.1f}")
    for requests in (("Value",), ("Value", "Sensitivities")):
        fixed, floating = rows[(False, requests)], rows[(True, requests)]
        print(f"floater against fixed coupon, {'+'.join(requests)}, {args.points} points: peak "
              f"{floating['peak'] / MiB:.1f} against {fixed['peak'] / MiB:.1f} MiB, time {floating['seconds']:.3f} "
              f"against {fixed['seconds']:.3f} s (aim: about the same memory, points x steps)")
    # The estimate against the peak on a grid whose need the check states (it passes 64 MiB): few steps, so the
    # calls are on three days (each a step of its own) in place of the window's every day.
    wide = run(16384, True, ["Value", "Sensitivities"], steps=4, few_calls=True)
    estimate = stated(run(16384, True, ["Value", "Sensitivities"], limit=64 * MiB, steps=4, few_calls=True)
                      .get("refused", ""))
    print(f"floater Sensitivities 16384 points, 4 steps a year, three calls: estimate {estimate:.0f} MiB against a peak of "
          f"{wide['peak'] / MiB:.0f} MiB, ratio {estimate / (wide['peak'] / MiB):.2f} (aim: within 2x)")


if __name__ == "__main__":
    main()
