"""InterestRate, the three coupon classes and the coupon definitions read from objects and tagged dicts."""
import datetime
import math

import pytest

import marivel
from marivel import (Compounding, DayCounter, FixedRateCoupon, FloatingRateCoupon, Frequency, InterestRate,
                     OptionEmbeddedCoupon, PayoffOps)

FINITE = "Coupon rates, spreads, fixings, and payoff constants must be finite"
DATES = dict(accrual_start_date="2025-01-01", accrual_end_date="2025-07-01", payment_date="2025-07-03")
YF = 181 / 360  # Actual360 from 2025-01-01 to 2025-07-01


def failure(fn, *args, **kwargs):
    with pytest.raises(marivel.MarivelError) as info:
        fn(*args, **kwargs)
    return info.value


# ---- InterestRate ---------------------------------------------------------------------------------------

def test_interest_rate_defaults_and_dict_form():
    r = InterestRate(0.05)
    assert (r.rate, r.day_counter, r.compounding, r.frequency) == (
        0.05, DayCounter.Actual360, Compounding.Simple, Frequency.Annual)
    assert r.to_dict() == {"rate": 0.05, "rate_definition": {
        "compounding": "Simple", "day_counter": "Actual360", "frequency": "Annual"}}
    assert r.keys() == ["rate", "rate_definition"]
    back = InterestRate.from_dict(InterestRate(0.04, "Actual365", "Continuous", "Quarterly").to_dict())
    assert (back.rate, back.day_counter, back.compounding, back.frequency) == (
        0.04, DayCounter.Actual365, Compounding.Continuous, Frequency.Quarterly)


@pytest.mark.parametrize("compounding, frequency, factor", [
    ("Compounded", "Semiannual", 1.050767161267012),
    ("Continuous", "Annual", 1.0514151159793848),
    ("Simple", "Annual", 1 + 0.05 * 366 / 365),
])
def test_compound_and_discount_factors(compounding, frequency, factor):
    r = InterestRate(0.05, DayCounter.Actual365, compounding, frequency)
    assert r.compound_factor("2024-01-01", datetime.date(2025, 1, 1)) == factor
    assert r.discount_factor(marivel.Date(2024, 1, 1), "2025-01-01") == 1 / factor
    assert r.compound_factor("2024-03-01", "2024-03-01") == 1.0
    assert r.discount_factor("2024-03-01", "2024-03-01") == 1.0


def test_interest_rate_checks():
    assert FINITE in str(failure(InterestRate, math.nan))
    with pytest.raises(marivel.MarivelTypeError) as info:
        InterestRate("five")
    assert info.value.path == "rate"
    assert failure(InterestRate, 0.05, compounding="Weekly").code in ("parsing", "invalid_value")
    # The dict reader refuses the rate the constructor refuses.
    assert FINITE in str(failure(InterestRate.from_dict, {"rate": math.nan, "rate_definition": InterestRate(
        0.0).to_dict()["rate_definition"]}))
    e = failure(InterestRate.from_dict, {"rate": 0.05})
    assert e.code == "deserialization" and "invalid interest rate" in str(e)


# ---- FixedRateCoupon ------------------------------------------------------------------------------------

def test_fixed_template():
    c = FixedRateCoupon(0.05)
    assert str(c.accrual_start_date) == str(c.accrual_end_date) == str(c.payment_date) == "1970-01-01"
    assert c.amount() == 0.0 and c.notional == 1.0
    assert (c.rate.day_counter, c.rate.compounding, c.rate.frequency) == (
        DayCounter.Actual360, Compounding.Simple, Frequency.Annual)
    assert c.to_dict() == {"FixedRateCoupon": {"notional": 1.0, "rate": InterestRate(0.05).to_dict()}}
    assert c.keys() == ["FixedRateCoupon"]


