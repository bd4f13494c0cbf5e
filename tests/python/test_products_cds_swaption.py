"""CreditDefaultSwap and EuropeanSwaption: defaults, dict forms, check order and valuation."""
import datetime
import math
import re

import numpy as np
import pytest

import marivel as M
import fx_credit_market as mk

CDS = dict(identifier="CDS", start_date="2025-01-29", maturity_date="2030-01-29", spread=0.01, currency="USD",
           credit_index={"Credit": "ACME"}, discount_index="SOFR")
SWPN = dict(identifier="SWPN", expiry_date="2026-01-29", maturity_date="2031-01-29", strike=0.03,
            notional=1_000_000.0, currency="USD", market_index="SOFR")
NOT_SWAPTION = "swaption requires finite strike, non-negative finite notional, and maturity after expiry"


# ---- CreditDefaultSwap: construction and dict form ----------------------------------------------------------

def test_cds_defaults_and_dict_form():
    c = M.CreditDefaultSwap(**CDS)
    assert c.recovery == 0.4 and c.premium_frequency is M.Frequency.Quarterly
    assert c.day_counter is M.DayCounter.Actual360 and c.credit_index == M.MarketIndex.credit("ACME")
    d = c.to_dict()
    assert list(d) == ["credit_index", "currency", "day_counter", "discount_index", "identifier", "maturity_date",
                       "premium_frequency", "recovery", "spread", "start_date"]
    assert d == {"credit_index": {"Credit": "ACME"}, "currency": "USD", "day_counter": "Actual360",
                 "discount_index": "SOFR", "identifier": "CDS", "maturity_date": "2030-01-29",
                 "premium_frequency": "Quarterly", "recovery": 0.4, "spread": 0.01, "start_date": "2025-01-29"}
    again = M.CreditDefaultSwap.from_dict(d)
    assert type(again) is M.CreditDefaultSwap and again.to_dict() == d
    assert M.CreditDefaultSwap.recovery.__doc__ == \
        "Read-only contractual `recovery` input. Collections are returned as copies."
    assert "contractual" not in (M.CreditDefaultSwap.identifier.__doc__ or "")


@pytest.mark.parametrize("given, name", [
    ({"Credit": "ACME"}, "ACME"),
    (M.MarketIndex.credit("ACME"), "ACME"),
    ("SOFR", "SOFR"),
    ({"Equity": "ACME"}, "EQ:ACME"),
    ({"Collateral": ["USD", "EUR"]}, "COLL:USD/EUR"),
])
def test_cds_credit_index_is_normalised(given, name):
    c = M.CreditDefaultSwap(**{**CDS, "credit_index": given})
    assert c.credit_index == M.MarketIndex.credit(name)
    assert c.to_dict()["credit_index"] == {"Credit": name}


@pytest.mark.parametrize("kw, exc, text", [
    ({"recovery": None}, M.MarivelTypeError, "recovery"),
    ({"recovery": "x", "start_date": 3}, M.MarivelTypeError, "recovery"),
    ({"spread": None}, M.MarivelTypeError, "spread"),
    ({"credit_index": 3}, M.MarivelTypeError, "MarketIndex, string, or native tagged dict"),
    ({"credit_index": 3, "currency": 3}, M.MarivelTypeError, "MarketIndex"),
    ({"discount_index": 3, "currency": 3}, M.MarivelTypeError, "MarketIndex"),
    ({"currency": 3, "start_date": 3}, M.MarivelTypeError, "currency enum or string"),
    ({"premium_frequency": 3}, M.MarivelTypeError, "frequency enum or string"),
])
def test_cds_construction_errors(kw, exc, text):
    with pytest.raises(exc, match=text) as info:
        M.CreditDefaultSwap(**{**CDS, **kw})
    assert info.value.operation == "CreditDefaultSwap"


def test_cds_unreadable_credit_index_names_the_argument():
    # The extractor's own word for the value is "market_index"; the refusal names the argument given it.
    with pytest.raises(M.MarivelError) as info:
        M.CreditDefaultSwap(**{**CDS, "credit_index": 3})
    assert "argument 'credit_index'" in str(info.value) and info.value.path == "credit_index"
    assert "MarketIndex" in str(info.value)


def test_cds_terms_checked_only_at_valuation_are_kept():
    c = M.CreditDefaultSwap(**{**CDS, "maturity_date": CDS["start_date"], "recovery": 1.0, "spread": math.nan})
    assert c.recovery == 1.0 and math.isnan(c.to_dict()["spread"])


# ---- EuropeanSwaption: construction and dict form -----------------------------------------------------------

def test_swaption_defaults_and_dict_form():
    s = M.EuropeanSwaption(**SWPN)
    d = s.to_dict()
    assert list(d) == ["calendar", "compounding", "currency", "day_counter", "expiry_date", "fixed_leg_frequency",
                       "floating_leg_frequency", "identifier", "market_index", "maturity_date", "notional",
                       "rate_frequency", "strike", "swaption_type"]
    assert d == {"calendar": None, "compounding": "Simple", "currency": "USD", "day_counter": "Actual360",
                 "expiry_date": "2026-01-29", "fixed_leg_frequency": "Annual", "floating_leg_frequency": "Quarterly",
                 "identifier": "SWPN", "market_index": "SOFR", "maturity_date": "2031-01-29",
                 "notional": 1_000_000.0, "rate_frequency": "Annual", "strike": 0.03, "swaption_type": "Payer"}
    assert s.swaption_type is M.SwaptionType.Payer and s.calendar is None
    assert s.floating_leg_frequency is M.Frequency.Quarterly
    assert M.EuropeanSwaption.calendar.__doc__ == \
        "Read-only contractual `calendar` input. Collections are returned as copies."
    assert "contractual" not in (M.EuropeanSwaption.swaption_type.__doc__ or "")


def test_swaption_all_terms_round_trip():
    s = M.EuropeanSwaption(**SWPN, swaption_type="receiver", day_counter="Actual365", compounding="Compounded",
                           rate_frequency="Semiannual", fixed_leg_frequency="Semiannual",
                           floating_leg_frequency="Semiannual", calendar="TARGET")
    assert s.swaption_type is M.SwaptionType.Receiver and s.to_dict()["swaption_type"] == "Receiver"
    assert isinstance(s.calendar, M.Calendar) and s.to_dict()["calendar"] == "TARGET"
    again = M.EuropeanSwaption.from_dict(s.to_dict())
    assert again.to_dict() == s.to_dict()

    class Mine(M.EuropeanSwaption):
        pass
    assert type(Mine.from_dict(s.to_dict())) is Mine


@pytest.mark.parametrize("kw", [
    {"notional": 0.0}, {"notional": -0.0}, {"strike": -0.01},
    {"expiry_date": "2031-01-28"},
])
def test_swaption_accepted_edges(kw):
    s = M.EuropeanSwaption(**{**SWPN, **kw})
    for key, value in kw.items():
        assert s.to_dict()[key] == value
    assert math.copysign(1.0, s.notional) == math.copysign(1.0, kw.get("notional", 1.0))


