"""Date, DateTime and Period classes."""
import datetime
import inspect
import pickle
import subprocess
import sys

import pytest

import marivel as mv
from marivel import Date, DateTime, Period


# --- Date -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("args,text", [
    ((2024, 2, 29), "2024-02-29"), ((24, 3, 5), "0024-03-05"), ((0, 1, 1), "0000-01-01"),
    ((9999, 12, 31), "9999-12-31"), ((-5, 6, 7), "-0005-06-07"),
])
def test_date_text_forms(args, text):
    d = Date(*args)
    assert str(d) == text
    assert repr(d) == f"Date('{text}')"
    assert (d.year, d.month, d.day) == args


@pytest.mark.parametrize("args,message", [
    ((2023, 2, 29), "invalid date: 2023-2-29"), ((10000, 1, 1), "invalid date: 10000-1-1"),
    ((2024, 13, 1), "invalid date: 2024-13-1"), ((2024, 0, 1), "invalid date: 2024-0-1"),
    ((2024, 4, 31), "invalid date: 2024-4-31"),
])
def test_date_constructor_refuses(args, message):
    with pytest.raises(mv.MarivelValueError) as info:
        Date(*args)
    assert info.value.message == "Invalid value error: " + message
    assert info.value.operation == "Date"


@pytest.mark.parametrize("args", [(2024, -1, 1), (2024, 1, 2 ** 32), ("2024", 1, 1), (2 ** 31, 1, 1)])
def test_date_constructor_argument_types(args):
    with pytest.raises(TypeError):
        Date(*args)


def test_date_queries():
    d = Date.parse("15/03/2024", "%d/%m/%Y")
    assert d == Date(2024, 3, 15) and d.weekday() == "Friday"
    assert Date(2024, 12, 31).day_of_year() == 366
    assert Date(2024, 2, 10).days_in_month() == 29 and Date(2023, 2, 10).days_in_month() == 28
    assert Date(2024, 2, 10).end_of_month() == Date(2024, 2, 29)
    leap = {1900: False, 2000: True, 2024: True, 2023: False}
    for year, want in leap.items():
        assert Date(year, 1, 1).is_leap_year() is want
    assert Date(2024, 3, 15).to_datetime() == datetime.date(2024, 3, 15)
    assert Date(2024, 3, 5).to_str("%d/%m/%Y %A") == "05/03/2024 Tuesday"
    assert Date(2024, 3, 5).to_str() == "2024-03-05"


@pytest.mark.parametrize("fmt", ["%H:%M", "%Q", "%", "%.3f", "%s"])
def test_date_to_str_refuses_formats_it_cannot_render(fmt):
    with pytest.raises(mv.MarivelValueError):
        Date(2024, 3, 5).to_str(fmt)


def test_date_to_datetime_outside_python_years():
    with pytest.raises(mv.MarivelValueError):
        Date(0, 1, 1).to_datetime()


def test_date_parse_errors():
    with pytest.raises(mv.MarivelValueError) as info:
        Date.parse("2024-02-30")
    assert info.value.code == "date_parsing" and info.value.operation == "Date.parse"
    with pytest.raises(mv.MarivelValueError):
        Date.parse("15/03/2024")


class _Text(str):
    pass


@pytest.mark.parametrize("text", [
    "2024-03-15", "2024-02-29", "2023-02-29", "2024-02-30", "0000-01-01", "9999-12-31", "2024-00-10", "2024-13-01",
    "2024-1-05", "2024-01-5", " 2024-01-05", "2024-01-05 ", "+2024-01-05", "-0001-01-01", "20240105", "2024/01/05",
    "2024-01-05T00:00", "", "x", "２０２４-01-05", "2024-01-0\u0665", "\ud800", _Text("2024-03-15"),
])
def test_date_parse_with_the_default_format_reads_as_the_explicit_format_does(text):
    # One text and no format is read on a direct road; the explicit format always takes the full one.
    def outcome(*args, **kwargs):
        try:
            return Date.parse(*args, **kwargs)
        except mv.MarivelError as e:
            return type(e), e.code, e.message.split("Invoked with")[0], e.operation
    assert outcome(text) == outcome(text, "%Y-%m-%d") == outcome(s=text) != None


def test_date_parse_keeps_its_signature_and_identity():
    assert str(inspect.signature(Date.parse)) == "(s, fmt='%Y-%m-%d')"
    assert Date.parse.__qualname__ == "Date.parse" and Date.parse.__module__ == "marivel"
    assert pickle.loads(pickle.dumps(Date.parse)) is Date.parse
    assert Date.parse(fmt="%d/%m/%Y", s="15/03/2024") == Date(2024, 3, 15)


