"""Refusals that say how to mend what they refuse: the library's own message stays last, the remedy before it."""
import pytest

import marivel as M

REFERENCE = "2025-01-29"
ESTR = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_5Y": 0.0249, "OIS_EUR_ESTR_10Y": 0.0262}
EURIBOR = {"Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_5Y": 0.0273}
SOFR = {f"DiscountFactor_USD_SOFR_{t}": df for t, df in zip(["1Y", "5Y", "10Y"], [0.96, 0.83, 0.68])}
USD_IN_EUR = {f"DiscountFactor_USD_Collateral(USD/EUR)_{t}": df for t, df in zip(["1Y", "5Y", "10Y"], [0.96, 0.83, 0.68])}
LGM = {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}


def context(quotes, curves, **kwargs):
    fx = M.FxStore()
    fx.add("USD", "EUR", 0.9)
    store = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    return M.PricingContext(store, [M.CurveConfiguration(index, list(q)) for index, q in curves], fx=fx,
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"), **kwargs)


def evaluate(ctx, instrument):
    with ctx:
        return ctx.evaluate(M.Trade(instrument, trade_date=REFERENCE))


def swap_on(index):
    return M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", index)


def deposit():
    return M.FixedRateDeposit("USDDEP", "2025-01-31", "2030-01-31", 1e6, 0.03, "USD")


def xva_without_fx_model():
    ctx = context({**ESTR, **SOFR, **USD_IN_EUR},
                  [("ESTR", ESTR), ("SOFR", SOFR), (M.MarketIndex.collateral("USD", "EUR"), USD_IN_EUR)])
    config = M.XvaConfig.from_dict({
        "model_configs": [{"market_index": "ESTR", **LGM}, {"market_index": "SOFR", **LGM},
                          {"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}],
        "n_paths": 8, "seed": 5, "frequency": "Quarterly"})
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
    with ctx:
        ctx.run_xva(config, [M.NettingSet("dollars", [M.Trade(deposit(), trade_date=REFERENCE)], csa)])


def xva_with_fx_model(fx=None):
    """A USD deposit under the EUR CSA with an FX model for USD; the context's FX store is `fx` (none when None)."""
    quotes = {**ESTR, **SOFR, **USD_IN_EUR}
    store = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    curves = [M.CurveConfiguration(index, list(q)) for index, q in
              [("ESTR", ESTR), ("SOFR", SOFR), (M.MarketIndex.collateral("USD", "EUR"), USD_IN_EUR)]]
    ctx = M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"),
                           **({} if fx is None else {"fx": fx}))
    config = M.XvaConfig.from_dict({
        "model_configs": [{"market_index": "ESTR", **LGM}, {"market_index": "SOFR", **LGM},
                          {"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}],
        "fx_configs": [{"foreign_currency": "USD", "fx_vol": 0.1}],
        "n_paths": 8, "seed": 5, "frequency": "Quarterly"})
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
    with ctx:
        return ctx.run_xva(config, [M.NettingSet("dollars", [M.Trade(deposit(), trade_date=REFERENCE)], csa)])


def quote_of_another_curve():
    # The one-year ESTR swap listed under EURIBOR 6M as well: priced on ESTR alone, it fixes no EURIBOR pillar.
    euribor = {**EURIBOR, "OIS_EUR_ESTR_1Y": ESTR["OIS_EUR_ESTR_1Y"]}
    context({**ESTR, **EURIBOR}, [("ESTR", ESTR), ("EURIBOR6m", euribor)]).initialize()


def script(code):
    ctx = context(ESTR, [("ESTR", ESTR)])
    ctx.initialize()
    ctx.evaluate_script({"events": [{"date": REFERENCE, "code": code}], "currency": "EUR",
                         "models": [{"market_index": "ESTR", "model": {"Lgm": LGM}}]}, 16)


# call, the remedy (a context before the library's message), the library's own message it ends with
ROWS = [
    ("fx state without an fx_configs entry", xva_without_fx_model,
     "trade 'USDDEP' in netting set 'dollars' pays USD, which no FX model simulates: fx_configs needs an entry for "
     'USD ({"foreign_currency": "USD", "fx_vol": ...})',
     "FX state for USD at 2025-01-29"),
    ("fx model without an fx spot", xva_with_fx_model,
     "the context's FX rates give no USD/EUR rate: store one with add(\"USD\", \"EUR\", rate) on the FxStore given "
     "to the context as fx=",
     "FX spot not found for USD/EUR"),
    ("projection curve not configured", lambda: evaluate(context(ESTR, [("ESTR", ESTR)]), swap_on("SOFR")),
     "projection curve SOFR is not configured: the rates of index SOFR are read on its own curve, which a curve "
     "configuration for SOFR provides (its own quotes, or a base and spread curve)",
     "No discount curve or construction configuration for SOFR"),
    ("singular Jacobian from a quote of another curve", quote_of_another_curve,
     "quote 'OIS_EUR_ESTR_1Y' (pillar 2026-01-30) moves with no pillar of curve EURIBOR6m: it is priced on ESTR "
     "(whose quote 'OIS_EUR_ESTR_1Y' has that pillar) alone, so it cannot fix a pillar of EURIBOR6m; list it in the "
     "configuration of the curve it is priced on",
     "Singular Jacobian"),
    ("expected token as the script writes it", lambda: script("if 1 > 0 { x = 1; } else if 1 < 0 { x = 2; }"),
     "expected `{` where the script has `if`", "Expected token OpenCurlyParen, found If"),
    ("fixed income in a currency without a curve",
     lambda: evaluate(context({**ESTR, **USD_IN_EUR}, [("ESTR", ESTR), (M.MarketIndex.collateral("USD", "EUR"),
                                                                       USD_IN_EUR)]), deposit()),
     "no curve discounts fixed income in USD: give fixed_income_policy a curve for USD, such as Collateral(USD/EUR), "
     'on which the EUR CSA discounts USD (FixedIncomeDiscountPolicy({"USD": MarketIndex.collateral("USD", "EUR")}))',
     "No discount curve configured for currency USD"),
]


@pytest.mark.parametrize("call, remedy, own", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_refusal_says_how_to_mend_it(call, remedy, own):
    with pytest.raises(M.MarivelError) as info:
        call()
    assert remedy in info.value.contexts
    assert info.value.message.endswith(own)


def test_the_fx_spot_added_as_told_runs_the_fx_model():
    fx = M.FxStore()
    fx.add("USD", "EUR", 0.9)
    result = xva_with_fx_model(fx)
    assert [e.netting_set for e in result.exposures] == ["dollars"]
    # The spot is read: another one moves the deposit's exposure in EUR.
    other = M.FxStore()
    other.add("USD", "EUR", 0.95)
    moved = xva_with_fx_model(other).exposures[0].to_dataframe().ee
    assert moved[1] / result.exposures[0].to_dataframe().ee[1] == pytest.approx(0.95 / 0.9, rel=1e-2)


@pytest.mark.parametrize("call, given, exact", [
    (lambda: M.CurveConfiguration("corra", []), "corra", "CORRA"),
    (lambda: M.CurveConfiguration("EURIBOR6M", []), "EURIBOR6M", "EURIBOR6m"),
    (lambda: M.FixingStore().add("euribor6m", "2024-07-31", 0.03), "euribor6m", "EURIBOR6m"),
    (lambda: M.SingleCurveCSADiscountPolicy("EUR", "estr"), "estr", "ESTR"),
    (lambda: M.CurveConfiguration.from_dict({"market_index": "Sofr", "quotes": []}), "Sofr", "SOFR"),
])
def test_an_index_name_in_the_wrong_case_is_told_its_spelling(call, given, exact):
    with pytest.raises(M.MarivelValueError) as info:
        call()
    message = info.value.message
    # The spelling leads; the reader's own text with every name of the catalogue follows it whole.
    lead = message.index(f"index names are exact: write `{exact}` (MarketIndex.parse and quote identifiers read any "
                         f"case): ")
    assert lead < 60, message
    assert message.index(f"unknown variant `{given}`, expected one of `FedFunds`") > lead
    assert message.endswith("`Collateral`, `Credit`, `Other`")

