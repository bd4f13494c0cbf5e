"""Dict forms of pricer configurations read from Python values (through the private test hooks until the
configuration has its class)."""
import dataclasses
import enum

import pytest

import marivel

probe = marivel._pricing_probe

HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}


def read_failure(value):
    with pytest.raises(marivel.MarivelError) as info:
        probe.pricer_configuration(value)
    e = info.value
    assert e.code == "deserialization"
    return e.message, e.path


@dataclasses.dataclass
class Grid:
    steps_per_year: int
    max_steps: int


@dataclasses.dataclass
class ModelEntry:
    market_index: str
    model: dict


def test_loan_defaults_and_field_order():
    got = probe.pricer_configuration({"instrument_type": "Loan", "pricer": {"Loan": {}}})
    assert got == {"instrument_type": "Loan",
                   "pricer": {"Loan": {"refinancing_benchmark_index": None,
                                       "rebuild_amortization_for_fair_rate": False}},
                   "models": []}
    assert list(got) == ["instrument_type", "pricer", "models"]
    assert list(got["pricer"]["Loan"]) == ["refinancing_benchmark_index", "rebuild_amortization_for_fair_rate"]
    assert probe.pricer_configuration(got) == got
    # to_dict goes through the JSON value model: keys sorted
    d = probe.pricer_configuration_to_dict(got)
    assert list(d) == ["instrument_type", "models", "pricer"]


@pytest.mark.parametrize("pricer, grid", [
    ({"TreeBased": {"time_grid": {"steps_per_year": 100}}}, (100, 20000, "Actual365")),
    ({"TreeBased": {}}, (48, 20000, "Actual365")),
    ({"TreeBased": {"time_grid": Grid(12, 300)}}, (12, 300, "Actual365")),
    ({"TreeBased": {"time_grid": {"day_counter": "Thirty360"}}}, (48, 20000, "Thirty360")),
])
def test_partial_grids_take_field_defaults(pricer, grid):
    got = probe.pricer_configuration({"instrument_type": "SteppedCouponBond", "pricer": pricer})
    g = got["pricer"]["TreeBased"]["time_grid"]
    assert (g["steps_per_year"], g["max_steps"], g["day_counter"]) == grid


def test_lenient_python_inputs():
    # a unit variant in the one-key form ignores its value; a truthy object sets the flag; a set of models;
    # dataclass records
    assert probe.pricer_configuration({"instrument_type": "FixedRateBond", "pricer": {"Bond": [1, 2]}})["pricer"] \
        == "Bond"
    got = probe.pricer_configuration({"instrument_type": "Loan",
                                      "pricer": {"Loan": {"rebuild_amortization_for_fair_rate": [0],
                                                          "refinancing_benchmark_index": "SOFR"}}})
    assert got["pricer"]["Loan"] == {"refinancing_benchmark_index": "SOFR", "rebuild_amortization_for_fair_rate": True}
    got = probe.pricer_configuration({"instrument_type": "Swap", "pricer": "DiscountedCashflow",
                                      "models": (ModelEntry("ESTR", HW),)})
    assert got["models"] == [{"market_index": "ESTR", "model": HW}]


@pytest.mark.parametrize("value, message, path", [
    ({"instrument_type": "Swap", "pricer": "DiscountedCashflow", "comment": "x"},
     "unknown field `comment`, expected one of `instrument_type`, `pricer`, `models`", None),
    ({"instrument_type": "Swap", "pricer": "DiscountedCashflow",
      "models": [{"market_index": "SOFR", "model": HW}, {"market_index": "ESTR"}]},
     "missing field `model`", "models[1]"),
    ({"instrument_type": "Swap", "pricer": "DiscountedCashflow", "models": [{"model": HW}]},
     "missing field `market_index`", "models[0]"),
    ({"pricer": "Bond"}, "missing field `instrument_type`", None),
    ({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {"time_grid": {"max_steps": -3}}}},
     "can't convert negative int to unsigned", "pricer.TreeBased.time_grid.max_steps"),
    ({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {"time_grid": {"max_steps": "many"}}}},
     "'str' object cannot be interpreted as an integer", "pricer.TreeBased.time_grid.max_steps"),
    ({"instrument_type": "SteppedCouponBond", "pricer": "TreeBased"},
     "invalid type: unit variant, expected struct variant", "pricer"),
    ({"instrument_type": "ois", "pricer": "DiscountedCashflow"},
     "unknown variant `ois`, expected one of `FixedRateBond`, `SteppedCouponBond`, `FloatingRateNote`, "
     "`FixedRateDeposit`, `Loan`, `Swap`, `OIS`, `BasisSwap`, `FloatFloatCrossCurrencySwap`, "
     "`FixFloatCrossCurrencySwap`, `FxForward`, `FxEuropeanOption`, `EquityEuropeanOption`, `CreditDefaultSwap`, "
     "`CapFloor`, `CapletFloorlet`, `EuropeanSwaption`, `RateFutures`", "instrument_type"),
    ({"instrument_type": 5, "pricer": "Bond"}, "expected either a str or dict for enum", "instrument_type"),
    ({"instrument_type": "Loan", "pricer": {"Loan": {}, "Bond": {}}},
     "expected tagged enum dict to have exactly 1 key", "pricer"),
    ({"instrument_type": "Loan", "pricer": {"Loan": {1: 2}}}, "dict keys must have type str", "pricer.Loan"),
])
def test_reader_failures_name_message_and_path(value, message, path):
    got_message, got_path = read_failure(value)
    # The reader's text innermost; a field of the wrong kind is named with the form it takes before it.
    assert "Deserialization error: invalid pricer configuration: " in got_message
    assert got_message.endswith(": " + message)
    assert got_path == (path or ".")


