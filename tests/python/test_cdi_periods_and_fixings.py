"""CDI periods that start or end on a Brazilian holiday. CDI accrues over business days only: the business day
before a holiday fixes over it, so a period starting on one grows from the next business day, and one ending on one
grows to it, as its daily fixings compound. Valued before, on and after such a holiday, with each stored fixing the
rate the curve projects for its day and one flat zero pillar (no market move), a period's rate, hence its value
divided by the payment discount factor, is the same on every reference date, on a calendar-day curve and on a
Business/252 one."""
import datetime as dt
import math

import pytest

import marivel as M

BRAZIL = M.Calendar("Brazil(Settlement)")
PILLAR = "ZeroRate_BRL_CDI_2026-06-30"
N, K = 1e6, 0.10
# 2025-03-03 and 03-04 are Carnival Monday and Tuesday; 03-01 is a Saturday.
AROUND_CARNIVAL = ["2025-02-26", "2025-02-27", "2025-02-28", "2025-03-01", "2025-03-03", "2025-03-04", "2025-03-05",
                   "2025-03-06"]
CURVES = {"calendar days": None, "Business/252": "Business252"}


def context(reference, day_counter, fixings=None, quotes=None, configurations=()):
    vols = {f"capletfloorlet_BRL_CDI_3M_{e}_Absolute_{k}_Straddle_Black": 0.01 for e in ("1Y", "3Y")
            for k in ("0.02", "0.15")}
    quotes = quotes or {PILLAR: 0.13}
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in {**quotes, **vols}.items()]})
    curve = {"market_index": "CDI", "quotes": list(quotes)}
    if day_counter:
        curve["day_counter"] = day_counter
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "CDI", "quotes": list(vols), "extrapolation_policy": "Flat"})
    return M.PricingContext(store, [M.CurveConfiguration.from_dict(curve)], volatility_surfaces=[surface],
                            fixings=fixings or M.FixingStore(), anchor_fixings=True,
                            csa_policy=M.SingleCurveCSADiscountPolicy("BRL", "CDI"),
                            pricer_configurations=list(configurations))


def next_business_day(d):
    d += dt.timedelta(days=1)
    while not BRAZIL.is_business_day(d.isoformat()):
        d += dt.timedelta(days=1)
    return d


def growth_date(d):
    """The business day a period starting or ending on `d` grows from or to."""
    d = dt.date.fromisoformat(d)
    return (d if BRAZIL.is_business_day(d.isoformat()) else next_business_day(d)).isoformat()


def bus252(start, end):
    return BRAZIL.business_days_between(M.Date.parse(start), M.Date.parse(end)) / 252


@pytest.fixture(scope="module", params=list(CURVES), ids=list(CURVES))
def market(request):
    """The curve's discount factors (one pillar: the same growth between two dates whatever the reference date)
    and a fixing for every business day from 2024-11-01 to the last reference date, the rate the curve projects for
    its day: (P(d) / P(next business day))^252 - 1."""
    day_counter = CURVES[request.param]
    days = [(dt.date(2024, 11, 1) + dt.timedelta(days=i)).isoformat() for i in range(330)]
    with context("2024-11-01", day_counter) as ctx:
        factors = {d: ctx.curve("CDI").discount_factor(d) for d in days}
    store = M.FixingStore()
    for d in days:
        if d < AROUND_CARNIVAL[-1] and BRAZIL.is_business_day(d):
            store.add("CDI", d, (factors[d] / factors[next_business_day(dt.date.fromisoformat(d)).isoformat()]) ** 252
                      - 1)
    return day_counter, store, factors.__getitem__


def growth(p, start, end):
    return p(growth_date(start)) / p(growth_date(end))


def valued(market, reference, trade, what=("Value",), dates=()):
    """The trade's result on the reference date, and the curve's discount factors there at `dates`."""
    day_counter, store, _ = market
    with context(reference, day_counter, store) as ctx:
        return ctx.evaluate(trade, list(what)), {d: ctx.curve("CDI").discount_factor(d) for d in dates}


