"""The Python quote, fixing and FX stores: building from dicts, reading back, DataFrames and errors."""
import collections
import collections.abc
import dataclasses
import datetime
import math
import sys

import pytest

import marivel

REF = "2025-01-02"



def same_path(actual, expected):
    """A failure at the top of the input carries no path (or the empty path's text ".")."""
    return actual in (None, ".") if expected == "." else actual == expected


def store(*records, reference_date=REF):
    return marivel.QuoteStore.from_dict({"reference_date": reference_date, "quotes": list(records)})


@pytest.fixture
def quotes():
    return store(
        {"identifier": "swap_USD_SOFR_5Y", "mid": 0.04, "bid": 0.039, "ask": 0.041},
        {"identifier": "ois_USD_SOFR_1Y", "mid": 0.05},
        {"identifier": "ZeroRate_EUR_ESTR_5Y", "bid": 0.02},
    )


# ---- QuoteStore ----

def test_quote_store_has_no_constructor_and_cannot_be_subclassed():
    with pytest.raises(TypeError):
        marivel.QuoteStore()
    with pytest.raises(TypeError):
        type("Sub", (marivel.QuoteStore,), {})
    with pytest.raises(TypeError):
        type("Sub", (marivel.FxStore,), {})
    with pytest.raises(TypeError):
        type("Sub", (marivel.FixingStore,), {})


@pytest.mark.parametrize(
    "identifier, level, expected",
    [
        ("swap_USD_SOFR_5Y", "mid", 0.04),
        ("SWAP_usd_sofr_5y", "MID", 0.04),
        ("swap_USD_SOFR_5Y", "Bid", 0.039),
        ("swap_USD_SOFR_5Y", "aSk", 0.041),
        ("zerorate_eur_estr_5y", "bid", 0.02),
    ],
)
def test_value_reads_levels_ignoring_ascii_case(quotes, identifier, level, expected):
    assert quotes.value(identifier, level) == expected


def test_value_defaults_to_mid(quotes):
    assert quotes.value("ois_USD_SOFR_1Y") == 0.05


@pytest.mark.parametrize(
    "identifier, level, cls, code, message",
    [
        # The lookup comes first, even with a bad level.
        ("swap_EUR_ESTR_5Y", "middle", marivel.MarivelError, "not_found",
         "Not found error: quote 'swap_EUR_ESTR_5Y' was not found"),
        (" swap_USD_SOFR_5Y", "mid", marivel.MarivelError, "not_found",
         "Not found error: quote ' swap_USD_SOFR_5Y' was not found"),
        ("swap_USD_SOFR_5Y", "mid ", marivel.MarivelValueError, "invalid_value",
         "Invalid value error: invalid quote level 'mid ' (expected 'mid', 'bid', or 'ask')"),
        ("swap_USD_SOFR_5Y", "last", marivel.MarivelValueError, "invalid_value",
         "Invalid value error: invalid quote level 'last' (expected 'mid', 'bid', or 'ask')"),
        ("ois_USD_SOFR_1Y", "Bid", marivel.MarivelError, "not_found",
         "Not found error: quote 'ois_USD_SOFR_1Y' has no Bid level"),
        ("OIS_usd_SOFR_1Y", "ASK", marivel.MarivelError, "not_found",
         "Not found error: quote 'OIS_usd_SOFR_1Y' has no ASK level"),
    ],
)
def test_value_errors(quotes, identifier, level, cls, code, message):
    with pytest.raises(cls) as info:
        quotes.value(identifier, level)
    assert info.value.code == code
    assert info.value.message == message
    assert info.value.operation == "QuoteStore.value"


@pytest.mark.parametrize("args", [(5,), ("swap_USD_SOFR_5Y", 1), ("swap_USD_SOFR_5Y", None)])
def test_value_takes_texts_only(quotes, args):
    with pytest.raises(marivel.MarivelTypeError):
        quotes.value(*args)


def test_value_refuses_a_level_member(quotes):
    with pytest.raises(marivel.MarivelTypeError) as info:
        quotes.value("swap_USD_SOFR_5Y", marivel.Level.Mid)
    assert info.value.operation == "QuoteStore.value"


