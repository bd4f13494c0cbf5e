"""Trades that started before the reference date (2025-01-29) on the README market: cashflows already paid add
nothing, the current coupon takes its stored fixings, and without anchored fixings the error names the trade,
the coupon and the remedy; options booked before it are valued with the time left. Every figure is checked
against a hand computation on the context's curves."""
import datetime as dt
import math
import re

import pytest

import fx_credit_market as fxm
import marivel as M
import readme_market as mk

REF = dt.date(2025, 1, 29)
N = 10_000_000.0
EURIBOR_FIXING = 0.0365  # EURIBOR 6M observed for the period starting 2024-07-31
TARGET_HOLIDAYS = {dt.date(2024, 12, 25), dt.date(2024, 12, 26), dt.date(2025, 1, 1)}


def day(text):
    return dt.date.fromisoformat(str(text))


def act360(start, end):
    return (day(end) - day(start)).days / 360.0


def business(d):
    return d.weekday() < 5 and d not in TARGET_HOLIDAYS


def estr_fixing(d):
    # a different rate each day, so a day dropped or counted twice shows
    return 0.0300 + 0.0001 * (d.toordinal() % 17)


def fixings(skip=()):
    store = M.FixingStore()
    store.add("EURIBOR6m", "2024-07-31", EURIBOR_FIXING)
    store.add("EURIBOR6m", "2024-07-29", EURIBOR_FIXING)  # the caplets' fixing date for the same period
    store.add("EURIBOR6m", "2024-10-31", 0.0330)
    d = dt.date(2024, 7, 1)
    while d < REF:
        if business(d) and d not in skip:
            store.add("ESTR", d.isoformat(), estr_fixing(d))
        d += dt.timedelta(days=1)
    return store


def context(bumps=None, anchor=True, store=None):
    return mk.context(bumps, fixings=store or fixings(), anchor_fixings=anchor)


def running_swap():
    return M.Trade(M.Swap("S", "2024-07-31", "2029-07-31", N, 0.03, "EUR", "EURIBOR6m"), trade_date="2024-07-29")


def forward(curve, start, end):
    return (curve.discount_factor(start) / curve.discount_factor(end) - 1.0) / act360(start, end)


def hand_swap_value(ctx, coupons):
    """Receive 3% against EURIBOR 6M on the remaining cashflows; the current coupon on its stored fixing."""
    estr, euribor = ctx.curve("ESTR"), ctx.curve("EURIBOR6m")
    total = 0.0
    for row in coupons.itertuples():
        pay = day(row.payment_date)
        if pay < REF:
            continue
        if row.type == "FixedRateCoupon":
            amount = N * 0.03 * act360(row.accrual_start, row.accrual_end)
        elif row.type == "FloatingRateCoupon":
            start = day(row.accrual_start)
            rate = EURIBOR_FIXING if start < REF else forward(euribor, row.accrual_start, row.accrual_end)
            amount = -N * rate * act360(row.accrual_start, row.accrual_end)
        else:  # the final exchanges: receive on the fixed leg, pay on the floating one
            amount = N if row.leg_index == 0 else -N
        total += amount * estr.discount_factor(pay)
    return total


def test_running_euribor_swap_value_table_and_sensitivities():
    ctx = context()
    with ctx:
        r = ctx.evaluate(running_swap(), [M.Request.Value, M.Request.Sensitivities, M.Request.Cashflows])
        coupons = r.coupons
        assert r.price == pytest.approx(hand_swap_value(ctx, coupons), rel=1e-12, abs=1e-6)
    # the start exchanges were paid: listed with their amounts, no part of the value
    paid = coupons[coupons.payment_date == "2024-07-31"]
    assert sorted(paid.amount) == [-N, N] and set(paid.type) == {"Disbursement"}
    current = coupons[(coupons.type == "FloatingRateCoupon") & (coupons.accrual_start == "2024-07-31")].iloc[0]
    assert current.fixing == EURIBOR_FIXING
    assert current.amount == pytest.approx(-N * EURIBOR_FIXING * act360("2024-07-31", "2025-01-31"), rel=1e-14)
    assert len(coupons[coupons.type == "FloatingRateCoupon"]) == 10
    # every quote: the hand value on re-bootstrapped curves, and the library's value, moved both ways
    exposures = dict(r.raw_sensitivities)
    assert set(exposures) == set(mk.ESTR_QUOTES) | set(mk.EURIBOR_QUOTES)
    h = 1e-6
    for quote in exposures:
        hand, library = [], []
        for bump in (h, -h):
            bumped = context({quote: bump})
            with bumped:
                hand.append(hand_swap_value(bumped, coupons))
                library.append(bumped.evaluate(running_swap()).price)
        for values in (hand, library):
            assert exposures[quote] == pytest.approx((values[0] - values[1]) / (2 * h), rel=2e-5, abs=2e-2), quote


def estr_swap():
    return M.Trade(M.Swap("E", "2024-10-01", "2026-10-01", N, 0.03, "EUR", "ESTR"), trade_date="2024-09-27")


def test_running_estr_swap_compounds_its_daily_fixings_then_the_curve():
    ctx = context()
    with ctx:
        r = ctx.evaluate(estr_swap(), [M.Request.Value, M.Request.Cashflows])
        p_end = ctx.curve("ESTR").discount_factor("2025-04-01")
    coupons = r.coupons
    current = coupons[(coupons.type == "FloatingRateCoupon") & (coupons.accrual_start == "2024-10-01")].iloc[0]
    assert current.accrual_end == "2025-04-01"
    growth, d = 1.0, dt.date(2024, 10, 1)
    while d < REF:  # each business day's fixing over the days to the next business day
        nxt = d + dt.timedelta(days=1)
        while not business(nxt):
            nxt += dt.timedelta(days=1)
        growth *= 1.0 + estr_fixing(d) * (nxt - d).days / 360.0
        d = nxt
    assert d == REF
    growth /= p_end  # the curve's growth from the reference date to the accrual end
    assert current.amount == pytest.approx(-N * (growth - 1.0), rel=1e-11)
    assert current.fixing == pytest.approx((growth - 1.0) / act360("2024-10-01", "2025-04-01"), rel=1e-11)
    # a single fixing at the accrual start for the whole period would pay something else
    assert abs(current.fixing - estr_fixing(dt.date(2024, 10, 1))) > 1e-4


