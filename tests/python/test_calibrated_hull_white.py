"""Hull-White models calibrated to swaption and caplet volatilities, through the pricing context: long swaptions
that calibrate and reprice their quote, closed forms that stay finite at any sigma, engines that give a sound
number or a clear error, and quote sensitivities that follow the recalibration as bumping and repricing does."""
import datetime
import math
import re

import pytest

import marivel as M

ROOT_TWO_PI = math.sqrt(2.0 * math.pi)


def shifted(date, years):
    return date.replace(year=date.year + years)


def annual_discount_factors(index, years, rate=0.025):
    """A smooth curve quoted by discount factors at every year to `years`."""
    return {f"DiscountFactor_EUR_{index}_{y}Y": math.exp(-rate * y) for y in range(1, years + 1)}


def hull_white(alpha, sigma=None, source=None, basket=None):
    if sigma is not None:
        return {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    calibrated = {"source": source}
    if basket:
        calibrated["calibration_basket"] = basket
    return {"HullWhite": {"alpha": alpha, "parameter_source": {"Calibrated": calibrated}}}


def swaption_pricer(index, model):
    return M.PricerConfiguration.from_dict({"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
                                            "models": [{"market_index": index, "model": model}]})


def store(reference, quotes):
    return M.QuoteStore.from_dict({"reference_date": str(reference),
                                   "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})


def one_curve_market(reference, vols, model, years=60, rate=0.025):
    """EURIBOR 6M quoted by discount factors to `years`, a Normal swaption cube, EURIBOR 6M collateral."""
    curve = annual_discount_factors("EURIBOR6m", years, rate)
    cube = M.VolatilityCubeConfiguration.from_dict({"market_index": "EURIBOR6m", "quotes": list(vols),
                                                   "volatility_type": "Normal", "extrapolation_policy": "Flat"})
    return M.PricingContext(store(reference, {**curve, **vols}), [M.CurveConfiguration("EURIBOR6m", list(curve))],
                            volatility_cubes=[cube], pricer_configurations=[swaption_pricer("EURIBOR6m", model)],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "EURIBOR6m"))


def atm_by_hand(ctx, reference, expiry, maturity):
    """Annuity, forward and expiry time of the calibration swaption: annual periods from the expiry, accrued and
    timed on the curve's Actual/360 clock, discounted on the curve."""
    curve = ctx.curve("EURIBOR6m")
    annuity, start = 0.0, expiry
    while start < maturity:
        end = shifted(start, 1)
        annuity += (end - start).days / 360.0 * curve.discount_factor(str(end))
        start = end
    forward = (curve.discount_factor(str(expiry)) - curve.discount_factor(str(maturity))) / annuity
    return annuity, forward, (expiry - reference).days / 360.0


def atm_swaption_and_bachelier(ctx, reference, expiry_years, tenor_years, vol):
    """An ATM EURIBOR6m payer on 1e6 valued on ctx, its fixed rate, and Bachelier's price of it at vol."""
    expiry = shifted(reference, expiry_years)
    maturity = shifted(expiry, tenor_years)
    with ctx:
        annuity, forward, t = atm_by_hand(ctx, reference, expiry, maturity)
        swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), forward, 1_000_000, "EUR", "EURIBOR6m")
        price = ctx.evaluate(M.Trade(swaption, trade_date=str(reference))).price
    # At the money, Bachelier's price is the volatility times the root of t over 2 pi.
    return price, forward, 1_000_000 * annuity * vol * math.sqrt(t) / ROOT_TWO_PI


# Each reference date puts the swaption's expiry and maturity on business days, so the trade is the calibration
# instrument itself.
LONG_SWAPTIONS = [
    # expiry, tenor, Normal volatility, mean reversion, reference date
    (10, 40, 0.0095, 0.03, datetime.date(2025, 6, 4)),
    (10, 30, 0.0090, 0.01, datetime.date(2025, 6, 4)),
    (20, 20, 0.0074, 0.01, datetime.date(2025, 6, 2)),
    (20, 20, 0.0074, 0.001, datetime.date(2025, 6, 2)),
    (20, 30, 0.0070, 0.01, datetime.date(2025, 6, 5)),
]