def test_levels_and_identifiers(quotes):
    assert quotes.levels("SWAP_USD_SOFR_5Y") == (0.04, 0.039, 0.041)
    assert quotes.levels("ois_usd_sofr_1y") == (0.05, None, None)
    assert quotes.levels("zerorate_EUR_ESTR_5Y") == (None, 0.02, None)
    with pytest.raises(marivel.MarivelError) as info:
        quotes.levels("nothing")
    assert info.value.message == "Not found error: quote 'nothing' was not found"
    # Stored texts in byte order: upper-case letters first.
    assert quotes.identifiers() == ["ZeroRate_EUR_ESTR_5Y", "ois_USD_SOFR_1Y", "swap_USD_SOFR_5Y"]
    assert len(quotes) == 3


def test_later_record_of_the_same_identifier_replaces_the_earlier(quotes):
    s = store({"identifier": "SWAP_USD_SOFR_5Y", "mid": 1.0}, {"identifier": "SWAP_USD_SOFR_5Y", "bid": 2.0})
    assert len(s) == 1
    assert s.identifiers() == ["SWAP_USD_SOFR_5Y"]
    assert s.levels("swap_usd_sofr_5y") == (None, 2.0, None)


def test_repr(quotes):
    assert repr(quotes) == "QuoteStore(reference_date='2025-01-02', quotes=3)"
    assert repr(store()) == "QuoteStore(reference_date='2025-01-02', quotes=0)"


def test_reference_date_is_a_date(quotes):
    d = quotes.reference_date
    assert isinstance(d, marivel.Date)
    assert str(d) == "2025-01-02"
    assert str(store(reference_date="1999-12-31").reference_date) == "1999-12-31"


def test_from_dict_accepts_mappings_dataclasses_and_sequences():
    @dataclasses.dataclass
    class Record:
        identifier: str
        mid: float = None

    Store = collections.namedtuple("Store", "reference_date quotes")  # not a mapping: refused below
    s = marivel.QuoteStore.from_dict(
        collections.OrderedDict(reference_date=marivel.Date(2025, 3, 4), quotes=(Record("swap_USD_SOFR_5Y", 0.1),),
                                ignored="anything"))
    assert s.value("swap_USD_SOFR_5Y") == 0.1
    assert repr(s) == "QuoteStore(reference_date='2025-03-04', quotes=1)"
    with pytest.raises(marivel.MarivelValueError):
        marivel.QuoteStore.from_dict(Store(REF, []))


def test_levels_are_stored_as_written():
    s = store({"identifier": "swap_USD_SOFR_5Y", "mid": float("nan"), "bid": 3.0, "ask": -1},
              {"identifier": "ois_USD_SOFR_1Y"})
    assert math.isnan(s.value("swap_USD_SOFR_5Y"))
    assert s.value("swap_USD_SOFR_5Y", "ask") == -1.0
    assert s.levels("ois_USD_SOFR_1Y") == (None, None, None)


@pytest.mark.parametrize(
    "obj, path, reason",
    [
        ({"quotes": []}, ".", "missing field `reference_date`"),
        ({}, ".", "missing field `reference_date`"),
        ({"reference_date": REF}, ".", "missing field `quotes`"),
        ({"reference_date": REF, "quotes": [{"mid": 1.0}]}, "quotes[0]", "missing field `identifier`"),
        ({"reference_date": REF, "quotes": [{"identifier": 5}]}, "quotes[0].identifier", None),
        ({"reference_date": REF, "quotes": [{"identifier": "x", "mid": "1"}]}, "quotes[0].mid", None),
        ({"reference_date": "2025/01/02", "quotes": []}, "reference_date", None),
    ],
)
def test_from_dict_reader_errors(obj, path, reason):
    with pytest.raises(marivel.MarivelValueError) as info:
        marivel.QuoteStore.from_dict(obj)
    assert info.value.code == "deserialization"
    assert same_path(info.value.path, path)
    assert "invalid quotes: " in info.value.message
    if reason:
        assert info.value.message.endswith(reason)