def test_missing_daily_fixing_names_index_and_date():
    ctx = context(store=fixings(skip={dt.date(2024, 11, 15)}))
    with ctx, pytest.raises(M.MarivelError, match=r"ESTR.*2024-11-15"):
        ctx.evaluate(estr_swap())


def test_deposit_note_and_loan_started_before_the_reference_date():
    deposit = M.Trade(M.FixedRateDeposit("D", "2024-10-01", "2025-10-01", 1e6, 0.03, "EUR"), trade_date="2024-09-27")
    note = M.Trade(M.FloatingRateNote("F", "2024-07-31", "2027-07-31", 1e6, 0.001, "EUR", "EURIBOR6m"),
                   trade_date="2024-07-29")
    loan = M.Trade(M.Loan("L", "2024-07-31", "2026-07-31", 1e6, [M.FloatingRateCoupon("ESTR", 0.01)], "EUR",
                          amortization_rate=0.04), trade_date="2024-07-29")
    ctx = context()
    with ctx:
        estr, euribor = ctx.curve("ESTR"), ctx.curve("EURIBOR6m")
        # deposit: principal and the year's interest at maturity, the start payment settled
        dep = ctx.evaluate(deposit, [M.Request.Value, M.Request.Cashflows])
        assert dep.price == pytest.approx(1e6 * (1 + 0.03 * act360("2024-10-01", "2025-10-01")) *
                                          estr.discount_factor("2025-10-01"), rel=1e-12)
        assert list(dep.cashflows.type) == ["Disbursement", "Redemption", "FixedRateCoupon"]
        # note: the current coupon on the stored fixing of its start, later ones on the EURIBOR 6M forwards
        frn = ctx.evaluate(note, [M.Request.Value, M.Request.Cashflows])
        # the Saturday maturity is repaid on Friday 2027-07-30: EURIBOR's calendar, Modified Following
        assert list(frn.coupons[frn.coupons.type == "Redemption"].payment_date.astype(str)) == ["2027-07-30"]
        hand = 1e6 * estr.discount_factor("2027-07-30")
        for row in frn.coupons[frn.coupons.type == "FloatingRateCoupon"].itertuples():
            if day(row.payment_date) < REF:
                continue
            start = day(row.accrual_start)
            rate = 0.0330 if start < REF else forward(euribor, row.accrual_start, row.accrual_end)
            hand += 1e6 * (rate + 0.001) * act360(row.accrual_start, row.accrual_end) * \
                estr.discount_factor(row.payment_date)
        assert frn.price == pytest.approx(hand, rel=1e-12)
        # loan: the receipts still to come, the current coupon on the stored ESTR fixing of its start
        ln = ctx.evaluate(loan, [M.Request.Value, M.Request.Cashflows])
        rows = ln.coupons
        current = rows[(rows.type == "FloatingRateCoupon") & (rows.accrual_start == "2024-12-31")].iloc[0]
        assert current.fixing == estr_fixing(dt.date(2024, 12, 31))
        assert current.amount == pytest.approx(current.notional * (current.fixing + 0.01) *
                                               act360("2024-12-31", "2025-01-31"), rel=1e-12)
        live = ln.cashflows[[day(p) > REF for p in ln.cashflows.payment_date]]
        assert ln.price == pytest.approx(sum(a * estr.discount_factor(p) for a, p in
                                             zip(live.amount, live.payment_date)), rel=1e-12)
        # and its history, as the contract paid it: the advance, the coupons on their stored fixings (those reset
        # on Saturdays 2024-08-31 and 2024-11-30 fixed on the Fridays before) and the principal repaid
        paid = ln.coupons[[day(p) <= REF for p in ln.coupons.payment_date]]
        assert (paid.type.iloc[0], paid.payment_date.iloc[0], paid.amount.iloc[0]) == ("Disbursement", "2024-07-31", -1e6)
        paid_coupons = paid[paid.type == "FloatingRateCoupon"]
        assert list(paid_coupons.accrual_start) == ["2024-07-31", "2024-08-31", "2024-09-30", "2024-10-31",
                                                    "2024-11-30"]
        for row in paid_coupons.itertuples():
            fixed = day(row.accrual_start)
            while not business(fixed):
                fixed -= dt.timedelta(days=1)
            assert row.fixing == estr_fixing(fixed)
            assert row.amount == pytest.approx(row.notional * (row.fixing + 0.01) *
                                               act360(row.accrual_start, row.accrual_end), rel=1e-12)
        repaid = paid[paid.type == "Redemption"]
        assert len(repaid) == 5 and all(repaid.amount > 0)
        assert paid_coupons.notional.iloc[-1] == pytest.approx(1e6 - sum(repaid.amount.iloc[:-1]), rel=1e-12)
        # a portfolio of these running trades and a new swap is their sum
        new = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
        members = [deposit, note, loan, running_swap(), new]
        total = ctx.evaluate(M.Portfolio("P", members)).price
        assert total == pytest.approx(sum(ctx.evaluate(t).price for t in members), rel=1e-12)

    unanchored = context(anchor=False)
    with unanchored:
        # nothing to project: the deposit is fixed and its start payment settled
        assert unanchored.evaluate(deposit).price == dep.price
        for trade, name, start, end in [(note, "F", "2024-10-31", "2025-01-31"),
                                        (loan, "L", "2024-12-31", "2025-01-31"),
                                        (running_swap(), "S", "2024-07-31", "2025-01-31"),
                                        (estr_swap(), "E", "2024-10-01", "2025-04-01")]:
            with pytest.raises(M.MarivelValueError) as info:
                unanchored.evaluate(trade)
            text = str(info.value)
            assert f"trade {name}" in text and start in text and end in text and "anchor_fixings=True" in text
        with pytest.raises(M.MarivelValueError, match="trade S, leg 1"):
            unanchored.evaluate(M.Portfolio("P", [deposit, running_swap()]))


