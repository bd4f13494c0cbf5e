"""Curve and credit-curve configurations read from Python values and written back (through the private test
hooks until the configuration classes exist)."""
import collections.abc
import dataclasses

import pytest

import marivel

probe = marivel._market_probe

SEVEN = ("one of `market_index`, `base_index`, `spread_index`, `day_counter`, `interpolator`, "
         "`enable_extrapolation`, `quotes`")


def read_failure(fn, value):
    with pytest.raises(marivel.MarivelError) as info:
        fn(value)
    assert info.value.code == "deserialization"
    # The reader's own text closes the message; the configuration itself is at "." (given as "" here).
    assert info.value.path is not None
    return info.value.message.rsplit(": ", 1)[-1] if ": unexpected type" not in info.value.message \
        else info.value.message.split("unexpected type: ", 1)[1], "" if info.value.path == "." else info.value.path


class Frozen(collections.abc.Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@dataclasses.dataclass
class Config:
    market_index: object
    quotes: object = ()
    enable_extrapolation: object = True


def test_defaults_and_key_orders():
    got = probe.curve_configuration({"market_index": "SOFR"})
    assert list(got.items()) == [("market_index", "SOFR"), ("day_counter", "Actual360"),
                                 ("interpolator", "LogLinear"), ("enable_extrapolation", True), ("quotes", [])]
    full = {"quotes": ["b", "a", "b"], "spread_index": "EURIBOR3m", "base_index": "ESTR",
            "market_index": {"Collateral": ["USD", "EUR"]}, "interpolator": "Linear"}
    written = probe.curve_configuration(full)
    assert list(written) == ["market_index", "base_index", "spread_index", "day_counter", "interpolator",
                             "enable_extrapolation", "quotes"]
    assert written["quotes"] == ["b", "a", "b"]
    assert written["market_index"] == {"Collateral": ("USD", "EUR")}
    assert list(probe.curve_configuration_to_dict(full)) == sorted(written)
    assert probe.curve_configuration(written) == written


@pytest.mark.parametrize("value, expected", [
    ({"market_index": "SOFR", "base_index": None, "spread_index": None}, None),
    (Frozen(market_index="SOFR"), None),
    (Config("SOFR", quotes={"only"}), ["only"]),
    (Config("SOFR", quotes=("x", "y")), ["x", "y"]),
])
def test_accepted_shapes(value, expected):
    got = probe.curve_configuration(value)
    assert "base_index" not in got and "spread_index" not in got
    assert got["quotes"] == (expected or [])


@pytest.mark.parametrize("value, truth", [(None, False), (0, False), ("", False), ([], False), ("no", True), (2, True)])
def test_extrapolation_flag_takes_python_truth(value, truth):
    assert probe.curve_configuration(Config("SOFR", enable_extrapolation=value))["enable_extrapolation"] is truth


@pytest.mark.parametrize("value, message, path", [
    ({"market_index": "SOFR", "interpolater": "Linear"}, "unknown field `interpolater`, expected " + SEVEN,
     "interpolater"),
    ({"Market_Index": "SOFR"}, "unknown field `Market_Index`, expected " + SEVEN, "Market_Index"),
    ({"quotes": []}, "missing field `market_index`", ""),
    ({"market_index": "SOFR", "day_counter": "actual360"},
     "unknown variant `actual360`, expected one of `Actual360`, `Actual365`, `Thirty360`, `Thirty360US`, "
     "`ActualActual`, `Business252`", "day_counter"),
    ({"market_index": "SOFR", "quotes": ["a", "b", 3]}, None, "quotes[2]"),
    ({"market_index": "SOFR", "quotes": None}, None, "quotes"),
    ({"market_index": None}, None, "market_index"),
    ([("market_index", "SOFR")], "'list' object is not an instance of 'Mapping'", ""),
    (None, "'None' is not an instance of 'Mapping'", ""),
    ({1: "SOFR"}, "dict keys must have type str", ""),
])
def test_reader_failures_name_their_path(value, message, path):
    got_message, got_path = read_failure(probe.curve_configuration, value)
    if message is not None:
        assert got_message == message
    assert got_path == path


def test_first_failure_in_mapping_order():
    bad = {"quotes": 1, "day_counter": 2, "market_index": "SOFR"}
    assert read_failure(probe.curve_configuration, bad)[1] == "quotes"
    assert read_failure(probe.curve_configuration, dict(reversed(list(bad.items()))))[1] == "day_counter"


def test_lists_keep_order_and_place_errors():
    got = probe.curve_configurations([{"market_index": "ESTR"}, Config("SOFR", quotes=["q"])])
    assert [c["market_index"] for c in got] == ["ESTR", "SOFR"]
    assert probe.curve_configurations([]) == []
    message, path = read_failure(probe.curve_configurations, [{"market_index": "ESTR"}, {"market_index": "SOFR",
                                                                                         "quotes": ["a", 1]}])
    assert path == "[1].quotes[1]"
    assert read_failure(probe.curve_configurations, [{"market_index": "ESTR"}, {"x": 1}])[1] == "[1].x"
    assert read_failure(probe.curve_configurations, {"market_index": "SOFR"})[0] == \
        "'dict' object is not an instance of 'Sequence'"


CREDIT = {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4}


def test_credit_configuration_writes_every_key_and_ignores_extras():
    got = probe.credit_curve_configuration(dict(CREDIT, anything="ignored"))
    assert list(got.items()) == [("market_index", {"Credit": "ACME"}), ("currency", "USD"), ("discount_index", "SOFR"),
                                 ("recovery", 0.4), ("day_counter", "Actual360"), ("premium_frequency", "Quarterly"),
                                 ("interpolator", "LogLinear"), ("enable_extrapolation", True), ("quotes", [])]
    assert list(probe.credit_curve_configuration_to_dict(CREDIT)) == sorted(got)
    assert probe.credit_curve_configuration(got) == got
    assert probe.credit_curve_configuration(dict(CREDIT, enable_extrapolation=None))["enable_extrapolation"] is False
    assert probe.credit_curve_configuration(dict(CREDIT, recovery=float("nan")))["recovery"] != 0.4


@pytest.mark.parametrize("drop, missing", [("recovery", "recovery"), ("currency", "currency")])
def test_credit_configuration_missing_keys(drop, missing):
    value = {k: v for k, v in CREDIT.items() if k != drop}
    assert read_failure(probe.credit_curve_configuration, value) == (f"missing field `{missing}`", "")


def test_credit_configuration_list_paths():
    _, path = read_failure(probe.credit_curve_configurations, [CREDIT, dict(CREDIT, quotes=["x", None])])
    assert path == "[1].quotes[1]"
