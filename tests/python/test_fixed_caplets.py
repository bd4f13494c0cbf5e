"""Caplets and floorlets whose rate has fixed: from the fixing date on they pay N x tau x max(fixing - K, 0) x P(pay)
on the stored fixing, whether their accrual has started or not. Each figure is checked against the hand intrinsic
value on the context's own discount curve, at reference dates on the fixing date, between it and the accrual start,
on the accrual start and after, in two currencies with different day counts."""
import datetime as dt

import pytest

import marivel as M

N = 1_000_000.0
FIXING = 0.0291
# (currency, discount index, caplet index, days in the index's year)
MARKETS = [("EUR", "ESTR", "EURIBOR6m", 360.0), ("AUD", "AONIA", "BBSW6m", 365.0)]
FIX, START, END = "2025-01-29", "2025-01-31", "2025-07-31"
PAY = "2025-08-04"  # paid a few days after the accrual end: the discount factor is read at the payment date


def context(reference, market, fixings, anchor=True):
    ccy, disc, index, _ = market
    zeros = {f"ZeroRate_{ccy}_{disc}_1Y": 0.027, f"ZeroRate_{ccy}_{disc}_5Y": 0.025,
             f"ZeroRate_{ccy}_{index}_1Y": 0.029, f"ZeroRate_{ccy}_{index}_5Y": 0.028}
    vols = {f"capletfloorlet_{ccy}_{index}_6M_{expiry}_Absolute_{strike}_Straddle_Black": vol
            for expiry in ("1Y", "3Y") for strike, vol in (("0.02", 0.30), ("0.03", 0.28))}
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in {**zeros, **vols}.items()]})
    curves = [M.CurveConfiguration(disc, list(zeros)[:2]), M.CurveConfiguration(index, list(zeros)[2:])]
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": index, "quotes": list(vols), "extrapolation_policy": "Flat"})
    return M.PricingContext(store, curves, volatility_surfaces=[surface], fixings=fixings, anchor_fixings=anchor,
                            csa_policy=M.SingleCurveCSADiscountPolicy(ccy, disc))


def stored(index, date=FIX, value=FIXING):
    store = M.FixingStore()
    store.add(index, date, value)
    return store


def caplet(market, kind, strike, identifier="C"):
    ccy, _, index, _ = market
    return M.Trade(M.CapletFloorlet(identifier, FIX, START, END, PAY, strike, ccy, index, kind), notional=N,
                   trade_date="2025-01-27")


def tau(market, start=START, end=END):
    return (dt.date.fromisoformat(end) - dt.date.fromisoformat(start)).days / market[3]


CASES = [("Caplet", 0.025, FIXING - 0.025), ("Floorlet", 0.035, 0.035 - FIXING), ("Floorlet", 0.025, 0.0),
         ("Caplet", 0.035, 0.0)]


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
@pytest.mark.parametrize("reference", [FIX, "2025-01-30", START, "2025-02-03"])
def test_fixed_caplet_pays_its_intrinsic_value_started_or_not(market, reference):
    ctx = context(reference, market, stored(market[2]))
    with ctx:
        p = ctx.curve(market[1]).discount_factor(PAY)
        for kind, strike, payoff in CASES:
            r = ctx.evaluate(caplet(market, kind, strike), [M.Request.Value, M.Request.Sensitivities])
            hand = N * tau(market) * payoff * p
            assert r.price == pytest.approx(hand, rel=1e-10, abs=1e-9), (kind, strike)
            # the fixing is known: no volatility exposure is left
            vols = [v for k, v in r.raw_sensitivities if k.startswith("capletfloorlet")]
            assert vols and all(v == 0.0 for v in vols), (kind, strike)


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
def test_fixed_caplet_without_anchored_fixings_is_refused(market):
    # between the fixing and the accrual start: the rate is known, so it is not projected from the curve
    ctx = context("2025-01-30", market, stored(market[2]), anchor=False)
    with ctx, pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(caplet(market, "Caplet", 0.025, identifier="FIXED1"))
    text = str(info.value)
    assert all(s in text for s in ("trade FIXED1", FIX, START, END, "anchor_fixings=True")), text
    # a missing fixing is not replaced by a projection either
    bare = context("2025-01-30", market, M.FixingStore())
    with bare, pytest.raises(M.MarivelError) as info:
        bare.evaluate(caplet(market, "Caplet", 0.025))
    assert info.value.code == "not_found" and market[2] in str(info.value) and FIX in str(info.value)


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
def test_on_its_fixing_date_a_caplet_without_a_stored_fixing_is_still_an_option(market):
    trade = caplet(market, "Caplet", 0.025)
    elsewhere = stored(market[2], date="2025-01-28")  # a fixing of another day is not this caplet's
    values = []
    for fixings, anchor in [(M.FixingStore(), True), (elsewhere, True), (stored(market[2]), False)]:
        ctx = context(FIX, market, fixings, anchor=anchor)
        with ctx:
            values.append(ctx.evaluate(trade).price)
            p = ctx.curve(market[1]).discount_factor(PAY)
    assert values[0] == values[1] == values[2]
    assert values[0] != pytest.approx(N * tau(market) * (FIXING - 0.025) * p, rel=1e-3)


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
def test_cap_whose_first_caplet_fixes_on_the_reference_date(market):
    # The cap's caplets fix on their accrual start. With the first one's fixing stored on the reference date the
    # cap is that caplet's intrinsic value plus the cap on the periods after it.
    ccy, disc, index, _ = market

    def cap(start):
        return M.Trade(M.CapFloor("CAP", start, "2027-01-31", 0.025, N, ccy, index, "Cap", frequency="Semiannual"),
                       trade_date="2025-01-27")
    ctx = context(START, market, stored(index, date=START))
    with ctx:
        p = ctx.curve(disc).discount_factor(END)
        rest = ctx.evaluate(cap(END)).price
        assert rest > 0.0
        whole = ctx.evaluate(cap(START)).price
    assert whole == pytest.approx(N * tau(market) * (FIXING - 0.025) * p + rest, rel=1e-10)
