"""Products without a calendar of their own pay, and fix, on the business days of their index's calendar:
payment dates of every product across weekends, holidays and month ends, and a running note valued from a
fixing history that holds business days only."""
import datetime as dt
import itertools
import math

import pytest

import marivel as M
import product_market as pm
import readme_market as mk

TARGET = M.Calendar("TARGET")
US = M.Calendar.UnitedStates()  # SOFR's

# Saturdays (2026-09-19, 2027-06-19), a month end on a Sunday (2027-02-28), a Sunday start before a Saturday
# Christmas, and a Sunday maturity before the 1 May holiday.
TERMS = [("2025-06-19", "2027-06-19"), ("2025-02-28", "2027-02-28"), ("2025-06-15", "2027-12-25"),
         ("2025-04-30", "2034-04-30")]

PRODUCTS = {
    "FloatingRateNote": (lambda s, e: M.FloatingRateNote("F", s, e, 1e6, 0.001, "EUR", "EURIBOR6m"), [TARGET]),
    "BasisSwap": (lambda s, e: M.BasisSwap("B", s, e, 1e6, "EUR", "ESTR", "EURIBOR6m"), [TARGET]),
    "CrossCurrencySwap": (lambda s, e: M.CrossCurrencySwap("X", s, e, 1e6, 1.08e6, "EUR", "USD", "EURIBOR6m",
                                                           "SOFR"), [TARGET, US]),
    "FixFloatCrossCurrencySwap": (lambda s, e: M.FixFloatCrossCurrencySwap("FF", s, e, 1e6, 1.08e6, 0.027, "EUR",
                                                                           "USD", "SOFR"), [US]),
    "FixedRateDeposit": (lambda s, e: M.FixedRateDeposit("D", s, e, 1e6, 0.03, "EUR", discount_index="ESTR"),
                         [TARGET]),
    "Swap": (lambda s, e: M.Swap("S", s, e, 1e6, 0.03, "EUR", "EURIBOR6m"), [TARGET]),
}


@pytest.fixture(scope="module")
def ctx():
    return pm.context()


@pytest.mark.parametrize("start, end", TERMS)
@pytest.mark.parametrize("name", list(PRODUCTS))
def test_every_payment_and_fixing_falls_on_a_business_day(ctx, name, start, end):
    make, calendars = PRODUCTS[name]
    with ctx:
        rows = ctx.evaluate(pm.trade(make(start, end)), ["Value", "Cashflows"]).coupons
    dates = {str(d)[:10] for d in rows.payment_date}
    # a coupon fixes on its accrual start
    dates |= {str(d)[:10] for d in rows[rows.type == "FloatingRateCoupon"].accrual_start}
    assert len(dates) >= 2
    off = sorted(d for d in dates for c in calendars if not c.is_business_day(d))
    assert not off, off
    # the maturity's payment is the last one, on or before the day after a few holidays
    last = max(dt.date.fromisoformat(d) for d in dates)
    assert abs((last - dt.date.fromisoformat(end)).days) <= 4


# A quarterly note from Saturday 2024-10-19, running on 2025-01-29: every date rolls on TARGET by Modified
# Following (Easter Monday 2025-04-21 is a holiday); the maturity, a business day, ends the last accrual.
NOTE_DATES = ["2024-10-21", "2025-01-20", "2025-04-22", "2025-07-21", "2025-10-20", "2026-01-19", "2026-04-20",
              "2026-07-20", "2026-10-19"]


def euribor_fixing(d):
    # a different rate each day, so a fixing read on a day next to its own shows
    return 0.0300 + 0.0001 * (d.toordinal() % 23)


def business_day_fixings():
    store = M.FixingStore()
    d = dt.date(2024, 10, 1)
    while d < dt.date.fromisoformat(mk.REFERENCE_DATE):
        if TARGET.is_business_day(d.isoformat()):
            store.add("EURIBOR6m", d.isoformat(), euribor_fixing(d))
        d += dt.timedelta(days=1)
    return store


