"""FloatingRateNote and FixedRateDeposit: terms, dict forms, conversion order, valuation without an anchor and
XVA claims on the Trade's notional and side."""
import collections
import datetime
import math

import pytest

import marivel as M
import product_market as pm
import readme_market as mk

NOTE = dict(identifier="FRN", start_date="2025-01-31", maturity_date="2028-01-31", notional=1_000_000.0,
            spread=0.001, currency="EUR", forward_index="EURIBOR6m")
DEPOSIT = dict(identifier="DEP", start_date="2025-01-31", maturity_date="2026-01-30", notional=1_000_000.0,
               rate=0.03, currency="EUR")
CLASSES = {M.FloatingRateNote: NOTE, M.FixedRateDeposit: DEPOSIT}


def make(cls, **kw):
    return cls(**{**CLASSES[cls], **kw})


@pytest.mark.parametrize("cls, keys, defaults", [
    (M.FloatingRateNote,
     ["currency", "forward_index", "identifier", "maturity_date", "notional", "payment_frequency",
      "payment_structure", "spread", "start_date"],
     {"payment_frequency": M.Frequency.Quarterly, "payment_structure": M.PaymentStructure.Bullet}),
    (M.FixedRateDeposit,
     ["compounding", "currency", "day_counter", "discount_index", "identifier", "maturity_date", "notional", "rate",
      "rate_frequency", "start_date"],
     {"day_counter": M.DayCounter.Actual360, "compounding": M.Compounding.Simple,
      "rate_frequency": M.Frequency.Annual, "discount_index": None}),
], ids=["note", "deposit"])
def test_defaults_dict_form_and_documented_getters(cls, keys, defaults):
    p = make(cls)
    assert isinstance(p, M.Instrument)
    d = p.to_dict()
    assert list(d) == keys and p.keys() == keys
    for name, value in defaults.items():
        assert getattr(p, name) is value
        assert d[name] == (None if value is None else str(value).split(".")[-1])
    assert cls.to_dict.__doc__.endswith("Returns JSON-compatible constructor fields.")
    for name in keys:
        doc = getattr(cls, name).__doc__ or ""
        assert (doc == f"Read-only contractual `{name}` input. Collections are returned as copies.") == \
            (name != "identifier"), name


@pytest.mark.parametrize("cls, every", [
    (M.FloatingRateNote, dict(payment_frequency="semiannual", payment_structure="EqualRedemptions",
                              forward_index={"Equity": "ACME"})),
    (M.FixedRateDeposit, dict(discount_index="EURIBOR6m", day_counter="Actual365", compounding="Compounded",
                              rate_frequency=M.Frequency.Quarterly)),
], ids=["note", "deposit"])
def test_from_dict_round_trips_keep_a_subclass_and_nan(cls, every):
    for p in (make(cls), make(cls, **every)):
        class Mine(cls):
            pass
        for target in (cls, Mine):
            again = target.from_dict(p.to_dict())
            assert type(again) is target and again.to_dict() == p.to_dict()
    term = "spread" if cls is M.FloatingRateNote else "rate"
    odd = make(cls, **{term: math.nan})
    assert math.isnan(getattr(odd, term)) and math.isnan(odd.to_dict()[term])
    assert math.isnan(getattr(cls.from_dict(odd.to_dict()), term))


DATE = "Date, 'YYYY-MM-DD' string or datetime.date"


