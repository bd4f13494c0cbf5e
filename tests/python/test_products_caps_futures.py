"""CapFloor, CapletFloorlet and RateFutures: terms, dict forms, conversion order, what their bridges hand the
engine, valuation on a caplet surface, and the portfolio guard against adding up futures quotes."""
import math

import pytest

import catalogue_markets as cm
import marivel as M
import product_market as pm

CAP = dict(identifier="CAP1Y", start_date="2025-01-31", maturity_date="2026-01-31", strike=0.025,
           notional=1_000_000.0, currency="EUR", market_index="EURIBOR6m", cap_floor_type="Cap")
CAPLET = dict(identifier="CPL", fixing_date="2025-07-29", start_accrual_date="2025-07-31",
              end_accrual_date="2026-01-31", payment_date="2026-01-31", strike=0.025, currency="EUR",
              market_index="EURIBOR6m", payoff_type="Caplet")
FUTURES = dict(identifier="FUT", start_date="2025-06-18", end_date="2025-12-17", futures_price=97.5,
               market_index="EURIBOR6m")
CLASSES = {M.CapFloor: CAP, M.CapletFloorlet: CAPLET, M.RateFutures: FUTURES}


def make(cls, **kw):
    return cls(**{**CLASSES[cls], **kw})


@pytest.mark.parametrize("cls, keys, getters, written", [
    (M.CapFloor,
     ["cap_floor_type", "currency", "frequency", "identifier", "market_index", "maturity_date", "notional",
      "start_date", "strike"],
     {"frequency": M.Frequency.Quarterly, "cap_floor_type": M.CapFloorType.Cap, "strike": 0.025},
     {"frequency": "Quarterly", "cap_floor_type": "Cap", "strike": 0.025}),
    (M.CapletFloorlet,
     ["currency", "end_accrual_date", "fixing_date", "identifier", "market_index", "payment_date", "payoff_type",
      "start_accrual_date", "strike"],
     {"payoff_type": M.CapletFloorletType.Caplet, "strike": {"Absolute": 0.025}},
     {"payoff_type": "Caplet", "strike": {"Absolute": 0.025}}),
    (M.RateFutures,
     ["contract_size", "end_date", "futures_price", "identifier", "market_index", "start_date"],
     {"contract_size": None, "futures_price": 97.5},
     {"contract_size": None, "futures_price": 97.5}),
], ids=["cap", "caplet", "futures"])
def test_defaults_dict_form_and_documented_getters(cls, keys, getters, written):
    p = make(cls)
    assert isinstance(p, M.Instrument)
    d = p.to_dict()
    assert list(d) == keys and p.keys() == keys
    assert {k: getattr(p, k) for k in getters} == getters
    assert {k: d[k] for k in written} == written
    for name in keys:
        doc = getattr(cls, name).__doc__ or ""
        assert (doc == f"Read-only contractual `{name}` input. Collections are returned as copies.") == \
            (name != "identifier"), name
    with pytest.raises(KeyError):
        p["notional" if cls is not M.CapFloor else "contract_size"]


@pytest.mark.parametrize("strike, form", [
    (0.03, {"Absolute": 0.03}), ("ATM", "Atm"), ("atm", "Atm"), ("Atm", "Atm"),
    ({"Absolute": 0.02}, {"Absolute": 0.02}), ({"Relative": 0.1}, {"Relative": 0.1}),
])
def test_caplet_strike_forms_round_trip(strike, form):
    c = make(M.CapletFloorlet, strike=strike)
    assert c.strike == form and c.to_dict()["strike"] == form
    assert M.CapletFloorlet.from_dict(c.to_dict()).strike == form