def caplet(start, end, pay, kind="Caplet"):
    return M.Trade(M.CapletFloorlet("C", start, start, end, pay, K, "BRL", "CDI", kind), notional=N,
                   trade_date="2024-11-01")


@pytest.mark.parametrize("start, end, pay, references", [
    ("2025-03-03", "2025-06-03", "2025-06-03", AROUND_CARNIVAL),                   # starts on Carnival Monday
    ("2024-12-03", "2025-03-03", "2025-03-10", AROUND_CARNIVAL),                   # ends on it
    ("2025-02-28", "2025-05-31", "2025-06-02", AROUND_CARNIVAL),                   # ends on a month-end Saturday
], ids=["from a holiday", "to a holiday", "to a month-end Saturday"])
def test_a_cdi_caplet_on_a_period_bounded_by_a_holiday_keeps_its_rate_whatever_the_reference_date(
        market, start, end, pay, references):
    # Deep in the money at 1% volatility, a day or two before its start the option is worth its intrinsic value.
    tau = bus252(start, end)
    forward = growth(market[2], start, end) ** (1 / tau) - 1
    for reference in references:
        for kind in ("Caplet", "Floorlet"):
            result, p = valued(market, reference, caplet(start, end, pay, kind), dates=[pay])
            payoff = max(forward - K, 0.0) if kind == "Caplet" else max(K - forward, 0.0)
            assert result.price / p[pay] == pytest.approx(N * tau * payoff, rel=1e-11, abs=1e-7), (reference, kind)


def coupon_amounts(result):
    table = result.coupons
    rows = table[table.type == "FloatingRateCoupon"]
    return {(str(r.accrual_start), str(r.accrual_end)): r.amount for r in rows.itertuples()}


@pytest.mark.parametrize("start, end, period, references, calendar", [
    ("2025-03-03", "2026-03-03", ("2025-03-03", "2025-06-03"), AROUND_CARNIVAL, None),
    ("2024-12-03", "2025-03-03", ("2024-12-03", "2025-03-03"), AROUND_CARNIVAL[:4], None),  # paid on 03-03
    # its last, short coupon ends on a month-end Saturday, dates kept as they fall
    ("2025-02-28", "2025-05-31", ("2025-05-28", "2025-05-31"), AROUND_CARNIVAL, M.Calendar.NullCalendar),
], ids=["coupon from a holiday", "coupon to a holiday", "coupon to a month-end Saturday"])
def test_a_cdi_loan_coupon_bounded_by_a_holiday_pays_the_same_whatever_the_reference_date(
        market, start, end, period, references, calendar):
    terms = {"calendar": calendar} if calendar else {}
    loan = M.Loan("L", start, end, N, [M.FloatingRateCoupon("CDI", 0.0)], "BRL", payment_frequency="Quarterly",
                  repayment="Bullet", **terms)
    paid = N * (growth(market[2], *period) - 1)  # what a CDI note over its business days pays
    for reference in references:
        result, _ = valued(market, reference, M.Trade(loan, trade_date="2024-11-01"), ("Value", "Cashflows"))
        assert coupon_amounts(result)[period] == pytest.approx(paid, rel=1e-11), reference


# A loan prepaying on its refinancing incentive reads CDI as its benchmark over one business day: from the business
# day its period starts on or grows from to the business day it grows to. Each case: the reference date, the loan's
# start and maturity (monthly, bullet, so the first period alone prepays), and that day by hand.
BENCHMARK_READS = [
    ("weekday", "2025-01-29", "2025-02-05", "2025-04-05", "2025-02-05", "2025-02-06"),
    ("Friday", "2025-01-29", "2025-02-07", "2025-04-07", "2025-02-07", "2025-02-10"),
    ("Saturday", "2025-01-29", "2025-02-08", "2025-04-08", "2025-02-10", "2025-02-11"),
    ("Carnival Monday", "2025-01-29", "2025-03-03", "2025-05-03", "2025-03-05", "2025-03-06"),
    ("Friday before Carnival", "2025-01-29", "2025-02-28", "2025-04-28", "2025-02-28", "2025-03-05"),
    ("running, valued on a Saturday", "2025-02-01", "2025-01-15", "2025-03-15", "2025-02-03", "2025-02-04"),
]
COUPON, BASE_CPR = 0.80, 0.02
CDI_BENCHMARK = M.PricerConfiguration.from_dict({"instrument_type": "Loan", "pricer": {"Loan": {
    "refinancing_benchmark_index": "CDI", "rebuild_amortization_for_fair_rate": False}}})


