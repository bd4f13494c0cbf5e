"""A small two-currency market for the product classes: the README's EUR curves (ESTR, EURIBOR 6M), USD SOFR
and the USD curve collateralised in EUR from zero rates, EUR/USD at 1.08, and a Black caplet surface on
EURIBOR 6M. EUR collateral at ESTR."""
import marivel as M
import readme_market as mk

REFERENCE_DATE = mk.REFERENCE_DATE
NULL_DATE = M.Date(-262143, 1, 1)  # the engine's "no date"
SOFR_ZEROS = {"ZeroRate_USD_SOFR_1Y": 0.043, "ZeroRate_USD_SOFR_5Y": 0.039, "ZeroRate_USD_SOFR_10Y": 0.040}
USD_IN_EUR_ZEROS = {"ZeroRate_USD_Collateral(USD/EUR)_1Y": 0.044, "ZeroRate_USD_Collateral(USD/EUR)_5Y": 0.040,
                    "ZeroRate_USD_Collateral(USD/EUR)_10Y": 0.041}
CAPLET_VOLS = {f"capletfloorlet_EUR_EURIBOR6m_6M_{expiry}_Absolute_{strike}_Straddle_Black": vol
               for expiry, row in (("1Y", (0.30, 0.28)), ("3Y", (0.27, 0.25)))
               for strike, vol in zip(("0.02", "0.03"), row)}


def context(**kwargs):
    quotes = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES, **SOFR_ZEROS, **USD_IN_EUR_ZEROS, **CAPLET_VOLS}
    store = M.QuoteStore.from_dict({"reference_date": REFERENCE_DATE,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    curves = [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
              M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES)),
              M.CurveConfiguration("SOFR", list(SOFR_ZEROS)),
              M.CurveConfiguration(M.MarketIndex.collateral("USD", "EUR"), list(USD_IN_EUR_ZEROS))]
    fx = M.FxStore()
    fx.add("EUR", "USD", 1.08)
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "EURIBOR6m", "quotes": list(CAPLET_VOLS), "extrapolation_policy": "Flat"})
    return M.PricingContext(store, curves, fx=fx, volatility_surfaces=[surface],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"), **kwargs)


def trade(instrument, **kw):
    return M.Trade(instrument, trade_date=REFERENCE_DATE, **kw)


def price(ctx, instrument, **kw):
    return ctx.evaluate(trade(instrument, **kw)).price
