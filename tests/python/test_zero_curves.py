"""The Python zero-rate curve classes: construction, lookups, errors, dict form and extraction."""
import datetime
import inspect
import math

import pytest

import marivel

REF = "2025-01-01"
KEYS = ["reference_date", "dates", "rates", "rate_definition", "interpolator", "enable_extrapolation",
        "pillar_labels"]


def dated(dates=("2025-07-01", "2026-01-01"), rates=(0.02, 0.03), **kw):
    return marivel.ZeroRateTermStructure(REF, list(dates), list(rates), **kw)


def check_error(info, cls, code, message):
    assert type(info.value) is cls
    assert info.value.code == code
    assert message in str(info.value)


def test_defaults_are_actual365_continuous_annual_linear_without_extrapolation():
    c = dated()
    assert c.day_counter is marivel.DayCounter.Actual365
    assert c.compounding is marivel.Compounding.Continuous
    assert c.frequency is marivel.Frequency.Annual
    assert c.interpolator is marivel.Interpolator.Linear
    assert c.enable_extrapolation is False
    t = 0.75
    r = c.zero_rate_from_time(t)
    t1, t2 = 181 / 365, 1.0
    assert r == pytest.approx(0.02 + (t - t1) * 0.01 / (t2 - t1), abs=1e-15)
    assert c.discount_factor_from_time(t) == pytest.approx(math.exp(-r * t), abs=1e-15)
    assert str(inspect.signature(marivel.ZeroRateTermStructure)) == (
        "(reference_date, dates, rates, day_counter=None, compounding=None, frequency=None, interpolator=None, "
        "enable_extrapolation=False)")
    assert marivel.ZeroRateTermStructure.__doc__.endswith("A zero-rate curve with dated pillars.")
    assert marivel.TenorBasedZeroRateTermStructure.__doc__.endswith("A zero-rate curve with tenor pillars.")


def test_settings_accept_members_and_names_and_dates_any_form():
    c = marivel.ZeroRateTermStructure(
        datetime.date(2025, 1, 1), [marivel.Date(2025, 7, 1), "2026-01-01"], [0.02, 1],
        day_counter="actual360", compounding=marivel.Compounding.Compounded, frequency="Semiannual",
        interpolator="CubicSpline", enable_extrapolation=True)
    assert (c.day_counter, c.compounding, c.frequency, c.interpolator) == (
        marivel.DayCounter.Actual360, marivel.Compounding.Compounded, marivel.Frequency.Semiannual,
        marivel.Interpolator.CubicSpline)
    assert c.rates == [0.02, 1.0]
    assert c.dates == [marivel.Date(2025, 7, 1), marivel.Date(2026, 1, 1)]
    assert c.reference_date == marivel.Date(2025, 1, 1)


def test_first_pillar_after_reference_and_extrapolation():
    off = dated()
    with pytest.raises(marivel.MarivelError) as info:
        off.zero_rate(REF)
    # an interpolation error is a plain MarivelError, not a ValueError
    check_error(info, marivel.MarivelError, "interpolation", "Interpolation error: Zero curve extrapolation is disabled")
    assert not isinstance(info.value, ValueError)
    assert off.discount_factor(REF) == 1.0
    assert dated(enable_extrapolation=True).zero_rate(REF) == pytest.approx(0.02 - 0.01 * (181 / 365) / (1 - 181 / 365))
    on_ref = dated(dates=(REF, "2026-01-01"))
    assert on_ref.zero_rate(REF) == 0.02
    flat = dated(dates=("2026-01-01",), rates=(0.04,), enable_extrapolation=True)
    assert [flat.zero_rate_from_time(t) for t in (0.0, 0.5, 1.0, 30.0)] == [0.04] * 4


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.zero_rate("2024-12-31"), "Zero curve time must be finite and non-negative"),
        (lambda c: c.zero_rate_from_time(-1e-300), "Zero curve time must be finite and non-negative"),
        (lambda c: c.zero_rate_from_time(float("nan")), "Zero curve time must be finite and non-negative"),
        (lambda c: c.discount_factor_from_time(float("inf")), "Zero curve time must be finite and non-negative"),
        (lambda c: c.forward_rate("2025-09-01", "2025-09-01"), "Forward end date must follow its start"),
        (lambda c: c.forward_rate_from_time(0.9, 0.8), "Forward end time must not precede its start"),
    ])
