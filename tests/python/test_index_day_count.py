"""An index's rate projected from a curve is the rate the curve's discount factors imply over the period measured
on the index's own day counter, whatever day counter the curve runs on. Expected values below come from the
curve's discount factors alone: a leg paying the index flat on the curve it projects and discounts on is worth
N (P(start) - P(end)), a swap mirroring a quote's terms has the quote as its fair rate, and caplets, futures,
scripts and XVA exposures read the rate (P(start) / P(end) - 1) / tau on the index's day count."""
import datetime

import pytest

import marivel as M

REF = "2025-03-12"  # a Wednesday: spot dates one and two business days on are the 13th and the 14th everywhere
N = 10_000_000.0
TENORS = ["1Y", "2Y", "3Y", "5Y", "7Y", "10Y"]
OIS_RATES = dict(zip(TENORS, [0.0410, 0.0395, 0.0388, 0.0400, 0.0401, 0.0415]))
EURIBOR_QUOTES = {f"Swap_EUR_EURIBOR6M_{t}": r + 0.002 for t, r in OIS_RATES.items() if t != "1Y"}
# index: (currency, spot lag in business days, day count of the index)
OVERNIGHT = {"SONIA": ("GBP", 0, 365), "TONAR": ("JPY", 2, 365), "AONIA": ("AUD", 2, 365), "CORRA": ("CAD", 1, 365),
             "ESTR": ("EUR", 2, 360)}


def day(text):
    return datetime.date.fromisoformat(str(text))


def ois_quotes(index):
    return {f"OIS_{OVERNIGHT[index][0]}_{index}_{t}": r for t, r in OIS_RATES.items()}


def market(index, day_counter=None, discount=None, bumps=None, surfaces=(), extra=None):
    """A context with the curve of `index` (and of `discount` when given, which then discounts), built from
    quotes on the curve configuration's default day counter or on `day_counter`."""
    quotes = dict(EURIBOR_QUOTES) if index == "EURIBOR6m" else ois_quotes(index)
    curves = [M.CurveConfiguration(index, list(quotes), day_counter=day_counter)]
    if discount:
        own = ois_quotes(discount)
        curves.insert(0, M.CurveConfiguration(discount, list(own), day_counter=day_counter))
        quotes.update(own)
    quotes.update(extra or {})
    for k, v in (bumps or {}).items():
        quotes[k] += v
    store = M.QuoteStore.from_dict({"reference_date": REF,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    ccy = "EUR" if index == "EURIBOR6m" else OVERNIGHT[index][0]
    ctx = M.PricingContext(store, curves, volatility_surfaces=list(surfaces),
                           csa_policy=M.SingleCurveCSADiscountPolicy(ccy, discount or index))
    ctx.initialize()
    return ctx


# The markets of the identities: overnight indices on the default configuration (Actual360), and indices on
# Actual360 curves configured with Actual365 and Thirty360.
SINGLE_CURVE = [("SONIA", None), ("TONAR", None), ("AONIA", None), ("CORRA", None),
                ("ESTR", "Actual365"), ("ESTR", "Thirty360"), ("EURIBOR6m", "Actual365"), ("EURIBOR6m", "Thirty360")]


def zero_coupon_swap(index, frequency, start="2025-03-14", maturity="2032-03-15"):
    ccy = "EUR" if index == "EURIBOR6m" else OVERNIGHT[index][0]
    return M.Swap("FLOAT", start, maturity, N, 0.0, ccy, index, floating_leg_frequency=frequency)


@pytest.mark.parametrize("frequency", ["Annual", "Quarterly"])
@pytest.mark.parametrize("index, day_counter", SINGLE_CURVE)
def test_a_leg_paying_the_index_flat_telescopes(index, day_counter, frequency):
    ctx = market(index, day_counter)
    curve = ctx.curve(index)
    result = ctx.evaluate(M.Trade(zero_coupon_swap(index, frequency), trade_date=REF, side="LongReceive"),
                          ["Value", "Cashflows"])
    coupons = result.coupons
    floating = coupons[coupons.type == "FloatingRateCoupon"]
    assert len(floating) == {"Annual": 7, "Quarterly": 28}[frequency]
    # Each coupon N F tau with F = (P1 / P2 - 1) / tau, by hand; paid at its accrual end, the sum telescopes.
    by_coupon = sum(N * (curve.discount_factor(s) / curve.discount_factor(e) - 1.0) * curve.discount_factor(p)
                    for s, e, p in zip(floating.accrual_start, floating.accrual_end, floating.payment_date))
    assert list(floating.payment_date) == list(floating.accrual_end)
    telescoped = N * (curve.discount_factor(floating.accrual_start.iloc[0])
                      - curve.discount_factor(floating.accrual_end.iloc[-1]))
    assert by_coupon == pytest.approx(telescoped, rel=1e-12)
    # Receiving a zero fixed rate against the index: the value is minus the floating leg.
    assert -result.price == pytest.approx(telescoped, rel=1e-10)


def spot(index):
    return (day(REF) + datetime.timedelta(days=OVERNIGHT[index][1])).isoformat()


def tenor_end(start, tenor):
    d = day(start)
    n = int(tenor[:-1])
    return d.replace(year=d.year + n).isoformat()


@pytest.mark.parametrize("index, day_counter", [(i, d) for i, d in SINGLE_CURVE if i != "EURIBOR6m"])
def test_swaps_mirroring_the_quotes_have_the_quotes_as_fair_rates(index, day_counter):
    ctx = market(index, day_counter)
    ccy, _, basis = OVERNIGHT[index]
    start = spot(index)
    for tenor, quote in OIS_RATES.items():
        # The OIS terms: the index's fixed day count, annual fixed and floating payments from the spot date.
        swap = M.Swap("MIRROR", start, tenor_end(start, tenor), N, quote, ccy, index,
                      day_counter="Actual365" if basis == 365 else "Actual360", fixed_leg_frequency="Annual",
                      floating_leg_frequency="Annual")
        result = ctx.evaluate(M.Trade(swap, trade_date=REF, side="LongReceive"), ["Value", "FairRate(0)"])
        assert result.fair_rate == pytest.approx(quote, abs=1e-10), tenor
        assert result.price == pytest.approx(0.0, abs=1e-9 * N), tenor


def test_euribor_swaps_mirroring_their_quotes_reprice_on_an_actual365_estr_discount_curve():
    # Projection on EURIBOR 6M, discounting on ESTR, both curves on Actual365: the quote's terms are an annual
    # Thirty360 fixed leg against semiannual EURIBOR 6M from the spot date.
    ctx = market("EURIBOR6m", "Actual365", discount="ESTR")
    for identifier, quote in EURIBOR_QUOTES.items():
        tenor = identifier.rsplit("_", 1)[1]
        swap = M.Swap("MIRROR", spot("ESTR"), tenor_end(spot("ESTR"), tenor), N, quote, "EUR", "EURIBOR6m",
                      day_counter="Thirty360", fixed_leg_frequency="Annual", floating_leg_frequency="Semiannual")
        result = ctx.evaluate(M.Trade(swap, trade_date=REF), ["Value", "FairRate(0)"])
        assert result.fair_rate == pytest.approx(quote, abs=1e-10), tenor


CAPLET_START, CAPLET_END = "2026-03-16", "2026-09-16"


def caplet_surface(vol):
    quotes = {f"capletfloorlet_EUR_EURIBOR6m_6M_{e}_Absolute_{k}_Straddle_Black": vol
              for e in ("1Y", "3Y") for k in ("0.02", "0.05")}
    config = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "EURIBOR6m", "quotes": list(quotes), "extrapolation_policy": "Flat"})
    return config, quotes


