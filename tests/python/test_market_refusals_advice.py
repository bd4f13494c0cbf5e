"""Refusals of a market that cannot be built say what and where, and what they say works when it is done: the
test takes the remedy from the refusal's own text, applies it and values the result against a figure of its own."""
import math
import re

import pytest

import marivel as M

REFERENCE = "2025-01-29"
ESTR = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_2Y": 0.0251, "OIS_EUR_ESTR_5Y": 0.0249, "OIS_EUR_ESTR_10Y": 0.0262}
EURIBOR = {"Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_5Y": 0.0273, "Swap_EUR_EURIBOR6M_10Y": 0.0285}
SOFR = {"OIS_USD_SOFR_1Y": 0.043, "OIS_USD_SOFR_2Y": 0.041, "OIS_USD_SOFR_5Y": 0.039}


def store(quotes):
    return M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                   "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})


def eur_context(quotes):
    curves = [M.CurveConfiguration("ESTR", [q for q in quotes if "ESTR" in q]),
              M.CurveConfiguration("EURIBOR6m", [q for q in quotes if "EURIBOR" in q])]
    return M.PricingContext(store(quotes), curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def usd_context(quotes, curves, fx=None):
    return M.PricingContext(store(quotes), curves, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"),
                            **({"fx": fx} if fx else {}))


def refusal(call, cls):
    with pytest.raises(M.MarivelError) as info:
        call()
    assert type(info.value) is cls, (type(info.value), info.value)
    return info.value


def euribor_5y_fair_rate(context):
    # The 5Y quote's own terms: annual Thirty360 fixed against semiannual EURIBOR 6M from the spot date.
    mirror = M.Swap("MIRROR", "2025-01-31", "2030-01-31", 1e6, 0.0273, "EUR", "EURIBOR6m", day_counter="Thirty360",
                    fixed_leg_frequency="Annual", floating_leg_frequency="Semiannual")
    return context.evaluate(M.Trade(mirror, trade_date=REFERENCE), ["Value", "FairRate(0)"]).fair_rate


USD_SWAP = M.Trade(M.Swap("USD5Y", "2025-01-31", "2030-01-31", 1e6, 0.04, "USD", "SOFR"), trade_date=REFERENCE)
EUR_SWAP = M.Trade(M.Swap("EUR5Y", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", "ESTR"), trade_date=REFERENCE)


# ---- one quote in percent among decimals --------------------------------------------------------------------

def percent_refused():
    quotes = {**ESTR, **EURIBOR, "Swap_EUR_EURIBOR6M_5Y": 2.73}
    return refusal(lambda: eur_context(quotes).initialize(), M.MarivelError), quotes


def percent_mended(message, quotes):
    # The text names the curve, the instrument repriced worst and the quote that looks like a percentage.
    assert "bootstrapping curve EURIBOR6m: largest residual at Swap_EUR_EURIBOR6M_" in message
    assert message.endswith("Solver error: Singular Jacobian")
    label, value = re.search(r"look like percentages \((\S+) = ([0-9.]+)\): give rates as decimals", message).groups()
    context = eur_context({**quotes, label: float(value) / 100})
    context.initialize()
    return euribor_5y_fair_rate(context), 0.0273


# ---- a quote whose mid is no number --------------------------------------------------------------------------

def nan_ois_refused():
    quotes = {**ESTR, **EURIBOR, "OIS_EUR_ESTR_5Y": float("nan")}
    return refusal(lambda: eur_context(quotes).initialize(), M.MarivelValueError), quotes


def nan_mended(message, quotes):
    assert message.endswith("Invalid value error: Invalid OIS notional, rate, or lag")
    label = re.search(r"building calibration instrument '(\S+)' for curve ESTR from its mid NaN: give the quote a "
                      r"finite number", message).group(1)
    context = eur_context({**quotes, label: 0.0249})
    context.initialize()
    return euribor_5y_fair_rate(context), 0.0273


def nan_zero_rate_refused():
    quotes = {"ZeroRate_EUR_ESTR_1Y": 0.02, "ZeroRate_EUR_ESTR_5Y": float("nan")}
    context = M.PricingContext(store(quotes), [M.CurveConfiguration("ESTR", list(quotes))],
                               csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    return refusal(context.initialize, M.MarivelValueError), quotes


def nan_zero_rate_mended(message, quotes):
    assert message.endswith("Direct quote 'ZeroRate_EUR_ESTR_5Y' must be finite; discount factors must be positive")
    label = re.search(r"quote '(\S+)' of curve ESTR has mid NaN", message).group(1)
    quotes = {**quotes, label: 0.025}
    context = M.PricingContext(store(quotes), [M.CurveConfiguration("ESTR", list(quotes))],
                               csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    context.initialize()
    # A pillar of a zero-rate curve: continuously compounded on Actual360, 2030-01-29 is 1826 days away.
    return context.curve("ESTR").discount_factor("2030-01-29"), math.exp(-0.025 * 1826 / 360)


# ---- ESTR and SOFR under a USD CSA, without the curve of EUR collateralised in USD ---------------------------

def usd_csa_refused():
    quotes = {**ESTR, **SOFR}
    curves = [M.CurveConfiguration("ESTR", list(ESTR)), M.CurveConfiguration("SOFR", list(SOFR))]
    return refusal(lambda: usd_context(quotes, curves).initialize(), M.MarivelError), (quotes, curves)


def usd_csa_with_block_refused():
    # What initialize refuses, a with-block refuses too once a valuation needs it: never a value on another curve.
    quotes, curves = usd_csa_refused()[1]
    context = usd_context(quotes, curves)
    with context:
        return refusal(lambda: context.evaluate(EUR_SWAP), M.MarivelError), (quotes, curves)


def collateral_added(message, given):
    quotes, curves = given
    # The configuration the text names, in the form it names, with a quote of the kind it shows.
    first, second = re.search(r'MarketIndex\.collateral\("(\w+)", "(\w+)"\)', message).groups()
    example = re.search(r"quotes such as (ZeroRate_\S+)_5Y", message).group(1)
    collateral = {f"{example}_{t}": 0.022 for t in ("1Y", "2Y", "5Y", "10Y")}
    quotes = {**quotes, **collateral}
    curves = curves + [M.CurveConfiguration(M.MarketIndex.collateral(first, second), list(collateral))]
    eager = usd_context(quotes, curves)
    eager.initialize()
    usd_value = eager.evaluate(USD_SWAP).price
    # A EUR swap is worth its EUR value at the spot, which the context lacks: the refusal says how to add it.
    fx_refused = refusal(lambda: eager.evaluate(EUR_SWAP), M.MarivelError)
    assert fx_refused.message.endswith("No exchange rate path between EUR and USD")
    base, quote = re.search(r'store one with add\("(\w+)", "(\w+)", rate\) on the FxStore given to the context '
                            r'as fx=', fx_refused.message).groups()
    values = []
    for spot in (1.10, 1.21):
        fx = M.FxStore()
        fx.add(base, quote, spot)
        eager = usd_context(quotes, curves, fx)
        eager.initialize()
        lazy = usd_context(quotes, curves, fx)
        with lazy:
            assert lazy.evaluate(USD_SWAP).price == eager.evaluate(USD_SWAP).price == usd_value
            values.append(eager.evaluate(EUR_SWAP).price)
            assert lazy.evaluate(EUR_SWAP).price == values[-1]
    # In USD, linear in the spot.
    assert values[1] == pytest.approx(values[0] * 1.1, rel=1e-12)
    # The curve it adds, at a pillar: 2030-01-29 is 1826 days away on Actual360.
    return (eager.curve(M.MarketIndex.collateral("EUR", "USD")).discount_factor("2030-01-29"),
            math.exp(-0.022 * 1826 / 360))


def estr_left_out(message, given):
    quotes, curves = given
    assert "or leave ESTR out" in message
    kept = [c for c in curves if c.to_dict()["market_index"] != "ESTR"]
    eager = usd_context(quotes, kept)
    eager.initialize()
    lazy = usd_context(quotes, curves)        # ESTR still configured: the with-block never builds it for USD
    with lazy:
        lazy_value = lazy.evaluate(USD_SWAP).price
    return eager.evaluate(USD_SWAP).price.hex(), lazy_value.hex()


# ---- a curve of USD collateralised in EUR, quoted by cross-currency swaps, without the EUR/USD rate ----------

SOFR_FACTORS = {f"DiscountFactor_USD_SOFR_{t}": df for t, df in zip(["1Y", "2Y", "5Y"], [0.96, 0.925, 0.83])}
XCCY = {f"FloatFloatCrossCurrencySwap_EUR_ESTR_SOFR_USD_{t}": -0.001 for t in ["1Y", "2Y", "5Y"]}


def xccy_context(fx=None):
    curves = [M.CurveConfiguration("ESTR", list(ESTR)), M.CurveConfiguration("SOFR", list(SOFR_FACTORS)),
              M.CurveConfiguration(M.MarketIndex.collateral("USD", "EUR"), list(XCCY))]
    return M.PricingContext(store({**ESTR, **SOFR_FACTORS, **XCCY}), curves,
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"), **({"fx": fx} if fx else {}))


def xccy_refused():
    return refusal(xccy_context().initialize, M.MarivelError), None


def xccy_with_block_refused():
    context = xccy_context()
    with context:
        return refusal(lambda: context.curve(M.MarketIndex.collateral("USD", "EUR")), M.MarivelError), None


def fx_added(message, _):
    assert message.endswith("No exchange rate path between EUR and USD")
    base, quote = re.search(r'store one with add\("(\w+)", "(\w+)", rate\) on the FxStore given to the context '
                            r'as fx=', message).groups()
    fx = M.FxStore()
    fx.add(base, quote, 1.10)
    eager = xccy_context(fx)
    eager.initialize()
    lazy = xccy_context(fx)
    with lazy:
        built = lazy.curve(M.MarketIndex.collateral("USD", "EUR")).discount_factor("2029-01-29")
    # Both roads build the one curve, to the bit (no figure outside the solve is at hand for a cross-currency curve).
    assert 0.8 < built < 1.0
    return eager.curve(M.MarketIndex.collateral("USD", "EUR")).discount_factor("2029-01-29").hex(), built.hex()


# ---- an index name in the wrong case -------------------------------------------------------------------------

def wrong_case_configuration_refused():
    return refusal(lambda: M.CurveConfiguration("Estr", list(ESTR)), M.MarivelValueError), None


def wrong_case_swap_refused():
    return refusal(lambda: M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.0273, "EUR", "Euribor6m"),
                   M.MarivelValueError), None


def suggested_name(message):
    # The spelling leads, the reader's text with the whole catalogue follows.
    lead = message.index("index names are exact: write `")
    assert lead < 60 and message.index("unknown variant `") > lead, message
    assert message.endswith("`Credit`, `Other`")
    return re.search(r"write `(\w+)`", message).group(1)


def configuration_renamed(message, _):
    name = suggested_name(message)
    context = M.PricingContext(store({**ESTR, **EURIBOR}), [M.CurveConfiguration(name, list(ESTR)),
                                                            M.CurveConfiguration("EURIBOR6m", list(EURIBOR))],
                               csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    context.initialize()
    return euribor_5y_fair_rate(context), 0.0273


def swap_renamed(message, _):
    name = suggested_name(message)
    context = eur_context({**ESTR, **EURIBOR})
    context.initialize()
    swap = M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.0273, "EUR", name, day_counter="Thirty360",
                  fixed_leg_frequency="Annual", floating_leg_frequency="Semiannual")
    return context.evaluate(M.Trade(swap, trade_date=REFERENCE), ["Value", "FairRate(0)"]).fair_rate, 0.0273


# name: the refusal (its text, what the remedy needs), its code, what the text names, the remedy applied (the
# figure valued, the figure it must equal)
ROWS = [
    ("percent quote", percent_refused, "solver",
     ["EURIBOR6m", "(Swap_EUR_EURIBOR6M_5Y = 2.73): give rates as decimals, 0.03 for 3%"], percent_mended),
    ("NaN OIS quote", nan_ois_refused, "invalid_value", ["'OIS_EUR_ESTR_5Y'", "mid NaN"], nan_mended),
    ("NaN zero-rate quote", nan_zero_rate_refused, "invalid_value", ["'ZeroRate_EUR_ESTR_5Y'", "mid NaN"],
     nan_zero_rate_mended),
    ("collateral curve missing at initialize", usd_csa_refused, "not_found",
     ["curve configuration ESTR needs curve COLL:EUR/USD through quote OIS_EUR_ESTR_1Y",
      "the USD CSA discounts EUR cashflows on it", 'MarketIndex.collateral("EUR", "USD")',
      "ZeroRate_EUR_Collateral(EUR/USD)_5Y",
      "initialize() builds every configured curve, a with-block only those its valuations ask for",
      "Curve ESTR requires COLL:EUR/USD for discounting but no curve configuration was provided for it."],
     collateral_added),
    ("collateral curve missing at initialize, left out", usd_csa_refused, "not_found", ["leave ESTR out"],
     estr_left_out),
    ("collateral curve missing in a with-block", usd_csa_with_block_refused, "not_found",
     ["trade EUR5Y", "the USD CSA discounts EUR cashflows on it", 'MarketIndex.collateral("EUR", "USD")',
      "ZeroRate_EUR_Collateral(EUR/USD)_5Y",
      "No discount curve or construction configuration for COLL:EUR/USD"], collateral_added),
    ("FX rate of a cross-currency curve missing at initialize", xccy_refused, "not_found",
     ["pricing calibration instrument 'FloatFloatCrossCurrencySwap_EUR_ESTR_SOFR_USD_1Y'",
      "the context's FX rates give no EUR/USD rate"], fx_added),
    ("FX rate of a cross-currency curve missing in a with-block", xccy_with_block_refused, "not_found",
     ["pricing calibration instrument 'FloatFloatCrossCurrencySwap_EUR_ESTR_SOFR_USD_1Y'",
      "the context's FX rates give no EUR/USD rate"], fx_added),
    ("index name in the wrong case, configuration", wrong_case_configuration_refused, "parsing",
     ["write `ESTR`", "invalid market index 'Estr': unknown variant `Estr`"], configuration_renamed),
    ("index name in the wrong case, product", wrong_case_swap_refused, "parsing",
     ["trade S", "write `EURIBOR6m`", "invalid market index 'Euribor6m': unknown variant `Euribor6m`"],
     swap_renamed),
]


@pytest.mark.parametrize("refused, code, named, mend", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_market_refusal_names_what_and_where_and_its_remedy_values(refused, code, named, mend):
    error, given = refused()
    assert error.code == code
    for text in named:
        assert text in error.message, (text, error.message)
    valued, expected = mend(error.message, given)
    if isinstance(valued, str):
        assert valued == expected
    else:
        assert math.isfinite(valued)
        assert valued == pytest.approx(expected, rel=1e-12, abs=1e-10)


def test_a_curve_that_does_not_reprice_its_quotes_names_a_percentage_among_them():
    # Settling a million days out, the 2Y swap's discount factors vanish with its pillar's, so no curve reprices
    # it: the refusal names the quote, and the 1Y quote given in percent.
    quotes = {"OIS_USD_SOFR_1Y": 4.0, "OIS_USD_SOFR_2Y___1000000": 0.04}
    context = M.PricingContext(store(quotes), [M.CurveConfiguration("SOFR", list(quotes))],
                               csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    message = refusal(context.initialize, M.MarivelError).message
    assert ("bootstrapping curve SOFR: its rate quotes look like percentages (OIS_USD_SOFR_1Y = 4): give rates as "
            "decimals, 0.03 for 3%: Solver error: Curve SOFR does not reprice its quotes OIS_USD_SOFR_2Y___1000000 "
            "(off by ") in message, message
