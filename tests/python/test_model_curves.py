"""Models read every curve as pricing does: exposures at the reference date equal the deterministic values on
curves of every day counter, and credit strips, scripts and XVA run on curves quoted by zero rates."""
import datetime
import math

import pytest

import marivel as M
import readme_market as mk

REF = mk.REFERENCE_DATE
TENORS = ["1Y", "2Y", "5Y", "10Y", "30Y"]
USD_DF = [0.96, 0.925, 0.83, 0.68, 0.35]
SOFR = {f"DiscountFactor_USD_SOFR_{t}": v for t, v in zip(TENORS, USD_DF)}
# USD cash flows under EUR collateral discount on a curve equal to SOFR, which the FX model's foreign rate reads.
USD_IN_EUR = {f"DiscountFactor_USD_Collateral(USD/EUR)_{t}": v for t, v in zip(TENORS, USD_DF)}
TINY = {"Fixed": {"sigma": 1e-12}}


def dated_market(day_counter, forward_day_counter=None):
    rows = [{"identifier": k, "mid": v}
            for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES, **SOFR, **USD_IN_EUR}.items()]
    quotes = M.QuoteStore.from_dict({"reference_date": REF, "quotes": rows})
    curves = M.CurveConfiguration.from_dict_list([
        {"market_index": "ESTR", "quotes": list(mk.ESTR_QUOTES), "day_counter": day_counter},
        {"market_index": "EURIBOR6m", "quotes": list(mk.EURIBOR_QUOTES),
         "day_counter": forward_day_counter or day_counter},
        {"market_index": "SOFR", "quotes": list(SOFR), "day_counter": day_counter},
        {"market_index": {"Collateral": ["USD", "EUR"]}, "quotes": list(USD_IN_EUR), "day_counter": day_counter}])
    fx = M.FxStore.from_dict([{"base": "USD", "quote": "EUR", "rate": 0.9}])
    ctx = M.PricingContext(quotes, curves, fx=fx, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    ctx.initialize()
    return ctx


XVA_NEAR_DETERMINISTIC = {
    "model_configs": [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": TINY},
                      {"market_index": "EURIBOR6m", "driver": "ESTR"},
                      {"market_index": "SOFR", "lambda": 0.03, "parameter_source": TINY},
                      {"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}],
    "fx_configs": [{"foreign_currency": "USD", "fx_vol": 1e-12}], "n_paths": 4, "seed": 5, "frequency": "Quarterly"}

PRODUCTS = {
    "deposit": lambda: M.FixedRateDeposit("DEP", "2025-01-31", "2026-01-30", 10_000_000.0, 0.03, "EUR"),
    "swap": lambda: mk.swap(),
    "cross-currency": lambda: M.CrossCurrencySwap("XC", "2025-01-31", "2030-01-31", 1_000_000.0, 1_080_000.0,
                                                  "EUR", "USD", "EURIBOR6m", "SOFR"),
}
DAY_COUNTERS = ["Actual360", "Actual365", "ActualActual", "Thirty360"]


@pytest.mark.parametrize("day_counter", DAY_COUNTERS)
def test_exposure_at_the_reference_date_is_the_value(day_counter):
    # With vanishing volatilities the simulated market is the curves: the first exposure is today's value.
    ctx = dated_market(day_counter)
    config = M.XvaConfig.from_dict(XVA_NEAR_DETERMINISTIC)
    for name, make in PRODUCTS.items():
        trade = M.Trade(make(), trade_date=REF, side="LongReceive")
        value = ctx.evaluate(trade).price
        frame = ctx.run_xva(config, [M.NettingSet("A", [trade], M.CsaTerms("ESTR", "EUR", 0.01, 0.4))]) \
            .exposures[0].to_dataframe()
        assert frame.date.iloc[0] == REF
        assert frame.ee.iloc[0] == pytest.approx(value, rel=1e-8), name


@pytest.mark.parametrize("discount_day_counter, forward_day_counter",
                         [("Actual360", "Actual360"), ("Thirty360", "ActualActual"), ("ActualActual", "Actual360")])
def test_script_without_volatility_is_its_deterministic_value(discount_day_counter, forward_day_counter):
    ctx = dated_market(discount_day_counter, forward_day_counter)
    start, end, pay = "2026-01-29", "2026-07-29", "2027-01-29"
    tiny = {"Lgm": {"lambda": 0.03, "parameter_source": TINY}}
    script = {"events": [{"date": REF, "code": "x = 0; y = 0;"},
                         {"date": start, "code": f'y = RateIndex("EURIBOR6m", "{start}", "{end}");'},
                         {"date": pay, "code": "x pays 1 + y;"}],
              "currency": "EUR",
              "models": [{"market_index": "ESTR", "model": tiny}, {"market_index": "EURIBOR6m", "model": tiny}]}
    got = ctx.evaluate_script(script, 8)["x"]
    # The index's rate: EURIBOR 6M accrues on Actual360 whatever the curve's own day counter.
    projection = ctx.curve("EURIBOR6m")
    days = (datetime.date.fromisoformat(end) - datetime.date.fromisoformat(start)).days
    forward = (projection.discount_factor(start) / projection.discount_factor(end) - 1.0) / (days / 360.0)
    assert got == pytest.approx(ctx.curve("ESTR").discount_factor(pay) * (1.0 + forward), rel=1e-8)


# ---- curves quoted by zero rates --------------------------------------------------------------------------

ZERO_TENORS = ["1M", "6M", "1Y", "2Y", "5Y", "10Y"]
CDS_QUOTES = {"cds_ACME_USD_1Y": 0.008, "cds_ACME_USD_3Y": 0.010, "cds_ACME_USD_5Y": 0.012}


def sofr_market(curve_quotes, day_counter="Actual360"):
    rows = [{"identifier": k, "mid": v} for k, v in {**curve_quotes, **CDS_QUOTES}.items()]
    quotes = M.QuoteStore.from_dict({"reference_date": REF, "quotes": rows})
    credit = M.CreditCurveConfiguration.from_dict_list([
        {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
         "quotes": list(CDS_QUOTES)}])
    curves = M.CurveConfiguration.from_dict_list([{"market_index": "SOFR", "quotes": list(curve_quotes),
                                                   "day_counter": day_counter}])
    ctx = M.PricingContext(quotes, curves, credit_curves=credit, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    ctx.initialize()
    return ctx


@pytest.mark.parametrize("day_counter", ["Thirty360", "ActualActual", "Actual365"])
def test_credit_strip_reads_its_discount_curve_on_the_curve_own_clock(day_counter):
    # A curve with yearly pillars against one with a pillar at every quarterly date the strip reads, each
    # carrying the first's own factors: the strip may rebuild the second on any clock and still read those,
    # while the first gives them only on its own clock (the strip's is Actual360).
    tenors, factors = ["1Y", "2Y", "5Y", "10Y"], [0.96, 0.925, 0.83, 0.68]
    sparse = sofr_market(factor_quotes("SOFR", tenors, factors), day_counter)
    curve = sparse.curve("SOFR")
    year, month, day = (int(x) for x in REF.split("-"))
    dense = {}
    for k in range(1, 21):  # the quarterly premium dates out to the last CDS quote, on the 29th of no February
        m = month - 1 + 3 * k
        dense[f"DiscountFactor_USD_SOFR_{3 * k}M"] = curve.discount_factor(f"{year + m // 12}-{m % 12 + 1:02d}-{day}")
    dense["DiscountFactor_USD_SOFR_10Y"] = factors[-1]
    dense = sofr_market(dense, day_counter)
    cds = cds_trade()
    assert sparse.evaluate(cds).price == pytest.approx(dense.evaluate(cds).price, rel=1e-12)


@pytest.fixture(scope="module")
def zero_and_factor_markets():
    # A flat continuous zero rate is log-linear in its discount factors: the curve quoted by discount factors
    # at the same pillars is the same curve at every date.
    ids = [f"ZeroRate_USD_SOFR_{t}_Continuous_Annual_Actual360" for t in ZERO_TENORS]
    zero = sofr_market({i: 0.04 for i in ids})
    nodes = zero.curve("SOFR").nodes()
    assert nodes.date.iloc[0] != REF  # the zero curve has no node at the reference date
    factors = sofr_market({f"DiscountFactor_USD_SOFR_{t}": df for t, df in zip(ZERO_TENORS, nodes.discount_factor)})
    for date in ["2025-03-10", "2027-07-01", "2036-05-01"]:
        assert zero.curve("SOFR").discount_factor(date) == pytest.approx(
            factors.curve("SOFR").discount_factor(date), rel=1e-14)
    return zero, factors


def cds_trade():
    return M.Trade(M.CreditDefaultSwap("CDS", REF, "2030-01-29", 0.01, "USD", {"Credit": "ACME"}, "SOFR"),
                   trade_date=REF, notional=1e6)


def run_engines_script():
    """A caplet on SOFR under an LGM."""
    return {"events": [{"date": REF, "code": "x = 0;"},
                       {"date": "2026-01-29",
                        "code": 'x = max(RateIndex("SOFR", "2026-01-29", "2026-07-29") - 0.03, 0);'},
                       {"date": "2026-07-29", "code": "x pays x;"}],
            "currency": "USD",
            "models": [{"market_index": "SOFR",
                        "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]}


def run_engines(ctx):
    """A CDS value, a script value, the XVA values and the expected exposures of a swap, all on SOFR."""
    cds = cds_trade()
    script = run_engines_script()
    config = M.XvaConfig.from_dict({"model_configs": [{"market_index": "SOFR", "lambda": 0.03,
                                                       "parameter_source": {"Fixed": {"sigma": 0.01}}}],
                                    "n_paths": 64, "seed": 5, "frequency": "Quarterly"})
    swap = M.Trade(M.Swap("S", "2025-01-31", "2035-01-31", 1e7, 0.035, "USD", "SOFR"), trade_date=REF)

    xva = ctx.run_xva(config, [M.NettingSet("A", [swap], M.CsaTerms("SOFR", "USD", 0.01, 0.4))])
    return (ctx.evaluate(cds).price, ctx.evaluate_script(script, 2000)["x"], xva.xva_values.value.tolist(),
            xva.exposures[0].to_dataframe().ee.tolist())


def assert_engines_agree(ctx, reference):
    cds, script, xva, ee = run_engines(ctx)
    cds_r, script_r, xva_r, ee_r = run_engines(reference)
    assert cds != 0.0 and script > 0.0 and xva[0] > 0.0
    assert cds == pytest.approx(cds_r, rel=1e-9)
    assert script == pytest.approx(script_r, rel=1e-9)
    assert xva == pytest.approx(xva_r, rel=1e-9)
    assert ee == pytest.approx(ee_r, rel=1e-9, abs=1e-6)


def test_cds_script_and_xva_on_a_zero_rate_curve(zero_and_factor_markets):
    assert_engines_agree(*zero_and_factor_markets)


# ---- credit curves carry their discount curve's sensitivities -----------------------------------------------

def credit_market(bumps=None):
    import fx_credit_market as fc
    bumps = bumps or {}
    rows = [{**r, "mid": r["mid"] + bumps.get(r["identifier"], 0.0)} for r in fc.quote_rows()]
    quotes = M.QuoteStore.from_dict({"reference_date": REF, "quotes": rows})
    credit = M.CreditCurveConfiguration.from_dict_list([
        {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
         "quotes": fc.CDS_IDS}])
    ctx = M.PricingContext(quotes, [M.CurveConfiguration("SOFR", fc.SOFR_IDS)], credit_curves=credit,
                           csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    ctx.initialize()
    return ctx, dict(zip(fc.SOFR_IDS + fc.CDS_IDS, fc.SOFR_DF + list(fc.CDS_SPREADS.values())))


CREDIT_TRADES = {
    "cds": lambda: M.Trade(M.CreditDefaultSwap("CDS", REF, "2030-01-29", 0.01, "USD", {"Credit": "ACME"}, "SOFR"),
                           trade_date=REF, notional=1e6),
    "loan": lambda: M.Trade(M.Loan("LOAN", "2025-01-31", "2029-07-31", 1_000_000.0, [M.FixedRateCoupon(0.05)], "USD",
                                   credit_index={"Credit": "ACME"}, recovery=0.35), trade_date=REF),
}


@pytest.mark.parametrize("name", list(CREDIT_TRADES))
def test_credit_quote_sensitivities_are_central_bumps(name):
    ctx, quotes = credit_market()
    trade = CREDIT_TRADES[name]()
    reported = dict(ctx.evaluate(trade, ["Value", "Sensitivities"]).raw_sensitivities)
    assert set(quotes) <= set(reported)

    def central(label, h):
        up = credit_market({label: h})[0].evaluate(trade).price
        down = credit_market({label: -h})[0].evaluate(trade).price
        return (up - down) / (2.0 * h)

    for label, level in quotes.items():
        # Richardson on two central bumps: wide enough that the strip's solver tolerance stays out of the
        # difference, with the step's square cancelled.
        h = 1e-3 * abs(level)
        bumped = (4.0 * central(label, h / 2.0) - central(label, h)) / 3.0
        # 1e-6 relative, or 1e-6 per unit of notional for the small ones.
        assert reported[label] == pytest.approx(bumped, rel=1e-6, abs=1e-6 * 1e6), label


# ---- composite curves ----------------------------------------------------------------------------------------

BASE_TENORS = ["6M", "2Y", "5Y", "10Y", "30Y"]
BASE_DF = [0.98, 0.93, 0.82, 0.66, 0.31]
SPREAD_TENORS = ["1Y", "3Y", "7Y", "30Y"]
SPREAD_DF = [0.997, 0.99, 0.975, 0.93]


def factor_quotes(index, tenors, factors):
    return {f"DiscountFactor_USD_{index}_{t}": v for t, v in zip(tenors, factors)}


def composite_market(bumps=None):
    # SOFR is FedFunds times a TermSOFR3m spread, each quoted by discount factors on its own pillars.
    base, spread = factor_quotes("FedFunds", BASE_TENORS, BASE_DF), factor_quotes("TermSOFR3m", SPREAD_TENORS,
                                                                                   SPREAD_DF)
    bumps = bumps or {}
    rows = [{"identifier": k, "mid": v + bumps.get(k, 0.0)} for k, v in {**base, **spread, **CDS_QUOTES}.items()]
    quotes = M.QuoteStore.from_dict({"reference_date": REF, "quotes": rows})
    credit = M.CreditCurveConfiguration.from_dict_list([
        {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
         "quotes": list(CDS_QUOTES)}])
    curves = [M.CurveConfiguration("FedFunds", list(base)), M.CurveConfiguration("TermSOFR3m", list(spread)),
              M.CurveConfiguration.composite("SOFR", "FedFunds", "TermSOFR3m")]
    ctx = M.PricingContext(quotes, curves, credit_curves=credit,
                           csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    ctx.initialize()
    return ctx


@pytest.fixture(scope="module")
def composite_and_factor_markets():
    # Both components are log-linear in their discount factors, so their product is log-linear over the union
    # of their pillars: the curve quoted by the product's factors there is the same curve at every date.
    composite = composite_market()
    curve = composite.curve("SOFR")
    assert len(curve.nodes()) == 0  # a composite has no nodes of its own
    dates = {}
    for index, tenors in [("FedFunds", BASE_TENORS), ("TermSOFR3m", SPREAD_TENORS)]:
        dates.update(zip(tenors, composite.curve(index).nodes().date.iloc[1:]))
    factors = sofr_market(factor_quotes("SOFR", list(dates), [curve.discount_factor(d) for d in dates.values()]))
    for date in ["2025-03-10", "2026-11-17", "2031-07-01", "2040-05-01", "2060-01-02"]:
        assert curve.discount_factor(date) == pytest.approx(factors.curve("SOFR").discount_factor(date), rel=1e-14)
    return composite, factors


def test_cds_script_and_xva_on_a_composite_curve(composite_and_factor_markets):
    assert_engines_agree(*composite_and_factor_markets)


# ---- curves read with their own interpolation -----------------------------------------------------------------

def monthly_dates(n):
    # The 29th of each month after the reference date that has one.
    year, month, day = (int(x) for x in REF.split("-"))
    out = {}
    for k in range(1, n + 1):
        m = month - 1 + k
        if m % 12 + 1 != 2:
            out[f"{k}M"] = f"{year + m // 12}-{m % 12 + 1:02d}-{day}"
    return out


def test_script_reads_a_zero_curve_with_its_own_interpolation():
    # Zero rates linear in time (the quoted zero curve's interpolation) and far from flat, so the curve is not
    # log-linear in its discount factors between pillars; a curve quoted by its factors at every month's
    # 29th holds the same factors wherever the script reads.
    ids = [f"ZeroRate_USD_SOFR_{t}_Continuous_Annual_Actual360" for t in ZERO_TENORS]
    zero = sofr_market(dict(zip(ids, [0.01, 0.015, 0.02, 0.045, 0.03, 0.05])))
    curve = zero.curve("SOFR")
    factors = sofr_market(factor_quotes("SOFR", *zip(*[(t, curve.discount_factor(d))
                                                       for t, d in monthly_dates(24).items()])))
    # between pillars the two curves differ only at dates the script does not read
    assert curve.discount_factor("2026-07-29") == pytest.approx(factors.curve("SOFR").discount_factor("2026-07-29"),
                                                                rel=1e-14)
    script = run_engines_script()
    got, want = zero.evaluate_script(script, 2000)["x"], factors.evaluate_script(script, 2000)["x"]
    assert got > 0.0
    assert got == pytest.approx(want, rel=1e-9)


def test_hull_white_paths_follow_a_zero_curve_own_forwards():
    # Without volatility the short rate is the curve's instantaneous forward: between pillars of a zero curve
    # with rates linear in time it keeps moving, where a curve log-linear in its factors would hold it flat.
    ids = [f"ZeroRate_USD_SOFR_{t}_Continuous_Annual_Actual360" for t in ZERO_TENORS]
    quotes = dict(zip(ids, [0.01, 0.015, 0.02, 0.045, 0.03, 0.05]))
    store = M.QuoteStore.from_dict({"reference_date": REF,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    simulation = M.SimulationConfiguration.from_dict(
        {"market_index": "SOFR", "horizon": "2Y", "n_paths": 1, "day_counter": "Actual360",
         "model": {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 1e-12}}}}})
    ctx = M.PricingContext(store, [M.CurveConfiguration("SOFR", ids)], simulations=[simulation],
                           csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    ctx.initialize()
    curve = ctx.curve("SOFR")
    path = ctx.simulation("SOFR").paths().iloc[0]
    assert len(path) == 24
    for date, rate in path.items():
        day = str(date)[:10]
        after = (datetime.date.fromisoformat(day) + datetime.timedelta(days=1)).isoformat()
        # a one-day forward stands for the instantaneous one to a few parts in ten thousand here
        assert rate == pytest.approx(curve.forward_rate(day, after, "Continuous"), rel=5e-4), day


# ---- the credit strip and XVA read a zero curve with its own interpolation, tied to its quotes ----------------

SLOPED_ZERO = dict(zip([f"ZeroRate_USD_SOFR_{t}_Continuous_Annual_Actual360" for t in ZERO_TENORS],
                       [0.01, 0.015, 0.02, 0.045, 0.03, 0.05]))


def xva_on_sofr(ctx):
    """The CVA and the expected exposures of a 10-year swap on SOFR, with its sensitivities by label."""
    config = M.XvaConfig.from_dict({"model_configs": [{"market_index": "SOFR", "lambda": 0.03,
                                                       "parameter_source": {"Fixed": {"sigma": 0.01}}}],
                                    "n_paths": 64, "seed": 5, "frequency": "Quarterly"})
    swap = M.Trade(M.Swap("S", "2025-01-31", "2035-01-31", 1e7, 0.035, "USD", "SOFR"), trade_date=REF)
    r = ctx.run_xva(config, [M.NettingSet("A", [swap], M.CsaTerms("SOFR", "USD", 0.01, 0.4))])
    return (r.xva_values.value.tolist(), r.exposures[0].to_dataframe().ee.tolist(),
            dict(zip(r.sensitivities.parameter, r.sensitivities.value)))


def test_cds_and_xva_read_a_sloped_zero_curve_with_its_own_interpolation():
    # Zero rates linear in time and far from flat: between pillars the curve is not log-linear in its factors.
    # A curve quoted by the zero curve's factors at every day out past the swap holds the same factor at every
    # date either engine reads.
    zero = sofr_market(SLOPED_ZERO)
    curve = zero.curve("SOFR")
    start = datetime.date.fromisoformat(REF)
    days = range(1, 4100)
    daily = sofr_market({f"DiscountFactor_USD_SOFR_{d}D": curve.discount_factor(
        (start + datetime.timedelta(days=d)).isoformat()) for d in days})
    cds = cds_trade()
    assert zero.evaluate(cds).price == pytest.approx(daily.evaluate(cds).price, rel=1e-9)
    values, ee, _ = xva_on_sofr(zero)
    values_d, ee_d, _ = xva_on_sofr(daily)
    assert values[0] > 0.0
    assert values == pytest.approx(values_d, rel=1e-9)
    assert ee == pytest.approx(ee_d, rel=1e-9, abs=1e-6)


def richardson_central(reprice, h):
    # Two central bumps with the step's square cancelled.
    def central(step):
        return (reprice(step) - reprice(-step)) / (2.0 * step)
    return (4.0 * central(h / 2.0) - central(h)) / 3.0


# A market from quote bumps, its curve quotes, and the CDS's bump step for a quote's level: wide enough that the
# strip's solver tolerance stays out of the difference.
SENSITIVITY_MARKETS = {
    "sloped zero curve": (lambda bumps: sofr_market({k: v + bumps.get(k, 0.0) for k, v in SLOPED_ZERO.items()}),
                          SLOPED_ZERO, lambda level: 1e-3),
    "composite": (composite_market, {**factor_quotes("FedFunds", BASE_TENORS, BASE_DF),
                                     **factor_quotes("TermSOFR3m", SPREAD_TENORS, SPREAD_DF)},
                  lambda level: 1e-3 * level),
}


NEAR_ZERO_EXPOSURE = {f"ZeroRate_USD_SOFR_{t}_Continuous_Annual_Actual360" for t in ("5Y", "10Y")}


@pytest.mark.parametrize("name", list(SENSITIVITY_MARKETS))
def test_cds_and_cva_sensitivities_to_curve_quotes_are_central_bumps(name):
    market, quotes, cds_step = SENSITIVITY_MARKETS[name]
    ctx = market({})
    cds = cds_trade()
    cds_reported = dict(ctx.evaluate(cds, ["Value", "Sensitivities"]).raw_sensitivities)
    _, _, xva_reported = xva_on_sofr(ctx)

    for label, level in quotes.items():
        want = richardson_central(lambda h: market({label: h}).evaluate(cds).price, cds_step(level))
        # 1e-6 relative, or 1e-8 per unit of notional (the bumps' own noise) for the small ones
        assert cds_reported[label] == pytest.approx(want, rel=1e-6, abs=1e-8 * 1e6), label
        # narrow enough that no path's exposure changes sign within the bump: on these paths one lies within 1e-5
        # of the level of the sloped curve's 5Y and 10Y quotes (the differences then move with the step, and
        # settle on the reported row from 1e-7 down)
        step = 1e-7 if label in NEAR_ZERO_EXPOSURE else 1e-5
        want = richardson_central(lambda h: xva_on_sofr(market({label: h}))[0][0], step * level)
        assert xva_reported.get(label, 0.0) == pytest.approx(want, rel=1e-6, abs=1e-6), label