@pytest.mark.parametrize("kw, exc, text", [
    ({"notional": -1.0}, M.MarivelValueError, NOT_SWAPTION),
    ({"notional": -1e-300}, M.MarivelValueError, NOT_SWAPTION),
    ({"notional": math.nan}, M.MarivelValueError, NOT_SWAPTION),
    ({"notional": math.inf}, M.MarivelValueError, NOT_SWAPTION),
    ({"strike": math.nan}, M.MarivelValueError, NOT_SWAPTION),
    ({"strike": -math.inf}, M.MarivelValueError, NOT_SWAPTION),
    ({"expiry_date": "2031-01-29"}, M.MarivelValueError, NOT_SWAPTION),
    ({"expiry_date": "2032-01-29"}, M.MarivelValueError, NOT_SWAPTION),
    # the value check precedes the currency conversion
    ({"strike": math.nan, "currency": "XXXX"}, M.MarivelValueError, NOT_SWAPTION),
    # argument extraction precedes the dates
    ({"expiry_date": "not a date", "strike": "x"}, M.MarivelTypeError, "strike"),
    ({"identifier": None}, M.MarivelTypeError, "identifier"),
    ({"swaption_type": "Straddle"}, M.MarivelValueError, "SwaptionType|swaption"),
    ({"market_index": 3}, M.MarivelTypeError, "MarketIndex, string, or native tagged dict"),
])
def test_swaption_construction_errors(kw, exc, text):
    with pytest.raises(exc, match=text) as info:
        M.EuropeanSwaption(**{**SWPN, **kw})
    assert info.value.operation == "EuropeanSwaption"


# ---- valuation on the small market ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def ctx():
    return mk.context(pricer_configurations=[mk.swaption_configuration()])


def value(ctx, instrument, **kw):
    with ctx:
        return ctx.evaluate(mk.trade(instrument, **kw)).price


def test_cds_value_amount_side_and_subclass(ctx):
    c = M.CreditDefaultSwap(**CDS)
    unit = value(ctx, c)
    assert math.isfinite(unit) and unit != 0.0
    assert value(ctx, c, notional=1e7) == pytest.approx(1e7 * unit, rel=1e-12)
    assert value(ctx, c, side="PayShort") == pytest.approx(-unit, rel=1e-12)

    class Mine(M.CreditDefaultSwap):
        pass
    assert value(ctx, Mine(**CDS)) == unit
    # a credit index given as another kind is priced on the credit curve of its text form
    with pytest.raises(M.MarivelError, match="No credit curve configuration for CREDIT:SOFR"):
        value(ctx, M.CreditDefaultSwap(**{**CDS, "credit_index": "SOFR"}))


def test_cds_at_the_quoted_par_spread_is_worth_nothing(ctx):
    # the 5Y quote the credit curve was bootstrapped from, with the curve's recovery
    par = M.CreditDefaultSwap(**{**CDS, "spread": mk.CDS_SPREADS["5Y"]})
    with ctx:
        r = ctx.evaluate(mk.trade(par, notional=1e7), [M.Request.Value, "FairRate(0)"])
    assert abs(r.price) < 1e-4 and r.fair_rate == pytest.approx(mk.CDS_SPREADS["5Y"], rel=1e-9)
    # a lower recovery raises the fair spread
    with ctx:
        low = ctx.evaluate(mk.trade(M.CreditDefaultSwap(**{**CDS, "recovery": 0.2})), ["FairRate(0)"]).fair_rate
    assert low > r.fair_rate


# Quarterly premium dates stepped back from each quoted maturity that fall on weekends and on the discount index's
# holidays, and reference dates that are a Saturday or a holiday themselves (the swaps then start accruing on the
# next business day). Three curves: SOFR's calendar, TARGET's, and the weekends alone of a collateral index.
CDS_TENORS = {"6M": 0.004, "1Y": 0.005, "2Y": 0.007, "3Y": 0.009, "5Y": 0.012, "7Y": 0.014, "10Y": 0.016}
DF_TENORS = {"1Y": 0.96, "2Y": 0.925, "5Y": 0.83, "10Y": 0.68, "15Y": 0.55}
CDS_DISCOUNT = {"SOFR": ("USD", "SOFR", M.Calendar.UnitedStates()), "ESTR": ("EUR", "ESTR", M.Calendar.TARGET),
                "Collateral(EUR/USD)": ("EUR", {"Collateral": ["EUR", "USD"]}, M.Calendar.WeekendsOnly)}
ROLLING_CDS_DATES = [
    ("SOFR", ("USD", "SOFR"), "2025-02-26"),  # Memorial Day 2025-05-26, Thanksgiving 2026-11-26, 3Y on a Saturday
    ("SOFR", ("USD", "SOFR"), "2025-03-25"),  # Christmas each year
    ("SOFR", ("USD", "SOFR"), "2025-01-04"),  # a Saturday; Independence Day each year
    ("SOFR", ("USD", "SOFR"), "2025-05-26"),  # Memorial Day itself
    ("ESTR", ("EUR", "ESTR"), "2025-05-01"),  # Labour Day on TARGET, itself and each year
    ("Collateral(EUR/USD)", ("USD", "SOFR"), "2025-03-22"),  # a Saturday, weekends alone
]
STRIP_TOLERANCE = 1e-12  # the strip solves each quote's swap to this value per unit notional


def rolling_cds_market(name, csa, reference):
    currency, index, _ = CDS_DISCOUNT[name]
    rows, curves = [], []
    for curve in dict.fromkeys([name, csa[1]]):
        ids = [f"DiscountFactor_{CDS_DISCOUNT[curve][0]}_{curve}_{t}" for t in DF_TENORS]
        rows += [{"identifier": i, "mid": v} for i, v in zip(ids, DF_TENORS.values())]
        curves.append(M.CurveConfiguration(CDS_DISCOUNT[curve][1], ids))
    cds_ids = [f"cds_ACME_{currency}_{t}" for t in CDS_TENORS]
    rows += [{"identifier": i, "mid": v} for i, v in zip(cds_ids, CDS_TENORS.values())]
    credit = M.CreditCurveConfiguration.from_dict({"market_index": {"Credit": "ACME"}, "currency": currency,
                                                   "discount_index": index, "recovery": 0.4, "quotes": cds_ids})
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": reference, "quotes": rows}), curves,
                            credit_curves=[credit], fx=M.FxStore.from_dict([{"base": "EUR", "quote": "USD",
                                                                            "rate": 1.1}]),
                            csa_policy=M.SingleCurveCSADiscountPolicy(*csa))


