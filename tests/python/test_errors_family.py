"""The exception family: classes, attributes, text and dict forms, and the support functions."""
import pytest

import marivel

SUBCLASSES = [
    # name, bases, documentation
    ("MarivelTypeError", ("MarivelError", "TypeError"),
     "An input has an incompatible type; also catchable as TypeError."),
    ("MarivelValueError", ("MarivelError", "ValueError"),
     "An input has an invalid value; also catchable as ValueError."),
    ("MarivelStateError", ("MarivelError", "RuntimeError"),
     "An operation cannot run in the current state; also a RuntimeError."),
    ("UnresolvedProductErr", ("MarivelStateError",),
     "Construction requires an explicit reference date or market observation."),
    ("MarivelIOError", ("MarivelError", "OSError"),
     "An I/O operation failed; also catchable as OSError."),
    ("MarivelNotImplementedError", ("MarivelError", "NotImplementedError"),
     "The requested operation is not implemented; also a NotImplementedError."),
]

CODE_CLASS = {
    "unresolved_product": "UnresolvedProductErr",
    "invalid_type": "MarivelTypeError",
    "invalid_value": "MarivelValueError", "missing_value": "MarivelValueError",
    "date_parsing": "MarivelValueError", "period_parsing": "MarivelValueError",
    "parsing": "MarivelValueError", "quote_parsing": "MarivelValueError",
    "deserialization": "MarivelValueError", "schedule": "MarivelValueError",
    "io": "MarivelIOError",
    "not_implemented": "MarivelNotImplementedError",
    "evaluation": "MarivelStateError", "node": "MarivelStateError", "tape": "MarivelStateError",
    "node_not_indexed": "MarivelStateError", "dual_forward": "MarivelStateError",
    "not_found": "MarivelError", "period_operation": "MarivelError", "serialization": "MarivelError",
    "solver": "MarivelError", "interpolation": "MarivelError", "unexpected": "MarivelError",
    "instrument_resolution": "MarivelError", "no_such_code": "MarivelError",
}


def test_base_class():
    base = marivel.MarivelError
    assert base.__module__ == "marivel" and base.__name__ == "MarivelError"
    assert base.__bases__ == (Exception,)
    assert base.__doc__ == "Raised when a marivel operation fails."
    for name in ("_make_error", "_with_context", "_constructor_signature", "_constructor"):
        assert getattr(base, name) is getattr(marivel, name)
    assert base._support_namespace is vars(marivel)


@pytest.mark.parametrize("name,bases,doc", SUBCLASSES)
def test_subclasses(name, bases, doc):
    cls = getattr(marivel, name)
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    assert cls.__module__ == "marivel" and cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert issubclass(cls, marivel.MarivelError)


@pytest.mark.parametrize("code,cls_name", sorted(CODE_CLASS.items()))
def test_make_error_class_by_code(code, cls_name):
    error = marivel._make_error("boom", code)
    assert type(error) is getattr(marivel, cls_name)
    assert error.code == code and error.message == "boom" and error.args == ("boom",)


def test_make_error_with_unhashable_code_gives_base():
    error = marivel._make_error("boom", ["not", "hashable"])
    assert type(error) is marivel.MarivelError


def test_python_catch_clauses():
    with pytest.raises(ValueError):
        raise marivel._make_error("x", "date_parsing")
    with pytest.raises(RuntimeError):
        raise marivel._make_error("x", "node_not_indexed")
    with pytest.raises(marivel.MarivelStateError):
        raise marivel._make_error("x", "unresolved_product")
    with pytest.raises(OSError):
        raise marivel._make_error("x", "io")
    with pytest.raises(NotImplementedError):
        raise marivel._make_error("x", "not_implemented")
    with pytest.raises(TypeError):
        raise marivel._make_error("x", "invalid_type")


def test_defaults_of_message_only_error():
    error = marivel.MarivelError("just this")
    assert (error.code, error.operation, error.path, error.expected, error.actual) == \
        ("unexpected", None, None, None, None)
    assert error.contexts == () and error.details == {} and error.native_type is None
    assert str(error) == "[unexpected] just this"
    assert error.args == ("just this",)


def test_init_converts_and_copies():
    details = {"k": 1}
    error = marivel.MarivelValueError(42, "invalid_value", contexts=["a", "b"], details=details)
    assert error.message == "42" and error.args == ("42",)
    assert error.contexts == ("a", "b")
    details["k"] = 2
    assert error.details == {"k": 1}, "details must be a copy"


def test_io_error_keeps_message_as_only_argument():
    error = marivel._make_error("disk gone", "io", native_type="IoErr")
    assert isinstance(error, OSError)
    assert error.args == ("disk gone",) and str(error) == "[io] disk gone"


@pytest.mark.parametrize("operation,path,text", [
    (None, None, "[invalid_value] m"),
    ("", "", "[invalid_value] m"),
    ("Calendar.adjust", None, "[invalid_value] Calendar.adjust: m"),
    (None, "legs[0].notional", "[invalid_value] legs[0].notional: m"),
    ("Swap", "legs[0]", "[invalid_value] Swap.legs[0]: m"),
])
def test_str_location(operation, path, text):
    error = marivel._make_error("m", "invalid_value", operation, path)
    assert str(error) == text


