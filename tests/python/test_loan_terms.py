"""LoanRepaymentStructure and PrepaymentModelConfiguration: named constructors and dict forms."""
import datetime
import math

import pytest

import marivel
from marivel import LoanRepaymentStructure as Repayment
from marivel import PrepaymentModelConfiguration as Prepayment


@pytest.mark.parametrize("value, written", [
    (Repayment.french(), {"French": None}),
    (Repayment.bullet(), {"Bullet": None}),
    (Repayment.balloon(0.25), {"Balloon": {"residual_fraction": 0.25}}),
    # Not checked here: a loan refuses it.
    (Repayment.balloon(1.5), {"Balloon": {"residual_fraction": 1.5}}),
    (Prepayment.no_prepayment(), {"None": None}),
    (Prepayment.constant_annual_cpr(0.06), {"Cpr": 0.06}),
    (Prepayment.refinancing_incentive(0.02, 1.5, 0.3),
     {"Refinancing": {"base_cpr": 0.02, "incentive_multiplier": 1.5, "maximum_cpr": 0.3}}),
    (Prepayment.dated_annual_cpr([]), {"CprCurve": []}),
])
def test_dict_forms_and_round_trips(value, written):
    assert value.to_dict() == written
    assert value.keys() == list(written)
    cls = type(value)
    again = cls.from_dict(value)
    assert again is not value and again.to_dict() == written
    assert cls.from_dict(written).to_dict() == written


def test_non_finite_numbers_stay_floats_in_the_dict_form():
    assert math.isnan(Repayment.balloon(math.nan).to_dict()["Balloon"]["residual_fraction"])
    assert Prepayment.constant_annual_cpr(math.inf).to_dict() == {"Cpr": math.inf}


def test_unit_variants_read_from_text_or_dict():
    for form in ("French", {"French": None}, {"French": 7}):
        assert Repayment.from_dict(form).to_dict() == {"French": None}
    assert Prepayment.from_dict("None").to_dict() == {"None": None}
    assert repr(Repayment.french()) == "LoanRepaymentStructure(French=None)"


@pytest.mark.parametrize("cls, value, label", [
    (Repayment, "Balloon", "loan repayment"),
    (Repayment, "french", "loan repayment"),
    (Repayment, {"Balloon": {}}, "loan repayment"),
    (Prepayment, {"Cpr": "high"}, "prepayment"),
    (Prepayment, {"CprCurve": [["2025-01-01"]]}, "prepayment"),
    (Prepayment, Repayment.french(), "prepayment"),
])
def test_from_dict_failures_name_the_label(cls, value, label):
    with pytest.raises(marivel.MarivelError) as info:
        cls.from_dict(value)
    assert info.value.code == "deserialization" and f"invalid {label}" in str(info.value)


def test_dated_curve_keeps_the_given_order():
    c = Prepayment.dated_annual_cpr([("2026-01-01", 0.1), (datetime.date(2025, 1, 1), 0.2)])
    assert c.to_dict() == {"CprCurve": [["2026-01-01", 0.1], ["2025-01-01", 0.2]]}
    assert Prepayment.from_dict(c.to_dict()).to_dict() == c.to_dict()


@pytest.mark.parametrize("points", [[["2025-01-01", 0.1]], "2025-01-01", [("2025-01-01",)],
                                    [("2025-01-01", "high")], {"2025-01-01": 0.1}, None])
def test_dated_curve_shapes_refused(points):
    with pytest.raises(marivel.MarivelTypeError) as info:
        Prepayment.dated_annual_cpr(points)
    assert info.value.path == "points"


def test_dated_curve_date_errors_are_the_date_conversions():
    with pytest.raises(marivel.MarivelError) as info:
        Prepayment.dated_annual_cpr([("2025-01-01", 0.1), ("2025-13-01", 0.2)])
    assert info.value.path != "points"


@pytest.mark.parametrize("fn, name", [
    (lambda: Repayment.balloon("x"), "residual_fraction"),
    (lambda: Prepayment.constant_annual_cpr(None), "cpr"),
    (lambda: Prepayment.refinancing_incentive(0.1, "x", 0.2), "incentive_multiplier"),
])
def test_argument_errors_name_the_parameter(fn, name):
    with pytest.raises(marivel.MarivelTypeError) as info:
        fn()
    assert info.value.path == name


def test_classes_have_no_constructor_and_no_subclasses():
    for cls in (Repayment, Prepayment):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