@pytest.mark.parametrize("name, csa, reference", ROLLING_CDS_DATES, ids=[f"{n} {r}" for n, _, r in ROLLING_CDS_DATES])
def test_cds_at_every_quoted_spread_is_worth_nothing_where_premium_dates_roll(name, csa, reference):
    currency, index, calendar = CDS_DISCOUNT[name]
    start = M.Date.parse(reference)
    rolled = {"weekend": False, "holiday": False}
    rows = []
    with rolling_cds_market(name, csa, reference) as ctx:
        fx = 1.1 if currency != csa[0] else 1.0
        for tenor, spread in CDS_TENORS.items():
            maturity = start.add_period(M.Period.parse(tenor))
            for months in range(0, 121, 3):  # the premium dates as they fall
                d = maturity.add_period(M.Period.parse(f"-{months}M"))
                if str(d) <= reference:
                    break
                weekend = d.weekday() in ("Saturday", "Sunday")
                rolled["weekend"] |= weekend
                rolled["holiday"] |= not weekend and not calendar.is_business_day(d)
            cds = M.CreditDefaultSwap("CDS", reference, str(maturity), spread, currency, {"Credit": "ACME"}, index)
            r = ctx.evaluate(M.Trade(cds, trade_date=reference, notional=1e7), ["Value", "FairRate(0)"])
            rows.append((tenor, r.price / fx, r.fair_rate, spread))
    assert rolled == {"weekend": True, "holiday": name != "Collateral(EUR/USD)"}
    for tenor, price, fair_rate, spread in rows:
        assert abs(price) < 2 * 1e7 * STRIP_TOLERANCE, tenor  # the strip's tolerance and rounding: 2e-5 per 1e7
        assert fair_rate == pytest.approx(spread, rel=1e-9), tenor


# Quote sets short and long (to 30 years, one with a zero spread whose interval keeps the floor hazard), stripped
# under each interpolation of the survival curve from a Wednesday and from a Saturday.
CREDIT_QUOTE_SETS = {
    "1Y-5Y": {"1Y": 0.008, "3Y": 0.010, "5Y": 0.012},
    "10Y-30Y": {"10Y": 0.015, "30Y": 0.016},
    "6M-30Y": {"6M": 0.004, "2Y": 0.0, "3Y": 0.009, "7Y": 0.014, "10Y": 0.016, "20Y": 0.017, "30Y": 0.0165},
}
CREDIT_USD = {f"DiscountFactor_USD_SOFR_{t}": v for t, v in {"1Y": 0.96, "2Y": 0.925, "5Y": 0.83, "10Y": 0.68,
                                                             "30Y": 0.35}.items()}
INTERPOLATORS = ["LogLinear", "Linear", "CubicSpline"]


def credit_market(spreads, interpolator, reference="2025-01-29", bumped=None, h=0.0):
    cds_quotes = {f"cds_ACME_USD_{t}": s for t, s in spreads.items()}
    quotes = {k: v + (h if k == bumped else 0.0) for k, v in {**CREDIT_USD, **cds_quotes}.items()}
    credit = M.CreditCurveConfiguration.from_dict({"market_index": {"Credit": "ACME"}, "currency": "USD",
                                                   "discount_index": "SOFR", "recovery": 0.4,
                                                   "interpolator": interpolator, "quotes": list(cds_quotes)})
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": reference, "quotes": [
        {"identifier": k, "mid": v} for k, v in quotes.items()]}), [M.CurveConfiguration("SOFR", list(CREDIT_USD))],
        credit_curves=[credit], csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))


@pytest.mark.parametrize("interpolator", INTERPOLATORS)
@pytest.mark.parametrize("quote_set", list(CREDIT_QUOTE_SETS))
@pytest.mark.parametrize("reference", ["2025-01-29", "2025-03-22"])
def test_each_quote_is_at_par_under_every_interpolation_of_the_survival_curve(interpolator, quote_set, reference):
    # Each quote's swap traded on its terms, valued as a CreditDefaultSwap on the stripped curve, is worth
    # nothing at its quoted spread and has it as its fair spread.
    rows = []
    with credit_market(CREDIT_QUOTE_SETS[quote_set], interpolator, reference) as ctx:
        for tenor, spread in CREDIT_QUOTE_SETS[quote_set].items():
            if spread <= 0.0:
                continue  # not solved for: its interval keeps the floor hazard
            maturity = M.Date.parse(reference).add_period(M.Period.parse(tenor))
            cds = M.CreditDefaultSwap("CDS", reference, str(maturity), spread, "USD", {"Credit": "ACME"}, "SOFR")
            r = ctx.evaluate(M.Trade(cds, trade_date=reference, notional=1e7), ["Value", "FairRate(0)"])
            rows.append((tenor, r.price, r.fair_rate, spread))
    for tenor, price, fair_rate, spread in rows:
        assert abs(price) < 2 * 1e7 * STRIP_TOLERANCE, (tenor, price)
        assert fair_rate == pytest.approx(spread, rel=1e-9), tenor


@pytest.mark.parametrize("interpolator", INTERPOLATORS)
def test_cds_sensitivities_to_credit_and_discount_quotes_are_central_bumps_under_every_interpolation(interpolator):
    # Swaps maturing between pillars and past the last, on the 6M-30Y curve: each quote's row is the value's
    # central difference under a bump of that quote alone, the curve stripped again.
    spreads = CREDIT_QUOTE_SETS["6M-30Y"]
    swaps = [M.CreditDefaultSwap(f"C{m[:4]}", "2025-01-29", m, 0.012, "USD", {"Credit": "ACME"}, "SOFR")
             for m in ("2029-07-15", "2041-05-20", "2058-01-29")]

    def values(bumped=None, h=0.0):
        with credit_market(spreads, interpolator, bumped=bumped, h=h) as ctx:
            return [ctx.evaluate(M.Trade(c, trade_date="2025-01-29", notional=1e6)).price for c in swaps]

    with credit_market(spreads, interpolator) as ctx:
        rows = [dict(zip(r.sensitivities.pillar, r.sensitivities.value)) for r in
                (ctx.evaluate(M.Trade(c, trade_date="2025-01-29", notional=1e6), ["Sensitivities"]) for c in swaps)]
    # The zero spread is left unbumped: a spread just above it is solved for, and needs a negative hazard rate.
    quotes = list(CREDIT_USD) + [f"cds_ACME_USD_{t}" for t, s in spreads.items() if s > 0.0]
    # The LogLinear strip's bisection stops within 1e-12 of zero per unit, which leaves its bumps noisier than the
    # survival strip's Newton solution; the bump of 1e-4 keeps that noise and the curvature near 1e-5.
    h, rel = 1e-4, (5e-5 if interpolator == "LogLinear" else 2e-6)
    for quote in quotes:
        up, down = values(quote, h), values(quote, -h)
        for swap, row, u, d in zip(swaps, rows, up, down):
            bumped = (u - d) / (2 * h)
            assert row.get(quote, 0.0) == pytest.approx(bumped, rel=rel, abs=1e-3), (swap.identifier, quote)


@pytest.mark.parametrize("kw, text", [
    ({"maturity_date": CDS["start_date"]}, "CDS maturity date must be after start date"),
    ({"maturity_date": "2024-01-29"}, "CDS maturity date must be after start date"),
    ({"recovery": 1.0}, "CDS recovery must be in [0, 1), got 1"),
    ({"recovery": -0.25}, "CDS recovery must be in [0, 1), got -0.25"),
    ({"recovery": math.nan}, "CDS recovery must be in [0, 1), got NaN"),
])
def test_cds_terms_refused_at_evaluation(ctx, kw, text):
    with pytest.raises(M.MarivelValueError) as info:
        value(ctx, M.CreditDefaultSwap(**{**CDS, **kw}))
    assert text in str(info.value) and info.value.code == "invalid_value"