def test_ois_member_reads_exactly():
    assert probe.pricer_configuration({"instrument_type": "OIS", "pricer": "DiscountedCashflow"})["instrument_type"] \
        == "OIS"


def test_record_of_another_kind_is_refused():
    with pytest.raises(marivel.MarivelError) as info:
        probe.pricer_configuration(["Swap", "DiscountedCashflow"])
    assert info.value.code == "deserialization"
    assert "Mapping" in info.value.message


def assert_validates(value, error):
    """`value` validates (error None), or is refused as invalid with exactly `error`."""
    if error is None:
        assert probe.validate(value) is None
        return
    with pytest.raises(marivel.MarivelError) as info:
        probe.validate(value)
    assert info.value.code == "invalid_value"
    assert info.value.message == "Invalid value error: " + error


@pytest.mark.parametrize("value, error", [
    ({"instrument_type": "Swap", "pricer": {"Loan": {}}},
     "Pricer Loan { refinancing_benchmark_index: None, rebuild_amortization_for_fair_rate: false } is incompatible "
     "with instrument type Swap"),
    ({"instrument_type": "SteppedCouponBond",
      "pricer": {"BackwardFourierEvolution": {"time_grid": {"max_steps": 0}, "fourier_grid": {"points": 6}}}},
     "Time-grid steps_per_year and max_steps must be positive"),
    ({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
      "models": [{"market_index": "SOFR", "model": HW}, {"market_index": "SOFR", "model": HW}]},
     "Duplicate model assignment for index SOFR"),
    ({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}}}, None),
])
def test_validation_through_python(value, error):
    assert_validates(value, error)


def test_debug_text_of_pricer():
    assert probe.pricer_debug({"instrument_type": "SteppedCouponBond",
                               "pricer": {"BackwardFourierEvolution": {"fourier_grid": {"standard_deviations": 1e-7}}}}) \
        == ("BackwardFourierEvolution { time_grid: TimeGridConfiguration { steps_per_year: 48, max_steps: 20000, "
            "day_counter: Actual365 }, fourier_grid: FourierGridConfiguration { points: 1024, "
            "standard_deviations: 1e-7 } }")


def bond_pricer(alpha=0.03, sigma=0.01, steps=48, engine="TreeBased"):
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    return {"instrument_type": "SteppedCouponBond",
            "pricer": {engine: {"time_grid": {"steps_per_year": steps, "max_steps": 2 ** 63 - 1}}},
            "models": [{"market_index": "ESTR", "model": model}]}


ALPHA = ("Hull-White alpha (the mean reversion) of the model for ESTR is {}: the callable-bond engines take a finite "
         "alpha from -0.1 to 3 per year (the Fourier grid less over long bonds), such as 0.03")


@pytest.mark.parametrize("value, error", [
    # A mean reversion that is not a number reached the lattice as one of 9223372036854775808 nodes; 100 as a
    # work estimate of NaN multiply-adds.
    (bond_pricer(alpha=float("nan")), ALPHA.format("NaN")),
    (bond_pricer(alpha=float("inf")), ALPHA.format("inf")),
    (bond_pricer(alpha=-float("inf")), ALPHA.format("-inf")),
    (bond_pricer(alpha=100.0), ALPHA.format("100")),
    (bond_pricer(alpha=3.0000001), ALPHA.format("3.0000001")),
    (bond_pricer(alpha=-0.10000001), ALPHA.format("-0.10000001")),
    (bond_pricer(sigma=float("nan")),
     "Gaussian short-rate sigma must be finite and non-negative, got NaN: the model for ESTR takes one such as 0.01"),
    # The Fourier engine's model is checked alike.
    (bond_pricer(alpha=5.0, engine="BackwardFourierEvolution"), ALPHA.format("5")),
    (bond_pricer(alpha=float("nan"), engine="BackwardFourierEvolution"), ALPHA.format("NaN")),
    (bond_pricer(alpha=float("inf"), engine="BackwardFourierEvolution"), ALPHA.format("inf")),
    (bond_pricer(alpha=-0.5, engine="BackwardFourierEvolution"), ALPHA.format("-0.5")),
    (bond_pricer(sigma=float("nan"), engine="BackwardFourierEvolution"),
     "Gaussian short-rate sigma must be finite and non-negative, got NaN: the model for ESTR takes one such as 0.01"),
    # A billion steps a year met the engines' 32-bit step count.
    (bond_pricer(steps=10 ** 9), "Time-grid steps_per_year 1000000000 is more than the callable-bond engines take: "
                                 "at most 1000000 (a step every half minute), such as the default 48"),
    ({**bond_pricer(steps=10 ** 9), "pricer": {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 10 ** 6 + 1}}}},
     "Time-grid steps_per_year 1000001 is more than the callable-bond engines take: at most 1000000 (a step every half "
     "minute), such as the default 48"),
    # The ends of the ranges, a zero mean reversion and max_steps 2^63 - 1 pass; so does any alpha of a pricer
    # that is no callable-bond engine's.
    (bond_pricer(alpha=3.0, steps=10 ** 6), None),
    (bond_pricer(alpha=-0.1), None),
    (bond_pricer(alpha=-0.0), None),
    ({"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
      "models": [{"market_index": "ESTR", "model": {"HullWhite": {"alpha": 100.0, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]},
     None),
])
def test_a_callable_bonds_model_and_grid_are_checked_where_configured(value, error):
    assert_validates(value, error)
