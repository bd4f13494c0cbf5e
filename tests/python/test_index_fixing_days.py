"""Floating coupons fix on their index's business days: a reset that falls on a weekend or a TARGET holiday fixes
on the index's business day before it, so running loans and bonds value from a history of business-day fixings
alone. The loan's advance is listed on the day it is paid, a deposit without an index still pays on a weekday,
and a loan's payment on the reference date is listed among its paid rows. Every figure is checked against a
hand computation on the context's curves."""
import datetime as dt

import pytest

import marivel as M
import readme_market as mk

REF = dt.date.fromisoformat(mk.REFERENCE_DATE)
TARGET = M.Calendar("TARGET")
N = 1e6
SPREAD = 0.01
CONVENTIONS = ["Unadjusted", "Following", "ModifiedFollowing", "Preceding", "ModifiedPreceding",
               "HalfMonthModifiedFollowing", "Nearest"]


def day(text):
    return dt.date.fromisoformat(str(text)[:10])


def act360(start, end):
    return (day(end) - day(start)).days / 360.0


def business(d):
    return TARGET.is_business_day(d.isoformat())


def euribor_fixing(d):
    # a different rate each day, so a fixing read on a day next to its own shows
    return 0.0250 + 0.0001 * (d.toordinal() % 29)


@pytest.fixture(scope="module")
def ctx():
    store = M.FixingStore()
    d = dt.date(2023, 1, 1)
    while d < REF:
        if business(d):
            store.add("EURIBOR6m", d.isoformat(), euribor_fixing(d))
        d += dt.timedelta(days=1)
    return mk.context(fixings=store, anchor_fixings=True)


def fixing_day(reset, lag, business_day):
    """`lag` business days before the reset, counted on the loan's calendar, then back to a TARGET business day."""
    d = reset
    while lag > 0:
        d -= dt.timedelta(days=1)
        lag -= business_day(d)
    while not business(d):
        d -= dt.timedelta(days=1)
    return d


def hand_value(ctx, rows, observations):
    """The rows paid after the reference date discounted on ESTR; each coupon's rate is its stored fixing when it
    fixed before the reference date, else the EURIBOR 6M forward over its observation period. `rows`: the
    cashflow table's records."""
    estr, euribor = ctx.curve("ESTR"), ctx.curve("EURIBOR6m")
    coupons = [c for c in rows if c["type"] == "FloatingRateCoupon"]
    assert len(coupons) == len(observations)
    total = 0.0
    for c, (fixed, start, end) in zip(coupons, observations):
        if day(c["payment_date"]) <= REF:
            continue
        if fixed < REF:
            rate = euribor_fixing(fixed)
        else:
            rate = (euribor.discount_factor(start) / euribor.discount_factor(end) - 1.0) / act360(start, end)
        total += c["notional"] * (rate + SPREAD) * act360(c["accrual_start"], c["accrual_end"]) * \
            estr.discount_factor(str(c["payment_date"])[:10])
    for r in rows:
        if r["type"] == "Redemption" and day(r["payment_date"]) > REF:
            total += r["amount"] * estr.discount_factor(str(r["payment_date"])[:10])
    return total


def running_loan(start, **kw):
    end = start.replace(year=start.year + 2)
    return M.Loan("RL", start.isoformat(), end.isoformat(), N, [M.FloatingRateCoupon("EURIBOR6m", SPREAD)], "EUR",
                  payment_frequency="Semiannual", repayment=M.LoanRepaymentStructure.bullet(), **kw)


QUARTER = [dt.date(2024, 10, 1) + dt.timedelta(days=k) for k in range(92)]  # 2024-10-01 .. 2024-12-31


