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


ACME = {"Equity": "ACME"}
SWAPTION = M.EuropeanSwaption("SW", "2026-01-29", "2031-01-29", 0.03, 1e6, "USD", "SOFR")


def on_fx_market(instrument, fixings=None, **kw):
    ctx = fxm.context(fixings=fixings, pricer_configurations=kw.pop("pricer_configurations", None))
    with ctx:
        return ctx.evaluate(M.Trade(instrument, **{"trade_date": REFERENCE, **kw})).price


def bond_trade(anchor):
    return M.Trade(M.FixedRateBond("B", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR"), trade_date=REFERENCE,
                   pricing_anchor=anchor)


def surfaceless_caplet():
    evaluate(mk.context(), M.CapletFloorlet("C", "2025-07-29", "2025-07-31", "2026-01-31", "2026-01-31", 0.02, "EUR",
                                            "EURIBOR6m", "Caplet"), notional=1e6)


def misspelt_swap_maker():
    maker = M.MakeSwap(identifier="S", start_date="2025-01-31", tenor="5Y", notional=1e6, fixd_rate=0.03,
                       currency="EUR", market_index="EURIBOR6m")
    with mk.context() as ctx:
        maker.build_using(ctx)


def quote_tenor(identifier):
    M.QuoteStore.from_dict({"reference_date": REFERENCE, "quotes": [{"identifier": identifier, "mid": 0.02}]})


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
    # expired or mis-booked trades name the trade, the dates and what to do
    ("swaption expired before the reference date",
     lambda: on_fx_market(M.EuropeanSwaption("SW", "2025-01-28", "2030-01-28", 0.03, 1e6, "USD", "SOFR"),
                          pricer_configurations=[fxm.swaption_configuration()], trade_date="2024-01-29"),
     M.MarivelValueError, "invalid_value",
     ["trade SW: the swaption on SOFR expired on 2025-01-28, before the reference date 2025-01-29; value it on a "
      "reference date up to its expiry, or leave it out"],
     "Invalid value error: Swaption expiry 2025-01-28 is before curve reference date 2025-01-29"),
    ("equity forward delivered before the reference date",
     lambda: on_fx_market(M.EquityForward("F", ACME, "2025-01-28", 95.0, "USD"), trade_date="2024-01-29"),
     M.MarivelValueError, "invalid_value",
     ["trade F: the equity forward on EQ:ACME delivered on 2025-01-28, before the reference date 2025-01-29; value "
      "it on a reference date up to its delivery, or leave it out"],
     "Invalid value error: Equity forward delivery precedes the evaluation date"),
    ("equity option booked after its expiry",
     lambda: on_fx_market(M.EquityOption("E", ACME, "2026-01-29", 95.0, "Call"), trade_date="2026-02-02"),
     M.MarivelValueError, "invalid_value",
     ["trade E: the equity option on EQ:ACME expires on 2026-01-29, before its trade date 2026-02-02; book it on or "
      "before its expiry"],
     "Invalid value error: time to expiry must be positive"),
    ("clean price anchor of -5", lambda: bond_trade(M.BondPricingAnchor.clean_price(-5)),
     M.MarivelValueError, "invalid_value",
     ["trade B: pricing anchor CleanPrice -5 is not a price: clean and dirty prices are positive, per the bond's "
      "units (such as 99.5 on units of 100); a spread anchor (BondPricingAnchor.z_spread or OAS) may be zero or "
      "negative"],
     "Invalid value error: Clean and dirty bond prices must be positive"),
    ("dirty price anchor of 0, given later",
     lambda: bond_trade(None).with_pricing_anchor(M.BondPricingAnchor.dirty_price(0)),
     M.MarivelValueError, "invalid_value", ["trade B: pricing anchor DirtyPrice 0 is not a price"],
     "Invalid value error: Clean and dirty bond prices must be positive"),
    ("clean price anchor read from a dict", lambda: M.BondPricingAnchor.from_dict({"CleanPrice": -5.0}),
     M.MarivelValueError, "invalid_value", ["pricing anchor CleanPrice -5 is not a price"],
     "Invalid value error: Clean and dirty bond prices must be positive"),
    # what a valuation misses is named on the trade, with the entry that provides it
    ("swaption without its pricer configuration", lambda: on_fx_market(SWAPTION),
     M.MarivelValueError, "invalid_value",
     ["EuropeanSwaption requires a pricer configuration: trade SW is valued on a Hull-White model that the "
      "context's pricer_configurations provide, such as PricerConfiguration.from_dict({\"instrument_type\": "
      "\"EuropeanSwaption\", \"pricer\": \"HullWhiteClosedForm\", \"models\": [{\"market_index\": \"SOFR\", "
      "\"model\": {\"HullWhite\": "],
     None),
    ("caplet without a volatility surface configuration", surfaceless_caplet, M.MarivelError, "not_found",
     ["trade C: volatility surface EURIBOR6m is not configured: an entry of the context's volatility_surfaces "
      "provides it, such as VolatilitySurfaceConfiguration.from_dict({\"market_index\": \"EURIBOR6m\", \"quotes\": ["],
     "Not found error: No volatility surface configuration for EURIBOR6m"),
    ("equity option without today's spot fixing",
     lambda: on_fx_market(M.EquityOption("E", ACME, "2026-01-29", 95.0, "Call"), fixings=M.FixingStore()),
     M.MarivelError, "not_found",
     ["trade E: the context's fixings hold no EQ:ACME fixing for 2025-01-29; FixingStore.add({\"Equity\": "
      "\"ACME\"}, \"2025-01-29\", <fixing>) stores it"],
     "Not found error: Index EQ:ACME not found in fixings data."),
    # a malformed tenor in a quote identifier is a value error, as an unknown kind is
    ("quote identifier with a malformed tenor", lambda: quote_tenor("OIS_EUR_ESTR_1Yr"),
     M.MarivelValueError, "parsing",
     ["quote identifier 'OIS_EUR_ESTR_1Yr' (a tenor is a count and a unit D, W, M or Y", "invalid period '1Yr'"],
     "Period operation error: Missing period length"),
    # misused constructors and methods say what is missing and how to give it
    ("a date from text", lambda: M.Date("2025-01-01"), M.MarivelTypeError, "invalid_type",
     ["Date(year, month, day) takes three numbers, such as Date(2025, 1, 31); a text such as '2025-01-01' reads "
      "with Date.parse('2025-01-01')"],
     None),
    ("a floating-rate note without its spread",
     lambda: M.FloatingRateNote("FRN", "2025-01-31", "2030-01-31", 1e6, currency="EUR", forward_index="EURIBOR6m"),
     M.MarivelTypeError, "invalid_type",
     ["FloatingRateNote(identifier, start_date, maturity_date, notional, spread, currency, forward_index, "
      "payment_frequency=None, payment_structure=None) was called without spread; the spread over the index is a "
      "number, such as 0.0 or 0.001 for 10 basis points"],
     None),
    ("a floating-rate note with its currency where the spread goes",
     lambda: M.FloatingRateNote("FRN", "2025-01-31", "2030-01-31", 1e6, "EUR", "EURIBOR6m"),
     M.MarivelTypeError, "invalid_type",
     ["was called without forward_index; 'EUR' stands where the spread goes: the spread over the index, a number "
      "such as 0.0 or 0.001 for 10 basis points, comes before the currency"],
     None),
    ("a swap maker without its terms", lambda: M.MakeSwap().build(), M.MarivelTypeError, "invalid_type",
     ["MakeSwap was not given identifier, start_date (or start_tenor), maturity_date (or tenor), notional, "
      "fixed_rate, currency, market_index, which Swap needs: give each as a keyword, MakeSwap(identifier=...), a "
      "tenor in place of its date with build_using(context)"],
     None),
    ("a swap maker with a misspelt term",
     misspelt_swap_maker, M.MarivelTypeError, "invalid_type",
     ["MakeSwap was not given fixed_rate, which Swap needs", "MakeSwap was given fixd_rate, which Swap does not "
      "take: its inputs are identifier, start_date, maturity_date, notional, fixed_rate, currency, market_index, "
      "spread, "],
     None),
    ("a fixing table without its index", lambda: M.FixingStore().to_dataframe(), M.MarivelTypeError, "invalid_type",
     ["FixingStore.to_dataframe(index) lists the fixings of one index: give it, such as to_dataframe(\"SOFR\"); this "
      "store holds no fixings yet"],
     None),
]


