"""FixedRateBond: terms and defaults, dict form, conversions, and its bridge through the evaluation dispatch."""
import datetime
import math

import pytest

import marivel as M
import readme_market as mk

KEYS = ["business_day_convention", "calendar", "compounding", "currency", "date_generation_rule", "day_counter",
        "discount_index", "end_of_month", "first_coupon_date", "identifier", "maturity_date", "notional",
        "payment_frequency", "payment_structure", "rate", "rate_frequency", "start_date"]
REQUIRED = ("B", "2024-06-15", "2031-06-15", 1_000_000.0, 0.03, "EUR")


def test_defaults_in_getters_and_dict_form():
    b = M.FixedRateBond(*REQUIRED)
    assert isinstance(b, M.Instrument)
    assert b.day_counter is M.DayCounter.Actual360 and b.compounding is M.Compounding.Simple
    assert b.rate_frequency is b.payment_frequency is M.Frequency.Semiannual
    assert b.payment_structure is M.PaymentStructure.Bullet
    for name in ("discount_index", "calendar", "business_day_convention", "date_generation_rule", "end_of_month",
                 "first_coupon_date"):
        assert getattr(b, name) is None
    d = b.to_dict()
    assert list(d) == KEYS and b.keys() == KEYS
    assert d["payment_structure"] == "Bullet" and d["day_counter"] == "Actual360" and d["calendar"] is None
    assert d["start_date"] == "2024-06-15" and d["rate"] == 0.03
    assert M.FixedRateBond.rate.__doc__ == "Read-only contractual `rate` input. Collections are returned as copies."
    assert "contractual" not in (M.FixedRateBond.identifier.__doc__ or "")


def test_every_term_given_round_trips():
    b = M.FixedRateBond(*REQUIRED, discount_index="ESTR", day_counter="ActualActual", compounding="Compounded",
                        rate_frequency="Annual", payment_frequency="Quarterly", payment_structure="equalredemptions",
                        calendar="TARGET", business_day_convention="ModifiedFollowing",
                        date_generation_rule="Backward", end_of_month=False, first_coupon_date="2024-09-15")
    d = b.to_dict()
    assert d["payment_structure"] == "EqualRedemptions" and b.payment_structure is M.PaymentStructure.EqualRedemptions
    assert d["end_of_month"] is False and b.end_of_month is False
    assert d["calendar"] == "TARGET" and isinstance(b.calendar, M.Calendar)
    assert d["discount_index"] == "ESTR" and b.discount_index == M.MarketIndex.ESTR
    assert b.first_coupon_date == M.Date(2024, 9, 15)
    assert M.FixedRateBond.from_dict(d).to_dict() == d


def test_values_are_not_checked():
    b = M.FixedRateBond("B", "2031-06-15", "2024-06-15", math.nan, -0.01, "EUR")
    assert math.isnan(b.to_dict()["notional"]) and b.rate == -0.01
    assert math.isnan(M.FixedRateBond.from_dict(b.to_dict()).notional)


@pytest.mark.parametrize("kw, cls, text", [
    ({"end_of_month": 1}, M.MarivelTypeError, "end_of_month"),
    ({"payment_structure": 3}, M.MarivelTypeError, "payment structure enum or string"),
    ({"date_generation_rule": 3}, M.MarivelTypeError, "date generation rule enum or string"),
    ({"business_day_convention": 3}, M.MarivelTypeError, "business day convention enum or string"),
    ({"compounding": 3}, M.MarivelTypeError, "compounding enum or string"),
    ({"calendar": "NOWHERE"}, M.MarivelError, "NOWHERE"),
])
def test_conversion_errors(kw, cls, text):
    with pytest.raises(cls, match=text) as info:
        M.FixedRateBond(*REQUIRED, **kw)
    assert info.value.operation == "FixedRateBond"


