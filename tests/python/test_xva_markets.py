"""XVA on degenerate markets (FX rates that leave the doubles, LGM models that overflow) and the rows a netting
set's funding curve reports when that curve is quoted by zero rates."""
import re

import pytest

import marivel as M
import readme_market as mk
import test_model_curves as tm
import test_xva as X

REF = mk.REFERENCE_DATE

# Each stored rate is finite and positive; the pair USD/EUR an engine reads is not.
DEGENERATE_FX = {
    # 1e-200 x 1e-200 is 0 (and EUR/USD, its inverse, inf)
    "chained to 0": [{"base": "USD", "quote": "GBP", "rate": 1e-200}, {"base": "GBP", "quote": "EUR", "rate": 1e-200}],
    # 1 / 1e-310 is inf
    "inverted to inf": [{"base": "EUR", "quote": "USD", "rate": 1e-310}],
}
NAMES_THE_PAIR = r"FX rate of (USD/EUR|EUR/USD) through the (chain|inverse of) [A-Z/, ]+ is (0|inf), " \
                 r"not a finite positive number"


def fx_market(fx_rows, collateral_curve=True):
    quotes = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES, **tm.SOFR, **(tm.USD_IN_EUR if collateral_curve else {})}
    store = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [{"identifier": k, "mid": v}
                                                                      for k, v in quotes.items()]})
    curves = [{"market_index": "ESTR", "quotes": list(mk.ESTR_QUOTES)},
              {"market_index": "EURIBOR6m", "quotes": list(mk.EURIBOR_QUOTES)},
              {"market_index": "SOFR", "quotes": list(tm.SOFR)}]
    if collateral_curve:
        curves.append({"market_index": {"Collateral": ["USD", "EUR"]}, "quotes": list(tm.USD_IN_EUR)})
    return M.PricingContext(store, M.CurveConfiguration.from_dict_list(curves), fx=M.FxStore.from_dict(fx_rows),
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def cross_currency_swap():
    return M.Trade(tm.PRODUCTS["cross-currency"](), trade_date=REF, side="LongReceive")


@pytest.mark.parametrize("case", list(DEGENERATE_FX))
def test_a_degenerate_spot_is_an_error_naming_the_pair(case):
    ctx = fx_market(DEGENERATE_FX[case])
    with ctx:
        with pytest.raises(M.MarivelValueError, match=NAMES_THE_PAIR):
            ctx.evaluate(cross_currency_swap())
        with pytest.raises(M.MarivelValueError, match=NAMES_THE_PAIR):
            ctx.run_xva(M.XvaConfig.from_dict(tm.XVA_NEAR_DETERMINISTIC),
                        [M.NettingSet("A", [cross_currency_swap()], X.csa())])
    # The FX model's own spot: a euro swap alone, nothing else reading the pair.
    ctx = fx_market(DEGENERATE_FX[case], collateral_curve=False)
    config = M.XvaConfig.from_dict({
        "model_configs": [*X.MODELS, {"market_index": "SOFR", "lambda": 0.03, "parameter_source": tm.TINY}],
        "fx_configs": [{"foreign_currency": "USD", "fx_vol": 0.1}], "n_paths": 4, "seed": 5, "frequency": "Quarterly"})
    with ctx:
        with pytest.raises(M.MarivelValueError, match="FX spot of the FX model for USD: .*" + NAMES_THE_PAIR):
            ctx.run_xva(config, [M.NettingSet("A", [X.trade()], X.csa())])


def test_a_sound_chain_still_values_the_cross_currency_swap():
    # The same spot 0.9 stored directly and reached through GBP: the same value, to the rounding of the product.
    direct = fx_market([{"base": "USD", "quote": "EUR", "rate": 0.9}])
    chained = fx_market([{"base": "USD", "quote": "GBP", "rate": 0.75}, {"base": "GBP", "quote": "EUR", "rate": 1.2}])
    values = []
    for ctx in (direct, chained):
        with ctx:
            values.append(ctx.evaluate(cross_currency_swap()).price)
    assert values[0] == pytest.approx(values[1], rel=1e-12) and values[0] != 0.0


def model_config(lam, sigma, fx_vol=None):
    models = [{"market_index": "ESTR", "lambda": lam, "parameter_source": {"Fixed": {"sigma": sigma}}},
              {"market_index": "EURIBOR6m", "driver": "ESTR"}]
    extra = {}
    if fx_vol is not None:
        models += [{"market_index": "SOFR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
                   {"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}]
        extra = {"fx_configs": [{"foreign_currency": "USD", "fx_vol": fx_vol}]}
    return M.XvaConfig.from_dict({"model_configs": models, "n_paths": 16, "seed": 5, "frequency": "Quarterly",
                                  **extra})


def deposit():
    return M.Trade(M.FixedRateDeposit("DEP", "2025-01-31", "2026-01-30", 10_000_000.0, 0.03, "EUR"),
                   trade_date=REF, side="LongReceive")


def usd_deposit():
    return M.Trade(M.FixedRateDeposit("USDDEP", "2025-01-31", "2030-01-31", 10_000_000.0, 0.03, "USD"),
                   trade_date=REF, side="LongReceive")


# An overflowing state: discount factors of 0 (a deposit then valued at 0 on every path, so a CVA of 0) or NaN.
# A rate model whose numeraire would overflow is refused before its first path, naming it and the date.
OVERFLOWED = r"simulated (discount factor|FX rate|numeraire|forward rate) \S+ of netting set 'A' " \
             r"at \d{4}-\d{2}-\d{2} on path \d+ from the "
TOO_WIDE = r" cannot be simulated to \d{4}-\d{2}-\d{2}: its numeraire's log-variance reaches \S+ at \d{4}-\d{2}-\d{2}"
OVERFLOWING = {
    "mean reversion -50": (lambda: model_config(-50, 0.01), X.trade,
                           r"LGM model of ESTR \(lambda -50, sigma 0.01\)" + TOO_WIDE),
    "sigma 1e3, a swap": (lambda: model_config(0.03, 1e3), X.trade,
                          r"LGM model of ESTR \(lambda 0.03, sigma 1000\)" + TOO_WIDE),
    "sigma 1e3, a deposit": (lambda: model_config(0.03, 1e3), deposit,
                             r"LGM model of ESTR \(lambda 0.03, sigma 1000\)" + TOO_WIDE),
    "FX vol 1e3": (lambda: model_config(0.03, 0.01, fx_vol=1e3), usd_deposit,
                   OVERFLOWED + r"FX model of USDEUR \(fx_vol 1000\)"),
}


@pytest.mark.parametrize("case", list(OVERFLOWING))
def test_an_overflowing_model_ends_the_run_naming_the_set_the_date_and_the_model(case):
    make_config, make_trade, expected = OVERFLOWING[case]
    ctx = fx_market([{"base": "USD", "quote": "EUR", "rate": 0.9}])
    ctx.initialize()
    with pytest.raises(M.MarivelError) as info:
        ctx.run_xva(make_config(), [M.NettingSet("A", [make_trade()], X.csa())])
    message = str(info.value)
    assert re.search(expected, message), message
    # The same valuation on a sound model runs.
    ctx.run_xva(model_config(0.03, 0.01, fx_vol=None if "FX" not in case else 0.1),
                [M.NettingSet("A", [make_trade()], X.csa())])


def test_a_script_reading_an_underflowed_discount_factor_is_refused():
    # Scripts read their answers through the same check: under sigma 1e3 a week out, the numeraire is finite but
    # the 20-year discount factor underflows to 0, which used to come out as a value of 0.
    from test_evaluate_script import lgm, script
    ctx = mk.context()
    ctx.initialize()
    events = [{"date": "2025-02-05", "code": 'x = Df("2045-01-30");'}]
    with pytest.raises(M.MarivelError, match="non-positive simulated discount factor 0 for script event dated "
                                             "2025-02-05"):
        ctx.evaluate_script(script(models=(("ESTR", lgm(0.03, 1e3)),), events=events), 16)
    assert ctx.evaluate_script(script(models=(("ESTR", lgm(0.03, 0.01)),), events=events), 16)["x"] > 0.0


# ---- the rows of a funding curve quoted by zero rates ------------------------------------------------------------

TENORS = ["1M", "6M", "1Y", "2Y", "5Y", "10Y"]
# Zero rates far from flat: between its pillars the curve is not log-linear in its discount factors, so the
# engine reads it at every day.
ZERO_FUNDING = {f"ZeroRate_USD_FedFunds_{t}_Continuous_Annual_Actual360": r
                for t, r in zip(TENORS, [0.01, 0.015, 0.02, 0.045, 0.03, 0.05])}


def funding_market(funding_quotes, day_counter="Actual360"):
    store = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [
        {"identifier": k, "mid": v} for k, v in {**tm.SOFR, **funding_quotes}.items()]})
    curves = M.CurveConfiguration.from_dict_list([
        {"market_index": "SOFR", "quotes": list(tm.SOFR)},
        {"market_index": "FedFunds", "quotes": list(funding_quotes), "day_counter": day_counter}])
    ctx = M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    ctx.initialize()
    return ctx


def funding_rows(ctx, frequency="Quarterly", maturity="2035-01-31"):
    config = M.XvaConfig.from_dict({"model_configs": [{"market_index": "SOFR", "lambda": 0.03,
                                                       "parameter_source": {"Fixed": {"sigma": 0.01}}}],
                                    "n_paths": 32, "seed": 5, "frequency": frequency})
    swap = M.Trade(M.Swap("S", "2025-01-31", maturity, 1e7, 0.035, "USD", "SOFR"), trade_date=REF)
    r = ctx.run_xva(config, [M.NettingSet("A", [swap], M.CsaTerms("SOFR", "USD", 0.01, 0.4,
                                                                    funding_index="FedFunds"))])
    return {k: v for k, v in zip(r.sensitivities.parameter, r.sensitivities.value) if k.startswith("A.FVA.")}


@pytest.mark.parametrize("frequency, maturity, day_counter", [("Quarterly", "2035-01-31", "Actual360"),
                                                              ("Monthly", "2027-01-29", "Actual365")])
def test_a_zero_rate_funding_curve_reports_one_row_per_pillar_as_its_discount_factor_twin(frequency, maturity,
                                                                                          day_counter):
    zero = funding_market(ZERO_FUNDING, day_counter)
    nodes = zero.curve("FedFunds").nodes()
    twin = funding_market({f"DiscountFactor_USD_FedFunds_{t}": df for t, df in zip(TENORS, nodes.discount_factor)},
                          day_counter)
    from_zero, from_twin = funding_rows(zero, frequency, maturity), funding_rows(twin, frequency, maturity)
    # One row per pillar, under the zero curve's own quotes, where the daily samples gave one a day.
    assert set(from_zero) == {"A.FVA." + q for q in ZERO_FUNDING}
    assert len(from_zero) == len(from_twin) == len(TENORS)
    # The FVA is linear in the spreads, and at every date the spread's weights on them sum to one on either curve:
    # the rows' total is the derivative by a parallel move of every spread, the same for both.
    assert sum(from_twin.values()) != 0.0
    assert sum(from_zero.values()) == pytest.approx(sum(from_twin.values()), rel=1e-11)


@pytest.mark.parametrize("fx_vol, shown", [(-0.1, "-0.1"), (float("nan"), "NaN"), (float("inf"), "inf")])
def test_an_fx_volatility_that_is_not_a_volatility_is_refused_naming_the_pair(fx_vol, shown):
    # A negative one ran as its absolute value with its sensitivity's sign flipped; a NaN ended the run blaming
    # the collateral curve's LGM model.
    ctx = fx_market([{"base": "USD", "quote": "EUR", "rate": 0.9}])
    ctx.initialize()
    with pytest.raises(M.MarivelValueError) as info:
        ctx.run_xva(model_config(0.03, 0.01, fx_vol=fx_vol), [M.NettingSet("A", [usd_deposit()], X.csa())])
    assert "FX volatility fx_vol of the FX model of USDEUR must be finite and non-negative, got " + shown \
        in info.value.message, info.value.message
    assert "LGM" not in info.value.message
    ctx.run_xva(model_config(0.03, 0.01, fx_vol=0.0), [M.NettingSet("A", [usd_deposit()], X.csa())])
