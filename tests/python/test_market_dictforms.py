"""Dict forms of currencies, FX pairs, market indices and rate conventions, read from Python values."""
import collections.abc
import dataclasses

import pytest

import marivel

probe = marivel._market_probe

CODES = ("USD EUR JPY ZAR CLP CLF CHF BRL COP MXN AUD CAD CNY GBP NZD NOK SEK PEN CNH INR TWD HKD KRW DKK "
         "IDR").split()
INDEX_NAMES = (
    "FedFunds CDI DESTR KOFR ZARONIA BBSW1m BBSW2m BBSW3m BBSW4m BBSW6m BKBM1m BKBM2m BKBM3m BKBM4m BKBM6m "
    "NIBOR1m NIBOR3m NIBOR6m NIBOR12m SHIBOR1d SHIBOR1w SHIBOR2w SHIBOR1m SHIBOR3m SHIBOR6m SHIBOR12m "
    "EURIBOR1w SOFR SOFRCompounded TermSOFR1m TermSOFR3m TermSOFR6m TermSOFR12m ESTR EURIBOR1m EURIBOR3m "
    "EURIBOR6m EURIBOR12m SONIA TONAR TIBOR3m TIBOR6m SARON CORRA AONIA NZONIA NOWA SWESTR ICP VIX Equity "
    "FxPair Collateral Credit Other").split()


def one_of(names):
    return "one of " + ", ".join(f"`{n}`" for n in names)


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


def read_failure(fn, value):
    with pytest.raises(marivel.MarivelError) as info:
        fn(value)
    e = info.value
    assert e.code == "deserialization"
    # The top-level record is at "." (given as None here).
    assert e.path is not None
    return str(e), None if e.path == "." else e.path


@pytest.mark.parametrize("value, expected", [
    ("EUR", "EUR"),
    ({"EUR": 1}, "EUR"),
    ({"CNH": None}, "CNH"),
    (Items(("KRW", "anything")), "KRW"),
])
def test_currency_reads(value, expected):
    assert probe.currency(value) == expected


@pytest.mark.parametrize("value, message", [
    ("eur", "unknown variant `eur`, expected " + one_of(CODES)),
    (" USD", "unknown variant ` USD`, expected " + one_of(CODES)),
    (840, "expected either a str or dict for enum"),
    (None, "expected either a str or dict for enum"),
    ({}, "expected tagged enum dict to have exactly 1 key"),
    ({"EUR": None, "USD": None}, "expected tagged enum dict to have exactly 1 key"),
    ({1: None}, "dict keys must have type str"),
])
def test_currency_reader_failures(value, message):
    text, path = read_failure(probe.currency, value)
    assert text.endswith(message)
    assert path is None


@dataclasses.dataclass
class Pair:
    base: str
    quote: str


@pytest.mark.parametrize("value, expected", [
    ({"base": "EUR", "quote": "USD"}, {"base": "EUR", "quote": "USD"}),
    ({"quote": "USD", "base": "EUR", "side": "bid"}, {"base": "EUR", "quote": "USD"}),
    ({"base": "USD", "quote": "USD"}, {"base": "USD", "quote": "USD"}),
    (Pair("GBP", "JPY"), {"base": "GBP", "quote": "JPY"}),
    (Items(("quote", "CHF"), ("base", "EUR")), {"base": "EUR", "quote": "CHF"}),
])
def test_fx_pair_reads_and_writes_base_then_quote(value, expected):
    out = probe.fx_pair(value)
    assert out == expected
    assert list(out) == ["base", "quote"]


@pytest.mark.parametrize("value, message, path", [
    ({"base": "EUR"}, "missing field `quote`", None),
    ({}, "missing field `base`", None),
    (Items(("base", "EUR"), ("base", "USD"), ("quote", "JPY")), "duplicate field `base`", None),
    ({"base": "eur", "quote": "USD"}, "unknown variant `eur`, expected " + one_of(CODES), "base"),
    ("EURUSD", "unexpected type: 'str' object is not an instance of 'Mapping'", None),
    (["EUR", "USD"], "unexpected type: 'list' object is not an instance of 'Mapping'", None),
])
def test_fx_pair_reader_failures(value, message, path):
    text, found = read_failure(probe.fx_pair, value)
    assert text.endswith(message)
    assert found == path


@pytest.mark.parametrize("value, expected", [
    ("SOFR", "SOFR"),
    ({"SOFR": 1}, "SOFR"),
    ({"VIX": None}, "VIX"),
    ({"Equity": "ACME"}, {"Equity": "ACME"}),
    ({"Credit": "ACME Corp"}, {"Credit": "ACME Corp"}),
    ({"Other": ""}, {"Other": ""}),
    ({"FxPair": {"base": "EUR", "quote": "USD"}}, {"FxPair": {"base": "EUR", "quote": "USD"}}),
    ({"Collateral": ("USD", "EUR")}, {"Collateral": ("USD", "EUR")}),
    ({"Collateral": ["USD", "USD"]}, {"Collateral": ("USD", "USD")}),
])
def test_market_index_reads_and_writes(value, expected):
    out = probe.market_index(value)
    assert out == expected
    assert probe.market_index(out) == expected  # what is written reads back


