"""Dict forms of model configurations read from Python values (through the private test hooks until the
configurations that hold them have classes)."""
import dataclasses

import pytest

import marivel

probe = marivel._models_probe


def read_failure(fn, value):
    with pytest.raises(marivel.MarivelError) as info:
        fn(value)
    e = info.value
    assert e.code == "deserialization"
    return e.message, e.path


@dataclasses.dataclass
class Gaussian:
    sigma: float


@dataclasses.dataclass
class Lognormal:
    volatility: float


CALIBRATED = {"Calibrated": {"source": {"Surface": {"market_index": "SOFR"}}}}


@pytest.mark.parametrize("value, expected", [
    ({"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}}},
     {"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}, "dividend_rate": None}}),
    ({"BrownianMotion": {"parameter_source": {"Fixed": Lognormal(0.3)}, "dividend_rate": None}},
     {"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.3}}, "dividend_rate": None}}),
    ({"HullWhite": {"parameter_source": {"Fixed": Gaussian(0.01)}, "alpha": 0.03}},
     {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}),
    ({"Lgm": {"lambda": 1, "parameter_source": CALIBRATED}},
     {"Lgm": {"lambda": 1.0, "parameter_source": {"Calibrated": {
         "source": {"Surface": {"market_index": "SOFR"}},
         "calibration_basket": {"expiries": None, "tenors": None, "strike": None}}}}}),
])
def test_reads_and_writes_in_field_order(value, expected):
    got = probe.model_configuration(value)
    assert got == expected
    body = next(iter(got.values()))
    assert list(body) == list(next(iter(expected.values())))  # key order, not only content
    assert probe.model_configuration(got) == got


def test_to_dict_writes_absent_dividend_as_none():
    d = probe.model_configuration_to_dict({"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}}})
    assert d == {"BrownianMotion": {"dividend_rate": None, "parameter_source": {"Fixed": {"volatility": 0.2}}}}


@pytest.mark.parametrize("value, path", [
    ({"HullWhite": {"alpha": 0.03}}, "HullWhite"),
    ({"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}, "lambda": 0.1}}, "HullWhite"),
    ({"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": {"volatility": 0.01}}}}, "Lgm.parameter_source.Fixed"),
    ({"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": Lognormal(0.01)}}}, "Lgm.parameter_source.Fixed"),
    ({"hullwhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}, None),
    ("Lgm", None),
    ({"Lgm": {"lambda": 0.01, "parameter_source": "Fixed"}}, "Lgm.parameter_source"),
    ({"HullWhite": {"alpha": "0.03", "parameter_source": {"Fixed": {"sigma": 0.01}}}}, "HullWhite.alpha"),
    (None, None),
])
def test_refusals_name_the_path(value, path):
    _, found = read_failure(probe.model_configuration, value)
    assert found == (path or ".")


def test_debug_text():
    assert probe.model_configuration_debug(
        {"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}, "dividend_rate": 0.02}}
    ) == ("BrownianMotion { parameter_source: Fixed(LognormalModelParameters { volatility: 0.2 }), "
          "dividend_rate: Some(0.02) }")


def test_optional_source_reads_none_as_absent():
    assert probe.optional_gaussian_source(None) is None
    assert probe.optional_gaussian_source({"Fixed": {"sigma": 0.02}}) == {"Fixed": {"sigma": 0.02}}
