"""XVA exposures on the curves that value the trades: a foreign currency's FX model drifts on the curve its flows
are discounted on."""
import pytest

import marivel as M
import readme_market as mk
import test_xva as X
import test_xva_forward_measure as FM

REF = mk.REFERENCE_DATE
COLLATERAL = {"Collateral": ["USD", "EUR"]}
TENORS = ["1Y", "5Y", "10Y", "30Y"]
SOFR_DF = [0.96, 0.83, 0.68, 0.35]
# USD flows under EUR collateral discount below SOFR: a basis of about 50 basis points a year at one year.
COLLATERAL_DF = [0.955, 0.82, 0.67, 0.34]


def sigma(s):
    return {"Fixed": {"sigma": s}}


def usd_models(order, s=0.0):
    """The two USD curves' models in each order: which one has dynamics of its own, and which follows it."""
    return {
        "SOFR drives the collateral curve": [{"market_index": "SOFR", "lambda": 0.03, "parameter_source": sigma(s)},
                                             {"market_index": COLLATERAL, "driver": "SOFR"}],
        "the collateral curve drives SOFR": [{"market_index": COLLATERAL, "lambda": 0.03, "parameter_source": sigma(s)},
                                             {"market_index": "SOFR", "driver": COLLATERAL}],
        "the collateral curve alone": [{"market_index": COLLATERAL, "lambda": 0.03, "parameter_source": sigma(s)}],
    }[order]


ORDERS = ["SOFR drives the collateral curve", "the collateral curve drives SOFR", "the collateral curve alone"]


def config(usd, s=0.0, fx_vol=0.0, n_paths=2, seed=5, frequency="Quarterly", lam=0.03):
    models = [{"market_index": "ESTR", "lambda": lam, "parameter_source": sigma(s)},
              {"market_index": "EURIBOR6m", "driver": "ESTR"}, *usd]
    fx = {"fx_configs": [{"foreign_currency": "USD", "fx_vol": fx_vol}]} if usd else {}
    return M.XvaConfig.from_dict({"model_configs": models, "n_paths": n_paths, "seed": seed, "frequency": frequency,
                                  **fx})


def market(sofr_df=SOFR_DF, collateral_df=COLLATERAL_DF, fx=0.9, bumps=None):
    bumps = bumps or {}
    quotes = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES,
              **{f"DiscountFactor_USD_SOFR_{t}": v for t, v in zip(TENORS, sofr_df)},
              **{f"DiscountFactor_USD_Collateral(USD/EUR)_{t}": v for t, v in zip(TENORS, collateral_df)}}
    store = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [
        {"identifier": k, "mid": v + bumps.get(k, 0.0)} for k, v in quotes.items()]})
    curves = [{"market_index": "ESTR", "quotes": list(mk.ESTR_QUOTES)},
              {"market_index": "EURIBOR6m", "quotes": list(mk.EURIBOR_QUOTES)},
              {"market_index": "SOFR", "quotes": [f"DiscountFactor_USD_SOFR_{t}" for t in TENORS]},
              {"market_index": COLLATERAL, "quotes": [f"DiscountFactor_USD_Collateral(USD/EUR)_{t}" for t in TENORS]}]
    ctx = M.PricingContext(store, M.CurveConfiguration.from_dict_list(curves),
                           fx=M.FxStore.from_dict([{"base": "USD", "quote": "EUR", "rate": fx}]),
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"),
                           fixed_income_policy=M.FixedIncomeDiscountPolicy(
                               {"EUR": "ESTR", "USD": M.MarketIndex.collateral("USD", "EUR")}))
    ctx.initialize()
    return ctx


def later_flows(ctx, trade):
    """The value today, in EUR, of the trade's flows paid after a date: each projected amount on the curve of its
    currency under EUR collateral, a dollar at the spot."""
    cashflows = ctx.evaluate(trade, ["Cashflows"]).cashflows
    curves = {"EUR": ctx.curve("ESTR"), "USD": ctx.curve(M.MarketIndex.collateral("USD", "EUR"))}
    worth = [(str(c.payment_date), c.amount * curves[c.currency].discount_factor(str(c.payment_date))
              * (0.9 if c.currency == "USD" else 1.0)) for c in cashflows.itertuples()]
    return lambda date: sum(v for paid, v in worth if paid > date)


