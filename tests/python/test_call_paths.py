"""The short roads of common calls behave exactly as the long ones: the native error boundary against a
plain Python wrapper, Date(...) against the wrapped __new__, date objects against date-like objects."""
import copy
import datetime
import functools
import inspect
import pickle
import types
import weakref

import pytest

import marivel


def guarded_attributes():
    for name in marivel.__all__:
        cls = getattr(marivel, name)
        for attr, value in vars(cls).items():
            func = getattr(value, "__func__", value)
            if getattr(func, "_marivel_guard", False):
                yield cls, attr, value, func


def outcome(call):
    try:
        return "ok", str(call())
    except Exception as error:
        return type(error).__name__, str(error)


def test_every_guard_carries_the_wrapper_metadata():
    seen = 0
    for cls, attr, _, guard in guarded_attributes():
        seen += 1
        wrapped = guard.__wrapped__
        assert guard._marivel_guard is True
        assert (guard.__name__, guard.__doc__) == (getattr(wrapped, "__name__", attr), wrapped.__doc__)
        assert guard.__qualname__ == getattr(wrapped, "__qualname__", guard.__qualname__)
        # the signature is the one a standard function wrapper around the same function reports
        plain = functools.wraps(wrapped)(lambda *a, **k: None)
        if "__signature__" in vars(guard):
            plain.__signature__ = guard.__signature__
        assert outcome(lambda: inspect.signature(guard)) == outcome(lambda: inspect.signature(plain)), \
            f"{cls.__name__}.{attr}"
    assert seen > 50


def test_guard_binds_like_a_function_and_is_idempotent():
    cal = marivel.Calendar("TARGET")
    guard = vars(marivel.Calendar)["is_business_day"]
    bound = cal.is_business_day
    assert isinstance(bound, types.MethodType) and bound.__func__ is guard and bound.__self__ is cal
    day = marivel.Date(2024, 3, 15)
    assert bound(day) is guard(cal, day) is marivel.Calendar.is_business_day(cal, day) is True
    assert marivel._install_error_boundaries(vars(marivel)) is None
    assert vars(marivel.Calendar)["is_business_day"] is guard
    assert isinstance(vars(marivel.Date)["parse"], staticmethod)
    assert marivel.Date.parse("2024-03-15") == day
    # referenced, pickled and copied as functions are
    for function in (guard, marivel.Date.parse):
        assert pickle.loads(pickle.dumps(function)) is function
        assert copy.deepcopy(function) is function and copy.copy(function) is function
        assert weakref.ref(function)() is function


def test_guarded_failure_is_raised_from_the_original():
    with pytest.raises(marivel.MarivelTypeError) as info:
        marivel.Calendar("TARGET").is_business_day(3.5)
    error = info.value
    assert error.operation == "Calendar.is_business_day"
    assert error.__cause__ is error.__context__ and error.__suppress_context__
    assert type(error.__cause__) is marivel.MarivelTypeError and error.__cause__.operation is None


# --- Date(...) ----------------------------------------------------------------------------------------------

DATE_ARGUMENTS = [
    (2024, 3, 15), (2024, 2, 29), (2023, 2, 29), (0, 1, 1), (-5, 1, 1), (9999, 12, 31), (10000, 1, 1),
    (-262143, 1, 1), (-262144, 12, 31), (2024, 0, 1), (2024, 13, 1), (2024, 4, 31), (2024, 1, 0),
    (2**31, 1, 1), (2024, -1, 1), (2024, 1, 2**32), (True, 1, 1), (2024, 1.0, 1), (2024, 1),
]


def described(call):
    try:
        made = call()
        return ("ok", type(made).__name__, str(made))
    except Exception as error:
        cause = error.__cause__
        return (type(error).__name__, str(error), error.operation, type(cause).__name__, str(cause))


@pytest.mark.parametrize("args", DATE_ARGUMENTS, ids=str)
def test_date_call_matches_the_wrapped_new(args):
    assert described(lambda: marivel.Date(*args)) == described(lambda: marivel.Date.__new__(marivel.Date, *args))


def test_date_keywords_and_subclasses():
    assert marivel.Date(year=2024, month=3, day=15) == marivel.Date(2024, 3, 15)

    class Later(marivel.Date):
        pass

    made = Later(2024, 3, 15)
    assert type(made) is Later and made == marivel.Date(2024, 3, 15)


def test_replaced_init_and_new_are_honoured():
    Date = marivel.Date
    calls = []
    original_init = vars(Date)["__init__"]
    Date.__init__ = lambda self, *args: calls.append(args)
    try:
        Date(2024, 3, 15)
    finally:
        Date.__init__ = original_init
    assert calls == [(2024, 3, 15)]

    original_new = vars(Date)["__new__"]
    Date.__new__ = staticmethod(lambda cls, *args: "replaced")
    try:
        assert Date(2024, 3, 15) == "replaced"
    finally:
        Date.__new__ = original_new
    assert type(Date(2024, 3, 15)) is Date


# --- dates given as datetime objects -----------------------------------------------------------------------

class DateLike:
    def __init__(self, year, month, day):
        self.year, self.month, self.day = year, month, day


@pytest.mark.parametrize("ymd", [(1, 1, 1), (1902, 1, 1), (2024, 2, 29), (2198, 12, 31), (9999, 12, 31)])
def test_datetime_objects_read_as_date_like_objects(ymd):
    extract = marivel._conversion_probe.extract_date
    expected = described(lambda: extract(DateLike(*ymd)))
    assert described(lambda: extract(datetime.date(*ymd))) == expected
    assert described(lambda: extract(datetime.datetime(*ymd, 23, 59, 59))) == expected
    cal = marivel.Calendar("TARGET")
    assert outcome(lambda: cal.is_business_day(datetime.date(*ymd))) == outcome(
        lambda: cal.is_business_day(DateLike(*ymd)))


def test_datetime_subclasses_are_read_by_their_attributes():
    class Shifted(datetime.date):
        @property
        def year(self):
            return 2030

    assert marivel._conversion_probe.extract_date(Shifted(2024, 3, 15)) == "2030-03-15"