def test_date_arithmetic():
    assert Date(2024, 1, 31) + "1M" == Date(2024, 2, 29)
    assert Date(2024, 1, 31).add_period("1M") == Date(2024, 2, 29)
    assert Date(2024, 1, 31).add_period(Period(1, "Months")) == Date(2024, 2, 29)
    assert Date(2024, 3, 31) - "1M" == Date(2024, 2, 29)
    assert Date(2024, 3, 15) - Date(2024, 3, 10) == 5
    assert Date(2024, 3, 10) - Date(2024, 3, 15) == -5
    assert Date(2024, 3, 15) + 1 == Date(2024, 3, 16)
    assert Date(2024, 3, 15) + True == Date(2024, 3, 16)
    assert Date(2024, 3, 15) - 15 == Date(2024, 2, 29)
    assert Date(2024, 1, 1) + "1Y6M" == Date(2025, 7, 1)
    assert Date(2024, 1, 1) - Period(2, "Weeks") == Date(2023, 12, 18)
    with pytest.raises(mv.MarivelTypeError) as info:
        Date(2024, 3, 15) + 1.5
    assert info.value.expected == "Period or string like '5Y'"
    with pytest.raises(TypeError) as info:
        1 + Date(2024, 3, 15)
    assert not isinstance(info.value, mv.MarivelError)


@pytest.mark.parametrize("op", [
    lambda d: d + 10 ** 30, lambda d: d - 10 ** 30, lambda d: d + 2 ** 40, lambda d: d + "300000Y",
    lambda d: d.add_period(Period(2 ** 31 - 1, "Years")), lambda d: d - (-2 ** 63),
])
def test_date_arithmetic_out_of_range_is_an_error(op):
    with pytest.raises(mv.MarivelValueError):
        op(Date(2024, 1, 1))


def test_date_advance():
    assert Date(2024, 1, 31).advance(1, "months") == Date(2024, 2, 29)
    assert Date(2024, 2, 29).advance(-1, mv.TimeUnit.Years) == Date(2023, 2, 28)
    assert Date(2024, 1, 1).advance(2, mv.TimeUnit.Weeks) == Date(2024, 1, 15)
    with pytest.raises(mv.MarivelValueError) as info:
        Date(2024, 1, 1).advance(2 ** 31 - 1, "Years")
    assert info.value.message == "Invalid value error: Date advancement is outside the supported date range"
    with pytest.raises(mv.MarivelTypeError) as info:
        Date(2024, 1, 1).advance(1, 2)
    assert info.value.expected == "time unit enum or string"
    with pytest.raises(mv.MarivelValueError):
        Date(2024, 1, 1).advance(1, "fortnights")


def test_date_comparison_and_hash():
    built, parsed = Date(2024, 3, 15), Date.parse("2024-03-15")
    assert built == parsed and built is not parsed and hash(built) == hash(parsed)
    assert Date(2024, 3, 14) < built <= parsed < Date(2024, 3, 16)
    assert built != "2024-03-15" and not (built == "2024-03-15")
    assert built != DateTime(2024, 3, 15)
    with pytest.raises(TypeError):
        built < "2024-03-16"
    assert len({built, parsed, Date(2024, 3, 16)}) == 2


@pytest.mark.parametrize("value", [Date(2024, 3, 15), DateTime(2024, 3, 15), Period(3, "Months")])
def test_values_are_unequal_to_none(value):
    # None is a value like any other here: equality falls back to identity, ordering is refused.
    assert value != None and not (value == None)  # noqa: E711
    assert value not in [None] and None not in [value]
    with pytest.raises(TypeError):
        value < None


@pytest.mark.parametrize("call,expected", [
    (lambda: Date(2024, 1, 1) + None, "Period or string like '5Y'"),
    (lambda: Date(2024, 1, 1) - None, "Period or string like '5Y'"),
    (lambda: Date(2024, 1, 1).add_period(None), "Period or string like '5Y'"),
    (lambda: Date(2024, 1, 1).advance(1, None), "time unit enum or string"),
    (lambda: Period(1, None), "time unit enum or string"),
    (lambda: DateTime.from_date(None), "Date, 'YYYY-MM-DD' string or datetime.date"),
])
def test_none_is_refused_as_a_value_of_the_wrong_kind(call, expected):
    with pytest.raises(mv.MarivelTypeError) as info:
        call()
    assert info.value.expected == expected


def test_date_hash_is_the_same_in_every_process():
    code = "import marivel as m; print(hash(m.Date(2024, 3, 15)), hash(m.DateTime(2024, 3, 15, 10, 30)))"
    runs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env={"PYTHONPATH": ":".join(sys.path), "PYTHONHASHSEED": seed}).stdout
            for seed in ("3", "4")}
    assert runs == {f"{hash(Date(2024, 3, 15))} {hash(DateTime(2024, 3, 15, 10, 30))}\n"}