def frame(ctx, cfg, trades, csa=None):
    r = ctx.run_xva(cfg, [M.NettingSet("A", trades, csa or X.csa())])
    return r, r.exposures[0].to_dataframe()


FOREIGN_BOOKS = {
    "USD deposit": lambda: M.FixedRateDeposit("DEP", "2025-01-31", "2030-01-31", 1e6, 0.03, "USD"),
    "EUR/USD cross-currency swap": lambda: M.CrossCurrencySwap("XC", "2025-01-31", "2030-01-31", 90e6, 100e6, "EUR",
                                                               "USD", "EURIBOR6m", "SOFR"),
}


# The swap's SOFR leg needs a model of SOFR: not with the collateral curve's alone.
FOREIGN_CASES = [(order, "USD deposit") for order in ORDERS] + \
                [(order, "EUR/USD cross-currency swap") for order in ORDERS[:2]]


@pytest.mark.parametrize("order, book", FOREIGN_CASES)
def test_without_volatility_a_foreign_book_is_worth_its_later_flows_at_every_date(order, book):
    # With every volatility 0 nothing is random: EE(t) P_EUR(0, t) is what the flows paid after t are worth
    # today. The FX model drifted on SOFR while the flows discount on the collateral curve, so a dollar was
    # P_SOFR(t) / P_coll(t) off: +0.39%, +0.65%, +0.83% at 1, 2, 3 years for the deposit; the collateral curve's
    # model alone was refused.
    ctx = market()
    trade = M.Trade(FOREIGN_BOOKS[book](), trade_date=REF, side="LongReceive")
    later = later_flows(ctx, trade)
    assert later(REF) == pytest.approx(ctx.evaluate(trade).price, rel=1e-9)
    _, f = frame(ctx, config(usd_models(order)), [trade])
    estr = ctx.curve("ESTR")
    scale = max(abs(later(d)) for d in f.date)
    for d, ee in zip(f.date, f.ee):
        assert ee * estr.discount_factor(d) == pytest.approx(later(d), rel=1e-6, abs=1e-9 * scale), (d, later(d))


@pytest.mark.parametrize("order", ORDERS)
def test_a_dollar_repayment_at_zero_basis_is_a_martingale_whichever_usd_curve_drives(order):
    # A 20-year repayment on identical SOFR and collateral curves, every volatility 1% (FX 10%): EE(t) P(0, t)
    # is its present value. With the collateral curve driving SOFR its discount factors moved with the euro
    # factor while the FX rate moved with SOFR's: -0.6%, -1.3%, -1.2% at 5, 10, 15 years.
    ctx = market(sofr_df=SOFR_DF, collateral_df=SOFR_DF)
    trade = FM.repaid_deposit("USD")
    present_value = FM.repayment_today(ctx, "USD")
    estr = ctx.curve("ESTR")
    worth = {year: [] for year in (5, 10, 15)}
    for seed in range(6):
        _, f = frame(ctx, config(usd_models(order, 0.01), s=0.01, fx_vol=0.1, n_paths=256, seed=seed), [trade])
        for year in worth:
            k = next(i for i, d in enumerate(f.date) if d >= f"{2025 + year}-01-29")
            worth[year].append(f.ee[k] * estr.discount_factor(f.date[k]))
    for year, xs in worth.items():
        mean, se = FM.mean_and_error(xs)
        assert abs(mean - present_value) < 4 * se + 1e-9 * present_value, (year, mean / present_value - 1, se)


def test_an_fx_model_needs_a_foreign_factor_of_its_own():
    # The collateral curve driven by the domestic curve would make the FX model's foreign factor the domestic
    # one; it used to run with the FX drifting on SOFR and the dollar flows discounted on the euro factor.
    ctx = market()
    models = [{"market_index": "SOFR", "lambda": 0.03, "parameter_source": sigma(0.01)},
              {"market_index": COLLATERAL, "driver": "ESTR"}]
    trade = M.Trade(FOREIGN_BOOKS["USD deposit"](), trade_date=REF)
    with pytest.raises(M.MarivelValueError) as info:
        frame(ctx, config(models, s=0.01, fx_vol=0.1), [trade])
    assert "FX model for USD: its foreign curve COLL:USD/EUR is driven by the domestic curve ESTR" in \
        info.value.message, info.value.message
