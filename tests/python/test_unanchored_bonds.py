"""Bonds valued with anchor_fixings=False read no fixing, as swaps, notes, loans and caplets do: a coupon starting
on or after the reference date is projected from the curve even where its fixing date has passed (a weekend or
holiday start), whatever is stored; a coupon already accruing is refused naming the trade, in the swap's words;
a coupon paid by the reference date is settled and listed without a fixing. Term and overnight coupons, floating
and collared, on the tree and Fourier engines, callable or not. Each value is checked against the curve's forward
by hand and against the anchored value with that forward stored as the published fixing."""
import datetime as dt
import math

import pytest

import marivel as M
import readme_market as mk

N = 1e6
SPREAD = 0.01
MODEL = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
ENGINES = {"TreeBased": {}, "BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24},
                                                         "fourier_grid": {"points": 1024}}}
SOFR_ZEROS = {"ZeroRate_USD_SOFR_1Y": 0.043, "ZeroRate_USD_SOFR_5Y": 0.039, "ZeroRate_USD_SOFR_10Y": 0.040}


def day(text):
    return dt.date.fromisoformat(str(text)[:10])


def act360(start, end):
    return (day(end) - day(start)).days / 360.0


def context_on(reference, fixings, engine="TreeBased", anchor=True, currency="EUR"):
    if currency == "EUR":
        quotes = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}
        curves = [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
                  M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))]
        collateral = "ESTR"
    else:
        quotes, curves, collateral = SOFR_ZEROS, [M.CurveConfiguration("SOFR", list(SOFR_ZEROS))], "SOFR"
    lattice = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond",
                                               "pricer": {engine: ENGINES[engine]},
                                               "models": [{"market_index": collateral, "model": MODEL}]})
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    return M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy(currency, collateral),
                            fixings=fixings, pricer_configurations=[lattice], anchor_fixings=anchor)


def stored(index, rates):
    store = M.FixingStore()
    for d, r in rates.items():
        store.add(index, d, r)
    return store


def coupon_terms(index, collared):
    terms = {"index": index, "spread": SPREAD}
    if collared:  # a floor and a cap that never bind: an option-embedded coupon paying the rate
        terms.update(floor=-1.0, cap=1.0)
    return {"Floating": terms}


def bond(start, index, currency="EUR", collared=False, calls=()):
    maturity = start.replace(start[:4], str(int(start[:4]) + 3), 1)
    return M.SteppedCouponBond("SB", start, maturity, N, currency, [coupon_terms(index, collared)], [1.0],
                               list(calls), payment_frequency="Semiannual")


def traded(instrument, start, callable_=False):
    anchor = M.BondPricingAnchor.OAS(0.0) if callable_ else M.BondPricingAnchor.z_spread(0.0)
    return M.Trade(instrument, trade_date=start, pricing_anchor=anchor)


def hand_value(ctx, rows, index, collateral, reference):
    """Every coupon paid after the reference date on the curve's forward over its accrual (Actual/360), plus the
    redemption, discounted on the collateral curve."""
    projection, discount = ctx.curve(index), ctx.curve(collateral)
    total = 0.0
    for r in rows.itertuples():
        paid = str(r.payment_date)[:10]
        if day(paid) <= day(reference) or r.type == "Disbursement":
            continue
        if r.type == "Redemption":
            amount = r.amount
        else:
            s, e = str(r.accrual_start)[:10], str(r.accrual_end)[:10]
            forward = (projection.discount_factor(s) / projection.discount_factor(e) - 1.0) / act360(s, e)
            assert r.fixing == pytest.approx(forward, rel=1e-13)
            amount = N * (forward + SPREAD) * act360(s, e)
        total += amount * discount.discount_factor(paid)
    return total