def test_cds_zero_recovery_is_accepted(ctx):
    assert math.isfinite(value(ctx, M.CreditDefaultSwap(**{**CDS, "recovery": 0.0})))


def test_swaption_notional_from_trade_or_own(ctx):
    s = M.EuropeanSwaption(**SWPN)
    own = value(ctx, s)
    assert own > 0
    assert value(ctx, s, notional=2_000_000.0) == pytest.approx(2 * own, rel=1e-12)
    half = M.EuropeanSwaption(**{**SWPN, "notional": 500_000.0})
    assert value(ctx, half) == pytest.approx(own / 2, rel=1e-12)
    assert value(ctx, half, notional=1_000_000.0) == pytest.approx(own, rel=1e-12)
    assert value(ctx, M.EuropeanSwaption(**{**SWPN, "notional": 0.0})) == 0.0

    class Mine(M.EuropeanSwaption):
        pass
    assert value(ctx, Mine(**SWPN)) == own


def test_swaption_parity_with_the_underlying_swap(ctx):
    # payer - receiver is the forward-starting payer swap, valued by the swap's own pricer
    payer = value(ctx, M.EuropeanSwaption(**SWPN))
    receiver = value(ctx, M.EuropeanSwaption(**SWPN, swaption_type="Receiver"))
    swap = M.Swap("U", SWPN["expiry_date"], SWPN["maturity_date"], SWPN["notional"], SWPN["strike"], "USD", "SOFR",
                  day_counter="Actual360", compounding="Simple", rate_frequency="Annual",
                  fixed_leg_frequency="Annual", floating_leg_frequency="Quarterly")
    assert payer > 0 and receiver > 0
    assert payer - receiver == pytest.approx(value(ctx, swap, side="PayShort"), rel=1e-9)


def test_swaption_calibrates_to_an_atm_cube_under_the_default_policy():
    # ATM quotes sit at offset 0 from the forward: each calibration swaption reads its own quote, so the default
    # Reject policy finds it and the value is that of a cube that extrapolates flat (which reads the same nodes).
    vols = {f"swaption_USD_SOFR_{e}_5Y_ATM_Normal": v for e, v in (("1Y", 0.006), ("2Y", 0.009), ("3Y", 0.012))}
    calibrated = {"HullWhite": {"alpha": 0.03, "parameter_source": {
        "Calibrated": {"source": {"Cube": {"market_index": "SOFR"}}}}}}
    prices = {}
    for policy in ("Reject", "Flat"):
        ctx = M.PricingContext(
            M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": mk.quote_rows() + [
                {"identifier": k, "mid": v} for k, v in vols.items()]}),
            [M.CurveConfiguration("SOFR", mk.SOFR_IDS)],
            volatility_cubes=[M.VolatilityCubeConfiguration.from_dict(
                {"market_index": "SOFR", "quotes": list(vols), "volatility_type": "Normal",
                 "extrapolation_policy": policy})],
            pricer_configurations=[mk.swaption_configuration(model=calibrated)],
            csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
        with ctx:
            result = ctx.evaluate(mk.trade(M.EuropeanSwaption(**SWPN)), ["Value", "Sensitivities"])
        prices[policy] = result.price
        vega = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
        assert vega["swaption_USD_SOFR_1Y_5Y_ATM_Normal"] > 0
    assert prices["Reject"] > 0 and prices["Reject"] == prices["Flat"]


def test_swaption_on_a_zero_coupon_fixed_leg_pays_the_strike_compounded(ctx):
    # One fixed payment N ((1 + K)^tau - 1) at the end: payer - receiver is N (P(expiry) - (1 + K)^tau P(end)),
    # the forward-starting swap on the same Once leg.
    terms = dict(day_counter="Actual360", compounding="Compounded", rate_frequency="Annual", fixed_leg_frequency="Once")
    payer = value(ctx, M.EuropeanSwaption(**SWPN, **terms))
    receiver = value(ctx, M.EuropeanSwaption(**SWPN, **terms, swaption_type="Receiver"))
    swap = M.Swap("U", SWPN["expiry_date"], SWPN["maturity_date"], SWPN["notional"], SWPN["strike"], "USD", "SOFR",
                  floating_leg_frequency="Once", **terms)
    with ctx:
        curve = ctx.curve("SOFR")
        start, end = (curve.discount_factor(SWPN[d]) for d in ("expiry_date", "maturity_date"))
    tau = (M.Date.parse(SWPN["maturity_date"]) - M.Date.parse(SWPN["expiry_date"])) / 360
    by_hand = SWPN["notional"] * (start - (1 + SWPN["strike"]) ** tau * end)
    assert payer > 0 and receiver > 0
    assert payer - receiver == pytest.approx(by_hand, rel=1e-9)
    assert value(ctx, swap, side="PayShort") == pytest.approx(by_hand, rel=1e-9)


@pytest.mark.parametrize("configurations, text", [
    ([], "EuropeanSwaption requires a pricer configuration"),
    ([mk.swaption_configuration(index="ESTR")], "EuropeanSwaption requires a HullWhite model for SOFR"),
])
def test_swaption_pricer_configuration_errors(configurations, text):
    ctx = mk.context(pricer_configurations=configurations)
    with pytest.raises(M.MarivelValueError, match=text) as info:
        value(ctx, M.EuropeanSwaption(**SWPN))
    assert info.value.code == "invalid_value"


def test_swaption_configuration_is_looked_up_before_the_bridge():
    odd = M.EuropeanSwaption(**{**SWPN, "market_index": {"Equity": "ACME"}})
    with pytest.raises(M.MarivelValueError, match="EuropeanSwaption requires a pricer configuration"):
        value(mk.context(), odd)
    configured = mk.context(pricer_configurations=[mk.swaption_configuration(index={"Equity": "ACME"})])
    with pytest.raises(M.MarivelError, match="Index is not rate index"):
        value(configured, odd)


def test_portfolio_members_go_through_the_same_rows(ctx):
    fwd = M.FxForward("FWD", "2026-01-29", "EUR", "USD", forward_price=1.1)
    trades = [mk.trade(M.CreditDefaultSwap(**CDS), notional=1e6), mk.trade(M.EuropeanSwaption(**SWPN)),
              mk.trade(fwd, notional=1e6)]
    with ctx:
        total = ctx.evaluate(M.Portfolio("BOOK", trades)).price
        parts = [ctx.evaluate(t).price for t in trades]
    assert total == pytest.approx(sum(parts), rel=1e-12)


# ---- Hull-White swaptions on two curves and at fixed rates at or below zero ---------------------------------
# Each model is checked against an integral over its Gaussian state written here: at expiry T every curve's bond
# is P(t) / P(T) exp(-B x - B^2 s^2 / 2) with one x = s z shared by the curves, z standard normal under the
# discount curve's T-forward measure.

