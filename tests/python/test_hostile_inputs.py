"""Hostile inputs: every way of reaching a class's __new__, texts that are not valid UTF-8 once sliced,
operands the codec refuses, and interrupts raised by user code inside conversions."""
import collections.abc
import json
import subprocess
import sys

import pytest

import marivel

# Runs in a child process, so a crash shows as a failed test rather than ending the run. Prints one JSON
# line per call: [class, call, outcome], the outcome being "ok" (an instance came back and was released)
# or the name of the exception class and whether it is a MarivelError.
ALLOCATION_SCRIPT = r"""
import gc, json, sys
import marivel

classes = [v for k, v in sorted(vars(marivel).items()) if isinstance(v, type) and not k.startswith("_")]
classes += [marivel._testing.Probe, marivel._testing.ProbeKind]

def subclass_of(cls):
    try:
        return type("Sub" + cls.__name__, (cls,), {})
    except TypeError:
        return None  # final class

def calls(cls):
    yield "new(cls)", lambda: cls.__new__(cls)
    yield "new(cls, junk)", lambda: cls.__new__(cls, object(), object(), object(), object(), bogus=object())
    yield "new(int)", lambda: cls.__new__(int)
    yield "new()", lambda: cls.__new__()
    yield "object.new(cls)", lambda: object.__new__(cls)
    yield "cls(junk)", lambda: cls(object(), object(), object(), object(), bogus=object())
    sub = subclass_of(cls)
    if sub is not None:
        yield "new(sub)", lambda: cls.__new__(sub)
        yield "sub.new(sub)", lambda: sub.__new__(sub)
        yield "object.new(sub)", lambda: object.__new__(sub)
        yield "sub()", lambda: sub()

for cls in classes:
    for name, call in calls(cls):
        print(json.dumps([cls.__name__, name, "running"]), flush=True)
        try:
            made = call()
            repr(made)
            del made
            gc.collect()
            outcome = "ok"
        except BaseException as error:
            outcome = [type(error).__name__, isinstance(error, marivel.MarivelError),
                       isinstance(error, Exception)]
        print(json.dumps([cls.__name__, name, outcome]), flush=True)
"""

NO_CONSTRUCTOR = ["ProbeKind", "Level", "Currency", "SwaptionType", "DayCounter"]
# Library classes whose objects are made elsewhere (from_dict, static makers): refused with the library's error.
MADE_ELSEWHERE = ["QuoteStore", "IMM"]


def child_rows(script):
    """The JSON lines a child process running `script` printed; its death fails the test at the last line."""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    rows = [json.loads(line) for line in run.stdout.splitlines()]
    last = rows[-1] if rows else None
    assert run.returncode == 0, f"the child process died at {last}: {run.stderr[-2000:]}"
    return rows


@pytest.fixture(scope="module")
def allocation_outcomes():
    return {(cls, call): outcome for cls, call, outcome in child_rows(ALLOCATION_SCRIPT) if outcome != "running"}


def test_every_way_to_new_raises_or_makes_an_instance(allocation_outcomes):
    assert {cls for cls, _ in allocation_outcomes} >= {"QuoteStore", "IMM", "Date", "ProbeKind", "Probe"}
    for (cls, call), outcome in allocation_outcomes.items():
        if outcome == "ok":
            continue
        name, _, is_exception = outcome
        assert is_exception, f"{cls} {call}: {name} is not an Exception"


def test_hostile_arguments_always_raise(allocation_outcomes):
    for (cls, call), outcome in allocation_outcomes.items():
        if isinstance(getattr(marivel, cls, None), type) and issubclass(getattr(marivel, cls), BaseException):
            continue  # exception classes take any arguments
        if call in ("new(cls, junk)", "cls(junk)", "new(int)", "new()", "object.new(cls)", "object.new(sub)"):
            assert outcome != "ok", f"{cls} {call} made an object"


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse_with_the_interpreters_type_error(allocation_outcomes, name):
    for call in ("new(cls)", "object.new(cls)", "cls(junk)"):
        assert allocation_outcomes[(name, call)] == ["TypeError", False, True], call
    # in this process too: the direct call that used to stop the interpreter
    cls = getattr(marivel, name, None) or getattr(marivel._testing, name)
    with pytest.raises(TypeError) as info:
        cls.__new__(cls)
    assert not isinstance(info.value, marivel.MarivelError)


