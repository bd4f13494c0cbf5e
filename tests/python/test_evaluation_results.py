"""EvaluationResults: construction, figures, the DataFrame views and the engine round trip."""
import dataclasses
import math
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import marivel as mv

probe = mv._results_probe

NO_PANDAS = "pandas is required for DataFrame results (pip install pandas)"
SHAPE = "sensitivities must be a mapping or an iterable of (pillar, value) pairs"
CASHFLOW_COLUMNS = ["payment_date", "type", "amount", "fixing", "accrual_period", "currency", "caplet_strike",
                    "floorlet_strike", "leg_index"]
COUPON_COLUMNS = ["accrual_start", "accrual_end", "market_index", "notional", "fixing_index", "rate", "spread",
                  "day_counter", "rate_definition", "overnight_conventions", "payoff"]
SUMMARY_COLUMNS = ["payment_date", "currency", "interest", "capital", "other", "total"]


def row(date, kind, amount, ccy="EUR", **extra):
    return {"payment_date": date, "type": kind, "amount": amount, "currency": ccy, **extra}


def plain(frame):
    """Rows as dicts with pandas' missing values (None or NaN in a float column) written as None."""
    return frame.astype(object).where(pd.notna(frame), None).to_dict("records")


def results(**kw):
    return mv.EvaluationResults("2025-01-02", "T1", **kw)


def test_bare_results_have_nothing_but_date_and_identifier():
    r = mv.EvaluationResults(mv.Date(2025, 1, 2), "T1")
    assert r.evaluation_date == mv.Date(2025, 1, 2) and r.identifier == "T1"
    for name in ("price", "yield_to_maturity", "ytm", "modified_duration", "z_spread", "oas", "fair_rate",
                 "sensitivities", "raw_sensitivities", "cashflows", "cashflow_summary", "coupons"):
        assert getattr(r, name) is None, name
    assert repr(r) == ("EvaluationResults(identifier='T1', evaluation_date='2025-01-02', price=None, z_spread=None, "
                       "OAS=None, fair_rate=None, sensitivities=false, cashflows=false)")


def test_figures_and_repr_float_forms():
    r = results(price=1, yield_to_maturity=0.031, modified_duration=4.5, z_spread=1e-5, oas=-0.0,
                fair_rate=float("nan"))
    assert (r.price, r.ytm, r.yield_to_maturity, r.modified_duration) == (1.0, 0.031, 0.031, 4.5)
    assert r.z_spread == 1e-5 and math.copysign(1, r.oas) == -1 and math.isnan(r.fair_rate)
    assert repr(r) == ("EvaluationResults(identifier='T1', evaluation_date='2025-01-02', price=Some(1.0), "
                       "z_spread=Some(1e-5), OAS=Some(-0.0), fair_rate=Some(NaN), sensitivities=false, "
                       "cashflows=false)")
    assert "price=Some(2.5e16)" in repr(results(price=2.5e16))
    assert "fair_rate=Some(-inf)" in repr(results(fair_rate=float("-inf")))


def test_sensitivities_pairs_keep_order_and_duplicates_tables_sum_per_pillar():
    r = results(sensitivities=[("b", 1.0), ("a", 2.0), ("b", 0.5)])
    assert r.raw_sensitivities == [("b", 1.0), ("a", 2.0), ("b", 0.5)]
    frame = r.sensitivities
    assert list(frame.columns) == ["pillar", "value"]
    assert frame.to_dict("list") == {"pillar": ["a", "b"], "value": [2.0, 1.5]}
    # A dict is stored sorted by label bytes (upper case before lower case).
    d = results(sensitivities={"b": 1.0, "B": 3.0, "a": 2})
    assert d.raw_sensitivities == [("B", 3.0), ("a", 2.0), ("b", 1.0)]
    # What is handed out is a copy.
    d.raw_sensitivities.append(("z", 1.0))
    assert len(d.raw_sensitivities) == 3


@pytest.mark.parametrize("bad", ["ab", [["a", 1.0]], {("a", 1.0)}, (p for p in [("a", 1.0)]), [("a",)],
                                 [(1, 2.0)], [("a", "x")], {"a": "x"}, 3.0])
def test_sensitivities_of_other_shapes_are_refused(bad):
    with pytest.raises(mv.MarivelValueError, match=r"sensitivities must be a mapping") as e:
        results(sensitivities=bad)
    assert e.value.code == "invalid_value" and SHAPE in str(e.value)


@pytest.mark.parametrize("kw,exc,where", [
    ({"identifier": 5}, mv.MarivelTypeError, "identifier"),
    ({"price": "x"}, mv.MarivelTypeError, "price"),
    ({"oas": [1.0]}, mv.MarivelTypeError, "oas"),
    ({"evaluation_date": 7}, mv.MarivelTypeError, "int"),
])
def test_argument_errors_name_the_argument(kw, exc, where):
    args = {"evaluation_date": "2025-01-02", "identifier": "T1", **kw}
    with pytest.raises(exc, match=where):
        mv.EvaluationResults(**args)