def test_lookup_refusals_are_value_errors(call, message):
    with pytest.raises(marivel.MarivelValueError) as info:
        call(dated(enable_extrapolation=True))
    check_error(info, marivel.MarivelValueError, "invalid_value", "Invalid value error: " + message)


def test_discount_factor_must_be_finite_and_positive():
    c = dated(dates=("2026-01-01",), rates=(-1.5,), compounding="Simple", enable_extrapolation=True)
    with pytest.raises(marivel.MarivelValueError) as info:
        c.discount_factor_from_time(1.0)
    check_error(info, marivel.MarivelValueError, "invalid_value", "Zero curve discount factor must be finite and positive")


LOG_LINEAR_CANNOT = (
    "LogLinear interpolation takes only rates of one sign, none zero; interpolate with Linear or CubicSpline")


@pytest.mark.parametrize("rates,named", [
    ((0.0, 0.01), "Zero curve pillar 2025-07-01 has rate 0"),
    ((0.01, 0.01, 0.0), "Zero curve pillar 2027-01-01 has rate 0"),
    ((0.0, 0.0, 0.0), "Zero curve pillar 2025-07-01 has rate 0"),
    ((-0.001, 0.0, 0.002), "Zero curve pillar 2026-01-01 has rate 0"),
    ((-0.001, 0.002), "Zero curve pillar 2026-01-01 has rate 0.002 against -0.001 at pillar 2025-07-01"),
    ((0.01, 0.02, -0.005), "Zero curve pillar 2027-01-01 has rate -0.005 against 0.02 at pillar 2026-01-01"),
])
def test_log_linear_refuses_zero_and_sign_changing_rates_when_built(rates, named):
    dates = ("2025-07-01", "2026-01-01", "2027-01-01")[:len(rates)]
    with pytest.raises(marivel.MarivelValueError) as info:
        dated(dates=dates, rates=rates, interpolator="LogLinear", enable_extrapolation=True)
    check_error(info, marivel.MarivelValueError, "invalid_value", f"{named}: {LOG_LINEAR_CANNOT}")


def test_log_linear_takes_rates_of_one_sign_and_one_pillar_of_any_rate():
    negative = dated(rates=(-0.002, -0.008), interpolator="LogLinear")
    t1, t2, t = 181 / 365, 1.0, 0.75
    r = -0.002 * 4.0 ** ((t - t1) / (t2 - t1))
    assert negative.zero_rate_from_time(t) == pytest.approx(r, abs=1e-16)
    assert negative.discount_factor_from_time(t) == pytest.approx(math.exp(-r * t), abs=1e-15)
    flat = dated(dates=("2026-01-01",), rates=(0.0,), interpolator="LogLinear", enable_extrapolation=True)
    assert flat.discount_factor_from_time(2.0) == 1.0


@pytest.mark.parametrize("interpolator", ["Linear", "CubicSpline"])
def test_zero_and_negative_pillars_under_linear_and_cubic_spline(interpolator):
    # Pillars at t0 < t1 < t2 with rates -0.1%, 0, 0.2%; the natural spline's middle moment by hand.
    dates = ("2025-07-01", "2026-01-01", "2027-01-01")
    ys = (-0.001, 0.0, 0.002)
    c = dated(dates=dates, rates=ys, interpolator=interpolator, enable_extrapolation=True)
    ts = (181 / 365, 1.0, 2.0)
    h1, h2 = ts[1] - ts[0], ts[2] - ts[1]
    m1 = 3.0 * ((ys[2] - ys[1]) / h2 - (ys[1] - ys[0]) / h1) / (h1 + h2)
    for t in (0.6, 1.0, 1.5, 1.9):
        k = 0 if t <= ts[1] else 1
        h = ts[k + 1] - ts[k]
        a, b = (ts[k + 1] - t) / h, (t - ts[k]) / h
        r = a * ys[k] + b * ys[k + 1]
        if interpolator == "CubicSpline":
            ml, mr = (0.0, m1) if k == 0 else (m1, 0.0)
            r += ((a ** 3 - a) * ml + (b ** 3 - b) * mr) * h * h / 6.0
        assert c.zero_rate_from_time(t) == pytest.approx(r, abs=1e-16)
        assert c.discount_factor_from_time(t) == pytest.approx(math.exp(-r * t), rel=1e-15)