@pytest.mark.parametrize("day_counter", ["Actual365", "Thirty360"])
@pytest.mark.parametrize("strike", [0.02, 0.03])
def test_caplet_with_near_zero_volatility_pays_its_forward_on_the_index_day_count(day_counter, strike):
    surface, vols = caplet_surface(1e-7)
    ctx = market("EURIBOR6m", day_counter, discount="ESTR", surfaces=[surface], extra=vols)
    projection, discounting = ctx.curve("EURIBOR6m"), ctx.curve("ESTR")
    pay = CAPLET_END
    tau = (day(CAPLET_END) - day(CAPLET_START)).days / 360.0
    forward = (projection.discount_factor(CAPLET_START) / projection.discount_factor(CAPLET_END) - 1.0) / tau
    caplet = M.CapletFloorlet("CPL", "2026-03-12", CAPLET_START, CAPLET_END, pay, strike, "EUR", "EURIBOR6m",
                              "Caplet")
    price = ctx.evaluate(M.Trade(caplet, trade_date=REF, notional=N)).price
    expected = N * tau * max(forward - strike, 0.0) * discounting.discount_factor(pay)
    assert price == pytest.approx(expected, rel=1e-10, abs=1e-9)
    assert forward > 0.03  # both strikes in the money: the payoff is not a zero


@pytest.mark.parametrize("index, day_counter", [("EURIBOR6m", "Actual365"), ("EURIBOR6m", "Thirty360"),
                                                ("SONIA", None), ("ESTR", "Thirty360")])
def test_rate_future_implies_the_rate_of_the_index_period(index, day_counter):
    ctx = market(index, day_counter)
    curve = ctx.curve(index)
    start, end = "2025-06-18", "2025-09-17"
    basis = 360 if index == "EURIBOR6m" else OVERNIGHT[index][2]
    tau = (day(end) - day(start)).days / basis
    forward = (curve.discount_factor(start) / curve.discount_factor(end) - 1.0) / tau
    price = ctx.evaluate(M.Trade(M.RateFutures("FUT", start, end, 96.0, index), trade_date=REF)).price
    assert (100.0 - price) / 100.0 == pytest.approx(forward, abs=1e-13)