# The bond starts on the coupon's start, so nothing accrues before the reference date; its first coupon's fixing
# date is before the reference date. Rows: currency, index, reference, start, the day that coupon fixes on.
PUBLISHED = [
    ("EUR", "EURIBOR6m", "2025-05-03", "2025-05-04", "2025-05-02"),  # Saturday, before a Sunday start
    ("EUR", "ESTR", "2025-05-03", "2025-05-04", "2025-05-02"),
    ("EUR", "ESTR", "2025-05-01", "2025-05-01", "2025-04-30"),       # the 1 May holiday, on which it starts
    ("USD", "SOFR", "2025-07-04", "2025-07-05", "2025-07-03"),       # 4 July, before a Saturday start
]


@pytest.mark.parametrize("collared", [False, True], ids=["floating", "collared"])
@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("currency, index, reference, start, fixed", PUBLISHED)
def test_an_unanchored_bond_projects_a_coupon_fixed_before_its_start_whatever_is_stored(
        currency, index, reference, start, fixed, engine, collared):
    collateral = "ESTR" if currency == "EUR" else "SOFR"
    trade = traded(bond(start, index, currency, collared), start)
    values = []
    for fixings in (M.FixingStore(), stored(index, {fixed: 0.03}), stored(index, {fixed: 0.04})):
        with context_on(reference, fixings, engine, anchor=False, currency=currency) as ctx:
            got = ctx.evaluate(trade, ["Value", "Cashflows"])
            values.append(got.price.hex())
            assert got.price == pytest.approx(hand_value(ctx, got.coupons, index, collateral, reference), rel=1e-12)
    # the same bits whatever is stored: nothing was read
    assert len(set(values)) == 1, values
    # and the value of the anchored bond whose published fixing is the curve's forward
    first = got.coupons[[str(s)[:10] == start for s in got.coupons.accrual_start]].iloc[0]
    with context_on(reference, stored(index, {fixed: float(first.fixing)}), engine, currency=currency) as ctx:
        anchored = ctx.evaluate(trade)
    assert anchored.price.hex() == values[0]


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("currency, index, reference, start, fixed", PUBLISHED[:2] + PUBLISHED[3:])
def test_an_unanchored_callable_bond_holds_the_projected_coupon_as_a_published_one(
        currency, index, reference, start, fixed, engine):
    # Called inside the first coupon's period: the lattice holds that coupon at its projected rate, as it holds
    # an anchored coupon at its published rate.
    inside = (day(start) + dt.timedelta(days=91)).isoformat()
    later = (day(start) + dt.timedelta(days=365)).isoformat()
    trade = traded(bond(start, index, currency, calls=[M.CallScheduleEntry(inside, 100.0),
                                                       M.CallScheduleEntry(later, 100.0)]), start, callable_=True)
    values = []
    for fixings in (M.FixingStore(), stored(index, {fixed: 0.05})):
        with context_on(reference, fixings, engine, anchor=False, currency=currency) as ctx:
            got = ctx.evaluate(trade, ["Value", "Cashflows"])
            projection = ctx.curve(index)
        values.append(got.price.hex())
    assert len(set(values)) == 1, values
    first = got.coupons[[str(s)[:10] == start for s in got.coupons.accrual_start]].iloc[0]
    end = str(first.accrual_end)[:10]
    forward = (projection.discount_factor(start) / projection.discount_factor(end) - 1.0) / act360(start, end)
    assert first.fixing == pytest.approx(forward, rel=1e-13)
    with context_on(reference, stored(index, {fixed: float(first.fixing)}), engine, currency=currency) as ctx:
        assert ctx.evaluate(trade).price.hex() == values[0]


def swap_refusal(reference, start, index, fixings):
    swap = M.Trade(M.Swap("SB", start, start.replace(start[:4], str(int(start[:4]) + 3), 1), N, 0.03, "EUR",
                          index), trade_date=start)
    with context_on(reference, fixings, anchor=False) as ctx, pytest.raises(M.MarivelValueError) as refused:
        ctx.evaluate(swap)
    return refused.value.message


