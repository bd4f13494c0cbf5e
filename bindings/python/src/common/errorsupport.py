# Error support of the marivel module, compiled into the extension and run once per process in the
# namespace of the first module object. Native code reads the support functions from MarivelError.
import datetime as _datetime
import enum as _enum
import functools as _functools
import inspect as _inspect
import numbers as _numbers
import types as _types


def _initialize(base):
    # The out-of-memory text of the work in hand: "<what>: out of memory (...): it needs about X, and this process
    # may use Y now (<source>)".
    out_of_memory_text = globals().pop("_out_of_memory_text")
    unnamed_out_of_memory = "the computation: out of memory"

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
            message = getattr(error, "message", str(error))
            if operation and not previous and unnamed_out_of_memory in message:
                # An allocation failed where nothing said what was being built: the call is what was.
                message = message.replace(unnamed_out_of_memory, f"{operation}: out of memory", 1)
            return _make_error(message, getattr(error, "code", "unexpected"),
                               operation if operation else previous,
                               path if path else getattr(error, "path", None),
                               expected if expected else getattr(error, "expected", None),
                               actual if actual else getattr(error, "actual", None),
                               contexts, getattr(error, "details", None),
                               getattr(error, "native_type", None))
        if isinstance(error, MemoryError):
            # An allocation failing under the call (Python's own, say, while its input is read) is the library's
            # out-of-memory error, with its text even where Python gave none, and the need and the room.
            what = str(error) or operation or "the computation"
            try:
                message = out_of_memory_text(what)
            except MemoryError:
                message = f"{what}: out of memory (the process could not allocate what it needs)"
            return _make_error(message, "invalid_value", operation, path, expected, actual, (),
                               {"python_type": type(error).__name__}, "InvalidValueErr")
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

    # Values whose own repr is safe to show: it walks nothing the caller shaped.
    scalar_kinds = (type(None), bool, int, float, complex, str, bytes, bytearray)
    texts = (str, bytes, bytearray)
    told_by_repr = (type, _datetime.date, _datetime.time, _datetime.timedelta, _numbers.Number, _enum.Enum)
    end = object()

    def _repr_parts(value):
        """What repr(value) is made of, in order: (True, text) written as it is, (False, item) an item of a
        built-in container, itself written the same way."""
        kind = type(value)
        if kind.__repr__ is list.__repr__ or kind.__repr__ is tuple.__repr__:
            is_list = kind.__repr__ is list.__repr__
            yield True, "[" if is_list else "("
            count = 0
            for item in value:
                if count:
                    yield True, ", "
                yield False, item
                count += 1
            yield True, "]" if is_list else ("," if count == 1 else "") + ")"
        elif kind.__repr__ is dict.__repr__:
            yield True, "{"
            for count, (key, item) in enumerate(value.items()):
                if count:
                    yield True, ", "
                yield False, key
                yield True, ": "
                yield False, item
            yield True, "}"
        elif kind is set or kind is frozenset:
            if not value:
                yield True, f"{kind.__name__}()"
                return
            yield True, "{" if kind is set else "frozenset({"
            for count, item in enumerate(value):
                if count:
                    yield True, ", "
                yield False, item
            yield True, "}" if kind is set else "})"
        else:
            yield True, _leaf_repr(value)

    def _leaf_repr(value, limit=200):
        kind = type(value)
        try:
            if kind in texts and len(value) > limit:
                return repr(value[:limit])
            if kind in scalar_kinds or kind.__module__ == "marivel" or isinstance(value, told_by_repr):
                return repr(value)
        except Exception:  # a repr that fails, or an int too long to write
            pass
        return f"<{kind.__name__} object>"

    def _repr_prefix(value, limit):
        """The first characters of repr(value), at least limit + 1 of them where it is longer, and whether that is
        all of it. Built-in containers are written item by item only as far as that, so a list nested 100,000
        deep is never walked whole (its own repr would recurse through all of it); other values show their own
        repr only where that is a scalar's, a date's or the library's, and their type otherwise."""
        out, size = [], 0
        pending = [iter(((False, value),))]
        while pending and size <= limit:
            part = next(pending[-1], end)
            if part is end:
                pending.pop()
            elif part[0]:
                out.append(part[1])
                size += len(part[1])
            else:
                pending.append(_repr_parts(part[1]))
        return "".join(out), not pending

    def _short_repr(value, limit):
        """repr(value) where it takes at most `limit` characters, else None; never walks more of it than that."""
        try:
            text, whole = _repr_prefix(value, limit)
        except Exception:  # a container changed while it was written
            return None
        return text if whole and len(text) <= limit else None

    def _shown(value, limit=40):
        """A value as a refusal shows it: repr(value) where it is short, else its first characters and its type."""
        try:
            text, whole = _repr_prefix(value, limit)
        except Exception:
            return f"a {type(value).__name__}"
        if whole and len(text) <= limit:
            return text
        return f"{text[:max(limit - 3, 1)]}... ({type(value).__name__})"

    # What a parameter takes, for a refusal of a call that left it out or gave it None.
    parameter_forms = {
        "quotes": 'a QuoteStore, such as QuoteStore.from_dict({"reference_date": "2025-01-29", "quotes": '
                  '[{"identifier": "OIS_EUR_ESTR_1Y", "mid": 0.0268}]})',
        "curves": 'a list of CurveConfiguration, such as [CurveConfiguration("ESTR", ["OIS_EUR_ESTR_1Y"])]',
        "trades": "a list of Trade objects",
        "identifier": 'a text naming it, such as "SW1"',
        "instrument": "a product, such as Swap(...)",
    }

    # A form of the whole call that works, for the classes most often called short.
    call_forms = {
        "Portfolio": 'Portfolio("BOOK", [trade1, trade2])',
        "PricingContext": 'PricingContext(quotes, curves, csa_policy=SingleCurveCSADiscountPolicy("EUR", "ESTR"))',
    }

    def _described(value):
        if isinstance(value, (list, tuple)):
            # A class given itself is named as that class, not by its metatype.
            kinds = sorted({f"class {item.__name__}" if isinstance(item, type) else type(item).__name__
                            for item in value})
            return f"a {type(value).__name__} of {len(value)}" + (f" {'/'.join(kinds)}" if kinds else "")
        text = _short_repr(value, 40)
        if text is None:
            text = f"the class {value.__name__}" if isinstance(value, type) else f"a {type(value).__name__}"
        return text

    def _call_misfit(cls, args, kwargs, native_text):
        """The readable refusal of a call the binding layer's argument check turned down, or None."""
        try:
            signature = _inspect.signature(cls)
        except (TypeError, ValueError):
            return None
        parameters = list(signature.parameters.values())
        if any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in parameters):
            return None
        name = cls.__name__
        shown = f"{name}{signature}"
        names = [p.name for p in parameters]
        positional = [p for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        given = dict(zip((p.name for p in positional), args))
        problems = []
        if len(args) > len(positional):
            problems.append(f"was given {len(args)} values by position, and takes at most {len(positional)}")
        for key in kwargs:
            if key not in names:
                problems.append(f"was given {key}, which it does not take: its inputs are {', '.join(names)}")
            elif key in given:
                problems.append(f"was given {key} twice, by position and as a keyword")
        given.update((k, v) for k, v in kwargs.items() if k in names)
        missing = [p.name for p in parameters if p.default is p.empty and p.name not in given]
        if missing:
            problems.append(f"was called without {', '.join(missing)}")
        # The native signature marks the parameters that take None ("name: object | None").
        first = native_text.split("\n    1. ", 1)[-1].split("\n", 1)[0]
        for key, value in given.items():
            if value is None and f"{key}: object |" not in first and f"{key}: object" in first:
                problems.append(f"was given {key}=None, which it needs a value for")
                missing.append(key)
        if not problems:
            return None
        text = f"{shown} " + "; ".join(problems)
        if given:
            text += "; by name, the call gave " + ", ".join(f"{k}={_described(v)}" for k, v in given.items())
        forms = [f"{k} is {parameter_forms[k]}" for k in dict.fromkeys(missing) if k in parameter_forms]
        if forms:
            text += "; " + "; ".join(forms)
        if name in call_forms:
            text += f"; such as {call_forms[name]}"
        return text

    def _top_level_split(text):
        parts, depth, start = [], 0, 0
        for i, c in enumerate(text):
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
            elif c == "," and depth == 0:
                parts.append(text[start:i].strip())
                start = i + 1
        if text[start:].strip():
            parts.append(text[start:].strip())
        return parts

    def _misfit_from_text(operation, text):
        """The binding layer's refusal of a call's arguments, read from its own text (one signature, the types
        it was invoked with) as what the call lacks or has too much of; None when the text does not read."""
        signatures = [line.strip().split(". ", 1)[1] for line in text.split("\n")
                      if line.startswith("    ") and ". " in line and line.strip()[:1].isdigit()]
        if len(signatures) != 1 or "Invoked with types: " not in text:
            return None
        signature = signatures[0]
        name, _, rest = signature.partition("(")
        depth, end = 1, None
        for i, c in enumerate(rest):
            depth += c == "("
            depth -= c == ")"
            if depth == 0:
                end = i
                break
        if end is None:
            return None
        parameters = []
        for part in _top_level_split(rest[:end]):
            head, _, default = part.partition(" = ")
            pname, _, annotation = head.partition(": ")
            parameters.append((pname.strip(), annotation.strip(), bool(default)))
        if parameters and parameters[0][0] in ("self", "cls"):
            parameters = parameters[1:]
            skip = 1
        else:
            skip = 0
        invoked = text.split("Invoked with types: ", 1)[1].strip()
        positional_text, _, keyword_text = invoked.partition("kwargs = {")
        given = [t for t in _top_level_split(positional_text.rstrip().rstrip(",")) if t][skip:]
        keywords = {}
        for item in _top_level_split(keyword_text.rstrip().rstrip("}")):
            key, _, kind = item.partition(": ")
            if key.strip():
                keywords[key.strip()] = kind.strip()
        names = [p[0] for p in parameters if not p[0].startswith("*")]
        problems = []
        if len(given) > len(names):
            problems.append(f"was given {len(given)} values by position, and takes at most {len(names)}")
        types = dict(zip(names, given))
        for key, kind in keywords.items():
            if key not in names:
                problems.append(f"was given {key}, which it does not take: its inputs are {', '.join(names)}")
            types[key] = kind
        missing = [p[0] for p in parameters if not p[2] and p[0] not in types and not p[0].startswith("*")]
        if missing:
            problems.append(f"was called without {', '.join(missing)}")
        for pname, annotation, _ in parameters:
            if types.get(pname) == "NoneType" and annotation and "None" not in annotation:
                problems.append(f"was given {pname}=None, which it needs a value for")
        if not problems:
            return None
        shown = ", ".join(p[0] + ("=..." if p[2] else "") for p in parameters)
        place = operation or name
        text = f"{place}({shown}) " + "; ".join(problems)
        if types:
            text += "; the call gave " + ", ".join(f"{k} as {v}" for k, v in types.items())
        return text

    def _prefixed(error, place):
        """`error` as a family exception whose message starts with `place`, caused by `error`."""
        if not isinstance(error, base):
            error = _with_context(error)
        message = getattr(error, "message", str(error))
        made = _make_error(f"{place}: {message}", getattr(error, "code", "unexpected"),
                           getattr(error, "operation", None), getattr(error, "path", None),
                           getattr(error, "expected", None), getattr(error, "actual", None),
                           (place,) + tuple(getattr(error, "contexts", ())), getattr(error, "details", None),
                           getattr(error, "native_type", None))
        made.__cause__ = error
        return made

    def _valuation_fix(message, instrument):
        """What to change, for the engine refusals a trade's own terms cause that name no term themselves."""
        if message.endswith(("dates must not be empty", "effective and termination dates must be set")):
            # The builders' refusal of the null date names no term: name the terms that hold it.
            null = [name for name in dir(instrument) if name.endswith("_date") and not name.startswith("_")
                    and type(getattr(instrument, name, None)).__name__ == "Date"
                    and str(getattr(instrument, name)) == "-262143-01-01"]
            if null:
                return (f"{' and '.join(null)} {'is' if len(null) == 1 else 'are'} -262143-01-01, the null date, "
                        f"which stands for no date: give the date itself")
        start = getattr(instrument, "start_date", None)
        maturity = getattr(instrument, "maturity_date", None)
        dated = start is not None and maturity is not None
        if dated and not start < maturity:
            return f"maturity_date {maturity} is not after start_date {start}: give a maturity after the start"
        # A product whose start rolls onto its maturity, or maturity back onto its start, says so itself.
        if (message.endswith("Dates must have at least two elements") and dated
                and "so no period is left to accrue" not in message):
            return (f"its schedule from start_date {start} to maturity_date {maturity} keeps fewer than two dates "
                    f"once moved to business days: give a maturity at least one payment period after the start, "
                    f"both on business days")
        if (message.endswith("Bond has no outstanding principal after settlement")
                or message.endswith("Bond has no cashflows after settlement")) and maturity is not None:
            return (f"the bond matures on {maturity}, by its settlement date: value it on a reference date before "
                    f"its maturity, or leave it out")
        if "Fair-rate leg " in message and " is out of range for " in message:
            import re
            found = re.search(r"Fair-rate leg (\d+) is out of range for (\d+) legs", message)
            if found:
                legs = int(found.group(2))
                asked = " or ".join(f"FairRate({i})" for i in range(legs))
                return (f"FairRate({found.group(1)}) asks for a leg this trade lacks: its legs are numbered from 0, "
                        f"so ask {asked}")
        return None

    def _placed_on_trade(error, instrument):
        """A valuation's failure placed on the trade's identifier, with the fix where its terms are at fault;
        None when it names the trade already or the trade has no identifier."""
        identifier = getattr(instrument, "identifier", None)
        if not isinstance(identifier, str) or not identifier.strip():
            return None
        message = getattr(error, "message", str(error))
        place = f"trade {identifier}"
        # Named already: "trade S1: ..." or by its class, "Loan L1 recovery ...".
        named = [place] + [f"{klass.__name__} {identifier}" for klass in type(instrument).__mro__]
        if any(name + after in message for name in named for after in (":", ",", " ")):
            return None
        fix = _valuation_fix(message, instrument)
        if fix:
            error = _prefixed(error, fix)
        return _prefixed(error, place)

    def _advice_for_requests(error, trade, context, requests):
        """A refusal of a product whose fixed leg compounds its rate (a deposit, a leg paid once), worded so that
        the end date or rate it names values on this market with the very requests asked: the amount alone bounds
        what the refusal names, and the value's sensitivities (its amount times its discount factor's) can pass a
        double before it. The figure is found by valuing the product itself at each end date or rate tried. None
        where the refusal holds as it is, or the product is not one of these."""
        import re
        message = getattr(error, "message", str(error))
        dated = re.search(r"give an end date no later than (\S+) \(([^()]*)\)", message)
        rated = re.search(r"give a rate of at (most|least) (\S+) over this period", message)
        overflown = re.search(r"trade \S+: (?:the sensitivity to \S+|value|fair rate) is not finite \(", message)
        if not (dated or rated or overflown):
            return None
        instrument = getattr(trade, "instrument", None)
        try:
            form = instrument.to_dict()
        except Exception:
            return None
        if not isinstance(form, dict) or "maturity_date" not in form:
            return None
        # The period compounds from the product's start, a swaption's swap from its expiry.
        start = form.get("start_date", form.get("expiry_date"))
        compounds = (type(instrument).__name__ == "FixedRateDeposit"
                     or "Once" in (form.get("fixed_leg_frequency"), form.get("payment_frequency")))
        if not compounds:
            return None
        rate_key = next((k for k in ("fixed_rate", "rate", "strike") if isinstance(form.get(k), float)), None)
        terms = {name: getattr(trade, name, None) for name in (
            "trade_date", "side", "notional", "domestic_notional", "foreign_notional", "num_contracts",
            "pricing_anchor", "settlement_date", "spread_day_counter")}

        def values(**changed):
            try:
                made = type(instrument).from_dict({**form, **changed})
                result = context.evaluate(type(trade)(made, **terms), requests)
            except Exception as failed:
                if not isinstance(failed, base):
                    raise
                return False
            return result is not None

        def replaced(old, new):
            contexts = tuple(c.replace(old, new) for c in getattr(error, "contexts", ()))
            made = _make_error(message.replace(old, new), getattr(error, "code", "unexpected"),
                               getattr(error, "operation", None), getattr(error, "path", None),
                               getattr(error, "expected", None), getattr(error, "actual", None), contexts,
                               getattr(error, "details", None), getattr(error, "native_type", None))
            made.__cause__ = error
            return made

        def last_end(start, end):
            """The last end date after start that values, going towards end, which does not; None if none."""
            import datetime
            lo, hi = datetime.date.fromisoformat(start), datetime.date.fromisoformat(end)
            if not lo < hi:
                return None
            first = lo
            while (hi - lo).days > 1:
                mid = lo + (hi - lo) // 2
                if values(maturity_date=mid.isoformat()):
                    lo = mid
                else:
                    hi = mid
            return None if lo == first else lo.isoformat()

        if not isinstance(start, str):
            return None
        asked = "its value and every figure asked of it"
        if dated:
            named = dated.group(1)
            if values(maturity_date=named):
                return None
            found = last_end(start, named)
            if found is None:
                return None
            return replaced(dated.group(0),
                            f"give an end date no later than {found} (where {asked} stay finite on this market; "
                            f"the amount alone holds to {named}, {dated.group(2)})")
        if rated and rate_key is not None:
            import struct
            named = float(rated.group(2))
            if values(**{rate_key: named}):
                return None
            # The rate of the largest magnitude, of its sign, that values: a bisection on the bits of the magnitude.
            bits = lambda x: struct.unpack("<q", struct.pack("<d", x))[0]
            number = lambda b: struct.unpack("<d", struct.pack("<q", b))[0]
            sign = -1.0 if named < 0 else 1.0
            lo, hi = 0, bits(abs(named))
            while hi - lo > 1:
                mid = lo + (hi - lo) // 2
                if values(**{rate_key: sign * number(mid)}):
                    lo = mid
                else:
                    hi = mid
            if lo == 0:
                return None
            found = sign * number(lo)
            return replaced(rated.group(0),
                            f"give a rate of at {rated.group(1)} {found!r} over this period (where {asked} stay "
                            f"finite on this market; the amount alone holds to {rated.group(2)})")
        if overflown:
            maturity = form["maturity_date"]
            if not isinstance(maturity, str):
                return None
            found = last_end(start, maturity)
            if found is None:
                return None
            identifier = getattr(instrument, "identifier", "")
            fix = (f"trade {identifier}: its fixed leg compounds its rate from {start} to maturity_date {maturity}, "
                   f"over which {asked} pass a double on this market: give an end date no later than {found}, or "
                   f"a rate or notional nearer zero")
            return _prefixed(error, fix)
        return None

    instrument_class = None

    def _constructor_failure(cls, args, kwargs, error):
        """What a constructor's failure becomes: the binding layer's list of signatures as what the call
        lacks or has too much of, and a product's failure placed on its identifier (and on the argument whose
        text it quotes, when it names none)."""
        nonlocal instrument_class
        if not isinstance(error, Exception) or getattr(type(error), "_marivel_passthrough", False):
            return error
        kwargs = kwargs or {}
        misfit = False
        if (isinstance(error, TypeError) and not isinstance(error, base)
                and "incompatible function arguments" in str(error)):
            readable = _call_misfit(cls, args, kwargs, str(error))
            if readable is None:
                readable = _misfit_from_text(cls.__name__, str(error))
            if readable is not None:
                error = _make_error(readable, "invalid_type")
                misfit = True
        if instrument_class is None:
            instrument_class = globals().get("Instrument", object)
        if instrument_class is not object and issubclass(cls, instrument_class):
            identifier = args[0] if args else kwargs.get("identifier")
        elif cls.__name__ == "Trade" and cls.__module__ == "marivel":
            # A trade is named by its instrument's identifier.
            held = args[0] if args else kwargs.get("instrument")
            identifier = getattr(held, "identifier", None) if isinstance(held, instrument_class) else None
        else:
            identifier = None
        if not isinstance(error, (base, TypeError, ValueError)):
            return error
        message = getattr(error, "message", str(error))
        argument = None
        # What the call lacks or has too much of names its arguments itself.
        if not misfit and "argument '" not in message:
            try:
                bound = _inspect.signature(cls).bind_partial(*args, **kwargs).arguments
            except (TypeError, ValueError):
                bound = {}
            if getattr(error, "code", None) == "invalid_type":
                # A value of the wrong kind: the argument its path names, else the one argument given a value of
                # the kind refused.
                path = getattr(error, "path", None)
                actual = getattr(error, "actual", None)
                head = path.replace("[", ".").split(".")[0] if isinstance(path, str) else None
                if head and head in bound:
                    argument = head
                elif isinstance(actual, str) and actual:
                    kinds = [k for k, v in bound.items() if type(v).__name__ == actual]
                    if len(kinds) == 1:
                        argument = kinds[0]
            if argument is None and identifier is not None:
                texts = [(k, v) for k, v in bound.items() if k != "identifier" and isinstance(v, str) and v]
                # Quoted first ("invalid Currency 'EURO'"), then as a refusal writes a name after its colon
                # ("Invalid calendar: Narnia; ..."), never inside a list of the accepted names.
                argument = next((k for k, v in texts if f"'{v}'" in message), None)
                if argument is None:
                    argument = next((k for k, v in texts if f": {v};" in message), None)
        # A path that names no argument (an extractor's own word, "frequency") is replaced by the argument's name.
        path = getattr(error, "path", None)
        misplaced = argument is not None and not (isinstance(path, str)
                                                  and path.replace("[", ".").split(".")[0] == argument)

        def placed(made):
            if misplaced:
                made.path = argument
            return made
        if not isinstance(identifier, str):
            if argument is None:
                return error
            return placed(_prefixed(error, f"argument '{argument}'"))
        place = f"trade {identifier}"
        if argument is not None:
            place += f", argument '{argument}'"
        named = [f"trade {identifier}"] + [f"{klass.__name__} {identifier}" for klass in cls.__mro__]
        if any(name + after in message for name in named for after in (":", ",", " ")):
            return error
        return placed(_prefixed(error, place))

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
        if isinstance(error, TypeError) and "incompatible function arguments" in str(error):
            readable = _misfit_from_text(operation, str(error))
            if readable is not None:
                made = _make_error(readable, "invalid_type", operation)
                made.__cause__ = error
                return made
        return _with_context(error, operation)

    def getter_failure(error, operation):
        # An AttributeError stays itself, so hasattr() and getattr() with a default keep working.
        if isinstance(error, AttributeError) and not isinstance(error, base):
            return None
        return failure(error, operation)

    def special_failure(error, operation):
        # A special method's other failures are the interpreter's protocol (an IndexError ending an iteration, an
        # AttributeError, a TypeError for an operand it does not take) and go up as they are; only an allocation
        # failing is named for the call, as a method's is.
        if isinstance(error, base):
            message = getattr(error, "message", str(error))
            if ": out of memory (" not in message or getattr(error, "operation", None) == operation:
                return None
            return _with_context(error, operation)
        if isinstance(error, MemoryError):
            return _with_context(error, operation)
        return None

    # The binding layer's own special methods: slot wrappers and the interpreter's methods inherited from object
    # are not the library's.
    inherited_kinds = (_types.WrapperDescriptorType, _types.MethodDescriptorType, _types.ClassMethodDescriptorType,
                       _types.BuiltinFunctionType)

    # Comparisons, hashes and integer values read a small value (a date, a period, a rule): they allocate nothing
    # and touch no thread-local data, and a guard would add some 15 to 25 ns to calls of 40 to 70.
    pure_reads = {"__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "__int__", "__index__"}

    def _native_special(name, attribute):
        return (name.startswith("__") and name.endswith("__") and name not in ("__new__", "__init__")
                and name not in pure_reads
                and callable(attribute) and _inspect.ismethoddescriptor(attribute)
                and not isinstance(attribute, inherited_kinds))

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
                operation = f"{value.__name__}.{name}"
                if name.startswith("_") and name not in ("__init__", "__enter__", "__exit__"):
                    # A special method is a call into the library as any other: its thread's data made first,
                    # an allocation failing under it named for it.
                    if _native_special(name, attribute):
                        setattr(value, name, _guard(attribute, operation, special_failure))
                    continue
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
        "_constructor_failure": _constructor_failure,
        "_prefixed": _prefixed,
        "_placed_on_trade": _placed_on_trade,
        "_advice_for_requests": _advice_for_requests,
        "_short_repr": _short_repr,
        "_shown": _shown,
        "_install_error_boundaries": _install_error_boundaries,
    }
