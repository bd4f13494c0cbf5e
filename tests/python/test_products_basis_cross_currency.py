"""BasisSwap, CrossCurrencySwap and FixFloatCrossCurrencySwap: terms, dict forms, conversion order, the
Trade's amounts, valuation on a two-currency market, and XVA claims through the claims bridges."""
import collections

import pytest

import marivel as M
import product_market as pm

START, END = "2025-01-31", "2030-01-31"
BASIS = dict(identifier="BS", start_date=START, maturity_date=END, notional=1_000_000.0, currency="EUR",
             pay_market_index="ESTR", receive_market_index="EURIBOR6m")
XCCY = dict(identifier="XC", start_date=START, maturity_date=END, domestic_notional=1_000_000.0,
            foreign_notional=1_080_000.0, domestic_currency="EUR", foreign_currency="USD",
            domestic_market_index="EURIBOR6m", foreign_market_index="SOFR")
FIXFLOAT = dict(identifier="FF", start_date=START, maturity_date=END, domestic_notional=1_000_000.0,
                foreign_notional=1_080_000.0, fixed_rate=0.027, domestic_currency="EUR", foreign_currency="USD",
                floating_index="SOFR")
CLASSES = {M.BasisSwap: BASIS, M.CrossCurrencySwap: XCCY, M.FixFloatCrossCurrencySwap: FIXFLOAT}


def make(cls, **kw):
    return cls(**{**CLASSES[cls], **kw})


DEFAULTS = [
    (M.BasisSwap,
     ["currency", "identifier", "maturity_date", "notional", "pay_leg_frequency", "pay_market_index", "pay_spread",
      "receive_leg_frequency", "receive_market_index", "receive_spread", "start_date"],
     {"pay_spread": None, "receive_spread": None, "pay_leg_frequency": "Quarterly",
      "receive_leg_frequency": "Quarterly", "pay_market_index": "ESTR"},
     {"pay_spread": None, "pay_leg_frequency": M.Frequency.Quarterly, "receive_leg_frequency": M.Frequency.Quarterly},
     # every getter but identifier documented
     {"start_date", "maturity_date", "notional", "currency", "pay_market_index", "receive_market_index",
      "pay_spread", "receive_spread", "pay_leg_frequency", "receive_leg_frequency"}),
    (M.CrossCurrencySwap,
     ["domestic_currency", "domestic_leg_frequency", "domestic_market_index", "domestic_notional",
      "domestic_spread", "foreign_currency", "foreign_leg_frequency", "foreign_market_index", "foreign_notional",
      "foreign_spread", "identifier", "maturity_date", "start_date"],
     {"domestic_spread": 0.0, "foreign_spread": 0.0, "domestic_leg_frequency": "Semiannual",
      "foreign_leg_frequency": "Semiannual", "foreign_currency": "USD"},
     {"domestic_spread": 0.0, "foreign_leg_frequency": M.Frequency.Semiannual, "foreign_currency": M.Currency.USD},
     {"domestic_notional", "foreign_notional", "domestic_spread", "foreign_spread", "domestic_leg_frequency",
      "foreign_leg_frequency"}),
    (M.FixFloatCrossCurrencySwap,
     ["compounding", "day_counter", "domestic_currency", "domestic_leg_frequency", "domestic_notional", "fixed_rate",
      "floating_index", "foreign_currency", "foreign_leg_frequency", "foreign_notional", "identifier",
      "maturity_date", "rate_frequency", "spread", "start_date"],
     {"spread": None, "day_counter": "Actual360", "compounding": "Simple", "rate_frequency": "Semiannual",
      "domestic_leg_frequency": "Semiannual", "foreign_leg_frequency": "Semiannual", "floating_index": "SOFR"},
     {"spread": None, "day_counter": M.DayCounter.Actual360, "compounding": M.Compounding.Simple,
      "rate_frequency": M.Frequency.Semiannual, "domestic_leg_frequency": M.Frequency.Semiannual},
     {"start_date", "maturity_date", "domestic_notional", "foreign_notional", "fixed_rate", "domestic_currency",
      "foreign_currency", "floating_index", "spread", "day_counter", "compounding", "rate_frequency",
      "domestic_leg_frequency", "foreign_leg_frequency"}),
]


@pytest.mark.parametrize("cls, keys, written, read, documented", DEFAULTS, ids=lambda v: getattr(v, "__name__", ""))
def test_defaults_dict_form_and_documented_getters(cls, keys, written, read, documented):
    p = make(cls)
    assert isinstance(p, M.Instrument)
    d = p.to_dict()
    assert list(d) == keys and p.keys() == keys
    assert {k: d[k] for k in written} == written
    for name, value in read.items():
        assert getattr(p, name) == value, name
    for name in keys:
        doc = getattr(cls, name).__doc__ or ""
        expected = f"Read-only contractual `{name}` input. Collections are returned as copies."
        assert (doc == expected) == (name in documented), name
    assert repr(p).startswith(f"{cls.__name__}({keys[0]}=")


