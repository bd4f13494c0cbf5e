"""Engine errors and argument errors reaching Python as exceptions of the family."""
import pytest

import marivel

ENGINE = [
    # code, detail, native type, class name, message
    ("invalid_type", "dict", "InvalidTypeErr", "MarivelTypeError", "Invalid type error: expected dict, got list"),
    ("io", "disk full", "IoErr", "MarivelIOError", "I/O error: disk full"),
    ("not_found", "x", "NotFoundErr", "MarivelError", "Not found error: x"),
    ("date_parsing", "premature end of input", "DateParsingErr", "MarivelValueError",
     "Date parsing error: premature end of input"),
    ("period_parsing", "x", "PeriodParsingErr", "MarivelValueError", "Period parsing error: x"),
    ("parsing", "x", "ParsingErr", "MarivelValueError", "Parsing error: x"),
    ("period_operation", "x", "PeriodOperationErr", "MarivelError", "Period operation error: x"),
    ("schedule", "x", "MakeScheduleErr", "MarivelValueError", "MakeSchedule error: x"),
    ("evaluation", "x", "EvaluationErr", "MarivelStateError", "Evaluation error: x"),
    ("serialization", "x", "SerializationErr", "MarivelError", "Serialization error: x"),
    ("deserialization", "x", "DeserializationErr", "MarivelValueError", "Deserialization error: x"),
    ("missing_value", "x", "ValueNotSetErr", "MarivelValueError", "Value not set error: x"),
    ("invalid_value", "x", "InvalidValueErr", "MarivelValueError", "Invalid value error: x"),
    ("solver", "x", "SolverErr", "MarivelError", "Solver error: x"),
    ("not_implemented", "x", "NotImplementedErr", "MarivelNotImplementedError", "Not implemented: x"),
    ("interpolation", "x", "InterpolationErr", "MarivelError", "Interpolation error: x"),
    ("node", "x", "NodeError", "MarivelStateError", "Node error: x"),
    ("tape", "x", "TapeError", "MarivelStateError", "Tape error: x"),
    ("dual_forward", "x", "DualFwdError", "MarivelStateError", "AD Real error: x"),
    ("node_not_indexed", "", "NodeNotIndexedInTapeErr", "MarivelStateError", "Node not indexed in tape"),
    ("unexpected", "x", "UnexpectedErr", "MarivelError", "Unexpected error: x"),
    ("quote_parsing", "x", "QuoteParsingErr", "MarivelValueError", "Quote parsing error: x"),
    ("unresolved_product", "x", "UnresolvedProductErr", "UnresolvedProductErr", "Unresolved product: x"),
    ("instrument_resolution", "x", "InstrumentResolutionErr", "MarivelError",
     "Instrument resolution error: x"),
]


@pytest.mark.parametrize("code,detail,native,cls_name,message", ENGINE, ids=[r[0] for r in ENGINE])
def test_every_kind_converts(hooks, code, detail, native, cls_name, message):
    error = hooks.engine_error(code, detail, "list")
    assert type(error) is getattr(marivel, cls_name)
    assert error.code == code and error.native_type == native
    assert error.message == message and error.args == (message,)
    assert str(error) == f"[{code}] {message}"
    assert error.contexts == () and error.operation is None and error.path is None
    assert error.details == {}


def test_causes_of_io_and_date_parsing(hooks):
    io = hooks.engine_error("io", "No space left on device")
    assert type(io.__cause__) is OSError and str(io.__cause__) == "No space left on device"
    date = hooks.engine_error("date_parsing", "premature end of input")
    assert type(date.__cause__) is ValueError and str(date.__cause__) == "premature end of input"
    assert hooks.engine_error("invalid_value", "x").__cause__ is None


def test_context_chain_becomes_cause_chain(hooks):
    error = hooks.engine_error("invalid_value", "no pillars", contexts=["bootstrapping discount curves"])
    assert type(error) is marivel.MarivelValueError
    assert error.message == "bootstrapping discount curves: Invalid value error: no pillars"
    assert error.contexts == ("bootstrapping discount curves",)
    cause = error.__cause__
    assert type(cause) is marivel.MarivelValueError
    assert cause.message == "Invalid value error: no pillars" and cause.contexts == ()
    assert cause.__cause__ is None


def test_three_level_chain(hooks):
    error = hooks.engine_error("date_parsing", "trailing input", contexts=["outer", "middle", "inner"])
    levels = []
    e = error
    while e is not None:
        levels.append(e)
        e = e.__cause__
    assert [type(x).__name__ for x in levels] == ["MarivelValueError"] * 4 + ["ValueError"]
    assert [x.contexts for x in levels[:4]] == [("outer", "middle", "inner"), ("middle", "inner"),
                                                 ("inner",), ()]
    assert levels[0].message == "outer: middle: inner: Date parsing error: trailing input"
    assert levels[3].message == "Date parsing error: trailing input"
    assert str(levels[4]) == "trailing input"
    assert all(x.code == "date_parsing" and x.native_type == "DateParsingErr" for x in levels[:4])


