"""Discount policies and the bond pricing anchor: construction, dict forms and mapping access."""
import dataclasses
import math

import pytest

import marivel as mv

probe = mv._pricing_probe
CSA = mv.SingleCurveCSADiscountPolicy
FI = mv.FixedIncomeDiscountPolicy
Anchor = mv.BondPricingAnchor


def test_csa_policy_reads_lenient_arguments_and_round_trips():
    p = CSA("usd", "SOFR")
    assert p.collateral_currency is mv.Currency.USD
    assert p.collateral_index == mv.MarketIndex.SOFR
    assert p.to_dict() == {"collateral_currency": "USD", "collateral_index": "SOFR"}
    assert list(p.to_dict()) == p.keys() == ["collateral_currency", "collateral_index"]
    assert dict(p) == p.to_dict() and p["collateral_index"] == "SOFR"
    assert repr(p) == "SingleCurveCSADiscountPolicy(collateral_currency='USD', collateral_index='SOFR')"
    again = CSA.from_dict(p.to_dict())
    assert type(again) is CSA and again.to_dict() == p.to_dict()
    # Library objects inside the dict and a dataclass instance are read too.
    assert CSA.from_dict({"collateral_currency": mv.Currency.EUR,
                          "collateral_index": mv.MarketIndex.ESTR}).to_dict() == {
        "collateral_currency": "EUR", "collateral_index": "ESTR"}

    @dataclasses.dataclass
    class Terms:
        collateral_currency: str
        collateral_index: str
    assert CSA.from_dict(Terms("GBP", "SONIA")).collateral_currency is mv.Currency.GBP
    # A data-carrying index keeps its tagged form; the index need not belong to the currency.
    pair = CSA("EUR", mv.MarketIndex.collateral("USD", "EUR"))
    assert pair.to_dict()["collateral_index"] == {"Collateral": ("USD", "EUR")}


def test_csa_policy_from_dict_of_a_subclass_is_the_base_class():
    class Mine(CSA):
        pass
    assert type(Mine.from_dict({"collateral_currency": "USD", "collateral_index": "SOFR"})) is CSA


@pytest.mark.parametrize("bad,reason", [
    ({"collateral_currency": "USD", "collateral_index": "SOFR", "extra": 1}, "unknown field `extra`"),
    ({"collateral_currency": "USD"}, "missing field `collateral_index`"),
    ({"collateral_currency": "XXX", "collateral_index": "SOFR"}, "collateral_currency"),
    ({"collateral_currency": "USD", "collateral_index": "NOPE"}, "unknown variant `NOPE`"),
    (["USD", "SOFR", 3], ""),
])
def test_csa_policy_from_dict_failures(bad, reason):
    with pytest.raises(mv.MarivelValueError, match="invalid CSA policy") as e:
        CSA.from_dict(bad)
    assert e.value.code == "deserialization" and reason in str(e.value)
    assert "SingleCurveCSADiscountPolicy.from_dict" in str(e.value)


@pytest.mark.parametrize("args,exc,text", [
    ((1, "SOFR"), mv.MarivelTypeError, "currency enum or string"),
    (("USD", 1), mv.MarivelTypeError, "MarketIndex, string, or native tagged dict"),
    (("ZZZ", "SOFR"), mv.MarivelError, "ZZZ"),
    (("USD",), TypeError, None),
])
def test_csa_constructor_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        CSA(*args)


def test_fixed_income_policy_dict_form_and_repeated_currency():
    p = FI({mv.Currency.EUR: "ESTR", "USD": mv.MarketIndex.SOFR, "EUR": mv.MarketIndex.EURIBOR6m})
    # Two pairs for EUR: the key keeps its first place and shows the later index, as the engine map does.
    assert p.to_dict() == {"discount_curve_by_currency": {"EUR": "EURIBOR6m", "USD": "SOFR"},
                           "prefer_instrument_index": True}
    assert list(p.to_dict()["discount_curve_by_currency"]) == ["EUR", "USD"]
    assert probe.fixed_income_discount_curve(p, "EUR") == "EURIBOR6m"
    assert probe.fixed_income_discount_curve(p, "USD") == "SOFR"
    assert p.keys() == ["discount_curve_by_currency", "prefer_instrument_index"]
    empty = FI({}, prefer_instrument_index=False)
    assert empty.to_dict() == {"discount_curve_by_currency": {}, "prefer_instrument_index": False}
    assert probe.fixed_income_discount_curve(empty, "EUR") is None
    assert not hasattr(FI, "from_dict")


