"""The Fourier engine beside the tree on 20- and 30-year bonds: time and error, each beside its aim.

    PYTHONPATH=build/all python3 bench/python_fourier_vs_tree_bench.py [--repeat 5]

A bond of 1,000,000 paying 3% a year on 30/360 from 2025-01-29, on a flat ESTR curve (e^(-2.5% t)) under Hull-White
with mean reversion 0.03, OAS 0, both engines at their defaults (48 steps a year; the Fourier grid 1024 points over
10 standard deviations). Called in 2040 at a price never reached, its independent value is its discounted
cashflows (the same bond without calls, discounted); callable at par every year from 2027, the same engine on a
grid four times as fine. A time is the median over fresh contexts of one valuation (Value). Against the
discounted cashflows both engines carry the time grid's placing of payment dates on its steps alike.

Aims: the error within 1e-5 of the discounted cashflows (the tree's accuracy); the time no more than the tree's
0.3-0.6 s on such bonds (the engine took 2-3 s before).
"""
import argparse
import math
import statistics
import time

import marivel as M

REFERENCE = "2025-01-29"
FLAT = {f"DiscountFactor_EUR_ESTR_{y}Y": math.exp(-0.025 * y) for y in range(1, 41)}
ERROR_AIM, TIME_AIM = 1e-5, 0.6


def market(pricer, sigma):
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                              "models": [{"market_index": "ESTR", "model": model}]})
    quotes = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in FLAT.items()]})
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(FLAT))], pricer_configurations=[config],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def bond(years, calls):
    schedule = {"never": [M.CallScheduleEntry("2040-01-29", 1e4)],
                "par": [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2027, 2025 + years)], "none": []}[calls]
    return M.SteppedCouponBond("B", REFERENCE, f"{2025 + years}-01-29", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.03)],
                               [1.0], schedule, payment_frequency="Annual", coupon_day_counter="Thirty360")


def valued(pricer, sigma, years, calls, repeat):
    times, value = [], None
    anchor = M.BondPricingAnchor.OAS(0.0) if calls != "none" else M.BondPricingAnchor.z_spread(0.0)
    for _ in range(repeat):
        ctx = market(pricer, sigma)
        with ctx:
            trade = M.Trade(bond(years, calls), trade_date=REFERENCE, pricing_anchor=anchor)
            started = time.perf_counter()
            value = ctx.evaluate(trade).price
            times.append(time.perf_counter() - started)
    return value, statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    fourier, tree = {"BackwardFourierEvolution": {}}, {"TreeBased": {}}
    fine = {"BackwardFourierEvolution": {"fourier_grid": {"points": 4096}}}
    print(f"{'bond':<22}{'sigma':>6}  {'Fourier error':>14} {'time':>8}   {'tree error':>12} {'time':>8}   aims: "
          f"error <= {ERROR_AIM:g} of the flows, time <= {TIME_AIM:g} s")
    for years in (20, 30):
        flows, _ = valued(fourier, 0.01, years, "none", 1)
        for calls, sigmas in (("never", (0.005, 0.01, 0.02)), ("par", (0.02,))):
            for sigma in sigmas:
                reference = flows if calls == "never" else valued(fine, sigma, years, calls, 1)[0]
                f, tf = valued(fourier, sigma, years, calls, repeat)
                t, tt = valued(tree, sigma, years, calls, repeat)
                print(f"{years}y, calls {calls:<10}{sigma:>6.3f}  {(f - reference) / flows:>+14.2e} {tf:>7.3f}s   "
                      f"{(t - reference) / flows:>+12.2e} {tt:>7.3f}s")


if __name__ == "__main__":
    main()