@pytest.mark.parametrize("name", MADE_ELSEWHERE)
def test_classes_made_elsewhere_refuse_with_the_librarys_type_error(allocation_outcomes, name):
    for call in ("new(cls)", "cls(junk)"):
        assert allocation_outcomes[(name, call)] == ["MarivelTypeError", True, True], call
    # object.__new__ never reaches the class's own refusal: the interpreter's error, as for any native class
    assert allocation_outcomes[(name, "object.new(cls)")] == ["TypeError", False, True]
    cls = getattr(marivel, name)
    with pytest.raises(marivel.MarivelTypeError, match=f"cannot create '{name}' instances"):
        cls.__new__(cls)


# --- engine messages are valid UTF-8 --------------------------------------------------------------------

def store_from(identifier):
    return marivel.QuoteStore.from_dict(
        {"reference_date": "2024-01-02", "quotes": [{"identifier": identifier, "mid": 1.0}]})


@pytest.mark.parametrize("identifier,currency_text", [
    ("fxforward_EUéXY_3M_AnchorForwardPoints", r"EU\xc3"),         # two-byte character, cut after 1
    ("fxforward_EU€D_3M_AnchorForwardPoints", r"EU\xe2"),           # three-byte, cut after 1
    ("fxforward_E€XY_3M_AnchorForwardPoints", r"E\xe2\x82"),        # three-byte, cut after 2
    ("fxput_EURUS€_1Y_Absolute_1", r"US\xe2"),                      # in the quote currency
    ("fxforward_EU😀_3M_AnchorForwardPoints", r"EU\xf0"),           # four-byte, cut after 1
    ("fxforward_E😀X_3M_AnchorForwardPoints", r"E\xf0\x9f"),        # four-byte, cut after 2
    ("fxforward_😀XYZ_3M_AnchorForwardPoints", r"\xf0\x9f\x98"),    # four-byte, cut after 3
    ("fxcall_EURU😀_1Y_Absolute_1", r"U\xf0\x9f"),
])
def test_currency_cut_inside_a_character_is_the_invalid_currency_error(identifier, currency_text):
    with pytest.raises(marivel.MarivelValueError) as info:
        store_from(identifier)
    error = info.value
    assert (error.code, error.native_type, error.operation) == ("invalid_value", "InvalidValueErr",
                                                                "QuoteStore.from_dict")
    # The grammar's message stays last; the context before it names the identifier.
    assert error.message.endswith(": Invalid value error: Invalid currency: " + currency_text)
    assert error.contexts[0].startswith("quote identifier '")


def test_whole_characters_stay_as_they_are():
    with pytest.raises(marivel.MarivelValueError) as info:
        store_from("fxforward_EURUé_3M_AnchorForwardPoints")  # the quote currency is the three bytes "Ué"
    assert info.value.message.endswith(": Invalid value error: Invalid currency: Ué")
    assert "'fxforward_EURUé_3M_AnchorForwardPoints'" in info.value.message


# --- operands the codec refuses -------------------------------------------------------------------------

CODEC_MESSAGE = "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"


