"""A payment made before the reference date is settled: it adds nothing to the value, the cashflow table still lists
it, and a netting set's first exposure leaves it out. Whether it is past goes by its date, not by the time the
curve's day count reads back to it: Business/252 reads none from a weekend back to the Friday before (nor does
30/360 from a 31st back to the 30th), where a calendar-day curve reads a negative time.

Each product pays on Friday 2024-01-05 and is valued on the Saturday, the Sunday and the Monday after, on a CDI
curve counting calendar days and on one counting Business/252: the value is the flows paid after the reference
date discounted by hand on the curve's discount factors, on both curves alike. A payment on the reference date
itself keeps its rule (the discounted-cashflow products count it at a discount factor of 1)."""
import datetime as dt

import pytest

import marivel as M

BRAZIL = M.Calendar("Brazil(Settlement)")
PILLARS = {"ZeroRate_BRL_CDI_1Y": 0.11, "ZeroRate_BRL_CDI_3Y": 0.12}
VOLS = {f"capletfloorlet_BRL_CDI_3M_{e}_Absolute_{k}_Straddle_Black": 0.2 for e in ("1Y", "3Y") for k in ("0.02", "0.15")}
FRIDAY = "2024-01-05"
AFTER = ["2024-01-06", "2024-01-07", "2024-01-08"]  # Saturday, Sunday, Monday
CURVES = {"calendar days": None, "Business/252": "Business252"}
N = 1e6
TREE = M.PricerConfiguration.from_dict(
    {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
     "models": [{"market_index": "CDI", "model": {"HullWhite": {"alpha": 0.03,
                                                                "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})
XVA = M.XvaConfig.from_dict({"model_configs": [{"market_index": "CDI", "lambda": 0.01,
                                                "parameter_source": {"Fixed": {"sigma": 0.0}}}],
                             "n_paths": 2, "seed": 1, "frequency": "Monthly"})


def fixings():
    """A CDI fixing for every business day up to the Monday, a different one each day."""
    store = M.FixingStore()
    d = dt.date(2023, 6, 1)
    while d < dt.date(2024, 2, 1):
        if BRAZIL.is_business_day(d.isoformat()):
            store.add("CDI", d.isoformat(), 0.11 + 0.0001 * (d.toordinal() % 7))
        d += dt.timedelta(days=1)
    return store


FIXINGS = fixings()


def context(reference, day_counter, currency="BRL"):
    quotes = {**PILLARS, **VOLS}
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    curve = {"market_index": "CDI", "quotes": list(PILLARS)}
    if day_counter:
        curve["day_counter"] = day_counter
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "CDI", "quotes": list(VOLS), "extrapolation_policy": "Flat"})
    return M.PricingContext(store, [M.CurveConfiguration.from_dict(curve)], volatility_surfaces=[surface],
                            fixings=FIXINGS, anchor_fixings=True, pricer_configurations=[TREE],
                            csa_policy=M.SingleCurveCSADiscountPolicy(currency, "CDI"))


def trade(instrument, **kw):
    return M.Trade(instrument, trade_date="2023-06-30", **kw)


def day(d):
    return dt.date.fromisoformat(str(d))


# Each pays on Friday 2024-01-05; the netting sets take the first five.
DEPOSIT = trade(M.FixedRateDeposit("D", "2023-10-05", FRIDAY, N, 0.04, "BRL", "CDI"))
PRODUCTS = {
    "deposit repaid": DEPOSIT,
    "note started": trade(M.FloatingRateNote("F", FRIDAY, "2025-01-06", N, 0.0, "BRL", "CDI")),
    "note paying a coupon": trade(M.FloatingRateNote("G", "2023-10-05", "2025-01-06", N, 0.001, "BRL", "CDI")),
    "swap paying both legs": trade(M.Swap("S", "2023-07-05", "2025-07-07", N, 0.10, "BRL", "CDI")),
    "bond paying a coupon": trade(M.FixedRateBond("B", "2023-07-05", "2025-07-07", N, 0.10, "BRL",
                                                  payment_frequency="Semiannual"),
                                  pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
    "stepped bond paying a coupon": trade(M.SteppedCouponBond("P", "2023-07-05", "2025-07-05", N, "BRL",
                                                              [M.FixedRateCoupon(0.1)], [1.0],
                                                              payment_frequency="Semiannual"),
                                          pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
    "loan paying a coupon": trade(M.Loan("L", "2023-10-05", "2025-01-06", N, [M.FloatingRateCoupon("CDI", 0.01)],
                                         "BRL", payment_frequency="Quarterly", repayment="Bullet",
                                         calendar="Brazil(Settlement)")),
}
NETTED = list(PRODUCTS)[:5]


def hand_value(table, p, reference):
    """The table's flows paid after the reference date, discounted on the curve."""
    return sum(row.amount * p(row.payment_date) for row in table.itertuples() if day(row.payment_date) > day(reference))


@pytest.mark.parametrize("curve", list(CURVES))
@pytest.mark.parametrize("name", list(PRODUCTS))
def test_a_payment_made_on_the_friday_adds_nothing_from_the_saturday_on(name, curve):
    t = PRODUCTS[name]
    for reference in AFTER:
        with context(reference, CURVES[curve]) as ctx:
            result = ctx.evaluate(t, [M.Request.Value, M.Request.Cashflows])
            curve_of = ctx.curve("CDI")
            table = result.cashflows
            # the Friday payment is still listed
            assert FRIDAY in {str(d) for d in table.payment_date}, reference
            hand = hand_value(table, curve_of.discount_factor, reference)
            assert result.price == pytest.approx(hand, rel=1e-12, abs=1e-6), reference
            if name in NETTED:
                netting = M.NettingSet("A", [t], M.CsaTerms("CDI", "BRL", credit_spread=0.01, recovery=0.4))
                first = ctx.run_xva(XVA, [netting]).exposures[0].to_dataframe()
                assert str(first.date.iloc[0]) == reference
                assert first.ee.iloc[0] == pytest.approx(hand, rel=1e-12, abs=1e-6), reference


@pytest.mark.parametrize("curve", list(CURVES))
def test_the_fair_rate_of_a_swap_leaves_its_friday_coupon_out_of_its_annuity(curve):
    swap = PRODUCTS["swap paying both legs"]
    for reference in AFTER:
        with context(reference, CURVES[curve]) as ctx:
            result = ctx.evaluate(swap, [M.Request.Value, M.Request.Cashflows, M.Request.FairRate(0)])
            p = ctx.curve("CDI").discount_factor
        rows = result.cashflows
        annuity = sum(a / 0.10 * p(d) for a, d, kind in zip(rows.amount, rows.payment_date, rows.type)
                      if kind == "FixedRateCoupon" and day(d) > day(reference))  # N tau P per coupon left
        hand = 0.10 - hand_value(rows, p, reference) / annuity
        assert result.fair_rate == pytest.approx(hand, rel=1e-12), reference


@pytest.mark.parametrize("curve", list(CURVES))
def test_a_deposit_repaid_on_the_reference_date_is_still_worth_its_repayment(curve):
    with context(FRIDAY, CURVES[curve]) as ctx:
        value = ctx.evaluate(DEPOSIT).price
    assert value == pytest.approx(N * (1 + 0.04 * (day(FRIDAY) - day("2023-10-05")).days / 360), rel=1e-14)


def caplet(identifier, start, end, strike=0.10):
    return trade(M.CapletFloorlet(identifier, start, start, end, end, strike, "BRL", "CDI", "Caplet"), notional=N)


@pytest.mark.parametrize("curve", list(CURVES))
def test_a_caplet_paid_on_the_friday_is_worth_nothing_and_adds_nothing_to_its_cap(curve):
    paid = caplet("C", "2023-10-05", FRIDAY, strike=0.02)  # deep in the money: worth its payoff until paid
    cap = trade(M.CapFloor("K", "2023-10-05", "2024-04-05", 0.02, N, "BRL", "CDI", "Cap", frequency="Quarterly"))
    rest = trade(M.CapFloor("R", FRIDAY, "2024-04-05", 0.02, N, "BRL", "CDI", "Cap", frequency="Quarterly"))
    with context("2024-01-04", CURVES[curve]) as ctx:
        assert ctx.evaluate(paid).price > 1e4
    for reference in AFTER:
        with context(reference, CURVES[curve]) as ctx:
            assert ctx.evaluate(paid).price == 0.0, reference
            assert ctx.evaluate(cap).price == pytest.approx(ctx.evaluate(rest).price, rel=1e-14), reference


def fx_context(reference, day_counter):
    quotes = {"ZeroRate_USD_SOFR_1Y": 0.043, "ZeroRate_USD_SOFR_5Y": 0.039,
              "ZeroRate_BRL_Collateral(BRL/USD)_1Y": 0.12, "ZeroRate_BRL_Collateral(BRL/USD)_5Y": 0.125}
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    counted = {"day_counter": day_counter} if day_counter else {}
    curves = [M.CurveConfiguration.from_dict({"market_index": "SOFR", "quotes": list(quotes)[:2], **counted}),
              M.CurveConfiguration.from_dict({"market_index": {"Collateral": ["BRL", "USD"]},
                                              "quotes": list(quotes)[2:], **counted})]
    fx = M.FxStore()
    fx.add("USD", "BRL", 5.0)
    return M.PricingContext(store, curves, fx=fx, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))


@pytest.mark.parametrize("curve", list(CURVES))
def test_an_fx_forward_delivered_on_the_friday_is_worth_nothing_from_the_saturday_on(curve):
    forward = trade(M.FxForward("FW", FRIDAY, "USD", "BRL", forward_price=5.1), notional=N)
    with fx_context(FRIDAY, CURVES[curve]) as ctx:
        # delivered today: the BRL difference, in dollars
        assert ctx.evaluate(forward).price == pytest.approx(N * (5.0 - 5.1) / 5.0, rel=1e-12)
    for reference in AFTER:
        with fx_context(reference, CURVES[curve]) as ctx:
            result = ctx.evaluate(forward, [M.Request.Value, M.Request.Sensitivities])
        assert result.price == 0.0 and set(result.sensitivities.value) == {0.0}, reference


def test_a_thirty_360_curve_leaves_out_a_payment_on_the_30th_from_the_31st():
    # 30/360 reads no time from 2024-01-31 back to 2024-01-30.
    deposit = trade(M.FixedRateDeposit("D", "2023-10-30", "2024-01-30", N, 0.04, "BRL", "CDI"))
    swap = trade(M.Swap("S", "2023-07-30", "2025-07-30", N, 0.10, "BRL", "CDI"))
    with context("2024-01-31", "Thirty360") as ctx:
        assert ctx.evaluate(deposit).price == 0.0
        result = ctx.evaluate(swap, [M.Request.Value, M.Request.Cashflows])
        assert "2024-01-30" in {str(d) for d in result.cashflows.payment_date}
        assert result.price == pytest.approx(
            hand_value(result.cashflows, ctx.curve("CDI").discount_factor, "2024-01-31"), rel=1e-12, abs=1e-6)