def test_bond_coupons_on_an_index_fix_at_its_rate():
    ctx = market("SONIA")
    ctx.pricer_configurations = [M.PricerConfiguration.from_dict(
        {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
         "models": [{"market_index": "SONIA",
                     "model": {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})]
    curve = ctx.curve("SONIA")
    bond = M.SteppedCouponBond("B", "2025-03-14", "2028-03-14", 1e6, "GBP", [M.FloatingRateCoupon("SONIA", 0.01)],
                               [1.0], payment_frequency="Quarterly")
    result = ctx.evaluate(M.Trade(bond, trade_date=REF, pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
                          ["Value", "Cashflows"])
    coupons = result.coupons[result.coupons.type == "FloatingRateCoupon"]
    assert len(coupons) == 12
    for start, end, fixing in zip(coupons.accrual_start, coupons.accrual_end, coupons.fixing):
        tau = (day(end) - day(start)).days / 365.0
        assert fixing == pytest.approx((curve.discount_factor(start) / curve.discount_factor(end) - 1.0) / tau,
                                       rel=1e-12), start


@pytest.mark.parametrize("index, day_counter", [("SONIA", None), ("EURIBOR6m", "Thirty360")])
def test_sensitivities_are_central_bumps_of_the_quotes(index, day_counter):
    trade = M.Trade(M.Swap("S", "2025-03-14", "2031-03-14", N, 0.039, "EUR" if index == "EURIBOR6m" else "GBP",
                           index, floating_leg_frequency="Quarterly"), trade_date=REF)
    reported = dict(market(index, day_counter).evaluate(trade, ["Value", "Sensitivities"]).raw_sensitivities)
    quotes = EURIBOR_QUOTES if index == "EURIBOR6m" else ois_quotes(index)
    h = 1e-5
    for quote in quotes:
        up = market(index, day_counter, bumps={quote: h}).evaluate(trade).price
        down = market(index, day_counter, bumps={quote: -h}).evaluate(trade).price
        # 1e-6 relative, or 1e-7 per unit of notional where the exposure nearly cancels.
        assert reported[quote] == pytest.approx((up - down) / (2.0 * h), rel=1e-6, abs=1e-7 * N), quote


TINY = {"Fixed": {"sigma": 1e-12}}


@pytest.mark.parametrize("frequency", ["Annual", "Quarterly"])
def test_xva_exposure_at_the_reference_date_is_the_value_of_a_sonia_swap(frequency):
    ctx = market("SONIA")
    swap = M.Swap("S", "2025-03-12", "2032-03-12", N, 0.035, "GBP", "SONIA", day_counter="Actual365",
                  fixed_leg_frequency="Annual", floating_leg_frequency=frequency)
    trade = M.Trade(swap, trade_date=REF, side="LongReceive")
    result = ctx.evaluate(trade, ["Value", "Cashflows"])
    value = result.price
    # By hand: the fixed coupons received, the index paid (the notional exchanges cancel).
    curve, coupons = ctx.curve("SONIA"), result.coupons
    fixed = coupons[coupons.type == "FixedRateCoupon"]
    floating = coupons[coupons.type == "FloatingRateCoupon"]
    by_hand = sum(N * 0.035 * (day(e) - day(s)).days / 365.0 * curve.discount_factor(p)
                  for s, e, p in zip(fixed.accrual_start, fixed.accrual_end, fixed.payment_date))
    by_hand -= sum(N * (curve.discount_factor(s) / curve.discount_factor(e) - 1.0) * curve.discount_factor(p)
                   for s, e, p in zip(floating.accrual_start, floating.accrual_end, floating.payment_date))
    assert value == pytest.approx(by_hand, rel=1e-10)
    config = M.XvaConfig.from_dict({"model_configs": [{"market_index": "SONIA", "lambda": 0.03,
                                                       "parameter_source": TINY}],
                                    "n_paths": 4, "seed": 5, "frequency": "Quarterly"})
    frame = ctx.run_xva(config, [M.NettingSet("A", [trade], M.CsaTerms("SONIA", "GBP", 0.0, 0.4))]) \
        .exposures[0].to_dataframe()
    assert str(frame.date.iloc[0]) == REF
    assert abs(value) > 1e4  # struck off the market, so the comparison is not between two zeros
    assert frame.ee.iloc[0] == pytest.approx(value, rel=1e-9)


@pytest.mark.parametrize("index, day_counter", [("SONIA", None), ("EURIBOR6m", "Thirty360")])
def test_script_rate_index_without_volatility_is_the_projected_rate(index, day_counter):
    ctx = market(index, day_counter)
    curve = ctx.curve(index)
    start, end, pay = "2026-03-16", "2026-09-16", "2026-09-16"
    basis = 360 if index == "EURIBOR6m" else 365
    rate = (curve.discount_factor(start) / curve.discount_factor(end) - 1.0) / ((day(end) - day(start)).days / basis)
    tiny = {"Lgm": {"lambda": 0.03, "parameter_source": TINY}}
    script = {"events": [{"date": REF, "code": "x = 0; y = 0;"},
                         {"date": start, "code": f'y = RateIndex("{index}", "{start}", "{end}");'},
                         {"date": pay, "code": "x pays y;"}],
              "currency": "EUR" if index == "EURIBOR6m" else "GBP",
              "models": [{"market_index": index, "model": tiny}]}
    got = ctx.evaluate_script(script, 8)["x"]
    assert got == pytest.approx(curve.discount_factor(pay) * rate, rel=1e-9)
