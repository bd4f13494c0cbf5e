"""Instrument, Trade, Pricer and MarketDataProvider, and the registry of Python pricers."""
import abc
import math
import threading

import pytest

import marivel as mv

probe = mv._pricing_probe
POSITION = "position amounts must be finite and non-negative; use side for direction"
NO_DATE = "Trade requires an execution date. Supply trade_date or call MakeTrade(instrument=..., trade_tenor=...)"


class Swapish(mv.Instrument):
    def __init__(self, identifier, rate=0.0):
        super().__init__(identifier)
        self.rate = rate


def results(identifier="T"):
    return mv.EvaluationResults("2024-01-02", identifier, price=1.0)


def test_instrument_ignores_further_arguments_and_subclasses_keep_state():
    s = Swapish("S1", rate=0.03)
    assert (s.identifier, s.rate, type(s)) == ("S1", 0.03, Swapish)
    plain = mv.Instrument("X", 1, 2, anything=3)
    plain.note = "free attribute"
    assert plain.identifier == "X" and plain.note == "free attribute"
    assert repr(s) == "Instrument(identifier='S1')"
    plain.__init__("Y")
    assert plain.identifier == "Y"
    with pytest.raises(mv.MarivelTypeError, match="identifier"):
        mv.Instrument(5)


def test_trade_defaults_and_repr():
    inst = Swapish("S1")
    t = mv.Trade(inst, trade_date="2024-01-02")
    assert t.instrument is inst
    assert (t.trade_date, t.side, t.num_contracts) == (mv.Date(2024, 1, 2), mv.Side.LongReceive, 1.0)
    for name in ("notional", "domestic_notional", "foreign_notional", "pricing_anchor", "settlement_date",
                 "spread_day_counter"):
        assert getattr(t, name) is None, name
    assert repr(t) == f"Trade(instrument={inst!r}, trade_date='2024-01-02', side=LongReceive)"
    full = mv.Trade(inst, mv.Date(2024, 1, 2), "PayShort", 5e6, 1.0, 2.0, 3, {"ZSpread": 0.01}, "2024-01-04",
                    "Actual360")
    assert (full.side, full.notional, full.domestic_notional, full.foreign_notional, full.num_contracts) == (
        mv.Side.PayShort, 5e6, 1.0, 2.0, 3.0)
    assert full.pricing_anchor.to_dict() == {"ZSpread": 0.01}
    assert full.settlement_date == mv.Date(2024, 1, 4) and full.spread_day_counter is mv.DayCounter.Actual360