@pytest.mark.parametrize("expiry_years, tenor_years, vol, alpha, reference", LONG_SWAPTIONS,
                         ids=[f"{e}Yx{t}Y-a{a}" for e, t, _, a, _ in LONG_SWAPTIONS])
def test_a_long_swaption_calibrates_and_reprices_its_quote(expiry_years, tenor_years, vol, alpha, reference):
    quote = f"swaption_EUR_EURIBOR6m_{expiry_years}Y_{tenor_years}Y_ATM_Normal"
    cube = {"Cube": {"market_index": "EURIBOR6m"}}
    ctx = one_curve_market(reference, {quote: vol}, hull_white(alpha, source=cube))
    price, _, market = atm_swaption_and_bachelier(ctx, reference, expiry_years, tenor_years, vol)
    assert price == pytest.approx(market, rel=1e-3)


def test_a_calibration_at_a_vanishing_mean_reversion_reprices_its_quote_to_its_own_accuracy():
    # At a mean reversion of 1e-8 the calibration's closed form takes its variance factor from the series in 2 a t:
    # the calibrated 10Y x 30Y swaption reprices its quote (Bachelier's price, by hand) as closely as one at an
    # ordinary mean reversion does to its solve, not to the 1e-3 the long swaptions above are held to.
    reference = datetime.date(2025, 6, 4)
    quote = "swaption_EUR_EURIBOR6m_10Y_30Y_ATM_Normal"
    for alpha in (1e-8, 0.01):
        ctx = one_curve_market(reference, {quote: 0.009}, hull_white(alpha, source={"Cube": {"market_index": "EURIBOR6m"}}))
        price, _, market = atm_swaption_and_bachelier(ctx, reference, 10, 30, 0.009)
        assert price == pytest.approx(market, rel=2e-5), alpha


# Pillars expiring on a weekend: the quoted swaption's swap starts on the next TARGET business day, and so does the
# calibration's, so the calibrated model prices that swaption at its quote (its maturities are business days).
WEEKEND_PILLARS = [(3, 10), (8, 20), (3, 30)]  # from 2025-06-04: Sunday, Saturday, Sunday


@pytest.mark.parametrize("expiry_years, tenor_years", WEEKEND_PILLARS,
                         ids=[f"{e}Yx{t}Y" for e, t in WEEKEND_PILLARS])
def test_a_pillar_expiring_on_a_weekend_calibrates_and_reprices_its_quote(expiry_years, tenor_years):
    reference, vol = datetime.date(2025, 6, 4), 0.008
    expiry = shifted(reference, expiry_years)
    maturity = shifted(expiry, tenor_years)
    assert expiry.weekday() >= 5
    quote = f"swaption_EUR_EURIBOR6m_{expiry_years}Y_{tenor_years}Y_ATM_Normal"
    ctx = one_curve_market(reference, {quote: vol}, hull_white(0.03, source={"Cube": {"market_index": "EURIBOR6m"}}))
    with ctx:
        start = datetime.date.fromisoformat(str(M.Calendar.TARGET.advance(str(expiry), "0W", "Following"))[:10])
        assert start > expiry
        # The calibration swaption: annual periods from the expiry, the first one accruing from the start.
        curve = ctx.curve("EURIBOR6m")
        annuity, begin = 0.0, expiry
        while begin < maturity:
            end = shifted(begin, 1)
            annuity += (end - max(begin, start)).days / 360.0 * curve.discount_factor(str(end))
            begin = end
        forward = (curve.discount_factor(str(start)) - curve.discount_factor(str(maturity))) / annuity
        swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), forward, 1_000_000, "EUR", "EURIBOR6m")
        price = ctx.evaluate(M.Trade(swaption, trade_date=str(reference))).price
    market = 1_000_000 * annuity * vol * math.sqrt((expiry - reference).days / 360.0) / ROOT_TWO_PI
    # The trade's coupon dates roll to business days where the calibration's stay on anniversaries: 1e-5 apart.
    assert price == pytest.approx(market, rel=1e-5)


