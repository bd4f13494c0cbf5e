# Error support of the marivel module, compiled into the extension and run once per process in the
# namespace of the first module object. Native code reads the support functions from MarivelError.
import functools as _functools
import inspect as _inspect
import types as _types


def _initialize(base):
    def __init__(self, message, code="unexpected", operation=None, path=None, expected=None,
                 actual=None, contexts=(), details=None, native_type=None):
        message = str(message)
        Exception.__init__(self, message)
        self.message = message
        self.code = code
        self.native_type = native_type
        self.operation = operation
        self.path = path
        self.expected = expected
        self.actual = actual
        self.contexts = tuple(contexts)
        self.details = dict(details) if details else {}

    def __str__(self):
        operation = getattr(self, "operation", None)
        path = getattr(self, "path", None)
        location = operation if operation else ""
        if path and path != ".":
            location = f"{location}.{path}" if location else path
        prefix = f"{location}: " if location else ""
        return f"[{getattr(self, 'code', 'unexpected')}] {prefix}{getattr(self, 'message', '')}"

    def __repr__(self):
        return (f"{type(self).__name__}(message={getattr(self, 'message', None)!r}, "
                f"code={getattr(self, 'code', None)!r}, operation={getattr(self, 'operation', None)!r}, "
                f"path={getattr(self, 'path', None)!r})")

    def own_dict(error):
        return {
            "code": getattr(error, "code", None),
            "native_type": getattr(error, "native_type", None),
            "message": getattr(error, "message", None),
            "operation": getattr(error, "operation", None),
            "path": getattr(error, "path", None),
            "expected": getattr(error, "expected", None),
            "actual": getattr(error, "actual", None),
            "contexts": list(getattr(error, "contexts", ())),
            "details": dict(getattr(error, "details", {})),
            "cause": None,
        }

    def to_dict(self):
        # Walks the cause chain without recursion; `seen` keeps the objects so identities stay valid.
        result = own_dict(self)
        seen = {id(self): self}
        node, error = result, self
        while error.__cause__ is not None:
            cause = error.__cause__
            if id(cause) in seen:
                node["cause"] = {"type": type(cause).__name__, "message": "cyclic exception cause"}
                break
            seen[id(cause)] = cause
            if not isinstance(cause, base):
                node["cause"] = {"type": type(cause).__name__, "message": str(cause)}
                break
            node["cause"] = own_dict(cause)
            node, error = node["cause"], cause
        return result

    base.__init__ = __init__
    base.__str__ = __str__
    base.__repr__ = __repr__
    base.to_dict = to_dict

    def subclass(name, bases, doc):
        cls = type(name, bases, {"__module__": "marivel", "__doc__": doc})
        cls.__qualname__ = name
        return cls

    type_error = subclass("MarivelTypeError", (base, TypeError),
                          "An input has an incompatible type; also catchable as TypeError.")
    value_error = subclass("MarivelValueError", (base, ValueError),
                           "An input has an invalid value; also catchable as ValueError.")
    state_error = subclass("MarivelStateError", (base, RuntimeError),
                           "An operation cannot run in the current state; also a RuntimeError.")
    unresolved = subclass("UnresolvedProductErr", (state_error,),
                          "Construction requires an explicit reference date or market observation.")
    io_error = subclass("MarivelIOError", (base, OSError),
                        "An I/O operation failed; also catchable as OSError.")
    not_implemented = subclass("MarivelNotImplementedError", (base, NotImplementedError),
                               "The requested operation is not implemented; also a NotImplementedError.")

    by_code = {
        "unresolved_product": unresolved,
        "invalid_type": type_error,
        "invalid_value": value_error, "missing_value": value_error, "date_parsing": value_error,
        "period_parsing": value_error, "parsing": value_error, "quote_parsing": value_error,
        "deserialization": value_error, "schedule": value_error,
        "io": io_error,
        "not_implemented": not_implemented,
        "evaluation": state_error, "node": state_error, "tape": state_error,
        "node_not_indexed": state_error, "dual_forward": state_error,
    }

    # First match decides; NotImplementedError must precede RuntimeError, its base.
    plain_kinds = (
        (NotImplementedError, "not_implemented", "NotImplementedErr"),
        (TypeError, "invalid_type", "InvalidTypeErr"),
        (ValueError, "invalid_value", "InvalidValueErr"),
        (OSError, "io", "IoErr"),
        ((LookupError, AttributeError), "not_found", "NotFoundErr"),
        (RuntimeError, "evaluation", "EvaluationErr"),
    )

    def _make_error(message, code="unexpected", operation=None, path=None, expected=None,
                    actual=None, contexts=(), details=None, native_type=None):
        try:
            cls = by_code.get(code, base)
        except TypeError:  # an unhashable code names no subclass
            cls = base
        return cls(message, code, operation, path, expected, actual, contexts, details, native_type)

    def _with_context(error, operation=None, path=None, expected=None, actual=None):
        if isinstance(error, base):
            previous = getattr(error, "operation", None)
            contexts = tuple(getattr(error, "contexts", ()))
            if previous and previous != operation:
                contexts = (previous,) + contexts
            return _make_error(getattr(error, "message", str(error)), getattr(error, "code", "unexpected"),
                               operation if operation else previous,
                               path if path else getattr(error, "path", None),
                               expected if expected else getattr(error, "expected", None),
                               actual if actual else getattr(error, "actual", None),
                               contexts, getattr(error, "details", None),
                               getattr(error, "native_type", None))
        code, native_type = "unexpected", "UnexpectedErr"
        for kinds, kind_code, kind_native in plain_kinds:
            if isinstance(error, kinds):
                code, native_type = kind_code, kind_native
                break
        return _make_error(str(error), code, operation, path, expected, actual, (),
                           {"python_type": type(error).__name__}, native_type)

    class _ConstructorSignature:
        """Reports the native constructor signature for its owner and for subclasses that define
        neither __new__ nor __init__ themselves."""
        __slots__ = ("owner", "signature")

        def __init__(self, owner, signature):
            self.owner = owner
            self.signature = signature

        def __get__(self, instance, cls=None):
            if cls is None:
                cls = type(instance)
            for klass in cls.__mro__:
                if klass is self.owner:
                    return self.signature
                namespace = klass.__dict__
                if "__new__" in namespace or "__init__" in namespace:
                    return None
            return None

    def _constructor_signature(owner, signature):
        return _ConstructorSignature(owner, signature)

    def _constructor(allocator, original):
        @_functools.wraps(original)
        def construct(cls, *args, **kwargs):
            return allocator(cls, *args, **kwargs)
        return construct

    # The native guard (handed over by the binding layer) calls the function directly and consults
    # `failure` only when the call raised.
    guarded_type = globals().pop("_Guarded")

    def failure(error, operation):
        """What a guarded call's failure becomes: None to re-raise it unchanged, else the exception to raise
        from it."""
        if isinstance(error, base):
            if getattr(error, "operation", None) == operation:
                return None
            return _with_context(error, operation)
        if isinstance(error, StopIteration) or not isinstance(error, Exception):
            return None
        # The binding layer's thread and borrow errors stay outside the family.
        if getattr(type(error), "_marivel_passthrough", False):
            return None
        return _with_context(error, operation)

    def getter_failure(error, operation):
        # An AttributeError stays itself, so hasattr() and getattr() with a default keep working.
        if isinstance(error, AttributeError) and not isinstance(error, base):
            return None
        return failure(error, operation)

    def _guard(function, operation, fail=failure):
        if getattr(function, "_marivel_guard", False):
            return function
        guarded = _functools.update_wrapper(guarded_type(function, operation, fail), function)
        guarded._marivel_guard = True
        return guarded

    def _guard_classmethod(descriptor, operation):
        def guarded(cls, *args, **kwargs):
            return descriptor.__get__(None, cls)(*args, **kwargs)

        try:
            guarded.__signature__ = _inspect.signature(descriptor)
        except ValueError:  # no text signature: keep the generic one
            pass
        guarded.__doc__ = descriptor.__doc__
        guarded.__name__ = descriptor.__name__
        guarded.__qualname__ = getattr(descriptor, "__qualname__", descriptor.__name__)
        return classmethod(_guard(guarded, operation))

    def _install_error_boundaries(namespace):
        for value in list(namespace.values()):
            if not isinstance(value, type) or getattr(value, "__module__", None) != "marivel":
                continue
            if issubclass(value, Exception):
                continue
            for name, attribute in list(vars(value).items()):
                if name.startswith("_") and name not in ("__init__", "__enter__", "__exit__"):
                    continue
                operation = f"{value.__name__}.{name}"
                if isinstance(attribute, staticmethod):
                    guarded = _guard(attribute.__func__, operation)
                    if guarded is attribute.__func__:
                        continue
                    replacement = staticmethod(guarded)
                elif isinstance(attribute, classmethod):
                    guarded = _guard(attribute.__func__, operation)
                    if guarded is attribute.__func__:
                        continue
                    replacement = classmethod(guarded)
                elif isinstance(attribute, _types.ClassMethodDescriptorType):
                    replacement = _guard_classmethod(attribute, operation)
                elif isinstance(attribute, property):
                    # Native getters only, as with methods: Python functions of the module's own classes
                    # raise as they are.
                    if (attribute.fget is None or isinstance(attribute.fget, _types.FunctionType)
                            or getattr(attribute.fget, "_marivel_guard", False)):
                        continue
                    replacement = property(_guard(attribute.fget, operation, getter_failure), attribute.fset,
                                           attribute.fdel, attribute.__doc__)
                elif _inspect.ismethoddescriptor(attribute):
                    replacement = _guard(attribute, operation)
                    if replacement is attribute:
                        continue
                else:
                    continue
                setattr(value, name, replacement)

    return {
        "MarivelTypeError": type_error,
        "MarivelValueError": value_error,
        "MarivelStateError": state_error,
        "UnresolvedProductErr": unresolved,
        "MarivelIOError": io_error,
        "MarivelNotImplementedError": not_implemented,
        "_make_error": _make_error,
        "_with_context": _with_context,
        "_constructor_signature": _constructor_signature,
        "_constructor": _constructor,
        "_install_error_boundaries": _install_error_boundaries,
    }
