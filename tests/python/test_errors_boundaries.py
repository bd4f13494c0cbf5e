"""Constructor wrapping and error boundaries, on the native probe classes and on Python classes that
present themselves as classes of the module."""
import inspect
import types

import pytest

import marivel


@pytest.fixture(scope="module")
def probe_ns():
    """A namespace holding the native probe classes, wrapped and guarded as the error step does."""
    hooks = marivel._testing
    ns = types.ModuleType("probe_namespace")
    ns.Probe = hooks.Probe
    ns.ProbeKind = hooks.ProbeKind
    hooks.install_constructors(ns)
    marivel._install_error_boundaries(vars(ns))
    return ns


def guarded_namespace(**classes):
    namespace = dict(classes)
    marivel._install_error_boundaries(namespace)
    return namespace


def test_native_construction(probe_ns):
    Probe = probe_ns.Probe
    p = Probe(3, label="y")
    assert (p.value, p.label) == (3, "y")
    assert Probe.__module__ == "marivel" and Probe.__qualname__ == "Probe"
    assert vars(Probe)["_marivel_constructor"] is True


def test_rejected_constructor_value(probe_ns):
    with pytest.raises(marivel.MarivelValueError) as info:
        probe_ns.Probe(-1)
    error = info.value
    assert error.operation == "Probe"
    assert str(error).startswith("[invalid_value] Probe: ")
    assert type(error.__cause__) is marivel.MarivelValueError and error.__cause__.operation is None


def test_rejected_constructor_argument_type(probe_ns):
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe_ns.Probe("three")
    assert info.value.operation == "Probe" and info.value.code == "invalid_type"
    assert type(info.value.__cause__) is TypeError
    assert info.value.details == {"python_type": "TypeError"}


def test_new_with_unrelated_class(probe_ns):
    with pytest.raises(marivel.MarivelTypeError) as info:
        probe_ns.Probe.__new__(int, 1)
    assert (info.value.expected, info.value.actual, info.value.operation) == ("Probe", "type", "Probe")


def test_no_constructor_is_interpreter_type_error(probe_ns):
    with pytest.raises(TypeError) as info:
        probe_ns.ProbeKind()
    assert not isinstance(info.value, marivel.MarivelError)
    assert "_marivel_constructor" not in vars(probe_ns.ProbeKind)


def test_signatures(probe_ns):
    Probe = probe_ns.Probe
    assert str(inspect.signature(Probe)) == "(value, label='x')"

    class Plain(Probe):
        pass

    class WithInit(Probe):
        def __init__(self, value, extra=None):
            pass

    class WithNew(Probe):
        def __new__(cls, v):
            return Probe.__new__(cls, v)

    assert str(inspect.signature(Plain)) == "(value, label='x')"
    assert str(inspect.signature(WithInit)) == "(value, extra=None)"
    assert str(inspect.signature(WithNew)) == "(v)"
    assert type(Plain(2)) is Plain and Plain(2).value == 2
    assert type(WithNew(4)) is WithNew and WithNew(4).value == 4


def test_subclass_construction_failure_names_the_native_class(probe_ns):
    class Sub(probe_ns.Probe):
        pass

    with pytest.raises(marivel.MarivelValueError) as info:
        Sub(-5)
    assert info.value.operation == "Probe"


def test_guarded_native_methods(probe_ns):
    p = probe_ns.Probe(7)
    assert p.lookup("ok") == 7
    with pytest.raises(marivel.MarivelError) as info:
        p.lookup("missing")
    error = info.value
    assert type(error) is marivel.MarivelError and error.code == "not_found"
    assert error.operation == "Probe.lookup" and error.details == {"python_type": "KeyError"}
    assert type(error.__cause__) is KeyError

    with pytest.raises(marivel.MarivelValueError) as info:
        p.lookup("engine")
    assert info.value.operation == "Probe.lookup" and info.value.contexts == ()
    assert info.value.message == "Invalid value error: engine says no"


def test_guarded_static_method(probe_ns):
    Probe = probe_ns.Probe
    assert isinstance(vars(Probe)["make"], staticmethod)
    assert Probe.make(2).label == "made"
    with pytest.raises(marivel.MarivelValueError) as info:
        Probe.make(-2)
    assert info.value.operation == "Probe.make"