def test_repr():
    error = marivel._make_error("it's", "not_found", "Store.get", None)
    assert repr(error) == ("MarivelError(message=\"it's\", code='not_found', operation='Store.get', "
                           "path=None)")
    assert repr(marivel.MarivelValueError("m")) == \
        "MarivelValueError(message='m', code='unexpected', operation=None, path=None)"


KEYS = ["code", "native_type", "message", "operation", "path", "expected", "actual", "contexts",
        "details", "cause"]


def test_to_dict_keys_and_values():
    error = marivel._make_error("m", "invalid_type", "Op", "p", "dict", "list", ("c1",), {"x": 1},
                                "InvalidTypeErr")
    d = error.to_dict()
    assert list(d) == KEYS
    assert d == {"code": "invalid_type", "native_type": "InvalidTypeErr", "message": "m",
                 "operation": "Op", "path": "p", "expected": "dict", "actual": "list",
                 "contexts": ["c1"], "details": {"x": 1}, "cause": None}
    d["details"]["x"] = 5
    assert error.details == {"x": 1}, "to_dict must copy details"


def test_to_dict_causes():
    try:
        try:
            raise ValueError("plain")
        except ValueError as plain:
            raise marivel._with_context(plain, "Op") from plain
    except marivel.MarivelError as error:
        outer = marivel._make_error("outer", "evaluation")
        outer.__cause__ = error
        d = outer.to_dict()
    assert d["cause"]["code"] == "invalid_value" and d["cause"]["operation"] == "Op"
    assert d["cause"]["cause"] == {"type": "ValueError", "message": "plain"}


def test_to_dict_cyclic_cause():
    a = marivel._make_error("a", "solver")
    b = marivel._make_error("b", "solver")
    a.__cause__ = b
    b.__cause__ = a
    d = a.to_dict()
    assert d["cause"]["message"] == "b"
    assert d["cause"]["cause"] == {"type": "MarivelError", "message": "cyclic exception cause"}
    # a plain exception met twice also ends the chain
    plain = KeyError("k")
    plain.__cause__ = plain
    c = marivel._make_error("c", "solver")
    c.__cause__ = plain
    assert c.to_dict()["cause"] == {"type": "KeyError", "message": "'k'"}


def test_self_cause():
    a = marivel._make_error("a", "solver")
    a.__cause__ = a
    assert a.to_dict()["cause"] == {"type": "MarivelError", "message": "cyclic exception cause"}


def test_long_cause_chain_does_not_recurse():
    head = marivel._make_error("0", "solver")
    error = head
    for i in range(1, 5000):
        nxt = marivel._make_error(str(i), "solver")
        error.__cause__ = nxt
        error = nxt
    d = head.to_dict()
    depth = 0
    while d["cause"] is not None:
        d = d["cause"]
        depth += 1
    assert depth == 4999 and d["message"] == "4999"


PLAIN = [
    # exception, code, native type
    (NotImplementedError("n"), "not_implemented", "NotImplementedErr"),
    (TypeError("t"), "invalid_type", "InvalidTypeErr"),
    (ValueError("v"), "invalid_value", "InvalidValueErr"),
    (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"), "invalid_value", "InvalidValueErr"),
    (FileNotFoundError("f"), "io", "IoErr"),
    (KeyError("k"), "not_found", "NotFoundErr"),
    (IndexError("i"), "not_found", "NotFoundErr"),
    (AttributeError("a"), "not_found", "NotFoundErr"),
    (RecursionError("r"), "evaluation", "EvaluationErr"),
    (RuntimeError("r"), "evaluation", "EvaluationErr"),
    (ZeroDivisionError("z"), "unexpected", "UnexpectedErr"),
    (KeyboardInterrupt(), "unexpected", "UnexpectedErr"),
]


@pytest.mark.parametrize("error,code,native", PLAIN, ids=[type(e).__name__ for e, _, _ in PLAIN])
def test_with_context_of_plain_exception(error, code, native):
    made = marivel._with_context(error, "Op.m", "p", "e", "a")
    assert made.code == code and made.native_type == native
    assert made.message == str(error)
    assert made.details == {"python_type": type(error).__name__}
    assert (made.operation, made.path, made.expected, made.actual) == ("Op.m", "p", "e", "a")
    assert made.contexts == ()
    assert made.__cause__ is None, "_with_context returns the exception; the caller chains it"


def test_with_context_of_key_error_message():
    made = marivel._with_context(KeyError("USD"))
    assert type(made) is marivel.MarivelError
    assert made.message == "'USD'" and made.operation is None


def test_with_context_of_family_error():
    inner = marivel._make_error("m", "invalid_value", "Inner.op", "p0", None, None, ("c",),
                                {"d": 1}, "InvalidValueErr")
    moved = marivel._with_context(inner, "Outer.op")
    assert type(moved) is marivel.MarivelValueError
    assert moved.operation == "Outer.op" and moved.contexts == ("Inner.op", "c")
    assert moved.path == "p0" and moved.details == {"d": 1} and moved.native_type == "InvalidValueErr"
    assert moved.message == "m" and moved.code == "invalid_value"

    same = marivel._with_context(inner, "Inner.op", "p1")
    assert same.operation == "Inner.op" and same.contexts == ("c",) and same.path == "p1"

    # without a new operation the old one stays and, differing from None, also enters the contexts
    kept = marivel._with_context(inner, None, "p2")
    assert kept.operation == "Inner.op" and kept.contexts == ("Inner.op", "c") and kept.path == "p2"
