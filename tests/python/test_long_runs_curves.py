"""Ctrl-C during a curve's bootstrap is honoured promptly (the aim is a tenth of a second; the bound is interrupted_child's), after one second of work as after ten,
whichever entry point builds the curve (initialize(), an evaluation inside a with-block, a curve view), and the
interpreter then carries on as a fresh one would."""
from functools import lru_cache

import pytest

from interrupted_child import assert_prompt, interrupt_after, small_answer

PROGRAM = r"""
def rates_market(identifiers, interpolator="LogLinear"):
    # ESTR from the README's quotes, EURIBOR 6M from the given swaps discounted on it.
    quotes = [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()]
    quotes += [{"identifier": i, "mid": 0.03 + 1e-5 * k} for k, i in enumerate(identifiers)]
    curves = [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
              M.CurveConfiguration.from_dict({"market_index": "EURIBOR6m", "quotes": identifiers,
                                              "interpolator": interpolator})]
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes}), curves,
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def credit_market(tenors):
    # A survival curve stripped pillar by pillar from CDS quotes, discounted on a quoted SOFR curve.
    sofr = {f"DiscountFactor_USD_SOFR_{t}": v for t, v in (("1Y", 0.96), ("5Y", 0.83), ("10Y", 0.68))}
    cds = [f"cds_ACME_USD_{t}" for t in tenors]
    quotes = [{"identifier": k, "mid": v} for k, v in sofr.items()] + [{"identifier": i, "mid": 0.01} for i in cds]
    credit = M.CreditCurveConfiguration.from_dict_list([{"market_index": {"Credit": "ACME"}, "currency": "USD",
                                                         "discount_index": "SOFR", "recovery": 0.4, "quotes": cds}])
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes}),
                            [M.CurveConfiguration("SOFR", list(sofr))], credit_curves=credit,
                            csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))

MARKETS = {
    # Coupons of every day for five hundred years (some 180 MiB stated, 0.5 s): schedules, coupons, then a plan of
    # their terms; built eight times over (REPEATS), in a market of its own each time.
    "daily swap over 500 years": lambda: rates_market(["swap_EUR_EURIBOR6m_500Y_Daily_Daily"]),
    # Three hundred pillars on a spline: every Jacobian column moves every cashflow.
    "spline of 300 swaps": lambda: rates_market([f"swap_EUR_EURIBOR6m_{y}Y_Monthly_Monthly" for y in range(1, 301)],
                                                "CubicSpline"),
    # Fifteen hundred monthly pillars, each solved by bisection over all the premium periods before it.
    "credit strip of 1500 CDS": lambda: credit_market([f"{m}M" for m in range(1, 1501)]),
}
INDEX = {"daily swap over 500 years": "EURIBOR6m", "spline of 300 swaps": "EURIBOR6m",
         "credit strip of 1500 CDS": "SOFR"}
# Builds run one after another, so that the run lasts seconds while each asks for little memory (a single daily swap
# of three thousand years, as long a run, stated a gigabyte).
REPEATS = {"daily swap over 500 years": 8}

def entry(ctx, name, market):
    swap = M.Trade(M.Swap("SWAP", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", "EURIBOR6m"), trade_date=mk.REFERENCE_DATE)
    if name == "initialize":
        return ctx.initialize
    ctx.__enter__()
    if name == "evaluate":
        return lambda: ctx.evaluate(swap, ["Value"])
    return lambda: ctx.curve(INDEX[market])

def small(case):
    # The README's curves and a swap on them, and a credit default swap on a curve of three CDS quotes.
    ctx = mk.context()
    ctx.initialize()
    out = [ctx.curve(i).discount_factor("2031-07-15") for i in ("ESTR", "EURIBOR6m")]
    out.append(ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)).price)
    credit = credit_market(["1Y", "3Y", "5Y"])
    credit.initialize()
    cds = M.CreditDefaultSwap("CDS", mk.REFERENCE_DATE, "2030-01-29", 0.01, "USD", {"Credit": "ACME"}, "SOFR")
    out.append(credit.evaluate(M.Trade(cds, trade_date=mk.REFERENCE_DATE)).price)
    return out

def long_run(case):
    market = case["market"]
    times = REPEATS.get(market)
    if times is None:
        return entry(MARKETS[market](), case["entry"], market)

    def builds():
        for _ in range(times):
            ctx = MARKETS[market]()
            entry(ctx, case["entry"], market)()
            if case["entry"] != "initialize":
                ctx.__exit__(None, None, None)
    return builds
"""


@lru_cache(maxsize=None)
def fresh():
    return small_answer(PROGRAM, market=None, entry=None)


@pytest.mark.parametrize("market, entry, seconds", [
    ("daily swap over 500 years", "initialize", 1),
    ("spline of 300 swaps", "initialize", 10),
    ("spline of 300 swaps", "evaluate", 10),
    ("daily swap over 500 years", "curve view", 1),
    ("credit strip of 1500 CDS", "initialize", 1),
])
def test_ctrl_c_stops_a_curve_build_promptly(market, entry, seconds):
    seen, late = interrupt_after(PROGRAM, seconds, market=market, entry=entry)
    assert_prompt(late)
    assert seen["small"] == fresh()