def test_date_subclass_and_date_forms_are_accepted_where_a_date_is_read():
    class MyDate(Date):
        pass

    d = MyDate(2024, 1, 1)
    assert isinstance(d, Date)
    assert mv.DayCounter.Actual365.day_count(d, "2024-01-31") == 30


# --- DateTime ---------------------------------------------------------------------------------------------

def test_datetime_text_forms():
    t = DateTime(2024, 3, 15, 10, 30)
    assert str(t) == "2024-03-15T10:30:00+00:00" and repr(t) == "DateTime('2024-03-15T10:30:00+00:00')"
    assert t.to_str() == str(t)
    assert t.to_str("%Y%m%d %H%M") == "20240315 1030"
    assert (t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond) == (2024, 3, 15, 10, 30, 0, 0)
    assert t.date == Date(2024, 3, 15)


@pytest.mark.parametrize("fmt,text", [
    ("%.3f", ".500"), ("%.f", ".500"), ("%6f", "500000"), ("%:z", "+00:00"), ("%z", "+0000"), ("%T", "10:30:01"),
    ("%.5f", None), ("%5f", None), ("%Q", None), ("%", None), ("%:y", None), ("%.", None),
])
def test_datetime_to_str_renders_or_refuses(fmt, text):
    t = DateTime.parse("2024-03-15T10:30:01.5Z")
    if text is None:
        with pytest.raises(mv.MarivelValueError):
            t.to_str(fmt)
    else:
        assert t.to_str(fmt) == text


@pytest.mark.parametrize("text,utc,nanos", [
    ("2024-03-15T12:30:00.123456789+02:00", "2024-03-15T10:30:00.123456789+00:00", 123456789),
    ("2024-03-15T12:30:00.5Z", "2024-03-15T12:30:00.500+00:00", 500000000),
    ("2024-03-15T12:30:00.000001Z", "2024-03-15T12:30:00.000001+00:00", 1000),
    ("2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00+00:00", 0),
])
def test_datetime_parse(text, utc, nanos):
    t = DateTime.parse(text)
    assert str(t) == utc and t.nanosecond == nanos


def test_datetime_to_python():
    t = DateTime.parse("2024-03-15T12:30:00.123456789+02:00")
    py = t.to_datetime()
    assert py.hour == 10 and py.microsecond == 123456 and py.utcoffset() == datetime.timedelta(0)


def test_datetime_constructors_and_errors():
    with pytest.raises(mv.MarivelValueError) as info:
        DateTime(2024, 3, 15, 24)
    assert info.value.message == "Invalid value error: Invalid UTC date or time components"
    with pytest.raises(mv.MarivelValueError) as info:
        DateTime.from_date("2024-03-15", 10, 60)
    assert info.value.message == "Invalid value error: Invalid UTC time components"
    assert DateTime.from_date(Date(2024, 3, 15), 9) == DateTime(2024, 3, 15, 9)
    assert DateTime.parse("15.03.2024 12:00 +0100", "%d.%m.%Y %H:%M %z") == DateTime(2024, 3, 15, 11)
    for text in ("2024-03-15T10:30:00", "yesterday"):
        with pytest.raises(mv.MarivelValueError) as info:
            DateTime.parse(text)
        assert info.value.code == "date_parsing"
    with pytest.raises(mv.MarivelValueError):
        DateTime.parse("15.03.2024 12:00", "%d.%m.%Y %H:%M")