# Rows: requests, the anchor of the bond without calls, of the callable one.
REQUESTS = [(["Value"], M.BondPricingAnchor.z_spread(0.0), M.BondPricingAnchor.OAS(0.0)),
            (["Value", "Cashflows", "Sensitivities"], M.BondPricingAnchor.z_spread(0.0), M.BondPricingAnchor.OAS(0.0)),
            (["ZSpread", "YieldToMaturity"], M.BondPricingAnchor.clean_price(100.0), None),
            (["OAS"], None, M.BondPricingAnchor.clean_price(100.0))]


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("index", ["EURIBOR6m", "ESTR"])
def test_an_unanchored_bond_with_a_coupon_accruing_is_refused_as_the_swap_is(engine, index):
    reference, start = mk.REFERENCE_DATE, "2024-10-28"
    fixings = stored(index, {"2024-10-28": 0.03})
    swap_text = swap_refusal(reference, start, index, fixings)
    period = "from 2024-10-28 to 2025-04-28"
    fixing_read = {}  # the anchored trade's first fixing, by trade: rows of requests share their anchors
    for collared, kind in ((False, "floating coupon"), (True, "option-embedded coupon")):
        expected = swap_text.replace(", leg 1", "").replace("floating coupon", kind)
        assert f"trade SB: the {kind} accruing {period} started before the curve's reference date {reference}" \
               in expected, expected
        for calls in ((), [M.CallScheduleEntry("2026-04-28", 100.0)]):
            for requests, straight, callable_ in REQUESTS:
                anchor = callable_ if calls else straight
                if anchor is None:
                    continue
                trade = M.Trade(bond(start, index, collared=collared, calls=calls), trade_date=start,
                                pricing_anchor=anchor)
                with context_on(reference, fixings, engine, anchor=False) as ctx:
                    with pytest.raises(M.MarivelValueError) as refused:
                        ctx.evaluate(trade, requests)
                assert refused.value.message == expected, (requests, calls, refused.value.message)
                # anchored, it reads the stored fixing
                key = (collared, bool(calls), repr(anchor))
                if key not in fixing_read:
                    with context_on(reference, fixings, engine) as ctx:
                        rows = ctx.evaluate(trade, ["Cashflows"]).coupons
                    fixing_read[key] = rows[[str(s)[:10] == start for s in rows.accrual_start]].iloc[0].fixing
                assert fixing_read[key] == 0.03, key


@pytest.mark.parametrize("collared", [False, True], ids=["floating", "collared"])
@pytest.mark.parametrize("engine", list(ENGINES))
def test_an_unanchored_bond_lists_its_paid_coupons_without_fixings_and_keeps_its_value(engine, collared):
    # Started a year before the reference date: the coupon paid on it and the one before are settled, the next
    # starts on it and is projected either way. Anchored, the paid coupons read their fixings; unanchored, none
    # is read, and the value and sensitivities keep their bits.
    reference, start = mk.REFERENCE_DATE, "2024-01-29"
    history = {"2024-01-29": 0.039, "2024-07-29": 0.036}
    kind = "OptionEmbeddedCoupon" if collared else "FloatingRateCoupon"
    trade = traded(bond(start, "EURIBOR6m", collared=collared), start)
    requests = ["Value", "Cashflows", "Sensitivities"]
    with context_on(reference, stored("EURIBOR6m", history), engine) as ctx:
        anchored = ctx.evaluate(trade, requests)
    for fixings in (M.FixingStore(), stored("EURIBOR6m", history)):
        with context_on(reference, fixings, engine, anchor=False) as ctx:
            got = ctx.evaluate(trade, requests)
            assert got.price == pytest.approx(hand_value(ctx, got.coupons, "EURIBOR6m", "ESTR", reference),
                                              rel=1e-12)
        assert got.price.hex() == anchored.price.hex()
        assert got.raw_sensitivities == anchored.raw_sensitivities
        coupons = got.coupons[got.coupons.type == kind]
        paid = coupons[[day(p) <= day(reference) for p in coupons.payment_date]]
        assert [str(s)[:10] for s in paid.accrual_start] == list(history)
        assert paid.fixing.isna().all() and paid.amount.isna().all()
    listed = anchored.coupons[anchored.coupons.type == kind]
    assert list(listed.fixing.iloc[:2]) == list(history.values())
