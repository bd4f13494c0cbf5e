"""Bond solves and warm re-valuation from Python, each figure beside its aim, and beside a widely used
open-source library's time for the same work when that library is importable (skipped otherwise; it is
never a dependency of marivel).

    PYTHONPATH=build/all python3 bench/python_peer_bench.py [--rounds 7] [--number 300]

To measure side by side, run it with an interpreter that has the peer installed (a separate virtualenv
with the same Python version), still with PYTHONPATH=build/all. Rounds alternate between the two libraries
and each figure is the best round; the load average is printed with the figures.

- bond: a 10-year semiannual 4% bond, clean price 101.25, on the README market's ESTR curve: yield from the
  clean price, Z-spread from the clean price, dirty value from a Z-spread (peer: BondFunctions on a
  discount curve through the same discount factors). Aim: at most the peer's time. Every marivel call
  solves: the request lists alternate, so no results are reused.
- swap: a second evaluate of the same 10-year swap Trade (Value; Value and Sensitivities), against the
  peer's recalculation of its built swap (recalculate, then NPV). Aim: at most the peer; with sensitivities
  at most three times the peer.
- shocked quote: one ESTR quote shocked, both curves bootstrapped again and the swap revalued (marivel: a
  Scenario entered around evaluate; peer: the quote changed, curves rebootstrapped, swap NPV). Aim: ahead.
- warm figures: the second evaluate answers with the results kept with the Trade (same context, generation,
  scenario entry and requests); the lines beneath show a Trade priced again on its kept engine trade and a
  new Trade object each time.
- swaption: the same for a Hull-White 1Y-into-5Y payer swaption (closed form; peer: Jamshidian engine).
"""
import argparse
import os
import sys
import time

import marivel as M

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import fx_credit_market as fx  # noqa: E402
import readme_market as mk  # noqa: E402

try:
    import QuantLib as ql  # noqa: N813
except ImportError:  # the peer is optional
    ql = None

BOND = dict(issue="2025-01-29", maturity="2035-01-29", coupon=0.04, clean=101.25, z=0.004)


def best(rounds, number, fns):
    """Best seconds per call of each function, measured in alternating rounds."""
    out = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            if fn is None:
                continue
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            out[i] = min(out[i], (time.perf_counter() - t0) / number)
    return out


def ymd(text):
    y, m, d = (int(x) for x in text.split("-"))
    return y, m, d


# ---- marivel ---------------------------------------------------------------------------------------------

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


# ---- the peer --------------------------------------------------------------------------------------------

def peer_curve(view, reference, years=12):
    """A log-linear discount curve through the marivel curve's factors at monthly dates."""
    dates, dfs = [reference], [1.0]
    for m in range(1, 12 * years + 1):
        d = reference + ql.Period(m, ql.Months)
        dates.append(d)
        dfs.append(view.discount_factor(M.Date(d.year(), d.month(), d.dayOfMonth())))
    curve = ql.DiscountCurve(dates, dfs, ql.Actual365Fixed())
    curve.enableExtrapolation()
    return ql.YieldTermStructureHandle(curve)


def peer_bond_calls(ctx):
    reference = ql.Date(*reversed(ymd(mk.REFERENCE_DATE)))
    ql.Settings.instance().evaluationDate = reference
    curve = peer_curve(ctx.curve("ESTR"), reference)
    schedule = ql.Schedule(ql.Date(*reversed(ymd(BOND["issue"]))), ql.Date(*reversed(ymd(BOND["maturity"]))),
                           ql.Period(ql.Semiannual), ql.TARGET(), ql.Following, ql.Following,
                           ql.DateGeneration.Backward, False)
    bond = ql.FixedRateBond(0, 100.0, schedule, [BOND["coupon"]], ql.Actual365Fixed())
    dc, comp, freq = ql.Actual365Fixed(), ql.Compounded, ql.Semiannual
    price = ql.BondPrice(BOND["clean"], ql.BondPrice.Clean)
    return {
        "yield": lambda: bond.bondYield(price, dc, comp, freq),
        "zspread": lambda: ql.BondFunctions.zSpread(bond, price, curve.currentLink(), dc, ql.Continuous, ql.Annual),
        "price": lambda: ql.BondFunctions.dirtyPrice(bond, curve.currentLink(), BOND["z"], dc, ql.Continuous,
                                                     ql.Annual),
    }