def act(start, end):
    return (dt.date.fromisoformat(end) - dt.date.fromisoformat(start)).days


@pytest.mark.parametrize("curve", list(CURVES))
@pytest.mark.parametrize("case, reference, start, end, s, e", BENCHMARK_READS, ids=[r[0] for r in BENCHMARK_READS])
def test_a_loan_prepaying_on_a_cdi_benchmark_reads_it_over_a_business_day(curve, case, reference, start, end, s, e):
    # CPR = 0.02 + (coupon - benchmark), above 0.02 and below its 0.9 cap (a calendar-day curve's CDI from the
    # Friday before Carnival to Wednesday is 57%): the prepayment shows the benchmark the model read.
    loan = M.Loan("L", start, end, N, [M.FixedRateCoupon(COUPON)], "BRL", payment_frequency="Monthly",
                  repayment="Bullet",
                  prepayment=M.PrepaymentModelConfiguration.refinancing_incentive(BASE_CPR, 1.0, 0.9))
    trade = M.Trade(loan, trade_date="2025-01-02")
    requests = ["Value", "Sensitivities", "Cashflows"]
    with context(reference, CURVES[curve], configurations=[CDI_BENCHMARK]) as ctx:
        result = ctx.evaluate(trade, requests)
        p = ctx.curve("CDI").discount_factor
        # CDI's rate over the day: its growth on the curve compounded over its business days, 252 a year
        n = BRAZIL.business_days_between(M.Date.parse(s), M.Date.parse(e))
        assert n == 1
        benchmark = (p(s) / p(e)) ** (252 / n) - 1
        middle = start[:5] + f"{int(start[5:7]) + 1:02d}" + start[7:]
        t0 = max(start, reference)
        y = 1 / 12 if t0 == start else act(t0, middle) / 365
        assert 0 < benchmark < COUPON
        prepaid = 1 - (1 - (BASE_CPR + COUPON - benchmark)) ** y
        t1, t2 = str(BRAZIL.adjust(middle)), str(BRAZIL.adjust(end))
        hand = ((N * COUPON * act(start, middle) / 360 + N * prepaid) * p(t1)
                + (1 - prepaid) * N * (1 + COUPON * act(middle, end) / 360) * p(t2))
    assert result.price == pytest.approx(hand, rel=1e-12)
    table = result.coupons
    assert table[table.leg_index == 1].amount.tolist() == pytest.approx([N * prepaid], rel=1e-12)
    # every curve quote's row against a central bump of it
    ad = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    assert list(ad) == [PILLAR]
    h = 1e-5
    moved = []
    for sign in (1, -1):
        with context(reference, CURVES[curve], quotes={PILLAR: 0.13 + sign * h},
                     configurations=[CDI_BENCHMARK]) as ctx:
            moved.append(ctx.evaluate(trade).price)
    assert ad[PILLAR] == pytest.approx((moved[0] - moved[1]) / (2 * h), rel=1e-7)


