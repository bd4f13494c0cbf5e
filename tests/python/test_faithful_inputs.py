"""Nothing changed or ignored on the way in or out: non-finite numbers in archives and anchors, dict forms that
read back, and errors that name the operation, the argument and the path."""
import json
import math
import sys

import pytest

import marivel as M
import product_market as pm
import readme_market as mk


def failure(call, *args, **kwargs):
    with pytest.raises(M.MarivelError) as info:
        call(*args, **kwargs)
    return info.value


def written_details(identifiers):
    """The details a store writes for each identifier: an archive's details must be what its identifiers say."""
    store = M.QuoteStore.from_dict({"reference_date": "2025-03-10", "quotes": [{"identifier": q} for q in identifiers]})
    snapshot = M.MarketSnapshot.from_context("2025-03-10T00:00:00Z", M.PricingContext(store, []))
    return {q: d["details"] for q, d in snapshot.to_dict()["quotes"]["quotes"].items()}


def snap(timestamp, quotes=(), **extra):
    details = written_details([q for q, _ in quotes])
    out = {"timestamp": timestamp,
           "quotes": {"reference_date": "2025-03-10",
                      "quotes": {q: {"details": details[q], "levels": levels} for q, levels in quotes}},
           "base_currency": "EUR", "base_index": "ESTR"}
    out.update(extra)
    return out


def fourier(sd):
    return {"instrument_type": "SteppedCouponBond",
            "pricer": {"BackwardFourierEvolution": {"fourier_grid": {"points": 64, "standard_deviations": sd}}}}


# ---- data: what enters is kept, or refused where it enters ------------------------------------------------

@pytest.mark.parametrize("snapshot, path", [
    (snap("2025-03-10T10:00:00Z", [("ois_EUR_ESTR_1Y", {"mid": math.inf})]),
     "[0].quotes.quotes.ois_EUR_ESTR_1Y.levels.mid"),
    (snap("2025-03-10T10:00:00Z", [("ois_EUR_ESTR_1Y", {"mid": 0.02, "bid": -math.inf})]),
     "[0].quotes.quotes.ois_EUR_ESTR_1Y.levels.bid"),
    (snap("2025-03-10T10:00:00Z", [("ois_EUR_ESTR_2Y", {"ask": math.nan})]),
     "[0].quotes.quotes.ois_EUR_ESTR_2Y.levels.ask"),
    (snap("2025-03-10T10:00:00Z", pricers=[fourier(math.inf)]),
     "[0].pricers[0].pricer.BackwardFourierEvolution.fourier_grid.standard_deviations"),
])
def test_archive_refuses_every_non_finite_number_naming_where_it_stands(tmp_path, snapshot, path):
    target = tmp_path / "archive.json"
    target.write_text("kept", encoding="utf-8")
    store = M.MarketSnapshotStore.from_dict([snapshot])
    e = failure(store.to_json, str(target))
    assert e.code == "serialization" and e.operation == "MarketSnapshotStore.to_json"
    assert e.message.startswith("Serialization error: the archive cannot hold the non-finite number ")
    assert e.message.endswith(" at " + path) and e.path == path
    assert target.read_text(encoding="utf-8") == "kept"


@pytest.mark.parametrize("level", [math.inf, -math.inf, math.nan])
def test_store_dict_form_keeps_a_non_finite_level(level):
    store = M.MarketSnapshotStore.from_dict([snap("2025-03-10T10:00:00Z", [("ois_EUR_ESTR_1Y", {"bid": level})])])
    d = store.to_dict()
    got = d["snapshots"][0]["quotes"]["quotes"]["ois_EUR_ESTR_1Y"]["levels"]["bid"]
    assert isinstance(got, float) and (got == level or math.isnan(level) and math.isnan(got))
    back = M.MarketSnapshotStore.from_dict(d)
    assert back.select(M.SnapshotSelector("2025-03-10T10:00:00Z")).quotes.levels("ois_EUR_ESTR_1Y")[1] is not None


