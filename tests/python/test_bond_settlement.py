"""A bond traded for settlement on a later date: every bond kind, the floating-rate note among them, is worth on
the reference date what is paid after its settlement date, discounted to that date (its dirty value for that
settlement), on every road; a netting set leaves the earlier payments to the seller. A settlement date that leaves
nothing to be paid after it is refused naming it, the last payment and a settlement date that values: followed,
that very product and request value.

The README market, reference date 2025-01-29; the note's current coupon (2024-10-31 to 2025-01-31, 8,177.78)
is paid between the reference date and the settlement date 2025-02-04."""
import datetime as dt
import math
import re

import pytest

import marivel as M
import readme_market as mk

REF = mk.REFERENCE_DATE
SETTLEMENT = "2025-02-04"
N = 1e6
TREE = M.PricerConfiguration.from_dict(
    {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
     "models": [{"market_index": "EURIBOR6m", "model": {"HullWhite": {"alpha": 0.03,
                                                                      "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})
XVA = M.XvaConfig.from_dict({"model_configs": [{"market_index": i, "lambda": 0.01,
                                                "parameter_source": {"Fixed": {"sigma": 0.0}}}
                                               for i in ("ESTR", "EURIBOR6m")],
                             "n_paths": 2, "seed": 1, "frequency": "Monthly"})
CSA = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)


def fixings():
    store = M.FixingStore()
    store.add("EURIBOR6m", "2024-07-31", 0.0365)
    store.add("EURIBOR6m", "2024-10-31", 0.0310)
    return store


def context():
    return mk.context(fixings=fixings(), anchor_fixings=True, pricer_configurations=[TREE])


NOTE = M.FloatingRateNote("F", "2024-07-31", "2027-07-31", N, 0.001, "EUR", "EURIBOR6m")
# The same flows as a bond: the note's quarterly EURIBOR 6M coupons on TARGET, Modified Following, its last
# accrual ending on the unadjusted maturity.
STEPPED = M.SteppedCouponBond("P", "2024-07-31", "2027-07-31", N, "EUR", [M.FloatingRateCoupon("EURIBOR6m", 0.001)],
                              [1.0], payment_frequency="Quarterly", calendar="TARGET",
                              business_day_convention="ModifiedFollowing", date_generation_rule="Forward",
                              termination_date_convention="Unadjusted")
ZERO = M.BondPricingAnchor.z_spread(0.0)


def note(settlement=None):
    return M.Trade(NOTE, trade_date="2024-07-29", settlement_date=settlement)


def day(d):
    return dt.date.fromisoformat(str(d))


def test_a_note_settling_after_a_coupon_is_worth_what_is_paid_after_it_discounted_to_its_settlement():
    with context() as ctx:
        estr, euribor = ctx.curve("ESTR"), ctx.curve("EURIBOR6m")
        settled = ctx.evaluate(note(SETTLEMENT), [M.Request.Value, M.Request.Sensitivities, M.Request.Cashflows])
        today = ctx.evaluate(note(), [M.Request.Value, M.Request.Cashflows])
        bond = ctx.evaluate(M.Trade(STEPPED, trade_date="2024-07-29", settlement_date=SETTLEMENT, pricing_anchor=ZERO),
                            [M.Request.Value, M.Request.Sensitivities])
        # by hand: the coupons (the current one on its stored fixing, the later ones on the forwards) and the
        # principal paid after 2025-02-04, each on ESTR relative to the settlement date
        hand = N * estr.discount_factor("2027-07-30") / estr.discount_factor(SETTLEMENT)
        coupons = settled.coupons[settled.coupons.type == "FloatingRateCoupon"]
        for row in coupons.itertuples():
            start, end = day(row.accrual_start), day(row.accrual_end)
            tau = (end - start).days / 360
            fixed = {day("2024-07-31"): 0.0365, day("2024-10-31"): 0.0310}
            rate = fixed.get(start) or (euribor.discount_factor(start.isoformat())
                                        / euribor.discount_factor(end.isoformat()) - 1) / tau
            assert row.amount == pytest.approx(N * (rate + 0.001) * tau, rel=1e-12)
            if day(row.payment_date) > day(SETTLEMENT):
                hand += row.amount * estr.discount_factor(row.payment_date) / estr.discount_factor(SETTLEMENT)
    paid = coupons[coupons.payment_date.astype(str) == "2025-01-31"].amount.iloc[0]
    assert paid == pytest.approx(8177.78, abs=5e-3)
    assert settled.price == pytest.approx(hand, rel=1e-12)
    assert settled.price < today.price - 0.9 * paid
    # the bond beside it, with the same flows, settles alike; and the table lists what was paid as before
    assert settled.price == pytest.approx(bond.price, rel=1e-14)
    sens, bond_sens = (dict(zip(r.sensitivities.pillar, r.sensitivities.value)) for r in (settled, bond))
    assert set(sens) == set(bond_sens) - {"P.ZSpread"}
    for label, value in sens.items():
        assert value == pytest.approx(bond_sens[label], rel=1e-9, abs=1e-6), label
    assert settled.cashflows.equals(today.cashflows)


def test_a_settled_note_in_a_netting_set_leaves_what_is_paid_by_its_settlement_to_the_seller():
    with context() as ctx:
        estr = ctx.curve("ESTR")
        table = ctx.evaluate(note(), [M.Request.Cashflows]).cashflows
        first = {}
        for settlement in (None, SETTLEMENT):
            run = ctx.run_xva(XVA, [M.NettingSet("A", [note(settlement)], CSA)])
            first[settlement] = run.exposures[0].to_dataframe().ee.iloc[0]
    after = lambda d: sum(r.amount * estr.discount_factor(r.payment_date) for r in table.itertuples()
                          if day(r.payment_date) > day(d))
    assert first[SETTLEMENT] == pytest.approx(after(SETTLEMENT), rel=1e-12)
    assert first[None] == pytest.approx(after(REF), rel=1e-12)


def test_a_note_settling_before_its_start_has_a_fair_spread_that_makes_it_worth_nothing_then():
    forward = dict(identifier="W", start_date="2025-04-30", maturity_date="2028-04-28", notional=N, currency="EUR",
                   forward_index="EURIBOR6m")
    with context() as ctx:
        trade = lambda spread: M.Trade(M.FloatingRateNote(spread=spread, **forward), trade_date=REF,
                                       settlement_date="2025-03-03")
        fair = ctx.evaluate(trade(0.001), [M.Request.FairRate(0)]).fair_rate
        assert abs(ctx.evaluate(trade(fair)).price) < 1e-8 * N
        # settled after its start: its principal went to the seller, no spread makes the rest worth nothing
        started = M.Trade(M.FloatingRateNote(spread=0.001, **forward), trade_date=REF, settlement_date="2025-05-02")
        with pytest.raises(M.MarivelValueError, match="started on 2025-04-30, by its settlement date 2025-05-02"):
            ctx.evaluate(started, [M.Request.FairRate(0)])


def test_a_note_settling_before_the_reference_date_is_refused_as_a_bond_is():
    with context() as ctx, pytest.raises(M.MarivelValueError,
                                         match="settlement_date 2025-01-27 is before the reference date 2025-01-29"):
        ctx.evaluate(note("2025-01-27"))


# ---- a settlement date that leaves nothing to be paid after it ------------------------------------------------

BOND = M.FixedRateBond("B", "2024-07-30", "2025-07-30", N, 0.03, "EUR")
SHORT_STEPPED = M.SteppedCouponBond("P", "2024-07-30", "2025-07-30", N, "EUR", [M.FixedRateCoupon(0.03)], [1.0],
                                    payment_frequency="Semiannual")
SHORT_NOTE = M.FloatingRateNote("F", "2024-07-31", "2025-07-31", N, 0.001, "EUR", "EURIBOR6m")
ANCHORS = {"z-spread": M.BondPricingAnchor.z_spread(0.004), "clean": M.BondPricingAnchor.clean_price(99.0),
           "dirty": M.BondPricingAnchor.dirty_price(101.0)}
REQUESTS = ["Value", "Sensitivities", "Cashflows", "YieldToMaturity", "ModifiedDuration", "ZSpread"]
# product, anchors, requests, its last payment (the note's Saturday maturity is repaid on Friday)
LATE = [("bond", BOND, ANCHORS, REQUESTS, "2025-07-30"),
        ("stepped bond", SHORT_STEPPED, ANCHORS, ["Value", "Sensitivities", "Cashflows", "ZSpread"], "2025-07-30"),
        ("note", SHORT_NOTE, {"none": None}, ["Value", "Sensitivities", "Cashflows"], "2025-07-31")]
ADVICE = re.compile(r"its settlement_date (\S+) leaves nothing to be paid after it, its last payment being on (\S+): "
                    r"give a settlement_date before \2 \((\S+) values\)")


def late_trade(product, anchor, settlement):
    kw = {"pricing_anchor": anchor} if anchor else {}
    return M.Trade(product, trade_date="2024-07-29", settlement_date=settlement, **kw)


def answered(result, request):
    """Whether the result carries a figure for the request."""
    if request == "Sensitivities":
        return len(result.sensitivities) > 0 and all(map(math.isfinite, result.sensitivities.value))
    if request == "Cashflows":
        return len(result.cashflows) > 0
    field = {"Value": "price", "YieldToMaturity": "yield_to_maturity", "ModifiedDuration": "modified_duration",
             "ZSpread": "z_spread"}[request]
    figure = getattr(result, field)
    return figure is not None and math.isfinite(figure)


def advised(text, settlement, last):
    found = ADVICE.search(text)
    assert found, text
    assert found.group(1) == settlement and found.group(2) == last
    return found.group(3)


@pytest.mark.parametrize("settlement", ["on the last payment", "9999-12-31"])
@pytest.mark.parametrize("name, product, anchors, requests, last", LATE, ids=[c[0] for c in LATE])
def test_a_settlement_date_leaving_nothing_to_pay_names_one_that_values_that_request(name, product, anchors,
                                                                                     requests, last, settlement):
    settlement = last if settlement == "on the last payment" else settlement
    with context() as ctx:
        for anchor in anchors.values():
            for request in requests:
                with pytest.raises(M.MarivelValueError) as refused:
                    ctx.evaluate(late_trade(product, anchor, settlement), [request])
                date = advised(str(refused.value), settlement, last)
                assert day(date) == day(last) - dt.timedelta(days=1)
                result = ctx.evaluate(late_trade(product, anchor, date), [request])
                assert answered(result, request), (anchor, request)


@pytest.mark.parametrize("product, anchor, asked, refusal", [
    (SHORT_STEPPED, ANCHORS["z-spread"], "YieldToMaturity", "Yield-to-maturity and modified duration are not defined"),
    (SHORT_NOTE, None, "FairRate(0)", "started on 2024-07-31, before the curve.s reference date 2025-01-29"),
], ids=["stepped bond yield", "note fair spread"])
def test_a_request_no_settlement_date_can_serve_is_refused_for_what_it_is(product, anchor, asked, refusal):
    with context() as ctx, pytest.raises(M.MarivelValueError, match=refusal):
        ctx.evaluate(late_trade(product, anchor, "9999-12-31"), [asked])


@pytest.mark.parametrize("name, product, anchor, last", [("bond", BOND, ANCHORS["z-spread"], "2025-07-30"),
                                                         ("bond", BOND, ANCHORS["clean"], "2025-07-30"),
                                                         ("note", SHORT_NOTE, None, "2025-07-31")],
                         ids=["bond z-spread", "bond clean price", "note"])
def test_a_netting_set_refuses_such_a_settlement_date_naming_one_that_runs(name, product, anchor, last):
    with pytest.raises(M.MarivelValueError) as refused:
        M.NettingSet("A", [late_trade(product, anchor, "9999-12-31")], CSA)
    date = advised(str(refused.value), "9999-12-31", last)
    with context() as ctx:
        run = ctx.run_xva(XVA, [M.NettingSet("A", [late_trade(product, anchor, date)], CSA)])
        first = run.exposures[0].to_dataframe().ee.iloc[0]
        estr = ctx.curve("ESTR")
        table = ctx.evaluate(late_trade(product, anchor, None), [M.Request.Cashflows]).cashflows
        settled = ctx.evaluate(late_trade(product, anchor, date)).price
    # its value for that settlement, discounted to today
    assert first == pytest.approx(settled * estr.discount_factor(date), rel=1e-12)
    if anchor is ANCHORS["clean"]:
        return
    # the last payment alone, at the anchor's spread over ESTR's Actual/360 from the settlement date
    spread = 0.004 if anchor else 0.0
    paid = table[table.payment_date.astype(str) == last].amount.sum()
    assert first == pytest.approx(paid * estr.discount_factor(last) * math.exp(-spread * (day(last) - day(date)).days
                                                                                / 360), rel=1e-12)


# ---- a bond settling after the reference date in a netting set ------------------------------------------------

LONG = M.FixedRateBond("L", "2024-03-15", "2030-03-15", N, 0.035, "EUR", payment_frequency="Semiannual")
# product, settlement dates from none to the day before maturity (the long bond's after a coupon)
SETTLED = [("bond", BOND, [None, SETTLEMENT, "2025-04-15", "2025-07-29"]),
           ("long bond", LONG, [None, SETTLEMENT, "2026-03-20", "2030-03-14"])]


@pytest.mark.parametrize("anchor", list(ANCHORS))
@pytest.mark.parametrize("name, product, settlements", SETTLED, ids=[c[0] for c in SETTLED])
def test_a_settled_bond_in_a_netting_set_is_worth_today_its_value_for_that_settlement(name, product, settlements,
                                                                                      anchor):
    # The anchor prices the bond for settlement: its spread runs from then. Today the set holds what is paid after
    # the settlement date, worth its value there discounted on ESTR to the reference date; from then on, without
    # volatility, each exposure is those flows at the spread from its own date.
    with context() as ctx:
        estr = ctx.curve("ESTR").discount_factor
        for settlement in settlements:
            t = M.Trade(product, trade_date="2024-03-01", settlement_date=settlement, pricing_anchor=ANCHORS[anchor])
            valued = ctx.evaluate(t, [M.Request.Value, M.Request.Cashflows, M.Request.ZSpread])
            frame = ctx.run_xva(XVA, [M.NettingSet("A", [t], CSA)]).exposures[0].to_dataframe()
            since = day(settlement or REF)
            flows = [(day(r.payment_date), r.amount) for r in valued.cashflows.itertuples()
                     if r.type != "Disbursement" and day(r.payment_date) > since]

            def worth(start):
                return sum(amount * estr(str(paid)) * math.exp(-valued.z_spread * (paid - start).days / 360)
                           for paid, amount in flows)

            today = frame.ee.iloc[0]
            assert today == pytest.approx(valued.price * estr(str(since)), rel=1e-12), settlement
            assert today == pytest.approx(worth(since), rel=1e-12), settlement
            for d, ee in zip(frame.date, frame.ee):
                if day(d) < min(paid for paid, _ in flows):
                    assert ee * estr(d) == pytest.approx(worth(max(day(d), since)), rel=1e-12), (settlement, d)