def test_special_methods_enter_exit(probe_ns):
    p = probe_ns.Probe(1)
    with pytest.raises(marivel.MarivelStateError) as info:
        with p:
            pass
    assert info.value.operation == "Probe.__exit__"


def test_stop_iteration_passes(probe_ns):
    with pytest.raises(StopIteration):
        probe_ns.Probe(1).lookup("stop")

    class Countdown:
        __module__ = "marivel"

        def __init__(self, n):
            self.n = n

        def __iter__(self):
            return self

        def __next__(self):
            return Countdown.advance(self)

        @staticmethod
        def advance(self):
            if self.n == 0:
                raise StopIteration
            self.n -= 1
            return self.n

    guarded_namespace(Countdown=Countdown)
    assert list(Countdown(3)) == [2, 1, 0]


def test_binding_error_passes_unconverted(probe_ns):
    with pytest.raises(RuntimeError) as info:
        probe_ns.Probe(1).lookup("thread")
    assert not isinstance(info.value, marivel.MarivelError)
    assert type(info.value).__name__ == "BindingError"
    assert str(info.value) == "Probe used from another thread"


def test_nested_guarded_calls(probe_ns):
    class Inner:
        __module__ = "marivel"

        @staticmethod
        def fail():
            raise LookupError("inner failure")

    guarded_namespace(Inner=Inner)
    with pytest.raises(marivel.MarivelError) as info:
        probe_ns.Probe(1).call(Inner.fail)
    error = info.value
    assert error.operation == "Probe.call" and error.contexts == ("Inner.fail",)
    assert error.__cause__.operation == "Inner.fail"


def test_same_operation_is_not_wrapped_twice():
    class Rec:
        __module__ = "marivel"

        @staticmethod
        def again(n):
            if n == 0:
                raise ValueError("bottom")
            return Rec.again(n - 1)

    guarded_namespace(Rec=Rec)
    with pytest.raises(marivel.MarivelValueError) as info:
        Rec.again(3)
    assert info.value.operation == "Rec.again" and info.value.contexts == ()
    assert type(info.value.__cause__) is ValueError


def test_python_class_kinds_and_exclusions():
    class Thing:
        __module__ = "marivel"

        def method(self):
            raise KeyError("python functions are not guarded")

        @staticmethod
        def stat():
            raise KeyError("s")

        @classmethod
        def klass(cls):
            raise ValueError(cls.__name__)

        @property
        def prop(self):
            raise KeyError("properties are not guarded")

        def _private(self):
            raise KeyError("private")

        def __len__(self):
            raise KeyError("special")

    class Elsewhere:
        __module__ = "somewhere"

        @staticmethod
        def stat():
            raise KeyError("s")

    guarded_namespace(Thing=Thing, Elsewhere=Elsewhere, not_a_class=3)
    with pytest.raises(marivel.MarivelError) as info:
        Thing.stat()
    assert info.value.operation == "Thing.stat"

    class Sub(Thing):
        pass

    with pytest.raises(marivel.MarivelValueError) as info:
        Sub.klass()
    assert info.value.operation == "Thing.klass" and info.value.message == "Sub"
    for call in (lambda: Thing().method(), lambda: Thing().prop, lambda: Thing()._private(),
                 lambda: len(Thing()), Elsewhere.stat):
        with pytest.raises(KeyError):
            call()


def test_exceptions_outside_exception_pass():
    class Stopper:
        __module__ = "marivel"

        @staticmethod
        def interrupt():
            raise KeyboardInterrupt

    guarded_namespace(Stopper=Stopper)
    with pytest.raises(KeyboardInterrupt):
        Stopper.interrupt()


def test_family_classes_are_not_guarded():
    class Failure(marivel.MarivelError):
        __module__ = "marivel"

        @staticmethod
        def helper():
            raise KeyError("x")

    guarded_namespace(Failure=Failure)
    with pytest.raises(KeyError):
        Failure.helper()


