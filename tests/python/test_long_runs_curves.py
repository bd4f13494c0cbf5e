"""Ctrl-C during a curve's bootstrap is honoured within a tenth of a second, after one second of work as after ten,
whichever entry point builds the curve (initialize(), an evaluation inside a with-block, a curve view), and the
interpreter then carries on as a fresh one would."""
import json
import os
import signal
import subprocess
import sys
import time
from functools import lru_cache

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# A child process: reads {"market", "entry", "seconds"} from stdin, prepares the market, says "started" and builds
# it through the entry point; a SIGINT's KeyboardInterrupt is timed on the system's monotonic clock (the parent's
# too). Then it values a small market and prints both as JSON. With "seconds" 0 it only values the small market.
CHILD = r"""
import json, signal, sys, time
# Python's own handler even when the parent ignores SIGINT (as a background job of a shell does).
signal.signal(signal.SIGINT, signal.default_int_handler)
case = json.load(sys.stdin)
sys.path.insert(0, case["here"])
import marivel as M
import readme_market as mk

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
    # Coupons of every day for twenty thousand years: schedules, coupons, then a plan of their terms.
    "daily swap over 20000 years": lambda: rates_market(["swap_EUR_EURIBOR6m_20000Y_Daily_Daily"]),
    # Three hundred pillars on a spline: every Jacobian column moves every cashflow.
    "spline of 300 swaps": lambda: rates_market([f"swap_EUR_EURIBOR6m_{y}Y_Monthly_Monthly" for y in range(1, 301)],
                                                "CubicSpline"),
    # Fifteen hundred monthly pillars, each solved by bisection over all the premium periods before it.
    "credit strip of 1500 CDS": lambda: credit_market([f"{m}M" for m in range(1, 1501)]),
}
INDEX = {"daily swap over 20000 years": "EURIBOR6m", "spline of 300 swaps": "EURIBOR6m",
         "credit strip of 1500 CDS": "SOFR"}

def entry(ctx, name, market):
    swap = M.Trade(M.Swap("SWAP", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", "EURIBOR6m"), trade_date=mk.REFERENCE_DATE)
    if name == "initialize":
        return ctx.initialize
    ctx.__enter__()
    if name == "evaluate":
        return lambda: ctx.evaluate(swap, ["Value"])
    return lambda: ctx.curve(INDEX[market])

def small():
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

outcome = {}
if case["seconds"]:
    long_run = entry(MARKETS[case["market"]](), case["entry"], case["market"])
    print("started", flush=True)
    try:
        long_run()
        outcome["raised"] = None
    except KeyboardInterrupt:
        outcome.update(raised="KeyboardInterrupt", at=time.monotonic())
outcome["small"] = small()
print(json.dumps(outcome), flush=True)
"""


def child():
    return subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@lru_cache(maxsize=None)
def fresh():
    """The small valuation in a process that was never interrupted."""
    p = child()
    out, err = p.communicate(json.dumps({"here": HERE, "market": None, "entry": None, "seconds": 0}), timeout=120)
    assert p.returncode == 0, err
    return json.loads(out)["small"]


@pytest.mark.parametrize("market, entry, seconds", [
    ("daily swap over 20000 years", "initialize", 1),
    ("spline of 300 swaps", "initialize", 10),
    ("spline of 300 swaps", "evaluate", 10),
    ("daily swap over 20000 years", "curve view", 1),
    ("credit strip of 1500 CDS", "initialize", 1),
])
def test_ctrl_c_stops_a_curve_build_within_a_tenth_of_a_second(market, entry, seconds):
    p = child()
    try:
        p.stdin.write(json.dumps({"here": HERE, "market": market, "entry": entry, "seconds": seconds}))
        p.stdin.close()
        assert p.stdout.readline() == "started\n", p.stderr.read()
        time.sleep(seconds)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        line = p.stdout.readline()
        assert line, p.stderr.read()
        seen = json.loads(line)
        assert p.wait(timeout=60) == 0
    finally:
        if p.poll() is None:
            p.kill()
    assert seen["raised"] == "KeyboardInterrupt", "the build ended before the signal"
    assert seen["at"] - sent < 0.1
    assert seen["small"] == fresh()
