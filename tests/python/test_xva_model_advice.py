"""An XVA run refused for its models names the XvaConfig model_configs entry to give, in the dict form the Python
API reads, and the run given that entry values."""
import math

import pytest

import marivel as M
from refusals import assert_refused

REFERENCE = "2025-01-29"
EUR = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_5Y": 0.0249, "OIS_EUR_ESTR_10Y": 0.0262,
       "Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_5Y": 0.0273, "Swap_EUR_EURIBOR6M_10Y": 0.0285}
SOFR = {f"DiscountFactor_USD_SOFR_{t}": df for t, df in zip(["1Y", "5Y", "10Y"], [0.96, 0.83, 0.68])}
USD_IN_EUR = {f"DiscountFactor_USD_Collateral(USD/EUR)_{t}": df for t, df in zip(["1Y", "5Y", "10Y"], [0.96, 0.83, 0.68])}
COLLATERAL = {"Collateral": ["USD", "EUR"]}
OWN = {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}
ESTR_MODEL = {"market_index": "ESTR", **OWN}
EURIBOR_MODEL = {"market_index": "EURIBOR6m", "driver": "ESTR"}
SOFR_MODEL = {"market_index": "SOFR", **OWN}


def context(collateral_curve=True):
    quotes = {**EUR, **SOFR, **(USD_IN_EUR if collateral_curve else {})}
    curves = [M.CurveConfiguration("ESTR", [q for q in EUR if q.startswith("OIS")]),
              M.CurveConfiguration("EURIBOR6m", [q for q in EUR if q.startswith("Swap")]),
              M.CurveConfiguration("SOFR", list(SOFR))]
    if collateral_curve:
        curves.append(M.CurveConfiguration(COLLATERAL, list(USD_IN_EUR)))
    fx = M.FxStore()
    fx.add("USD", "EUR", 0.9)
    store = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    return M.PricingContext(store, curves, fx=fx, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def run(ctx, models, dollars=True):
    config = M.XvaConfig.from_dict({"model_configs": models, "n_paths": 8, "seed": 5, "frequency": "Quarterly",
                                    **({"fx_configs": [{"foreign_currency": "USD", "fx_vol": 0.1}]} if dollars else {})})
    trades = [M.Trade(M.Swap("S", "2025-01-31", "2030-01-31", 1_000_000, 0.027, "EUR", "EURIBOR6m"),
                      trade_date=REFERENCE)]
    if dollars:
        trades.append(M.Trade(M.FixedRateDeposit("D", "2025-01-31", "2030-01-31", 1_000_000, 0.03, "USD"),
                              trade_date=REFERENCE))
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4, funding_spread=0.005)
    with ctx:
        return dict(zip(*(lambda r: (r.measure, r.value))(ctx.run_xva(config, [M.NettingSet("book", trades, csa)])
                                                          .xva_values)))


COLLATERAL_TEXT = ('Discount curve COLL:USD/EUR resolved by a CSA discount policy is not configured in the XVA engine; '
                   'add an XvaConfig model_configs entry for it, ')
# (case, whether the context builds the collateral curve, models, dollars paid, class, code, what the message
# names, the models the message says to give)
ROWS = [
    ("collateral curve beside a modelled SOFR", True, [ESTR_MODEL, EURIBOR_MODEL, SOFR_MODEL], True,
     M.MarivelError, "not_found",
     [COLLATERAL_TEXT + '{"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}, moving it with the '
                        'factor of SOFR'],
     [ESTR_MODEL, EURIBOR_MODEL, SOFR_MODEL, {"market_index": COLLATERAL, "driver": "SOFR"}]),
    ("collateral curve not built", False, [ESTR_MODEL, EURIBOR_MODEL, SOFR_MODEL], True, M.MarivelError, "not_found",
     [COLLATERAL_TEXT + '{"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}, moving it with the '
                        'factor of SOFR, and a CurveConfiguration for {"Collateral": ["USD", "EUR"]} to the context, '
                        'which builds the curve'],
     [ESTR_MODEL, EURIBOR_MODEL, SOFR_MODEL, {"market_index": COLLATERAL, "driver": "SOFR"}]),
    ("collateral curve, no dollar curve modelled", True, [ESTR_MODEL, EURIBOR_MODEL], True,
     M.MarivelError, "not_found",
     [COLLATERAL_TEXT + '{"market_index": {"Collateral": ["USD", "EUR"]}, "lambda": ..., "parameter_source": ...}'],
     [ESTR_MODEL, EURIBOR_MODEL, {"market_index": COLLATERAL, **OWN}]),
    ("driver with lambda", True, [ESTR_MODEL, {**EURIBOR_MODEL, "lambda": 0.02}], False,
     M.MarivelValueError, "invalid_value",
     ["the model_configs entry for EURIBOR6m: `driver` is mutually exclusive with `lambda` and `parameter_source`"],
     [ESTR_MODEL, EURIBOR_MODEL]),
    ("driver without a model of its own", True, [EURIBOR_MODEL], False, M.MarivelError, "not_found",
     ["Driver model ESTR for EURIBOR6m must be configured as a model_configs entry of its own, with `lambda` and "
      "`parameter_source` (not `driver`)"],
     [EURIBOR_MODEL, ESTR_MODEL]),
    ("no parameter_source", True, [{"market_index": "ESTR", "lambda": 0.03}, EURIBOR_MODEL], False,
     M.MarivelValueError, "invalid_value", ["the model_configs entry for ESTR must set `parameter_source`"],
     [ESTR_MODEL, EURIBOR_MODEL]),
    ("no lambda", True, [{"market_index": "ESTR", "parameter_source": OWN["parameter_source"]}, EURIBOR_MODEL], False,
     M.MarivelValueError, "invalid_value", ["the model_configs entry for ESTR must set `lambda` (or use `driver`)"],
     [ESTR_MODEL, EURIBOR_MODEL]),
]


@pytest.mark.parametrize("case, collateral_curve, models, dollars, cls, code, names, given", ROWS,
                         ids=[r[0] for r in ROWS])
def test_a_run_refused_for_its_models_names_the_entry_that_makes_it_value(case, collateral_curve, models, dollars,
                                                                          cls, code, names, given):
    ctx = context(collateral_curve)
    assert_refused(lambda: run(ctx, models, dollars), cls, code, names, None)
    with pytest.raises(cls) as refused:
        run(ctx, models, dollars)
    assert "LgmModelConfig" not in str(refused.value)
    # Done as it says: the entry given, and the curve built where the context did not build it.
    values = run(context(), given, dollars)
    assert set(values) == {"CVA", "FVA"} and all(math.isfinite(v) for v in values.values()), values
    assert values["CVA"] > 0.0