# ATM quotes on flat curves at zero and below: the fixed rate of the calibration swaption is at or below zero,
# and the search over sigma reaches 2.
AT_OR_BELOW_ZERO = [(rate, expiry, tenor, vol, alpha) for rate, expiry, tenor, vol in
                    ((0.0, 10, 40, 0.008), (0.0, 5, 5, 0.006), (-0.002, 5, 5, 0.006), (-0.002, 10, 40, 0.008))
                    for alpha in (0.001, 0.01, 0.05)]


@pytest.mark.parametrize("rate, expiry_years, tenor_years, vol, alpha", AT_OR_BELOW_ZERO,
                         ids=[f"r{r}-{e}Yx{t}Y-a{a}" for r, e, t, _, a in AT_OR_BELOW_ZERO])
def test_calibrations_on_curves_at_or_below_zero_reach_and_reprice_their_quote(rate, expiry_years, tenor_years,
                                                                               vol, alpha):
    reference = datetime.date(2025, 6, 4)
    quote = f"swaption_EUR_EURIBOR6m_{expiry_years}Y_{tenor_years}Y_ATM_Normal"
    ctx = one_curve_market(reference, {quote: vol}, hull_white(alpha, source={"Cube": {"market_index": "EURIBOR6m"}}),
                           rate=rate)
    price, forward, market = atm_swaption_and_bachelier(ctx, reference, expiry_years, tenor_years, vol)
    assert forward <= 1e-12
    assert price == pytest.approx(market, rel=1e-3)


def test_a_calibration_at_a_negative_fixed_rate_carries_sensitivities_equal_to_central_bumps():
    # A -0.2% curve: the calibration swaption's at-the-money rate is negative, and the trade's too.
    reference = datetime.date(2025, 6, 4)
    quote = "swaption_EUR_EURIBOR6m_5Y_5Y_ATM_Normal"
    model = hull_white(0.03, source={"Cube": {"market_index": "EURIBOR6m"}})
    swaption = M.EuropeanSwaption("SWPN", "2030-06-04", "2035-06-04", -0.003, 1_000_000, "EUR", "EURIBOR6m",
                                  swaption_type="Receiver")

    def value_with(bump_quote, h):
        vols = {quote: 0.006 + (h if bump_quote == quote else 0.0)}
        ctx = one_curve_market(reference, vols, model, years=12, rate=-0.002)
        if bump_quote != quote:
            curve = {k: v + (h if k == bump_quote else 0.0)
                     for k, v in annual_discount_factors("EURIBOR6m", 12, -0.002).items()}
            cube = M.VolatilityCubeConfiguration.from_dict({"market_index": "EURIBOR6m", "quotes": [quote],
                                                           "volatility_type": "Normal", "extrapolation_policy": "Flat"})
            ctx = M.PricingContext(store(reference, {**curve, **vols}), [M.CurveConfiguration("EURIBOR6m", list(curve))],
                                   volatility_cubes=[cube], pricer_configurations=[swaption_pricer("EURIBOR6m", model)],
                                   csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "EURIBOR6m"))
        with ctx:
            return ctx.evaluate(M.Trade(swaption, trade_date=str(reference)), ["Value", "Sensitivities"])

    result = value_with(None, 0.0)
    ad = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    for bumped_quote, h in (("DiscountFactor_EUR_EURIBOR6m_5Y", 1e-6), ("DiscountFactor_EUR_EURIBOR6m_8Y", 1e-6),
                            ("DiscountFactor_EUR_EURIBOR6m_10Y", 1e-6), (quote, 1e-8)):
        bumped = (value_with(bumped_quote, h).price - value_with(bumped_quote, -h).price) / (2 * h)
        assert abs(bumped) > 100.0, bumped_quote
        assert ad.get(bumped_quote, 0.0) == pytest.approx(bumped, rel=1e-4), bumped_quote