def test_fixed_amount_is_simple_whatever_the_compounding():
    rate = InterestRate(0.06, DayCounter.Actual360, Compounding.Continuous, Frequency.Annual)
    c = FixedRateCoupon(rate, 1000.0, **DATES)
    assert c.amount() == 0.06 * (YF * 1000.0)
    assert FixedRateCoupon(rate.to_dict(), 1000.0, **DATES).amount() == c.amount()


@pytest.mark.parametrize("kwargs, message", [
    (dict(accrual_start_date="2025-01-01"), "Supply all three coupon dates, or omit them for a schedule template"),
    (dict(accrual_end_date="2025-01-01", payment_date="2025-01-01"),
     "Supply all three coupon dates, or omit them for a schedule template"),
    (dict(accrual_start_date="2025-01-01", accrual_end_date="2025-01-01", payment_date="2025-01-02"),
     "Coupon dates require start < end <= payment"),
    (dict(accrual_start_date="2025-01-01", accrual_end_date="2025-02-01", payment_date="2025-01-31"),
     "Coupon dates require start < end <= payment"),
    # The notional is checked before any date is looked at.
    (dict(notional=0.0, accrual_start_date="not a date"), "Coupon notional must be positive and finite"),
    (dict(notional=-1.0), "Coupon notional must be positive and finite"),
    (dict(notional=math.inf), "Coupon notional must be positive and finite"),
])
def test_fixed_date_and_notional_checks(kwargs, message):
    e = failure(FixedRateCoupon, 0.05, **kwargs)
    assert e.code == "invalid_value" and message in str(e)


def test_fixed_boundaries_that_pass():
    c = FixedRateCoupon(0.05, 5e-324, accrual_start_date="2025-01-01", accrual_end_date="2025-02-01",
                        payment_date="2025-02-01")
    assert c.notional == 5e-324 and str(c.payment_date) == "2025-02-01"


def test_fixed_rate_order_of_readings():
    assert FINITE in str(failure(FixedRateCoupon, math.inf))
    e = failure(FixedRateCoupon, {"rate": 0.05})
    assert e.code == "deserialization" and "invalid interest rate" in str(e)
    with pytest.raises(marivel.MarivelTypeError) as info:
        FixedRateCoupon(0.05, notional=None)
    assert info.value.path == "notional"


# ---- FloatingRateCoupon ---------------------------------------------------------------------------------

def test_floating_fixing_and_amount():
    c = FloatingRateCoupon("SOFR", 0.01, notional=100.0, **DATES)
    assert c.fixing is None
    e = failure(c.amount)
    assert e.code == "invalid_value" and "Fixing not set" in str(e)
    fixed = FloatingRateCoupon("SOFR", 0.01, notional=100.0, fixing=0.03, **DATES)
    assert fixed.amount() == (0.03 + 0.01) * (YF * 100.0)
    assert fixed.day_counter == DayCounter.Actual360


def test_floating_checks_run_in_order():
    assert FINITE in str(failure(FloatingRateCoupon, "SOFR", math.nan, **DATES))
    assert FINITE in str(failure(FloatingRateCoupon, "SOFR", fixing=math.inf, **DATES))
    # Dates are checked before the index is converted.
    assert "Coupon dates" in str(failure(FloatingRateCoupon, "NOT_AN_INDEX", accrual_start_date="2025-02-01",
                                         accrual_end_date="2025-01-01", payment_date="2025-03-01"))
    with pytest.raises(marivel.MarivelTypeError) as info:
        FloatingRateCoupon("SOFR", spread=None)
    assert info.value.path == "spread"


NON_RATE_INDICES = [{"Credit": "ACME"}, {"FxPair": {"base": "EUR", "quote": "USD"}}, {"Equity": "ACME"},
                    {"Other": "X"}, {"Collateral": ["EUR", "USD"]}]