def test_valuation_needs_an_anchor_and_builder_errors_come_first():
    ctx = mk.context()
    with ctx:
        with pytest.raises(M.MarivelValueError, match="bond Trade requires pricing_anchor"):
            ctx.evaluate(M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE))
        bad = M.FixedRateBond(*REQUIRED, first_coupon_date="2024-01-01")  # before the start
        with pytest.raises(M.MarivelError) as info:
            ctx.evaluate(M.Trade(bad, trade_date=mk.REFERENCE_DATE))
        assert "pricing_anchor" not in str(info.value)


def test_trade_notional_replaces_the_bonds_and_subclasses_price_as_bonds():
    class Mine(M.FixedRateBond):
        pass
    ctx = mk.context()
    anchor = mk.bond_anchor()
    with ctx:
        own = ctx.evaluate(M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor)).price
        doubled = ctx.evaluate(M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor,
                                       notional=2_000_000.0)).price
        mine = ctx.evaluate(M.Trade(Mine.from_dict(mk.bond().to_dict()), trade_date=mk.REFERENCE_DATE,
                                    pricing_anchor=anchor)).price
    assert doubled == pytest.approx(2 * own, rel=1e-12) and mine == own


def test_price_anchor_reproduces_the_price():
    ctx = mk.context()
    with ctx:
        t = M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.dirty_price(101.5))
        r = ctx.evaluate(t, [M.Request.Value, M.Request.ZSpread, M.Request.YieldToMaturity])
        again = ctx.evaluate(t.with_pricing_anchor(M.BondPricingAnchor.z_spread(r.z_spread)))
    assert r.price == pytest.approx(1_015_000.0, rel=1e-9) and r.ytm is not None
    assert again.price == pytest.approx(r.price, rel=1e-9)


def test_xva_claims_carry_the_identifier_side_and_need_an_anchor():
    t = M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE, pricing_anchor=mk.bond_anchor(), side="short",
                notional=2e6)
    claims = M._pricing_probe.product_claims(t)
    assert {c[0] for c in claims} == {"BOND7Y"} and {c[3] for c in claims} == {"PayShort"}
    assert max(abs(c[4]) for c in claims) == 2e6
    with pytest.raises(ValueError, match="bond Trade requires pricing_anchor"):
        M._pricing_probe.product_claims(M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE))


YIELD_RULES = ["Simple", "Compounded", "Continuous", "SimpleThenCompounded", "CompoundedThenSimple"]


def _yield_factor(rule, f, y, t):
    simple, compounded = 1.0 / (1.0 + y * t), (1.0 + y / f) ** (-f * t)
    return {"Simple": simple, "Compounded": compounded, "Continuous": math.exp(-y * t),
            "SimpleThenCompounded": simple if t <= 1.0 / f else compounded,
            "CompoundedThenSimple": compounded if t <= 1.0 / f else simple}[rule]


def _priced_at(result, settle, rule, f, y):
    """The remaining flows of the bond's cashflow table, each discounted over its Actual/360 time."""
    rows = result.cashflows
    price = 0.0
    for date, kind, amount in zip(rows.payment_date, rows.type, rows.amount):
        days = (datetime.date.fromisoformat(date) - datetime.date.fromisoformat(settle)).days
        if kind != "Disbursement" and days > 0:
            price += amount * _yield_factor(rule, f, y, days / 360.0)
    return price


