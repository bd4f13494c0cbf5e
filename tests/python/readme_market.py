"""The README's market: ESTR bootstrapped from overnight-index swaps, EURIBOR 6M from swaps discounted on ESTR,
EUR collateral at ESTR. Shared by the evaluation tests and the benchmark."""
import marivel as M

REFERENCE_DATE = "2025-01-29"
ESTR_QUOTES = {"OIS_EUR_ESTR_3M": 0.0290, "OIS_EUR_ESTR_6M": 0.0281, "OIS_EUR_ESTR_1Y": 0.0268,
               "OIS_EUR_ESTR_2Y": 0.0251, "OIS_EUR_ESTR_3Y": 0.0246, "OIS_EUR_ESTR_5Y": 0.0249,
               "OIS_EUR_ESTR_10Y": 0.0262}
EURIBOR_QUOTES = {"Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_3Y": 0.0272,
                  "Swap_EUR_EURIBOR6M_5Y": 0.0273, "Swap_EUR_EURIBOR6M_7Y": 0.0278,
                  "Swap_EUR_EURIBOR6M_10Y": 0.0285}


def quote_store(bumps=None):
    bumps = bumps or {}
    rows = [{"identifier": k, "mid": v + bumps.get(k, 0.0)} for k, v in {**ESTR_QUOTES, **EURIBOR_QUOTES}.items()]
    return M.QuoteStore.from_dict({"reference_date": REFERENCE_DATE, "quotes": rows})


def context(bumps=None, **kwargs):
    curves = [M.CurveConfiguration("ESTR", list(ESTR_QUOTES)), M.CurveConfiguration("EURIBOR6m", list(EURIBOR_QUOTES))]
    return M.PricingContext(quote_store(bumps), curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"),
                            **kwargs)


def swap(identifier="SWAP10Y", notional=10_000_000.0, fixed_rate=0.0285, maturity="2035-01-31"):
    return M.Swap(identifier, "2025-01-31", maturity, notional, fixed_rate, "EUR", "EURIBOR6m")


def bond(identifier="BOND7Y", notional=1_000_000.0, rate=0.03):
    return M.FixedRateBond(identifier, "2024-06-15", "2031-06-15", notional, rate, "EUR",
                           day_counter="ActualActual", rate_frequency="Annual", payment_frequency="Annual")


def bond_anchor():
    return M.BondPricingAnchor.z_spread(0.004)