FULL = {
    M.BasisSwap: dict(pay_spread=0.001, receive_spread=-0.0005, pay_leg_frequency="monthly",
                      receive_leg_frequency=M.Frequency.Semiannual, pay_market_index={"Credit": "ACME"}),
    M.CrossCurrencySwap: dict(domestic_spread=0.002, foreign_spread=-0.001, domestic_leg_frequency="Quarterly",
                              foreign_leg_frequency="annual"),
    M.FixFloatCrossCurrencySwap: dict(spread=0.001, day_counter="Thirty360", compounding="Compounded",
                                      rate_frequency="Annual", domestic_leg_frequency="Annual",
                                      foreign_leg_frequency="Quarterly"),
}


@pytest.mark.parametrize("cls", list(CLASSES), ids=lambda c: c.__name__)
@pytest.mark.parametrize("given", ["defaults", "every term"])
def test_from_dict_round_trips_and_keeps_a_subclass(cls, given):
    p = make(cls, **(FULL[cls] if given == "every term" else {}))
    again = cls.from_dict(p.to_dict())
    assert type(again) is cls and again.to_dict() == p.to_dict()

    class Mine(cls):
        pass
    mine = Mine.from_dict(p.to_dict())
    assert type(mine) is Mine and mine.to_dict() == p.to_dict()


def test_spread_none_is_absent_except_on_the_float_float_swap():
    assert make(M.BasisSwap, pay_spread=None).pay_spread is None
    assert make(M.FixFloatCrossCurrencySwap, spread=None).spread is None
    assert make(M.CrossCurrencySwap, domestic_leg_frequency=None).domestic_leg_frequency is M.Frequency.Semiannual
    for name in ("domestic_spread", "foreign_spread"):
        with pytest.raises(M.MarivelTypeError, match=name) as info:
            make(M.CrossCurrencySwap, **{name: None})
        assert info.value.operation == "CrossCurrencySwap"


DATE = "Date, 'YYYY-MM-DD' string or datetime.date"
CCY = "currency enum or string"
INDEX = "MarketIndex, string, or native tagged dict"
FREQ = "frequency enum or string"


# Two bad arguments each: the one converted first is reported.
@pytest.mark.parametrize("cls, bad, fragment", [
    (M.BasisSwap, dict(identifier=1, notional="x"), "identifier"),
    (M.BasisSwap, dict(notional="x", start_date=3), "notional"),
    (M.BasisSwap, dict(receive_spread="x", start_date=3), "receive_spread"),
    (M.BasisSwap, dict(maturity_date=3, currency=3), DATE),
    (M.BasisSwap, dict(currency=3, pay_market_index=[1]), CCY),
    (M.BasisSwap, dict(receive_market_index=[1], pay_leg_frequency=3), INDEX),
    (M.CrossCurrencySwap, dict(foreign_notional="x", domestic_spread="y"), "foreign_notional"),
    (M.CrossCurrencySwap, dict(foreign_spread="x", start_date=3), "foreign_spread"),
    (M.CrossCurrencySwap, dict(foreign_currency=3, domestic_market_index=[1]), CCY),
    (M.CrossCurrencySwap, dict(foreign_market_index=[1], domestic_leg_frequency=3), INDEX),
    (M.CrossCurrencySwap, dict(foreign_leg_frequency=3), FREQ),
    (M.FixFloatCrossCurrencySwap, dict(fixed_rate="x", spread="y"), "fixed_rate"),
    (M.FixFloatCrossCurrencySwap, dict(spread="y", start_date=3), "spread"),
    (M.FixFloatCrossCurrencySwap, dict(foreign_currency=3, floating_index=[1]), CCY),
    (M.FixFloatCrossCurrencySwap, dict(floating_index=[1], day_counter=3), INDEX),
    (M.FixFloatCrossCurrencySwap, dict(compounding=3, rate_frequency=3), "compounding enum or string"),
    (M.FixFloatCrossCurrencySwap, dict(day_counter="Act"), "DayCounter"),
])
def test_conversion_order(cls, bad, fragment):
    with pytest.raises(M.MarivelError, match=fragment) as info:
        make(cls, **bad)
    assert info.value.operation == cls.__name__


@pytest.fixture(scope="module")
def ctx():
    c = pm.context()
    with c:
        yield c


