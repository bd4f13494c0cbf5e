"""XVA exposure profiles measured under each date's forward measure: a positive claim's EE(t) P(0, t) is its
present value at every date, in the book's currency and in a foreign one, and the measures and their
sensitivities follow from that profile."""
import math

import pytest

import marivel as M
import readme_market as mk
import test_model_curves as tm
import test_xva as X
import test_xva_markets as XM

REF = mk.REFERENCE_DATE
SEEDS = range(6)
# A 20-year deposit whose advance is already paid: from the reference date on it is one repayment, a claim whose
# value is positive on every path.
START, END, NOTIONAL, RATE = "2024-01-31", "2045-01-31", 1_000_000.0, 0.03


def repaid_deposit(currency):
    return M.Trade(M.FixedRateDeposit(f"DEP{currency}", START, END, NOTIONAL, RATE, currency), trade_date=REF,
                   side="LongReceive")


def repayment_today(ctx, currency):
    """The repayment (Actual/360) discounted on the curve of its currency under EUR collateral, in EUR."""
    days = (M.Date.parse(END) - M.Date.parse(START))
    repayment = NOTIONAL * (1.0 + RATE * days / 360.0)
    if currency == "EUR":
        return repayment * ctx.curve("ESTR").discount_factor(END)
    return 0.9 * repayment * ctx.curve(M.MarketIndex.collateral("USD", "EUR")).discount_factor(END)