@pytest.mark.parametrize("lag", [0, 2])
@pytest.mark.parametrize("convention", CONVENTIONS)
def test_running_floating_loans_value_from_business_day_fixings(ctx, convention, lag):
    with ctx:
        for start in QUARTER:
            loan = running_loan(start, calendar="TARGET", business_day_convention=convention, fixing_lag=lag)
            got = ctx.evaluate(M.Trade(loan, trade_date=start.isoformat()), ["Value", "Cashflows"])
            # plain records: the table's own filtering and row access over 92 loans a case took most of its time
            rows = got.coupons.to_dict("records")
            coupons = [c for c in rows if c["type"] == "FloatingRateCoupon"]
            # each coupon fixes once, on the TARGET business day its reset, the accrual start, gives
            expected = [fixing_day(day(c["accrual_start"]), lag, business) for c in coupons]
            requests = loan.coupon_fixing_requests()
            assert [day(d) for d in requests.fixing_date] == expected, start
            observations = list(zip(expected, (str(s)[:10] for s in requests.start_date),
                                    (str(e)[:10] for e in requests.end_date)))
            current = [c for c in coupons if day(c["accrual_start"]) < REF < day(c["payment_date"])]
            assert len(current) == 1
            fixed = fixing_day(day(current[0]["accrual_start"]), lag, business)
            assert current[0]["fixing"] == euribor_fixing(fixed), start
            assert got.price == pytest.approx(hand_value(ctx, rows, observations), rel=1e-12), start


# Resets from Saturday 2025-05-03 every six months: Saturday, Monday 2025-11-03, Sunday 2026-05-03, Tuesday
# 2026-11-03; each observation starts on the business day its reset rolls to (ModifiedFollowing).
ON_TARGET = ["2025-05-05", "2025-11-03", "2026-05-04", "2026-11-03"]


@pytest.mark.parametrize("calendar, start, lag, fixed, starts", [
    # two US business days before Monday 2025-05-05 and Tuesday 2026-05-05 is 1 May, a TARGET holiday
    ("UnitedStates(Sofr)", "2024-11-05", 2, ["2024-11-01", "2025-04-30", "2025-11-03", "2026-04-30"],
     ["2024-11-05", "2025-05-05", "2025-11-05", "2026-05-05"]),
    # on the null calendar the lag counts days: Thursday 1 May, Saturday 2025-11-01, Sunday 2026-11-01
    ("NullCalendar", "2025-05-03", 2, ["2025-04-30", "2025-10-31", "2026-04-30", "2026-10-30"],
     ["2025-05-03", "2025-11-03", "2026-05-03", "2026-11-03"]),
    ("NullCalendar", "2025-05-03", 0, ["2025-05-02", "2025-11-03", "2026-04-30", "2026-11-03"],
     ["2025-05-03", "2025-11-03", "2026-05-03", "2026-11-03"]),
    # without a calendar of its own the loan counts EURIBOR's, TARGET: two business days before Saturday 2025-05-03
    # is Wednesday 30 April (past 1 May), before Sunday 2026-05-03 Wednesday 29 April (past Friday 1 May)
    (None, "2025-05-03", 2, ["2025-04-30", "2025-10-30", "2026-04-29", "2026-10-30"], ON_TARGET),
    ("TARGET", "2025-05-03", 2, ["2025-04-30", "2025-10-30", "2026-04-29", "2026-10-30"], ON_TARGET),
    (None, "2025-05-03", 0, ["2025-05-02", "2025-11-03", "2026-04-30", "2026-11-03"], ON_TARGET),
])
def test_the_lag_counts_the_loan_calendar_then_fixes_on_a_target_business_day(calendar, start, lag, fixed, starts):
    kw = {"calendar": calendar} if calendar else {}
    loan = running_loan(day(start), fixing_lag=lag, **kw)
    requests = loan.coupon_fixing_requests()
    assert [str(d)[:10] for d in requests.fixing_date] == fixed
    assert [str(d)[:10] for d in requests.start_date] == starts