@pytest.mark.parametrize("operate", [lambda d: d + "\ud800", lambda d: d - "\ud800"], ids=["add", "sub"])
def test_date_arithmetic_with_unencodable_text_is_a_family_error(operate):
    with pytest.raises(marivel.MarivelValueError) as info:
        operate(marivel.Date(2024, 1, 1))
    error = info.value
    assert (error.code, error.message, error.operation) == ("invalid_value", CODEC_MESSAGE, None)
    assert error.details == {"python_type": "UnicodeEncodeError"}
    assert type(error.__cause__) is UnicodeEncodeError

    with pytest.raises(marivel.MarivelValueError) as info:
        marivel.Date(2024, 1, 1).add_period("\ud800")
    assert (info.value.code, info.value.message, info.value.operation) == ("invalid_value", CODEC_MESSAGE,
                                                                           "Date.add_period")


def test_unencodable_texts_in_other_extractors():
    cal = marivel.Calendar("TARGET")
    for call in (lambda: cal.is_business_day("\ud800"), lambda: marivel.Date(2024, 1, 1).advance(1, "\ud800"),
                 lambda: marivel._conversion_probe.extract_market_index("\ud800")):
        with pytest.raises(marivel.MarivelValueError) as info:
            call()
        assert info.value.message == CODEC_MESSAGE
    # a text that cannot be ATM is refused as any other text
    with pytest.raises(marivel.MarivelTypeError) as info:
        marivel._conversion_probe.extract_strike("a\ud800m")
    assert info.value.path == "strike"


# --- interrupts pass through conversions ------------------------------------------------------------------

class Interrupting(collections.abc.Mapping):
    """A mapping whose item access raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error

    def __iter__(self):
        return iter(["reference_date", "quotes"])

    def __len__(self):
        return 2


class DateLike:
    def __init__(self, error):
        self.error = error

    @property
    def year(self):
        raise self.error

    month = day = 1


class Number:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


CONVERSIONS = {
    "QuoteStore.from_dict": lambda e: marivel.QuoteStore.from_dict(Interrupting(e)),
    "nested mapping": lambda e: marivel.QuoteStore.from_dict({"reference_date": "2024-01-02",
                                                              "quotes": [Interrupting(e)]}),
    "FixingStore.from_dict": lambda e: marivel.FixingStore.from_dict(Interrupting(e)),
    "Calendar.is_business_day": lambda e: marivel.Calendar("TARGET").is_business_day(DateLike(e)),
    "DateTime.from_date": lambda e: marivel.DateTime.from_date(DateLike(e)),
    "IMM.is_imm_date": lambda e: marivel.IMM.is_imm_date(DateLike(e)),
    "strike": lambda e: marivel._conversion_probe.extract_strike(Number(e)),
    "zero curve rates": lambda e: marivel.ZeroRateTermStructure("2025-01-29", ["2026-01-29"], [Number(e)]),
    "tenor curve rates": lambda e: marivel.TenorBasedZeroRateTermStructure("2025-01-29", ["1Y", "2Y"],
                                                                           [0.01, Number(e)]),
    "Date year": lambda e: marivel.Date(Number(e), 1, 1),
    "Date day": lambda e: marivel.Date(2024, 1, Number(e)),
    "Date.advance": lambda e: marivel.Date(2024, 1, 1).advance(Number(e), "Days"),
    "DateTime second": lambda e: marivel.DateTime(2024, 1, 1, 0, 0, Number(e)),
    "DateTime.from_date hour": lambda e: marivel.DateTime.from_date("2024-01-01", Number(e)),
    "Period length": lambda e: marivel.Period(Number(e), "Days"),
}


@pytest.mark.parametrize("make", [KeyboardInterrupt, lambda: SystemExit(3), GeneratorExit],
                         ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit"])
@pytest.mark.parametrize("conversion", list(CONVERSIONS))
def test_exceptions_outside_exception_pass_unchanged(make, conversion):
    error = make()
    with pytest.raises(BaseException) as info:
        CONVERSIONS[conversion](error)
    assert info.value is error
    assert info.value.__cause__ is None


def test_ordinary_exceptions_in_the_same_places_still_become_family_errors():
    with pytest.raises(marivel.MarivelTypeError):
        marivel.Calendar("TARGET").is_business_day(DateLike(ValueError("no year")))
    with pytest.raises(marivel.MarivelTypeError) as info:
        marivel.ZeroRateTermStructure("2025-01-29", ["2026-01-29"], [Number(ValueError("no number"))])
    assert (info.value.expected, info.value.path) == ("float", "rates")
    with pytest.raises(marivel.MarivelTypeError) as info:
        marivel.Date(2024, Number(ValueError("no integer")), 1)
    assert info.value.message == "argument 'month': expected an unsigned 32-bit integer, got Number"
    assert info.value.operation == "Date"
    with pytest.raises(marivel.MarivelValueError) as info:
        marivel.QuoteStore.from_dict(Interrupting(LookupError("gone")))
    assert info.value.code == "deserialization"


# --- readers walk their own snapshot of a container ------------------------------------------------------

# Each case builds its inputs twice, once with the "clearing" items aimed at the container they sit in (their
# conversion empties it: a number's __float__ or __index__, a date's year, an isinstance check's __class__),
# once with the same items left harmless. A reader that walks the caller's container with borrowed items
# crashes or reads a changed container; one that walks its own snapshot gives the same outcome both times.
MUTATION_SCRIPT = r"""
import datetime, json
import marivel as M