def test_forward_rates():
    c = dated(enable_extrapolation=True)
    df1, df2 = c.discount_factor("2025-07-01"), c.discount_factor("2026-01-01")
    tau = 184 / 365
    assert c.forward_rate("2025-07-01", "2026-01-01") == pytest.approx(math.log(df1 / df2) / tau, abs=1e-14)
    assert c.forward_rate("2025-07-01", "2026-01-01", "Simple") == pytest.approx((df1 / df2 - 1) / tau, abs=1e-14)
    assert c.forward_rate("2025-07-01", "2026-01-01", marivel.Compounding.Compounded, "Quarterly") == pytest.approx(
        4 * ((df1 / df2) ** (1 / (4 * tau)) - 1), abs=1e-14)
    d = c.discount_factor_from_time(0.5)
    assert c.forward_rate_from_time(0.5, 0.5) == (d / c.discount_factor_from_time(0.5 + 1e-8) - 1) / ((0.5 + 1e-8) - 0.5)


@pytest.mark.parametrize(
    "dates, rates, message",
    [
        ([], [], "Zero curve needs matching non-empty dates and rates"),
        (["2025-07-01"], [0.01, 0.02], "Zero curve needs matching non-empty dates and rates"),
        (["2024-12-31"], [0.01], "Zero curve dates must increase strictly from the reference date"),
        (["2025-06-30", "2025-06-30"], [0.01, 0.02], "Zero curve dates must increase strictly from the reference date"),
        (["2025-06-30"], [float("inf")], "Zero curve rates must be finite"),
    ])
def test_constructor_checks(dates, rates, message):
    with pytest.raises(marivel.MarivelValueError) as info:
        dated(dates=dates, rates=rates)
    check_error(info, marivel.MarivelValueError, "invalid_value", "Invalid value error: " + message)
    assert info.value.operation == "ZeroRateTermStructure"


def test_weekend_pillars_share_a_business_time():
    with pytest.raises(marivel.MarivelValueError) as info:
        dated(dates=("2025-03-01", "2025-03-02"), day_counter="Business252")
    check_error(info, marivel.MarivelValueError, "invalid_value", "Zero curve pillar times must increase strictly")


@pytest.mark.parametrize(
    "kwargs, path",
    [
        ({"dates": "2025-07-01"}, "dates"),
        ({"rates": ["x"]}, "rates"),
        ({"rates": 0.02}, "rates"),
        ({"enable_extrapolation": 1}, "enable_extrapolation"),
    ])
def test_argument_errors_are_type_errors_naming_the_argument(kwargs, path):
    args = {"reference_date": REF, "dates": ["2025-07-01"], "rates": [0.02]} | kwargs
    with pytest.raises(marivel.MarivelTypeError) as info:
        marivel.ZeroRateTermStructure(**args)
    assert info.value.code == "invalid_type"
    assert path in str(info.value)


def test_conversion_failures_keep_their_codes():
    with pytest.raises(marivel.MarivelTypeError):
        dated(dates=(3.5,))
    with pytest.raises(marivel.MarivelValueError) as info:
        dated(dates=("2025-13-01",))
    assert info.value.code == "date_parsing"
    with pytest.raises(marivel.MarivelValueError):
        dated(interpolator="Quadratic")


