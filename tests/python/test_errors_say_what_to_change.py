"""Natural mistakes whose refusal once named neither the fault nor the remedy: each now says what to change,
its code kept and the library's own message last."""
import os
import tempfile

import pytest

import marivel as M
import readme_market as mk
from refusals import assert_refused

REFERENCE = mk.REFERENCE_DATE
LGM = {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}


def swap_dict_without(key):
    d = mk.swap().to_dict()
    del d[key]
    return M.Swap.from_dict(d)


def script_reading_an_index_without_a_model():
    code = 'x = RateIndex("EURIBOR6m", "2026-01-29", "2026-07-29");'
    with mk.context() as ctx:
        ctx.evaluate_script({"events": [{"date": "2026-01-29", "code": code}], "currency": "EUR",
                             "models": [{"market_index": "ESTR", "model": {"Lgm": LGM}}]}, 16)


def run_xva(models, trade):
    config = M.XvaConfig.from_dict({"model_configs": models, "n_paths": 8, "seed": 5, "frequency": "Quarterly"})
    with mk.context() as ctx:
        ctx.run_xva(config, [M.NettingSet("book", [trade], M.CsaTerms("ESTR", "EUR", credit_spread=0.01,
                                                                        recovery=0.4))])


def bond_without_anchor_in_evaluate():
    with mk.context() as ctx:
        ctx.evaluate(M.Trade(mk.bond(), trade_date=REFERENCE))


FOLDER = tempfile.TemporaryDirectory()  # removed when the run ends
MISSING = os.path.join(FOLDER.name, "missing", "archive.json")


def calibrated_to_a_zero_volatility():
    quote = "swaption_EUR_EURIBOR6m_5Y_5Y_ATM_Normal"
    curve = {f"DiscountFactor_EUR_EURIBOR6m_{y}Y": 0.975 ** y for y in range(1, 13)}
    store = M.QuoteStore.from_dict({"reference_date": "2025-06-04", "quotes": [
        {"identifier": k, "mid": v} for k, v in {**curve, quote: 0.0}.items()]})
    cube = M.VolatilityCubeConfiguration.from_dict({"market_index": "EURIBOR6m", "quotes": [quote],
                                                   "volatility_type": "Normal", "extrapolation_policy": "Flat"})
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {
        "Calibrated": {"source": {"Cube": {"market_index": "EURIBOR6m"}}}}}}
    pricer = M.PricerConfiguration.from_dict({"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
                                              "models": [{"market_index": "EURIBOR6m", "model": model}]})
    ctx = M.PricingContext(store, [M.CurveConfiguration("EURIBOR6m", list(curve))], volatility_cubes=[cube],
                           pricer_configurations=[pricer],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "EURIBOR6m"))
    swaption = M.EuropeanSwaption("SWPN", "2030-06-04", "2035-06-04", 0.02, 1_000_000, "EUR", "EURIBOR6m")
    with ctx:
        ctx.evaluate(M.Trade(swaption, trade_date="2025-06-04"))


def swaption(strike=0.03, notional=1e6):
    return M.EuropeanSwaption("SW", "2026-01-29", "2031-01-29", strike, notional, "EUR", "EURIBOR6m")


ANCHOR = ["trade BOND7Y: a bond is valued from a BondPricingAnchor",
          "pricing_anchor=BondPricingAnchor.clean_price(98.5)"]
SWAPTION_RULE = "swaption requires finite strike, non-negative finite notional, and maturity after expiry"

ROWS = [
    # what, call, exception class, code, what the message must name, the library's own message it ends with
    ("Swap.from_dict without fixed_rate", lambda: swap_dict_without("fixed_rate"), M.MarivelTypeError,
     "invalid_type", ["missing field `fixed_rate`"], None),
    ("Period from a text", lambda: M.Period("6M"), M.MarivelTypeError, "invalid_type",
     ["Period(6, \"Months\")", "Period.parse('6M')"], None),
    ("script index without a model", script_reading_an_index_without_a_model, M.MarivelError, "not_found",
     ["script 'script'", "the script reads EURIBOR6m but has no model for it: add a `models` entry",
      '{"market_index": "EURIBOR6m", "model": {"Lgm": ...}}'],
     "Curve model for EURIBOR6m"),
    ("XVA without a model for the projected index",
     lambda: run_xva([{"market_index": "ESTR", **LGM}], M.Trade(mk.swap(), trade_date=REFERENCE)),
     M.MarivelError, "not_found", ["index EURIBOR6m", "trade 'SWAP10Y'", "add an XvaConfig model_configs entry"],
     None),
    ("bond without an anchor in evaluate", bond_without_anchor_in_evaluate, M.MarivelValueError, "invalid_value",
     ANCHOR, "bond Trade requires pricing_anchor"),
    ("bond without an anchor in a netting set",
     lambda: run_xva([{"market_index": "ESTR", **LGM}], M.Trade(mk.bond(), trade_date=REFERENCE)),
     M.MarivelValueError, "invalid_value", ANCHOR, "bond Trade requires pricing_anchor"),
    ("archive written onto a folder", lambda: M.MarketSnapshotStore().to_json(FOLDER.name), M.MarivelIOError, "io",
     [f"writing the snapshot archive to '{FOLDER.name}'"], "Is a directory"),
    ("archive written into a missing folder", lambda: M.MarketSnapshotStore().to_json(MISSING), M.MarivelIOError,
     "io", [f"writing the snapshot archive to '{MISSING}'"], "No such file or directory"),
    ("side typo", lambda: M.Trade(mk.swap(), trade_date=REFERENCE, side="Lon"), M.MarivelValueError, "invalid_value",
     ["invalid Side 'Lon'", "Long, Receive, LongReceive, Pay, Short, PayShort"], None),
    ("zero volatility in a calibration cube", calibrated_to_a_zero_volatility, M.MarivelValueError, "invalid_value",
     ["calibration quote swaption_EUR_EURIBOR6m_5Y_5Y_ATM_Normal has volatility 0"],
     "volatility must be positive"),
    ("swaption struck at NaN", lambda: swaption(strike=float("nan")), M.MarivelValueError, "invalid_value",
     ["swaption SW: strike is NaN"], SWAPTION_RULE),
    ("swaption on a negative notional", lambda: swaption(notional=-1e6), M.MarivelValueError, "invalid_value",
     ["swaption SW: notional is -1000000"], SWAPTION_RULE),
]


@pytest.mark.parametrize("call, cls, code, names, own", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_mistake_is_refused_naming_what_to_change(call, cls, code, names, own):
    assert_refused(call, cls, code, names, own)


def test_from_dict_names_every_key_at_fault_and_still_builds_from_a_whole_dict():
    d = mk.swap().to_dict()
    assert M.Swap.from_dict(d).to_dict() == d
    del d["fixed_rate"], d["currency"]
    d["notionl"] = 1.0
    with pytest.raises(M.MarivelTypeError) as info:
        M.Swap.from_dict(d)
    message = info.value.message
    assert "missing field `fixed_rate`" in message and "missing field `currency`" in message
    assert "unknown field `notionl`, expected one of `identifier`, " in message
    # A wrong value under a right key keeps the argument's own refusal.
    d = dict(mk.swap().to_dict(), fixed_rate="high")
    with pytest.raises(M.MarivelTypeError, match="fixed_rate"):
        M.Swap.from_dict(d)