@pytest.mark.parametrize("bad,message", [
    ({"type": "Interest", "amount": 1.0, "currency": "EUR"}, "missing field `payment_date`"),
    ({"payment_date": "2025-01-02", "amount": 1.0}, "missing field `type`"),
    ({"payment_date": "2025-01-02", "type": "Interest"}, "missing field `amount`"),
    ({"payment_date": "2025-01-02", "type": "Interest", "amount": 1.0}, "missing field `currency`"),
    (row("2025-01-02", "Interest", 1.0, cashflow_type="Capital"), "duplicate field `type`"),
    (row("2025-01-02", "Interest", "one"), "amount"),
    (row("2025-01-02", "Interest", 1.0, leg_index=-1), "leg_index"),
])
def test_cashflow_rows_are_read_with_exact_reader_errors(bad, message):
    with pytest.raises(mv.MarivelValueError, match=message) as e:
        results(cashflows=[row("2025-01-02", "Interest", 1.0), bad])
    assert e.value.code == "deserialization" and "[1]" in str(e.value)


def test_cashflow_table_columns_and_defaults():
    @dataclasses.dataclass
    class Flow:
        payment_date: str
        cashflow_type: str
        amount: float
        currency: str
        fixing: float = 0.03

    r = results(cashflows=(row("2025-06-30", "Redemption", 100, "USD", caplet_strike=0.05, leg_index=2,
                               unknown="ignored"),
                           Flow("2025-03-31", "FloatingRateCoupon", 1.25, "EUR")))
    frame = r.cashflows
    assert list(frame.columns) == CASHFLOW_COLUMNS
    assert plain(frame) == [
        {"payment_date": "2025-06-30", "type": "Redemption", "amount": 100.0, "fixing": None, "accrual_period": 0.0,
         "currency": "USD", "caplet_strike": 0.05, "floorlet_strike": None, "leg_index": 2},
        {"payment_date": "2025-03-31", "type": "FloatingRateCoupon", "amount": 1.25, "fixing": 0.03,
         "accrual_period": 0.0, "currency": "EUR", "caplet_strike": None, "floorlet_strike": None, "leg_index": 0},
    ]
    assert "cashflows=true" in repr(r)


def test_empty_cashflow_list_gives_empty_tables_with_all_columns():
    r = results(cashflows=[])
    assert "cashflows=true" in repr(r)
    assert list(r.cashflows.columns) == CASHFLOW_COLUMNS and len(r.cashflows) == 0
    assert list(r.coupons.columns) == CASHFLOW_COLUMNS + COUPON_COLUMNS and len(r.coupons) == 0
    assert list(r.cashflow_summary.columns) == SUMMARY_COLUMNS and len(r.cashflow_summary) == 0


def test_summary_groups_by_date_then_currency_and_buckets_by_kind():
    r = results(cashflows=[
        row("2025-06-30", "FixedRateCoupon", 2.0, "USD"),
        row("2025-06-30", "Redemption", 100.0, "EUR"),
        row("2025-06-30", "FixedRateCoupon", 2.5, "EUR"),
        row("2025-03-31", "fixedratecoupon", 7.0, "EUR"),  # not one of the nine names: other
        row("2025-03-31", "Disbursement", -50.0, "EUR"),
        row("2025-03-31", "Interest", 0.25, "EUR"),
    ])
    assert r.cashflow_summary.to_dict("records") == [
        {"payment_date": "2025-03-31", "currency": "EUR", "interest": 0.25, "capital": -50.0, "other": 7.0,
         "total": -42.75},
        {"payment_date": "2025-06-30", "currency": "EUR", "interest": 2.5, "capital": 100.0, "other": 0.0,
         "total": 102.5},
        {"payment_date": "2025-06-30", "currency": "USD", "interest": 2.0, "capital": 0.0, "other": 0.0,
         "total": 2.0},
    ]


@pytest.mark.parametrize("bad,code", [(row("30/06/2025", "Interest", 1.0), "date_parsing"),
                                      (row("2025-06-30", "Interest", 1.0, "XXX"), None)])
def test_rows_stored_as_given_fail_only_when_summarised(bad, code):
    r = results(cashflows=[bad])
    assert r.cashflows["payment_date"].tolist() == [bad["payment_date"]]
    with pytest.raises(mv.MarivelError) as e:
        r.cashflow_summary
    if code:
        assert e.value.code == code