def test_to_dict_order_round_trip_and_item_access():
    c = dated(interpolator="LogLinear", enable_extrapolation=True, compounding="Compounded", frequency="Quarterly")
    d = c.to_dict()
    assert list(d) == KEYS
    assert c.keys() == KEYS
    assert list(d["rate_definition"]) == ["day_counter", "compounding", "frequency"]
    assert d == {
        "reference_date": "2025-01-01", "dates": ["2025-07-01", "2026-01-01"], "rates": [0.02, 0.03],
        "rate_definition": {"day_counter": "Actual365", "compounding": "Compounded", "frequency": "Quarterly"},
        "interpolator": "LogLinear", "enable_extrapolation": True, "pillar_labels": None}
    assert dict(c) == d
    assert c["interpolator"] == "LogLinear"
    assert c["pillar_labels"] is None
    with pytest.raises(KeyError):
        c["tenors"]
    back = marivel.ZeroRateTermStructure.from_dict(d)
    assert back.to_dict() == d
    assert back.discount_factor_from_time(0.7) == c.discount_factor_from_time(0.7)
    assert repr(c) == "ZeroRateTermStructure(" + ", ".join(f"{k}={v!r}" for k, v in d.items()) + ")"
    # labels given in the dict come back, last
    labelled = marivel.ZeroRateTermStructure.from_dict(d | {"pillar_labels": ["A", "B"]})
    assert list(labelled.to_dict()) == KEYS and labelled["pillar_labels"] == ["A", "B"]


@pytest.mark.parametrize(
    "change, reason",
    [
        ({"pillar_labels": ["A"]}, "invalid zero-rate curve: Zero curve needs one label per pillar"),
        ({"dates": ["2026-01-01", "2025-07-01"]}, "Zero curve dates must increase strictly from the reference date"),
        ({"interpolator": "Quadratic"}, "unknown variant `Quadratic`"),
    ])
def test_from_dict_refusals_are_deserialization_errors(change, reason):
    d = dated().to_dict() | change
    with pytest.raises(marivel.MarivelValueError) as info:
        marivel.ZeroRateTermStructure.from_dict(d)
    assert info.value.code == "deserialization"
    assert "invalid zero-rate curve" in str(info.value)
    assert reason in str(info.value)


def test_from_dict_missing_dates_and_rates_names_dates():
    d = dated().to_dict()
    del d["dates"], d["rates"]
    with pytest.raises(marivel.MarivelValueError, match="missing field `dates`"):
        marivel.ZeroRateTermStructure.from_dict(d)
    assert marivel.ZeroRateTermStructure.from_dict(dated().to_dict() | {"pillar_labels": None}).keys() == KEYS


def test_tenor_based_curve_dates_dict_and_repr():
    t = marivel.TenorBasedZeroRateTermStructure(REF, ["1M", marivel.Period(1, marivel.TimeUnit.Years)], [0.01, 0.02],
                                                enable_extrapolation=True)
    assert t.tenors == [marivel.Period.parse("1M"), marivel.Period.parse("1Y")]
    assert t.dates == [marivel.Date(2025, 2, 1), marivel.Date(2026, 1, 1)]
    d = t.to_dict()
    assert list(d) == KEYS and "tenors" not in d
    assert d["dates"] == ["2025-02-01", "2026-01-01"]
    assert repr(t).startswith("TenorBasedZeroRateTermStructure(reference_date='2025-01-01', dates=['2025-02-01'")
    assert marivel.ZeroRateTermStructure.from_dict(d).to_dict() == d
    assert t.zero_rate("2026-01-01") == 0.02
    # month-end of a short month: 31 January plus one month is 28 February, unadjusted
    assert marivel.TenorBasedZeroRateTermStructure("2025-01-31", ["1M"], [0.01]).dates == [marivel.Date(2025, 2, 28)]


@pytest.mark.parametrize("tenors", [["1Y", "6M"], ["1M", "4W"]])
def test_tenors_must_give_increasing_dates(tenors):
    ref = "2025-02-01" if "4W" in tenors else REF
    with pytest.raises(marivel.MarivelValueError, match="Zero curve dates must increase strictly from the reference date"):
        marivel.TenorBasedZeroRateTermStructure(ref, tenors, [0.01, 0.02])


def test_classes_are_final_without_instance_dict():
    for cls in (marivel.ZeroRateTermStructure, marivel.TenorBasedZeroRateTermStructure):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    c = dated()
    with pytest.raises(AttributeError):
        c.extra = 1
    assert c != dated()  # identity, no value equality


