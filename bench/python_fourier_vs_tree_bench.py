"""The Fourier engine's default beside the tree's on callable bonds of 5 to 30 years: each one's error against the
model's value and its time, beside the aims.

    PYTHONPATH=build/all python3 bench/python_fourier_vs_tree_bench.py [--repeat 3] [--quick]

Bonds of 1,000,000 paying 3% on 30/360 from 2025-01-29, callable at par every 29 January from year max(1, T // 5)
(the 30-year one from 2030), on a flat ESTR curve (e^(-2.5% t) quoted every year to 40 years) under Hull-White
with mean reversion 0.03 unless said, OAS 0; both engines at their defaults (48 steps a year; the Fourier grid
1024 points over 10 standard deviations).

The model's value: both grids refined, the Fourier engine on 16384 points over 14 standard deviations at 24 steps a
year. Each step's discount is exact given the state at both its ends, so the time grid enters only through the
kernels: at 24 steps a year each step still moves the state more than a node of that grid. Its value at 12 steps a
year is printed beside it as a difference, the time grid's part of the reference's error. A time is the median over fresh contexts of one valuation (Value), on one core. A default the engine refuses
(its measured error past its bound) prints as refused and misses the aim.

Aims: the Fourier default within 1e-5 of the model's value, and at most 0.5 s for a 30-year bond.
"""
import argparse
import math
import statistics
import time

import marivel as M

REFERENCE = "2025-01-29"
FLAT = {f"DiscountFactor_EUR_ESTR_{y}Y": math.exp(-0.025 * y) for y in range(1, 41)}
ERROR_AIM, TIME_AIM = 1e-5, 0.5


def market(pricer, sigma, alpha):
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                              "models": [{"market_index": "ESTR", "model": model}]})
    quotes = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in FLAT.items()]})
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(FLAT))], pricer_configurations=[config],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def bond(years, per_year):
    first = 5 if years == 30 else max(1, years // 5)
    calls = [M.CallScheduleEntry(f"{2025 + y}-01-29", 100.0) for y in range(first, years)]
    return M.SteppedCouponBond("B", REFERENCE, f"{2025 + years}-01-29", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.03)],
                               [1.0], calls, payment_frequency={1: "Annual", 2: "Semiannual"}[per_year],
                               coupon_day_counter="Thirty360")


def valued(pricer, case, repeat):
    years, per_year, sigma, alpha = case
    times, value = [], None
    for _ in range(repeat):
        ctx = market(pricer, sigma, alpha)
        with ctx:
            trade = M.Trade(bond(years, per_year), trade_date=REFERENCE, pricing_anchor=M.BondPricingAnchor.OAS(0.0))
            started = time.perf_counter()
            value = ctx.evaluate(trade).price
            times.append(time.perf_counter() - started)
    return value, statistics.median(times)


def fine(steps):
    return {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": steps},
                                         "fourier_grid": {"points": 16384, "standard_deviations": 14}}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="the 10- and 30-year bonds at sigma 2% only")
    args = parser.parse_args()
    cases = [(years, 1, sigma, 0.03) for years in (5, 10, 20, 30) for sigma in (0.005, 0.01, 0.02)]
    cases += [(30, 2, 0.02, 0.03), (10, 2, 0.02, 0.1), (10, 1, 0.02, 0.01), (30, 2, 0.02, 0.01), (30, 1, 0.02, 0.05)]
    cases += [(5, 2, 0.02, 0.1), (20, 2, 0.02, 0.1), (30, 2, 0.02, 0.06), (30, 1, 0.02, 0.07)]
    cases += [(30, 1, sigma, 0.1) for sigma in (0.005, 0.01, 0.02)] + [(30, 2, 0.02, 0.1)]
    if args.quick:
        cases = [c for c in cases if c[0] in (10, 30) and c[2] == 0.02]
    print(f"{'bond':<16}{'sigma':>6}{'a':>6}  {'model value':>14} {'ref. time part':>14}   {'Fourier error':>13} "
          f"{'time':>7}   {'tree error':>10} {'time':>7}   aims: error <= {ERROR_AIM:g}, 30y time <= {TIME_AIM:g} s")
    worst, slowest = 0.0, 0.0
    for case in cases:
        years, per_year, sigma, alpha = case
        coarse, finer = valued(fine(12), case, 1)[0], valued(fine(24), case, 1)[0]
        model = finer
        try:
            f, tf = valued({"BackwardFourierEvolution": {}}, case, args.repeat)
            fourier = f"{f / model - 1:>+13.2e} {tf:>6.3f}s"
            worst = max(worst, abs(f / model - 1))
            if years == 30:
                slowest = max(slowest, tf)
        except M.MarivelValueError:
            fourier = f"{'refused':>13} {'':>7}"
            worst = math.inf
        t, tt = valued({"TreeBased": {}}, case, args.repeat)
        name = f"{years}y {'annual' if per_year == 1 else 'semiannual'}"
        print(f"{name:<16}{sigma:>6.3f}{alpha:>6.2f}  {model:>14,.2f} {(finer - coarse) / model:>+14.1e}   "
              f"{fourier}   {t / model - 1:>+10.2e} {tt:>6.3f}s")
    print(f"Fourier default: worst error {worst:.2e} (aim {ERROR_AIM:g}), 30-year time {slowest:.3f} s (aim {TIME_AIM:g} s)")


if __name__ == "__main__":
    main()