@pytest.mark.parametrize(
    "identifier, message",
    [
        ("swaps_USD_SOFR_5Y", "Invalid value error: Unknown instrument type in identifier: swaps"),
        ("swap_USD", "Invalid value error: Identifier has fewer than 3 parts: swap_USD"),
        ("fxcall_EURUSD_1Y_ATM_0", "Invalid value error: ATM strike in fxcall_EURUSD_1Y_ATM_0 must not have a strike value"),
    ],
)
def test_from_dict_identifier_that_does_not_parse(identifier, message):
    # The first bad identifier fails the whole store with the grammar's own error, even after good ones.
    with pytest.raises(marivel.MarivelValueError) as info:
        store({"identifier": "swap_USD_SOFR_5Y", "mid": 1}, {"identifier": "ois_USD_SOFR_1Y", "mid": 1},
              {"identifier": identifier, "mid": 1})
    assert info.value.code == "invalid_value"
    assert info.value.message.endswith(message)
    assert info.value.contexts[0].startswith(f"quote identifier '{identifier}' (")


def test_quote_store_dataframe(quotes):
    pandas = pytest.importorskip("pandas")
    frame = quotes.to_dataframe()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == ["identifier", "mid", "bid", "ask"]
    assert list(frame["identifier"]) == ["ZeroRate_EUR_ESTR_5Y", "ois_USD_SOFR_1Y", "swap_USD_SOFR_5Y"]
    assert frame["mid"].iloc[2] == 0.04
    assert frame["mid"].isna().tolist() == [True, False, False]
    assert frame["ask"].isna().tolist() == [True, True, False]
    empty = store().to_dataframe()
    assert list(empty.columns) == ["identifier", "mid", "bid", "ask"]
    assert len(empty) == 0