def test_extraction_and_normalisation_accept_both_classes():
    probe = marivel._market_probe
    dated_curve = dated()
    tenor_curve = marivel.TenorBasedZeroRateTermStructure(REF, ["6M"], [0.01])
    assert probe.extract_zero_curve(dated_curve) == dated_curve.to_dict()
    assert probe.extract_zero_curve(tenor_curve) == tenor_curve.to_dict()
    assert probe.extract_zero_curve(dated_curve.to_dict()) == dated_curve.to_dict()
    with pytest.raises(marivel.MarivelValueError, match="invalid zero-rate curve"):
        probe.extract_zero_curve({"reference_date": REF})
    normal = marivel._conversion_probe.normalize({"curves": [dated_curve, tenor_curve]})
    assert normal == {"curves": [dated_curve.to_dict(), tenor_curve.to_dict()]}


def test_rates_accept_any_real_numbers():
    np = pytest.importorskip("numpy")
    c = dated(rates=np.array([0.02, 0.03]))
    assert c.rates == [0.02, 0.03]
    assert dated(dates=("2026-01-01",), rates=[np.int64(1)]).rates == [1.0]
    with pytest.raises(marivel.MarivelTypeError, match="rates"):
        dated(rates=[0.02, None])


SOFR_PILLARS = ("6M", "1Y", "5Y")


def sofr_context(rates, interpolator=None):
    quotes = {f"ZeroRate_USD_SOFR_{t}": r for t, r in zip(SOFR_PILLARS, rates)}
    store = marivel.QuoteStore.from_dict({"reference_date": REF, "quotes": [
        {"identifier": k, "mid": v} for k, v in quotes.items()]})
    config = marivel.CurveConfiguration("SOFR", list(quotes), interpolator=interpolator)
    return marivel.PricingContext(store, [config], csa_policy=marivel.SingleCurveCSADiscountPolicy("USD", "SOFR"))


@pytest.mark.parametrize("rates,named", [
    ((0.01, 0.01, 0.0), "ZeroRate_USD_SOFR_5Y (2030-01-01) has rate 0"),
    ((0.0, 0.01, 0.01), "ZeroRate_USD_SOFR_6M (2025-07-01) has rate 0"),
    ((0.0, 0.0, 0.0), "ZeroRate_USD_SOFR_6M (2025-07-01) has rate 0"),
    ((-0.001, 0.0, 0.002), "ZeroRate_USD_SOFR_1Y (2026-01-01) has rate 0"),
])
def test_quoted_zero_curve_under_log_linear_is_refused_naming_its_quote(rates, named):
    ctx = sofr_context(rates)
    with pytest.raises(marivel.MarivelError) as info:
        with ctx:
            ctx.curve("SOFR").discount_factor("2026-07-01")
    assert f"Zero curve pillar {named}: {LOG_LINEAR_CANNOT}" in info.value.message


@pytest.mark.parametrize("interpolator", ["Linear", "CubicSpline"])
@pytest.mark.parametrize("rates", [(0.01, 0.01, 0.0), (-0.001, 0.0, 0.002), (0.0, 0.0, 0.0)])
def test_quoted_zero_curve_through_zero_discounts_by_hand(rates, interpolator):
    # Continuous rates on Actual360 (the configuration's day counter) at 181, 365 and 1826 days.
    ts = [d / 360 for d in (181, 365, 1826)]
    ctx = sofr_context(rates, interpolator)
    with ctx:
        curve = ctx.curve("SOFR")
        for date, t, r in zip(("2025-07-01", "2026-01-01", "2030-01-01"), ts, rates):
            assert curve.discount_factor(date) == pytest.approx(math.exp(-r * t), rel=1e-15)
        if interpolator == "Linear":
            t = 546 / 360  # 2026-07-01, between the 1Y and 5Y pillars
            r = rates[1] + (t - ts[1]) * (rates[2] - rates[1]) / (ts[2] - ts[1])
            assert curve.discount_factor("2026-07-01") == pytest.approx(math.exp(-r * t), rel=1e-15)