def test_datetime_from_datetime():
    aware = datetime.datetime(2024, 1, 1, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    assert DateTime.from_datetime(aware) == DateTime(2024, 1, 1, 11)
    assert DateTime.from_datetime("2024-01-01T11:00:00Z") == DateTime(2024, 1, 1, 11)
    t = DateTime(2024, 1, 1)
    assert DateTime.from_datetime(t) == t
    for naive in (datetime.datetime(2024, 1, 1, 12), datetime.date(2024, 1, 1)):
        with pytest.raises(mv.MarivelValueError) as info:
            DateTime.from_datetime(naive)
        assert info.value.code == "date_parsing"
    with pytest.raises(mv.MarivelError) as info:
        DateTime.from_datetime(3)
    assert "isoformat" in info.value.message and info.value.operation == "DateTime.from_datetime"
    with pytest.raises(mv.MarivelError) as info:
        DateTime.from_datetime(None)
    assert "isoformat" in info.value.message

    class Odd:
        def isoformat(self):
            return 5

    with pytest.raises(TypeError):
        DateTime.from_datetime(Odd())


def test_datetime_ordering_and_hash():
    a, b = DateTime(2024, 1, 1, 10), DateTime.parse("2024-01-01T10:00:00.000000001Z")
    assert a < b and a != b and a == DateTime.parse("2024-01-01T12:00:00+02:00")
    assert hash(a) == hash(DateTime.parse("2024-01-01T12:00:00+02:00"))
    assert a != Date(2024, 1, 1)
    with pytest.raises(TypeError):
        a < Date(2024, 1, 1)


# --- Period -----------------------------------------------------------------------------------------------

def test_period_values():
    assert Period(12, "Months") != Period(1, "Years")
    assert Period(0, "Days") != Period(0, "Years")
    assert Period(6, "months") == Period(6, mv.TimeUnit.Months)
    assert Period(1, "Years").units is mv.TimeUnit.Years
    p = Period.parse("1Y6M")
    assert (p.length, p.units, str(p), repr(p)) == (18, mv.TimeUnit.Months, "18M", "Period('18M')")
    assert Period.parse("-3M").length == -3 and str(Period.parse("-3M")) == "-3M"
    assert str(Period(0, "Weeks")) == "0W" and Period(-7, "Days").length == -7
    assert Period(5, "Years") != "5Y"


@pytest.mark.parametrize("text", ["5y", "5X", "", "Y", "1M1"])
def test_period_parse_refuses(text):
    with pytest.raises(mv.MarivelValueError) as info:
        Period.parse(text)
    assert info.value.code == "parsing"
    assert info.value.message.startswith(f"Parsing error: invalid period '{text}': ")


def test_period_is_unhashable_and_unordered():
    with pytest.raises(TypeError):
        hash(Period(1, "Years"))
    with pytest.raises(TypeError):
        {Period(1, "Years"): 1}
    with pytest.raises(TypeError):
        Period(1, "Years") < Period(2, "Years")


def test_period_argument_errors():
    with pytest.raises(mv.MarivelTypeError) as info:
        Period(1, 3)
    assert info.value.expected == "time unit enum or string"
    with pytest.raises(mv.MarivelValueError):
        Period(1, "Fortnights")
    with pytest.raises(TypeError):
        Period(2 ** 31, "Days")


@pytest.mark.parametrize("length,unit,freq", [
    (3, "Months", "Quarterly"), (4, "Months", "EveryFourthMonth"), (-3, "Months", "Quarterly"),
    (0, "Years", "Once"), (0, "Days", "NoFrequency"), (0, "Months", "NoFrequency"), (12, "Months", "Annual"),
    (1, "Years", "Annual"), (2, "Weeks", "Biweekly"), (1, "Days", "Daily"),
    (5, "Months", "OtherFrequency"), (2, "Years", "OtherFrequency"), (3, "Weeks", "OtherFrequency"),
    (7, "Days", "OtherFrequency"),
])
def test_period_frequency(length, unit, freq):
    assert Period(length, unit).frequency() is getattr(mv.Frequency, freq)


def test_period_from_frequency_round_trip():
    for name in mv.Frequency.__dict__:
        member = getattr(mv.Frequency, name)
        if not isinstance(member, mv.Frequency) or member is mv.Frequency.OtherFrequency:
            continue
        assert Period.from_frequency(member).frequency() is member
    assert Period.from_frequency(mv.Frequency.Quarterly) == Period(3, "Months")
    assert Period.from_frequency(mv.Frequency.Once) == Period(0, "Years")
    with pytest.raises(mv.MarivelValueError) as info:
        Period.from_frequency(mv.Frequency.OtherFrequency)
    assert info.value.message == "Invalid value error: frequency has no period equivalent"
    with pytest.raises(TypeError):
        Period.from_frequency("Annual")


# --- objects made around the constructor ---------------------------------------------------------------------

@pytest.mark.parametrize("cls_name", ["Date", "DateTime", "Period", "Calendar", "Schedule", "IMM"])
@pytest.mark.parametrize("how", ["plain", "subclass", "subclass_new"])
def test_objects_made_around_the_constructor_are_refused_without_stopping_the_process(cls_name, how):
    # A generic allocation bypasses the native constructor; the object must be refused, not left for a
    # release that stops the interpreter.
    code = f"""
import marivel as m
cls = m.{cls_name}
if "{how}" == "subclass":
    cls = type("Sub", (cls,), {{}})
elif "{how}" == "subclass_new":
    cls = type("Sub", (cls,), {{"__new__": lambda c, *a: object.__new__(c)}})
try:
    obj = object.__new__(cls) if "{how}" != "subclass_new" else cls()
except TypeError as e:
    print("refused")
else:
    del obj
    print("made")
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert run.returncode == 0, run.stderr
    assert run.stdout == "refused\n"