def test_dataframe_without_pandas(quotes, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(marivel.MarivelError) as info:
        quotes.to_dataframe()
    assert info.value.code == "not_found"
    assert info.value.message == "Not found error: pandas is required for DataFrame results (pip install pandas)"


# ---- FixingStore ----

def test_fixing_store_add_read_replace():
    f = marivel.FixingStore()
    assert repr(f) == "FixingStore(...)"
    assert f.add("SOFR", "2024-01-02", 0.053) is None
    f.add("SOFR", datetime.date(2024, 1, 3), 0.054)
    f.add("SOFR", "2024-01-02", 5)  # replaces, ints read as floats
    assert f.fixing("SOFR", "2024-01-02") == 5.0
    assert f.fixing({"SOFR": None}, "2024-01-03") == 0.054
    f.add({"Equity": "abc"}, "2024-01-02", 10.0)
    assert f.fixing({"Equity": "abc"}, "2024-01-02") == 10.0
    assert f.fixing(marivel.MarketIndex.SOFR, "2024-01-03") == 0.054
    f.add("SOFR", marivel.Date(2024, 1, 4), 0.055)
    assert f.fixing("SOFR", datetime.date(2024, 1, 4)) == 0.055
    assert repr(f) == "FixingStore(...)"


@pytest.mark.parametrize(
    "index, date, message",
    [
        ("SOFR", "2024-01-05", "Not found error: Fixings of index SOFR for date 2024-01-05 not found in fixings data."),
        ("ESTR", "2024-01-02", "Not found error: Index ESTR not found in fixings data."),
        ({"Equity": "ABC"}, "2024-01-02", "Not found error: Index EQ:ABC not found in fixings data."),
    ],
)
def test_fixing_lookup_errors(index, date, message):
    f = marivel.FixingStore.from_dict({"values": {"SOFR": {"2024-01-02": 0.05, "2024-01-04": 0.06}}})
    f.add({"Equity": "abc"}, "2024-01-02", 1.0)
    with pytest.raises(marivel.MarivelError) as info:
        f.fixing(index, date)
    assert info.value.code == "not_found"
    assert info.value.message == message
    assert info.value.operation == "FixingStore.fixing"


def test_fixing_store_argument_errors():
    f = marivel.FixingStore()
    with pytest.raises(marivel.MarivelTypeError):
        f.add("SOFR", "2024-01-02", "high")
    with pytest.raises(marivel.MarivelError):
        f.add("SOFR", "02/01/2024", 1.0)
    with pytest.raises(marivel.MarivelError):
        f.add(3.5, "2024-01-02", 1.0)
    with pytest.raises(marivel.MarivelError):
        f.fixing("SOFR", "2024-01-02")  # nothing was added by the failed calls


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_fixing_store_refuses_values_that_are_not_finite(bad):
    # A stored NaN or infinity would value a running trade to NaN or -inf without an error: refused where it
    # enters, as the FX store refuses such a rate, naming the index and the date.
    f = marivel.FixingStore()
    f.add("ESTR", "2025-01-02", 0.0291)
    with pytest.raises(marivel.MarivelValueError) as info:
        f.add("ESTR", "2025-01-02", bad)
    assert info.value.code == "invalid_value" and info.value.operation == "FixingStore.add"
    assert "ESTR" in info.value.message and "2025-01-02" in info.value.message
    assert f.fixing("ESTR", "2025-01-02") == 0.0291  # unchanged
    values = {"SOFR": {"2025-01-02": 0.043}, "ESTR": {"2025-01-02": 0.029, "2025-01-06": bad}}
    with pytest.raises(marivel.MarivelValueError) as info:
        marivel.FixingStore.from_dict({"values": values})
    assert info.value.code == "invalid_value" and info.value.operation == "FixingStore.from_dict"
    assert "ESTR" in info.value.message and "2025-01-06" in info.value.message
    with pytest.raises(marivel.MarivelValueError) as fx:
        marivel.FxStore().add("EUR", "USD", bad)
    assert type(fx.value) is type(info.value) and fx.value.code == info.value.code
    # zero and negative rates are fixings like any other
    f.add("ESTR", "2025-01-03", 0.0)
    f.add("ESTR", "2025-01-06", -0.004)
    assert f.fixing("ESTR", "2025-01-06") == -0.004


def test_fixing_store_from_dict():
    f = marivel.FixingStore.from_dict({"values": {"SOFR": {"2024-01-03": 2.0, "2024-01-02": 1.0}}, "other": 1})
    assert f.fixing("SOFR", "2024-01-03") == 2.0
    empty = marivel.FixingStore.from_dict({"values": {}})
    with pytest.raises(marivel.MarivelError) as info:
        empty.fixing("SOFR", "2024-01-02")
    assert info.value.message == "Not found error: Index SOFR not found in fixings data."
    for bad, path in [({}, "."), ({"values": {"SOFR": {"2024-01-02": "x"}}}, "values.SOFR.2024-01-02")]:
        with pytest.raises(marivel.MarivelValueError) as info:
            marivel.FixingStore.from_dict(bad)
        assert info.value.code == "deserialization"
        assert same_path(info.value.path, path)
        assert "invalid fixings: " in info.value.message

    @dataclasses.dataclass
    class Form:
        values: dict

    assert marivel.FixingStore.from_dict(Form({"SOFR": {"2024-01-02": 1.5}})).fixing("SOFR", "2024-01-02") == 1.5


def test_fixing_store_dataframe():
    pytest.importorskip("pandas")
    f = marivel.FixingStore()
    f.add("SOFR", "2024-01-03", 0.054)
    f.add("SOFR", "2024-01-02", 0.053)
    frame = f.to_dataframe("SOFR")
    assert list(frame.columns) == ["date", "value"]
    assert list(frame["date"]) == ["2024-01-02", "2024-01-03"]
    assert all(isinstance(d, str) for d in frame["date"])
    assert list(frame["value"]) == [0.053, 0.054]
    with pytest.raises(marivel.MarivelError) as info:
        f.to_dataframe("ESTR")
    assert info.value.message == "Not found error: Index ESTR not found in fixings data."


# ---- FxStore ----

def test_fx_rates_direct_inverse_and_chained():
    fx = marivel.FxStore()
    assert repr(fx) == "FxStore(...)"
    assert fx.rate("USD", "usd") == 1.0
    assert fx.add("USD", "EUR", 0.9) is None
    assert fx.rate("EUR", "USD") == pytest.approx(1 / 0.9, rel=1e-15)
    fx.add("EUR", "GBP", 0.85)
    assert fx.rate("USD", "GBP") == pytest.approx(0.9 * 0.85, rel=1e-15)
    assert fx.rate("gbp", "usd") == pytest.approx(1 / 0.85 / 0.9, rel=1e-15)
    # Library members and codes in any ASCII case name the same currencies.
    assert fx.rate(marivel.Currency.EUR, "usd") == pytest.approx(1 / 0.9, rel=1e-15)
    # Both directions may be stored when they agree; each answers itself.
    fx.add("EUR", "USD", 1.1111)
    assert fx.rate("USD", "EUR") == 0.9
    assert fx.rate("EUR", "USD") == 1.1111


CONTRADICTION = ("FX rate of USD/EUR 0.8 contradicts the stored EUR/USD 1.1, whose inverse is 0.9090909090909091: a "
                 "rate and its inverse agree to the rounding of a quote (0.0001 relative); store one direction, the "
                 "other is answered as its inverse")


@pytest.mark.parametrize("inverse, kept", [
    (0.8, False),                       # the rate would depend on the direction asked: 1.1 or 1.25
    (1 / 1.1, True),                    # the inverse itself
    (0.90909, True),                    # a quote of it, rounded to five digits
    ((1 + 0.9e-4) / 1.1, True),         # within a hundredth of a percent
    ((1 + 1.1e-4) / 1.1, False),        # beyond it
    ((1 - 1.1e-4) / 1.1, False),
])
def test_the_fx_store_refuses_an_inverse_stored_with_another_rate(inverse, kept):
    added = marivel.FxStore()
    added.add("EUR", "USD", 1.1)
    records = [{"base": "EUR", "quote": "USD", "rate": 1.1}, {"base": "USD", "quote": "EUR", "rate": inverse}]
    ways = [lambda: added.add("USD", "EUR", inverse), lambda: marivel.FxStore.from_dict(records)]
    if kept:
        assert added.add("USD", "EUR", inverse) is None
        assert added.rate("USD", "EUR") == inverse and added.rate("EUR", "USD") == 1.1
        assert marivel.FxStore.from_dict(records).rate("USD", "EUR") == inverse
        return
    for way in ways:
        with pytest.raises(marivel.MarivelValueError) as info:
            way()
        assert info.value.code == "invalid_value"
        assert "FX rate of USD/EUR " in info.value.message and "contradicts the stored EUR/USD 1.1" in info.value.message
    if inverse == 0.8:
        assert info.value.message == "Invalid value error: " + CONTRADICTION
    # the refused rate is not stored: USD/EUR is still the inverse of EUR/USD
    assert added.rate("USD", "EUR") == pytest.approx(1 / 1.1, rel=1e-15)
    # nor is a new EUR/USD that contradicts a stored USD/EUR
    other = marivel.FxStore.from_dict([{"base": "USD", "quote": "EUR", "rate": 0.9}])
    with pytest.raises(marivel.MarivelValueError, match="FX rate of EUR/USD 1.2 contradicts the stored USD/EUR 0.9"):
        other.add("EUR", "USD", 1.2)


def test_fx_rate_without_a_path():
    fx = marivel.FxStore.from_dict([{"base": "EUR", "quote": "USD", "rate": 1.1}, {"base": "GBP", "quote": "CHF", "rate": 1.2}])
    with pytest.raises(marivel.MarivelError) as info:
        fx.rate("JPY", "GBP")
    assert info.value.code == "not_found"
    assert info.value.message == "Not found error: No exchange rate path between JPY and GBP"
    assert info.value.operation == "FxStore.rate"


@pytest.mark.parametrize("rate", [0.0, -1.0, float("nan"), float("inf")])
def test_fx_rates_that_are_not_finite_and_positive_are_refused(rate):
    fx = marivel.FxStore()
    with pytest.raises(marivel.MarivelValueError) as info:
        fx.add("EUR", "USD", rate)
    assert info.value.code == "invalid_value"
    assert "EUR/USD must be a finite positive number" in info.value.message
    with pytest.raises(marivel.MarivelError):
        fx.rate("EUR", "USD")  # nothing stored
    with pytest.raises(marivel.MarivelValueError):
        marivel.FxStore.from_dict([{"base": "EUR", "quote": "USD", "rate": rate}])


def test_fx_store_from_dict():
    @dataclasses.dataclass
    class Rec:
        base: str
        quote: str
        rate: float

    fx = marivel.FxStore.from_dict(({"base": "CLP", "quote": "USD", "rate": 0.00111},
                                    Rec("EUR", "USD", 1.1), {"base": "EUR", "quote": "USD", "rate": 1.3}))
    assert fx.rate("CLP", "USD") == 0.00111
    assert fx.rate("EUR", "USD") == 1.3  # the later record of a pair wins
    for bad, path, reason in [
        ([{"base": "EUR", "rate": 1.0}], "[0]", "missing field `quote`"),
        ([{"rate": 1.0}], "[0]", "missing field `base`"),
        ([{"base": "eur", "quote": "USD", "rate": 1.0}], "[0].base", None),
    ]:
        with pytest.raises(marivel.MarivelValueError) as info:
            marivel.FxStore.from_dict(bad)
        assert info.value.code == "deserialization"
        assert same_path(info.value.path, path)
        assert "invalid fx rates: " in info.value.message
        if reason:
            assert info.value.message.endswith(reason)


def test_fx_argument_errors():
    fx = marivel.FxStore()
    with pytest.raises(marivel.MarivelTypeError):
        fx.add("EUR", "USD", "1.1")
    with pytest.raises(marivel.MarivelError):
        fx.add("EUR", "XXX", 1.1)
    with pytest.raises(marivel.MarivelTypeError):
        fx.rate(1, "USD")


# ---- dict forms of quotes, read from Python values (the road snapshots take) ----

probe = getattr(marivel, "_market_probe", None)
needs_probe = pytest.mark.skipif(probe is None, reason="test hooks are built into test builds only")

DETAIL_KEYS = (
    "identifier instrument market_index option_strategy bond_calibration_strategy fx_forward_calibration_strategy "
    "vol_type rate price coupon_rate pay_currency receive_currency strike maturity tenor vol_shift currency "
    "secondary_market_index option_expiry contract_code index_tenor pay_leg_frequency receive_leg_frequency "
    "settlement_days fixed_day_counter day_counter floating_day_counter pay_day_counter receive_day_counter "
    "yield_day_counter compounding frequency").split()
INSTRUMENTS = (
    "DiscountFactor ZeroRate FixedRateDeposit FixedRateBond BasisSwap OIS Swap EquityCall EquityPut FxCall FxPut "
    "FixFloatCrossCurrencySwap FloatFloatCrossCurrencySwap FxForward Future ConvexityAdjustment CapletFloorlet "
    "EuropeanSwaption CapFloor Cds").split()
SWAP = {"identifier": "anything at all", "instrument": "Swap"}


def backquoted(names):
    return "one of " + ", ".join(f"`{n}`" for n in names)


class Repeating(collections.abc.Mapping):
    """A mapping that yields its keys as given, repeats included."""

    def __init__(self, *items):
        self._items = items

    def __getitem__(self, key):
        return next(v for k, v in self._items if k == key)

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        return len(self._items)


def quote(details=SWAP, levels=None):
    return {"details": details, "levels": {} if levels is None else levels}


@needs_probe
def test_quote_details_written_in_field_order_with_late_keys_only_when_set():
    plain = probe.quote(quote())
    assert list(plain["details"]) == DETAIL_KEYS[:23]
    assert [k for k, v in plain["details"].items() if v is not None] == ["identifier", "instrument"]
    assert plain["levels"] == {"mid": None, "bid": None, "ask": None}
    full = probe.quote(quote(dict(SWAP, frequency="Quarterly", settlement_days=2, day_counter="Actual360",
                                  strike={"Relative": 0.1}, market_index={"Equity": "A"}, maturity="2030-01-02",
                                  tenor="5Y", option_strategy={"Butterfly": 5})))
    d = full["details"]
    assert list(d)[23:] == ["settlement_days", "day_counter", "frequency"]
    assert d["settlement_days"] == 2 and type(d["settlement_days"]) is int
    assert (d["strike"], d["market_index"], d["maturity"], d["tenor"], d["option_strategy"]) == (
        {"Relative": 0.1}, {"Equity": "A"}, "2030-01-02", "5Y", "Butterfly")
    # Null and a missing key read alike: the writer then leaves the late key out.
    assert "settlement_days" not in probe.quote(quote(dict(SWAP, settlement_days=None)))["details"]


@needs_probe
def test_quote_levels_keep_nan_in_python_and_become_none_in_json():
    nan_mid = quote(levels={"mid": float("nan"), "bid": 1, "spread": 2})
    levels = probe.quote(nan_mid)["levels"]
    assert math.isnan(levels["mid"]) and levels["bid"] == 1.0 and levels["ask"] is None
    as_json = probe.quote_json(nan_mid)
    assert list(as_json) == ["details", "levels"]
    assert as_json["levels"] == {"ask": None, "bid": 1.0, "mid": None}
    assert list(as_json["details"])[:3] == ["bond_calibration_strategy", "contract_code", "coupon_rate"]
    # Reading that JSON-made dict back gives no mid at all.
    assert probe.quote(as_json)["levels"]["mid"] is None


@needs_probe
def test_quote_details_enumerations_and_records_read_leniently_where_allowed():
    @dataclasses.dataclass
    class Levels:
        mid: float = None
        bid: float = None
        ask: float = None

    read = probe.quote(quote(dict(SWAP, instrument={"OIS": [1, 2]}), Levels(1.5)))
    assert read["details"]["instrument"] == "OIS"  # the value of a one-entry enum mapping is ignored
    assert read["levels"] == {"mid": 1.5, "bid": None, "ask": None}
    # Details are not checked against their identifier.
    odd = probe.quote(quote({"identifier": "ois_USD_SOFR_5Y", "instrument": "Cds"}))
    assert odd["details"]["instrument"] == "Cds"


@needs_probe
@pytest.mark.parametrize(
    "value, path, reason",
    [
        (quote({"identifier": "x", "instrument": "swap"}), "details.instrument",
         "unknown variant `swap`, expected " + backquoted(INSTRUMENTS)),
        (quote({"identifier": "x"}), "details", "missing field `instrument`"),
        (quote({}), "details", "missing field `identifier`"),
        (quote(dict(SWAP, extra=1)), "details", "unknown field `extra`, expected " + backquoted(DETAIL_KEYS)),
        (quote(dict(SWAP, bond_calibration_strategy="Anchor")), "details.bond_calibration_strategy",
         "unknown variant `Anchor`, expected `AnchorPrice` or `AnchorYield`"),
        (quote(dict(SWAP, instrument=3)), "details.instrument", "expected either a str or dict for enum"),
        (quote(dict(SWAP, instrument=None)), "details.instrument", "expected either a str or dict for enum"),
        (quote(dict(SWAP, instrument={"Swap": 1, "OIS": 2})), "details.instrument",
         "expected tagged enum dict to have exactly 1 key"),
        (quote(dict(SWAP, instrument={1: None})), "details.instrument", "dict keys must have type str"),
        (quote({"identifier": "x", "instrument": "Swap", 1: 2}), "details", "dict keys must have type str"),
        (quote(Repeating(("identifier", "x"), ("identifier", "y"), ("instrument", "Swap"))), "details",
         "duplicate field `identifier`"),
        (quote(dict(SWAP, settlement_days=2 ** 31)), "details.settlement_days", None),
        (quote(dict(SWAP, settlement_days=2.0)), "details.settlement_days", None),
        (quote(dict(SWAP, identifier=5)), "details.identifier", None),
        (quote(levels={"mid": "1"}), "levels.mid", None),
        ({"details": SWAP}, ".", "missing field `levels`"),
        ({"levels": {}}, ".", "missing field `details`"),
    ],
)
def test_quote_dict_form_reader_failures(value, path, reason):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.quote(value)
    assert info.value.code == "deserialization"
    assert same_path(info.value.path, path)
    assert "invalid quote: " in info.value.message
    if reason:
        assert info.value.message.endswith(reason)


@needs_probe
def test_stored_quote_store_form_uses_the_identifier_inside_each_quote():
    # Details as a store writes them, which are what the identifier says.
    swap = {"identifier": "Swap_USD_SOFR_5Y", "instrument": "Swap", "market_index": "SOFR", "tenor": "5Y",
            "currency": "USD"}
    stored = probe.quote_store({"reference_date": marivel.Date(2025, 1, 2),
                                "quotes": {"Swap_USD_SOFR_5Y": quote(swap, {"mid": 1})}})
    assert list(stored) == ["reference_date", "quotes"]
    assert stored["reference_date"] == "2025-01-02"
    assert list(stored["quotes"]) == ["Swap_USD_SOFR_5Y"]
    assert stored["quotes"]["Swap_USD_SOFR_5Y"]["levels"]["mid"] == 1.0
    assert probe.quote_store({"reference_date": REF, "quotes": {}}) == {"reference_date": REF, "quotes": {}}
    for form, reason in [
        ({"reference_date": REF, "quotes": {"Swap_USD_SOFR_5Y": quote(swap),
                                            "swap_usd_sofr_5y": quote(dict(swap, identifier="swap_usd_sofr_5y"))}},
         "duplicate quote identifier (case insensitive): swap_usd_sofr_5y (Swap_USD_SOFR_5Y and swap_usd_sofr_5y: "
         "keep one)"),
        ({"reference_date": REF, "quotes": {"a": quote(swap)}},
         'quote key "a" is not its quote\'s identifier "Swap_USD_SOFR_5Y": a quote is kept under its own identifier'),
        ({"reference_date": REF, "quotes": {"Swap_USD_SOFR_5Y": quote(dict(swap, tenor="7Y"))}},
         "quote Swap_USD_SOFR_5Y: details field `tenor` is \"7Y\" but the identifier gives \"5Y\""),
        ({"reference_date": REF, "quotes": {"Swap_A_B_C": quote(dict(SWAP, identifier="Swap_A_B_C"))}},
         "quote Swap_A_B_C: its identifier cannot be read: Invalid value error: Invalid currency: A"),
        ({"quotes": {}}, "missing field `reference_date`"),
        ({}, "missing field `reference_date`"),
        ({"reference_date": REF}, "missing field `quotes`"),
    ]:
        with pytest.raises(marivel.MarivelValueError) as info:
            probe.quote_store(form)
        assert info.value.code == "deserialization"
        assert info.value.message.endswith(reason)


@needs_probe
@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ({}, "averaging: Compound, lookback_days: 0, lockout_days: 0, observation_shift: false, "
             "compound_spread_daily: false"),
        ({"lookback_days": 2, "unknown": 1}, "averaging: Compound, lookback_days: 2, lockout_days: 0"),
        ({"averaging": {"Simple": None}, "lockout_days": 5, "observation_shift": True},
         "averaging: Simple, lookback_days: 0, lockout_days: 5, observation_shift: true"),
        ({"averaging": "Simple", "compound_spread_daily": True}, "compound_spread_daily: true"),
    ],
)
def test_overnight_coupon_conventions_read_from_python(value, expected):
    got = probe.overnight_coupon_conventions(value)
    if expected is None:
        assert got is None
    else:
        assert got.startswith("OvernightCouponConventions { ")
        assert expected in got


@needs_probe
def test_overnight_coupon_conventions_from_a_dataclass_and_their_failures():
    @dataclasses.dataclass
    class Conventions:
        averaging: str = "Simple"
        lookback_days: int = 3

    assert "averaging: Simple, lookback_days: 3" in probe.overnight_coupon_conventions(Conventions())
    for value, path, reason in [
        ({"averaging": "simple"}, "averaging", "unknown variant `simple`, expected `Compound` or `Simple`"),
        (Repeating(("lookback_days", 1), ("lookback_days", 2)), ".", "duplicate field `lookback_days`"),
        ({"lockout_days": -1}, "lockout_days", None),
        ({"lookback_days": 2 ** 31}, "lookback_days", None),
    ]:
        with pytest.raises(marivel.MarivelValueError) as info:
            probe.overnight_coupon_conventions(value)
        assert info.value.code == "deserialization"
        assert same_path(info.value.path, path)
        if reason:
            assert info.value.message.endswith(reason)