@pytest.mark.parametrize("cls, every", [
    (M.CapFloor, dict(cap_floor_type="floor", frequency="Semiannual", market_index={"Equity": "ACME"})),
    (M.CapletFloorlet, dict(payoff_type=M.CapletFloorletType.Floorlet, strike={"Relative": -0.05})),
    (M.RateFutures, dict(contract_size=1000.0)),
], ids=["cap", "caplet", "futures"])
def test_from_dict_round_trips_and_keeps_a_subclass(cls, every):
    for p in (make(cls), make(cls, **every)):
        class Mine(cls):
            pass
        for target in (cls, Mine):
            again = target.from_dict(p.to_dict())
            assert type(again) is target and again.to_dict() == p.to_dict()


DATE = "Date, 'YYYY-MM-DD' string or datetime.date"
INDEX = "MarketIndex, string, or native tagged dict"
CCY = "currency enum or string"


@pytest.mark.parametrize("cls, bad, fragment", [
    (M.CapFloor, dict(identifier=None, strike="x"), "identifier"),
    (M.CapFloor, dict(strike="x", notional="y"), "strike"),
    (M.CapFloor, dict(notional="y", start_date=3), "notional"),
    (M.CapFloor, dict(maturity_date=3, market_index=[1]), DATE),
    (M.CapFloor, dict(market_index=[1], currency=3), INDEX),
    (M.CapFloor, dict(currency=3, cap_floor_type=3), CCY),
    (M.CapFloor, dict(cap_floor_type="Collar", frequency=3), "Collar"),
    (M.CapFloor, dict(cap_floor_type=3), "cap/floor type enum or string"),
    (M.CapFloor, dict(frequency=3), "frequency enum or string"),
    (M.CapletFloorlet, dict(identifier=b"x", market_index=[1]), "identifier"),
    (M.CapletFloorlet, dict(market_index=[1], currency=3), INDEX),
    (M.CapletFloorlet, dict(currency=3, fixing_date=3), CCY),
    (M.CapletFloorlet, dict(payment_date=3, payoff_type=3), DATE),
    (M.CapletFloorlet, dict(payoff_type=3, strike=[1]), "caplet/floorlet type enum or string"),
    (M.CapletFloorlet, dict(strike=[1]), "float, 'ATM', or native tagged dict"),
    (M.RateFutures, dict(futures_price="x", contract_size="y"), "futures_price"),
    (M.RateFutures, dict(contract_size="y", market_index=[1]), "contract_size"),
    (M.RateFutures, dict(market_index=[1], start_date=3), INDEX),
    (M.RateFutures, dict(end_date=3), DATE),
])
def test_conversion_order(cls, bad, fragment):
    with pytest.raises(M.MarivelError, match=fragment) as info:
        make(cls, **bad)
    assert info.value.operation == cls.__name__


def built(instrument, **kw):
    return M._products_probe.built_trade(pm.trade(instrument, **kw))


def test_one_year_quarterly_cap_is_four_caplets_on_the_caps_or_the_trades_notional():
    cap = make(M.CapFloor)
    got = built(cap)
    # Saturday 2026-01-31 rolls back into January on EURIBOR's calendar and convention (ModifiedFollowing).
    assert got["caplets"] == ["CAP1Y:2025-01-31-2025-04-30", "CAP1Y:2025-04-30-2025-07-31",
                              "CAP1Y:2025-07-31-2025-10-31", "CAP1Y:2025-10-31-2026-01-30"]
    assert (got["amount"], got["side"], got["trade_date"]) == (1_000_000.0, "LongReceive", pm.REFERENCE_DATE)
    assert built(cap, notional=5_000_000.0, side="PayShort")["amount"] == 5_000_000.0
    assert built(cap, notional=5_000_000.0, side="PayShort")["side"] == "PayShort"
    assert len(built(make(M.CapFloor, frequency="Semiannual"))["caplets"]) == 2