@pytest.mark.parametrize("rule", YIELD_RULES)
@pytest.mark.parametrize("start, maturity, clean, accrued", [
    # from the start: the dirty price is the clean one
    ("2025-01-31", "2045-01-31", 80.0, 0.0), ("2025-01-31", "2045-01-31", 99.0, 0.0),
    ("2025-01-31", "2045-01-31", 120.0, 0.0), ("2025-01-31", "2055-01-31", 80.0, 0.0),
    ("2025-01-31", "2055-01-31", 99.0, 0.0), ("2025-01-31", "2055-01-31", 120.0, 0.0),
    ("2025-01-31", "2075-01-31", 80.0, 0.0), ("2025-01-31", "2075-01-31", 99.0, 0.0),
    ("2025-01-31", "2075-01-31", 120.0, 0.0),
    # settling 45 days into the coupon that started on 2024-12-15
    ("2024-06-15", "2048-06-15", 97.0, 1e6 * 0.03 * 45 / 360), ("2024-06-15", "2048-06-15", 120.0, 1e6 * 0.03 * 45 / 360),
])
def test_long_bonds_have_a_yield_that_prices_back(rule, start, maturity, clean, accrued):
    # Actual/360 and semiannual by default; 20 years and more put -5% outside the simple rules' domain.
    bond = M.FixedRateBond("B", start, maturity, 1e6, 0.03, "EUR", compounding=rule)
    trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.clean_price(clean))
    ctx = mk.context()
    with ctx:
        r = ctx.evaluate(trade, ["Value", "YieldToMaturity", "ModifiedDuration", "Cashflows"])
    y = r.yield_to_maturity
    assert r.price == pytest.approx(1e4 * clean + accrued, abs=1e-6)
    assert _priced_at(r, mk.REFERENCE_DATE, rule, 2.0, y) / 1e4 == pytest.approx(clean + accrued / 1e4, abs=1e-8)
    h = 1e-6
    bumped = (_priced_at(r, mk.REFERENCE_DATE, rule, 2.0, y - h) - _priced_at(r, mk.REFERENCE_DATE, rule, 2.0, y + h)) \
        / (2 * h * _priced_at(r, mk.REFERENCE_DATE, rule, 2.0, y))
    assert r.modified_duration == pytest.approx(bumped, rel=1e-6)


@pytest.mark.parametrize("rule", ["Compounded", "SimpleThenCompounded", "CompoundedThenSimple"])
@pytest.mark.parametrize("frequency", ["Once", "NoFrequency"])
@pytest.mark.parametrize("maturity, clean", [("2045-01-31", 99.0), ("2045-01-31", 120.0), ("2025-07-31", 99.0)])
def test_a_yield_compounded_once_or_at_no_frequency_is_the_simple_yield(rule, frequency, maturity, clean):
    # No period to compound over: the yield and its duration are the simple ones, and the yield prices back.
    def measures(**terms):
        bond = M.FixedRateBond("B", "2025-01-31", maturity, 1e6, 0.03, "EUR", **terms)
        trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.clean_price(clean))
        with mk.context() as ctx:
            return ctx.evaluate(trade, ["Value", "YieldToMaturity", "ModifiedDuration", "Cashflows"])
    r = measures(compounding=rule, rate_frequency=frequency)
    simple = measures(compounding="Simple")
    assert r.yield_to_maturity == pytest.approx(simple.yield_to_maturity, rel=1e-12)
    assert r.modified_duration == pytest.approx(simple.modified_duration, rel=1e-12)
    assert _priced_at(r, mk.REFERENCE_DATE, "Simple", 2.0, r.yield_to_maturity) == pytest.approx(r.price, rel=1e-9)