@pytest.mark.parametrize("args,exc,text", [
    (([("EUR", "ESTR")],), mv.MarivelTypeError, "discount_curve_by_currency"),
    (({"EUR": "ESTR"}, 1), mv.MarivelTypeError, "prefer_instrument_index"),
    (({"EUR": "ESTR", 5: "SOFR"},), mv.MarivelTypeError, "currency enum or string"),
    (({"EUR": 5},), mv.MarivelTypeError, "MarketIndex, string, or native tagged dict"),
])
def test_fixed_income_constructor_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        FI(*args)


def test_mapping_access_uses_an_overridden_to_dict():
    class Odd(FI):
        def to_dict(self):
            return {"only": 1}

    class NotDict(FI):
        def to_dict(self):
            return [("a", 1)]
    o = Odd({})
    assert o.keys() == ["only"] and o["only"] == 1 and dict(o) == {"only": 1}
    with pytest.raises(KeyError):
        o["missing"]
    with pytest.raises(TypeError, match="dict"):
        NotDict({}).keys()


@pytest.mark.parametrize("make,kind", [(Anchor.clean_price, "CleanPrice"), (Anchor.dirty_price, "DirtyPrice"),
                                       (Anchor.z_spread, "ZSpread"), (Anchor.OAS, "OAS")])
def test_anchor_named_constructors_round_trip(make, kind):
    a = make(0.0075)
    assert a.to_dict() == {kind: 0.0075} and a.keys() == [kind] and a[kind] == 0.0075
    assert repr(a) == f"BondPricingAnchor({kind}=0.0075)"
    b = Anchor.from_dict(a)
    assert b is not a and b.to_dict() == a.to_dict()
    assert Anchor.from_dict({kind: 0.0075}).to_dict() == {kind: 0.0075}


def test_anchor_values_are_stored_as_given_and_validated_when_read():
    bad = Anchor.clean_price(-1.0)
    assert bad.to_dict() == {"CleanPrice": -1.0}
    with pytest.raises(mv.MarivelValueError, match="Clean and dirty bond prices must be positive"):
        Anchor.from_dict(bad)
    # A non-finite value is refused as from_dict refuses it, so every anchor's dict form reads back.
    with pytest.raises(mv.MarivelValueError, match="Bond pricing anchor must be finite"):
        Anchor.z_spread(float("inf"))
    assert Anchor.from_dict({"ZSpread": -0.001}).to_dict() == {"ZSpread": -0.001}
    assert Anchor.from_dict({"OAS": 0}).to_dict() == {"OAS": 0.0}


@pytest.mark.parametrize("obj,exc,text", [
    ({"CleanPrice": -1.0}, mv.MarivelValueError, "Clean and dirty bond prices must be positive"),
    ({"DirtyPrice": 0.0}, mv.MarivelValueError, "Clean and dirty bond prices must be positive"),
    ({"ZSpread": float("inf")}, mv.MarivelValueError, "Bond pricing anchor must be finite"),
    ({"CleanPrice": float("nan")}, mv.MarivelValueError, "Bond pricing anchor must be finite"),
    ({"Yield": 0.01}, mv.MarivelValueError, "invalid bond pricing anchor"),
    ({"CleanPrice": 99.0, "OAS": 0.01}, mv.MarivelValueError, "invalid bond pricing anchor"),
    ({"CleanPrice": "99"}, mv.MarivelValueError, "invalid bond pricing anchor"),
    ("CleanPrice", mv.MarivelValueError, "invalid bond pricing anchor"),
])
def test_anchor_from_dict_failures(obj, exc, text):
    with pytest.raises(exc, match=text):
        Anchor.from_dict(obj)


def test_anchor_has_no_constructor_and_checks_its_argument():
    with pytest.raises(TypeError):
        Anchor()
    with pytest.raises(mv.MarivelTypeError, match="value"):
        Anchor.OAS("0.01")
    assert Anchor.clean_price(99).to_dict() == {"CleanPrice": 99.0}