def test_a_quote_beyond_the_models_reach_is_refused_naming_it():
    reference = datetime.date(2025, 6, 4)
    quote = "swaption_EUR_EURIBOR6m_10Y_40Y_ATM_Normal"
    ctx = one_curve_market(reference, {quote: 0.06}, hull_white(0.03, source={"Cube": {"market_index": "EURIBOR6m"}}))
    expiry, maturity = shifted(reference, 10), shifted(reference, 50)
    swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), 0.025, 1_000_000, "EUR", "EURIBOR6m")
    with ctx:
        annuity, _, t = atm_by_hand(ctx, reference, expiry, maturity)
        with pytest.raises(M.MarivelError) as info:
            ctx.evaluate(M.Trade(swaption, trade_date=str(reference)))
        ceiling = ctx.curve("EURIBOR6m").discount_factor(str(expiry))
    text = str(info.value)
    assert info.value.code == "solver"
    found = re.search(r"cannot reach (\S+): its market price (\S+) \(volatility 0.06\) is above the model's price "
                      r"(\S+) at sigma 2,", text)
    assert found, text
    assert found.group(1) == quote
    # The market price is the annuity times Bachelier's price; the model's at sigma 2 is close to its bound P(T0).
    assert float(found.group(2)) == pytest.approx(annuity * 0.06 * math.sqrt(t) / ROOT_TWO_PI, rel=1e-9)
    assert 0.99 * ceiling < float(found.group(3)) <= ceiling


@pytest.mark.parametrize("alpha", [0.001, 0.01, 0.03])
def test_a_payer_swaption_at_a_large_sigma_is_finite_growing_and_below_its_bound(alpha):
    # A 20Y x 20Y payer: (1 - coupon bond at expiry)+ is at most 1 there, so its value is at most P(expiry); it
    # nears that bound as sigma grows, and never passes it.
    reference = datetime.date(2025, 6, 2)
    expiry, maturity = shifted(reference, 20), shifted(reference, 40)
    swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), 0.025, 1.0, "EUR", "EURIBOR6m")
    values = []
    for sigma in (0.5, 1.0, 2.0, 5.0):
        ctx = one_curve_market(reference, {}, hull_white(alpha, sigma=sigma))
        with ctx:
            values.append(ctx.evaluate(M.Trade(swaption, trade_date=str(reference))).price)
            bound = ctx.curve("EURIBOR6m").discount_factor(str(expiry))
    assert all(math.isfinite(v) for v in values), values
    assert values == sorted(values) and values[0] < values[1] < values[2], values
    assert values[-1] <= bound * (1 + 1e-12)
    assert values[2] > 0.99 * bound


# A two-curve market: ESTR discounts, EURIBOR 6M (quoted by discount factors) projects and is the calibration
# curve of a swaption on it.
ESTR = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_2Y": 0.0251, "OIS_EUR_ESTR_5Y": 0.0249, "OIS_EUR_ESTR_10Y": 0.0262}
EURIBOR = {f"DiscountFactor_EUR_EURIBOR6m_{y}Y": math.exp(-0.028 * y - 0.0002 * y * y) for y in (1, 2, 3, 5, 7, 10, 15)}
REFERENCE = "2025-01-29"


def two_curve_market(vols, pricers, surfaces=(), cubes=(), bumps=None):
    bumps = bumps or {}
    quotes = {k: v + bumps.get(k, 0.0) for k, v in {**ESTR, **EURIBOR, **vols}.items()}
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": REFERENCE, "quotes": [
        {"identifier": k, "mid": v} for k, v in quotes.items()]}),
        [M.CurveConfiguration("ESTR", list(ESTR)), M.CurveConfiguration("EURIBOR6m", list(EURIBOR))],
        volatility_surfaces=list(surfaces), volatility_cubes=list(cubes), pricer_configurations=pricers,
        csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"),
        fixed_income_policy=M.FixedIncomeDiscountPolicy({"EUR": "ESTR"}))


def cube_of(vols, vol_type):
    return M.VolatilityCubeConfiguration.from_dict({"market_index": "EURIBOR6m", "quotes": list(vols),
                                                   "volatility_type": vol_type, "extrapolation_policy": "Flat"})


def surface_of(vols, vol_type):
    return M.VolatilitySurfaceConfiguration.from_dict({"market_index": "EURIBOR6m", "quotes": list(vols),
                                                      "volatility_type": vol_type, "extrapolation_policy": "Flat"})


NORMAL_ATM = {f"swaption_EUR_EURIBOR6m_{e}_5Y_ATM_Normal": v
              for e, v in (("1Y", 0.0095), ("2Y", 0.0092), ("3Y", 0.0090))}
BLACK_CAPLETS = {f"capletfloorlet_EUR_EURIBOR6m_6M_{e}_ATM_Straddle_Black": v
                 for e, v in (("1Y", 0.31), ("2Y", 0.29), ("3Y", 0.28))}
