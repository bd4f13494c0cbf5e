"""Refusals a newcomer meets first: each names the trade, quote, calendar or function at fault and what to change,
its code kept and the library's own message last."""
import pytest

import marivel as M
import fx_credit_market as fxm
import product_market as pm
import readme_market as mk
from refusals import assert_refused

REFERENCE = pm.REFERENCE_DATE
ESTR = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_5Y": 0.0249, "OIS_EUR_ESTR_10Y": 0.0262}
LGM = {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}
HULL_WHITE = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}


def store(quotes):
    return M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                   "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})


def evaluate(ctx, instrument, requests=None, **kw):
    with ctx:
        trade = M.Trade(instrument, trade_date=REFERENCE, **kw)
        return ctx.evaluate(trade) if requests is None else ctx.evaluate(trade, requests)


def swap(identifier="S"):
    return M.Trade(M.Swap(identifier, "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", "EURIBOR6m"), trade_date=REFERENCE)


def caplet(strike):
    return M.CapletFloorlet("C", "2025-07-29", "2025-07-31", "2026-01-31", "2026-01-31", strike, "EUR", "EURIBOR6m",
                            "Caplet")


def negative_rates():
    """EUR curves at -1% under the product market's caplet surface: every EURIBOR forward is negative."""
    zeros = {f"ZeroRate_EUR_{i}_{t}": -0.01 for i in ("ESTR", "EURIBOR6m") for t in ("1Y", "5Y")}
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "EURIBOR6m", "quotes": list(pm.CAPLET_VOLS), "extrapolation_policy": "Flat"})
    return M.PricingContext(store({**zeros, **pm.CAPLET_VOLS}),
                            [M.CurveConfiguration(i, [k for k in zeros if f"_{i}_" in k]) for i in ("ESTR", "EURIBOR6m")],
                            volatility_surfaces=[surface], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def stepped_bond(rate):
    calls = [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 100.0)]
    return M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(rate)], [1.0], calls)


def tree_context():
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond",
                                           "pricer": {"TreeBased": {"time_grid": {"steps_per_year": 24}}},
                                           "models": [{"market_index": "ESTR", "model": HULL_WHITE}]})
    return mk.context(pricer_configurations=[cfg])


def quote_typo():
    quotes = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTER_5Y": 0.0249}
    M.PricingContext(store(quotes), [M.CurveConfiguration("ESTR", list(quotes))],
                     csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR")).initialize()


def script(code):
    ctx = M.PricingContext(store(ESTR), [M.CurveConfiguration("ESTR", list(ESTR))],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    ctx.initialize()
    ctx.evaluate_script({"events": [{"date": REFERENCE, "code": code}], "currency": "EUR",
                         "models": [{"market_index": "ESTR", "model": {"Lgm": LGM}}]}, 16)


def eur_book_without_csa_policy():
    quotes = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}
    ctx = M.PricingContext(store(quotes), [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
                                           M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))])
    with ctx:
        ctx.evaluate(swap())


