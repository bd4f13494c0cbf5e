"""Products without a calendar of their own pay, and fix, on the business days of their index's calendar:
payment dates of every product across weekends, holidays and month ends, and a running note valued from a
fixing history that holds business days only."""
import datetime as dt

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