# Two strikes a pillar, read at the money by the basket's rule: the volatility moves along the smile with the
# forward, so with the curve.
SMILE = {f"swaption_EUR_EURIBOR6m_{e}_5Y_Absolute_{k}_Normal": v - 0.04 * (k - 0.03)
         for e, v in (("1Y", 0.0095), ("2Y", 0.0092), ("3Y", 0.0090)) for k in (0.02, 0.04)}

SOURCES = {
    # name: (volatilities, surfaces, cubes, calibration source, basket, the volatility quote checked)
    "normal ATM cube": (NORMAL_ATM, (), (cube_of(NORMAL_ATM, "Normal"),), {"Cube": {"market_index": "EURIBOR6m"}},
                        None, "swaption_EUR_EURIBOR6m_2Y_5Y_ATM_Normal"),
    "Black ATM caplets": (BLACK_CAPLETS, (surface_of(BLACK_CAPLETS, "Black"),), (),
                          {"Surface": {"market_index": "EURIBOR6m"}}, None,
                          "capletfloorlet_EUR_EURIBOR6m_6M_2Y_ATM_Straddle_Black"),
    "strike smile read at the money": (SMILE, (), (cube_of(SMILE, "Normal"),),
                                       {"Cube": {"market_index": "EURIBOR6m"}}, {"strike": "Atm"},
                                       "swaption_EUR_EURIBOR6m_2Y_5Y_Absolute_0.02_Normal"),
}


def central_difference(value_with, quote, h):
    return (value_with({quote: h}) - value_with({quote: -h})) / (2 * h)


@pytest.mark.parametrize("expiry, maturity", [("2027-01-29", "2032-01-29"), ("2027-07-29", "2032-07-29")],
                         ids=["2Y", "30M"])
@pytest.mark.parametrize("source", list(SOURCES))
def test_a_calibrated_swaptions_sensitivities_follow_the_recalibration(source, expiry, maturity):
    vols, surfaces, cubes, calibration, basket, vol_quote = SOURCES[source]
    pricers = [swaption_pricer("EURIBOR6m", hull_white(0.03, source=calibration, basket=basket))]
    swaption = M.EuropeanSwaption("SWPN", expiry, maturity, 0.029, 1_000_000, "EUR", "EURIBOR6m")

    def value_with(bumps):
        with two_curve_market(vols, pricers, surfaces, cubes, bumps) as ctx:
            return ctx.evaluate(M.Trade(swaption, trade_date=REFERENCE)).price

    with two_curve_market(vols, pricers, surfaces, cubes) as ctx:
        result = ctx.evaluate(M.Trade(swaption, trade_date=REFERENCE), ["Value", "Sensitivities"])
    ad = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    # Each curve quote moves the swaption directly and through every sigma recalibrated on the moved curve.
    for quote, h in (("DiscountFactor_EUR_EURIBOR6m_2Y", 1e-6), ("DiscountFactor_EUR_EURIBOR6m_5Y", 1e-6),
                     ("OIS_EUR_ESTR_5Y", 1e-6), (vol_quote, 1e-6 * vols[vol_quote])):
        bumped = central_difference(value_with, quote, h)
        assert ad.get(quote, 0.0) == pytest.approx(bumped, rel=1e-3, abs=1e-3), quote


ENGINES = {
    "TreeBased": {"TreeBased": {"time_grid": {"steps_per_year": 24}}},
    "BackwardFourierEvolution": {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24},
                                                              "fourier_grid": {"points": 1024}}},
}