class Clearing:
    def __init__(self, value):
        self.value, self.victim = value, None

    def strike(self):
        if self.victim is not None:
            self.victim.clear()

    def __float__(self):
        self.strike()
        return float(self.value)

    def __index__(self):
        self.strike()
        return int(self.value)

    @property
    def year(self):
        self.strike()
        return self.value.year

    @property
    def month(self):
        return self.value.month

    @property
    def day(self):
        return self.value.day

    @property
    def __class__(self):
        self.strike()
        return Clearing

    def __repr__(self):
        return f"Clearing({self.value!r})"

class Aim:
    def __init__(self, armed):
        self.armed = armed

    def __call__(self, container, *items):
        for item in items:
            item.victim = container if self.armed else None
        return container

D = datetime.date
REF = "2025-01-29"

def fixed(rate):
    return {"Fixed": {"rate": rate}}

def loan(coupons):
    return M.Loan("LOAN", "2025-01-31", "2030-01-31", 1_000_000.0, coupons, "EUR")

def bond(percentages=(1.0,), coupons=None, calls=None):
    coupons = [M.FixedRateCoupon(0.03)] if coupons is None else coupons
    return M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1e6, "EUR", coupons, percentages, calls)

def results(sensitivities):
    return M.EvaluationResults(REF, "T", price=1.0, sensitivities=sensitivities).raw_sensitivities

def case_zero_rates(aim):
    c = Clearing(0.01)
    return M.ZeroRateTermStructure(REF, ["2026-01-29", "2027-01-29"], aim([c, 0.02], c))

def case_zero_dates(aim):
    c = Clearing(D(2026, 1, 29))
    return M.ZeroRateTermStructure(REF, aim([c, "2027-01-29"], c), [0.01, 0.02])

def case_tenor_rates(aim):
    c = Clearing(0.01)
    return M.TenorBasedZeroRateTermStructure(REF, ["1Y", "2Y"], aim([c, 0.02], c))

def case_tenor_tenors(aim):
    c = Clearing("1Y")
    return M.TenorBasedZeroRateTermStructure(REF, aim([c, "2Y"], c), [0.01, 0.02])

def case_bond_percentages(aim):
    c = Clearing(1.0)
    return bond(percentages=aim([c, 0.5], c))

def case_bond_coupons(aim):
    c = Clearing(0.03)
    return bond(coupons=aim([fixed(c), fixed(0.04)], c))

def case_bond_coupon_terms(aim):
    c = Clearing(0.03)
    terms = {"rate": c, "notional": 100.0}
    aim(terms, c)
    return bond(coupons=[{"Fixed": terms}])