def peer_ten_year_swap(index, discount):
    """The README's 10-year swap, priced once on the discount curve."""
    start, end = ql.Date(31, 1, 2025), ql.Date(31, 1, 2035)
    fixed = ql.Schedule(start, end, ql.Period(ql.Annual), ql.TARGET(), ql.ModifiedFollowing, ql.ModifiedFollowing,
                        ql.DateGeneration.Forward, False)
    floating = ql.Schedule(start, end, ql.Period(ql.Semiannual), ql.TARGET(), ql.ModifiedFollowing,
                           ql.ModifiedFollowing, ql.DateGeneration.Forward, False)
    swap = ql.VanillaSwap(ql.VanillaSwap.Payer, 10_000_000.0, fixed, 0.0285, ql.Thirty360(ql.Thirty360.BondBasis),
                          floating, index, 0.0, ql.Actual360())
    swap.setPricingEngine(ql.DiscountingSwapEngine(discount))
    swap.NPV()
    return swap


def peer_swap(ctx):
    reference = ql.Date(*reversed(ymd(mk.REFERENCE_DATE)))
    ql.Settings.instance().evaluationDate = reference
    estr = peer_curve(ctx.curve("ESTR"), reference)
    euribor_curve = peer_curve(ctx.curve("EURIBOR6m"), reference)
    index = ql.Euribor6M(euribor_curve)
    swap = peer_ten_year_swap(index, estr)

    def recalc():
        swap.recalculate()
        return swap.NPV()
    return recalc


def peer_shocked_swap():
    """The README market bootstrapped by the peer from the same quotes, and a function that shocks one quote,
    lets the curves rebuild, revalues the swap and puts the quote back."""
    reference = ql.Date(*reversed(ymd(mk.REFERENCE_DATE)))
    ql.Settings.instance().evaluationDate = reference
    quotes = {k: ql.SimpleQuote(v) for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}.items()}

    def tenor(identifier):
        return ql.Period(identifier.rsplit("_", 1)[1])
    estr_index = ql.Estr()
    estr_helpers = [ql.OISRateHelper(2, tenor(k), ql.QuoteHandle(quotes[k]), estr_index) for k in mk.ESTR_QUOTES]
    estr = ql.PiecewiseLogLinearDiscount(reference, estr_helpers, ql.Actual365Fixed())
    estr_handle = ql.YieldTermStructureHandle(estr)
    euribor_helpers = [ql.SwapRateHelper(ql.QuoteHandle(quotes[k]), tenor(k), ql.TARGET(), ql.Annual, ql.Unadjusted,
                                         ql.Thirty360(ql.Thirty360.BondBasis), ql.Euribor6M(), ql.QuoteHandle(),
                                         ql.Period(0, ql.Days), estr_handle) for k in mk.EURIBOR_QUOTES]
    euribor = ql.PiecewiseLogLinearDiscount(reference, euribor_helpers, ql.Actual365Fixed())
    index = ql.Euribor6M(ql.YieldTermStructureHandle(euribor))
    swap = peer_ten_year_swap(index, estr_handle)
    shocked = quotes["OIS_EUR_ESTR_5Y"]
    base = shocked.value()

    def shock():
        shocked.setValue(base + 0.0001)
        v = swap.NPV()
        shocked.setValue(base)
        return v
    return shock


def peer_swaption(ctx):
    reference = ql.Date(*reversed(ymd(fx.REFERENCE_DATE)))
    ql.Settings.instance().evaluationDate = reference
    sofr = peer_curve(ctx.curve("SOFR"), reference)
    index = ql.Sofr(sofr)
    start, end = ql.Date(29, 1, 2026), ql.Date(29, 1, 2031)
    schedule = ql.Schedule(start, end, ql.Period(ql.Annual), ql.UnitedStates(ql.UnitedStates.GovernmentBond),
                           ql.ModifiedFollowing, ql.ModifiedFollowing, ql.DateGeneration.Forward, False)
    swap = ql.VanillaSwap(ql.VanillaSwap.Payer, 1_000_000.0, schedule, 0.03, ql.Actual360(), schedule,
                          ql.USDLibor(ql.Period(12, ql.Months), sofr), 0.0, ql.Actual360())
    swaption = ql.Swaption(swap, ql.EuropeanExercise(start))
    swaption.setPricingEngine(ql.JamshidianSwaptionEngine(ql.HullWhite(sofr, 0.03, 0.01)))
    swaption.NPV()

    def recalc():
        swaption.recalculate()
        return swaption.NPV()
    return recalc