def test_caplet_and_futures_amounts_come_from_the_trade():
    caplet = make(M.CapletFloorlet)
    assert built(caplet)["amount"] == 1.0
    assert built(caplet, notional=2_000_000.0, num_contracts=7.0)["amount"] == 2_000_000.0
    futures = make(M.RateFutures)
    assert built(futures) == {"amount": 1.0, "side": "LongReceive", "trade_date": pm.REFERENCE_DATE,
                              "contract_size": 2500.0}
    got = built(make(M.RateFutures, contract_size=1000.0), num_contracts=10.0, notional=1_000_000.0)
    assert (got["amount"], got["contract_size"]) == (10.0, 1000.0)


@pytest.fixture(scope="module")
def ctx():
    c = pm.context()
    with c:
        yield c


def test_values_on_the_caplet_surface(ctx):
    cap = make(M.CapFloor, start_date="2025-07-31", frequency="Semiannual")
    own = pm.price(ctx, cap)
    assert own > 0.0
    assert pm.price(ctx, cap, notional=5_000_000.0) == pytest.approx(5 * own, rel=1e-12)
    pillars = set(ctx.evaluate(pm.trade(cap), ["Sensitivities"]).sensitivities["pillar"])
    assert set(pm.CAPLET_VOLS) <= pillars and "Swap_EUR_EURIBOR6M_2Y" in pillars
    floor = pm.price(ctx, make(M.CapFloor, start_date="2025-07-31", frequency="Semiannual", cap_floor_type="Floor"))
    assert floor > 0.0 and floor != pytest.approx(own)
    # The cap's one caplet, valued alone on the cap's notional.
    caplet = make(M.CapletFloorlet)
    unit = pm.price(ctx, caplet)
    assert unit > 0.0
    assert pm.price(ctx, caplet, notional=1_000_000.0) == pytest.approx(1_000_000.0 * unit, rel=1e-12)
    # Futures are a quote: 100 less the forward rate in percent, whatever the position.
    futures = make(M.RateFutures)
    quote = pm.price(ctx, futures)
    assert 95.0 < quote < 99.0 and pm.price(ctx, futures, num_contracts=10.0) == quote


def test_a_subclass_is_priced_as_its_base(ctx):
    for cls in CLASSES:
        class Mine(cls):
            @property
            def market_index(self):
                return M.MarketIndex.SOFR
        assert pm.price(ctx, Mine(**CLASSES[cls])) == pm.price(ctx, make(cls))


@pytest.mark.parametrize("instrument, error", [
    (lambda: make(M.CapFloor, start_date=pm.NULL_DATE), "MakeCapFloor dates must not be empty"),
    (lambda: make(M.CapFloor, maturity_date="2025-01-31"), "CapFloor schedule must have at least two dates"),
    (lambda: make(M.RateFutures, end_date=pm.NULL_DATE), "MakeRateFutures dates must not be empty"),
    (lambda: make(M.RateFutures, market_index={"Equity": "ACME"}), "Index is not rate index"),
    (lambda: make(M.RateFutures, market_index={"Credit": "ACME"}), "Index is not rate index"),
], ids=["cap dates", "cap schedule", "futures dates", "futures on equity", "futures on credit"])
def test_bridge_errors_surface_at_evaluation(ctx, instrument, error):
    with pytest.raises(M.MarivelValueError, match=error):
        ctx.evaluate(pm.trade(instrument()))


@pytest.mark.parametrize("end", ["2025-06-18", "2025-06-17"], ids=["empty period", "end before start"])
def test_futures_period_without_length_is_refused(ctx, end):
    # An empty period has no rate: a quote of 100 would pass for a rate of 0.
    futures = M.RateFutures("F", "2025-06-18", end, 97.5, "EURIBOR6m")
    for requests in (["Value"], ["Sensitivities"]):
        with pytest.raises(M.MarivelValueError, match="Positive time required") as info:
            ctx.evaluate(pm.trade(futures), requests)
        assert info.value.code == "invalid_value"
    assert 95.0 < pm.price(ctx, M.RateFutures("F", "2025-06-18", "2025-06-19", 97.5, "EURIBOR6m")) < 99.0