def test_settled_trade_values_nothing_and_has_zero_sensitivities():
    matured = M.Trade(M.FixedRateDeposit("DM", "2024-01-31", "2024-10-31", 1e6, 0.03, "EUR"), trade_date="2024-01-29")
    ctx = context()
    with ctx:
        r = ctx.evaluate(matured, [M.Request.Value, M.Request.Sensitivities, M.Request.Cashflows])
    assert r.price == 0.0 and all(v == 0.0 for _, v in r.raw_sensitivities)
    assert len(r.cashflows) == 3  # still listed: what was paid


XVA_MODELS = [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
              {"market_index": "EURIBOR6m", "driver": "ESTR"}]


def test_xva_drops_settled_claims():
    config = M.XvaConfig.from_dict({"model_configs": XVA_MODELS, "n_paths": 32, "seed": 5, "frequency": "Quarterly"})
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
    matured = M.Trade(M.FixedRateDeposit("DM", "2024-01-31", "2024-10-31", 1e6, 0.03, "EUR"), trade_date="2024-01-29")
    live = M.Trade(mk.swap(fixed_rate=0.03), trade_date=mk.REFERENCE_DATE)
    ctx = context()
    with ctx:
        both = ctx.run_xva(config, [M.NettingSet("A", [matured, live], csa)])
        alone = ctx.run_xva(config, [M.NettingSet("A", [live], csa)])
        only = ctx.run_xva(config, [M.NettingSet("A", [matured], csa)])
    assert both.xva_values.value.tolist() == alone.xva_values.value.tolist()
    assert both.exposures[0].to_dataframe().epe.tolist() == alone.exposures[0].to_dataframe().epe.tolist()
    assert alone.xva_values.value.iloc[0] != 0.0
    assert all(v == 0.0 for v in only.xva_values.value)
    frame = only.exposures[0].to_dataframe()
    assert (frame.epe == 0.0).all() and (frame.ene == 0.0).all()


def caplet(kind, strike, fixing_date="2024-07-29", start="2024-07-31", pay="2025-01-31"):
    return M.Trade(M.CapletFloorlet("C", fixing_date, start, "2025-01-31", pay, strike, "EUR", "EURIBOR6m", kind),
                   notional=N, trade_date="2024-07-25")


def test_caplet_fixed_before_the_reference_date_pays_its_intrinsic_value():
    import product_market as pm
    ctx = pm.context(fixings=fixings())
    with ctx:
        p = ctx.curve("ESTR").discount_factor("2025-01-31")
        tau = act360("2024-07-31", "2025-01-31")
        for kind, strike, payoff in [("Caplet", 0.03, EURIBOR_FIXING - 0.03), ("Floorlet", 0.03, 0.0),
                                     ("Floorlet", 0.04, 0.04 - EURIBOR_FIXING), ("Caplet", 0.04, 0.0)]:
            r = ctx.evaluate(caplet(kind, strike), [M.Request.Value, M.Request.Sensitivities])
            assert r.price == pytest.approx(N * tau * payoff * p, rel=1e-12, abs=1e-9), (kind, strike)
        # paid before the reference date: settled
        assert ctx.evaluate(caplet("Caplet", 0.03, "2024-01-29", "2024-01-31", "2024-07-31")).price == 0.0
    unanchored = pm.context(fixings=fixings(), anchor_fixings=False)
    with unanchored, pytest.raises(M.MarivelValueError, match=r"trade C: the caplet accruing from 2024-07-31 to "
                                                              r"2025-01-31 fixed on 2024-07-29.*anchor_fixings=True"):
        unanchored.evaluate(caplet("Caplet", 0.03))


def test_fx_forward_delivered_before_the_reference_date_is_settled():
    import product_market as pm
    ctx = pm.context()
    with ctx:
        done = M.Trade(M.FxForward("FX", "2024-12-31", "EUR", "USD", forward_price=1.1), trade_date="2024-06-28")
        r = ctx.evaluate(done, [M.Request.Value, M.Request.Sensitivities])
    assert r.price == 0.0 and all(v == 0.0 for _, v in r.raw_sensitivities)


def test_xva_of_a_running_swap_pays_its_current_coupon_on_the_stored_fixing():
    # At the reference date every path sees today's curves, so moving the stored fixing of the current coupon
    # moves the expected exposure by that coupon's change, discounted.
    config = M.XvaConfig.from_dict({"model_configs": XVA_MODELS, "n_paths": 32, "seed": 5, "frequency": "Quarterly"})
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
    first = []
    for fixing in (EURIBOR_FIXING, EURIBOR_FIXING + 0.01):
        store = fixings()
        store.add("EURIBOR6m", "2024-07-31", fixing)
        ctx = context(store=store)
        with ctx:
            frame = ctx.run_xva(config, [M.NettingSet("A", [running_swap()], csa)]).exposures[0].to_dataframe()
            p = ctx.curve("ESTR").discount_factor("2025-01-31")
            assert frame.date.iloc[0] == mk.REFERENCE_DATE
            first.append(frame.ee.iloc[0])
            # the overnight swap's current coupon compounds its stored days too
            assert ctx.run_xva(config, [M.NettingSet("B", [estr_swap()], csa)]).exposures[0].to_dataframe().ee.iloc[0]
    # the model reads the discount curve on its own time grid: a few parts in a million apart from the curve
    assert first[1] - first[0] == pytest.approx(-N * 0.01 * act360("2024-07-31", "2025-01-31") * p, rel=1e-5)