@pytest.mark.parametrize("index", NON_RATE_INDICES, ids=["credit", "fx", "equity", "other", "collateral"])
def test_non_rate_index_day_counters(index):
    assert FloatingRateCoupon(index).day_counter == DayCounter.Actual360
    assert FloatingRateCoupon(index, day_counter="Actual365").day_counter == DayCounter.Actual365
    # A capped or floored coupon has no day count on such an index unless it is given one: refused where it is
    # made, on every road, so that repr and to_dict never fail afterwards.
    capped = PayoffOps.Index.min(0.05)
    roads = [
        ("OptionEmbeddedCoupon", lambda: OptionEmbeddedCoupon(index, capped, **DATES)),
        ("OptionEmbeddedCoupon.from_dict", lambda: OptionEmbeddedCoupon.from_dict(
            {"OptionEmbeddedCoupon": {"index": index, "payoff": capped.to_dict(), **DATES}})),
        ("OptionEmbeddedCoupon.from_dict", lambda: OptionEmbeddedCoupon.from_dict(
            {"FloatingRateCoupon": {"index": index, "cap": 0.05, "floor": 0.0, **DATES}})),
        ("OptionEmbeddedCoupon", lambda: OptionEmbeddedCoupon(index, capped)),  # a template alike
    ]
    for operation, make in roads:
        e = failure(make)
        assert isinstance(e, marivel.MarivelValueError) and e.code == "invalid_value", e
        assert e.operation == operation and "day_counter" in e.message, e
        assert str(FloatingRateCoupon(index).index) in e.message, e
    # with its own day counter it is whole: shown, written and read back
    for made in (OptionEmbeddedCoupon(index, capped, day_counter="Actual365", **DATES),
                 OptionEmbeddedCoupon.from_dict({"FloatingRateCoupon": {"index": index, "cap": 0.05,
                                                                        "day_counter": "Actual365", **DATES}})):
        assert made.day_counter == DayCounter.Actual365
        assert repr(made).startswith("OptionEmbeddedCoupon(")
        assert OptionEmbeddedCoupon.from_dict(made.to_dict()).to_dict() == made.to_dict()


# ---- OptionEmbeddedCoupon -------------------------------------------------------------------------------

def test_option_embedded_amount_and_fixing():
    collar = PayoffOps.Index.max(0.0).min(0.05)
    c = OptionEmbeddedCoupon("SOFR", collar, spread=0.002, notional=10.0, **DATES)
    e = failure(c.amount)
    assert e.code == "not_found" and "Fixing not set" in str(e)
    for fixing, rate in [(-0.01, 0.0), (0.03, 0.03), (0.07, 0.05)]:
        got = OptionEmbeddedCoupon("SOFR", collar, spread=0.002, notional=10.0, fixing=fixing, **DATES).amount()
        assert got == (rate + 0.002) * (YF * 10.0)
    assert isinstance(c.payoff, PayoffOps) and c.payoff.to_dict() == collar.to_dict()


@pytest.mark.parametrize("payoff, message", [
    (PayoffOps.from_dict({"Const": math.inf}), "Coupon payoff bounds must be finite"),
    ({"Max": [{"Min": ["Index", {"Const": 0.03}]}, {"Const": 0.04}]}, "Coupon floor cannot exceed cap"),
])
def test_option_embedded_payoff_validation(payoff, message):
    e = failure(OptionEmbeddedCoupon, "SOFR", payoff)
    assert e.code == "invalid_value" and message in str(e)


# ---- dict forms and coupon definitions ----------------------------------------------------------------