# ---- main ------------------------------------------------------------------------------------------------

def repricing_lines(ctx, make, rounds, number, peer):
    """What the warm figures stand on: a Trade priced again (requests alternating between two lists, so no
    results are reused, only the engine trade) and a new Trade object each time (engine trade built again)."""
    trade = make()
    lists = ([M.Request.Value], [M.Request.Value, M.Request.Value])
    turn = [0]

    def reprice():
        turn[0] ^= 1
        return ctx.evaluate(trade, lists[turn[0]])
    ours, new, theirs = best(rounds, number, [reprice, lambda: ctx.evaluate(make(), lists[0]), peer])
    print(f"{'  priced again, kept engine trade (no results reused)':58s} {ours * 1e6:8.2f} us"
          + (f"   peer/ours {theirs / ours:5.2f}" if peer else ""))
    print(f"{'  a new Trade object each time (engine trade built)':58s} {new * 1e6:8.2f} us")


def warm_lines(ctx, trade, make, name, args, recalc):
    """A second evaluate of the same Trade (Value; with Sensitivities) against the peer's recalculation, then
    the re-pricing lines beneath it."""
    for requests, what, factor in (([M.Request.Value], "Value", 1.0),
                                   ([M.Request.Value, M.Request.Sensitivities], "Value, Sensitivities", 3.0)):
        ctx.evaluate(trade, requests)
        ours, theirs = best(args.rounds, args.number, [lambda r=requests: ctx.evaluate(trade, r), recalc])
        line(f"warm {name} re-valuation ({what})", ours, theirs if ql else None, factor)
    repricing_lines(ctx, make, args.rounds, args.number, recalc)


def line(label, ours, peer, aim_factor=1.0):
    if peer is None:
        print(f"{label:58s} {ours * 1e6:8.2f} us   (peer not importable)")
        return
    ratio = peer * aim_factor / ours
    verdict = "met" if ratio >= 1.0 else "NOT met"
    aim = "at most the peer" if aim_factor == 1.0 else f"at most {aim_factor:g}x the peer"
    print(f"{label:58s} {ours * 1e6:8.2f} us   peer {peer * 1e6:8.2f} us   peer/ours {peer / ours:5.2f}   "
          f"aim {aim}: {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=300)
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}")
    if ql is None:
        print("peer library not importable: marivel figures only")

    ctx = mk.context()
    with ctx:
        calls, results = marivel_bond_calls(ctx)
        peer = peer_bond_calls(ctx) if ql else {}
        if ql:
            print(f"bond: marivel yield {results[0]:.12f}, z-spread {results[1]:.12f}; "
                  f"peer yield {peer['yield']():.12f}, z-spread {peer['zspread']():.12f}")
        for key, label in (("yield", "10-year bond: yield from a clean price"),
                           ("zspread", "10-year bond: Z-spread from a clean price"),
                           ("price", "10-year bond: dirty value from a Z-spread")):
            ours, theirs = best(args.rounds, args.number, [calls[key], peer.get(key)])
            line(label, ours, theirs if ql else None)

        swap = mk.swap()
        trade = M.Trade(swap, trade_date=mk.REFERENCE_DATE)
        recalc = peer_swap(ctx) if ql else None
        warm_lines(ctx, trade, lambda: M.Trade(swap, trade_date=mk.REFERENCE_DATE), "10-year swap", args, recalc)

        # A shocked quote: the scenario's curves are bootstrapped anew on entry and the swap revalued; the peer
        # bootstraps again after its quote changes and revalues its swap.
        shock = M.Scenario([M.Shock("OIS_EUR_ESTR_5Y", 0.0001, M.ScenarioType.Absolute)])

        def shocked():
            with shock:
                return ctx.evaluate(trade)
        peer_shock = peer_shocked_swap() if ql else None
        ours, theirs = best(args.rounds, max(1, args.number // 10), [shocked, peer_shock])
        line("shocked quote, curves rebuilt, 10-year swap revalued", ours, theirs if ql else None)

    ctx = fx.context(pricer_configurations=[fx.swaption_configuration()])
    with ctx:
        product = M.EuropeanSwaption("SWPN", "2026-01-29", "2031-01-29", 0.03, 1_000_000.0, "USD", "SOFR")
        swaption = fx.trade(product)
        recalc = peer_swaption(ctx) if ql else None
        warm_lines(ctx, swaption, lambda: fx.trade(product), "Hull-White swaption", args, recalc)
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