@pytest.mark.parametrize("index", ["EURIBOR6m", "SOFR"], ids=["bootstrapped discount curve", "zero-rate curve"])
def test_expired_futures_name_the_trade_and_the_dates(ctx, index):
    # The two curve kinds refuse a date before their reference date in their own words; the error says which
    # contract and which dates, like any trade that started before the reference date.
    expired = make(M.RateFutures, identifier="FUTX", start_date="2025-01-15", end_date="2025-04-15",
                   market_index=index)
    for requests in (["Value"], ["Sensitivities"]):
        with pytest.raises(M.MarivelValueError) as info:
            ctx.evaluate(pm.trade(expired), requests)
        text = str(info.value)
        assert info.value.code == "invalid_value"
        assert all(s in text for s in ("trade FUTX", index, "2025-01-15", "2025-04-15", pm.REFERENCE_DATE)), text
    # starting on the reference date it is still quoted: 100 less the curve's simple forward in percent
    live = make(M.RateFutures, start_date=pm.REFERENCE_DATE, end_date="2025-07-29", market_index=index)
    curve = ctx.curve(index)
    days = (M.Date.parse("2025-07-29") - M.Date.parse(pm.REFERENCE_DATE))
    forward = (1.0 / curve.discount_factor("2025-07-29") - 1.0) / (days / 360.0)
    assert pm.price(ctx, live) == pytest.approx(100.0 - 100.0 * forward, rel=1e-12)


def test_netting_sets_refuse_products_without_claims():
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
    for cls in CLASSES:
        with pytest.raises(M.MarivelValueError, match="unsupported instrument type in netting set"):
            M.NettingSet("A", [pm.trade(make(cls))], csa)


class FuturesTrade(M.Trade):
    pass


class Quoted:
    def evaluate(self, trade, requests, context):
        return M.EvaluationResults(pm.REFERENCE_DATE, "q", price=2.0)


GUARD = "Portfolio monetary aggregation requires currency-valued results; rate futures return quotes"


@pytest.mark.parametrize("requests", [["Value"], ["Sensitivities"], ["Cashflows", "Value"]])
def test_portfolio_refuses_to_add_up_futures_unless_a_python_pricer_is_registered(requests):
    ctx = pm.context()
    swap = M.Trade(M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.027, "EUR", "EURIBOR6m"),
                   trade_date=pm.REFERENCE_DATE)
    class MyFutures(M.RateFutures):
        pass
    with ctx:
        for futures in (make(M.RateFutures), MyFutures(**FUTURES)):
            with pytest.raises(M.MarivelValueError, match=GUARD) as info:
                ctx.evaluate(M.Portfolio("book", [swap, FuturesTrade(futures, trade_date=pm.REFERENCE_DATE)]),
                             requests)
            assert "pricing portfolio member 2" in str(info.value)
        ctx.register_pricer(FuturesTrade, Quoted())
        alone = ctx.evaluate(swap, requests).price
        total = ctx.evaluate(M.Portfolio("book", [swap, FuturesTrade(make(M.RateFutures),
                                                                     trade_date=pm.REFERENCE_DATE)]), requests)
    # With the member's Python pricer registered the portfolio adds it up like any other member.
    if "Value" in requests:
        assert total.price == pytest.approx(alone + 2.0, rel=1e-12)
    else:
        assert total.price is None and alone is None


def test_futures_pass_the_guard_without_value_or_sensitivities():
    ctx = pm.context()
    with ctx:
        got = ctx.evaluate(M.Portfolio("book", [pm.trade(make(M.RateFutures))]), ["Cashflows"])
    assert got.price is None