# A bond's CDI coupons, and a CDI future's period, grow over the same business days as the loan's coupon and the
# caplet's forward: from and to the next business day of a holiday they start or end on.
TREE = M.PricerConfiguration.from_dict(
    {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
     "models": [{"market_index": "CDI", "model": {"HullWhite": {"alpha": 0.03,
                                                                "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})
BEFORE_DECEMBER = ["2024-11-27", "2024-11-29", "2024-11-30", "2024-12-02"]  # a Saturday among them


@pytest.mark.parametrize("start, middle, end", [("2024-12-03", "2025-03-03", "2025-06-03"),
                                                ("2024-12-04", "2025-03-04", "2025-06-04")],
                         ids=["Carnival Monday", "Carnival Tuesday"])
def test_a_cdi_bond_coupon_to_and_from_a_holiday_grows_over_business_days_and_is_discounted_on_its_payment(
        market, start, middle, end):
    # Coupons paid on their unadjusted accrual ends: the first on the holiday, though it grows to the next business
    # day. Value: each coupon N (P(g(s)) / P(g(e)) - 1) discounted at its payment, and N back at the end.
    bond = M.SteppedCouponBond("B", start, end, N, "BRL", [{"Floating": {"index": "CDI", "spread": 0.0}}], [1.0], None,
                               payment_frequency="Quarterly")
    trade = M.Trade(bond, trade_date="2024-11-01", pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
    periods = [(start, middle), (middle, end)]
    paid = {period: N * (growth(market[2], *period) - 1) for period in periods}
    for reference in BEFORE_DECEMBER:
        with context(reference, market[0], market[1], configurations=[TREE]) as ctx:
            result = ctx.evaluate(trade, ["Value", "Cashflows"])
            p = ctx.curve("CDI").discount_factor
            by_hand = sum(paid[(s, e)] * p(e) for s, e in periods) + N * p(end)
        amounts = coupon_amounts(result)
        for period in periods:
            assert amounts[period] == pytest.approx(paid[period], rel=1e-11), (reference, period)
        assert result.price == pytest.approx(by_hand, rel=1e-11), reference


@pytest.mark.parametrize("start, end", [("2025-03-03", "2025-06-03"), ("2024-12-04", "2025-03-04"),
                                        ("2025-02-28", "2025-05-31")],
                         ids=["from a holiday", "to a holiday", "to a month-end Saturday"])
def test_a_cdi_future_on_a_period_bounded_by_a_holiday_quotes_the_rate_over_its_business_days(market, start, end):
    # 100 (1 - F), F the rate CDI compounds to over the period's business days, whatever the reference date.
    forward = growth(market[2], start, end) ** (1 / bus252(start, end)) - 1
    future = M.Trade(M.RateFutures("FUT", start, end, 90.0, "CDI"), trade_date="2024-11-01")
    for reference in ["2024-11-27", "2024-11-30", "2024-12-02"]:
        result, _ = valued(market, reference, future)
        assert result.price == pytest.approx(100 * (1 - forward), rel=1e-13, abs=1e-11), reference


# Serial CDI futures whose IMM date is a holiday (Tiradentes, the Republic's day), each to the next quarterly IMM
# date, and the five-year swap.
FUTURES = {"future_BRL_CDI_J7": (87.0, "2027-04-21", "2027-06-16"), "future_BRL_CDI_X8": (88.5, "2028-11-15",
                                                                                          "2028-12-20")}


def test_a_curve_from_cdi_futures_starting_on_a_holiday_reprices_them_and_a_swap_on_their_period(market):
    quotes = {**{k: v[0] for k, v in FUTURES.items()}, "swap_BRL_CDI_5Y": 0.13}
    with context("2025-01-29", market[0], quotes=quotes) as ctx:
        p = ctx.curve("CDI").discount_factor
        for identifier, (price, start, end) in FUTURES.items():
            rate = 1 - price / 100
            tau = bus252(start, end)
            assert ctx.evaluate(M.Trade(M.RateFutures("FUT", start, end, price, "CDI"), trade_date="2025-01-29")
                                ).price == pytest.approx(price, rel=1e-13), identifier
            # the curve grows from the next business day as CDI does: (1 + F)^tau over the period's business days
            assert p(growth_date(start)) / p(end) == pytest.approx((1 + rate) ** tau, rel=1e-12), identifier
            # a CDI swap on the contract's period at its rate, both legs paid once, is worth nothing
            swap = M.Swap("S", start, end, N, rate, "BRL", "CDI", day_counter="Business252",
                          fixed_leg_frequency="Once", floating_leg_frequency="Once", compounding="Compounded",
                          rate_frequency="Annual")
            assert abs(ctx.evaluate(M.Trade(swap, trade_date="2025-01-29")).price) < 1e-6, identifier


# A stored fixing no rate can be: compounded over its day it leaves nothing of a unit, or no number (CDI at or below
# -100% a year, a simple rate with 1 + f tau at or below zero). Every product reading it refuses it, naming the index,
# the day and the fixing.
BAD_DAY = "2025-01-15"
CCY = {"CDI": "BRL", "SOFR": "USD"}
SOUND = {"CDI": 0.12, "SOFR": 0.04}
START, CAPLET_END = "2025-01-06", "2025-04-07"


def product(name, i):
    if name in ("Caplet", "Floorlet"):
        return M.Trade(M.CapletFloorlet("C", START, START, CAPLET_END, CAPLET_END, 0.10, CCY[i], i, name), notional=N,
                       trade_date="2024-12-02")
    made = {
        "Cap": lambda: M.CapFloor("CAP", START, "2026-01-06", 0.10, N, CCY[i], i, "Cap"),
        "FloatingRateNote": lambda: M.FloatingRateNote("F", START, "2027-01-06", N, 0.0, CCY[i], i),
        "Swap": lambda: M.Swap("S", START, "2027-01-06", N, 0.13, CCY[i], i, fixed_leg_frequency="Once",
                               floating_leg_frequency="Once"),
        # a loan paying CDI accumulated over each month; a SOFR loan reads one fixing per coupon instead
        "Loan": lambda: M.Loan("L", START, "2026-01-06", N, [M.FloatingRateCoupon(i, 0.0)], CCY[i],
                               payment_frequency="Monthly", repayment="Bullet"),
    }[name]()
    return M.Trade(made, trade_date="2024-12-02")


def started_context(index, bad):
    calendar = BRAZIL if index == "CDI" else M.Calendar("UnitedStates(SOFR)")
    zero = f"ZeroRate_{CCY[index]}_{index}_1Y"
    vols = [f"capletfloorlet_{CCY[index]}_{index}_3M_{e}_Absolute_{k}_Straddle_Black" for e in ("1Y", "3Y")
            for k in ("0.02", "0.15")]
    store = M.QuoteStore.from_dict({"reference_date": "2025-01-29",
                                    "quotes": [{"identifier": zero, "mid": SOUND[index] + 0.01}] +
                                              [{"identifier": v, "mid": 0.3} for v in vols]})
    fixings = M.FixingStore()
    d = dt.date(2024, 12, 2)
    while d < dt.date(2025, 1, 29):
        if calendar.is_business_day(d.isoformat()):
            fixings.add(index, d.isoformat(), bad if d.isoformat() == BAD_DAY else SOUND[index])
        d += dt.timedelta(days=1)
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": index, "quotes": vols, "extrapolation_policy": "Flat"})
    return M.PricingContext(store, [M.CurveConfiguration(index, [zero])], volatility_surfaces=[surface],
                            fixings=fixings, anchor_fixings=True,
                            csa_policy=M.SingleCurveCSADiscountPolicy(CCY[index], index))


READERS = ["Caplet", "Floorlet", "Cap", "FloatingRateNote", "Swap", "Loan"]


@pytest.mark.parametrize("index, bad, name", [("CDI", bad, name) for bad in (-1.5, -1.0) for name in READERS] +
                         [("SOFR", -400.0, name) for name in READERS[:-1]])
def test_a_stored_fixing_no_rate_can_be_is_refused_by_every_product_reading_it(index, bad, name):
    trade = product(name, index)
    with started_context(index, bad) as ctx, pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(trade)
    text = str(info.value)
    assert f"the stored {index} fixing for {BAD_DAY} is {bad:g}, which no rate can be" in text, text
    assert "FixingStore.add" in text, text
    # the same trade with a sound fixing that day has a value
    with started_context(index, SOUND[index]) as ctx:
        assert math.isfinite(ctx.evaluate(trade).price)
