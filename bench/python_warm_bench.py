"""Bond solves and warm re-valuation from Python: the time of each call.

    PYTHONPATH=build/all python3 bench/python_warm_bench.py [--rounds 7] [--number 300]

Each figure is the best of the rounds; the load average is printed with the figures.

- bond: a 10-year semiannual 4% bond, clean price 101.25, on the README market's ESTR curve: yield from the
  clean price, Z-spread from the clean price, dirty value from a Z-spread. Every call solves: the request
  lists alternate, so no results are reused.
- swap: a second evaluate of the same 10-year swap Trade (Value; Value and Sensitivities); with sensitivities
  aimed at most three times the value.
- shocked quote: one ESTR quote shocked, both curves bootstrapped again and the swap revalued (a Scenario
  entered around evaluate).
- warm figures: the second evaluate answers with the results kept with the Trade (same context, generation,
  scenario entry and requests); the lines beneath show a Trade priced again on its kept engine trade and a
  new Trade object each time.
- swaption: the same for a Hull-White 1Y-into-5Y payer swaption (closed form).
"""
import argparse
import os
import sys
import time

import marivel as M

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import fx_credit_market as fx  # noqa: E402
import readme_market as mk  # noqa: E402

BOND = dict(issue="2025-01-29", maturity="2035-01-29", coupon=0.04, clean=101.25, z=0.004)


def best(rounds, number, fns):
    """Best seconds per call of each function, measured in alternating rounds."""
    out = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            out[i] = min(out[i], (time.perf_counter() - t0) / number)
    return out


def marivel_bond_calls(ctx):
    bond = M.FixedRateBond("BOND10Y", BOND["issue"], BOND["maturity"], 100.0, BOND["coupon"], "EUR",
                           day_counter="Actual365", compounding="Compounded", rate_frequency="Semiannual",
                           payment_frequency="Semiannual")
    clean = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.clean_price(BOND["clean"]))
    spread = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(BOND["z"]))
    ytm, zs, value = [M.Request.YieldToMaturity], [M.Request.ZSpread], [M.Request.Value]

    def solving(trade, requests):
        # Alternating between the request and the request twice: the same work, but never the results of
        # the call before, so every call solves (on the Trade's kept engine trade).
        lists, turn = (requests, requests * 2), [0]

        def call():
            turn[0] ^= 1
            return ctx.evaluate(trade, lists[turn[0]])
        return call
    return {
        "yield": solving(clean, ytm),
        "zspread": solving(clean, zs),
        "price": solving(spread, value),
    }, (ctx.evaluate(clean, ytm).yield_to_maturity, ctx.evaluate(clean, zs).z_spread,
        ctx.evaluate(spread, value).price)


def repricing_lines(ctx, make, rounds, number):
    """What the warm figures stand on: a Trade priced again (requests alternating between two lists, so no
    results are reused, only the engine trade) and a new Trade object each time (engine trade built again)."""
    trade = make()
    lists = ([M.Request.Value], [M.Request.Value, M.Request.Value])
    turn = [0]

    def reprice():
        turn[0] ^= 1
        return ctx.evaluate(trade, lists[turn[0]])
    again, new = best(rounds, number, [reprice, lambda: ctx.evaluate(make(), lists[0])])
    print(f"{'  priced again, kept engine trade (no results reused)':58s} {again * 1e6:8.2f} us")
    print(f"{'  a new Trade object each time (engine trade built)':58s} {new * 1e6:8.2f} us")


def warm_lines(ctx, trade, make, name, args):
    """A second evaluate of the same Trade (Value; with Sensitivities, aimed at most three times the value),
    then the re-pricing lines beneath it."""
    value, both = (best(args.rounds, args.number, [lambda r=requests: ctx.evaluate(trade, r)])[0]
                   for requests in ([M.Request.Value], [M.Request.Value, M.Request.Sensitivities]))
    line(f"warm {name} re-valuation (Value)", value)
    verdict = "met" if both <= 3.0 * value else "NOT met"
    line(f"warm {name} re-valuation (Value, Sensitivities)", both,
         f"{both / value:4.2f}x the value, aim at most 3x: {verdict}")
    repricing_lines(ctx, make, args.rounds, args.number)


def line(label, seconds, note=""):
    print(f"{label:58s} {seconds * 1e6:8.2f} us   {note}".rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=300)
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}")

    ctx = mk.context()
    with ctx:
        calls, results = marivel_bond_calls(ctx)
        print(f"bond: yield {results[0]:.12f}, z-spread {results[1]:.12f}, dirty value {results[2]:.12f}")
        for key, label in (("yield", "10-year bond: yield from a clean price"),
                           ("zspread", "10-year bond: Z-spread from a clean price"),
                           ("price", "10-year bond: dirty value from a Z-spread")):
            line(label, best(args.rounds, args.number, [calls[key]])[0])

        swap = mk.swap()
        trade = M.Trade(swap, trade_date=mk.REFERENCE_DATE)
        warm_lines(ctx, trade, lambda: M.Trade(swap, trade_date=mk.REFERENCE_DATE), "10-year swap", args)

        # A shocked quote: the scenario's curves are bootstrapped anew on entry and the swap revalued.
        shock = M.Scenario([M.Shock("OIS_EUR_ESTR_5Y", 0.0001, M.ScenarioType.Absolute)])

        def shocked():
            with shock:
                return ctx.evaluate(trade)
        line("shocked quote, curves rebuilt, 10-year swap revalued",
             best(args.rounds, max(1, args.number // 10), [shocked])[0])

    ctx = fx.context(pricer_configurations=[fx.swaption_configuration()])
    with ctx:
        product = M.EuropeanSwaption("SWPN", "2026-01-29", "2031-01-29", 0.03, 1_000_000.0, "USD", "SOFR")
        swaption = fx.trade(product)
        warm_lines(ctx, swaption, lambda: fx.trade(product), "Hull-White swaption", args)
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