def test_native_classmethod_descriptor():
    class Mapping(dict):
        __module__ = "marivel"
        fromkeys = vars(dict)["fromkeys"]

    guarded_namespace(Mapping=Mapping)
    assert isinstance(vars(Mapping)["fromkeys"], classmethod)
    made = Mapping.fromkeys(["a"], 1)
    assert type(made) is Mapping and made == {"a": 1}

    class Sub(Mapping):
        pass

    assert type(Sub.fromkeys(["b"])) is Sub
    with pytest.raises(marivel.MarivelTypeError) as info:
        Mapping.fromkeys(5)
    assert info.value.operation == "Mapping.fromkeys"
    assert str(inspect.signature(Mapping.fromkeys)) == "(iterable, value=None, /)"


def test_boundaries_are_idempotent(probe_ns):
    class Twice:
        __module__ = "marivel"

        @staticmethod
        def s():
            return 1

        @classmethod
        def c(cls):
            return 2

    namespace = guarded_namespace(Twice=Twice, Probe=probe_ns.Probe)
    first = {name: vars(Twice)[name] for name in ("s", "c")}
    first_native = vars(probe_ns.Probe)["lookup"]
    marivel._install_error_boundaries(namespace)
    marivel._install_error_boundaries(vars(probe_ns))
    assert all(vars(Twice)[name] is first[name] for name in first)
    assert vars(probe_ns.Probe)["lookup"] is first_native
    with pytest.raises(marivel.MarivelError) as info:
        probe_ns.Probe(1).lookup("nope")
    assert info.value.contexts == (), "a second layer would add the operation again"


def test_constructor_wrapping_is_idempotent(probe_ns):
    before = vars(probe_ns.Probe)["__new__"]
    marivel._testing.install_constructors(probe_ns)
    assert vars(probe_ns.Probe)["__new__"] is before


def test_constructor_wrapping_of_python_classes():
    class Number(int):
        pass

    class _Hidden(int):
        pass

    class Marked(int):
        _marivel_constructor = True

    ns = types.ModuleType("numbers_namespace")
    ns.Number, ns._Hidden, ns.Marked = Number, _Hidden, Marked
    ns.Error = marivel.MarivelError
    marivel._testing.install_constructors(ns)
    assert Number("12") == 12 and type(Number(1)) is Number
    with pytest.raises(marivel.MarivelValueError) as info:
        Number("twelve")
    assert info.value.operation == "Number" and type(info.value.__cause__) is ValueError
    assert "__signature__" not in vars(Number), "int has no signature to report"
    for skipped in (_Hidden, Marked):
        with pytest.raises(ValueError) as info:
            skipped("x")
        assert not isinstance(info.value, marivel.MarivelError)
    assert "__new__" not in vars(marivel.MarivelError)


def test_constructor_signature_descriptor_directly():
    class Owner:
        pass

    signature = inspect.Signature([inspect.Parameter("a", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    Owner.__signature__ = marivel._constructor_signature(Owner, signature)

    class Child(Owner):
        pass

    class Own(Owner):
        def __init__(self, b):
            pass

    assert Owner.__signature__ is signature and Child.__signature__ is signature
    assert Child().__signature__ is signature
    assert Own.__signature__ is None
    assert str(inspect.signature(Own)) == "(b)"


def test_constructor_function_metadata():
    def original(cls, *args):
        """doc of original"""

    construct = marivel._constructor(lambda cls, *a, **k: (cls, a, k), original)
    assert construct.__name__ == "original" and construct.__doc__ == "doc of original"
    assert construct.__wrapped__ is original
    assert construct(int, 1, x=2) == (int, (1,), {"x": 2})


def test_error_constructor_object(probe_ns):
    construct = vars(probe_ns.Probe)["__new__"].__func__
    (allocator,) = [cell.cell_contents for cell in construct.__closure__
                    if type(cell.cell_contents).__name__ == "_ErrorConstructor"]
    kind = type(allocator)
    assert kind.__module__ == "marivel" and "_ErrorConstructor" not in vars(marivel)
    assert allocator(probe_ns.Probe, 3).value == 3
    for bad_call in (lambda: allocator(), lambda: allocator(5, 1)):
        with pytest.raises(TypeError, match="cls") as info:
            bad_call()
        assert not isinstance(info.value, marivel.MarivelError)
    with pytest.raises(TypeError):
        kind()
