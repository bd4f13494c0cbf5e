"""PayoffOps: leaves, operators, bounds and the dict form."""
import math

import pytest

import marivel
from marivel import PayoffOps

FINITE = "Coupon rates, spreads, fixings, and payoff constants must be finite"


def raises_code(code, fn, *args):
    with pytest.raises(marivel.MarivelError) as info:
        fn(*args)
    assert info.value.code == code
    return str(info.value)


def test_index_is_one_object_and_the_class_has_no_constructor():
    assert PayoffOps.Index is PayoffOps.Index
    assert PayoffOps.Index.eval(0.03) == 0.03
    with pytest.raises(TypeError):
        PayoffOps()
    with pytest.raises(TypeError):
        type("Sub", (PayoffOps,), {})


def test_bounded_index_table_and_dict_form():
    collar = PayoffOps.Index.max(0.0).min(0.05)
    assert [collar.eval(x) for x in (-0.01, 0.03, 0.07)] == [0.0, 0.03, 0.05]
    assert collar.to_dict() == {"Min": [{"Max": ["Index", {"Const": 0.0}]}, {"Const": 0.05}]}
    assert collar.keys() == ["Min"]


@pytest.mark.parametrize("expr, written", [
    (0.05 - PayoffOps.Index, {"Minus": [{"Const": 0.05}, "Index"]}),
    (PayoffOps.Index - 0.05, {"Minus": ["Index", {"Const": 0.05}]}),
    (PayoffOps.Index * 2, {"Times": ["Index", {"Const": 2.0}]}),
    (2 * PayoffOps.Index, {"Times": [{"Const": 2.0}, "Index"]}),
    (PayoffOps.Index + "Index", {"Plus": ["Index", "Index"]}),
    ({"Const": 1.0} + PayoffOps.Index, {"Plus": [{"Const": 1.0}, "Index"]}),
    (PayoffOps.Minus(1, PayoffOps.Index), {"Minus": [{"Const": 1.0}, "Index"]}),
    (PayoffOps.Max("Index", {"Const": 0.01}), {"Max": ["Index", {"Const": 0.01}]}),
])
def test_operand_order_follows_the_written_order(expr, written):
    assert expr.to_dict() == written


def test_operators_evaluate_and_copy_their_operands():
    x = PayoffOps.Index
    y = 0.05 - x
    assert y.eval(0.03) == pytest.approx(0.02)
    z = y
    z += 1
    assert z is not y and y.to_dict() == {"Minus": [{"Const": 0.05}, "Index"]}
    assert z.eval(0.03) == pytest.approx(1.02)


def test_undefined_operations_are_pythons_type_errors():
    for fn in (lambda: PayoffOps.Index / 2, lambda: -PayoffOps.Index, lambda: PayoffOps.Index ** 2,
               lambda: PayoffOps.Index < 1):
        with pytest.raises(TypeError) as info:
            fn()
        assert not isinstance(info.value, marivel.MarivelError)


def test_bad_operands_raise_the_readers_error():
    text = raises_code("deserialization", lambda: PayoffOps.Index + "Nope")
    assert "invalid payoff operations" in text and "unknown variant `Nope`" in text
    raises_code("deserialization", PayoffOps.Max, "Index", [1, 2])


@pytest.mark.parametrize("fn", [
    lambda: PayoffOps.Const(math.inf),
    lambda: PayoffOps.Index.eval(math.nan),
    lambda: PayoffOps.Index + math.inf,
    lambda: PayoffOps.Index.max(-math.inf),
])
def test_non_finite_numbers_fail_with_the_finiteness_message(fn):
    assert FINITE in raises_code("invalid_value", fn)


def test_argument_errors_name_the_parameter():
    with pytest.raises(marivel.MarivelTypeError) as info:
        PayoffOps.Const("x")
    assert info.value.path == "value"
    with pytest.raises(marivel.MarivelTypeError) as info:
        PayoffOps.Index.eval(None)
    assert info.value.path == "index_fixing"


def test_from_dict_round_trips_and_accepts_nan_constants():
    exprs = [PayoffOps.Index, PayoffOps.Index.max(0.0).min(0.05), 0.05 - PayoffOps.Index * 2,
             PayoffOps.Plus(PayoffOps.Index, {"Const": -0.0})]
    for e in exprs:
        back = PayoffOps.from_dict(e.to_dict())
        assert back.to_dict() == e.to_dict() and back is not e
    assert PayoffOps.from_dict({"Index": None}).to_dict() == {"Index": None}
    nan = PayoffOps.from_dict({"Const": math.nan})
    assert math.isnan(nan.eval(0.01))
    # An object standing inside a dict form is read as its dict form.
    assert PayoffOps.from_dict({"Max": [PayoffOps.Index, {"Const": 0.0}]}).eval(-1.0) == 0.0


def test_repr_prints_the_dict_form():
    assert repr(PayoffOps.Index + 0.01) == "PayoffOps(Plus=['Index', {'Const': 0.01}])"
    assert PayoffOps.Index["Index"] is None
    with pytest.raises(KeyError):
        PayoffOps.Index["Max"]