# 2026-01-31 and 2026-10-31 are Saturdays and 2027-01-31 a Sunday: the swap rolls them on the index's calendar
# and convention, and so does the cap, which has no calendar of its own. From 2026-03-05 the schedules end in a
# stub of one, two or three days after 2028-03-05, a Sunday rolled to the Monday.
@pytest.mark.parametrize("terms", [("2025-01-31", "2027-01-31"), ("2026-03-05", "2028-03-06"),
                                   ("2026-03-05", "2028-03-07"), ("2026-03-05", "2028-03-08")])
@pytest.mark.parametrize("frequency", ["Quarterly", "Semiannual"])
@pytest.mark.parametrize("strike", [0.02, 0.03])
def test_cap_less_floor_is_the_swap_of_the_same_terms_over_weekend_dates_and_stubs(ctx, strike, frequency, terms):
    cap, floor = (M.CapFloor("C", *terms, strike, 1e6, "EUR", "EURIBOR6m", kind, frequency=frequency)
                  for kind in ("Cap", "Floor"))
    swap = M.Swap("S", *terms, 1e6, strike, "EUR", "EURIBOR6m", fixed_leg_frequency=frequency,
                  floating_leg_frequency=frequency)
    with ctx:
        got = ctx.evaluate(pm.trade(swap), ["Value", "Cashflows"])
    receiver = got.price   # receives the fixed leg
    assert abs(receiver) > 100.0
    assert pm.price(ctx, cap) - pm.price(ctx, floor) == pytest.approx(-receiver, abs=1e-8)
    # each caplet covers the period of one of the swap's floating coupons, so both read the same rate
    paid = [c.split(":")[1] for c in built(cap)["caplets"]]
    rows = got.coupons[got.coupons.type == "FloatingRateCoupon"]
    assert paid == [f"{str(a)[:10]}-{str(b)[:10]}" for a, b in zip(rows.accrual_start, rows.accrual_end)]
    calendar = M.Calendar("TARGET")
    assert all(calendar.is_business_day(d) for p in paid for d in (p[:10], p[11:]))


@pytest.mark.parametrize("market", ["EUR2", "XCCYUSD"])
def test_a_caplet_fixing_on_the_reference_date_is_projected_whatever_is_stored_for_that_day(market):
    # A cap starting on the reference date fixes its first caplet that day, as the swap of the same terms fixes its
    # first coupon: both project the rate from the curve, so cap - floor = the swap with or without a fixing stored
    # for that day; a caplet fixing that day is worth the same bits either way.
    m = cm.MARKETS[market]
    terms = (cm.REFERENCE, "2027-01-29")
    cap, floor = (M.CapFloor("C", *terms, 0.027, 1e6, "EUR", "EURIBOR6m", kind, frequency="Semiannual")
                  for kind in ("Cap", "Floor"))
    swap = M.Swap("S", *terms, 1e6, 0.027, "EUR", "EURIBOR6m", fixed_leg_frequency="Semiannual",
                  floating_leg_frequency="Semiannual")
    caplet = M.CapletFloorlet("CL", cm.REFERENCE, "2025-01-31", "2025-07-31", "2025-07-31", 0.027, "EUR",
                              "EURIBOR6m", "Caplet")
    caplets = []
    for stored in (None, 0.03, 0.04):
        fixings = m.fixings()
        if stored is not None:
            fixings.add("EURIBOR6m", cm.REFERENCE, stored)
        with M.PricingContext(m.quote_store(), fx=m.fx_store(), fixings=fixings, **m._build()) as ctx:
            value = {name: ctx.evaluate(M.Trade(p, trade_date="2025-01-27", notional=1e6)).price
                     for name, p in (("cap", cap), ("floor", floor), ("caplet", caplet))}
            receiver = ctx.evaluate(M.Trade(swap, trade_date="2025-01-27")).price
        assert abs(receiver) > 100.0
        assert value["cap"] - value["floor"] == pytest.approx(-receiver, abs=1e-8 * 1e6), stored
        caplets.append(value["caplet"])
    assert caplets[0] > 0.0 and caplets[1] == caplets[0] and caplets[2] == caplets[0]
