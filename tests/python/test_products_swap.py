"""The product-class frame, told on Swap: construction, getters, dict form, from_dict, item access, threads."""
import math
import threading

import pytest

import marivel as M

KEYS = ["compounding", "currency", "day_counter", "fixed_leg_frequency", "fixed_rate", "floating_leg_frequency",
        "identifier", "market_index", "maturity_date", "notional", "rate_frequency", "spread", "start_date"]
REQUIRED = dict(identifier="SW", start_date="2025-01-31", maturity_date="2030-01-31", notional=1_000_000.0,
                fixed_rate=0.025, currency="EUR", market_index="EURIBOR6m")


def swap(**kw):
    return M.Swap(**{**REQUIRED, **kw})


def test_defaults_getters_and_dict_form():
    s = swap()
    assert isinstance(s, M.Instrument)
    assert s.spread is None and s.day_counter is M.DayCounter.Actual360 and s.compounding is M.Compounding.Simple
    assert s.rate_frequency is s.fixed_leg_frequency is s.floating_leg_frequency is M.Frequency.Semiannual
    assert s.identifier == "SW" and s.notional == 1_000_000.0 and s.fixed_rate == 0.025
    assert s.currency is M.Currency.EUR and s.market_index == M.MarketIndex.EURIBOR6m
    assert s.start_date == M.Date(2025, 1, 31) and s.start_date is not s.start_date
    d = s.to_dict()
    assert list(d) == KEYS and s.keys() == KEYS
    assert d == {"compounding": "Simple", "currency": "EUR", "day_counter": "Actual360",
                 "fixed_leg_frequency": "Semiannual", "fixed_rate": 0.025, "floating_leg_frequency": "Semiannual",
                 "identifier": "SW", "market_index": "EURIBOR6m", "maturity_date": "2030-01-31",
                 "notional": 1_000_000.0, "rate_frequency": "Semiannual", "spread": None, "start_date": "2025-01-31"}
    assert repr(s).startswith("Swap(compounding='Simple', currency='EUR', day_counter='Actual360', ")
    assert s["fixed_rate"] == 0.025
    with pytest.raises(KeyError):
        s["rate"]
    assert M.Swap.spread.__doc__ == "Read-only contractual `spread` input. Collections are returned as copies."
    assert "contractual" not in (M.Swap.notional.__doc__ or "")


def test_all_terms_given_and_round_trip_through_from_dict():
    s = swap(spread=0.001, day_counter="thirty360", compounding=M.Compounding.Compounded, rate_frequency="Annual",
             fixed_leg_frequency="annual", floating_leg_frequency=M.Frequency.Quarterly,
             market_index="ESTR")
    again = M.Swap.from_dict(s.to_dict())
    assert type(again) is M.Swap and again.to_dict() == s.to_dict()
    assert again.day_counter is M.DayCounter.Thirty360 and again.floating_leg_frequency is M.Frequency.Quarterly

    class Mine(M.Swap):
        pass
    m = Mine.from_dict(s.to_dict())
    assert type(m) is Mine and m.to_dict() == s.to_dict()
    assert repr(m).startswith("Mine(compounding=")


def test_values_are_not_checked_and_nan_is_kept_in_the_dict_form():
    s = swap(notional=math.nan, start_date="2031-01-01")
    assert math.isnan(s.notional) and math.isnan(s.to_dict()["notional"])
    assert s.to_dict()["start_date"] == "2031-01-01"
    assert math.isnan(M.Swap.from_dict(s.to_dict()).notional)


@pytest.mark.parametrize("kw, cls, text", [
    ({"currency": None}, M.MarivelTypeError, "currency enum or string"),
    ({"identifier": 3}, M.MarivelTypeError, "identifier"),
    ({"notional": "x"}, M.MarivelTypeError, "notional"),
    ({"spread": "x"}, M.MarivelTypeError, "spread"),
    ({"start_date": 3}, M.MarivelTypeError, "Date, 'YYYY-MM-DD' string or datetime.date"),
    ({"fixed_leg_frequency": 3}, M.MarivelTypeError, "frequency enum or string"),
    ({"day_counter": "Act"}, M.MarivelValueError, "DayCounter"),
    ({"market_index": ["ESTR"]}, M.MarivelTypeError, "MarketIndex, string, or native tagged dict"),
])
def test_construction_errors(kw, cls, text):
    with pytest.raises(cls, match=text) as info:
        swap(**kw)
    assert info.value.operation == "Swap"


def test_optional_none_is_absent_and_unknown_keyword_refused():
    assert swap(spread=None, day_counter=None).to_dict() == swap().to_dict()
    with pytest.raises(M.MarivelTypeError):
        swap(rate=0.01)


def test_from_dict_wants_a_dict():
    with pytest.raises(M.MarivelTypeError, match="dict") as info:
        M.Swap.from_dict([("identifier", "x")])
    assert info.value.operation == "Swap.from_dict"


def test_subclass_overriding_to_dict_changes_keys_items_and_repr():
    class Mine(M.Swap):
        def to_dict(self):
            return {"only": 1}
    m = Mine(**REQUIRED)
    assert m.keys() == ["only"] and m["only"] == 1 and repr(m) == "Mine(only=1)"


def test_instrument_identifier_can_change_but_product_identifier_stays():
    s = swap()
    M.Instrument.__init__(s, "OTHER")
    assert M.Instrument.identifier.__get__(s) == "OTHER"
    assert s.identifier == "SW" and s.to_dict()["identifier"] == "SW"
    s.note = "attributes live in the dictionary"
    assert s.note and "note" not in s.to_dict()


def test_other_thread_gets_the_binding_error():
    s = swap()
    seen = []

    def run():
        for read in (lambda: s.notional, s.to_dict):
            try:
                read()
            except Exception as e:  # noqa: BLE001 - the class is what is checked
                seen.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert len(seen) == 2
    for e in seen:
        assert isinstance(e, RuntimeError) and not isinstance(e, M.MarivelError)


def test_trade_on_a_swap_and_its_xva_claims():
    t = M.Trade(swap(), trade_date="2024-01-02")
    assert t.side is M.Side.LongReceive and t.num_contracts == 1.0 and t.notional is None
    assert repr(t) == f"Trade(instrument={swap()!r}, trade_date='2024-01-02', side=LongReceive)"
    claims = M._pricing_probe.product_claims(M.Trade(swap(), trade_date="2025-01-29", notional=3e6))
    assert {c[0] for c in claims} == {"SW"} and {c[2] for c in claims} == {0, 1}
    assert {abs(c[4]) for c in claims} == {3e6}  # the trade's notional replaces the swap's
    # receive fixed: the fixed leg (0) is received, the floating leg (1) paid; paying reverses both
    assert {c[3] for c in claims if c[2] == 0} == {"LongReceive"} and {c[3] for c in claims if c[2] == 1} == {"PayShort"}
    paid = M._pricing_probe.product_claims(M.Trade(swap(), trade_date="2025-01-29", side="pay"))
    assert {c[3] for c in paid if c[2] == 0} == {"PayShort"}