def test_a_running_note_is_valued_from_business_day_fixings():
    note = M.FloatingRateNote("F", "2024-10-19", "2026-10-19", 1e6, 0.001, "EUR", "EURIBOR6m")
    ctx = mk.context(fixings=business_day_fixings(), anchor_fixings=True)
    with ctx:
        got = ctx.evaluate(M.Trade(note, trade_date="2024-10-17"), ["Value", "Cashflows"])
        estr, euribor = ctx.curve("ESTR"), ctx.curve("EURIBOR6m")
        coupons = got.coupons[got.coupons.type == "FloatingRateCoupon"]
        assert [str(d)[:10] for d in coupons.accrual_start] == NOTE_DATES[:-1]
        assert [str(d)[:10] for d in coupons.accrual_end] == NOTE_DATES[1:]
        assert [str(d)[:10] for d in coupons.payment_date] == NOTE_DATES[1:]

        def act360(a, b):
            return (dt.date.fromisoformat(b) - dt.date.fromisoformat(a)).days / 360.0

        hand = 1e6 * estr.discount_factor(NOTE_DATES[-1])
        for start, end in zip(NOTE_DATES[:-1], NOTE_DATES[1:]):
            if end <= mk.REFERENCE_DATE:
                continue
            if start < mk.REFERENCE_DATE:  # the current coupon, fixed on Monday 2025-01-20
                rate = euribor_fixing(dt.date.fromisoformat(start))
            else:
                rate = (euribor.discount_factor(start) / euribor.discount_factor(end) - 1.0) / act360(start, end)
            hand += 1e6 * (rate + 0.001) * act360(start, end) * estr.discount_factor(end)
    current = coupons[[str(d)[:10] == "2025-01-20" for d in coupons.accrual_start]].iloc[0]
    assert current.fixing == euribor_fixing(dt.date(2025, 1, 20))
    assert got.price == pytest.approx(hand, rel=1e-12)


# ---- loans ------------------------------------------------------------------------------------------------------
# A loan without a calendar of its own pays on its index's (a fixed loan on weekdays), its accruals unmoved: the
# advance and each payment Following, as given that calendar.
BRAZIL = M.Calendar("Brazil(Settlement)")
CDI_REF = "2025-01-29"


def cdi(spread=0.0):
    return M.FloatingRateCoupon("CDI", spread)


# coupons, currency, start, maturity, frequency, the advance and payment dates by hand
LOAN_DATES = [
    # Sunday start; Saturday 2025-05-03 and Sunday 2026-05-03 pay on Monday
    ([cdi()], "BRL", "2024-11-03", "2026-11-03", "Semiannual",
     ["2024-11-04", "2025-05-05", "2025-11-03", "2026-05-04", "2026-11-03"]),
    # Labour Day 2025-05-01 pays on Friday, Saturday 2025-11-01 on Monday, Friday 2026-05-01 (Labour Day) on
    # Monday, Sunday 2026-11-01 on Tuesday past Monday's All Souls' Day
    ([cdi()], "BRL", "2024-11-01", "2026-11-01", "Semiannual",
     ["2024-11-01", "2025-05-02", "2025-11-03", "2026-05-04", "2026-11-03"]),
    # Saturday start on a holiday (12 October); Saturday 2025-04-12, Sunday 2025-10-12, Sunday 2026-04-12 pay on
    # Monday, Monday 2026-10-12 (a holiday) on Tuesday
    ([cdi()], "BRL", "2024-10-12", "2026-10-12", "Semiannual",
     ["2024-10-14", "2025-04-14", "2025-10-13", "2026-04-13", "2026-10-13"]),
    # a fixed period first, then CDI: Brazil's days all the same
    ([M.FixedRateCoupon(0.12), cdi()], "BRL", "2024-11-01", "2026-11-01", "Semiannual",
     ["2024-11-01", "2025-05-02", "2025-11-03", "2026-05-04", "2026-11-03"]),
    # fixed: weekdays only, so Labour Day 2025-05-01 (a Thursday) pays on the day; Saturday 2025-02-01, Saturday
    # 2025-11-01 and Sunday 2026-02-01 on Monday
    ([M.FixedRateCoupon(0.04)], "EUR", "2025-02-01", "2026-02-01", "Quarterly",
     ["2025-02-03", "2025-05-01", "2025-08-01", "2025-11-03", "2026-02-02"]),
]


@pytest.mark.parametrize("coupons, currency, start, end, frequency, paid", LOAN_DATES,
                         ids=["CDI Sunday", "CDI Friday", "CDI holiday", "fixed then CDI", "fixed"])
def test_a_loan_without_a_calendar_pays_on_its_index_business_days(coupons, currency, start, end, frequency, paid):
    loan = M.Loan("L", start, end, 1e6, coupons, currency, payment_frequency=frequency, repayment="Bullet",
                  amortization_rate=0.1)
    ctx = cdi_context() if currency == "BRL" else mk.context()
    with ctx:
        rows = ctx.evaluate(M.Trade(loan, trade_date="2024-10-01"), ["Value", "Cashflows"]).coupons
    advance = rows[rows.type == "Disbursement"]
    coupons_paid = rows[rows.type != "Disbursement"]
    assert [str(d)[:10] for d in advance.payment_date] == paid[:1]
    assert sorted({str(d)[:10] for d in coupons_paid.payment_date}) == paid[1:]
    # the accruals keep the schedule's dates
    accruals = rows[rows.type.str.endswith("Coupon")]
    assert str(accruals.accrual_start.iloc[0])[:10] == start and str(accruals.accrual_end.iloc[-1])[:10] == end