def test_values_follow_the_trades_amounts_and_sides(ctx):
    basis = make(M.BasisSwap)
    base = pm.price(ctx, basis)
    assert base != 0.0
    assert pm.price(ctx, basis, notional=2_000_000.0) == pytest.approx(2 * base, rel=1e-12)
    # The cross-currency notionals are not the basis swap's.
    assert pm.price(ctx, basis, domestic_notional=5.0, foreign_notional=7.0) == base
    for cls in (M.CrossCurrencySwap, M.FixFloatCrossCurrencySwap):
        swap = make(cls)
        own = pm.price(ctx, swap)
        assert own != 0.0
        assert pm.price(ctx, swap, notional=5.0) == own  # the single notional is not read
        both = pm.price(ctx, swap, domestic_notional=2_000_000.0, foreign_notional=2_160_000.0)
        assert both == pytest.approx(2 * own, rel=1e-12)
        assert pm.price(ctx, make(cls, domestic_notional=2_000_000.0, foreign_notional=2_160_000.0)) == \
            pytest.approx(both, rel=1e-12)
        # Only the domestic leg moves when only the domestic notional is given.
        domestic_only = pm.price(ctx, swap, domestic_notional=2_000_000.0)
        assert domestic_only not in (pytest.approx(own), pytest.approx(both))
        assert pm.price(ctx, swap, side="PayShort") == pytest.approx(-own, rel=1e-12)


def test_a_subclass_is_priced_as_its_base_with_its_native_terms(ctx):
    for cls in CLASSES:
        class Mine(cls):
            @property
            def identifier(self):
                return "overridden"
        assert pm.price(ctx, Mine(**CLASSES[cls])) == pm.price(ctx, make(cls))


@pytest.mark.parametrize("cls, maker", [(M.BasisSwap, "MakeBasisSwap"),
                                        (M.CrossCurrencySwap, "MakeFloatFloatCrossCurrencySwap"),
                                        (M.FixFloatCrossCurrencySwap, "MakeFixFloatCrossCurrencySwap")])
def test_empty_dates_fail_at_evaluation_not_construction(ctx, cls, maker):
    p = make(cls, start_date=pm.NULL_DATE)
    with pytest.raises(M.MarivelValueError, match=f"{maker} dates must not be empty"):
        ctx.evaluate(pm.trade(p))
    with pytest.raises(M.MarivelValueError, match=f"{maker} dates must not be empty"):
        M._products_probe.claims(pm.trade(p))


def legs(claims):
    """(leg, side, |notional|) -> number of claims."""
    return collections.Counter((c["leg_id"], c["side"], abs(c["notional"])) for c in claims)


def test_claims_carry_the_trades_notionals_and_sides():
    got = M._products_probe.claims(pm.trade(make(M.CrossCurrencySwap), side="PayShort", notional=5.0,
                                            domestic_notional=2_000_000.0))
    assert {c["trade_id"] for c in got} == {"XC"}
    # Five years semiannual: ten coupons and two principal exchanges per leg.
    assert legs(got) == {(0, "PayShort", 2_000_000.0): 12, (1, "LongReceive", 1_080_000.0): 12}
    assert {c["currency"] for c in got if c["leg_id"] == 1} == {"USD"}
    got = M._products_probe.claims(pm.trade(make(M.FixFloatCrossCurrencySwap), foreign_notional=3_000_000.0))
    assert legs(got) == {(0, "LongReceive", 1_000_000.0): 12, (1, "PayShort", 3_000_000.0): 12}
    # The holder pays the pay index, the writer receives it; the Trade's notional sets both quarterly legs.
    for side, other in (("LongReceive", "PayShort"), ("PayShort", "LongReceive")):
        got = M._products_probe.claims(pm.trade(make(M.BasisSwap), side=side, notional=4_000_000.0,
                                                domestic_notional=1.0))
        assert legs(got) == {(0, other, 4_000_000.0): 22, (1, side, 4_000_000.0): 22}


@pytest.mark.parametrize("cls, reached, not_reached", [
    (M.BasisSwap, {"OIS_EUR_ESTR_5Y", "Swap_EUR_EURIBOR6M_5Y"}, {"EUR/USD", "ZeroRate_USD_SOFR_5Y"}),
    (M.CrossCurrencySwap, {"EUR/USD", "Swap_EUR_EURIBOR6M_5Y", "ZeroRate_USD_SOFR_5Y",
                           "ZeroRate_USD_Collateral(USD/EUR)_5Y"}, set()),
    (M.FixFloatCrossCurrencySwap, {"EUR/USD", "ZeroRate_USD_SOFR_5Y", "ZeroRate_USD_Collateral(USD/EUR)_5Y"},
     {"Swap_EUR_EURIBOR6M_5Y"}),
], ids=lambda v: getattr(v, "__name__", ""))
def test_sensitivities_reach_the_curves_the_terms_name(ctx, cls, reached, not_reached):
    pillars = set(ctx.evaluate(pm.trade(make(cls)), ["Sensitivities"]).sensitivities["pillar"])
    assert reached <= pillars and not (not_reached & pillars)