def test_coupon_columns_from_details():
    details = {"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "notional": -100.0,
               "day_counter": "Actual360", "market_index": "EURIBOR6m", "spread": 0.001,
               "rate_definition": {"day_counter": "Actual360", "compounding": "Simple", "frequency": "Annual"},
               "payoff": {"Max": [{"Minus": ["Index", {"Const": 0.02}]}, {"Const": 0.0}]}}
    ois = {"accrual_start": "2025-01-15", "accrual_end": "2025-04-15", "notional": 50.0,
           "day_counter": "Actual365", "market_index": "ESTR", "forward_index": "EURIBOR3m", "rate": 0.03,
           "overnight_conventions": {"averaging": "Compound", "lookback_days": 2, "lockout_days": 0,
                                     "observation_shift": False, "compound_spread_daily": False}}
    r = results(cashflows=[row("2025-07-15", "FloatingRateCoupon", 1.0, coupon_details=details),
                           row("2025-07-15", "Redemption", 100.0),
                           row("2025-04-15", "FloatingRateCoupon", 0.4, coupon_details=ois)])
    frame = r.coupons
    assert list(frame.columns) == CASHFLOW_COLUMNS + COUPON_COLUMNS
    first, second, third = (list(r.values()) for r in plain(frame[COUPON_COLUMNS]))
    assert first == ["2025-01-15", "2025-07-15", "EURIBOR6m", -100.0, "EURIBOR6m", None, 0.001, "Actual360",
                     "RateDefinition { day_counter: Actual360, compounding: Simple, frequency: Annual }", None,
                     "Max(Minus(Index, Const(0.02)), Const(0.0))"]
    assert all(v is None for v in second)
    assert third[2] == "ESTR" and third[4] == "EURIBOR3m" and third[5] == 0.03
    assert third[9].startswith("OvernightCouponConventions { averaging: Compound, lookback_days: 2,")


def test_engine_round_trip_keeps_every_field():
    details = {"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "notional": 100.0,
               "day_counter": "Thirty360", "rate": 0.04}
    r = results(price=3.5, oas=0.01, sensitivities=[("b", 1.0), ("a", 2.0), ("b", 0.5)],
                cashflows=[row("2025-07-15", "FixedRateCoupon", 2.0, "GBP", fixing=0.04, accrual_period=0.5,
                               floorlet_strike=0.01, leg_index=1, coupon_details=details),
                           row("2025-07-15", "custom text", -1.0)])
    back = probe.round_trip(r)
    assert repr(back) == repr(r)
    assert back.raw_sensitivities == r.raw_sensitivities
    pd.testing.assert_frame_equal(back.coupons, r.coupons)


def test_engine_sensitivity_lists_of_unequal_length_are_refused():
    ok = probe.engine_sensitivities("T", "2025-01-02", ["a", "b"], [1.0, 2.0])
    assert ok.raw_sensitivities == [("a", 1.0), ("b", 2.0)]
    for keys, values in ((["a", "b"], [1.0]), (["a"], [1.0, 2.0])):
        with pytest.raises(mv.MarivelValueError, match="Mismatched sensitivity keys and values") as e:
            probe.engine_sensitivities("T", "2025-01-02", keys, values)
        assert e.value.code == "invalid_value"


def test_without_pandas_figures_work_and_tables_raise_not_found():
    code = textwrap.dedent(f"""
        import sys
        sys.modules["pandas"] = None  # importing pandas now fails
        import marivel as mv
        r = mv.EvaluationResults("2025-01-02", "T", price=1.5, sensitivities=[("a", 1.0)],
                                 cashflows=[{{"payment_date": "2025-06-30", "type": "Interest", "amount": 1.0,
                                             "currency": "EUR"}}])
        assert r.price == 1.5 and r.raw_sensitivities == [("a", 1.0)]
        for name in ("sensitivities", "cashflows", "cashflow_summary", "coupons"):
            try:
                getattr(r, name)
            except mv.MarivelError as e:
                assert e.code == "not_found", e.code
                assert {NO_PANDAS!r} in str(e), str(e)
            else:
                raise AssertionError(name)
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


def as_from_lists(frame):
    """The frame pandas makes of each column given as a list of Python values (None where a value is missing):
    the dtypes its own inference gives."""
    return pd.DataFrame({c: frame[c].astype(object).where(pd.notna(frame[c]), None).tolist() for c in frame.columns})


@pytest.mark.parametrize("years", [2, 200], ids=["a swap", "a bond of 73,000 daily coupons"])
def test_result_tables_have_the_dtypes_pandas_infers_from_their_rows(years):
    # Numbers are written straight into NumPy columns and long text columns handed over in pieces: each table must
    # still be what pandas makes of the rows' values (float64 with NaN where some are missing, None where all are,
    # int64 leg indices, text columns with None).
    import readme_market as mk
    ctx = mk.context()
    ctx.initialize()
    if years == 2:
        trade = mv.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
    else:
        bond = mv.FixedRateBond("B", "2025-01-31", f"{2025 + years}-01-31", 1e6, 0.03, "EUR", rate_frequency="Annual",
                                payment_frequency="Daily")
        trade = mv.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=mv.BondPricingAnchor.z_spread(0.004))
    r = ctx.evaluate(trade, ["Value", "Cashflows"])
    for name in ("cashflows", "coupons", "cashflow_summary"):
        frame = getattr(r, name)
        assert len(frame) > (65_536 if years == 200 and name != "cashflow_summary" else 3)
        pd.testing.assert_frame_equal(frame, as_from_lists(frame), check_exact=True)