HW_REFERENCE = datetime.date(2025, 6, 4)


def hw_days(date):
    return (date - HW_REFERENCE).days / 360.0  # the curves' Actual/360 clock


def rate_curve(index, rate, years):
    """Discount factors at every year to `years`, for a zero rate given as a function of the time."""
    return {f"DiscountFactor_EUR_{index}_{y}Y": math.exp(-rate(y) * y) for y in range(1, years + 1)}


def hw_context(curves, discount, alpha, sigma):
    quotes = {k: v for q in curves.values() for k, v in q.items()}
    store = M.QuoteStore.from_dict({"reference_date": str(HW_REFERENCE),
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    pricer = M.PricerConfiguration.from_dict({
        "instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
        "models": [{"market_index": "EURIBOR6m", "model": {"HullWhite": {
            "alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}}]})
    return M.PricingContext(store, [M.CurveConfiguration(i, list(q)) for i, q in curves.items()],
                            pricer_configurations=[pricer], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", discount))


def hw_value(ctx, instrument, requests=("Value",), side="LongReceive"):
    return ctx.evaluate(M.Trade(instrument, trade_date=str(HW_REFERENCE), side=side), list(requests))


def underlying_swap(expiry, maturity, strike):
    """The receive-fixed swap with the swaption's leg terms."""
    return M.Swap("U", str(expiry), str(maturity), 1.0, strike, "EUR", "EURIBOR6m", day_counter="Actual360",
                  compounding="Simple", rate_frequency="Annual", fixed_leg_frequency="Annual",
                  floating_leg_frequency="Quarterly")


def positive_part_integral(terms):
    """The integral over z of max(sum_j C_j exp(-V_j z - Q_j) phi(z), 0) for terms (C, V, Q), each term written
    as C exp(V^2 / 2 - Q) phi(z + V); cut at the roots found on a fine grid, Gauss-Legendre between them."""
    c, v, q = (np.array(x, dtype=float) for x in zip(*terms))
    w = c * np.exp(0.5 * v * v - q)

    def h(z):
        z = np.atleast_1d(np.asarray(z, dtype=float))
        return (w[None, :] * np.exp(-0.5 * (z[:, None] + v[None, :]) ** 2)).sum(axis=1) / math.sqrt(2 * math.pi)

    lo, hi = -v.max() - 12.0, -v.min() + 12.0
    grid = np.linspace(lo, hi, int((hi - lo) / 0.01) + 2)
    signs = np.sign(h(grid))
    # Every root bisected at once: in the far tails the sum changes sign on rounding hundreds of times.
    changes = np.nonzero(signs[:-1] != signs[1:])[0]
    a, b, side = grid[changes], grid[changes + 1], signs[changes]
    for _ in range(60 if len(changes) else 0):
        m = 0.5 * (a + b)
        same = np.sign(h(m)) == side
        a, b = np.where(same, m, a), np.where(same, b, m)
    cuts = [lo, *(0.5 * (a + b)), hi]
    x, wx = np.polynomial.legendre.leggauss(20)
    pieces = []
    for a, b in zip(cuts[:-1], cuts[1:]):
        n = max(1, math.ceil((b - a) / 0.05))
        edges = np.linspace(a, b, n + 1)
        pieces.append(((edges[:-1] + edges[1:]) / 2, (edges[1:] - edges[:-1]) / 2))
    # The integrand at every piece's nodes in a few calls (slices bound the memory), then summed piece by piece.
    nodes = np.concatenate([(mid[:, None] + half[:, None] * x[None, :]).ravel() for mid, half in pieces])
    values = np.concatenate([h(nodes[i:i + 4096]) for i in range(0, len(nodes), 4096)])
    total, at = 0.0, 0
    for mid, half in pieces:
        block = values[at:at + len(mid) * len(x)].reshape(len(mid), -1)
        at += block.size
        total += float((np.maximum(block, 0.0) * wx[None, :] * half[:, None]).sum())
    return total


def swaption_by_integral(ctx, discount, alpha, sigma, expiry, maturity, strike, payer=True, exercise=None):
    """The swaption per unit notional from the swap's own coupons: fixed cash K tau at its payment, each floating
    coupon r (P_proj(T, s) / P_proj(T, e) - 1) at e, r its year fraction over the index's. The option is
    exercised at T, the expiry unless `exercise` says another day; the swap is that of the expiry's terms. An
    alpha of 0 gives the limit: B(T, t) = t - T and the state's variance sigma^2 T."""
    pd, pp = ctx.curve(discount).discount_factor, ctx.curve("EURIBOR6m").discount_factor
    exercise = exercise or expiry
    t = hw_days(exercise)
    s = sigma * math.sqrt(t if alpha == 0 else (1 - math.exp(-2 * alpha * t)) / (2 * alpha))

    def v(date):
        if alpha == 0:
            return s * (hw_days(date) - t)
        return s * (1 - math.exp(-alpha * (hw_days(date) - t))) / alpha

    coupons = hw_value(ctx, underlying_swap(expiry, maturity, strike), ["Cashflows"]).coupons
    sign = 1.0 if payer else -1.0
    terms = []
    for c in coupons.itertuples():
        pay = datetime.date.fromisoformat(str(c.payment_date)[:10])
        if c.type == "FixedRateCoupon":
            terms.append((-sign * c.amount * pd(str(pay)) / pd(str(exercise)), v(pay), v(pay) ** 2 / 2))
        elif c.type == "FloatingRateCoupon":
            start = datetime.date.fromisoformat(str(c.accrual_start)[:10])
            end = datetime.date.fromisoformat(str(c.accrual_end)[:10])
            assert end == pay
            growth = pp(str(start)) / pp(str(end))
            r = c.accrual_period / ((end - start).days / 360.0)  # the index counts Actual/360
            assert -c.amount == pytest.approx(r * (growth - 1.0), rel=1e-12, abs=1e-15)
            vs, ve, vp = v(start), v(end), v(pay)
            terms.append((sign * r * growth * pd(str(pay)) / pd(str(exercise)), vs - ve + vp,
                          (vs * vs - ve * ve + vp * vp) / 2))
            terms.append((-sign * r * pd(str(pay)) / pd(str(exercise)), vp, vp * vp / 2))
    return pd(str(exercise)) * positive_part_integral(terms)


# ESTR discounts, EURIBOR 6M projects 30-45 basis points above it, both sloped.
TWO_CURVES = {"ESTR": rate_curve("ESTR", lambda t: 0.021 + 0.0004 * t, 31),
              "EURIBOR6m": rate_curve("EURIBOR6m", lambda t: 0.0245 + 0.0005 * t, 31)}
TWO_CURVE_TERMS = [(datetime.date(2030, 6, 4), datetime.date(2040, 6, 4)),
                   (datetime.date(2045, 6, 5), datetime.date(2055, 6, 7))]


# 1e-7: the closed form's B(T, t) over the nearer coupons takes its series in a t (a t < 1e-6), the state's variance
# its direct form; the integral takes both direct, which lose under 1e-10 there.
@pytest.mark.parametrize("alpha", [1e-7, 0.001, 0.03, 0.2])
def test_two_curve_swaptions_keep_parity_with_the_swap_and_match_the_integral(alpha):
    ctx = hw_context(TWO_CURVES, "ESTR", alpha, 0.01)
    rows = []
    with ctx:
        for expiry, maturity in TWO_CURVE_TERMS:
            for strike in (0.02, 0.035, 0.05):
                swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), strike, 1.0, "EUR", "EURIBOR6m")
                payer = hw_value(ctx, swaption).price
                receiver = hw_value(ctx, M.EuropeanSwaption(**{**swaption.to_dict(),
                                                               "swaption_type": "Receiver"})).price
                swap = hw_value(ctx, underlying_swap(expiry, maturity, strike)).price
                exact = swaption_by_integral(ctx, "ESTR", alpha, 0.01, expiry, maturity, strike)
                rows.append((expiry.year, strike, payer, receiver, swap, exact))
    for year, strike, payer, receiver, swap, exact in rows:
        case = f"{year} {strike}"
        assert payer - receiver == pytest.approx(-swap, abs=1e-8), case
        assert payer == pytest.approx(exact, rel=1e-7, abs=1e-12), case
        assert payer > max(-swap, 0.0) and receiver > max(swap, 0.0), case


def test_swaptions_hold_their_limit_as_the_mean_reversion_vanishes():
    # A 1Y x 5Y payer at 3%: every mean reversion from 1e-9 down to the smallest double values it as its limit at
    # 0 does (the integral with B(T, t) = t - T), on one curve and on two; a mean reversion of 0 stays refused.
    expiry, maturity = datetime.date(2026, 6, 4), datetime.date(2031, 6, 4)
    swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), 0.03, 1e6, "EUR", "EURIBOR6m")
    for curves, discount in (({"EURIBOR6m": TWO_CURVES["EURIBOR6m"]}, "EURIBOR6m"), (TWO_CURVES, "ESTR")):
        values = {}
        for alpha in (1e-9, 1e-12, 1e-17, 1e-300, 5e-324):
            with hw_context(curves, discount, alpha, 0.01) as ctx:
                values[alpha] = hw_value(ctx, swaption).price
                limit = 1e6 * swaption_by_integral(ctx, discount, 0.0, 0.01, expiry, maturity, 0.03)
        for alpha, value in values.items():
            assert value == pytest.approx(values[1e-9], rel=1e-8), (discount, alpha)
        assert values[1e-9] == pytest.approx(limit, rel=1e-7), discount
        with hw_context(curves, discount, 0.0, 0.01) as ctx:
            with pytest.raises(M.MarivelError, match="Hull-White alpha must be finite and positive"):
                hw_value(ctx, swaption)


FLAT = {rate: {"EURIBOR6m": rate_curve("EURIBOR6m", lambda t, r=rate: r, 31)} for rate in (-0.002, 0.0, 0.01)}


@pytest.mark.parametrize("rate", list(FLAT))
def test_swaptions_at_fixed_rates_at_or_below_zero_are_exact_bounded_and_grow_with_sigma(rate):
    # 5Y into 25Y at mean reversion 0.01 on one flat curve, sigmas to the calibration's top.
    expiry, maturity = datetime.date(2030, 6, 4), datetime.date(2055, 6, 7)
    values = {}
    for sigma in (0.05, 0.5, 2.0):
        ctx = hw_context(FLAT[rate], "EURIBOR6m", 0.01, sigma)
        with ctx:
            p = ctx.curve("EURIBOR6m").discount_factor
            for strike in (-0.004, -0.001, 0.0):
                swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), strike, 1.0, "EUR", "EURIBOR6m")
                payer = hw_value(ctx, swaption).price
                receiver = hw_value(ctx, M.EuropeanSwaption(**{**swaption.to_dict(),
                                                               "swaption_type": "Receiver"})).price
                coupons = hw_value(ctx, underlying_swap(expiry, maturity, strike), ["Cashflows"]).coupons
                fixed = coupons[coupons.type == "FixedRateCoupon"]
                annuity = sum(c.amount * p(str(c.payment_date)[:10]) for c in fixed.itertuples()) / strike \
                    if strike else 0.0
                forward = p(str(expiry)) - p(str(maturity)) - sum(c.amount * p(str(c.payment_date)[:10])
                                                                 for c in fixed.itertuples())
                exact = swaption_by_integral(ctx, "EURIBOR6m", 0.01, sigma, expiry, maturity, strike)
                exact_receiver = swaption_by_integral(ctx, "EURIBOR6m", 0.01, sigma, expiry, maturity, strike, False)
                values[sigma, strike] = (payer, receiver, exact, exact_receiver, forward, annuity, p(str(expiry)),
                                         p(str(maturity)))
    for (sigma, strike), (payer, receiver, exact, exact_receiver, forward, annuity, pe, pn) in values.items():
        case = f"sigma {sigma} strike {strike}"
        assert payer == pytest.approx(exact, rel=1e-7, abs=1e-12), case
        assert receiver == pytest.approx(exact_receiver, rel=1e-7, abs=1e-12), case
        assert payer - receiver == pytest.approx(forward, abs=1e-10), case
        assert max(forward, 0.0) <= payer <= pe + abs(strike) * annuity, case
        assert max(-forward, 0.0) <= receiver <= pn, case
    # Growing with sigma until the payer meets its bound (at a zero strike it reaches P(T0) by sigma 0.5).
    for strike in (-0.004, -0.001, 0.0):
        for low, high in ((0.05, 0.5), (0.5, 2.0)):
            below, above = values[low, strike][0], values[high, strike][0]
            bound = values[low, strike][6] + abs(strike) * values[low, strike][5]
            assert above >= below - 1e-12 and (above > below or bound - below < 1e-9), (strike, low, below, above)


SENSITIVITY_CASES = {
    # name: (curves, discount index, strike, sigma, quotes bumped)
    "two curves": (TWO_CURVES, "ESTR", 0.033, 0.01,
                   ("DiscountFactor_EUR_ESTR_5Y", "DiscountFactor_EUR_ESTR_10Y", "DiscountFactor_EUR_ESTR_15Y",
                    "DiscountFactor_EUR_EURIBOR6m_5Y", "DiscountFactor_EUR_EURIBOR6m_10Y",
                    "DiscountFactor_EUR_EURIBOR6m_15Y")),
    "negative strike": (FLAT[-0.002], "EURIBOR6m", -0.001, 0.05,
                        ("DiscountFactor_EUR_EURIBOR6m_5Y", "DiscountFactor_EUR_EURIBOR6m_10Y",
                         "DiscountFactor_EUR_EURIBOR6m_15Y")),
}


@pytest.mark.parametrize("case", list(SENSITIVITY_CASES))
def test_swaption_sensitivities_equal_central_bumps(case):
    curves, discount, strike, sigma, quotes = SENSITIVITY_CASES[case]
    expiry, maturity = datetime.date(2030, 6, 4), datetime.date(2040, 6, 4)
    swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), strike, 1_000_000.0, "EUR", "EURIBOR6m")

    def value_with(quote, h):
        bumped = {i: {k: v + (h if k == quote else 0.0) for k, v in q.items()} for i, q in curves.items()}
        with hw_context(bumped, discount, 0.03, sigma) as ctx:
            return hw_value(ctx, swaption).price

    with hw_context(curves, discount, 0.03, sigma) as ctx:
        result = hw_value(ctx, swaption, ["Value", "Sensitivities"])
    ad = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    for quote in quotes:
        h = 1e-6
        bumped = (value_with(quote, h) - value_with(quote, -h)) / (2 * h)
        assert abs(bumped) > 100.0, quote
        assert ad.get(quote, 0.0) == pytest.approx(bumped, rel=1e-5, abs=1e-2), quote


@pytest.mark.parametrize("strike, swaption_type", [(-1e308, "Payer"), (1e308, "Receiver")])
def test_a_swaption_whose_strike_gives_no_finite_value_is_refused_naming_trade_and_strike(ctx, strike, swaption_type):
    swaption = M.EuropeanSwaption(**{**SWPN, "strike": strike, "swaption_type": swaption_type})
    with pytest.raises(M.MarivelValueError) as info:
        value(ctx, swaption)
    assert f"Hull-White swaption SWPN: its value is not finite at strike {strike:.0e}".replace("e+", "e") \
        in str(info.value), str(info.value)
    # the other side is worthless, not refused
    other = "Receiver" if swaption_type == "Payer" else "Payer"
    assert value(ctx, M.EuropeanSwaption(**{**SWPN, "strike": strike, "swaption_type": other})) == 0.0


# EURIBOR 6M at a flat 2%: expiries on a Saturday, a Sunday and a TARGET holiday (Labour Day) start the swap on the
# next business day, so the exercise is that swap, not one starting at expiry.
HOLIDAY_EXPIRIES = [datetime.date(2028, 3, 11), datetime.date(2028, 3, 12), datetime.date(2028, 5, 1)]


@pytest.mark.parametrize("sigma, strike", [(0.01, 0.025), (0.3, -0.002)])
def test_one_curve_swaptions_expiring_on_a_holiday_keep_parity_with_the_swap_and_match_the_integral(sigma, strike):
    curves = {"EURIBOR6m": rate_curve("EURIBOR6m", lambda t: 0.02, 31)}
    rows = []
    with hw_context(curves, "EURIBOR6m", 0.02, sigma) as ctx:
        for expiry in HOLIDAY_EXPIRIES:
            for years in (1, 10, 20):
                maturity = expiry.replace(year=expiry.year + years)
                swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), strike, 1.0, "EUR", "EURIBOR6m")
                payer = hw_value(ctx, swaption).price
                receiver = hw_value(ctx, M.EuropeanSwaption(**{**swaption.to_dict(), "swaption_type": "Receiver"})).price
                swap = hw_value(ctx, underlying_swap(expiry, maturity, strike)).price
                exact = swaption_by_integral(ctx, "EURIBOR6m", 0.02, sigma, expiry, maturity, strike)
                rows.append((f"{expiry} {years}Y", payer, receiver, swap, exact))
    for case, payer, receiver, swap, exact in rows:
        assert payer - receiver + swap == pytest.approx(0.0, abs=1e-12), case
        assert payer == pytest.approx(exact, rel=1e-7, abs=1e-12), case


