"""Dict forms of strikes, volatility and smile types, surface and cube configurations and model calibration
configurations, read from Python values (through the private test hooks until their classes exist)."""
import collections
import collections.abc
import dataclasses

import pytest

import marivel

probe = marivel._volatility_probe

KEYS = "one of `market_index`, `volatility_type`, `smile_type`, `quotes`, `extrapolation_policy`"


def read_failure(fn, value):
    with pytest.raises(marivel.MarivelError) as info:
        fn(value)
    e = info.value
    assert e.code == "deserialization"
    # The top-level record is at "." (given as None here).
    assert e.path is not None
    return e.message, None if e.path == "." else e.path


@pytest.mark.parametrize("value, expected", [
    ("Atm", "Atm"),
    ({"Atm": 3}, "Atm"),  # a unit variant's mapping value is ignored on this road
    ({"Atm": None}, "Atm"),
    ({"Absolute": 2}, {"Absolute": 2.0}),
    (collections.OrderedDict(Relative=-0.5), {"Relative": -0.5}),
])
def test_strike_reads(value, expected):
    assert probe.strike(value) == expected


@pytest.mark.parametrize("value, message, path", [
    ({"Absolute": 1.0, "Relative": 2.0}, "expected tagged enum dict to have exactly 1 key", None),
    (5, "expected either a str or dict for enum", None),
    ("Absolute", "invalid type: unit variant, expected newtype variant", None),
    ("atm", "unknown variant `atm`, expected one of `Absolute`, `Atm`, `Relative`", None),
    ({1: 2.0}, "dict keys must have type str", None),
    ({"Absolute": "1"}, "must be real number, not str", "Absolute"),
])
def test_strike_reader_failures(value, message, path):
    text, found = read_failure(probe.strike, value)
    assert text.endswith(message)
    assert found == path


def test_strike_text_forms():
    assert probe.strike_text({"Absolute": 1}) == "Absolute(1.0)"
    assert probe.strike_text({"Relative": 1e-5}) == "Relative(1e-5)"
    assert probe.strike({"Absolute": float("inf")}) == {"Absolute": float("inf")}  # stays a float in Python


def test_type_members_and_enumeration_objects():
    assert probe.volatility_type("Normal") == "Normal"
    assert probe.volatility_type(marivel.VolatilityType.Normal) == "Normal"
    assert probe.smile_type(marivel.SmileType.LogMoneyness) == "LogMoneyness"
    assert probe.smile_type({"Delta": "ignored"}) == "Delta"
    text, _ = read_failure(probe.smile_type, "delta")
    assert text.endswith("unknown variant `delta`, expected one of `Strike`, `Delta`, `LogMoneyness`")


@dataclasses.dataclass
class SurfaceArgs:
    market_index: str
    quotes: list


@dataclasses.dataclass
class SurfaceArgsPlus:
    market_index: str
    quotes: list
    smile: str


def test_configuration_defaults_orders_and_dataclasses():
    out = probe.surface_configuration({"quotes": ["b", "a"], "market_index": "SOFR"})
    assert list(out) == ["market_index", "volatility_type", "smile_type", "quotes", "extrapolation_policy"]
    assert out == {"market_index": "SOFR", "volatility_type": "Black", "smile_type": "Strike",
                   "quotes": ["b", "a"], "extrapolation_policy": "Reject"}
    as_dict = probe.surface_configuration_to_dict({"quotes": ["b", "a"], "market_index": "SOFR"})
    assert list(as_dict) == ["extrapolation_policy", "market_index", "quotes", "smile_type", "volatility_type"]
    assert probe.surface_configuration(as_dict) == out
    assert probe.surface_configuration(SurfaceArgs("SOFR", ["b", "a"])) == out
    full = dict(out, volatility_type=marivel.VolatilityType.Normal, extrapolation_policy={"Flat": None})
    assert probe.cube_configuration(full)["extrapolation_policy"] == "Flat"


