"""A dict form reads back to an equal object: a number that is not finite stays the float it is in to_dict and
from_dict takes it; JSON text still has no such number."""
import math

import pytest

import marivel as M

INF, NAN = math.inf, math.nan

SWAP = {"identifier": "SW", "start_date": "2025-01-31", "maturity_date": "2030-01-31", "notional": 1e6,
        "fixed_rate": 0.025, "currency": "EUR", "market_index": "ESTR"}
XCCY = {"identifier": "X", "start_date": "2024-08-03", "maturity_date": "2026-08-03", "domestic_currency": "EUR",
        "foreign_currency": "USD", "domestic_market_index": "ESTR", "foreign_market_index": "SOFR",
        "domestic_notional": 1e6, "foreign_notional": 1.1e6}
FIXFLOAT = {"identifier": "FF", "start_date": "2025-01-31", "maturity_date": "2030-01-31", "domestic_currency": "EUR",
            "foreign_currency": "USD", "floating_index": "SOFR", "domestic_notional": 1e6,
            "foreign_notional": 1.08e6, "fixed_rate": 0.027}
DATES = {"start_date": "2024-08-03", "maturity_date": "2026-08-03"}
CAPLET = {"identifier": "CPL", "market_index": "EURIBOR6m", "currency": "EUR", "payoff_type": "Caplet",
          "fixing_date": "2025-07-29", "start_accrual_date": "2025-07-31", "end_accrual_date": "2026-01-31",
          "payment_date": "2026-01-31"}
LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.006}}}}

# (class, dict form, path to the non-finite number)
CASES = [
    (M.Swap, {**SWAP, "notional": INF}, ["notional"]),
    (M.Swap, {**SWAP, "spread": NAN}, ["spread"]),
    (M.BasisSwap, {"identifier": "BS", **DATES, "notional": 1e6, "currency": "EUR", "pay_market_index": "ESTR",
                   "receive_market_index": "EURIBOR6m", "receive_spread": -INF}, ["receive_spread"]),
    (M.CrossCurrencySwap, {**XCCY, "foreign_spread": NAN}, ["foreign_spread"]),
    (M.FixFloatCrossCurrencySwap, {**FIXFLOAT, "fixed_rate": INF}, ["fixed_rate"]),
    (M.CapFloor, {"identifier": "CF", **DATES, "notional": 1e6, "strike": NAN, "currency": "EUR",
                  "market_index": "EURIBOR6m", "cap_floor_type": "Cap", "frequency": "Quarterly"}, ["strike"]),
    (M.CapletFloorlet, {**CAPLET, "strike": {"Absolute": INF}}, ["strike", "Absolute"]),
    (M.CreditDefaultSwap, {"identifier": "CDS", **DATES, "credit_index": {"Credit": "ACME"}, "currency": "USD",
                           "discount_index": "SOFR", "recovery": 0.4, "spread": NAN}, ["spread"]),
    (M.EquityOption, {"identifier": "EQO", "expiry_date": "2026-01-29", "market_index": {"Equity": "ACME"},
                      "option_type": "Put", "strike": {"Relative": -INF}}, ["strike", "Relative"]),
    (M.FixedRateBond, {"identifier": "B", **DATES, "notional": 100.0, "rate": NAN, "currency": "EUR"}, ["rate"]),
    (M.FixedRateDeposit, {"identifier": "D", **DATES, "notional": INF, "rate": 0.03, "currency": "EUR"},
     ["notional"]),
    (M.FloatingRateNote, {"identifier": "FRN", **DATES, "notional": 100.0, "spread": -INF, "currency": "EUR",
                          "forward_index": "EURIBOR6m"}, ["spread"]),
    (M.FxForward, {"identifier": "FWD", "base_currency": "EUR", "quote_currency": "USD",
                   "delivery_date": "2024-02-29", "forward_price": 1.1, "forward_points": NAN}, ["forward_points"]),
    (M.FxOption, {"identifier": "OPT", "base_currency": "EUR", "quote_currency": "USD",
                  "expiry_date": "2025-01-03", "option_type": "Call", "strike": INF}, ["strike"]),
    (M.RateFutures, {"identifier": "RF", "market_index": "SOFR", "start_date": "2024-10-03",
                     "end_date": "2025-01-03", "futures_price": 96.5, "contract_size": INF}, ["contract_size"]),
    (M.SteppedCouponBond, {"identifier": "SCB", **DATES, "notional": 100.0, "currency": "EUR",
                           "coupons": [{"FixedRateCoupon": {"notional": 1.0, "rate": 0.04}}],
                           "notional_percentages": [NAN], "payment_frequency": "Semiannual"},
     ["notional_percentages", 0]),
    # (InterestRate refuses a rate that is not finite, from its dict form as from its constructor.)
    (M.PayoffOps, {"Max": [{"Const": NAN}, "Index"]}, ["Max", 0, "Const"]),
    (M.LoanRepaymentStructure, {"Balloon": {"residual_fraction": INF}}, ["Balloon", "residual_fraction"]),
    (M.PrepaymentModelConfiguration, {"Cpr": NAN}, ["Cpr"]),
    (M.PrepaymentModelConfiguration, {"CprCurve": [["2026-01-01", INF]]}, ["CprCurve", 0, 1]),
    (M.CreditCurveConfiguration, {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR",
                                  "recovery": INF}, ["recovery"]),
    (M.PricerConfiguration, {"instrument_type": "SteppedCouponBond", "pricer": {
        "BackwardFourierEvolution": {"fourier_grid": {"points": 64, "standard_deviations": INF}}}},
     ["pricer", "BackwardFourierEvolution", "fourier_grid", "standard_deviations"]),
    (M.PricerConfiguration, {"instrument_type": "Loan", "pricer": {"Loan": {}}, "models": [
        {"market_index": "ESTR", "model": {"Lgm": {**LGM["Lgm"], "lambda": -INF}}}]},
     ["models", 0, "model", "Lgm", "lambda"]),
    (M.SimulationConfiguration, {"market_index": "ESTR", "horizon": "1Y",
                                 "model": {"Lgm": {**LGM["Lgm"], "lambda": INF}}}, ["model", "Lgm", "lambda"]),
    (M.SimulationConfiguration, {"market_index": "ESTR", "horizon": "1Y", "model": {"BrownianMotion": {
        "parameter_source": {"Fixed": {"volatility": NAN}}, "dividend_rate": 0.0}}},
     ["model", "BrownianMotion", "parameter_source", "Fixed", "volatility"]),
]