def cdi_fixing(i):
    # a different rate each business day, so a day counted twice or left out shows
    return 0.12 + 1e-4 * (i % 5)


CDI_FIXINGS = {str(d): cdi_fixing(i) for i, d in enumerate(BRAZIL.business_day_list("2024-09-02", "2025-01-28"))}


def cdi_context():
    """CDI on one zero pillar (calendar-day curve), its fixings on Brazil's business days up to the reference date,
    and ESTR for a refinancing incentive to read."""
    quotes = {"ZeroRate_BRL_CDI_2027-06-30": 0.13, "ZeroRate_EUR_ESTR_2027-06-30": 0.03}
    store = M.QuoteStore.from_dict({"reference_date": CDI_REF,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    fixings = M.FixingStore()
    for d, f in CDI_FIXINGS.items():
        fixings.add("CDI", d, f)
    refinancing = M.PricerConfiguration.from_dict({"instrument_type": "Loan", "pricer": {"Loan": {
        "refinancing_benchmark_index": "ESTR", "rebuild_amortization_for_fair_rate": False}}})
    return M.PricingContext(store, [M.CurveConfiguration("CDI", ["ZeroRate_BRL_CDI_2027-06-30"]),
                                    M.CurveConfiguration("ESTR", ["ZeroRate_EUR_ESTR_2027-06-30"])],
                            fixings=fixings, anchor_fixings=True,
                            csa_policy=M.SingleCurveCSADiscountPolicy("BRL", "CDI"),
                            pricer_configurations=[refinancing])


REPAYMENTS = {"bullet": M.LoanRepaymentStructure.bullet(), "French": M.LoanRepaymentStructure.french(),
              "balloon": M.LoanRepaymentStructure.balloon(0.3)}
PREPAYMENTS = {"none": M.PrepaymentModelConfiguration.no_prepayment(),
               "CPR": M.PrepaymentModelConfiguration.constant_annual_cpr(0.1),
               "dated CPR": M.PrepaymentModelConfiguration.dated_annual_cpr([("2025-03-01", 0.05), ("2026-01-01", 0.2)]),
               "refinancing": M.PrepaymentModelConfiguration.refinancing_incentive(0.02, 5.0, 0.5)}
STARTS = ["2024-11-03", "2024-11-01", "2024-10-12"]
# every repayment structure with every prepayment model, the three starts taken in turn
CELLS = [(STARTS[i % 3], r, p) for i, (r, p) in enumerate(itertools.product(REPAYMENTS, PREPAYMENTS))]


@pytest.fixture(scope="module")
def cdi_ctx():
    ctx = cdi_context()
    ctx.initialize()
    return ctx


@pytest.mark.parametrize("start, repayment, prepayment", CELLS)
def test_a_started_cdi_loan_at_zero_spread_is_worth_its_principal_grown_by_its_fixings(cdi_ctx, start, repayment,
                                                                                        prepayment):
    # Each coupon pays what CDI accumulates over its accrual, from and to the business day its ends roll to, and is
    # paid there with the principal it repays (prepayments at par): on its own curve every later flow telescopes
    # away, leaving N grown by the stored fixings from the first business day on or after the start to the
    # reference date, (1 + f)^(1/252) a day.
    loan = M.Loan("L", start, "2026" + start[4:], 1e6, [cdi()], "BRL", payment_frequency="Semiannual",
                  repayment=REPAYMENTS[repayment], prepayment=PREPAYMENTS[prepayment], amortization_rate=0.12)
    first = str(BRAZIL.adjust(start))
    grown = math.prod((1 + f) ** (1 / 252) for d, f in CDI_FIXINGS.items() if first <= d < CDI_REF)
    result = cdi_ctx.evaluate(M.Trade(loan, trade_date=start), ["Value", "Sensitivities", "Cashflows"])
    assert result.price == pytest.approx(1e6 * grown, rel=1e-13)
    # the same loan given its index's calendar: the same bits on every road
    on_brazil = M.Loan("L", start, "2026" + start[4:], 1e6, [cdi()], "BRL", payment_frequency="Semiannual",
                       repayment=REPAYMENTS[repayment], prepayment=PREPAYMENTS[prepayment], amortization_rate=0.12,
                       calendar=BRAZIL)
    given = cdi_ctx.evaluate(M.Trade(on_brazil, trade_date=start), ["Value", "Sensitivities", "Cashflows"])
    assert result.price == given.price
    assert result.sensitivities.equals(given.sensitivities) and result.coupons.equals(given.coupons)