def test_running_floating_stepped_coupon_bond_fixes_on_the_friday_before_its_saturday_start():
    bond = M.SteppedCouponBond("SB", "2024-10-26", "2026-10-26", N, "EUR",
                               [{"Floating": {"index": "EURIBOR6m", "spread": SPREAD}}], [1.0],
                               payment_frequency="Semiannual", calendar="TARGET")
    trade = M.Trade(bond, trade_date="2024-10-24", pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
    tree = M.PricerConfiguration.from_dict(
        {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
         "models": [{"market_index": "ESTR", "model": {"HullWhite": {"alpha": 0.03,
                                                                     "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})

    def valued(friday):
        store = M.FixingStore()
        d = dt.date(2024, 10, 1)
        while d < REF:
            if business(d):
                store.add("EURIBOR6m", d.isoformat(), friday if d == dt.date(2024, 10, 25) else euribor_fixing(d))
            d += dt.timedelta(days=1)
        ctx = mk.context(fixings=store, anchor_fixings=True, pricer_configurations=[tree])
        with ctx:
            return ctx.evaluate(trade, ["Value", "Cashflows"]), ctx.curve("ESTR")

    fixed = euribor_fixing(dt.date(2024, 10, 25))
    got, estr = valued(fixed)
    coupons = got.coupons[got.coupons.type == "FloatingRateCoupon"]
    assert [str(s)[:10] for s in coupons.accrual_start] == ["2024-10-26", "2025-04-26", "2025-10-26", "2026-04-26"]
    current = coupons.iloc[0]
    assert current.fixing == fixed
    assert current.amount == pytest.approx(N * (fixed + SPREAD) * act360("2024-10-26", "2025-04-26"), rel=1e-12)
    # the Friday fixing is the one the value reads: moved by h, the value moves by the coupon's discounted change
    h = 1e-4
    bumped, _ = valued(fixed + h)
    paid = str(current.payment_date)[:10]
    assert paid == "2025-04-28"
    assert bumped.price - got.price == pytest.approx(
        N * h * act360("2024-10-26", "2025-04-26") * estr.discount_factor(paid), rel=1e-9)


def test_a_deposit_without_an_index_rolls_past_the_weekend():
    deposit = M.FixedRateDeposit("D", "2024-04-30", "2034-04-30", N, 0.03, "EUR")
    with mk.context() as ctx:
        got = ctx.evaluate(M.Trade(deposit, trade_date=mk.REFERENCE_DATE), ["Value", "Cashflows"])
        estr = ctx.curve("ESTR")
        rows = got.coupons[[day(p) > REF for p in got.coupons.payment_date]]
        # Sunday 2034-04-30 pays on Monday 2034-05-01
        assert {str(p)[:10] for p in rows.payment_date} == {"2034-05-01"}
        assert got.price == pytest.approx(sum(rows.amount) * estr.discount_factor("2034-05-01"), rel=1e-12)
    same = M.FixedRateDeposit("D", "2024-04-30", "2034-05-01", N, 0.03, "EUR")
    with mk.context() as ctx:
        rows = ctx.evaluate(M.Trade(same, trade_date=mk.REFERENCE_DATE), ["Value", "Cashflows"]).coupons
    # it still accrues to its maturity as given, paid the day after
    assert sum(a for a, p in zip(rows.amount, rows.payment_date) if day(p) > REF) > sum(got.coupons.amount[
        [day(p) > REF for p in got.coupons.payment_date]])


@pytest.mark.parametrize("calendar, convention, paid", [
    ("TARGET", "Following", "2032-07-19"), ("TARGET", "ModifiedFollowing", "2032-07-19"),
    ("TARGET", "Preceding", "2032-07-16"), ("TARGET", "Unadjusted", "2032-07-19"),  # payments still roll
    ("NullCalendar", None, "2032-07-18")])  # every day a business day
def test_the_loan_advance_is_listed_on_the_day_it_is_paid_as_a_bond_lists_its_purchase(calendar, convention, paid):
    terms = ("L", "2032-07-18", "2033-07-18", N)
    kw = {"calendar": calendar, "business_day_convention": convention}
    loan = M.Loan(*terms, [M.FixedRateCoupon(0.05)], "EUR", **kw)
    bond = M.FixedRateBond(*terms, 0.05, "EUR", **kw)
    with mk.context() as ctx:
        loan_rows = ctx.evaluate(M.Trade(loan, trade_date=mk.REFERENCE_DATE), ["Value", "Cashflows"]).coupons
        bond_rows = ctx.evaluate(M.Trade(bond, trade_date=mk.REFERENCE_DATE,
                                         pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
                                 ["Value", "Cashflows"]).coupons
    advance = loan_rows[loan_rows.type == "Disbursement"]
    purchase = bond_rows[bond_rows.type == "Disbursement"]
    assert [str(d)[:10] for d in advance.payment_date] == [str(d)[:10] for d in purchase.payment_date] == [paid]
    assert list(advance.amount) == [-N]
    # the first coupon still accrues from the contractual start
    assert str(loan_rows[loan_rows.type == "FixedRateCoupon"].iloc[0].accrual_start)[:10] == "2032-07-18"


def test_a_payment_on_the_reference_date_is_listed_among_the_paid_rows():
    loan = M.Loan("L", "2024-01-29", "2029-01-29", N, [M.FixedRateCoupon(0.05)], "EUR", payment_frequency="Quarterly")
    with mk.context() as ctx:
        got = ctx.evaluate(M.Trade(loan, trade_date="2024-01-26"), ["Value", "Cashflows"])
        estr = ctx.curve("ESTR")
    rows = got.coupons
    today = rows[[str(p)[:10] == mk.REFERENCE_DATE for p in rows.payment_date]]
    assert sorted(today.type) == ["FixedRateCoupon", "Redemption"]
    # every coupon is 5% Actual/360 on what earlier redemptions left, and the redemptions repay the whole loan
    outstanding = N
    coupons, principal = rows[rows.type == "FixedRateCoupon"], list(rows[rows.type == "Redemption"].amount)
    assert len(coupons) == len(principal) == 20
    for c, repaid in zip(coupons.itertuples(), principal):
        assert c.notional == pytest.approx(outstanding, rel=1e-12)
        assert c.amount == pytest.approx(outstanding * 0.05 * act360(c.accrual_start, c.accrual_end), rel=1e-12)
        outstanding -= repaid
    assert outstanding == pytest.approx(0.0, abs=1e-6)
    # paid today: listed, and no part of the value
    later = rows[[day(p) > REF and t != "Disbursement" for p, t in zip(rows.payment_date, rows.type)]]
    assert got.price == pytest.approx(
        sum(a * estr.discount_factor(str(p)[:10]) for a, p in zip(later.amount, later.payment_date)), rel=1e-12)


# A coupon starting on a weekend or holiday fixes on the index's business day before it: valued between that day
# and its start, its rate is published and read from the stored fixings, as a loan's is. Rows: the reference date,
# the bond's start, the coupon's start and its fixing day.
PUBLISHED = [("2025-05-03", "2024-11-04", "2025-05-04", "2025-05-02"),  # Saturday, before a Sunday start
             ("2025-05-01", "2024-11-01", "2025-05-01", "2025-04-30")]  # the 1 May holiday, on which it starts
ENGINES = {"TreeBased": {}, "BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24},
                                                         "fourier_grid": {"points": 1024}}}


def context_on(reference, fixings, engine="TreeBased"):
    quotes = M.QuoteStore.from_dict({"reference_date": reference, "quotes": [
        {"identifier": k, "mid": v} for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}.items()]})
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    lattice = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond",
                                               "pricer": {engine: ENGINES[engine]},
                                               "models": [{"market_index": "ESTR", "model": model}]})
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
                                     M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"), fixings=fixings,
                            pricer_configurations=[lattice])


def stored_before(reference, fixed, rate):
    """EURIBOR 6M on every TARGET business day before the reference date, `rate` on the day `fixed`."""
    store = M.FixingStore()
    d = dt.date(2024, 10, 1)
    while d < day(reference):
        if business(d):
            store.add("EURIBOR6m", d.isoformat(), rate if d == day(fixed) else euribor_fixing(d))
        d += dt.timedelta(days=1)
    return store


def three_years(start):
    return start.replace(start[:4], str(int(start[:4]) + 3), 1)


def published_bond(start, coupons, calls=(), **kw):
    return M.SteppedCouponBond("SB", start, three_years(start), N, "EUR", coupons, [1.0], list(calls),
                               payment_frequency="Semiannual", **kw)


FLOATING = {"Floating": {"index": "EURIBOR6m", "spread": SPREAD}}
# a floor and a cap that never bind: the lattice values such coupons on its states until their rate is known
COLLARED = {"Floating": {"index": "EURIBOR6m", "spread": SPREAD, "floor": -1.0, "cap": 1.0}}


@pytest.mark.parametrize("coupons", [FLOATING, COLLARED], ids=["floating", "collared"])
@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("reference, start, coupon_start, fixed", PUBLISHED)
def test_a_bond_coupon_fixed_before_its_weekend_or_holiday_start_reads_the_published_fixing(
        reference, start, coupon_start, fixed, engine, coupons):
    trade = M.Trade(published_bond(start, [coupons]), trade_date=start,
                    pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
    loan = M.Trade(M.Loan("L", start, three_years(start), N, [M.FloatingRateCoupon("EURIBOR6m", SPREAD)], "EUR",
                          payment_frequency="Semiannual", repayment=M.LoanRepaymentStructure.bullet()),
                   trade_date=start)

    def valued(rate):
        with context_on(reference, stored_before(reference, fixed, rate), engine) as ctx:
            got = ctx.evaluate(trade, ["Value", "Cashflows"])
            lent = ctx.evaluate(loan, ["Value", "Cashflows"]).coupons
            return got, lent, ctx.curve("ESTR")

    got, lent, estr = valued(0.03)
    higher, _, _ = valued(0.04)
    for result, rate in ((got, 0.03), (higher, 0.04)):
        coupon = result.coupons[[str(s)[:10] == coupon_start for s in result.coupons.accrual_start]].iloc[0]
        assert coupon.fixing == rate
        assert coupon.amount == pytest.approx(N * (rate + SPREAD) * act360(coupon_start, coupon.accrual_end),
                                              rel=1e-12)
    # the loan on the same dates reads the same fixing
    assert lent[[str(s)[:10] == coupon_start for s in lent.accrual_start]].iloc[0].fixing == 0.03
    # one point more on the published fixing moves the value by the coupon's change, discounted
    paid = str(coupon.payment_date)[:10]
    assert higher.price - got.price == pytest.approx(
        N * 0.01 * act360(coupon_start, coupon.accrual_end) * estr.discount_factor(paid), rel=1e-9)


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("reference, start, coupon_start, fixed", PUBLISHED)
def test_a_callable_bond_holds_a_published_coupon_as_a_fixed_one(reference, start, coupon_start, fixed, engine):
    # Called three months into the coupon's period, the bond pays the coupon accrued so far. Its rate known, the
    # lattice values it as the same bond with that coupon fixed at the published rate; a coupon the model fixed
    # would move with the states instead.
    inside = (day(coupon_start) + dt.timedelta(days=91)).isoformat()
    calls = [M.CallScheduleEntry(inside, 100.0)]
    store = stored_before(reference, fixed, 0.03)
    anchor = M.BondPricingAnchor.OAS(0.0)
    floating = M.Trade(published_bond(start, [FLOATING], calls, coupon_day_counter="Actual360"), trade_date=start,
                       pricing_anchor=anchor)
    known = M.Trade(published_bond(start, [FLOATING, M.FixedRateCoupon(0.03 + SPREAD), FLOATING], calls,
                                   coupon_day_counter="Actual360"), trade_date=start, pricing_anchor=anchor)
    with context_on(reference, store, engine) as ctx:
        got = ctx.evaluate(floating, ["Value", "Cashflows"])
        twin = ctx.evaluate(known, ["Value", "Cashflows"])
    coupon = got.coupons[[str(s)[:10] == coupon_start for s in got.coupons.accrual_start]].iloc[0]
    fixed_coupon = twin.coupons[[str(s)[:10] == coupon_start for s in twin.coupons.accrual_start]].iloc[0]
    assert coupon.fixing == 0.03 and coupon.amount == pytest.approx(fixed_coupon.amount, rel=1e-14)
    assert got.price == pytest.approx(twin.price, rel=1e-12)


def test_a_bond_coupon_fixing_on_the_reference_date_is_projected():
    # valued on Friday 2025-05-02, the coupon from Sunday 2025-05-04 fixes that day: its rate comes from the curve
    bond = M.SteppedCouponBond("SB", "2024-11-04", "2027-11-04", N, "EUR",
                               [{"Floating": {"index": "EURIBOR6m", "spread": SPREAD}}], [1.0],
                               payment_frequency="Semiannual")
    trade = M.Trade(bond, trade_date="2024-11-04", pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
    store = stored_before("2025-05-02", "2025-04-30", euribor_fixing(dt.date(2025, 4, 30)))
    store.add("EURIBOR6m", "2025-05-02", 0.5)
    with context_on("2025-05-02", store) as ctx:
        rows = ctx.evaluate(trade, ["Value", "Cashflows"]).coupons
        euribor = ctx.curve("EURIBOR6m")
    coupon = rows[[str(s)[:10] == "2025-05-04" for s in rows.accrual_start]].iloc[0]
    end = str(coupon.accrual_end)[:10]
    forward = (euribor.discount_factor("2025-05-04") / euribor.discount_factor(end) - 1.0) / act360("2025-05-04", end)
    assert coupon.fixing == pytest.approx(forward, rel=1e-12)


# An overnight coupon of a bond pays one fixing, the one of its first observation: the index's business day on or
# before its accrual start. Rows: the index, the reference date, the bond's start and maturity, the coupon's start,
# its fixing day and the index's next business day (valued then, the coupon has started).
SOFR_QUOTES = {f"DiscountFactor_USD_SOFR_{t}": df for t, df in (("1Y", 0.96), ("2Y", 0.925), ("5Y", 0.83), ("10Y", 0.68))}
OVERNIGHT = [
    ("ESTR", "2025-05-03", "2025-02-04", "2027-02-04", "2025-05-04", "2025-05-02", "2025-05-05"),  # Saturday, Sunday start
    ("ESTR", "2025-05-01", "2025-02-01", "2027-05-01", "2025-05-01", "2025-04-30", "2025-05-02"),  # the 1 May holiday
    ("SOFR", "2025-07-04", "2025-04-05", "2027-04-05", "2025-07-05", "2025-07-03", "2025-07-07"),  # 4 July, Saturday start
]


def overnight_context(index, reference, fixings, engine):
    quotes = mk.ESTR_QUOTES if index == "ESTR" else SOFR_QUOTES
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    lattice = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond",
                                               "pricer": {engine: ENGINES[engine]},
                                               "models": [{"market_index": index, "model": model}]})
    currency = "EUR" if index == "ESTR" else "USD"
    return M.PricingContext(store, [M.CurveConfiguration(index, list(quotes))],
                            csa_policy=M.SingleCurveCSADiscountPolicy(currency, index), fixings=fixings,
                            pricer_configurations=[lattice])


def overnight_fixings(index, reference, fixed, rate):
    """The index on each of its business days up to the reference date (that day too), `rate` on the day `fixed`
    or nothing there when `rate` is None."""
    calendar = M.Calendar("TARGET" if index == "ESTR" else "UnitedStates(Sofr)")
    store = M.FixingStore()
    d = dt.date(2025, 1, 2)
    while d <= day(reference):
        if calendar.is_business_day(d.isoformat()) and (d != day(fixed) or rate is not None):
            store.add(index, d.isoformat(), rate if d == day(fixed) else euribor_fixing(d))
        d += dt.timedelta(days=1)
    return store


@pytest.mark.parametrize("collared", [False, True], ids=["floating", "collared"])
@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("index, reference, start, maturity, coupon_start, fixed, after", OVERNIGHT)
def test_a_bond_overnight_coupon_reads_the_fixing_published_before_its_start(
        index, reference, start, maturity, coupon_start, fixed, after, engine, collared):
    currency = "EUR" if index == "ESTR" else "USD"
    # a floor and a cap that never bind: the lattice values such coupons on its states until their rate is known
    terms = {"index": index, "spread": SPREAD, **({"floor": -1.0, "cap": 1.0} if collared else {})}
    bond = M.Trade(M.SteppedCouponBond("SB", start, maturity, N, currency, [{"Floating": terms}], [1.0],
                                       payment_frequency="Quarterly"),
                   trade_date=start, pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
    loan = M.Trade(M.Loan("L", start, maturity, N, [M.FloatingRateCoupon(index, SPREAD)], currency,
                          payment_frequency="Quarterly", repayment=M.LoanRepaymentStructure.bullet()),
                   trade_date=start)

    def valued(on, rate):
        with overnight_context(index, on, overnight_fixings(index, on, fixed, rate), engine) as ctx:
            return ctx.evaluate(bond, ["Value", "Cashflows"]), ctx.evaluate(loan, ["Value", "Cashflows"]), \
                ctx.curve(index)

    def current(rows):
        return rows[[str(s)[:10] == coupon_start for s in rows.accrual_start]].iloc[0]

    (got, lent, curve), (higher, lent_higher, _) = valued(reference, 0.03), valued(reference, 0.04)
    for result, paid_on, rate in ((got, lent, 0.03), (higher, lent_higher, 0.04)):
        coupon = current(result.coupons)
        # the bond reads the stored fixing of the day before its start, as the loan on the same dates does
        assert coupon.fixing == rate == current(paid_on.coupons).fixing
        assert coupon.amount == pytest.approx(N * (rate + SPREAD) * act360(coupon_start, coupon.accrual_end),
                                              rel=1e-12)
    # one point more on that fixing moves each by the coupon's change over its accrual, discounted
    for before, after_bump in ((got, higher), (lent, lent_higher)):
        coupon = current(before.coupons)
        paid = str(coupon.payment_date)[:10]
        assert after_bump.price - before.price == pytest.approx(
            N * 0.01 * act360(coupon_start, coupon.accrual_end) * curve.discount_factor(paid), rel=1e-9)
    # missing, it is refused by name
    with overnight_context(index, reference, overnight_fixings(index, reference, fixed, None), engine) as ctx:
        with pytest.raises(M.MarivelError) as info:
            ctx.evaluate(bond)
    assert info.value.code == "not_found"
    assert f"trade SB, {'option-embedded' if collared else 'floating'} coupon accruing from {coupon_start}" \
        in str(info.value)
    assert f"missing {index} fixing for {fixed}" in str(info.value)
    # once the coupon has started it reads the same fixing: nothing jumps over the weekend or holiday
    later, _, _ = valued(after, 0.03)
    assert current(later.coupons).fixing == 0.03
    # on the fixing day itself the rate is projected, whatever is stored for that day
    fixing_day, _, _ = valued(fixed, 0.5)
    assert current(fixing_day.coupons).fixing < 0.1


# A loan coupon on its own day count (Actual365 on an index quoting Actual360) pays what the index accumulates over
# its accrual: each stored daily fixing over its days to the index's next business day, within the accrual, then
# the curve's daily forwards from the reference date on.
def own_day_count_coupon(index):
    return M.FloatingRateCoupon(index, 0.001, day_counter="Actual365")


def accumulated_by_hand(index, curve, rate_on, start, end, upto):
    """The growth of the index from `start` to `end` observed on the days before `upto`: each observation from the
    index's business day on or before `start`, `rate_on(d)` over its days in the accrual, on Actual/360; where
    `rate_on(d)` is None, the curve's simple forward over the observation to the next business day."""
    calendar = M.Calendar("TARGET" if index == "ESTR" else "UnitedStates(Sofr)")
    start, end, upto = day(start), day(end), day(upto)
    d = start
    while not calendar.is_business_day(d.isoformat()):
        d -= dt.timedelta(days=1)
    growth = 1.0
    while d < end and d < upto:
        following = d + dt.timedelta(days=1)
        while not calendar.is_business_day(following.isoformat()):
            following += dt.timedelta(days=1)
        days = (min(following, end) - max(d, start)).days
        rate = rate_on(d)
        if rate is None:
            rate = (curve.discount_factor(d.isoformat()) / curve.discount_factor(following.isoformat()) - 1) \
                * 360 / (following - d).days
        growth *= 1 + rate * days / 360
        d = following
    return growth


@pytest.mark.parametrize("index, reference, start, maturity, coupon_start, fixed, after", OVERNIGHT)
def test_a_loan_coupon_on_its_own_day_count_compounds_the_fixing_published_before_its_start(
        index, reference, start, maturity, coupon_start, fixed, after):
    # The fixing of the index's business day before the coupon's start covers the days from there to the start in
    # the coupon before, and from the start to the index's next business day in this one: one point more moves each
    # by N x 1% x those days / 360, times what the coupon grows by besides, discounted from its payment date.
    currency = "EUR" if index == "ESTR" else "USD"
    loan = M.Trade(M.Loan("L", start, maturity, N, [own_day_count_coupon(index)], currency,
                          payment_frequency="Quarterly", repayment=M.LoanRepaymentStructure.bullet()),
                   trade_date=start)

    def valued(rate):
        with overnight_context(index, reference, overnight_fixings(index, reference, fixed, rate), "TreeBased") as ctx:
            return ctx.evaluate(loan, ["Value", "Cashflows"]), ctx.curve(index)

    (got, curve), (higher, _) = valued(0.03), valued(0.04)
    coupons = got.coupons[got.coupons.type == "FloatingRateCoupon"]
    before = coupons[[str(e)[:10] == coupon_start for e in coupons.accrual_end]].iloc[0]
    current = coupons[[str(s)[:10] == coupon_start for s in coupons.accrual_start]].iloc[0]
    stored = {d: euribor_fixing(d) for d in (day(fixed) - dt.timedelta(days=k) for k in range(1, 200))}
    move = 0.0
    if day(before.payment_date) > day(reference):  # paid on the reference date, it is no part of the value
        earlier = accumulated_by_hand(index, curve, stored.get, before.accrual_start, coupon_start, fixed)
        move += N * 0.01 * (day(coupon_start) - day(fixed)).days / 360 * earlier * curve.discount_factor(
            str(before.payment_date)[:10])
    rest = accumulated_by_hand(index, curve, lambda d: None, after, current.accrual_end, current.accrual_end)
    move += N * 0.01 * (day(after) - day(coupon_start)).days / 360 * rest * curve.discount_factor(
        str(current.payment_date)[:10])
    assert higher.price - got.price == pytest.approx(move, rel=1e-9)
    # the coupon's amount by hand: that fixing over its days, then the curve, less one, plus the spread's accrual
    growth = (1 + 0.03 * (day(after) - day(coupon_start)).days / 360) * rest
    tau = (day(current.accrual_end) - day(coupon_start)).days / 365
    assert current.amount == pytest.approx(N * (growth - 1 + 0.001 * tau), rel=1e-10)


@pytest.mark.parametrize("index, reference, start, maturity, coupon_start, fixed, after", OVERNIGHT)
def test_a_loan_made_from_a_context_amortises_at_the_published_fixing_before_its_start(
        index, reference, start, maturity, coupon_start, fixed, after):
    # Its first coupon has started to fix: the amortisation rate is what that coupon pays, the fixing of the index's
    # business day before its start over the days to the next, then the curve, as a rate on Actual365, plus the
    # spread. A point more on that fixing moves it by 1% x days / 360 x the rest's growth / tau; a missing one is
    # refused.
    currency = "EUR" if index == "ESTR" else "USD"
    maker = M.MakeLoan(identifier="L", notional=N, coupons=[own_day_count_coupon(index)], currency=currency,
                       start_date=coupon_start, maturity_date=three_years(coupon_start),
                       payment_frequency="Quarterly")

    def amortisation(rate):
        with overnight_context(index, reference, overnight_fixings(index, reference, fixed, rate), "TreeBased") as ctx:
            return maker.build_using(ctx).to_dict()["amortization_rate"], ctx.curve(index)

    (low, curve), (high, _) = amortisation(0.03), amortisation(0.04)
    first_end = day(coupon_start).replace(month=day(coupon_start).month + 3).isoformat()  # the table's starts
    tau = (day(first_end) - day(coupon_start)).days / 365
    rest = accumulated_by_hand(index, curve, lambda d: None, after, first_end, first_end)
    share = (day(after) - day(coupon_start)).days / 360
    assert low == pytest.approx(((1 + 0.03 * share) * rest - 1) / tau + 0.001, rel=1e-10)
    assert high - low == pytest.approx(0.01 * share * rest / tau, rel=1e-8)
    with pytest.raises(M.MarivelError) as info:
        amortisation(None)
    assert info.value.code == "not_found" and f"{index} overnight fixing for {fixed}" in str(info.value)