@pytest.mark.parametrize("factory", ["clean_price", "dirty_price", "z_spread", "OAS"])
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_anchor_factories_refuse_what_from_dict_refuses(factory, value):
    made = failure(getattr(M.BondPricingAnchor, factory), value)
    name = {"clean_price": "CleanPrice", "dirty_price": "DirtyPrice", "z_spread": "ZSpread", "OAS": "OAS"}[factory]
    read = failure(M.BondPricingAnchor.from_dict, {name: value})
    assert (made.code, made.message) == (read.code, read.message)
    assert made.code == "invalid_value" and made.message.startswith(f"pricing anchor {name} ")  # the figure given
    assert made.message.endswith(": Invalid value error: Bond pricing anchor must be finite")
    assert made.operation == f"BondPricingAnchor.{factory}"
    # A finite value still makes an anchor whose dict form reads back.
    anchor = getattr(M.BondPricingAnchor, factory)(0.01)
    assert M.BondPricingAnchor.from_dict(anchor.to_dict()).to_dict() == anchor.to_dict() == {name: 0.01}


EXTREMES = [sys.float_info.max, -sys.float_info.max, sys.float_info.min, 5e-324, -5e-324, -0.0, 0.0, 1e-300,
            1e-7, 2.5e-6, 1e16, 0.1, 1.2345e20]
LONG = "Future_EUR_EURIBOR6M_" + "x" * 4000
UNICODE = "Future_EUR_EURIBOR6M_€ß漢字\u00e9\U0001F600\"\\\n\t"


def test_archive_round_trip_of_every_kind_of_value_with_extremes(tmp_path):
    quotes = [(f"ois_EUR_ESTR_{i}Y", {"mid": x, "bid": -x, "ask": None if i % 2 else x})
              for i, x in enumerate(EXTREMES)]
    quotes += [(LONG, {"mid": 1e-300}), (UNICODE, {"bid": -0.0})]
    fx = [{"base": "EUR", "quote": "USD", "rate": sys.float_info.max},
          {"base": "GBP", "quote": "USD", "rate": 5e-324}, {"base": "USD", "quote": "JPY", "rate": 1e-300}]
    pricers = [fourier(sys.float_info.max),
               {"instrument_type": "Loan", "pricer": {"Loan": {"refinancing_benchmark_index": "SOFR",
                                                               "rebuild_amortization_for_fair_rate": True}}},
               {"instrument_type": "Swap", "pricer": "DiscountedCashflow"},
               {"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
                "models": [{"market_index": "EURIBOR6m",
                            "model": {"HullWhite": {"alpha": -0.0, "parameter_source": {"Fixed": {"sigma": 1e-300}}}}}]}]
    snapshots = [
        snap("2025-03-10T10:00:00.123456789Z", quotes, fx=fx, pricers=pricers, base_currency="USD",
             base_index={"Collateral": ["USD", "EUR"]},
             curves=[{"market_index": "ESTR", "quotes": [q for q, _ in quotes[:3]]}],
             simulations=[{"market_index": "ESTR", "horizon": "1Y", "model": {
                 "Lgm": {"lambda": sys.float_info.min, "parameter_source": {"Fixed": {"sigma": 1e-300}}}}}]),
        snap("1970-01-01T00:00:00Z"),
    ]
    store = M.MarketSnapshotStore.from_dict(snapshots)
    path = tmp_path / "archive.json"
    store.to_json(str(path))
    text = path.read_text(encoding="utf-8")
    assert "€ß漢字" in text and LONG in text
    back = M.MarketSnapshotStore.from_dict(json.loads(text))

    def walk(a, b, where):
        assert type(a) is type(b), where
        if isinstance(a, dict):
            assert list(a) == list(b), where
            for k in a:
                walk(a[k], b[k], f"{where}.{k}")
        elif isinstance(a, (list, tuple)):
            assert len(a) == len(b), where
            for i, (x, y) in enumerate(zip(a, b)):
                walk(x, y, f"{where}[{i}]")
        elif isinstance(a, float):
            assert a == b and math.copysign(1.0, a) == math.copysign(1.0, b), (where, a, b)
        else:
            assert a == b, where

    written, read = store.to_dict(), back.to_dict()
    walk(written, read, "")
    levels = {q: lv for q, lv in quotes}
    for q in (LONG, UNICODE, "ois_EUR_ESTR_5Y"):
        got = back.select(M.SnapshotSelector("2025-03-10T10:00:00.123456789Z")).quotes.levels(q)
        want = tuple(levels[q].get(k) for k in ("mid", "bid", "ask"))
        assert [None if x is None else (x, math.copysign(1.0, x)) for x in got] == \
            [None if x is None else (x, math.copysign(1.0, x)) for x in want]
    # The archive holds the numbers as written: the shortest text that reads back to the same double.
    assert "1.7976931348623157e308" in text and "5e-324" in text and "-0.0" in text and "1e-300" in text