@pytest.mark.parametrize("cls, bad, fragment", [
    (M.FloatingRateNote, dict(notional="x", spread="y"), "notional"),
    (M.FloatingRateNote, dict(spread="y", start_date=3), "spread"),
    (M.FloatingRateNote, dict(maturity_date=3, forward_index=[1]), DATE),
    (M.FloatingRateNote, dict(forward_index=None, currency=3), "MarketIndex, string, or native tagged dict"),
    (M.FloatingRateNote, dict(currency=3, payment_frequency=3), "currency enum or string"),
    (M.FloatingRateNote, dict(payment_frequency=3, payment_structure=3), "frequency enum or string"),
    (M.FloatingRateNote, dict(payment_structure=3), "payment structure enum or string"),
    (M.FixedRateDeposit, dict(rate="x", start_date=3), "rate"),
    (M.FixedRateDeposit, dict(currency=3, discount_index=[1]), "currency enum or string"),
    (M.FixedRateDeposit, dict(discount_index=[1], day_counter=3), "MarketIndex, string, or native tagged dict"),
    (M.FixedRateDeposit, dict(day_counter=3, compounding=3), "day counter enum or string"),
    (M.FixedRateDeposit, dict(compounding=3, rate_frequency=3), "compounding enum or string"),
    (M.FixedRateDeposit, dict(rate_frequency="Weekly7"), "Frequency"),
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


@pytest.mark.parametrize("cls", list(CLASSES), ids=["note", "deposit"])
def test_values_need_no_anchor_and_follow_the_trades_notional_and_side(ctx, cls):
    p = make(cls)
    own = pm.price(ctx, p)
    assert own != 0.0 and math.isfinite(own)
    assert pm.price(ctx, p, notional=3_000_000.0) == pytest.approx(3 * own, rel=1e-12)
    assert pm.price(ctx, make(cls, notional=3_000_000.0)) == pytest.approx(3 * own, rel=1e-12)
    assert pm.price(ctx, p, side="PayShort") == pytest.approx(-own, rel=1e-12)
    anchored = pm.price(ctx, p, pricing_anchor=M.BondPricingAnchor.z_spread(0.05))
    assert anchored == own  # the anchor is not read

    class Mine(cls):
        @property
        def notional(self):
            return 1.0
    assert pm.price(ctx, Mine(**CLASSES[cls])) == own


def test_deposit_is_discounted_on_its_own_index_when_it_names_one(ctx):
    plain = pm.price(ctx, make(M.FixedRateDeposit))
    own = pm.price(ctx, make(M.FixedRateDeposit, discount_index="EURIBOR6m"))
    assert own != pytest.approx(plain, rel=1e-6)
    # A context policy that prefers the currency mapping discounts both alike.
    by_currency = pm.context(fixed_income_policy=M.FixedIncomeDiscountPolicy(
        {"EUR": "ESTR"}, prefer_instrument_index=False))
    with by_currency:
        assert pm.price(by_currency, make(M.FixedRateDeposit, discount_index="EURIBOR6m")) == \
            pytest.approx(plain, rel=1e-12)


@pytest.mark.parametrize("terms, rolled", [
    ({}, "rolls Following to 2027-12-27"),                                      # past the weekend
    ({"discount_index": "EURIBOR6m"}, "rolls ModifiedFollowing to 2027-12-27"),  # past Christmas on TARGET
])
def test_a_deposit_whose_start_rolls_onto_its_maturity_says_so(ctx, terms, rolled):
    # From Saturday 2027-12-25 to Monday 2027-12-27, a business day: the start rolls onto the maturity.
    saturday = make(M.FixedRateDeposit, start_date="2027-12-25", maturity_date="2027-12-27", **terms)
    with pytest.raises(M.MarivelValueError) as refused:
        pm.price(ctx, saturday)
    message = str(refused.value)
    assert (f"trade DEP: its start_date 2027-12-25 {rolled}, onto its maturity_date 2027-12-27, so no period is "
            f"left to accrue: give a start_date at least one business day before the maturity") in message, message
    assert message.endswith("Dates must have at least two elements"), message
    # From the Friday before, a business day on both calendars, it accrues to the Monday.
    friday = pm.price(ctx, make(M.FixedRateDeposit, start_date="2027-12-24", maturity_date="2027-12-27", **terms))
    assert math.isfinite(friday) and friday > 0


FRIDAY, SATURDAY, MONDAY = "2025-05-30", "2025-05-31", "2025-06-02"   # the Saturday ends May
ON_TARGET = dict(calendar="TARGET", business_day_convention="ModifiedFollowing")


@pytest.mark.parametrize("make_one, trade_terms", [
    # rolled on their indices' calendars by the indices' ModifiedFollowing
    (lambda m: M.FixedRateDeposit("DEP", FRIDAY, m, 1e6, 0.03, "EUR", discount_index="ESTR"), {}),
    (lambda m: M.FixedRateDeposit("DEP", FRIDAY, m, 1e6, 0.03, "USD", discount_index="SOFR"), {}),
    (lambda m: M.FloatingRateNote("FRN", FRIDAY, m, 1e6, 0.001, "EUR", "EURIBOR6m"), {}),
    (lambda m: M.BasisSwap("BS", FRIDAY, m, 1e6, "EUR", "ESTR", "EURIBOR6m"), {}),
    (lambda m: M.CrossCurrencySwap("XC", FRIDAY, m, 1e6, 1.08e6, "EUR", "USD", "ESTR", "SOFR"), {}),
    (lambda m: M.FixFloatCrossCurrencySwap("FF", FRIDAY, m, 1e6, 1.08e6, 0.03, "EUR", "USD", "SOFR"), {}),
    # rolled on a calendar and convention of their own
    (lambda m: M.FixedRateBond("FB", FRIDAY, m, 1e6, 0.03, "EUR", payment_frequency="Annual", **ON_TARGET),
     {"pricing_anchor": M.BondPricingAnchor.z_spread(0.0)}),
    (lambda m: M.Loan("LN", FRIDAY, m, 1e6, [M.FixedRateCoupon(0.04)], "EUR", **ON_TARGET), {}),
], ids=["deposit-estr", "deposit-sofr", "note", "basis", "cross-currency", "fix-float", "bond", "loan"])
def test_a_maturity_rolled_back_onto_the_start_is_refused_naming_both_dates(make_one, trade_terms):
    # ModifiedFollowing takes the Saturday month-end back to Friday, the start: lent and repaid, with a day's
    # interest, on one day.
    ctx = pm.context()
    with ctx:
        with pytest.raises(M.MarivelValueError) as refused:
            ctx.evaluate(pm.trade(make_one(SATURDAY), **trade_terms))
        message = str(refused.value)
        assert (f": its maturity_date {SATURDAY} rolls ModifiedFollowing back to {FRIDAY}, onto its start_date "
                f"{FRIDAY}, so no period is left to accrue: give a maturity_date at least one business day after the "
                f"start") in message, message
        assert message.endswith("Dates must have at least two elements"), message
        # The fix: to Monday it accrues three days.
        assert math.isfinite(ctx.evaluate(pm.trade(make_one(MONDAY), **trade_terms)).price)


TREE = M.PricerConfiguration.from_dict({
    "instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
    "models": [{"market_index": "ESTR", "model": {"HullWhite": {"alpha": 0.03,
                                                                "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})


@pytest.mark.parametrize("start, maturity, paid, later", [
    ("2025-05-31", "2025-06-01", "2025-06-02", "2025-06-03"),   # Saturday to Sunday, both paid on the Monday
    ("2025-04-18", "2025-04-21", "2025-04-22", "2025-04-23"),   # Good Friday to Easter Monday, TARGET holidays
])
@pytest.mark.parametrize("convention", [{}, {"business_day_convention": "Unadjusted"}], ids=["none", "unadjusted"])
@pytest.mark.parametrize("kind", ["bond", "stepped", "loan"])
def test_a_start_and_maturity_paid_on_one_business_day_are_refused_naming_both_dates(start, maturity, paid, later,
                                                                                      convention, kind):
    # The accruals stay on their dates, the payments roll Following: lent and repaid, with interest, on one day.
    terms = dict(calendar="TARGET", **convention)

    def trade(end):
        if kind == "bond":
            return pm.trade(M.FixedRateBond("B", start, end, 1e6, 0.03, "EUR", **terms),
                            pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
        if kind == "stepped":
            return pm.trade(M.SteppedCouponBond("B", start, end, 1e6, "EUR", [M.FixedRateCoupon(0.03)], [1.0],
                                                coupon_day_counter="Actual360", **terms),
                            pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
        return pm.trade(M.Loan("B", start, end, 1e6, [M.FixedRateCoupon(0.03)], "EUR", **terms))

    ctx = pm.context(pricer_configurations=[TREE])
    with ctx:
        with pytest.raises(M.MarivelValueError) as refused:
            ctx.evaluate(trade(maturity))
        message = str(refused.value)
        assert (f"B: its start_date {start} rolls Following to {paid}, onto its maturity_date {maturity} (rolled to "
                f"{paid}), so no period is left to accrue: give a start_date at least one business day before the "
                f"maturity") in message, message
        # The fix: repaid a business day later, it lends for that day and pays the interest accrued from the start.
        rows = ctx.evaluate(trade(later), ["Value", "Cashflows"]).cashflows
    assert [str(d) for d in rows[rows.type == "Disbursement"].payment_date] == [paid]
    assert [str(d) for d in rows[rows.type == "Redemption"].payment_date] == [later]
    days = (datetime.date.fromisoformat(later) - datetime.date.fromisoformat(start)).days
    assert rows[rows.type == "FixedRateCoupon"].amount.iloc[0] == pytest.approx(1e6 * 0.03 * days / 360, rel=1e-14)


@pytest.mark.parametrize("start, maturity, text, fixed", [
    # ModifiedFollowing on TARGET takes the month-end Saturday back to Friday, the start
    (FRIDAY, SATURDAY, f"its maturity_date {SATURDAY} rolls ModifiedFollowing back to {FRIDAY}, onto its start_date "
     f"{FRIDAY}, so no period is left to accrue: give a maturity_date at least one business day after the start",
     (FRIDAY, MONDAY)),
    # and a Saturday start on to the Monday it matures on
    ("2025-06-07", "2025-06-09", "its start_date 2025-06-07 rolls ModifiedFollowing to 2025-06-09, onto its "
     "maturity_date 2025-06-09, so no period is left to accrue: give a start_date at least one business day before "
     "the maturity", ("2025-06-06", "2025-06-09")),
], ids=["maturity-back", "start-forward"])
def test_a_cap_floor_rolled_onto_one_day_is_refused_naming_both_dates(start, maturity, text, fixed):
    ctx = pm.context()
    with ctx:
        for kind in ("Cap", "Floor"):
            with pytest.raises(M.MarivelValueError) as refused:
                ctx.evaluate(pm.trade(M.CapFloor("C", start, maturity, 0.03, 1e6, "EUR", "EURIBOR6m", kind)))
            assert str(refused.value).endswith(
                f"trade C: {text}: Invalid value error: CapFloor schedule must have at least two dates"), \
                str(refused.value)
        # The fix values: one caplet over the business days between, and cap - floor is its forward less the strike
        values = {kind: ctx.evaluate(pm.trade(M.CapFloor("C", *fixed, 0.03, 1e6, "EUR", "EURIBOR6m", kind))).price
                  for kind in ("Cap", "Floor")}
        euribor, estr = ctx.curve("EURIBOR6m"), ctx.curve("ESTR")
        tau = (datetime.date.fromisoformat(fixed[1]) - datetime.date.fromisoformat(fixed[0])).days / 360
        forward = (euribor.discount_factor(fixed[0]) / euribor.discount_factor(fixed[1]) - 1) / tau
        assert values["Cap"] - values["Floor"] == pytest.approx(
            1e6 * tau * (forward - 0.03) * estr.discount_factor(fixed[1]), rel=1e-12)


def test_the_rolled_deposit_fixed_lends_for_three_days(ctx):
    rows = ctx.evaluate(pm.trade(M.FixedRateDeposit("DEP", FRIDAY, MONDAY, 1e6, 0.03, "EUR", discount_index="ESTR")),
                        ["Cashflows"]).coupons
    coupon = rows[rows.type == "FixedRateCoupon"].iloc[0]
    assert coupon.amount == pytest.approx(1e6 * 0.03 * 3 / 360, rel=1e-15)     # 250 on Actual/360
    assert str(coupon.payment_date) == MONDAY
    assert str(rows[rows.type == "Disbursement"].iloc[0].payment_date) == FRIDAY


@pytest.mark.parametrize("cls, maker", [(M.FloatingRateNote, "MakeFloatingRateNote"),
                                        (M.FixedRateDeposit, "MakeFixedRateDeposit")])
def test_empty_dates_fail_in_the_bridges(ctx, cls, maker):
    p = make(cls, maturity_date=pm.NULL_DATE)
    for run in (lambda: ctx.evaluate(pm.trade(p)), lambda: M._products_probe.claims(pm.trade(p))):
        with pytest.raises(M.MarivelValueError, match=f"{maker} dates must not be empty"):
            run()


@pytest.mark.parametrize("cls, count", [(M.FloatingRateNote, 14), (M.FixedRateDeposit, 3)], ids=["note", "deposit"])
def test_claims_carry_the_trades_notional_and_side_without_an_anchor(cls, count):
    for side in ("LongReceive", "PayShort"):
        for notional, expected in ((None, 1_000_000.0), (4_000_000.0, 4_000_000.0)):
            got = M._products_probe.claims(pm.trade(make(cls), side=side, notional=notional))
            assert collections.Counter((c["trade_id"], c["leg_id"], c["side"], abs(c["notional"]), c["currency"])
                                       for c in got) == {(CLASSES[cls]["identifier"], 0, side, expected, "EUR"): count}


def test_netting_sets_take_note_and_deposit_trades_without_an_anchor():
    config = M.XvaConfig.from_dict({
        "model_configs": [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
                          {"market_index": "EURIBOR6m", "driver": "ESTR"}],
        "n_paths": 16, "seed": 5, "frequency": "Quarterly"})
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
    ctx = mk.context()
    ctx.initialize()
    for cls in CLASSES:
        held = M.Trade(make(cls, maturity_date="2026-01-30"), trade_date=mk.REFERENCE_DATE)
        epe = ctx.run_xva(config, [M.NettingSet("A", [held], csa)]).exposures[0].to_dataframe().epe
        # Once the principal is lent, about the principal is owed back until maturity; nothing after it.
        assert epe.iloc[0] < 10_000.0 and 1_000_000.0 < epe.iloc[2] < 1_040_000.0 and epe.iloc[-1] == 0.0