# Month ends on a Saturday: Modified Following rolls the swap's start back to the Friday, the last business day
# before the expiry, on which the option is exercised. Parity with the swap on one curve and on two.
MONTH_END_EXPIRIES = [(datetime.date(2026, 1, 31), datetime.date(2026, 1, 30)),
                      (datetime.date(2026, 10, 31), datetime.date(2026, 10, 30)),
                      (datetime.date(2027, 2, 27), datetime.date(2027, 2, 26))]


@pytest.mark.parametrize("curves, discount", [({"EURIBOR6m": rate_curve("EURIBOR6m", lambda t: 0.027, 31)},
                                               "EURIBOR6m"), (TWO_CURVES, "ESTR")], ids=["one curve", "two curves"])
def test_swaptions_expiring_on_a_month_end_weekend_are_exercised_on_the_start_and_keep_parity(curves, discount):
    rows = []
    with hw_context(curves, discount, 0.03, 0.01) as ctx:
        for expiry, friday in MONTH_END_EXPIRIES:
            maturity = expiry.replace(year=expiry.year + 5)
            swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), 0.03, 1.0, "EUR", "EURIBOR6m")
            payer = hw_value(ctx, swaption).price
            receiver = hw_value(ctx, M.EuropeanSwaption(**{**swaption.to_dict(), "swaption_type": "Receiver"})).price
            swap = hw_value(ctx, underlying_swap(expiry, maturity, 0.03), ["Value", "Cashflows"])
            assert min(str(d)[:10] for d in swap.coupons.accrual_start.dropna()) == str(friday)
            exact = swaption_by_integral(ctx, discount, 0.03, 0.01, expiry, maturity, 0.03, exercise=friday)
            rows.append((str(expiry), payer, receiver, swap.price, exact))
    for case, payer, receiver, swap, exact in rows:
        assert payer - receiver + swap == pytest.approx(0.0, abs=1e-14), case  # 1e-8 per million
        assert payer > max(-swap, 0.0) and receiver > max(swap, 0.0), case
        assert payer == pytest.approx(exact, rel=1e-7, abs=1e-12), case