def case_bond_calls(aim):
    c = Clearing(D(2027, 6, 15))
    return bond(calls=aim([{"start_date": c, "end_date": None, "strike": 100.0}], c))

def case_loan_coupons(aim):
    c = Clearing(0.05)
    return loan(aim([fixed(c), fixed(0.04)], c))

def case_loan_capped_terms(aim):
    c = Clearing(0.01)
    terms = {"index": "ESTR", "spread": c, "cap": 0.05, "fixing": 0.02}
    aim(terms, c)
    return loan([{"Floating": terms}])

def case_make_loan(aim):
    c = Clearing(0.05)
    coupons = aim([fixed(c)], c)
    return M.MakeLoan(identifier="LOAN", start_date="2025-01-31", maturity_date="2030-01-31",
                      notional=1_000_000.0, coupons=coupons, currency="EUR").build()

def case_dated_cpr(aim):
    c, d = Clearing(0.1), Clearing(D(2026, 1, 1))
    return M.PrepaymentModelConfiguration.dated_annual_cpr(aim([(d, 0.2), ("2027-01-01", c)], c, d))

def case_sensitivity_list(aim):
    c = Clearing(1.5)
    return results(aim([("a", c), ("b", 2.0)], c))

def case_sensitivity_dict(aim):
    c = Clearing(1.5)
    return results(aim({"a": c, "b": 2.0}, c))

def case_scenario(aim):
    c = Clearing(0.0)
    return M.Scenario(aim([M.Shock("q", 0.01, M.ScenarioType.Absolute), c], c))

def case_discount_policy(aim):
    c = Clearing("EUR")
    return M.FixedIncomeDiscountPolicy(aim({c: "ESTR", "USD": "SOFR"}, c))

def case_dict_form(aim):
    c = Clearing(D(2026, 1, 29))
    curve = {"reference_date": REF, "dates": [c, "2027-01-29"], "rates": [0.01, 0.02],
             "rate_definition": {"day_counter": "Actual365", "compounding": "Continuous", "frequency": "Annual"},
             "interpolator": "Linear", "enable_extrapolation": False, "pillar_labels": None}
    aim(curve["dates"], c)
    return M.ZeroRateTermStructure.from_dict(curve)

def outcome(case, armed):
    try:
        return ["ok", repr(case(Aim(armed)))]
    except Exception as error:
        return [type(error).__name__, str(error)]

for name, case in [(k, v) for k, v in sorted(globals().items()) if k.startswith("case_")]:
    print(json.dumps([name, "running"]), flush=True)
    print(json.dumps([name, outcome(case, True), outcome(case, False)]), flush=True)
"""


@pytest.fixture(scope="module")
def mutation_outcomes():
    return {row[0]: row[1:] for row in child_rows(MUTATION_SCRIPT) if row[1] != "running"}


def test_readers_are_not_disturbed_by_callbacks_that_empty_their_input(mutation_outcomes):
    assert len(mutation_outcomes) == 17
    for name, (armed, harmless) in mutation_outcomes.items():
        assert armed == harmless, name


def test_the_mutation_cases_read_their_values(mutation_outcomes):
    # the values read are the ones given, and the cases that must fail fail on the clearing item itself
    assert "rates=[0.01, 0.02]" in mutation_outcomes["case_zero_rates"][0][1]
    assert "dates=['2026-01-29', '2027-01-29']" in mutation_outcomes["case_zero_dates"][0][1]
    assert "notional_percentages=[1.0, 0.5]" in mutation_outcomes["case_bond_percentages"][0][1]
    assert mutation_outcomes["case_sensitivity_dict"][0] == ["ok", "[('a', 1.5), ('b', 2.0)]"]
    for name in ("case_tenor_tenors", "case_scenario"):
        assert mutation_outcomes[name][0][0] == "MarivelTypeError" and "Clearing" in mutation_outcomes[name][0][1]