def at(d, path):
    for step in path:
        d = d[step]
    return d


def same(a, b):
    """Equality of dict forms with nan equal to nan."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@pytest.mark.parametrize("cls, form, path", CASES, ids=[f"{c.__name__}-{'.'.join(map(str, p))}" for c, _, p in CASES])
def test_non_finite_numbers_survive_the_dict_round_trip(cls, form, path):
    given = at(form, path)
    written = cls.from_dict(form).to_dict()
    kept = at(written, path)
    assert isinstance(kept, float) and same(kept, given), kept
    again = cls.from_dict(written).to_dict()
    assert same(again, written)
    if math.isnan(given):
        assert math.isnan(at(again, path))
    else:
        assert at(again, path) == given  # the sign of an infinity too


def test_configuration_lists_read_the_same_dict_forms():
    for cls, form, path in CASES:
        if not hasattr(cls, "from_dict_list"):
            continue
        written = cls.from_dict(form).to_dict()
        (one,) = cls.from_dict_list([written])
        assert same(one.to_dict(), written), cls.__name__


def test_finite_numbers_are_written_unchanged():
    tiny, huge = 5e-324, 1.7976931348623157e308
    s = M.Swap.from_dict({**SWAP, "notional": huge, "spread": -tiny})
    d = s.to_dict()
    assert d["notional"] == huge and d["spread"] == -tiny and d["fixed_rate"] == 0.025
    assert str(M.PayoffOps.from_dict({"Const": -0.0}).to_dict()["Const"]) == "-0.0"


def test_archive_text_still_holds_no_number_that_is_not_finite(tmp_path):
    quotes = {"reference_date": "2025-03-10", "quotes": {}}
    pricer = {"instrument_type": "SteppedCouponBond",
              "pricer": {"BackwardFourierEvolution": {"fourier_grid": {"points": 64, "standard_deviations": INF}}}}
    store = M.MarketSnapshotStore.from_dict([{"timestamp": "2025-03-10T10:00:00Z", "quotes": quotes,
                                              "base_currency": "EUR", "base_index": "ESTR", "pricers": [pricer]}])
    written = store.to_dict()
    assert M.MarketSnapshotStore.from_dict(written).to_dict() == written
    assert written["snapshots"][0]["pricers"][0]["pricer"]["BackwardFourierEvolution"]["fourier_grid"][
        "standard_deviations"] == INF
    path = tmp_path / "archive.json"
    with pytest.raises(M.MarivelError) as info:
        store.to_json(str(path))
    assert info.value.code == "serialization"
    assert info.value.message.endswith(
        " at [0].pricers[0].pricer.BackwardFourierEvolution.fourier_grid.standard_deviations")
    assert not path.exists()