# ---- errors: what failed, where, and for which argument ---------------------------------------------------

@pytest.mark.parametrize("call, operation, message", [
    (lambda: M.XvaConfig.from_dict({}), "XvaConfig.from_dict",
     "Deserialization error: invalid xva config: missing field `"),
    (lambda: M.QuoteStore.from_dict({}), "QuoteStore.from_dict",
     "Deserialization error: invalid quotes: missing field `reference_date`"),
    (lambda: M.MarketSnapshotStore.from_dict([{}]), "MarketSnapshotStore.from_dict",
     "Deserialization error: invalid market snapshot archive: missing field `"),
])
def test_read_errors_carry_the_reader_text_alone(call, operation, message):
    e = failure(call)
    assert e.code == "deserialization" and e.operation == operation
    assert e.message.startswith(message) and "Exception: " not in e.message


def test_top_level_read_failure_is_placed_at_the_root():
    e = failure(M.XvaConfig.from_dict, {})
    assert e.path == "." and str(e).startswith("[deserialization] XvaConfig.from_dict: Deserialization error")
    # A type error raised by the Python value keeps its type name; a nested failure keeps its path.
    e = failure(M.MarketSnapshotStore.from_dict, [snap(42)])
    assert e.path == "[0].timestamp" and "TypeError: " in e.message


BIG = 10 ** 400


@pytest.mark.parametrize("call, operation, argument", [
    (lambda: M.Shock("x", BIG, M.ScenarioType.Absolute), "Shock", "value"),
    (lambda: M.BondPricingAnchor.clean_price(BIG), "BondPricingAnchor.clean_price", "value"),
    (lambda: M.FixingStore().add("SOFR", "2025-01-02", BIG), "FixingStore.add", "value"),
    (lambda: M.FxStore().add("EUR", "USD", -BIG), "FxStore.add", "rate"),
    (lambda: M.ZeroRateTermStructure("2025-01-29", ["2026-01-29"], [BIG]), "ZeroRateTermStructure", "rates"),
    (lambda: M.Swap(identifier="SW", start_date="2025-01-31", maturity_date="2030-01-31", notional=BIG,
                    fixed_rate=0.02, currency="EUR", market_index="EURIBOR6m"), "Swap", "notional"),
    (lambda: M.InterestRate(BIG), "InterestRate", "rate"),
    (lambda: M.EvaluationResults("T", "2025-01-02", price=BIG), "EvaluationResults", "price"),
])
def test_integer_too_large_for_a_float_is_an_invalid_value_of_the_argument(call, operation, argument):
    e = failure(call)
    assert isinstance(e, M.MarivelValueError) and e.code == "invalid_value", e
    assert e.operation == operation and e.path == argument
    placed = "trade SW: " if operation == "Swap" else ""  # a product's refusal names its trade
    assert e.message == f"{placed}Invalid value error: {argument} is an integer too large to convert to a float"


def test_property_getters_name_themselves():
    provider = M.MarketDataProvider()
    e = failure(lambda: provider.evaluation_date)
    assert e.code == "not_implemented" and e.operation == "MarketDataProvider.evaluation_date"
    assert "must be implemented" in e.message
    # What the guard adds costs nothing to the rest: documents, hasattr on a missing name, plain reads.
    assert M.Swap.spread.__doc__ == "Read-only contractual `spread` input. Collections are returned as copies."
    assert not hasattr(provider, "no_such_attribute")
    assert not hasattr(M.OptionEmbeddedCoupon("SOFR", M.PayoffOps.Index), "no_such_attribute")
    assert M.OptionEmbeddedCoupon({"Equity": "ACME"}, M.PayoffOps.Index,
                                  day_counter="Actual365").day_counter is M.DayCounter.Actual365