TINY = {"Fixed": {"sigma": 1e-12}}  # paths that stay on today's curves
SONIA_QUOTES = {f"OIS_GBP_SONIA_{t}": r for t, r in (("1Y", 0.047), ("2Y", 0.044), ("5Y", 0.041), ("10Y", 0.042))}
SONIA_START = dt.date(2024, 10, 1)


def sonia_context():
    """GBP on SONIA alone, SONIA stored on every London business day of the current coupon (the UK holidays of
    that stretch are TARGET's)."""
    quotes = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in SONIA_QUOTES.items()]})
    store = M.FixingStore()
    d = SONIA_START
    while d < REF:
        if business(d):
            store.add("SONIA", d.isoformat(), estr_fixing(d))
        d += dt.timedelta(days=1)
    return M.PricingContext(quotes, [M.CurveConfiguration("SONIA", list(SONIA_QUOTES))], fixings=store,
                            csa_policy=M.SingleCurveCSADiscountPolicy("GBP", "SONIA"))


def sonia_swap():
    return M.Trade(M.Swap("G", "2024-10-01", "2027-10-01", N, 0.035, "GBP", "SONIA", day_counter="Actual365"),
                   trade_date="2024-09-27")


def hand_sonia_swap_value(ctx, coupons):
    """Receive 3.5% Act/365 against SONIA; the current coupon grows on each stored day to the next business day,
    then on the curve from today to its accrual end."""
    curve = ctx.curve("SONIA")
    observed = [SONIA_START + dt.timedelta(days=i) for i in range((REF - SONIA_START).days)]
    observed = [d for d in observed if business(d)]
    growth = 1.0
    for d, following in zip(observed, observed[1:] + [REF]):
        growth *= 1 + estr_fixing(d) * (following - d).days / 365
    total = 0.0
    for row in coupons.itertuples():
        if day(row.payment_date) < REF:
            continue
        if row.type == "FixedRateCoupon":
            amount = N * 0.035 * (day(row.accrual_end) - day(row.accrual_start)).days / 365
        elif row.type == "FloatingRateCoupon":
            start = growth if day(row.accrual_start) < REF else curve.discount_factor(row.accrual_start)
            amount = -N * (start / curve.discount_factor(row.accrual_end) - 1.0)
        else:
            amount = N if row.leg_index == 0 else -N
        total += amount * curve.discount_factor(row.payment_date)
    return total


@pytest.mark.parametrize("market, trade, models, csa, by_hand", [
    (context, running_swap, [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": TINY},
                             {"market_index": "EURIBOR6m", "driver": "ESTR"}],
     M.CsaTerms("ESTR", "EUR", credit_spread=0.0, recovery=0.4), hand_swap_value),
    (sonia_context, sonia_swap, [{"market_index": "SONIA", "lambda": 0.03, "parameter_source": TINY}],
     M.CsaTerms("SONIA", "GBP", credit_spread=0.0, recovery=0.4), hand_sonia_swap_value),
], ids=["EURIBOR", "SONIA"])
def test_xva_exposure_at_the_reference_date_of_a_running_swap_on_its_stored_fixings_is_its_hand_value(
        market, trade, models, csa, by_hand):
    config = M.XvaConfig.from_dict({"model_configs": models, "n_paths": 4, "seed": 5, "frequency": "Quarterly"})
    ctx = market()
    with ctx:
        result = ctx.evaluate(trade(), [M.Request.Value, M.Request.Cashflows])
        value = by_hand(ctx, result.coupons)
        frame = ctx.run_xva(config, [M.NettingSet("A", [trade()], csa)]).exposures[0].to_dataframe()
    assert abs(value) > 1e4  # off the market: not a comparison of two zeros
    assert result.price == pytest.approx(value, rel=1e-11)
    assert frame.date.iloc[0] == mk.REFERENCE_DATE
    assert frame.ee.iloc[0] == pytest.approx(value, rel=1e-11)


def test_paid_coupons_are_listed_and_the_fair_rate_reprices_the_rest():
    old = lambda rate=0.03: M.Trade(M.Swap("O", "2024-01-31", "2027-01-31", N, rate, "EUR", "EURIBOR6m"),
                                   trade_date="2024-01-29")
    store = fixings()
    store.add("EURIBOR6m", "2024-01-31", 0.0390)  # the coupon paid on 2024-07-31
    ctx = context(store=store)
    with ctx:
        r = ctx.evaluate(old(), [M.Request.Value, M.Request.Cashflows, "FairRate(0)"])
        paid = r.coupons[(r.coupons.type == "FloatingRateCoupon") & (r.coupons.payment_date == "2024-07-31")].iloc[0]
        assert paid.fixing == 0.0390
        assert paid.amount == pytest.approx(-N * 0.0390 * act360("2024-01-31", "2024-07-31"), rel=1e-14)
        # the fair rate makes what is left worth nothing
        assert ctx.evaluate(old(r.fair_rate)).price == pytest.approx(0.0, abs=1e-6)
    # without its stored fixing a paid coupon is still listed, with its rate unknown
    bare = context()
    with bare:
        r = bare.evaluate(old(), [M.Request.Value, M.Request.Cashflows])
    paid = r.coupons[(r.coupons.type == "FloatingRateCoupon") & (r.coupons.payment_date == "2024-07-31")].iloc[0]
    assert paid.fixing != paid.fixing and paid.amount != paid.amount  # NaN