@pytest.mark.parametrize("engine", list(ENGINES))
def test_a_callable_bonds_sensitivities_follow_the_recalibration(engine):
    # Calibrated on its discount curve (ESTR) to a EURIBOR 6M cube; callable at par from 3Y.
    vols = {f"swaption_EUR_EURIBOR6m_{e}_5Y_ATM_Normal": v
            for e, v in (("1Y", 0.0095), ("2Y", 0.0092), ("3Y", 0.0090), ("5Y", 0.0088))}
    model = hull_white(0.03, source={"Cube": {"market_index": "EURIBOR6m"}})
    pricers = [M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": ENGINES[engine],
                                                "models": [{"market_index": "ESTR", "model": model}]})]
    cubes = (cube_of(vols, "Normal"),)
    calls = [M.CallScheduleEntry.window("2028-01-31", "2034-01-31", 100.0)]
    bond = M.SteppedCouponBond("SCB", "2025-01-31", "2035-01-31", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.03)],
                               [1.0], calls)
    trade = M.Trade(bond, trade_date=REFERENCE, pricing_anchor=M.BondPricingAnchor.OAS(0.001))

    def value_with(bumps):
        with two_curve_market(vols, pricers, cubes=cubes, bumps=bumps) as ctx:
            return ctx.evaluate(trade).price

    with two_curve_market(vols, pricers, cubes=cubes) as ctx:
        result = ctx.evaluate(trade, ["Value", "Sensitivities"])
    ad = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    for quote, h in (("OIS_EUR_ESTR_2Y", 1e-6), ("OIS_EUR_ESTR_5Y", 1e-6),
                     ("swaption_EUR_EURIBOR6m_3Y_5Y_ATM_Normal", 1e-8)):
        bumped = central_difference(value_with, quote, h)
        assert ad.get(quote, 0.0) == pytest.approx(bumped, rel=1e-3), quote


# A 30-year bond callable once at par after ten years, at the sigmas the calibration tries and beyond: the tree
# gives a sound number (the straight bond less the issuer's call, a receiver swaption on the bond's last 20
# years in closed form), the Fourier evolution a clear error.
EXTREME = [(engine, alpha, sigma) for engine in ENGINES for alpha in (0.001, 0.03) for sigma in (2.0, 5.0)]


@pytest.mark.parametrize("engine, alpha, sigma", EXTREME, ids=[f"{e}-a{a}-s{s}" for e, a, s in EXTREME])
def test_callable_engines_at_an_extreme_sigma_give_a_sound_number_or_a_clear_error(engine, alpha, sigma):
    curve = annual_discount_factors("ESTR", 40)
    model = hull_white(alpha, sigma=sigma)
    pricers = [M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": ENGINES[engine],
                                                "models": [{"market_index": "ESTR", "model": model}]}),
               swaption_pricer("ESTR", model)]
    ctx = M.PricingContext(store(REFERENCE, curve), [M.CurveConfiguration("ESTR", list(curve))],
                           pricer_configurations=pricers, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    terms = dict(payment_frequency="Annual", coupon_day_counter="Thirty360")
    callable_bond = M.SteppedCouponBond("SCB", "2025-01-29", "2055-01-29", 1_000_000.0, "EUR",
                                        [M.FixedRateCoupon(0.03)], [1.0],
                                        [M.CallScheduleEntry("2035-01-29", 100.0)], **terms)
    straight = M.FixedRateBond("FRB", "2025-01-29", "2055-01-29", 1_000_000.0, 0.03, "EUR",
                               day_counter="Thirty360", rate_frequency="Annual", payment_frequency="Annual")
    call = M.EuropeanSwaption("CALL", "2035-01-29", "2055-01-29", 0.03, 1_000_000, "EUR", "ESTR",
                              swaption_type="Receiver", day_counter="Thirty360")
    with ctx:
        if engine == "BackwardFourierEvolution":
            with pytest.raises(M.MarivelValueError, match=f"Backward Fourier evolution (cannot hold the Hull-White "
                                                          f"state on|on) its grid .* at sigma {sigma:g} and mean "
                                                          f"reversion {alpha:g}"):
                ctx.evaluate(M.Trade(callable_bond, trade_date=REFERENCE,
                                     pricing_anchor=M.BondPricingAnchor.OAS(0.0)))
            return
        value = ctx.evaluate(M.Trade(callable_bond, trade_date=REFERENCE,
                                     pricing_anchor=M.BondPricingAnchor.OAS(0.0))).price
        bond_value = ctx.evaluate(M.Trade(straight, trade_date=REFERENCE,
                                          pricing_anchor=M.BondPricingAnchor.z_spread(0.0))).price
        option = ctx.evaluate(M.Trade(call, trade_date=REFERENCE)).price
    assert 0.0 < value < bond_value
    assert value == pytest.approx(bond_value - option, rel=0.03)