def test_invalid_type_inside_two_contexts_sets_expected_and_actual(hooks):
    error = hooks.engine_error("invalid_type", "dict", "list", ["reading curves", "reading config"])
    assert type(error) is marivel.MarivelTypeError
    assert (error.expected, error.actual) == ("dict", "list")
    assert error.contexts == ("reading curves", "reading config")
    assert (error.__cause__.expected, error.__cause__.__cause__.expected) == ("dict", "dict")


def test_raise_through_binding(hooks):
    with pytest.raises(marivel.MarivelValueError) as info:
        hooks.raise_engine_error("invalid_value", "FFT length must be a power of two", ["fft"])
    assert str(info.value) == "[invalid_value] fft: Invalid value error: FFT length must be a power of two"
    assert type(info.value.__cause__) is marivel.MarivelValueError


def test_short_constructors(hooks):
    state = hooks.state_error("context used before initialize")
    assert type(state) is marivel.MarivelStateError and state.code == "evaluation"
    assert state.message == "Evaluation error: context used before initialize"
    value = hooks.invalid_value("bad")
    assert type(value) is marivel.MarivelValueError and str(value) == "[invalid_value] Invalid value error: bad"
    missing = hooks.not_found("USD curve")
    assert type(missing) is marivel.MarivelError and missing.message == "Not found error: USD curve"
    assert not isinstance(missing, LookupError)
    with pytest.raises(marivel.MarivelError):
        try:
            raise missing
        except LookupError:
            pytest.fail("not_found must not be caught as LookupError")


@pytest.mark.parametrize("which,cls_name,message", [
    ("state_error", "MarivelStateError", "Evaluation error: t"),
    ("invalid_value", "MarivelValueError", "Invalid value error: t"),
    ("not_found", "MarivelError", "Not found error: t"),
])
def test_short_constructors_take_the_lock(hooks, which, cls_name, message):
    error = hooks.short_error_off_lock(which, "t")
    assert type(error) is getattr(marivel, cls_name) and error.message == message


class Unnamed:
    pass


def test_invalid_type(hooks):
    error = hooks.invalid_type([1], "dict")
    assert type(error) is marivel.MarivelTypeError
    assert error.message == "Invalid type error: expected dict, got list"
    assert (error.expected, error.actual, error.path, error.operation) == ("dict", "list", None, None)
    assert error.native_type == "InvalidTypeErr" and error.__cause__ is None

    at = hooks.invalid_type(Unnamed(), "Date", "start")
    assert at.path == "start" and at.actual == "Unnamed" and at.expected == "Date"
    assert str(at) == "[invalid_type] start: Invalid type error: expected Date, got Unnamed"
    assert type(at.__cause__) is marivel.MarivelTypeError and at.__cause__.path is None


def test_context_identity_rules(hooks):
    error = marivel._make_error("m", "invalid_value", "Op", "p")
    assert hooks.context(error, "Op", "p") is error
    assert hooks.context(error) is error
    assert hooks.context(error, "Op") is error
    moved = hooks.context(error, "Op", "q")
    assert moved is not error and moved.__cause__ is error
    assert moved.path == "q" and moved.operation == "Op" and moved.contexts == ()
    other = hooks.context(error, "Other")
    assert other.operation == "Other" and other.contexts == ("Op",) and other.__cause__ is error


def test_context_of_non_text_attributes_counts_as_different(hooks):
    error = marivel._make_error("m", "invalid_value", operation=5)
    moved = hooks.context(error, "5")
    assert moved is not error and moved.operation == "5"


def test_context_of_plain_exception(hooks):
    plain = KeyError("k")
    made = hooks.context(plain, "Store.get")
    assert type(made) is marivel.MarivelError and made.code == "not_found"
    assert made.details == {"python_type": "KeyError"} and made.__cause__ is plain
    # without operation or path a plain exception still becomes a family one
    assert type(hooks.context(ValueError("v"))) is marivel.MarivelValueError


def test_context_passes_binding_errors(hooks):
    error = hooks.binding_error("used from another thread")
    assert isinstance(error, RuntimeError) and not isinstance(error, marivel.MarivelError)
    assert hooks.context(error, "Op") is error


def test_support_lookup(hooks):
    assert hooks.support("_make_error") is marivel._make_error
    with pytest.raises(AttributeError):
        hooks.support("_guard")


def test_native_falls_back_when_make_error_fails(hooks, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("broken support")

    monkeypatch.setattr(marivel.MarivelError, "_make_error", staticmethod(broken))
    error = hooks.engine_error("invalid_value", "x", contexts=["ctx"])
    assert type(error) is marivel.MarivelError
    assert error.message == "ctx: Invalid value error: x"
    assert error.native_type == "InvalidValueErr" and error.contexts == ("ctx",)
    assert type(error.__cause__) is marivel.MarivelError


def test_native_survives_make_error_returning_non_exception(hooks, monkeypatch):
    monkeypatch.setattr(marivel.MarivelError, "_make_error", staticmethod(lambda *a, **k: 42))
    error = hooks.engine_error("io", "x")
    assert error == 42  # nothing to attach to, and no crash


def test_context_returns_given_exception_when_support_fails(hooks, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("broken support")

    monkeypatch.setattr(marivel.MarivelError, "_with_context", staticmethod(broken))
    plain = KeyError("k")
    assert hooks.context(plain, "Op") is plain