ZERO_STRIKE_CASES = [(rate, alpha, expiry_years, sigma) for rate in (0.02, 0.0, -0.005)
                     for alpha, expiry_years, sigma in ((0.03, 5, 0.5), (0.03, 5, 1.9), (0.03, 5, 2.0), (0.02, 5, 1.8),
                                                        (0.03, 10, 1.5), (0.03, 5, 3.0))]


@pytest.mark.parametrize("rate, alpha, expiry_years, sigma", ZERO_STRIKE_CASES)
def test_one_curve_swaptions_at_a_zero_strike_are_finite_and_exact_at_every_sigma(rate, alpha, expiry_years, sigma):
    expiry = HW_REFERENCE.replace(year=HW_REFERENCE.year + expiry_years)
    maturity = expiry.replace(year=expiry.year + 10)
    curves = {"EURIBOR6m": rate_curve("EURIBOR6m", lambda t: rate, 31)}
    with hw_context(curves, "EURIBOR6m", alpha, sigma) as ctx:
        swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), 0.0, 1.0, "EUR", "EURIBOR6m")
        payer = hw_value(ctx, swaption).price
        receiver = hw_value(ctx, M.EuropeanSwaption(**{**swaption.to_dict(), "swaption_type": "Receiver"})).price
        exact = swaption_by_integral(ctx, "EURIBOR6m", alpha, sigma, expiry, maturity, 0.0)
        exact_receiver = swaption_by_integral(ctx, "EURIBOR6m", alpha, sigma, expiry, maturity, 0.0, False)
        pe = ctx.curve("EURIBOR6m").discount_factor(str(expiry))
    assert payer == pytest.approx(exact, rel=1e-9, abs=1e-13)
    assert receiver == pytest.approx(exact_receiver, rel=1e-9, abs=1e-13)
    assert 0.0 < payer <= pe * (1 + 1e-12)