@pytest.mark.parametrize("value, message, path", [
    ({"quotes": []}, "missing field `market_index`", None),
    ({}, "missing field `market_index`", None),
    ({"market_index": "SOFR"}, "missing field `quotes`", None),
    ({"market_index": "SOFR", "quotes": [], "smile": "Delta"}, f"unknown field `smile`, expected {KEYS}", None),
    (SurfaceArgsPlus("SOFR", [], "Delta"), f"unknown field `smile`, expected {KEYS}", None),
    ({"market_index": "SOFR", "quotes": [], "volatility_type": None}, "expected either a str or dict for enum",
     "volatility_type"),
    ({"market_index": "SOFR", "quotes": ["a", 1]}, "unexpected type: 'int' object is not an instance of 'str'",
     "quotes[1]"),
    ({"market_index": "SOFR", "quotes": [], 3: 1}, "dict keys must have type str", None),
    ({"market_index": "SOFR", "quotes": [], "extrapolation_policy": "flat"},
     "unknown variant `flat`, expected `Reject` or `Flat`", "extrapolation_policy"),
    (None, "unexpected type: 'None' is not an instance of 'Mapping'", None),
    (["SOFR", "Black"], "unexpected type: 'list' object is not an instance of 'Mapping'", None),
])
def test_configuration_reader_failures(value, message, path):
    for reader in (probe.surface_configuration, probe.cube_configuration):
        text, found = read_failure(reader, value)
        assert text.endswith(message), text
        assert found == path


def test_configuration_lists_name_the_element():
    good = {"market_index": "SOFR", "quotes": ["q"]}
    assert probe.surface_configurations((good, good)) == [probe.surface_configuration(good)] * 2
    assert probe.cube_configurations(frozenset()) == []
    text, path = read_failure(probe.surface_configurations, [good, good, {"market_index": "SOFR", "quotes": [2]}])
    assert path == "[2].quotes[0]"
    text, _ = read_failure(probe.cube_configurations, good)
    assert text.endswith("unexpected type: 'dict' object is not an instance of 'Sequence'")


CUBE = {"Cube": {"market_index": "SOFR"}}


def test_model_calibration_reads_and_writes_every_key():
    out = probe.model_calibration({"source": CUBE})
    assert out == {"source": CUBE, "calibration_basket": {"expiries": None, "tenors": None, "strike": None}}
    assert list(out["calibration_basket"]) == ["expiries", "tenors", "strike"]
    basket = {"expiries": ["1Y", "18M"], "tenors": None, "strike": {"Absolute": 0.03}}
    assert probe.model_calibration({"source": CUBE, "calibration_basket": basket})["calibration_basket"] == basket
    assert probe.model_calibration_debug({"source": {"Surface": {"market_index": "SOFR"}},
                                          "calibration_basket": {"tenors": [], "strike": "Atm"}}) == (
        "ModelCalibrationConfiguration { source: Surface { market_index: SOFR }, calibration_basket: "
        "CalibrationBasket { expiries: None, tenors: Some([]), strike: Some(Atm) } }")


@pytest.mark.parametrize("value, message, path", [
    ({"source": CUBE, "Source": CUBE}, "unknown field `Source`, expected `source` or `calibration_basket`", None),
    ({"source": "Cube"}, "invalid type: unit variant, expected struct variant", "source"),
    ({"source": {}}, "expected tagged enum dict to have exactly 1 key", "source"),
    ({"source": dict(CUBE, Surface={"market_index": "SOFR"})}, "expected tagged enum dict to have exactly 1 key",
     "source"),
    ({"source": {"Cube": {}}}, "missing field `market_index`", "source.Cube"),
    ({"source": {"Sphere": {}}}, "unknown variant `Sphere`, expected `Surface` or `Cube`", "source"),
    ({"calibration_basket": {}}, "missing field `source`", None),
    ({"source": CUBE, "calibration_basket": {"expiries": [1]}},
     "unexpected type: 'int' object is not an instance of 'str'", "calibration_basket.expiries[0]"),
])
def test_model_calibration_reader_failures(value, message, path):
    text, found = read_failure(probe.model_calibration, value)
    assert text.endswith(message), text
    assert found == path


def test_model_calibration_refuses_a_key_given_twice():
    class Twice(collections.abc.Mapping):
        def __getitem__(self, key):
            return CUBE
        def __iter__(self):
            return iter(["source", "source"])
        def __len__(self):
            return 2

    text, _ = read_failure(probe.model_calibration, Twice())
    assert text.endswith("duplicate field `source`")
