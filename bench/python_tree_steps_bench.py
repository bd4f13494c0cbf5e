"""The tree at daily-like step counts on a 30-year callable bond: time, peak memory and lattice nodes beside the value.

    PYTHONPATH=build/all python3 bench/python_tree_steps_bench.py [--steps 96 364 365 730] [--sensitivities]

A bond of 1,000,000 paying 3% a year on 30/360 from 2025-01-29, callable at par every 29 January from 2030, on a
flat ESTR curve (e^(-2.5% t) quoted every year to 40 years) under Hull-White with mean reversion 0.03 and sigma 1%,
OAS 0, on the tree at each number of steps a year (the time grid on Actual365). At 365 and 730 every date falls on
the even grid; at 96, 364 and 366 the dates are steps of their own between its times. Each lattice keeps its nodes
within the same standard deviations of the state, so its nodes grow as steps^1.5 whichever grid it is on.

Each case runs in a fresh interpreter: the curve is built, then one valuation (Value, or Value and Sensitivities)
with the needs it states to the memory check kept (a testing hook). Printed: its CPU time, its peak (the resident
high-water mark, ru_maxrss, less what the process held just before), the lattice's nodes and need as stated, and
the value with its difference from the value at 364 steps and from the model's (the Fourier engine on 4096 points
over 14 standard deviations at 48 steps a year, whose discount over each step is the model's own).
"""
import argparse
import json
import os
import re
import subprocess
import sys

MiB = 1 << 20

CASE = """
import json, math, resource, time
import marivel as M

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

REFERENCE = "2025-01-29"
flat = {{f"DiscountFactor_EUR_ESTR_{{y}}Y": math.exp(-0.025 * y) for y in range(1, 41)}}
model = {{"HullWhite": {{"alpha": 0.03, "parameter_source": {{"Fixed": {{"sigma": 0.01}}}}}}}}
pricer = {{"TreeBased": {{"time_grid": {{"steps_per_year": {steps}, "max_steps": 10 ** 6}}}}}}
config = M.PricerConfiguration.from_dict({{"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                          "models": [{{"market_index": "ESTR", "model": model}}]}})
quotes = M.QuoteStore.from_dict({{"reference_date": REFERENCE,
                                 "quotes": [{{"identifier": k, "mid": v}} for k, v in flat.items()]}})
ctx = M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(flat))], pricer_configurations=[config],
                       csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
calls = [M.CallScheduleEntry(f"{{y}}-01-29", 100.0) for y in range(2030, 2055)]
bond = M.SteppedCouponBond("B", REFERENCE, "2055-01-29", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.03)], [1.0], calls,
                           payment_frequency="Annual", coupon_day_counter="Thirty360")
trade = M.Trade(bond, trade_date=REFERENCE, pricing_anchor=M.BondPricingAnchor.OAS(0.0))
with ctx:
    ctx.curve("ESTR")
    before = rss()
    M._testing.keep_memory_needs(True)
    started = time.process_time()
    value = ctx.evaluate(trade, {measures!r}).price
    cpu = time.process_time() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    needs = M._testing.memory_needs()
print(json.dumps({{"value": value, "cpu": cpu, "peak": peak, "needs": needs}}))
"""


def model_value():
    done = subprocess.run([sys.executable, "-c", CASE.format(steps=48, measures=["Value"]).replace(
        '{"TreeBased": {"time_grid"', '{"BackwardFourierEvolution": {"fourier_grid": {"points": 4096, '
        '"standard_deviations": 14}, "time_grid"')], capture_output=True, text=True, timeout=900)
    return json.loads(done.stdout.strip().splitlines()[-1])["value"] if done.returncode == 0 else None


def run(steps, measures):
    done = subprocess.run([sys.executable, "-c", CASE.format(steps=steps, measures=measures)], capture_output=True,
                          text=True, timeout=900, env={**os.environ, "MALLOC_ARENA_MAX": "1"})
    if done.returncode != 0:
        return None, (done.stderr.strip().splitlines() or [f"exit {done.returncode}"])[-1]
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, nargs="+", default=[96, 364, 365, 730])
    parser.add_argument("--sensitivities", action="store_true", help="Value and Sensitivities, not Value alone")
    args = parser.parse_args()
    measures = ["Value", "Sensitivities"] if args.sensitivities else ["Value"]
    print(f"30-year 3% bond callable yearly 2030-2054, tree, {' + '.join(measures)}")
    model = model_value()
    print(f"model value {model:.6f}" if model is not None else "model value: failed")
    print(f"{'steps/yr':>8} {'cpu s':>7} {'peak MiB':>9} {'nodes':>11} {'need MiB':>9} {'value':>18} {'- at 364':>10}"
          f" {'- model':>10}")
    rows = {}
    for steps in sorted(set(args.steps) | {364}):
        rows[steps] = run(steps, measures)
    base = rows[364][0]["value"] if rows[364][0] else None
    for steps in args.steps:
        out, error = rows[steps]
        if error:
            print(f"{steps:>8} failed: {error[:140]}")
            continue
        nodes, need = "-", 0.0
        if out["needs"]:
            what, need = max(out["needs"], key=lambda n: n[1])
            found = re.search(r"lattice of (\d+) nodes", what)
            nodes = found.group(1) if found else "-"
        diff = f"{out['value'] - base:+.4f}" if base is not None else "-"
        error = f"{out['value'] - model:+.4f}" if model is not None else "-"
        print(f"{steps:>8} {out['cpu']:>7.3f} {out['peak'] / MiB:>9.1f} {nodes:>11} {need / MiB:>9.1f} "
              f"{out['value']:>18.6f} {diff:>10} {error:>10}", flush=True)


if __name__ == "__main__":
    main()