# Zero-coupon swaptions (a fixed leg paid Once, compounded continuously) to far ends at strikes down to -0.999, one
# to the end the compound factor's own refusal advises. The fixed payment with the principal is c = exp(K tau) per
# unit at the end, which rounds to no payment at all once it is below half of 1's last place (-0.5 over 75 years):
# the exercise value then keeps its sign in every state.
ZERO_COUPON_ENDS = [(-0.5, "2060-06-04"), (-0.5, "2100-06-04"), (-0.999, "2080-06-04"), (-0.3, "2200-06-04"),
                    (-0.01, "2100-06-04"), (0.05, "2100-06-04"), (-0.999, "advised"), (-0.5, "advised")]


@pytest.mark.parametrize("strike, end", ZERO_COUPON_ENDS)
def test_zero_coupon_swaptions_to_far_ends_are_the_put_on_the_end_bond_and_keep_parity(strike, end):
    # The payer is the put struck at 1 / c on the bond paying at the end: P(0, T) N(sp - h) - c P(0, end) N(-h),
    # h = ln(c P(0, end) / P(0, T)) / sp + sp / 2, sp the bond's deviation at expiry T, which tends to P(0, T) (always
    # exercised) as c vanishes; the receiver is the call, and payer - receiver the swap, N (P(0, T) - c P(0, end)).
    expiry, alpha, sigma, n = datetime.date(2026, 6, 4), 0.03, 0.01, 1e6
    terms = dict(fixed_leg_frequency="Once", compounding="Continuous", day_counter="Actual360")
    curves = {"EURIBOR6m": rate_curve("EURIBOR6m", lambda t: 0.02, 31)}
    with hw_context(curves, "EURIBOR6m", alpha, sigma) as ctx:
        if end == "advised":
            far = M.EuropeanSwaption("SWPN", str(expiry), "9999-06-04", strike, n, "EUR", "EURIBOR6m", **terms)
            with pytest.raises(M.MarivelError) as refused:
                hw_value(ctx, far)
            end = re.search(r"give an end date no later than (\d{4}-\d{2}-\d{2})", str(refused.value)).group(1)
        swaption = M.EuropeanSwaption("SWPN", str(expiry), end, strike, n, "EUR", "EURIBOR6m", **terms)
        payer = hw_value(ctx, swaption, ["Value", "Sensitivities"])
        receiver = hw_value(ctx, M.EuropeanSwaption(**{**swaption.to_dict(), "swaption_type": "Receiver"})).price
        swap = hw_value(ctx, M.Swap("U", str(expiry), end, n, strike, "EUR", "EURIBOR6m", floating_leg_frequency="Once",
                                    **terms), ["Value", "Cashflows"])
        fixed = swap.coupons[swap.coupons.type == "FixedRateCoupon"].iloc[0]
        paid = datetime.date.fromisoformat(str(fixed.payment_date)[:10])
        p_expiry, p_end = (ctx.curve("EURIBOR6m").discount_factor(str(d)) for d in (expiry, paid))
    c = math.exp(strike * fixed.accrual_period)
    b = (1 - math.exp(-alpha * (hw_days(paid) - hw_days(expiry)))) / alpha
    sp = sigma * b * math.sqrt((1 - math.exp(-2 * alpha * hw_days(expiry))) / (2 * alpha))
    cdf = lambda x: 0.5 * math.erfc(-x / math.sqrt(2))  # noqa: E731
    if c * p_end > 0.0:
        h = math.log(c * p_end / p_expiry) / sp + sp / 2
        put, call = p_expiry * cdf(sp - h) - c * p_end * cdf(-h), c * p_end * cdf(h) - p_expiry * cdf(h - sp)
    else:
        put, call = p_expiry, 0.0
    case = f"{strike} to {end}"
    assert payer.price == pytest.approx(n * put, rel=1e-9, abs=1e-6), case
    assert receiver == pytest.approx(n * call, rel=1e-9, abs=1e-6), case
    assert payer.price - receiver == pytest.approx(-swap.price, rel=1e-9, abs=1e-6), case
    assert payer.price - receiver == pytest.approx(n * (p_expiry - c * p_end), rel=1e-9, abs=1e-6), case

    # The sensitivities read the same valuation: central bumps of the quotes around expiry and end.
    ad = dict(zip(payer.sensitivities.pillar, payer.sensitivities.value))
    for quote in ("DiscountFactor_EUR_EURIBOR6m_1Y", "DiscountFactor_EUR_EURIBOR6m_2Y",
                  "DiscountFactor_EUR_EURIBOR6m_30Y", "DiscountFactor_EUR_EURIBOR6m_31Y"):
        moved = []
        for h in (1e-6, -1e-6):
            bumped = {i: {k: v + (h if k == quote else 0.0) for k, v in q.items()} for i, q in curves.items()}
            with hw_context(bumped, "EURIBOR6m", alpha, sigma) as ctx:
                moved.append(hw_value(ctx, swaption).price)
        assert ad.get(quote, 0.0) == pytest.approx((moved[0] - moved[1]) / 2e-6, rel=1e-5, abs=1e-2), (case, quote)


# ESTR and EURIBOR 6M below zero, the basis widening with time: at sigma 2 the exercise region of a high strike
# splits into many narrow intervals, several inside one standard deviation.
BELOW_ZERO = {"ESTR": rate_curve("ESTR", lambda t: -0.008 + 0.0002 * t, 61),
              "EURIBOR6m": rate_curve("EURIBOR6m", lambda t: -0.005 + 0.0003 * t, 61)}


@pytest.mark.parametrize("alpha, sigma, expiry, maturity",
                         [(1e-4, 2.0, datetime.date(2035, 6, 4), datetime.date(2055, 6, 4)),
                          (0.03, 2.0, datetime.date(2045, 6, 5), datetime.date(2075, 6, 5)),
                          (0.03, 3.0, datetime.date(2035, 6, 4), datetime.date(2055, 6, 4))])
def test_two_curve_swaptions_with_many_narrow_exercise_intervals_match_the_integral(alpha, sigma, expiry, maturity):
    with hw_context(BELOW_ZERO, "ESTR", alpha, sigma) as ctx:
        values = []
        for strike in (0.075, 0.08, 0.085):
            swaption = M.EuropeanSwaption("SWPN", str(expiry), str(maturity), strike, 1.0, "EUR", "EURIBOR6m")
            values.append((hw_value(ctx, swaption).price,
                           swaption_by_integral(ctx, "ESTR", alpha, sigma, expiry, maturity, strike)))
    for payer, exact in values:
        assert payer == pytest.approx(exact, rel=1e-9)
    # convex in the strike
    assert values[0][0] + values[2][0] - 2 * values[1][0] >= -1e-12
