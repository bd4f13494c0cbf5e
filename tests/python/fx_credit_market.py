"""A small USD-collateralised market for the FX, equity, credit and swaption classes: SOFR and EUR (collateral
in USD) curves from discount factors, EUR/USD spot, an equity ACME with its own discount curve, spot fixing and
volatility surface, an FX volatility surface, a credit curve for ACME and a Hull-White swaption configuration."""
import marivel as M

REFERENCE_DATE = "2025-01-29"
EURUSD = 1.1
ACME_SPOT = 100.0
TENORS = ["1Y", "2Y", "5Y", "10Y"]
SOFR_DF = [0.96, 0.925, 0.83, 0.68]
EUR_DF = [0.975, 0.95, 0.88, 0.76]
REPO_DF = [0.995, 0.99, 0.975, 0.95]  # ACME's curve is SOFR times this spread curve
ACME_DF = [a * b for a, b in zip(SOFR_DF, REPO_DF)]
STRIKE_VOLS = {"FX": [(1.0, 0.11), (1.1, 0.10), (1.2, 0.105)], "EQ": [(80.0, 0.28), (100.0, 0.25), (120.0, 0.24)]}
CDS_SPREADS = {"1Y": 0.008, "3Y": 0.010, "5Y": 0.012}
HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}

SOFR_IDS = [f"DiscountFactor_USD_SOFR_{t}" for t in TENORS]
EUR_IDS = [f"DiscountFactor_EUR_Collateral(EUR/USD)_{t}" for t in TENORS]
REPO_IDS = [f"DiscountFactor_USD_ACMEREPO_{t}" for t in TENORS]
FX_VOL_IDS = [f"FxCall_EURUSD_{e}_Absolute_{k}" for e in ("1Y", "5Y") for k, _ in STRIKE_VOLS["FX"]]
EQ_VOL_IDS = [f"EquityCall_USD_ACME_{e}_Absolute_{k}" for e in ("1Y", "5Y") for k, _ in STRIKE_VOLS["EQ"]]
CDS_IDS = [f"cds_ACME_USD_{t}" for t in CDS_SPREADS]


def quote_rows():
    rows = [{"identifier": i, "mid": v} for i, v in zip(SOFR_IDS, SOFR_DF)]
    rows += [{"identifier": i, "mid": v} for i, v in zip(EUR_IDS, EUR_DF)]
    rows += [{"identifier": i, "mid": v} for i, v in zip(REPO_IDS, REPO_DF)]
    rows += [{"identifier": i, "mid": v} for i, (_, v) in zip(FX_VOL_IDS, STRIKE_VOLS["FX"] * 2)]
    rows += [{"identifier": i, "mid": v} for i, (_, v) in zip(EQ_VOL_IDS, STRIKE_VOLS["EQ"] * 2)]
    rows += [{"identifier": i, "mid": v} for i, v in zip(CDS_IDS, CDS_SPREADS.values())]
    return rows


def swaption_configuration(index="SOFR", model=None):
    return M.PricerConfiguration.from_dict({"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
                                            "models": [{"market_index": index, "model": model or HW}]})


def context(pricer_configurations=None, fixings=None, rows=None, eurusd=EURUSD, **kwargs):
    """`fixings` in place of ACME's spot on the reference date; `rows` in place of quote_rows()."""
    quotes = M.QuoteStore.from_dict({"reference_date": REFERENCE_DATE, "quotes": rows or quote_rows()})
    curves = [M.CurveConfiguration("SOFR", SOFR_IDS),
              M.CurveConfiguration({"Collateral": ["EUR", "USD"]}, EUR_IDS),
              M.CurveConfiguration({"Other": "ACMEREPO"}, REPO_IDS)]
    # quote identifiers name no equity index, so the equity's curve is composed
    curves += M.CurveConfiguration.from_dict_list([{"market_index": {"Equity": "ACME"}, "base_index": "SOFR",
                                                    "spread_index": {"Other": "ACMEREPO"}}])
    surfaces = M.VolatilitySurfaceConfiguration.from_dict_list([
        {"market_index": {"FxPair": {"base": "EUR", "quote": "USD"}}, "quotes": FX_VOL_IDS,
         "extrapolation_policy": "Flat"},
        {"market_index": {"Equity": "ACME"}, "quotes": EQ_VOL_IDS, "extrapolation_policy": "Flat"}])
    credit = M.CreditCurveConfiguration.from_dict_list([
        {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
         "quotes": CDS_IDS}])
    if fixings is None:
        fixings = M.FixingStore()
        fixings.add({"Equity": "ACME"}, REFERENCE_DATE, ACME_SPOT)
    fx = M.FxStore.from_dict([{"base": "EUR", "quote": "USD", "rate": eurusd}])
    return M.PricingContext(quotes, curves, fixings=fixings, fx=fx, volatility_surfaces=surfaces,
                            credit_curves=credit, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"),
                            pricer_configurations=pricer_configurations or [], **kwargs)


def trade(instrument, **kw):
    return M.Trade(instrument, trade_date=REFERENCE_DATE, **kw)