@pytest.mark.parametrize("product, kind", [
    (lambda s, m: M.Swap(identifier="SW", start_date=s, maturity_date=m, notional=1e6, fixed_rate=0.02,
                         currency="EUR", market_index="EURIBOR6m"), "Swap"),
    (lambda s, m: M.BasisSwap(identifier="BS", start_date=s, maturity_date=m, notional=1e6, currency="EUR",
                              pay_market_index="ESTR", receive_market_index="EURIBOR6m"), "BasisSwap"),
    (lambda s, m: M.CrossCurrencySwap(identifier="XC", start_date=s, maturity_date=m, domestic_notional=1e6,
                                      foreign_notional=1.08e6, domestic_currency="EUR", foreign_currency="USD",
                                      domestic_market_index="EURIBOR6m", foreign_market_index="SOFR"),
     "FloatFloatCrossCurrencySwap"),
    (lambda s, m: M.FixFloatCrossCurrencySwap(identifier="FF", start_date=s, maturity_date=m, domestic_notional=1e6,
                                              foreign_notional=1.08e6, fixed_rate=0.027, domestic_currency="EUR",
                                              foreign_currency="USD", floating_index="SOFR"),
     "FixFloatCrossCurrencySwap"),
])
@pytest.mark.parametrize("start, maturity", [("2030-01-31", "2025-01-31"), ("2027-03-01", "2027-03-01")])
def test_swap_dates_out_of_order_are_named_before_any_schedule(product, kind, start, maturity):
    ctx = pm.context()
    ctx.initialize()
    e = failure(ctx.evaluate, pm.trade(product(start, maturity)))
    assert e.code == "invalid_value"
    assert f"{kind} maturity date {maturity} must be after its start date {start}" in e.message
    assert "at least two elements" not in e.message


def test_cashflow_rows_are_placed_under_the_argument():
    good = {"payment_date": "2025-06-01", "amount": 1.0, "currency": "EUR", "type": "FixedRateCoupon"}
    e = failure(M.EvaluationResults, "T", "2025-01-02", cashflows=[good, dict(good, amount="x")])
    assert e.operation == "EvaluationResults" and e.path == "cashflows[1].amount"
    assert str(e).startswith("[deserialization] EvaluationResults.cashflows[1].amount: ")


def test_portfolio_member_error_is_wrapped_once():
    ctx = pm.context()
    ctx.initialize()
    bad = M.Swap(identifier="SW", start_date="2030-01-31", maturity_date="2025-01-31", notional=1e6,
                 fixed_rate=0.02, currency="EUR", market_index="EURIBOR6m")
    e = failure(ctx.evaluate, M.Portfolio("P", [pm.trade(bad)]))
    assert e.message.count("Invalid value error: ") == 1, e.message
    assert "MarivelValueError" not in e.message and "[invalid_value]" not in e.message
    assert "Swap maturity date 2025-01-31 must be after its start date 2030-01-31" in e.message


LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
SCRIPT = {"events": [{"date": mk.REFERENCE_DATE, "code": "x = 0;"}, {"date": "2027-01-29", "code": "x pays 1;"}],
          "currency": "EUR"}


@pytest.mark.parametrize("script_models, simulations, asker", [
    ([("ESTR", LGM), ("SOFR", LGM)], [], "script model for SOFR"),
    ([("ESTR", LGM)], [("SOFR", LGM)], "simulation for SOFR"),
])
def test_a_model_without_a_curve_is_named_with_the_market_text(script_models, simulations, asker):
    ctx = mk.context(simulations=[M.SimulationConfiguration.from_dict(
        {"market_index": i, "model": m, "horizon": "1Y"}) for i, m in simulations])
    with ctx:
        e = failure(ctx.evaluate_script,
                    dict(SCRIPT, models=[{"market_index": i, "model": m} for i, m in script_models]), 64)
    assert e.code == "not_found" and e.operation == "PricingContext.evaluate_script"
    assert f"{asker} asks for its discount curve: " in e.message and "SOFR" in e.message.split(": ", 2)[-1]