def test_coupon_dicts_read_back():
    coupons = [
        FixedRateCoupon(0.05),
        FixedRateCoupon(InterestRate(0.05, "Actual365"), 2.0, **DATES),
        FloatingRateCoupon("SOFR", 0.01),
        FloatingRateCoupon("SOFR", 0.01, "Actual365", 3.0, fixing=0.02, **DATES),
        FloatingRateCoupon("SOFR", 0.01, **DATES),
        OptionEmbeddedCoupon("ESTR", PayoffOps.Index.min(0.04), 0.001, fixing=0.05, **DATES),
    ]
    for c in coupons:
        back = type(c).from_dict(c.to_dict())
        assert type(back) is type(c) and back.to_dict() == c.to_dict()
        assert type(c).from_dict(c).to_dict() == c.to_dict()
    dated = coupons[4].to_dict()["FloatingRateCoupon"]
    assert list(dated) == ["accrual_end_date", "accrual_start_date", "day_counter", "fixing", "index", "notional",
                           "payment_date", "spread"]
    assert dated["fixing"] is None and FloatingRateCoupon.from_dict(coupons[4].to_dict()).fixing is None
    assert "accrual_start_date" not in coupons[2].to_dict()["FloatingRateCoupon"]
    option = coupons[5].to_dict()["OptionEmbeddedCoupon"]
    assert option["day_counter"] == "Actual360" and option["payoff"] == {"Min": ["Index", {"Const": 0.04}]}


def test_repr_prints_terms_under_the_kind():
    c = FixedRateCoupon(0.05, **DATES)
    assert repr(c).startswith("FixedRateCoupon(accrual_end_date='2025-07-01', accrual_start_date='2025-01-01', "
                              "notional=1.0, payment_date='2025-07-03', rate={")
    assert c["FixedRateCoupon"]["notional"] == 1.0


def test_from_dict_refuses_another_kind():
    with pytest.raises(TypeError, match="Expected FixedRateCoupon"):
        FixedRateCoupon.from_dict(FloatingRateCoupon("SOFR").to_dict())
    with pytest.raises(TypeError, match="Expected OptionEmbeddedCoupon"):
        OptionEmbeddedCoupon.from_dict(FixedRateCoupon(0.05))


@pytest.mark.parametrize("spec", [{"Fixed": {"rate": 0.05}}, {"FixedRateCoupon": {"rate": 0.05}}])
def test_short_kind_names(spec):
    assert FixedRateCoupon.from_dict(spec).to_dict() == FixedRateCoupon(0.05).to_dict()


@pytest.mark.parametrize("spec, error, text", [
    ({"fixed": {"rate": 0.05}}, ValueError, "Unsupported coupon cashflow kind 'fixed'"),
    ({"FixedRateCoupon": {"rate": 0.05}, "FloatingRateCoupon": {"index": "SOFR"}}, ValueError,
     "A coupon dict requires exactly one cashflow kind"),
    ({}, ValueError, "A coupon dict requires exactly one cashflow kind"),
    ({"Fixed": {"rate": 0.05, "amount": 1.0}}, TypeError, "amount"),
    ({"Floating": {"spread": 0.01, "cap": 0.05}}, marivel.MarivelError, "Missing coupon index"),
    ({"Floating": {"index": "SOFR", "cap": 0.05, "floor": 0.06}}, marivel.MarivelError,
     "Coupon floor cannot exceed cap"),
    ({"Floating": {"index": "SOFR", "cap": math.inf}}, marivel.MarivelError, "Coupon payoff bounds must be finite"),
    # The bound net of a NaN spread is NaN: the payoff check comes first.
    ({"Floating": {"index": "SOFR", "spread": math.nan, "cap": 0.05}}, marivel.MarivelError,
     "Coupon payoff bounds must be finite"),
    ([1, 2], marivel.MarivelTypeError, "dict"),
])
def test_tagged_dict_failures(spec, error, text):
    with pytest.raises(error) as info:
        FixedRateCoupon.from_dict(spec)
    assert text in str(info.value)


def test_terms_that_are_not_a_dict_are_placed_under_the_kind():
    with pytest.raises(marivel.MarivelTypeError) as info:
        FixedRateCoupon.from_dict({"Fixed": [0.05]})
    assert info.value.path == "Fixed"


def test_bounded_floating_template():
    c = OptionEmbeddedCoupon.from_dict({"FloatingRateCoupon": {"index": "SOFR", "spread": 0.01, "cap": 0.05,
                                                               "floor": 0.0}})
    assert c.notional == 1.0 and str(c.accrual_start_date) == "1970-01-01"
    payoff = c.payoff
    for fixing, paid in [(-0.03, 0.0), (0.02, 0.03), (0.06, 0.05)]:
        assert payoff.eval(fixing) + c.spread == pytest.approx(paid)
    plain = FloatingRateCoupon.from_dict({"Floating": {"index": "SOFR", "cap": None, "floor": None}})
    assert plain.to_dict() == FloatingRateCoupon("SOFR").to_dict()