def config(seed, lam=0.05, sigma=0.01, fx_vol=None, n_paths=128):
    models = [{"market_index": "ESTR", "lambda": lam, "parameter_source": {"Fixed": {"sigma": sigma}}},
              {"market_index": "EURIBOR6m", "driver": "ESTR"}]
    extra = {}
    if fx_vol is not None:
        models += [{"market_index": "SOFR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
                   {"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}]
        extra = {"fx_configs": [{"foreign_currency": "USD", "fx_vol": fx_vol}]}
    return M.XvaConfig.from_dict({"model_configs": models, "n_paths": n_paths, "seed": seed,
                                  "frequency": "Quarterly", **extra})


def profiles(ctx, make_config, trade, csa):
    """Each seed's profile frame and measures."""
    out = []
    for seed in SEEDS:
        r = ctx.run_xva(make_config(seed), [M.NettingSet("A", [trade], csa)])
        out.append((r.exposures[0].to_dataframe(), dict(zip(r.xva_values.measure, r.xva_values.value))))
    return out


def mean_and_error(xs):
    m = sum(xs) / len(xs)
    return m, math.sqrt(sum((x - m) ** 2 for x in xs) / (len(xs) - 1) / len(xs))


@pytest.mark.parametrize("currency", ["EUR", "USD"])
def test_a_positive_claims_exposure_is_its_present_value_at_every_date(currency):
    # EE(t) P(0, t) = E[V(t) / N(t)] = PV. Measured as the plain path average of V(t) under the simulation's own
    # measure it missed by -3%, -7%, -8% at 5, 10, 15 years for the euro claim and by a third for the dollar one.
    ctx = XM.fx_market([{"base": "USD", "quote": "EUR", "rate": 0.9}])
    ctx.initialize()
    trade = repaid_deposit(currency)
    present_value = repayment_today(ctx, currency)
    fx_vol = 0.1 if currency == "USD" else None
    runs = profiles(ctx, lambda seed: config(seed, fx_vol=fx_vol, n_paths=512), trade, X.csa())
    df = ctx.curve("ESTR").discount_factor
    frame = runs[0][0]
    dates = list(frame.date)
    assert frame.ee.iloc[0] == pytest.approx(present_value, rel=1e-9)
    for year in (5, 10, 15, 19):
        k = next(i for i, d in enumerate(dates) if d >= f"{2025 + year}-01-29")
        worth = [run[0].ee.iloc[k] * df(dates[k]) for run in runs]
        mean, se = mean_and_error(worth)
        assert [run[0].epe.iloc[k] for run in runs] == [run[0].ee.iloc[k] for run in runs]
        assert abs(mean / present_value - 1) < 0.02, (currency, dates[k], mean / present_value, se / present_value)
        assert abs(mean - present_value) < 4 * se + 1e-9 * present_value, (currency, dates[k], mean, se)


def test_cva_of_a_positive_claim_is_its_present_value_times_the_default_probability():
    # Flat hazard h = s / (1 - R): with EPE(t) P(0, t) = PV before the repayment, CVA = (1 - R) PV (1 - S(t_last))
    # with t_last the last exposure date before it; the run's CVA is also (1 - R) sum EPE DF PD of its own profile.
    ctx = XM.fx_market([{"base": "USD", "quote": "EUR", "rate": 0.9}])
    ctx.initialize()
    trade = repaid_deposit("EUR")
    present_value = repayment_today(ctx, "EUR")
    spread, recovery = 0.01, 0.4
    runs = profiles(ctx, lambda seed: config(seed, lam=0.1), trade, X.csa(credit_spread=spread, recovery=recovery))
    df = ctx.curve("ESTR").discount_factor
    hazard = spread / (1 - recovery)
    cvas = []
    for frame, values in runs:
        years = [(M.Date.parse(d) - M.Date.parse(REF)) / 365 for d in frame.date]
        survival = [math.exp(-hazard * t) for t in years]
        by_hand = (1 - recovery) * sum(frame.epe[i] * df(frame.date[i]) * (survival[i - 1] - survival[i])
                                       for i in range(1, len(years)))
        assert values["CVA"] == pytest.approx(by_hand, rel=1e-9)
        cvas.append(values["CVA"])
    frame = runs[0][0]
    last = max(i for i, d in enumerate(frame.date) if d < END)
    t_last = (M.Date.parse(frame.date[last]) - M.Date.parse(REF)) / 365
    exact = (1 - recovery) * present_value * (1 - math.exp(-hazard * t_last))
    mean, se = mean_and_error(cvas)
    assert abs(mean / exact - 1) < 0.01 and abs(mean - exact) < 4 * se + 1e-9 * exact, (mean / exact, se / exact)


def _measures_and_rows(quote_bump=0.0, fx_vol=0.1):
    quotes = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES, **tm.SOFR, **tm.USD_IN_EUR}
    quotes["OIS_EUR_ESTR_10Y"] += quote_bump
    store = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [{"identifier": k, "mid": v}
                                                                      for k, v in quotes.items()]})
    curves = [{"market_index": "ESTR", "quotes": list(mk.ESTR_QUOTES)},
              {"market_index": "EURIBOR6m", "quotes": list(mk.EURIBOR_QUOTES)},
              {"market_index": "SOFR", "quotes": list(tm.SOFR)},
              {"market_index": {"Collateral": ["USD", "EUR"]}, "quotes": list(tm.USD_IN_EUR)}]
    ctx = M.PricingContext(store, M.CurveConfiguration.from_dict_list(curves),
                           fx=M.FxStore.from_dict([{"base": "USD", "quote": "EUR", "rate": 0.9}]),
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    ctx.initialize()
    swap = M.Trade(mk.swap(identifier="SWAP20Y", maturity="2045-01-31"), trade_date=REF, side="LongReceive")
    book = M.NettingSet("A", [swap, repaid_deposit("USD")], X.csa())
    r = ctx.run_xva(config(3, lam=0.2, fx_vol=fx_vol, n_paths=64), [book])
    return sum(r.xva_values.value), dict(zip(r.sensitivities.parameter, r.sensitivities.value))


@pytest.mark.parametrize("row, bump", [
    ("OIS_EUR_ESTR_10Y", lambda h: _measures_and_rows(quote_bump=h)[0]),
    ("FX.USDEUR.vol", lambda h: _measures_and_rows(fx_vol=0.1 + h)[0]),
])
def test_sensitivity_rows_through_numeraire_and_pillars_are_central_bumps(row, bump):
    # The weights 1 / (N(t) P(0, t)) carry the quotes (through P and the simulated curve) and the model's
    # parameters (through N and the values): a row is the central difference of the measures on the same paths.
    _, rows = _measures_and_rows()
    h = 1e-6
    moved = (bump(h) - bump(-h)) / (2 * h)
    assert rows[row] != 0.0
    assert moved == pytest.approx(rows[row], rel=1e-4), (row, moved, rows[row])