@pytest.mark.parametrize("value, message, path", [
    ("sofr", "index names are exact: write `SOFR` (MarketIndex.parse and quote identifiers read any case): "
     "unknown variant `sofr`, expected " + one_of(INDEX_NAMES), None),
    ("\u20acSTR", "unknown variant `\u20acSTR`, expected " + one_of(INDEX_NAMES), None),
    ("Equity", "invalid type: unit variant, expected newtype variant", None),
    ("Collateral", "invalid type: unit variant, expected tuple variant", None),
    ({"Collateral": ()}, "expected tuple of length 2, but got tuple of length 0", "Collateral"),
    ({"Collateral": ("USD",)}, "expected tuple of length 2, but got tuple of length 1", "Collateral"),
    ({"Collateral": ["USD", "EUR", "JPY"]}, "expected tuple of length 2, but got tuple of length 3", "Collateral"),
    ({"Collateral": ["USD", "eur"]}, "unknown variant `eur`, expected " + one_of(CODES), "Collateral[1]"),
    ({"FxPair": {"base": "EUR"}}, "missing field `quote`", "FxPair"),
    ({"Collateral": "USDEUR"}, "unexpected type: 'str' object is not an instance of 'Sequence'", "Collateral"),
    ({"Equity": 5}, "unexpected type: 'int' object is not an instance of 'str'", "Equity"),
    ({1: "SOFR"}, "dict keys must have type str", None),
    ({"SOFR": None, "ESTR": None}, "expected tagged enum dict to have exactly 1 key", None),
    (3.5, "expected either a str or dict for enum", None),
])
def test_market_index_reader_failures(value, message, path):
    text, found = read_failure(probe.market_index, value)
    assert text.endswith(message)
    assert found == path


@pytest.mark.parametrize("text, expected", [
    ("euribor3m", "EURIBOR3m"),
    ("\u20acstr", "ESTR"),
    ("FxPair( EURUSD )", {"FxPair": {"base": "EUR", "quote": "USD"}}),
    ("Collateral( USD / EUR )", {"Collateral": ("USD", "EUR")}),
    ("Credit(  ACME )", {"Credit": "ACME"}),
    ("COLL:USD/EUR", {"Other": "COLL:USD/EUR"}),
    (" SOFR", {"Other": " SOFR"}),
])
def test_market_index_text_parse_gives_dict_form(text, expected):
    assert probe.parse_market_index(text) == expected


@pytest.mark.parametrize("value, expected", [
    ("Simple", "Simple"),
    ({"Continuous": 42}, "Continuous"),
    ("CompoundedThenSimple", "CompoundedThenSimple"),
])
def test_compounding_reads(value, expected):
    assert probe.compounding(value) == expected


COMPOUNDINGS = ["Simple", "Compounded", "Continuous", "SimpleThenCompounded", "CompoundedThenSimple"]


@pytest.mark.parametrize("value, message", [
    ("simple", "unknown variant `simple`, expected " + one_of(COMPOUNDINGS)),
    (1, "expected either a str or dict for enum"),
    ({"Simple": 1, "Continuous": 2}, "expected tagged enum dict to have exactly 1 key"),
])
def test_compounding_reader_failures(value, message):
    text, _ = read_failure(probe.compounding, value)
    assert text.endswith(message)


@dataclasses.dataclass
class Definition:
    day_counter: str
    compounding: str
    frequency: str


RD = {"day_counter": "Actual365", "compounding": "Continuous", "frequency": "Annual"}


@pytest.mark.parametrize("value", [RD, dict(RD, spread=3), Definition("Actual365", "Continuous", "Annual")])
def test_rate_definition_written_in_field_order(value):
    out = probe.rate_definition(value)
    assert out == RD
    assert list(out) == ["day_counter", "compounding", "frequency"]


@pytest.mark.parametrize("value, message, path", [
    ({}, "missing field `day_counter`", None),
    ({"day_counter": "Actual360"}, "missing field `compounding`", None),
    ({"day_counter": "Actual360", "compounding": "Simple"}, "missing field `frequency`", None),
    (dict(RD, compounding="continuous"), "unknown variant `continuous`, expected " + one_of(COMPOUNDINGS),
     "compounding"),
])
def test_rate_definition_reader_failures(value, message, path):
    text, found = read_failure(probe.rate_definition, value)
    assert text.endswith(message)
    assert found == path


def test_interest_rate_dict_keys_sorted_at_every_level():
    out = probe.interest_rate({"rate_definition": RD, "rate": 0.05})
    assert out == {"rate": 0.05, "rate_definition": RD}
    assert list(out) == ["rate", "rate_definition"]
    assert list(out["rate_definition"]) == ["compounding", "day_counter", "frequency"]


@pytest.mark.parametrize("value, message, path", [
    ({}, "missing field `rate`", None),
    ({"rate_definition": RD}, "missing field `rate`", None),
    ({"rate": 0.05}, "missing field `rate_definition`", None),
    ({"rate": 0.05, "rate_definition": {"day_counter": "Actual360"}}, "missing field `compounding`",
     "rate_definition"),
])
def test_interest_rate_reader_failures(value, message, path):
    text, found = read_failure(probe.interest_rate, value)
    assert text.endswith(message)
    assert found == path
