"""Reading dict forms, writing them back, argument extraction and DataFrame results, driven through the
private conversion probe on small records (a Book of Legs with a Strike union and a Colour enumeration)."""
import collections
import collections.abc
import dataclasses
import datetime
import math
import sys
import types

import pytest

import marivel


class Colour:
    """Stands in for a library enumeration member: str() gives its name."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name


@pytest.fixture
def probe():
    probe = getattr(marivel, "_conversion_probe", None)
    if probe is None:
        pytest.fail("marivel was built without test hooks; build with -DMARIVEL_BUILD_TESTS=ON")
    probe.bind_colour(Colour)
    return probe


def reader_cause(exc):
    """The reader's own error behind a deserialization error (one level deeper when a path was attached)."""
    cause = exc.__cause__
    while isinstance(cause, marivel.MarivelError):
        cause = cause.__cause__
    return cause


LEG = {"name": "a", "rate": 0.01}


def test_reads_every_shape_and_writes_in_field_order(probe):
    book = {
        "extra": {"k": [1, None, "s", 1.5, True]},
        "pair": ("p", 2),
        "strike": {"Relative": 0.01},
        "by_colour": {Colour("DarkBlue"): 2},
        "weights": {"x": 1},
        "legs": [{"flag": [], "colour": Colour("Green"), "tenor": "1Y6M", "start": "2024-01-31", "rate": 0.01,
                  "name": "a"}],
    }
    out = probe.read_book(book)
    assert list(out) == ["legs", "weights", "by_colour", "strike", "pair", "extra"]
    assert list(out["legs"][0]) == ["name", "rate", "start", "tenor", "count", "colour", "flag"]
    assert out == {
        "legs": [{"name": "a", "rate": 0.01, "start": "2024-01-31", "tenor": "18M", "count": 1,
                  "colour": "Green", "flag": False}],
        "weights": {"x": 1.0},
        "by_colour": {"DarkBlue": 2.0},
        "strike": {"Relative": 0.01},
        "pair": ("p", 2.0),  # data of several unnamed items is a tuple in a Python dict
        "extra": {"k": [1, None, "s", 1.5, True]},
    }
    assert type(out["pair"]) is tuple and type(out["legs"]) is list
    # Reading what was written gives it back.
    assert probe.read_book(out) == out


@dataclasses.dataclass
class LegData:
    name: str
    rate: float
    colour: object = "Red"