def fx_model_without_its_rate_model():
    ctx = M.PricingContext(store(ESTR), [M.CurveConfiguration("ESTR", list(ESTR))], fx=fxm.context().fx,
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    config = M.XvaConfig.from_dict({"model_configs": [{"market_index": "ESTR", **LGM}],
                                    "fx_configs": [{"foreign_currency": "USD", "fx_vol": 0.1}],
                                    "n_paths": 8, "seed": 5, "frequency": "Quarterly"})
    ois = M.Trade(M.Swap("E", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", "ESTR"), trade_date=REFERENCE)
    with ctx:
        ctx.run_xva(config, [M.NettingSet("book", [ois], M.CsaTerms("ESTR", "EUR", credit_spread=0.01,
                                                                       recovery=0.4))])


def evaluate_trades_as_list():
    with pm.context() as ctx:
        ctx.evaluate([swap("S1"), swap("S2")])


def uncalled_request():
    with pm.context() as ctx:
        ctx.evaluate(swap(), [M.Request.FairRate])


ROWS = [
    # what, call, exception class, code, what the message must name, the library's own message it ends with
    ("cap struck at -1e308",
     lambda: evaluate(pm.context(), M.CapFloor("CAP", "2025-04-30", "2027-04-30", -1e308, 1e6, "EUR", "EURIBOR6m",
                                               "Cap", frequency="Quarterly")),
     M.MarivelValueError, "invalid_value",
     ["trade CAP, caplet accruing from 2025-04-30 to 2025-07-30 on EURIBOR6m: strike -1e308, forward ",
      "caps, caplets and floors are valued on lognormal volatilities only", "a payoff script values them"],
     "Invalid value error: strike must be positive"),
    ("caplet struck at -1e308", lambda: evaluate(pm.context(), caplet(-1e308), notional=1e6),
     M.MarivelValueError, "invalid_value",
     ["trade C, caplet accruing from 2025-07-31 to 2026-01-31 on EURIBOR6m: strike -1e308, forward "],
     "Invalid value error: strike must be positive"),
    ("caplet on a negative forward", lambda: evaluate(negative_rates(), caplet(0.02), notional=1e6),
     M.MarivelValueError, "invalid_value",
     ["trade C, caplet accruing from 2025-07-31 to 2026-01-31 on EURIBOR6m: strike 0.02, forward -0.0",
      "lognormal volatilities only, which need a positive strike and forward"],
     "Invalid value error: forward must be positive"),
    ("FX option struck at -1e308",
     lambda: evaluate(fxm.context(), M.FxOption("OPT", "2026-01-29", -1e308, "Call", "EUR", "USD")),
     M.MarivelValueError, "invalid_value",
     ["trade OPT, FX option EUR/USD expiring on 2026-01-29: strike -1e308, forward "],
     "Invalid value error: strike must be positive"),
    ("callable at a coupon of 1e308",
     lambda: evaluate(tree_context(), stepped_bond(1e308), pricing_anchor=M.BondPricingAnchor.OAS(0.0)),
     M.MarivelValueError, "invalid_value",
     ["trade SCB: its value is not finite; its largest cashflow, paid on ", ", is inf"],
     "Invalid value error: Bond value is not finite"),
    ("stepped-coupon bond without its pricer configuration",
     lambda: evaluate(mk.context(), stepped_bond(0.03), pricing_anchor=M.BondPricingAnchor.OAS(0.0)),
     M.MarivelError, "not_found",
     ["SteppedCouponBond requires a pricer configuration: trade SCB ", "pricer_configurations",
      'PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}}, '
      '"models": [{"market_index": "ESTR", "model": {"HullWhite": '],
     None),
    ("calendar without its market", lambda: M.Calendar("UnitedStates"), M.MarivelValueError, "invalid_value",
     ["Invalid calendar: UnitedStates; a calendar name is one of TARGET, ", "UnitedStates(Settlement)",
      "UnitedStates(Nyse)", "UnitedStates(Sofr)", "JointCalendar("],
     None),
    ("Brazil without its market", lambda: M.Calendar("Brazil"), M.MarivelValueError, "invalid_value",
     ["Invalid calendar: Brazil; a calendar name is one of ", "Brazil(Settlement), Brazil(Exchange)"], None),
    ("quote naming an unknown index", quote_typo, M.MarivelValueError, "invalid_value",
     ["building calibration instrument 'OIS_EUR_ESTER_5Y' for curve ESTR",
      "quote 'OIS_EUR_ESTER_5Y' names the index ESTER, which is no rate index the library knows; the nearest rate "
      "index is ESTR (quote 'OIS_EUR_ESTR_5Y')"],
     "Invalid value error: Index is not rate index"),
    ("unknown script function", lambda: script("x = foo(1);"), M.MarivelValueError, "parsing",
     ["unknown function `foo`: the script's functions are exp, ln, pow, min, max, cvg, fif and range"],
     "Expected token Semicolon, found OpenParen"),
    ("script function given too few arguments", lambda: script("x = min(1);"), M.MarivelValueError, "parsing",
     ["`min` takes 2 to 100 arguments, the script gives it 1"], "Invalid number of arguments"),
    ("a list of trades given to evaluate", evaluate_trades_as_list, M.MarivelTypeError, "invalid_type",
     ["native pricing requires Trade(instrument, trade_date, side), not a list of 2 items",
      'as a Portfolio (context.evaluate(Portfolio("BOOK", trades)))'],
     None),
    ("a request function given uncalled", uncalled_request, M.MarivelTypeError, "invalid_type",
     ['a request is a text such as "Value" or "FairRate(1)", or a Request value such as Request.Value or '
      "Request.FairRate(1): Request.FairRate is the function that makes one, so call it"],
     "expected Request enum or string, got _Guarded"),
    ("a EUR book without csa_policy", eur_book_without_csa_policy, M.MarivelError, "not_found",
     ["discount curve Collateral(EUR/USD) is not configured",
      "no csa_policy was given, so the context's CSA is the default, USD at SOFR: a book collateralised in EUR "
      'needs csa_policy=SingleCurveCSADiscountPolicy("EUR", "ESTR")'],
     "No discount curve or construction configuration for COLL:EUR/USD"),
    ("an FX model whose currency has no rate model", fx_model_without_its_rate_model, M.MarivelError, "not_found",
     ["Foreign rate model not found for FX: fx_configs has an entry for USD, but no USD rate curve has a model; add "
      'a model_configs entry for the curve USD flows are discounted on ({"market_index": {"Collateral": ["USD", '
      '"EUR"]}'],
     None),
]


@pytest.mark.parametrize("call, cls, code, names, own", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_refusal_names_what_is_wrong_and_what_to_change(call, cls, code, names, own):
    assert_refused(call, cls, code, names, own)
