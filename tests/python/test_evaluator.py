"""Evaluator: routing Python trades to registered Python pricers, with no built-in fallback."""
import pytest

import marivel as M

NOT_INIT = "PricingContext is not initialized; use it inside a `with` block or call initialize() first"


class Bond(M.Instrument):
    pass


class Callable(Bond):
    pass


class Recorder:
    def __init__(self):
        self.calls = []

    def evaluate(self, trade, requests, context):
        self.calls.append((trade, requests, context))
        return M.EvaluationResults("2025-01-02", trade.identifier, price=1.5)


def context():
    store = M.QuoteStore.from_dict({"reference_date": "2025-01-02", "quotes": []})
    return M.PricingContext(store, [])


def test_registration_resolution_and_repr():
    e = M.Evaluator()
    assert repr(e) == "Evaluator(registrations=0)" and len(e) == 0
    base, child = Recorder(), Recorder()
    e.register(Bond, base)
    assert e.pricer_for(Callable("c")) is base  # a base registration covers subclasses
    e.register(Callable, child)
    e.register(Callable, child)  # replaced, not added
    assert len(e) == 2 and e.pricer_for(Callable("c")) is child and e.pricer_for(Bond("b")) is base
    assert e.unregister(Callable) is True and e.unregister(Callable) is False
    assert e.pricer_for(Callable("c")) is base and e.pricer_for(3) is None
    with pytest.raises(M.MarivelTypeError, match="trade_type"):
        e.register(Bond("b"), base)
    with pytest.raises(TypeError):
        class Sub(M.Evaluator):  # noqa: F841
            pass


def test_evaluate_passes_the_objects_and_default_request():
    e, p = M.Evaluator(), Recorder()
    e.register(Bond, p)
    ctx, trade = context(), Bond("B1")
    with ctx:
        r = e.evaluate(trade, ctx)
    assert r.price == 1.5
    got_trade, requests, got_ctx = p.calls[0]
    assert got_trade is trade and got_ctx is ctx and requests == [M.Request.Value]
    # any other provider object is taken as it is
    e.evaluate(trade, "provider", ["Value", "Sensitivities"])
    assert p.calls[1][1] == [M.Request.Value, M.Request.Sensitivities] and p.calls[1][2] == "provider"


@pytest.mark.parametrize("setup, args, error, text", [
    ("empty", lambda ctx: (Bond("b"), "x"), M.MarivelValueError, "no pricer registered for trade type 'Bond'"),
    ("bond", lambda ctx: (Bond("b"), ctx), M.MarivelStateError, NOT_INIT),
    ("empty", lambda ctx: (Bond("b"), ctx), M.MarivelStateError, NOT_INIT),  # checked before resolving
    ("bond", lambda ctx: (Bond("b"), "x", "Value"), M.MarivelTypeError, "requests"),
])
def test_evaluate_errors(setup, args, error, text):
    e = M.Evaluator()
    if setup == "bond":
        e.register(Bond, Recorder())
    with pytest.raises(error) as info:
        e.evaluate(*args(context()))
    assert text in str(info.value)