def _usd_context():
    import product_market as pm
    store = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": [
        {"identifier": k, "mid": v} for k, v in pm.SOFR_ZEROS.items()]})
    stepped = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
        "models": [{"market_index": "SOFR", "model": {"HullWhite": {
            "alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})
    return M.PricingContext(store, [M.CurveConfiguration("SOFR", list(pm.SOFR_ZEROS))],
                            pricer_configurations=[stepped], csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"),
                            fixed_income_policy=M.FixedIncomeDiscountPolicy({"USD": "SOFR"}))


GOVERNMENT = "UnitedStates(GovernmentBond)"


def test_a_saturday_maturity_is_paid_on_monday_and_valued_there():
    bond = M.FixedRateBond("B", "2024-06-19", "2028-01-01", 1e6, 0.04, "USD", discount_index="SOFR",
                           day_counter="Actual360", payment_frequency="Semiannual", rate_frequency="Semiannual",
                           calendar=GOVERNMENT, business_day_convention="Following")
    ctx = _usd_context()
    with ctx:
        result = ctx.evaluate(M.Trade(bond, trade_date=mk.REFERENCE_DATE,
                                      pricing_anchor=M.BondPricingAnchor.z_spread(0.0)), ["Value", "Cashflows"])
        sofr = ctx.curve("SOFR")
        rows = result.coupons
        last = rows[rows.type == "FixedRateCoupon"].iloc[-1]
        # The accrual keeps its unadjusted end; the payment is the next business day.
        assert (str(last.accrual_end), str(last.payment_date)) == ("2028-01-01", "2028-01-03")
        days = (datetime.date(2028, 1, 1) - datetime.date.fromisoformat(str(last.accrual_start))).days
        assert last.amount == pytest.approx(1e6 * 0.04 * days / 360, rel=1e-14)
        assert [str(d) for d in rows[rows.type == "Redemption"].payment_date] == ["2028-01-03"]
        by_hand = sum(amount * sofr.discount_factor(str(paid))
                      for amount, paid, kind in zip(rows.amount, rows.payment_date, rows.type)
                      if kind != "Disbursement" and str(paid) > mk.REFERENCE_DATE)
    assert result.price == pytest.approx(by_hand, rel=1e-13)


ANCHOR = {"pricing_anchor": M.BondPricingAnchor.z_spread(0.0)}


@pytest.mark.parametrize("make,valued,accruals_roll", [
    (lambda **kw: M.FixedRateBond("B", "2024-06-15", "2031-06-15", 1e6, 0.03, "USD", discount_index="SOFR",
                                  payment_frequency="Annual", **kw), ANCHOR, True),
    (lambda **kw: M.SteppedCouponBond("S", "2024-06-15", "2031-06-15", 1e6, "USD", [M.FixedRateCoupon(0.03)], [1.0],
                                      payment_frequency="Annual", **kw), ANCHOR, True),
    # a loan's accruals never roll: its convention moves only its payments
    (lambda **kw: M.Loan("L", "2024-06-15", "2031-06-15", 1e6, [M.FixedRateCoupon(0.03)], "USD",
                         payment_frequency="Annual", **kw), {}, False),
], ids=["FixedRateBond", "SteppedCouponBond", "Loan"])
@pytest.mark.parametrize("convention", [None, "Unadjusted", "Following"])
def test_payments_fall_on_business_days_of_the_products_calendar(make, valued, accruals_roll, convention):
    # 2025-06-15 and the maturity 2031-06-15 are Sundays; unadjusted accruals keep them as their ends.
    calendar = M.Calendar(GOVERNMENT)
    ctx = _usd_context()
    with ctx:
        instrument = make(calendar=GOVERNMENT, business_day_convention=convention)
        rows = ctx.evaluate(M.Trade(instrument, trade_date=mk.REFERENCE_DATE, **valued), ["Cashflows"]).coupons
        plain = ctx.evaluate(M.Trade(make(), trade_date=mk.REFERENCE_DATE, **valued), ["Cashflows"]).coupons
    paid = rows[rows.type != "Disbursement"]
    assert all(calendar.is_business_day(str(d)) for d in paid.payment_date)
    assert str(paid.payment_date.iloc[-1]) == "2031-06-16"
    coupons, plain_coupons = rows[rows.accrual_end.notna()], plain[plain.accrual_end.notna()]
    if convention == "Following" and accruals_roll:
        assert str(coupons.accrual_end.iloc[0]) == "2025-06-16"
    else:
        # The accruals, and so the amounts, are those of the product without a calendar.
        assert [str(d) for d in coupons.accrual_end] == [str(d) for d in plain_coupons.accrual_end]
        assert list(coupons.amount) == list(plain_coupons.amount)
        assert str(coupons.accrual_end.iloc[-1]) == "2031-06-15"


def _short_bond(identifier, maturity, rate=0.03, **terms):
    """A bond paying its first coupon at maturity, started 30 days before the reference date."""
    return M.FixedRateBond(identifier, "2024-12-30", maturity, 1e6, rate, "EUR", **terms)


@pytest.mark.parametrize("anchor", [
    M.BondPricingAnchor.clean_price(10.0), M.BondPricingAnchor.clean_price(20.0),
    M.BondPricingAnchor.dirty_price(10.0), M.BondPricingAnchor.dirty_price(30.0),
    M.BondPricingAnchor.clean_price(1e-3), M.BondPricingAnchor.clean_price(250.0),
    M.BondPricingAnchor.dirty_price(1e4),
], ids=lambda a: str(a.to_dict()))
def test_short_bond_spreads_far_from_par_price_back(anchor):
    # 17 days to maturity: one payment date left, so its value at a spread z is its value at 0 times exp(-z t), t on the
    # trade's Actual/365 spread day count. Spreads of 25 to 50 stalled the search; below -10 it never looked.
    bond = _short_bond("B17", "2025-02-15")
    trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor, spread_day_counter="Actual365")
    accrued = 1e6 * 0.03 * 30 / 360 if "CleanPrice" in anchor.to_dict() else 0.0
    ctx = mk.context()
    with ctx:
        r = ctx.evaluate(trade, ["Value", "ZSpread", "Cashflows"])
        at_zero = ctx.evaluate(trade.with_pricing_anchor(M.BondPricingAnchor.z_spread(0.0))).price
    assert {d for d in r.cashflows.payment_date if d > mk.REFERENCE_DATE} == {"2025-02-15"}
    target = 1e4 * list(anchor.to_dict().values())[0] + accrued
    assert r.price == pytest.approx(target, rel=1e-12)
    assert at_zero * math.exp(-r.z_spread * 17 / 365) == pytest.approx(target, rel=1e-12)


@pytest.mark.parametrize("rule", YIELD_RULES)
@pytest.mark.parametrize("maturity, clean", [("2025-02-28", 140.0), ("2025-02-28", 250.0), ("2025-07-30", 250.0),
                                             ("2025-02-28", 1e-3)])
def test_short_bond_yields_far_from_par_price_back(rule, maturity, clean):
    # A month and half a year to maturity at premiums whose yields lie below the first search floor, and a month
    # at a thousandth of par, where the yield is above a thousand.
    bond = _short_bond("B", maturity, compounding=rule)
    trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.clean_price(clean))
    ctx = mk.context()
    with ctx:
        r = ctx.evaluate(trade, ["Value", "YieldToMaturity", "Cashflows"])
    assert _priced_at(r, mk.REFERENCE_DATE, rule, 2.0, r.yield_to_maturity) == pytest.approx(r.price, rel=1e-9)


@pytest.mark.parametrize("bond, anchor, requests, words", [
    # The only flow is negative (a coupon of -1,000%): no spread values it at a positive price.
    (_short_bond("NEG", "2025-02-15", rate=-10.0), M.BondPricingAnchor.clean_price(99.0), ["ZSpread"],
     ["trade NEG", "searching the Z-spread", "worth 156666.666", "its anchor: clean price 99, dirty price 15.666"]),
    # One day to maturity at ten times par under annual compounding: the yield lies nearer -1 than a double can.
    (_short_bond("ONEDAY", "2025-01-30", compounding="Compounded", rate_frequency="Annual"),
     M.BondPricingAnchor.clean_price(1000.0), ["YieldToMaturity"],
     ["trade ONEDAY", "searching the yield to maturity under Compounded compounding, Annual, Actual360",
      "worth 10002500", "its value at its anchor: clean price 1000"]),
])
def test_a_search_without_a_root_names_trade_measure_and_anchor(bond, anchor, requests, words):
    ctx = mk.context()
    with ctx, pytest.raises(M.MarivelError, match="Could not bracket bond root") as info:
        ctx.evaluate(M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor), ["Value"] + requests)
    for w in words:
        assert w in str(info.value)