def test_a_trade_valued_again_without_a_paid_coupons_fixing_lists_it_unknown():
    # The same Trade object first where the paid coupon's fixing is stored, then where it is not: the second
    # table must not show the first one's rate.
    store = fixings()
    store.add("EURIBOR6m", "2024-01-31", 0.0390)
    store.add("EURIBOR6m", "2024-04-30", 0.0390)  # the note pays quarterly
    trades = [M.Trade(M.Swap("O", "2024-01-31", "2027-01-31", N, 0.03, "EUR", "EURIBOR6m"), trade_date="2024-01-29"),
              M.Trade(M.FloatingRateNote("F", "2024-01-31", "2027-01-31", 1e6, 0.001, "EUR", "EURIBOR6m"),
                      trade_date="2024-01-29"),
              M.Trade(M.Loan("L", "2024-01-31", "2027-01-31", 1e6, [M.FloatingRateCoupon("EURIBOR6m", 0.01)], "EUR",
                             repayment=M.LoanRepaymentStructure.bullet(), payment_frequency="Semiannual"),
                      trade_date="2024-01-29")]
    for trade in trades:
        tables = []
        for ctx in (context(store=store), context()):
            with ctx:
                tables.append(ctx.evaluate(trade, [M.Request.Value, M.Request.Cashflows]).coupons)
        first, second = (t[(t.type == "FloatingRateCoupon") & (t.payment_date == "2024-07-31")].iloc[0] for t in tables)
        assert first.fixing == 0.0390
        assert second.fixing != second.fixing and second.amount != second.amount, repr(trade)


def test_running_cap_pays_its_current_caplet_on_the_stored_fixing():
    import product_market as pm
    cap = M.Trade(M.CapFloor("CAP", "2024-07-31", "2026-07-31", 0.03, 1e6, "EUR", "EURIBOR6m", "Cap"),
                  trade_date="2024-07-29")
    values = []
    for current, paid in [(0.0365, 0.0365), (0.0465, 0.0365), (0.0465, 0.0100)]:
        store = fixings()
        # the cap's caplets fix on their accrual start
        store.add("EURIBOR6m", "2024-07-31", paid)     # the caplet paid on 2024-10-31: settled
        store.add("EURIBOR6m", "2024-10-31", current)  # the caplet accruing to 2025-01-31, paid after the reference
        ctx = pm.context(fixings=store)
        with ctx:
            values.append(ctx.evaluate(cap).price)
            p = ctx.curve("ESTR").discount_factor("2025-01-31")
    assert values[1] - values[0] == pytest.approx(1e6 * 0.01 * act360("2024-10-31", "2025-01-31") * p, rel=1e-10)
    assert values[2] == values[1]


# Overnight indices on their own day counts and calendars: the weekday holidays from the first stored fixing to the
# reference dates (TARGET's and London's coincide there; the SOFR and Brazilian calendars have others), and the
# swaps' maturities and fixed rates. CDI compounds annually over business days / 252; its swap ends with the running
# coupon.
SOFR_HOLIDAYS = {dt.date(2024, 10, 14), dt.date(2024, 11, 11), dt.date(2024, 11, 28), dt.date(2024, 12, 25),
                 dt.date(2025, 1, 1), dt.date(2025, 1, 20)}
BRAZIL_HOLIDAYS = {dt.date(2024, 11, 15), dt.date(2024, 11, 20), dt.date(2024, 12, 25), dt.date(2025, 1, 1)}
OVERNIGHT = {"ESTR": ("EUR", 360, TARGET_HOLIDAYS, "2027-10-01", 0.035),
             "SOFR": ("USD", 360, SOFR_HOLIDAYS, "2027-10-01", 0.035),
             "SONIA": ("GBP", 365, TARGET_HOLIDAYS, "2027-10-01", 0.035),
             "CDI": ("BRL", 252, BRAZIL_HOLIDAYS, "2025-04-01", 0.06)}
OIS_RATES = {"6M": 0.046, "1Y": 0.045, "2Y": 0.043, "5Y": 0.040, "10Y": 0.041}
OVERNIGHT_START = dt.date(2024, 10, 1)


def fixes(index, d):
    return d.weekday() < 5 and d not in OVERNIGHT[index][2]


def stored_days(index, reference):
    days = [OVERNIGHT_START + dt.timedelta(days=i) for i in range((reference - OVERNIGHT_START).days)]
    return [d for d in days if fixes(index, d)]