@pytest.mark.parametrize("kw,exc,text", [
    ({}, mv.UnresolvedProductErr, NO_DATE),
    ({"trade_tenor": "1D"}, mv.UnresolvedProductErr, NO_DATE),
    ({"trade_date": "2024-01-02", "trade_tenor": "1D"}, mv.MarivelValueError, "supply trade_date or trade_tenor, not both"),
    ({"notional": -1.0}, mv.MarivelValueError, POSITION),  # amount before dates
    ({"trade_date": "2024-01-02", "notional": math.nan}, mv.MarivelValueError, POSITION),
    ({"trade_date": "2024-01-02", "foreign_notional": -1e-300}, mv.MarivelValueError, POSITION),
    ({"trade_date": "2024-01-02", "num_contracts": math.inf}, mv.MarivelValueError, POSITION),
    ({"trade_date": "2024-01-02", "num_contracts": None}, mv.MarivelTypeError, "num_contracts"),
    ({"trade_date": "2024-01-02", "notional": "1e6"}, mv.MarivelTypeError, "notional"),
    ({"trade_date": "2024-01-02", "pricing_anchor": {"CleanPrice": -1.0}}, mv.MarivelValueError,
     "Clean and dirty bond prices must be positive"),
    ({"trade_date": "2024-01-02", "pricing_anchor": mv.BondPricingAnchor.clean_price(-1.0)}, mv.MarivelValueError,
     "Clean and dirty bond prices must be positive"),
    ({"trade_date": "2024-01-02", "side": "sideways"}, mv.MarivelError, "sideways"),
])
def test_trade_construction_failures(kw, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        mv.Trade(Swapish("S"), **kw)


def test_trade_zero_amounts_are_accepted_as_zero():
    t = mv.Trade(Swapish("S"), "2024-01-02", notional=-0.0, num_contracts=0)
    assert t.notional == 0.0 and math.copysign(1.0, t.notional) == 1.0 and t.num_contracts == 0.0


def test_with_pricing_anchor_returns_a_plain_trade_on_the_same_instrument():
    class MyTrade(mv.Trade):
        pass
    inst = Swapish("B")
    t = MyTrade(inst, "2024-01-02", side="pay", notional=100.0)
    u = t.with_pricing_anchor(mv.BondPricingAnchor.clean_price(99.5))
    assert type(t) is MyTrade and type(u) is mv.Trade
    assert u.instrument is inst and u.side is mv.Side.PayShort and u.notional == 100.0
    assert u.pricing_anchor.to_dict() == {"CleanPrice": 99.5} and t.pricing_anchor is None
    with pytest.raises(mv.MarivelError):
        t.with_pricing_anchor(None)


def test_pricer_and_provider_bases():
    p = mv.Pricer()
    assert p.discount_policy is None and p.market_data_request(object()) is None
    policy = object()
    p.set_discount_policy(policy)
    assert p.discount_policy is policy
    p.set_discount_policy(None)
    assert p.discount_policy is None
    with pytest.raises(mv.MarivelNotImplementedError, match=r"Pricer.evaluate\(trade, requests, context\) must be"):
        p.evaluate(None, [], None)

    class MyProvider(mv.MarketDataProvider):
        pass
    assert repr(MyProvider()) == "MyProvider()" and repr(mv.MarketDataProvider()) == "MarketDataProvider()"
    with pytest.raises(mv.MarivelNotImplementedError, match="MarketDataProvider.evaluation_date must be implemented"):
        mv.MarketDataProvider().evaluation_date


def test_objects_refuse_another_thread_with_the_binding_error():
    objects = {"Trade": (mv.Trade(Swapish("S"), "2024-01-02"), lambda o: o.side),
               "Instrument": (Swapish("S"), lambda o: o.identifier),
               "Pricer": (mv.Pricer(), lambda o: o.discount_policy)}
    seen = {}

    def use():
        for name, (obj, call) in objects.items():
            try:
                call(obj)
            except BaseException as e:  # noqa: BLE001 - the class is what is checked
                seen[name] = e
    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert set(seen) == set(objects)
    for e in seen.values():
        assert isinstance(e, RuntimeError) and not isinstance(e, mv.MarivelError)
        assert "thread that created them" in str(e)


class Recorder:
    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def evaluate(self, trade, requests, context):
        self.calls.append((trade, requests, context))
        return self.answer if self.answer is not None else results()


def test_registry_resolves_along_the_mro_and_replaces_in_place():
    class SubTrade(mv.Trade):
        pass
    reg = probe.PricerRegistry()
    base, sub, again = Recorder(), Recorder(), Recorder()
    reg.register(mv.Trade, base)
    reg.register(SubTrade, sub)
    inst = Swapish("S")
    assert reg.resolve(SubTrade(inst, "2024-01-02")) is sub
    assert reg.resolve(mv.Trade(inst, "2024-01-02")) is base
    reg.register(mv.Trade, again)
    assert len(reg) == 2 and reg.resolve(mv.Trade(inst, "2024-01-02")) is again
    assert reg.unregister(SubTrade) is True and reg.unregister(SubTrade) is False
    assert reg.resolve(SubTrade(inst, "2024-01-02")) is again
    assert reg.resolve(object()) is None


def test_registry_isinstance_pass_takes_the_newest_virtual_base():
    class Abstract1(abc.ABC):
        pass

    class Abstract2(abc.ABC):
        pass

    class Plain:
        pass
    Abstract1.register(Plain)
    Abstract2.register(Plain)
    reg = probe.PricerRegistry()
    first, second = Recorder(), Recorder()
    reg.register(Abstract1, first)
    reg.register(Abstract2, second)
    assert reg.resolve(Plain()) is second


@pytest.mark.parametrize("pricer,message", [
    (object(), "pricer of type 'object' must define evaluate(trade, requests, context)"),
    (type("Numeric", (), {"evaluate": 3})(), "pricer.evaluate must be callable"),
])
def test_registry_refuses_pricers_without_callable_evaluate(pricer, message):
    reg = probe.PricerRegistry()
    with pytest.raises(mv.MarivelValueError) as e:
        reg.register(mv.Trade, pricer)
    assert message in str(e.value) and e.value.code == "invalid_value"
    assert len(reg) == 0


def test_call_pricer_passes_requests_and_checks_the_result():
    rec = Recorder()
    trade, context = mv.Trade(Swapish("S"), "2024-01-02"), object()
    out = probe.call_pricer(rec, trade, None, context)
    assert isinstance(out, mv.EvaluationResults) and out.price == 1.0
    (got_trade, requests, got_context), = rec.calls
    assert got_trade is trade and got_context is context and requests == [mv.Request.Value]
    probe.call_pricer(rec, trade, ["Value", mv.Request.Sensitivities], context)
    assert rec.calls[-1][1] == [mv.Request.Value, mv.Request.Sensitivities]

    class Nothing:
        def evaluate(self, trade, requests, context):
            return None
    with pytest.raises(mv.MarivelValueError, match="Nothing.evaluate must return EvaluationResults, got NoneType"):
        probe.call_pricer(Nothing(), trade, None, context)

    class Failing:
        def evaluate(self, trade, requests, context):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        probe.call_pricer(Failing(), trade, None, context)


def test_python_type_name_falls_back_when_unreadable():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__name__":
                raise RuntimeError("no name")
            return super().__getattribute__(name)
    assert probe.python_type_name(int) == "int"
    assert probe.python_type_name(Meta("Hidden", (), {})) == "<unknown>"
