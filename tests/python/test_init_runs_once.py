"""A made object's __init__ runs once, as its construction calls it (or a Python subclass's own __init__ through
super()): called again on the object it is refused, naming the object's class, and the object keeps what it was
made with. Only Instrument's __init__, which replaces the identifier, takes effect whenever it is called."""
import re

import pytest

import marivel as M
import readme_market as mk
import test_allocation_failures as af

FIVE_PERCENT = {k: 0.05 for k in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}}


def five_percent_quotes():
    return mk.quote_store({k: 0.05 - v for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}.items()})


def value(context, trade):
    with context:
        return context.evaluate(M.Trade(trade, trade_date=mk.REFERENCE_DATE), ["Value"]).price


def refused_naming(call, name):
    with pytest.raises(M.MarivelStateError) as info:
        call()
    text = str(info.value)
    assert f"this {name} was made already" in text and f"make another {name}(...)" in text, text
    return text


def test_a_context_swap_and_store_refuse_a_second_init_and_keep_what_they_were_made_with():
    context, swap = mk.context(), mk.swap()
    before = value(context, swap)
    # The market the second call would have given moves the value a long way: taken silently, it would be lost.
    other = value(mk.context(bumps={k: 0.05 - v for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}.items()}), swap)
    assert abs(other - before) > 100_000.0, (before, other)
    curves = [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
              M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))]
    refused_naming(lambda: context.__init__(five_percent_quotes(), curves,
                                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR")),
                   "PricingContext")
    assert value(context, swap) == before

    terms = swap.to_dict()
    refused_naming(lambda: swap.__init__("SWAP10Y", "2025-01-31", "2035-01-31", 1e6, 0.05, "EUR", "EURIBOR6m"), "Swap")
    assert swap.to_dict() == terms and value(context, swap) == before

    store = M.FixingStore()
    store.add("ESTR", "2025-01-28", 0.029)
    refused_naming(lambda: store.__init__(), "FixingStore")
    assert store.fixing("ESTR", "2025-01-28") == 0.029


def _samples():
    """(class name, sample, the calls that make one of a subclass `Sub` of it, or None), for every class the module
    binds that has a sample in the allocation-failure sweep: the catalogue's products and every other class."""
    namespace = {"M": M, "roads": __import__("test_roads_agree")}
    exec(af.MARKET, namespace)
    exec(af.FORMS, namespace)
    from test_store_memory import PRELUDE, TESTS
    exec(PRELUDE.replace("TESTS", repr(TESTS)).replace("LIMIT_NOT_ENFORCED", "77"), namespace)
    out = []
    for name, case in af.CLASSES:
        sample = case.trade().instrument
        out.append((name, sample, lambda Sub, d=sample.to_dict(): Sub(**d)))
    for name, make, form, _ in af.BOUND_CLASSES:
        if "xva." in make or "simulated." in make:
            continue  # results of runs, made by the context
        made = make.replace("FORM", f"({form})") if form else make
        sub = made.replace(f"M.{name}(", "Sub(", 1) if made.startswith(f"M.{name}(") else None
        out.append((name, eval(made, namespace), sub and (lambda Sub, sub=sub: eval(sub, {**namespace, "Sub": Sub}))))
    return out


SAMPLES = _samples()


def fingerprint(x):
    return re.sub(r" at 0x[0-9a-f]+", "", repr(x.to_dict() if hasattr(x, "to_dict") else x))


def test_every_bound_class_has_a_sample_here():
    bound = {name for name in dir(M) if type(getattr(M, name)).__name__ == "nb_type"}
    sampled = {name for name, *_ in SAMPLES}
    # Results of a run (made by the context, never constructed) and classes of static methods alone.
    assert bound - sampled <= {"ExposureProfile", "Simulation", "IMM"}, sorted(bound - sampled)


@pytest.mark.parametrize("name, sample", [(n, s) for n, s, _ in SAMPLES], ids=[n for n, *_ in SAMPLES])
def test_init_called_again_on_a_made_object_is_refused_naming_its_class(name, sample):
    before = fingerprint(sample)
    kind = type(sample).__name__
    for args in [(), ("again",)]:
        if isinstance(sample, M.Instrument) and type(sample) is M.Instrument:
            # The extension base's __init__ replaces the identifier: it takes effect, whenever it is called.
            sample.__init__("again")
            assert sample.identifier == "again"
            continue
        with pytest.raises(M.MarivelError) as info:
            sample.__init__(*args)
        text = str(info.value)
        # A class without constructor says it has none; every other, that the object was made already.
        assert f"this {kind} was made already" in text or f"marivel.{kind}: no constructor defined" in text, text
        assert fingerprint(sample) == before


SUBCLASSED = [(n, s, make) for n, s, make in SAMPLES if make is not None]


@pytest.mark.parametrize("name, sample, make", SUBCLASSED, ids=[n for n, *_ in SUBCLASSED])
def test_a_subclass_init_calling_the_native_one_runs_once_as_its_construction(name, sample, make):
    cls = getattr(M, name)

    def __init__(self, *args, **kwargs):
        self.made_first = M.Date(2025, 1, 2)  # objects made before the super() call do not take its turn
        super(Sub, self).__init__(*args, **kwargs)
        self.tag = "subclass"

    try:
        Sub = type("Sub", (cls,), {"__init__": __init__})
    except TypeError:
        pytest.skip(f"{name} cannot be subclassed")
    made = make(Sub)
    assert type(made) is Sub and made.tag == "subclass"
    assert fingerprint(made) == fingerprint(sample).replace(f"{name}(", "Sub(") or not hasattr(made, "to_dict") \
        or made.to_dict() == sample.to_dict()
    if name == "Instrument":
        made.__init__("again")
        assert made.identifier == "again"
        return
    refused_naming(lambda: made.__init__(), "Sub")
    assert made.tag == "subclass"


@pytest.mark.parametrize("name", sorted({n for n, *_ in SAMPLES}))
def test_a_construction_without_the_inputs_its_class_needs_is_still_refused(name):
    # nanobind's allocation takes the class alone: the check of the inputs is its __init__'s, which the one that
    # runs once still makes, so no object that was never made gets out.
    import inspect
    cls = getattr(M, name)
    try:
        needed = [p for p in inspect.signature(cls).parameters.values()
                  if p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    except (TypeError, ValueError):
        needed = []
    if not needed or "__init__" not in vars(cls) and "__new__" not in vars(cls):
        pytest.skip(f"{name} needs no input, or is made elsewhere")
    with pytest.raises(TypeError):
        cls()