def overnight_context(index, reference, curve_day_counter=None):
    ccy = OVERNIGHT[index][0]
    quotes = {f"OIS_{ccy}_{index}_{t}": r for t, r in OIS_RATES.items()}
    store = M.FixingStore()
    for d in stored_days(index, reference):
        store.add(index, d.isoformat(), estr_fixing(d))
    return M.PricingContext(
        M.QuoteStore.from_dict({"reference_date": reference.isoformat(),
                                "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]}),
        [M.CurveConfiguration(index, list(quotes), day_counter=curve_day_counter)], fixings=store,
        anchor_fixings=True, csa_policy=M.SingleCurveCSADiscountPolicy(ccy, index))


def fixed_basis(index):
    return 360 if OVERNIGHT[index][1] == 252 else OVERNIGHT[index][1]


def overnight_swap(index):
    ccy, _, _, maturity, rate = OVERNIGHT[index]
    return M.Trade(M.Swap("O", OVERNIGHT_START.isoformat(), maturity, N, rate, ccy, index,
                          day_counter=f"Actual{fixed_basis(index)}"), trade_date="2024-09-27")


def hand_overnight_swap_value(ctx, coupons, index, reference):
    """Receive the fixed rate against the index on its own day count: the current coupon grows by each stored
    fixing over the days to the next day the index fixes (the last one past the reference date when that is a day
    without a fixing; a CDI fixing over its one business day), then by the curve from there to its accrual end;
    the later ones by the curve alone."""
    basis = OVERNIGHT[index][1]
    curve = ctx.curve(index)
    observed = stored_days(index, reference)
    resumes = reference
    while not fixes(index, resumes):
        resumes += dt.timedelta(days=1)
    growth = 1.0
    for d, following in zip(observed, observed[1:] + [resumes]):
        f = estr_fixing(d)
        growth *= (1 + f) ** (1 / 252) if basis == 252 else 1 + f * (following - d).days / basis
    growth *= curve.discount_factor(resumes.isoformat())
    total, running = 0.0, 0
    for row in coupons.itertuples():
        if day(row.payment_date) < reference:
            continue
        if row.type == "FixedRateCoupon":
            days = (day(row.accrual_end) - day(row.accrual_start)).days
            amount = N * OVERNIGHT[index][4] * days / fixed_basis(index)
        elif row.type == "FloatingRateCoupon":
            started = day(row.accrual_start) < reference
            running += started
            start = growth if started else curve.discount_factor(row.accrual_start)
            amount = -N * (start / curve.discount_factor(row.accrual_end) - 1.0)
        else:
            amount = N if row.leg_index == 0 else -N
        total += amount * curve.discount_factor(row.payment_date)
    assert running == 1  # the coupon on the stored fixings is priced, once
    return total


SATURDAY, MLK_DAY = dt.date(2025, 2, 1), dt.date(2025, 1, 20)  # the latter a SOFR holiday, a TARGET business day


@pytest.mark.parametrize("index, curve_day_counter, reference", [
    ("ESTR", None, REF), ("SOFR", None, REF), ("SONIA", None, REF), ("ESTR", "Actual365", REF),
    ("SOFR", "Thirty360", REF), ("ESTR", None, SATURDAY), ("SONIA", None, SATURDAY), ("SOFR", None, MLK_DAY),
    ("CDI", None, REF)],
    ids=["ESTR", "SOFR", "SONIA", "ESTR-Actual365-curve", "SOFR-Thirty360-curve", "ESTR-Saturday", "SONIA-Saturday",
         "SOFR-holiday", "CDI"])
def test_xva_exposure_of_a_running_overnight_swap_compounds_its_stored_fixings_as_evaluate(
        index, curve_day_counter, reference):
    # With paths on today's curves the exposure at the reference date is the trade's value, whose current coupon
    # compounds each stored fixing as the index quotes it whatever the model's Actual365 clock, the last one up to
    # the next day the index fixes, then the projected rest as the index quotes it.
    ccy = OVERNIGHT[index][0]
    model = {"market_index": index, "lambda": 0.03, "parameter_source": TINY}
    config = M.XvaConfig.from_dict({"model_configs": [model], "n_paths": 4, "seed": 5, "frequency": "Quarterly"})
    ctx = overnight_context(index, reference, curve_day_counter)
    with ctx:
        result = ctx.evaluate(overnight_swap(index), [M.Request.Value, M.Request.Cashflows])
        value = hand_overnight_swap_value(ctx, result.coupons, index, reference)
        frame = ctx.run_xva(config, [M.NettingSet("A", [overnight_swap(index)], M.CsaTerms(index, ccy, 0.0, 0.4))]) \
            .exposures[0].to_dataframe()
    assert abs(value) > 1e4  # off the market: not a comparison of two zeros
    assert result.price == pytest.approx(value, rel=1e-11)
    assert day(frame.date.iloc[0]) == reference
    assert frame.ee.iloc[0] == pytest.approx(result.price, rel=1e-9)
    assert frame.ee.iloc[0] == pytest.approx(value, rel=1e-9)


# Options in a running book: booked before the reference date, valued on today's spot, curves and surface with the
# time left, worth their payoff on the expiry date and refused once expired.
BOOKED = "2024-01-29"  # a year before the reference date
EQ_VOLS = dict(fxm.STRIKE_VOLS["EQ"])


def acme_fixings(today=fxm.ACME_SPOT):
    store = M.FixingStore()
    store.add({"Equity": "ACME"}, BOOKED, 90.0)  # the trade date's spot: no longer read
    store.add({"Equity": "ACME"}, fxm.REFERENCE_DATE, today)
    return store


def black(call, forward, strike, vol, t):
    n = lambda x: 0.5 * math.erfc(-x / math.sqrt(2.0))  # noqa: E731
    s = vol * math.sqrt(t)
    d1 = (math.log(forward / strike) + s * s / 2) / s
    d2 = d1 - s
    return forward * n(d1) - strike * n(d2) if call else strike * n(-d2) - forward * n(-d1)


def booked(instrument, on=BOOKED, notional=1e6):
    return M.Trade(instrument, trade_date=on, notional=notional)


@pytest.mark.parametrize("expiry, tenor", [("2026-01-29", 0), ("2027-01-29", 1), ("2030-01-29", 2)])
def test_running_equity_option_is_black_on_todays_forward_with_the_time_left(expiry, tenor):
    ctx = fxm.context(fixings=acme_fixings())
    forward = fxm.ACME_SPOT / fxm.ACME_DF[tenor]  # today's spot carried on ACME's curve
    with ctx:
        for strike in EQ_VOLS:
            terms = dict(market_index={"Equity": "ACME"}, strike=strike)
            call = M.EquityOption("C", expiry_date=expiry, option_type="Call", **terms)
            put = M.EquityOption("P", expiry_date=expiry, option_type="Put", **terms)
            c, p, f = (ctx.evaluate(booked(x)).price for x in (
                call, put, M.EquityForward("F", delivery_date=expiry, currency="USD", **terms)))
            assert f == pytest.approx(1e6 * fxm.SOFR_DF[tenor] * (forward - strike), rel=1e-12)
            assert c - p == pytest.approx(f, rel=1e-9, abs=1e-6), strike
            hand = 1e6 * fxm.SOFR_DF[tenor] * black(True, forward, strike, EQ_VOLS[strike], act360(REF, expiry))
            assert c == pytest.approx(hand, rel=1e-9), strike
            assert c == ctx.evaluate(booked(call, fxm.REFERENCE_DATE)).price  # the same contract booked today


def cap_terms(kind, strike):
    return M.CapFloor("CAP", "2025-07-31", "2030-01-31", strike, 1e6, "EUR", "EURIBOR6m", kind)


@pytest.mark.parametrize("instrument, market", [
    (M.FxOption("X", "2026-01-29", 1.1, "Call", "EUR", "USD"), "fx"),
    (M.FxOption("X", "2027-01-29", 1.05, "Put", "EUR", "USD"), "fx"),
    (cap_terms("Cap", 0.03), "rates"),
    (cap_terms("Floor", 0.025), "rates"),
    (M.CapletFloorlet("CPL", "2026-01-29", "2026-01-31", "2026-07-31", "2026-07-31", 0.025, "EUR", "EURIBOR6m",
                      "Caplet"), "rates"),
], ids=["fx-call", "fx-put", "cap", "floor", "caplet"])
def test_fx_options_caps_and_caplets_booked_a_year_ago_are_worth_what_they_are_booked_today(instrument, market):
    # No period has started: the contract's value and sensitivities cannot depend on the day it was booked.
    import product_market as pm
    ctx = fxm.context() if market == "fx" else pm.context()
    asked = [M.Request.Value, M.Request.Sensitivities]
    with ctx:
        then, today = (ctx.evaluate(booked(instrument, on), asked) for on in (BOOKED, mk.REFERENCE_DATE))
    assert then.price == today.price and then.price > 0
    assert then.raw_sensitivities == today.raw_sensitivities
    if market == "fx" and instrument.option_type is M.OptionType.Call:
        # Garman-Kohlhagen with the year left: F = S DF_eur / DF_usd, discounted on SOFR
        forward = fxm.EURUSD * fxm.EUR_DF[0] / fxm.SOFR_DF[0]
        assert then.price == pytest.approx(1e6 * fxm.SOFR_DF[0] * black(True, forward, 1.1, 0.10, 365 / 360),
                                           rel=1e-9)


@pytest.mark.parametrize("on", [BOOKED, mk.REFERENCE_DATE], ids=["booked-a-year-ago", "booked-on-its-expiry"])
def test_an_option_on_its_expiry_date_is_worth_its_payoff_with_the_limits_sensitivities(on):
    # Desks book same-day expiries: booked that day or a year before, the option is worth its payoff.
    import product_market as pm
    acme = {"Equity": "ACME"}
    asked = [M.Request.Value, M.Request.Sensitivities]
    with fxm.context(fixings=acme_fixings()) as ctx:
        # the curves' factors at the reference date are 1: no discounting, no carry
        for instrument, payoff, exposures in [
            (M.EquityOption("E", acme, mk.REFERENCE_DATE, 95.0, "Call"), 5e6, {"EQ:ACME": 1e6}),
            (M.EquityOption("E", acme, mk.REFERENCE_DATE, 95.0, "Put"), 0.0, {}),
            (M.FxOption("X", mk.REFERENCE_DATE, 1.0, "Call", "EUR", "USD"), 1e5, {"EUR/USD": 1e6}),
            (M.FxOption("X", mk.REFERENCE_DATE, 1.2, "Put", "EUR", "USD"), 1e5, {"EUR/USD": -1e6}),
        ]:
            r = ctx.evaluate(booked(instrument, on), asked)
            assert r.price == pytest.approx(payoff, rel=1e-12, abs=1e-9), instrument
            got = {k: v for k, v in r.raw_sensitivities if v != 0.0}
            assert got == pytest.approx(exposures, rel=1e-12), instrument
    # a caplet whose accrual starts today, its fixing not stored: the payoff on the curve's forward
    caplet = M.CapletFloorlet("T", mk.REFERENCE_DATE, mk.REFERENCE_DATE, "2025-07-29", "2025-07-29", 0.02, "EUR",
                              "EURIBOR6m", "Caplet")
    with pm.context() as ctx:
        rate = forward(ctx.curve("EURIBOR6m"), REF, "2025-07-29")
        paid = ctx.curve("ESTR").discount_factor("2025-07-29")
        value = ctx.evaluate(booked(caplet, on, notional=N)).price
    assert value == pytest.approx(N * act360(REF, "2025-07-29") * paid * (rate - 0.02), rel=1e-12)
    # a swaption expiring today is the swap it gives when that is worth having, value and sensitivities alike
    swap = M.Swap("U", mk.REFERENCE_DATE, "2030-01-29", 1e6, 0.03, "USD", "SOFR", day_counter="Actual360",
                  compounding="Simple", rate_frequency="Annual", fixed_leg_frequency="Annual",
                  floating_leg_frequency="Quarterly")
    with fxm.context(pricer_configurations=[fxm.swaption_configuration()]) as ctx:
        paid_fixed = ctx.evaluate(M.Trade(swap, trade_date=on, side="PayShort"), asked)
        for kind, worth in [("Payer", paid_fixed), ("Receiver", None)]:
            swaption = M.EuropeanSwaption("W", mk.REFERENCE_DATE, "2030-01-29", 0.03, 1e6, "USD", "SOFR",
                                          swaption_type=kind)
            r = ctx.evaluate(M.Trade(swaption, trade_date=on), asked)
            if worth is None:
                assert r.price == 0.0 and all(v == 0.0 for _, v in r.raw_sensitivities), kind
                continue
            assert worth.price > 1e4 and r.price == pytest.approx(worth.price, rel=1e-9)
            got, own = dict(r.raw_sensitivities), dict(worth.raw_sensitivities)
            assert {k for k, v in got.items() if v} == {k for k, v in own.items() if v}
            for k, v in own.items():
                assert got[k] == pytest.approx(v, rel=1e-7, abs=1e-6), k


LEAVE_IT = r"; value it on a reference date up to its expiry, or leave it out"
BOOKED_LATE = r"; book it on or before its expiry: Invalid value error: time to expiry must be positive$"


@pytest.mark.parametrize("instrument, on, text", [
    (M.EquityOption("E", {"Equity": "ACME"}, "2025-01-28", 95.0, "Call"), BOOKED,
     r"^Invalid value error: trade E: the equity option on EQ:ACME expired on 2025-01-28, before the reference date "
     r"2025-01-29" + LEAVE_IT + "$"),
    (M.FxOption("X", "2025-01-28", 1.0, "Put", "EUR", "USD"), BOOKED,
     r"^Invalid value error: trade X: the FX option EUR/USD expired on 2025-01-28, before the reference date "
     r"2025-01-29" + LEAVE_IT + "$"),
    # booked on its own expiry date, which has passed: expired, no booking error
    (M.FxOption("X", "2024-06-03", 1.0, "Put", "EUR", "USD"), "2024-06-03",
     r"^Invalid value error: trade X: the FX option EUR/USD expired on 2024-06-03, before the reference date "
     r"2025-01-29" + LEAVE_IT + "$"),
    # booked after its expiry: the booking is at fault, whatever the reference date
    (M.FxOption("X", "2025-03-03", 1.0, "Put", "EUR", "USD"), "2025-03-04",
     r"^trade X: the FX option EUR/USD expires on 2025-03-03, before its trade date 2025-03-04" + BOOKED_LATE),
    (M.EquityOption("E", {"Equity": "ACME"}, "2024-06-03", 95.0, "Call"), "2024-06-04",
     r"^trade E: the equity option on EQ:ACME expires on 2024-06-03, before its trade date 2024-06-04" + BOOKED_LATE),
    (M.CapletFloorlet("T", "2025-02-28", "2025-01-28", "2025-07-29", "2025-07-29", 0.02, "EUR", "EURIBOR6m",
                      "Caplet"), BOOKED,
     r"^Invalid value error: trade T: the caplet accruing from 2025-01-28 to 2025-07-29 on EURIBOR6m, fixing on "
     r"2025-02-28, expired on 2025-01-28, its accrual start, before the reference date 2025-01-29$"),
    (M.CapletFloorlet("T", "2025-03-26", "2025-03-28", "2025-09-29", "2025-09-29", 0.02, "EUR", "EURIBOR6m",
                      "Caplet"), "2025-04-01",
     r"^trade T: the caplet accruing from 2025-03-28 to 2025-09-29 on EURIBOR6m starts accruing on 2025-03-28, before "
     r"its trade date 2025-04-01; book it on or before its accrual start: Invalid value error: time to expiry must be "
     r"positive$"),
    # a swaption's pricer never needed its trade date for the value; a booking after expiry is refused all the same
    (M.EuropeanSwaption("W", "2025-03-03", "2030-03-04", 0.03, 1e6, "USD", "SOFR"), "2025-03-04",
     r"^trade W: the swaption on SOFR expires on 2025-03-03, before its trade date 2025-03-04" + BOOKED_LATE),
], ids=["equity", "fx", "fx-on-its-trade-date", "fx-booked-after-expiry", "equity-booked-after-expiry", "caplet",
        "caplet-booked-after-its-start", "swaption-booked-after-expiry"])
def test_an_expired_option_is_refused_naming_the_trade_its_expiry_and_the_reference_date(instrument, on, text):
    import product_market as pm
    if isinstance(instrument, M.CapletFloorlet):
        ctx = pm.context()
    elif isinstance(instrument, M.EuropeanSwaption):
        ctx = fxm.context(pricer_configurations=[fxm.swaption_configuration()])
    else:
        ctx = fxm.context()
    with ctx, pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(booked(instrument, on))
    assert info.value.code == "invalid_value"
    assert re.search(text, info.value.message), info.value.message


def test_running_option_sensitivities_meet_central_bumps_of_todays_spot_curves_and_vol():
    # Booked a year ago; the spot row is today's fixing (the trade date's stays put under every bump).
    acme = {"Equity": "ACME"}
    products = [
        (M.EquityOption("E", acme, "2027-01-29", 100.0, "Call"), "EQ:ACME",
         [fxm.SOFR_IDS[1], fxm.REPO_IDS[1], "EquityCall_USD_ACME_1Y_Absolute_100.0",
          "EquityCall_USD_ACME_5Y_Absolute_100.0"]),
        (M.FxOption("X", "2027-01-29", 1.1, "Put", "EUR", "USD"), "EUR/USD",
         [fxm.SOFR_IDS[1], fxm.EUR_IDS[1], "FxCall_EURUSD_1Y_Absolute_1.1", "FxCall_EURUSD_5Y_Absolute_1.1"]),
    ]
    rows = fxm.quote_rows()

    def value(instrument, spot=fxm.ACME_SPOT, eurusd=fxm.EURUSD, key=None, h=0.0):
        moved = [{**r, "mid": r["mid"] + h} if r["identifier"] == key else r for r in rows]
        with fxm.context(fixings=acme_fixings(spot), rows=moved, eurusd=eurusd) as ctx:
            return ctx.evaluate(booked(instrument)).price

    for instrument, spot_key, quotes in products:
        with fxm.context(fixings=acme_fixings()) as ctx:
            got = dict(ctx.evaluate(booked(instrument), [M.Request.Sensitivities]).raw_sensitivities)
        h = 1e-4
        if spot_key == "EQ:ACME":
            bumped = (value(instrument, spot=fxm.ACME_SPOT + h) - value(instrument, spot=fxm.ACME_SPOT - h)) / (2 * h)
        else:
            bumped = (value(instrument, eurusd=fxm.EURUSD + h) - value(instrument, eurusd=fxm.EURUSD - h)) / (2 * h)
        assert abs(got[spot_key]) > 1e4 and got[spot_key] == pytest.approx(bumped, rel=1e-6), spot_key
        for key in quotes:
            bumped = (value(instrument, key=key, h=1e-6) - value(instrument, key=key, h=-1e-6)) / 2e-6
            assert abs(got[key]) > 1e3 and got[key] == pytest.approx(bumped, rel=1e-5), key