def test_bounded_floating_keeps_the_terms_given_beside_the_bounds():
    spec = {"FloatingRateCoupon": dict(index="SOFR", spread=0.01, cap=0.05, notional=250.0, fixing=0.02,
                                       day_counter="Actual365", **DATES)}
    c = OptionEmbeddedCoupon.from_dict(spec)
    assert (c.notional, c.fixing, c.day_counter) == (250.0, 0.02, DayCounter.Actual365)
    assert str(c.accrual_start_date) == "2025-01-01" and str(c.payment_date) == "2025-07-03"
    assert c.amount() == (0.02 + 0.01) * (181 / 365 * 250.0)
    # Without a day counter of its own the index's convention applies.
    no_dc = dict(spec["FloatingRateCoupon"])
    del no_dc["day_counter"]
    assert OptionEmbeddedCoupon.from_dict({"Floating": no_dc}).day_counter == DayCounter.Actual360
    # The floating coupon's checks apply to those terms.
    bad = dict(no_dc, accrual_start_date="2025-08-01")
    assert "Coupon dates require start < end <= payment" in str(failure(OptionEmbeddedCoupon.from_dict,
                                                                        {"Floating": bad}))
    assert FINITE in str(failure(OptionEmbeddedCoupon.from_dict, {"Floating": dict(no_dc, fixing=math.nan)}))
    del no_dc["accrual_end_date"]
    assert "Supply all three" in str(failure(OptionEmbeddedCoupon.from_dict, {"Floating": no_dc}))


def test_a_coupon_object_is_copied_when_read():
    fixed = FixedRateCoupon(0.05)
    again = FixedRateCoupon.from_dict(fixed)
    assert again is not fixed and again.to_dict() == fixed.to_dict()


# ---- coupon lists (as bonds and loans read them) --------------------------------------------------------

def coupon_list(value, label="Loan.coupons"):
    return marivel._cashflow_probe.coupon_list(value, label)


def test_coupon_lists_keep_order_and_mix_objects_and_dicts():
    got = coupon_list((FixedRateCoupon(0.05), {"Floating": {"index": "SOFR", "spread": 0.01}},
                       {"FloatingRateCoupon": {"index": "SOFR", "floor": 0.0}}))
    assert [next(iter(c)) for c in got] == ["FixedRateCoupon", "FloatingRateCoupon", "OptionEmbeddedCoupon"]
    assert coupon_list([]) == []


@pytest.mark.parametrize("value, path", [
    ([FixedRateCoupon(0.05), {"Fixed": {"rate": 0.05}}, 5], "coupons[2]"),
    ([[FixedRateCoupon(0.05)]], "coupons[0]"),
    ({"Fixed": {"rate": 0.05}}, "coupons"),
    ("Fixed", "coupons"),
])
def test_coupon_list_errors_are_placed_under_the_label(value, path):
    with pytest.raises(marivel.MarivelError) as info:
        coupon_list(value)
    e = info.value
    assert (e.operation, e.path) == ("Loan", path)


def test_coupon_list_element_errors_keep_their_own_text():
    with pytest.raises(marivel.MarivelError) as info:
        coupon_list([{"Fixed": {"rate": 0.05, "notional": -1.0}}], "SteppedCouponBond.coupons")
    e = info.value
    assert (e.operation, e.path) == ("SteppedCouponBond", "coupons[0]")
    assert "Coupon notional must be positive and finite" in str(e)
    with pytest.raises(marivel.MarivelError) as info:
        coupon_list(["x", 1])
    assert "a flat sequence" not in str(info.value) and info.value.path == "coupons[0]"