class LegMapping(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@dataclasses.dataclass
class LegDataMapping(collections.abc.Mapping):
    """A dataclass that is a mapping too, whose items disagree with its fields."""
    name: str
    rate: float

    def __getitem__(self, key):
        return {"name": "from items", "rate": 9.0}[key]

    def __iter__(self):
        return iter(["name", "rate"])

    def __len__(self):
        return 2


def test_a_dataclass_is_read_by_its_fields_even_as_a_mapping(probe):
    out = probe.read_book({"legs": [LegDataMapping("a", 0.5)]})
    assert out["legs"][0]["name"] == "a" and out["legs"][0]["rate"] == 0.5


class ListItemsMapping(LegMapping):
    """A mapping whose items() gives lists rather than (key, value) tuples."""

    def items(self):
        return [list(pair) for pair in self._items.items()]


@pytest.mark.parametrize("book,path", [
    ({"legs": [], "strike": ListItemsMapping(Atm=None)}, "strike"),
    ({"legs": [], "extra": ListItemsMapping(a=1)}, "extra"),
    ({"legs": [], "weights": ListItemsMapping(a=1)}, "weights"),
    ({"legs": [ListItemsMapping(name="a", rate=1.0)]}, "legs[0]"),
])
def test_mapping_items_that_are_not_pairs_are_refused(probe, book, path):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.read_book(book)
    assert info.value.path == path
    assert info.value.message == "Deserialization error: invalid book: ValueError: mapping items must be (key, value) pairs"


def test_dataclass_mapping_and_dict_read_alike(probe):
    as_dict = probe.read_book({"legs": [{"name": "a", "rate": 0.5, "colour": "DarkBlue"}]})
    as_dataclass = probe.read_book({"legs": [LegData("a", 0.5, "DarkBlue")]})
    as_mapping = probe.read_book({"legs": [LegMapping(name="a", rate=0.5, colour="DarkBlue")]})
    as_ordered = probe.read_book(collections.OrderedDict(legs=(dict(name="a", rate=0.5, colour="DarkBlue"),)))
    assert as_dict == as_dataclass == as_mapping == as_ordered


def test_lenient_python_forms(probe):
    # Truth value for booleans, ints for floats, a set for a list, a unit variant's mapping value ignored.
    out = probe.read_book({"legs": [dict(LEG, flag="yes", rate=1)], "strike": {"Atm": 3}})
    assert out["legs"][0]["flag"] is True and out["legs"][0]["rate"] == 1.0
    assert out["strike"] == "Atm"
    assert probe.read_book({"legs": [], "pair": ["p", 1]})["pair"] == ("p", 1.0)
    assert probe.book_to_dict({"legs": [], "pair": ("p", 1)})["pair"] == ["p", 1.0]  # through JSON: a list
    assert probe.read_book({"legs": [], "extra": {"s": {1}}})["extra"] == {"s": [1]}


def test_free_form_values_keep_numbers_that_are_not_finite(probe):
    extra = {"n": math.nan, "i": [math.inf, -math.inf], "x": 1.5}
    for written in (probe.read_book({"legs": [], "extra": extra})["extra"],
                    probe.book_to_dict({"legs": [], "extra": extra})["extra"]):
        assert math.isnan(written.pop("n"))
        assert written == {"i": [math.inf, -math.inf], "x": 1.5}


ERRORS = [
    # input, reader message, path, actual, cause type
    ([], "unexpected type: 'list' object is not an instance of 'Mapping'", None, "list", TypeError),
    (None, "unexpected type: 'None' is not an instance of 'Mapping'", None, "NoneType", TypeError),
    ({"legs": [dict(LEG, tenor=None)]}, "unexpected type: 'None' is not an instance of 'str'", "legs[0].tenor",
     "NoneType", TypeError),
    ({"legs": [LEG, {"name": "b"}]}, "missing field `rate`", "legs[1]", "dict", Exception),
    ({"legs": [dict(LEG, rate="x")]}, "must be real number, not str", "legs[0].rate", "str", TypeError),
    ({"legs": [], "strike": {"Relative": "x"}}, "must be real number, not str", "strike.Relative", "str", TypeError),
    ({"legs": [], "strike": "Relative"}, "invalid type: unit variant, expected newtype variant", "strike", "str",
     Exception),
    ({"legs": [], "strike": "ATM"}, "unknown variant `ATM`, expected one of `Absolute`, `Atm`, `Relative`",
     "strike", "str", Exception),
    ({"legs": [], "strike": {"Atm": 1, "Relative": 2}}, "expected tagged enum dict to have exactly 1 key",
     "strike", "dict", ValueError),
    ({"legs": [], "strike": 5}, "expected either a str or dict for enum", "strike", "int", TypeError),
    ({"legs": [], "strike": {1: 2}}, "dict keys must have type str", "strike", "dict", TypeError),
    ({"legs": [], "bogus": 1},
     "unknown field `bogus`, expected one of `legs`, `weights`, `by_colour`, `strike`, `pair`, `extra`",
     None, "dict", Exception),
    ({"legs": [{1: 2}]}, "dict keys must have type str", "legs[0]", "dict", TypeError),
    ({"legs": [dict(LEG, colour="green")]}, "unknown variant `green`, expected one of `Red`, `Green`, `DarkBlue`",
     "legs[0].colour", "str", Exception),
    ({"legs": [dict(LEG, start="2024-02-30")]},
     "'2024-02-30' is not a date (February 2024 has 29 days): Date parsing error: input is out of range",
     "legs[0].start", "str", Exception),
    ({"legs": [dict(LEG, start=datetime.date(2024, 1, 2))]},
     "unexpected type: 'date' object is not an instance of 'str'", "legs[0].start", "date", TypeError),
    ({"legs": [dict(LEG, tenor=5)]}, "unexpected type: 'int' object is not an instance of 'str'",
     "legs[0].tenor", "int", TypeError),
    ({"legs": [dict(LEG, count=-1)]}, "out of range integral type conversion attempted", "legs[0].count", "int",
     OverflowError),
    ({"legs": [dict(LEG, count=2**40)]}, "out of range integral type conversion attempted", "legs[0].count", "int",
     OverflowError),
    ({"legs": [dict(LEG, count=2.5)]}, "'float' object cannot be interpreted as an integer", "legs[0].count",
     "float", TypeError),
    ({"legs": [], "pair": ("a",)}, "expected sequence of length 2, got 1", "pair", "list", ValueError),
    ({"legs": "abc"}, "unexpected type: 'str' object is not an instance of 'Sequence'", "legs", "str", TypeError),
    ({"legs": [], "extra": {1: 2}}, "dict keys must have type str", "extra", "dict", TypeError),
        # a set cannot be indexed, so the value at the path is not found
    ({"legs": [], "extra": {Colour("Red")}}, "unsupported type Colour", "extra[0]", None, TypeError),
    ({"legs": [], "by_colour": {"Purple": 1}}, "unknown variant `Purple`, expected one of `Red`, `Green`, `DarkBlue`",
     "by_colour", "dict", Exception),
    ({"legs": None}, "unexpected type: 'None' is not an instance of 'Sequence'", "legs", "NoneType",
     TypeError),
]


@pytest.mark.parametrize("value,reader_text,path,actual,cause_type", ERRORS)
def test_read_failures_name_label_path_and_type_found(probe, value, reader_text, path, actual, cause_type):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.read_book(value)
    exc = info.value
    assert exc.code == "deserialization" and exc.native_type == "DeserializationErr"
    # The reader's own text stands alone; an exception of another type keeps its name in front.
    named = "" if cause_type is Exception else f"{cause_type.__qualname__}: "
    # The reader's text stays innermost; where the road knows the form taken, the field and that form come first.
    assert exc.message.endswith(f"Deserialization error: invalid book: {named}{reader_text}"), exc.message
    assert exc.path == (path or ".")
    assert exc.actual == actual
    cause = reader_cause(exc)
    assert type(cause) is cause_type and str(cause) == reader_text


def test_python_errors_met_while_reading_are_passed_on(probe):
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no float here")

    with pytest.raises(marivel.MarivelValueError) as info:
        probe.read_book({"legs": [dict(LEG, rate=Bad())]})
    assert type(reader_cause(info.value)) is ZeroDivisionError
    assert info.value.message == "Deserialization error: invalid book: ZeroDivisionError: no float here"


def test_normalisation(probe):
    value = {Colour("Red"): (Colour("Green"), [Colour("DarkBlue")]), "s": {1, 2}, "d": datetime.date(2024, 1, 2)}
    out = probe.normalize(value)
    assert out == {"Red": ["Green", ["DarkBlue"]], "s": {1, 2}, "d": datetime.date(2024, 1, 2)}
    assert out["s"] is value["s"] and out["d"] is value["d"]  # leaves are shared, sets are not visited
    assert isinstance(value[next(iter(value))], tuple)  # the input is left as it was
    members = {Colour("Red")}
    assert probe.normalize([members])[0] is members
    # A dict keyed by members reads like the same dict keyed by their names.
    assert probe.read_book({"legs": [], "by_colour": {Colour("Red"): 1}}) == \
        probe.read_book({"legs": [], "by_colour": {"Red": 1}})


NOT_NORMALISED = ["SwaptionType.Payer", "UnitedStatesMarket.Nyse", "BrazilMarket.Exchange", "AustraliaMarket.ASX",
                  "CanadaMarket.TSX", "NewZealandMarket.Wellington", "SouthKoreaMarket.KRX", "ChinaMarket.SSE",
                  "JointCalendarRule.JoinHolidays"]
NORMALISED = ["Level.Bid", "Interpolator.CubicSpline", "Currency.JPY", "Side.PayShort", "Compounding.Continuous",
              "Frequency.Monthly", "DayCounter.Actual365", "TimeUnit.Weeks", "BusinessDayConvention.Preceding",
              "DateGenerationRule.Forward", "Request.Cashflows", "VolatilityType.Normal", "SmileType.Delta",
              "ScenarioType.Absolute", "OptionType.Put", "CapFloorType.Floor", "CapletFloorletType.Caplet",
              "PaymentStructure.Bullet"]


def member(path):
    cls, name = path.split(".")
    return getattr(getattr(marivel, cls), name)


@pytest.mark.parametrize("path", NORMALISED)
def test_enumeration_members_become_their_names(probe, path):
    assert probe.normalize({member(path): [member(path)]}) == {path.split(".")[1]: [path.split(".")[1]]}


@pytest.mark.parametrize("path", NOT_NORMALISED)
def test_members_no_dict_form_reads_stay_objects(probe, path):
    out = probe.normalize([member(path)])
    assert out[0] is member(path)


def test_normalisation_failure_names_the_reader(probe):
    class Broken(Colour):
        def __str__(self):
            raise RuntimeError("cannot name")

    with pytest.raises(marivel.MarivelError) as info:
        probe.read_book({"legs": [dict(LEG, colour=Broken("Red"))]})
    assert info.value.operation == "book"


def test_to_dict_sorts_keys_and_keeps_non_finite_numbers(probe):
    d = probe.config_to_dict("n", "c", "b", float("nan"))
    assert list(d) == ["base", "curve", "level", "name"]
    assert math.isnan(d.pop("level")) and d == {"base": "b", "curve": "c", "name": "n"}
    assert probe.config_to_dict("n", "c", "b", -math.inf)["level"] == -math.inf
    assert probe.config_to_dict("n", "c", "b", 0.25)["level"] == 0.25
    # Field order on the direct road, sorted through the JSON value.
    book = {"legs": [dict(LEG, rate=math.nan)]}
    direct = probe.read_book(book)
    assert math.isnan(direct["legs"][0]["rate"])
    sorted_form = probe.book_to_dict(book)
    assert list(sorted_form) == sorted(sorted_form)
    assert list(sorted_form["legs"][0]) == sorted(sorted_form["legs"][0])
    assert math.isnan(sorted_form["legs"][0]["rate"])


def test_to_dict_of_a_variant_without_data(probe):
    assert probe.strike_to_dict("Atm") == {"Atm": None}
    assert probe.strike_to_dict({"Absolute": 0.05}) == {"Absolute": 0.05}


class Shown:
    def __init__(self, d):
        self.d = d

    def to_dict(self):
        return self.d


class Swap(Shown):
    pass


REPRS = [
    (Shown({"b": 1, "a": "x"}), "Shown(b=1, a='x')"),
    (Shown({"Shown": {"k": 1, "s": "v"}}), "Shown(k=1, s='v')"),
    (Shown({"Other": {"k": 1}}), "Shown(Other={'k': 1})"),
    (Shown({"Shown": 3}), "Shown(Shown=3)"),
    (Shown({"Atm": None}), "Shown(Atm=None)"),
    (Shown({}), "Shown()"),
    (Swap({"Swap": {"l": [1, 2]}}), "Swap(l=[1, 2])"),
]


@pytest.mark.parametrize("obj,text", REPRS)
def test_class_repr(probe, obj, text):
    assert probe.class_repr(obj) == text


def test_class_repr_needs_a_dict(probe):
    with pytest.raises(TypeError) as info:
        probe.class_repr(Shown([1]))
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    with pytest.raises(AttributeError):
        probe.class_repr(object())


def test_expect_dict(probe):
    d = {"a": 1}
    assert probe.expect_dict(d, "Swap.from_dict") is d
    od = collections.OrderedDict(a=1)
    assert probe.expect_dict(od, "Swap.from_dict") is od
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.expect_dict(types.MappingProxyType(d), "Swap.from_dict")
    exc = info.value
    assert exc.code == "invalid_type" and exc.expected == "dict" and exc.actual == "mappingproxy"
    assert exc.operation == "Swap.from_dict" and exc.path is None
    assert exc.message == "Invalid type error: expected dict, got mappingproxy"
    cause = exc.__cause__
    while isinstance(cause, marivel.MarivelError):
        cause = cause.__cause__
    assert type(cause) is TypeError and str(cause) == "'mappingproxy' object is not an instance of 'dict'"


@pytest.mark.parametrize("existing,path", [("[0]", "coupons[3][0]"), (None, "coupons[3]"), ("rate", "coupons[3].rate")])
def test_at_path(probe, hooks, existing, path):
    error = hooks.invalid_type(1.5, "coupon", existing)
    placed = probe.at_path("Loan.coupons[3]", error)
    assert placed.operation == "Loan" and placed.path == path
    assert placed.code == "invalid_type"


def test_at_path_without_operation(probe, hooks):
    placed = probe.at_path("coupons", hooks.invalid_type(1.5, "coupon", "[2]"))
    assert placed.path == "coupons[2]" and placed.operation is None


def test_at_path_on_a_read_failure(probe):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.read_book({"legs": [dict(LEG, rate="x")]})
    placed = probe.at_path("Loan.coupons[1]", info.value)
    assert placed.path == "coupons[1].legs[0].rate" and placed.code == "deserialization"


DATES = [
    ("2024-02-29", "2024-02-29"),
    (datetime.date(2024, 2, 29), "2024-02-29"),
    (datetime.datetime(2024, 2, 29, 23, 59), "2024-02-29"),
    (types.SimpleNamespace(year=5, month=1, day=2), "0005-01-02"),
]


@pytest.mark.parametrize("value,text", DATES)
def test_extract_date(probe, value, text):
    assert probe.extract_date(value) == text


@pytest.mark.parametrize("value,actual", [
    (types.SimpleNamespace(year=2024, month=1, day=-1), "SimpleNamespace"),
    (types.SimpleNamespace(year=2024.0, month=1, day=1), "SimpleNamespace"),
    (types.SimpleNamespace(year=2024, month=1), "SimpleNamespace"),
    (None, "NoneType"),
    (20240101, "int"),
])
def test_extract_date_refusals(probe, value, actual):
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.extract_date(value)
    exc = info.value
    assert exc.code == "invalid_type" and exc.actual == actual and exc.path is None
    assert exc.expected == "Date, 'YYYY-MM-DD' string or datetime.date"


@pytest.mark.parametrize("value,message", [
    ("2024-02-30", "Date parsing error: input is out of range"),
    ("2024-02", "Date parsing error: premature end of input"),
    (types.SimpleNamespace(year=2024, month=13, day=1), "Date parsing error: input is out of range"),
    (types.SimpleNamespace(year=2023, month=2, day=29), "Date parsing error: input is out of range"),
])
def test_extract_date_impossible_dates(probe, value, message):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_date(value)
    assert info.value.code == "date_parsing" and info.value.message.endswith(message)
    # a text is echoed with the form it needs, or, written in that form, with why it names no day
    told = {"2024-02-30": "February 2024 has 29 days", "2024-02": "expected YYYY-MM-DD, such as 2025-01-31"}
    if isinstance(value, str):
        assert info.value.contexts == (f"'{value}' is not a date ({told[value]})",)


def test_extract_period(probe):
    assert probe.extract_period("5Y") == "5Y"
    assert probe.extract_period("1Y6M") == "18M"
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.extract_period(5)
    assert info.value.expected == "Period or string like '5Y'" and info.value.path is None
    assert info.value.actual == "int"
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_period("5X")
    assert info.value.code == "parsing"
    assert info.value.message.startswith("'5X' is not a period (expected a count and a unit D, W, M or Y, such as "
                                         "6M or 1Y6M): Parsing error: invalid period '5X': Period operation error: ")


@pytest.mark.parametrize("value,name", [(Colour("Green"), "Green"), ("darkblue", "DarkBlue"), ("GREEN", "Green"),
                                        ("Red", "Red")])
def test_extract_enumeration(probe, value, name):
    assert probe.extract_colour(value) == name


def test_extract_enumeration_refusals(probe):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_colour("purple")
    assert info.value.code == "invalid_value" and info.value.path is None
    assert info.value.message == "Invalid value error: invalid Colour 'purple' (expected one of: Red, Green, DarkBlue)"
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.extract_colour(12)
    exc = info.value
    assert exc.path == "colour" and exc.actual == "int" and exc.expected == "colour enum or string"


def test_dataframe(probe):
    pandas = pytest.importorskip("pandas")
    frame = probe.dataframe(["b", "a", "b"], [[1, 2], [3, 4], [5, 6]])
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == ["b", "a"] and list(frame["b"]) == [5, 6]
    assert probe.dataframe([], []).empty
    with pytest.raises(ValueError) as info:
        probe.dataframe(["a", "b"], [[1, 2], [3]])
    assert not isinstance(info.value, marivel.MarivelError)


def test_dataframe_without_pandas(probe, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(marivel.MarivelError) as info:
        probe.dataframe(["a"], [[1]])
    exc = info.value
    assert type(exc) is marivel.MarivelError and exc.code == "not_found" and exc.native_type == "NotFoundErr"
    assert exc.message == "Not found error: pandas is required for DataFrame results (pip install pandas)"


def test_extract_market_index(probe):
    assert probe.extract_market_index("SOFR") == "SOFR"
    assert probe.extract_market_index({"Equity": "ACME"}) == {"Equity": "ACME"}
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_market_index("sofr")
    exc = info.value
    assert exc.code == "parsing" and exc.path is None
    assert exc.message.startswith("index names are exact: write `SOFR` (MarketIndex.parse and quote identifiers read "
                                  "any case): Parsing error: invalid market index 'sofr': unknown variant `sofr`, "
                                  "expected one of `")
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_market_index("Equity")
    assert info.value.message == ("Parsing error: invalid market index 'Equity': "
                                  "invalid type: unit variant, expected newtype variant")
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.extract_market_index(["SOFR"])
    assert info.value.path == "market_index" and info.value.actual == "list"
    assert info.value.expected == "MarketIndex, string, or native tagged dict"
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_market_index({"Equity": 5})
    exc = info.value
    assert exc.code == "deserialization" and exc.path == "Equity" and exc.actual == "int"
    assert exc.message.endswith("Deserialization error: invalid market index: TypeError: "
                                "unexpected type: 'int' object is not an instance of 'str'"), exc.message


def test_extract_calendar(probe):
    assert probe.extract_calendar("TARGET") == "TARGET"
    with pytest.raises(marivel.MarivelError):
        probe.extract_calendar("Atlantis")
    with pytest.raises(TypeError) as info:
        probe.extract_calendar(3)
    assert not isinstance(info.value, marivel.MarivelError)


def test_extract_requests_refusals(probe):
    assert probe.extract_requests([]) == []
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.extract_requests([1.5])
    exc = info.value
    assert exc.path == "requests" and exc.actual == "float" and exc.expected == "Request enum or string"


def test_deeply_nested_input_fails_cleanly(probe):
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(marivel.MarivelError) as info:
        probe.read_book({"legs": [], "extra": deep})
    assert info.value.operation == "book" and type(info.value.__cause__) is RecursionError
    # The module still works afterwards.
    assert probe.read_book({"legs": []})["legs"] == []


@pytest.mark.parametrize("value,text", [
    (0.05, "Absolute(0.05)"), (1, "Absolute(1.0)"), (True, "Absolute(1.0)"), ("ATM", "Atm"), ("atm", "Atm"),
    ({"Relative": 0.01}, "Relative(0.01)"), ({"Absolute": 2}, "Absolute(2.0)"), ("Atm", "Atm"), ({"Atm": None}, "Atm"),
])
def test_extract_strike(probe, value, text):
    assert probe.extract_strike(value) == text


@pytest.mark.parametrize("value", ["ATM ", "25D", [0.05], None])
def test_extract_strike_refusals(probe, value):
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.extract_strike(value)
    assert info.value.path == "strike" and info.value.expected == "float, 'ATM', or native tagged dict"


def test_extract_strike_bad_dict(probe):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_strike({"Relative": "x"})
    exc = info.value
    assert exc.code == "deserialization" and exc.path == "Relative" and exc.actual == "str"
    assert "Deserialization error: invalid strike: " in exc.message


ENUM_ARGS = [
    # argument kind, expected text, path, a member, its name
    ("side", "side enum or string", "side", "LongReceive"),
    ("level", "quote level enum or string", "quote_level", "Bid"),
    ("currency", "currency enum or string", "currency", "EUR"),
    ("frequency", "frequency enum or string", "frequency", "Monthly"),
    ("time_unit", "time unit enum or string", "time_unit", "Weeks"),
    ("compounding", "compounding enum or string", "compounding", "Continuous"),
    ("day_counter", "day counter enum or string", "day_counter", "Thirty360US"),
    ("option_type", "option type enum or string", "option_type", "Put"),
    ("interpolator", "interpolator enum or string", "interpolator", "LogLinear"),
    ("swaption_type", "swaption type enum or string", "swaption_type", "Receiver"),
    ("cap_floor_type", "cap/floor type enum or string", "cap/floor_type", "Floor"),
    ("payment_structure", "payment structure enum or string", "payment_structure", "EqualPayments"),
    ("caplet_floorlet_type", "caplet/floorlet type enum or string", "caplet/floorlet_type", "Floorlet"),
    ("date_generation_rule", "date generation rule enum or string", "date_generation_rule", "CDS2015"),
    ("business_day_convention", "business day convention enum or string", "business_day_convention",
     "ModifiedFollowing"),
]
CLASSES = {"side": "Side", "level": "Level", "currency": "Currency", "frequency": "Frequency",
           "time_unit": "TimeUnit", "compounding": "Compounding", "day_counter": "DayCounter",
           "option_type": "OptionType", "interpolator": "Interpolator", "swaption_type": "SwaptionType",
           "cap_floor_type": "CapFloorType", "payment_structure": "PaymentStructure",
           "caplet_floorlet_type": "CapletFloorletType", "date_generation_rule": "DateGenerationRule",
           "business_day_convention": "BusinessDayConvention"}


@pytest.mark.parametrize("kind,expected,path,member", ENUM_ARGS, ids=[r[0] for r in ENUM_ARGS])
def test_enumeration_arguments(probe, kind, expected, path, member):
    cls = getattr(marivel, CLASSES[kind])
    assert probe.extract_named(kind, getattr(cls, member)) == member
    assert probe.extract_named(kind, member.lower()) == member
    assert probe.extract_named(kind, member.upper()) == member
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe.extract_named(kind, 12)
    exc = info.value
    assert exc.expected == expected and exc.path == path and exc.actual == "int"
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_named(kind, member + "x")
    assert info.value.code == "invalid_value" and info.value.path is None


def test_enumeration_argument_messages(probe):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_named("frequency", "month")
    assert info.value.message == (
        "Invalid value error: invalid Frequency 'month' (expected one of: NoFrequency, Once, Annual, Semiannual, "
        "EveryFourthMonth, Quarterly, Bimonthly, Monthly, EveryFourthWeek, Biweekly, Weekly, Daily, OtherFrequency)")
    for text, side in [("Long", "LongReceive"), ("receive", "LongReceive"), ("PAY", "PayShort"),
                       ("short", "PayShort")]:
        assert probe.extract_named("side", text) == side


def test_request_arguments(probe):
    assert probe.extract_requests(["value", "fair_rate(2)", marivel.Request.Cashflows]) == \
        ["Value", "FairRate(2)", "Cashflows"]
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_requests(["FairRate(-1)"])
    assert info.value.code == "invalid_value"
    assert info.value.message.endswith("Invalid value error: invalid Request 'FairRate(-1)'; "
                                       "use FairRate(nonnegative_index) for a targeted quote")
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.extract_requests(["fairrate", "fair_rate(1)"])
    assert info.value.message == "Invalid value error: Request one fair-rate target per evaluation"


def test_library_objects_inside_dict_inputs(probe):
    by_member = probe.read_terms({"frequency": marivel.Frequency.Quarterly, "currency": marivel.Currency.USD,
                                  "index": marivel.MarketIndex.SOFR,
                                  "amounts": {marivel.Currency.EUR: 1, marivel.Currency.USD: 2}})
    by_text = probe.read_terms({"frequency": "Quarterly", "currency": "USD", "index": "SOFR",
                                "amounts": {"EUR": 1, "USD": 2}})
    assert by_member == by_text
    assert by_member["index"] == "SOFR" and by_member["amounts"] == {"EUR": 1.0, "USD": 2.0}
    # Dict forms are exact about case, unlike the argument extractors.
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.read_terms({"currency": "USD", "frequency": "quarterly"})
    assert info.value.path == "frequency" and info.value.actual == "str"
    with pytest.raises(marivel.MarivelValueError) as info:
        probe.read_terms({"currency": "USD", "dates": ["2024-01-02", datetime.date(2024, 1, 3)]})
    assert info.value.path == "dates[1]" and info.value.actual == "date"


def test_a_collateral_index_inside_a_record_is_written_with_a_tuple(probe):
    out = probe.read_terms({"currency": "USD", "index": {"Collateral": ["USD", "EUR"]}})
    assert out["index"] == {"Collateral": ("USD", "EUR")} and type(out["index"]["Collateral"]) is tuple
    assert probe.read_terms(out)["index"] == {"Collateral": ("USD", "EUR")}


@pytest.mark.parametrize("sorted_form", [True, False])
def test_writer_failures_are_serialization_errors(probe, sorted_form):
    with pytest.raises(marivel.MarivelError) as info:
        probe.bad_text(sorted_form)
    assert info.value.code == "serialization"
    assert info.value.message.startswith("Serialization error: 'utf-8' codec can't decode byte 0xff")


def test_library_dates_and_periods(probe):
    date = marivel.Date(2024, 2, 29)
    assert probe.extract_date(date) == "2024-02-29"
    assert probe.extract_period(marivel.Period(18, "Months")) == "18M"
    # A Date inside a list is read as its text; a datetime.date is not normalised.
    assert probe.normalize([date, (marivel.Period(5, "Years"),)]) == ["2024-02-29", ["5Y"]]
    assert probe.read_terms({"currency": "USD", "dates": [date, "2024-03-01"]})["dates"] == \
        ["2024-02-29", "2024-03-01"]
