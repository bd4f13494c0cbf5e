"""Payoff expressions read from Python values through the shared conversion helpers."""
import collections.abc
import math

import pytest

import marivel

probe = marivel._cashflow_probe

COLLAR = {"Max": [{"Min": ["Index", {"Const": 0.05}]}, {"Const": 0.01}]}
VARIANTS = "one of `Max`, `Min`, `Times`, `Plus`, `Minus`, `Const`, `Index`"


class OneEntry(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, key, value):
        self._key, self._value = key, value

    def __getitem__(self, key):
        if key == self._key:
            return self._value
        raise KeyError(key)

    def __iter__(self):
        return iter([self._key])

    def __len__(self):
        return 1


def read_failure(value):
    with pytest.raises(marivel.MarivelError) as info:
        probe.payoff(value)
    e = info.value
    assert e.code == "deserialization"
    return str(e), e.path


@pytest.mark.parametrize("value, written", [
    ("Index", {"Index": None}),
    ({"Index": 5}, {"Index": None}),
    ({"Index": None}, {"Index": None}),
    ({"Const": 0.25}, {"Const": 0.25}),
    ({"Const": 2}, {"Const": 2.0}),
    (COLLAR, COLLAR),
    ({"Minus": ({"Const": 1.0}, "Index")}, {"Minus": [{"Const": 1.0}, "Index"]}),
    (OneEntry("Times", [{"Const": 2.0}, "Index"]), {"Times": [{"Const": 2.0}, "Index"]}),
    ({"Plus": ["Index", {"Const": float("inf")}]}, {"Plus": ["Index", {"Const": float("inf")}]}),
])
def test_reads_and_writes_back(value, written):
    assert probe.payoff(value) == written


def test_round_trip_through_to_dict_keeps_the_payoff():
    for value in ("Index", COLLAR, {"Minus": [{"Const": 1.0}, "Index"]}):
        again = probe.payoff(probe.payoff(value))
        assert probe.payoff_equal(again, value)


@pytest.mark.parametrize("value, message, path", [
    ("Const", "invalid type: unit variant, expected newtype variant", None),
    ("Max", "invalid type: unit variant, expected tuple variant", None),
    ("Minus", "invalid type: unit variant, expected tuple variant", None),
    ("index", f"unknown variant `index`, expected {VARIANTS}", None),
    ({"Floor": 1.0}, f"unknown variant `Floor`, expected {VARIANTS}", None),
    (5, "expected either a str or dict for enum", None),
    (None, "expected either a str or dict for enum", None),
    ({}, "expected tagged enum dict to have exactly 1 key", None),
    ({"Max": ["Index", "Index"], "Min": ["Index", "Index"]}, "expected tagged enum dict to have exactly 1 key", None),
    ({1: "Index"}, "dict keys must have type str", None),
    ({"Max": ["Index"]}, "expected sequence of length 2, got 1", "Max"),
    ({"Max": ["Index", "Index", "Index"]}, "expected sequence of length 2, got 3", "Max"),
    ({"Max": ["Index", {"Min": [{"Const": 1.0}, ["Index"]]}]}, "expected either a str or dict for enum",
     "Max[1].Min[1]"),
    ({"Const": "0.5"}, "must be real number, not str", "Const"),
    ({"Const": None}, "must be real number, not NoneType", "Const"),
])
def test_reader_errors_name_the_failing_node(value, message, path):
    text, found = read_failure(value)
    assert message in text
    assert found == (path or ".")


def test_evaluation_follows_maxnum_and_minnum():
    assert probe.payoff_eval({"Max": ["Index", {"Const": 0.0}]}, math.nan) == 0.0
    assert probe.payoff_eval({"Min": [{"Const": math.nan}, "Index"]}, 0.03) == 0.03
    assert probe.payoff_eval({"Minus": [{"Const": 1.0}, "Index"]}, 0.25) == 0.75
    assert probe.payoff_eval(COLLAR, 0.10) == 0.05


def test_equality_and_hash_are_bitwise():
    assert not probe.payoff_equal({"Const": 0.0}, {"Const": -0.0})
    assert probe.payoff_equal({"Const": math.nan}, {"Const": math.nan})
    assert probe.payoff_hash({"Const": math.nan}) == probe.payoff_hash({"Const": math.nan})
    assert probe.payoff_hash(COLLAR) == probe.payoff_hash(probe.payoff(COLLAR))
    assert probe.payoff_hash({"Const": 0.0}) != probe.payoff_hash({"Const": -0.0})


def test_debug_text():
    assert probe.payoff_debug(COLLAR) == "Max(Min(Index, Const(0.05)), Const(0.01))"
    assert probe.payoff_debug({"Const": 1}) == "Const(1.0)"


def test_deep_nesting_is_refused_not_crashed():
    value = "Index"
    for _ in range(100000):
        value = {"Plus": [value, {"Const": 1.0}]}
    with pytest.raises((marivel.MarivelError, RecursionError)):
        probe.payoff(value)
