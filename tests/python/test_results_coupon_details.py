"""Coupon details handed back to the engine with cashflow rows, read from Python values."""
import collections.abc
import dataclasses

import pytest

import marivel

probe = marivel._results_probe

DATES = {"accrual_start": "2025-01-15", "accrual_end": "2025-07-15"}
REQUIRED = {**DATES, "notional": 100.0, "day_counter": "Thirty360"}


class Items(collections.abc.Mapping):
    """A mapping that yields its entries as given, repeats included."""

    def __init__(self, *items):
        self._items = items

    def __getitem__(self, key):
        for k, v in self._items:
            if k == key:
                return v
        raise KeyError(key)

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        return len(self._items)


def failure(value):
    with pytest.raises(marivel.MarivelError) as info:
        probe.coupon_details(value)
    e = info.value
    assert e.code == "deserialization"
    # The top-level record is at "." (given as None here).
    assert e.path is not None
    return str(e), None if e.path == "." else e.path


def test_every_field_reads_and_unknown_keys_are_ignored():
    value = {
        "comment": "not a field",
        "accrual_start": marivel.Date(2025, 1, 15),
        "accrual_end": "2025-07-15",
        "market_index": marivel.MarketIndex.ESTR,
        "forward_index": {"Other": "EUR-PROJ"},
        "notional": -250,
        "rate": None,
        "spread": 0.0015,
        "day_counter": marivel.DayCounter.Actual365,
        "rate_definition": {"day_counter": "Actual360", "compounding": "Compounded", "frequency": "Quarterly"},
        "overnight_conventions": {"lookback_days": 2, "compound_spread_daily": True},
        "payoff": {"Max": [{"Min": ["Index", {"Const": 0.05}]}, {"Const": 0.01}]},
        "extra": [1, 2, 3],
    }
    out = probe.coupon_details(value)
    assert list(out) == ["accrual_start", "accrual_end", "market_index", "forward_index", "notional", "spread",
                         "day_counter", "rate_definition", "overnight_conventions", "payoff"]
    # Two-operand data comes back as tuples in Python dicts.
    assert out["payoff"] == {"Max": ({"Min": ("Index", {"Const": 0.05})}, {"Const": 0.01})}
    assert out["accrual_start"] == "2025-01-15"
    assert out["market_index"] == "ESTR"
    assert out["forward_index"] == {"Other": "EUR-PROJ"}
    assert out["notional"] == -250.0
    assert out["spread"] == 0.0015
    assert out["day_counter"] == "Actual365"
    assert out["rate_definition"] == {"day_counter": "Actual360", "compounding": "Compounded",
                                      "frequency": "Quarterly"}
    assert out["overnight_conventions"]["lookback_days"] == 2
    assert out["overnight_conventions"]["compound_spread_daily"] is True
    assert out["overnight_conventions"]["observation_shift"] is False


@pytest.mark.parametrize("key", ["market_index", "forward_index", "rate", "spread", "rate_definition",
                                 "overnight_conventions", "payoff"])
def test_optional_keys_missing_or_none_leave_the_field_absent(key):
    assert key not in probe.coupon_details({**REQUIRED, key: None})
    assert key not in probe.coupon_details(REQUIRED)


@dataclasses.dataclass
class Terms:
    accrual_start: str
    accrual_end: str
    notional: float
    day_counter: str
    rate: object = None
    memo: str = "ignored"


def test_a_dataclass_reads_by_attribute():
    out = probe.coupon_details(Terms("2025-01-15", "2025-07-15", 5.0, "Actual360", rate=0.02))
    assert out == {**DATES, "notional": 5.0, "rate": 0.02, "day_counter": "Actual360"}


@pytest.mark.parametrize("value, missing", [
    ({**DATES, "day_counter": "Actual360"}, "notional"),
    ({"accrual_end": "2025-07-15", "notional": 1.0}, "accrual_start"),
    ({"day_counter": "Actual360", "notional": 1.0, "accrual_end": "2025-07-15"}, "accrual_start"),
    ({}, "accrual_start"),
    ({"accrual_start": "2025-01-15", "day_counter": "Actual360"}, "accrual_end"),
    ({**DATES, "notional": 1.0, "rate": 0.02}, "day_counter"),
    ({**DATES, "notional": None, "day_counter": "Actual360"}, None),  # a required key holding None is no number
])
def test_the_first_missing_required_key_in_field_order(value, missing):
    text, path = failure(value)
    if missing is None:
        assert "missing field" not in text
        assert path == "notional"
    else:
        assert text.endswith(f"missing field `{missing}`")
        assert path is None


@pytest.mark.parametrize("value, message, path", [
    (Items(*REQUIRED.items(), ("notional", 3.0)), "duplicate field `notional`", None),
    # Keys are read in the order given: the bad value is met before the missing keys are counted.
    ({"notional": "ten"}, "must be real number, not str", "notional"),
    ({**REQUIRED, "day_counter": "actual360"},
     "unknown variant `actual360`, expected one of `Actual360`, `Actual365`, `Thirty360`, `Thirty360US`, "
     "`ActualActual`, `Business252`", "day_counter"),
    ({**REQUIRED, "rate_definition": {"day_counter": "Actual360", "compounding": "Simple"}},
     "missing field `frequency`", "rate_definition"),
    ({**REQUIRED, "accrual_end": "2025-02-30"}, None, "accrual_end"),
    ({**REQUIRED, "payoff": {"Max": ["Index"]}}, "expected sequence of length 2, got 1", "payoff.Max"),
    ({**REQUIRED, "payoff": "index"},
     "unknown variant `index`, expected one of `Max`, `Min`, `Times`, `Plus`, `Minus`, `Const`, `Index`", "payoff"),
    ([], "not an instance of 'Mapping'", None),
])
def test_reader_failures_name_the_field(value, message, path):
    text, found = failure(value)
    assert "invalid coupon details" in text
    if message is not None:
        assert text.endswith(message)
    assert found == path


def test_as_an_optional_value_none_is_no_details():
    assert probe.optional_coupon_details(None) is None
    assert probe.optional_coupon_details(REQUIRED) == REQUIRED
    with pytest.raises(marivel.MarivelError) as info:
        probe.optional_coupon_details({})
    assert str(info.value).endswith("missing field `accrual_start`")