@pytest.mark.parametrize("call, cls, code, names, own", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_refusal_names_what_is_wrong_and_what_to_change(call, cls, code, names, own):
    assert_refused(call, cls, code, names, own)


def test_the_entry_a_refusal_shows_is_one_that_values_the_trade():
    # Pasted as shown (a figure in place of <fixing>), the entry the message proposes makes the valuation go through.
    with pytest.raises(M.MarivelValueError) as info:
        on_fx_market(SWAPTION)
    shown = info.value.message[info.value.message.index("PricerConfiguration.from_dict("):]
    configuration = eval(shown, {"PricerConfiguration": M.PricerConfiguration})
    assert on_fx_market(SWAPTION, pricer_configurations=[configuration]) > 0

    option = M.EquityOption("E", ACME, "2026-01-29", 95.0, "Call")
    fixings = M.FixingStore()
    with pytest.raises(M.MarivelError) as info:
        on_fx_market(option, fixings=fixings)
    call = info.value.message.split("; ")[1].removesuffix(" stores it: Not found error: Index EQ:ACME not found in "
                                                          "fixings data.")
    eval(call.replace("FixingStore.add", "fixings.add").replace("<fixing>", str(fxm.ACME_SPOT)), {"fixings": fixings})
    assert on_fx_market(option, fixings=fixings) == on_fx_market(option)
