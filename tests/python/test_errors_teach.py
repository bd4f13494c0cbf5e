"""Errors name what failed, where, and what would have been accepted; the library's own message stays last."""
import re
import pytest

import marivel as M

REFERENCE = "2025-01-29"


def store(identifier):
    return M.QuoteStore.from_dict({"reference_date": REFERENCE, "quotes": [{"identifier": identifier, "mid": 0.01}]})


# identifier, what the message must show, the grammar's own message it ends with
QUOTE_ROWS = [
    ("fxforward_EURUSD_3M_Points", ["AnchorForwardPoints, AnchorOutrightPrice"],
     "Unknown FX forward calibration strategy: Points"),
    ("fixedratebond_EUR_ESTR_7Y_Annual_0.03_AnchorSpread", ["AnchorPrice, AnchorYield"],
     "Unknown fixed-rate bond calibration strategy: AnchorSpread"),
    # a misspelt item of the bond's tail is blamed on the item whose place it takes
    ("fixedratebond_EUR_ESTR_7Y_Anual_0.03_AnchorYield", ["Annual, Semiannual"], "Invalid frequency: Anual"),
    ("fixedratebond_EUR_ESTR_7Y_Anual_AnchorYield", ["Annual, Semiannual"], "Invalid frequency: Anual"),
    ("fixedratebond_EUR_ESTR_7Y_Annual_0.O3_AnchorYield", ["a decimal rate such as 0.03"],
     "Invalid fixed-rate bond coupon: 0.O3"),
    ("fixedratebond_EUR_ESTR_7Y_3%_AnchorYield", ["a decimal rate such as 0.03"], "Invalid fixed-rate bond coupon: 3%"),
    ("fixedratebond_USD_SOFR_10Y_Actual365", ["AnchorPrice, AnchorYield"],
     "Unknown fixed-rate bond calibration strategy: Actual365"),
    ("swap_EUR_EURIBOR6M_Y", ["a tenor", "1Y6M"], "Missing period length"),
    ("swap_EUR_EURIBOR6M_5X", ["a tenor", "1Y6M"], "Invalid time unit (X)"),
    ("swap_EUR_EURIBOR6M_5Y_Yearly", ["Annual, Semiannual", "Quarterly"], "Invalid frequency: Yearly"),
    ("zerorate_EUR_ESTR_5Y_Daily", ["Simple, Compounded, Continuous"], "Invalid compounding: Daily"),
    ("fixedratedeposit_USD_SOFR_3M_Act360", ["Actual360, Actual365, Thirty360"], "Invalid day counter: Act360"),
    ("capfloor_EUR_EURIBOR6m_10Y_ATM_Lognormal", ["Black, Normal"], "Unknown volatility type: Lognormal"),
    ("capletfloorlet_EUR_EURIBOR6m_6M_2Y_ATM_Collar_Normal", ["Straddle, Strangle, RiskReversal, Butterfly"],
     "Unknown option strategy: Collar"),
    ("fxcall_EURUSD_1Y_Money_1.1", ["ATM, Absolute, Relative"], "Unknown strike type: Money"),
    ("swap_EUX_EURIBOR6M_5Y", ["three-letter code"], "Invalid currency: EUX"),
    ("fxforward_EUR_3M_AnchorForwardPoints", ["EURUSD"], "Invalid FX currency pair: EUR"),
    ("fxforward_EURUSD_3M", ["fxforward_pair_tenor_strategy"],
     "FxForward identifier must contain a calibration strategy: fxforward_EURUSD_3M"),
    ("swaps_EUR_EURIBOR6M_5Y", ["kinds: discountfactor", "equityput"], "Unknown instrument type in identifier: swaps"),
]


@pytest.mark.parametrize("identifier, shown, own", QUOTE_ROWS, ids=[r[0] for r in QUOTE_ROWS])
def test_quote_identifier_errors_name_the_identifier_and_the_accepted_values(identifier, shown, own):
    with pytest.raises(M.MarivelError) as info:
        store(identifier)
    message = info.value.message
    assert f"quote identifier '{identifier}'" in message
    for text in shown:
        assert text in message
    assert message.endswith(own)
    assert info.value.contexts[0].startswith(f"quote identifier '{identifier}'")


def swap(start="2025-01-31", maturity="2030-01-31"):
    return M.Swap("S", start, maturity, 1e6, 0.03, "EUR", "EURIBOR6m")


# call, argument named (None where the call has no name for it), the text echoed, the form shown (or, for a text of
# that form naming no day, why not), exception
ARGUMENT_ROWS = [
    (lambda: swap(start="2025-13-01"), "start_date", "'2025-13-01'", "there is no month 13"),
    (lambda: swap(maturity="31/01/2030"), "maturity_date", "'31/01/2030'", "YYYY-MM-DD"),
    (lambda: M.Trade(swap(), trade_date="2025-1-29x"), "trade_date", "'2025-1-29x'", "YYYY-MM-DD"),
    (lambda: M.FxForward("F", "tomorrow", "EUR", "USD", forward_price=1.1), "delivery_date", "'tomorrow'",
     "YYYY-MM-DD"),
    (lambda: M.CapletFloorlet("C", "2025-07-29", "2025-07-31", "2026-02-30", "2026-01-31", 0.02, "EUR",
                              "EURIBOR6m", "Caplet"), "end_accrual_date", "'2026-02-30'", "February 2026 has 28 days"),
    (lambda: M.Date(2025, 1, 31) + "6X", None, "'6X'", "6M"),
    (lambda: M.Date(2025, 1, 31) + "M", None, "'M'", "6M"),
    # dates read by a dict form or a constructor of their own, not as a named argument
    (lambda: M.QuoteStore.from_dict({"reference_date": "2025-13-29", "quotes": []}), None, "'2025-13-29'",
     "there is no month 13"),
    (lambda: M.SnapshotSelector("2025-03-10T10:00:0Z"), None, "'2025-03-10T10:00:0Z'", "2025-03-10T10:00:00Z"),
    (lambda: M.MarketSnapshot.from_dict({"timestamp": "yesterday", "quotes": {"reference_date": "2025-01-29",
                                                                              "quotes": {}}}),
     None, "'yesterday'", "RFC 3339"),
]


@pytest.mark.parametrize("call, argument, echoed, form", ARGUMENT_ROWS)
def test_date_and_period_arguments_name_the_argument_echo_the_text_and_give_the_form(call, argument, echoed, form):
    with pytest.raises(M.MarivelValueError) as info:
        call()
    message = info.value.message
    if argument:
        # a product's argument after its trade: "trade S: argument 'start_date': ..."
        assert message.startswith(f"argument '{argument}': ") or re.match(rf"trade \w+: argument '{argument}': ",
                                                                         message), message
    assert echoed in message and form in message


@pytest.mark.parametrize("name, member", [("Absolute", M.ScenarioType.Absolute), ("relative", M.ScenarioType.Relative),
                                          ("ABSOLUTE", M.ScenarioType.Absolute)])
def test_shock_takes_scenario_type_names(name, member):
    assert M.Shock("EUR", 0.01, name).shock_type is member


def test_shock_type_name_that_does_not_read_lists_the_members():
    with pytest.raises(M.MarivelValueError, match="Absolute, Relative"):
        M.Shock("EUR", 0.01, "sideways")
    with pytest.raises(M.MarivelTypeError, match="shock_type"):
        M.Shock("EUR", 0.01, 1)


def test_missing_collateral_curve_names_the_configuration_that_provides_it():
    usd = {f"DiscountFactor_USD_SOFR_{t}": df for t, df in [("1Y", 0.96), ("5Y", 0.83)]}
    fx = M.FxStore()
    fx.add("EUR", "USD", 1.1)
    context = M.PricingContext(
        M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                "quotes": [{"identifier": k, "mid": v} for k, v in usd.items()]}),
        [M.CurveConfiguration("SOFR", list(usd))], fx=fx, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    forward = M.Trade(M.FxForward("F", "2026-01-29", "EUR", "USD", forward_price=1.12), trade_date=REFERENCE)
    with context, pytest.raises(M.MarivelError) as info:
        context.evaluate(forward)
    message = info.value.message
    assert "curve configuration for the collateral index Collateral(EUR/USD)" in message
    assert "ZeroRate_EUR_Collateral(EUR/USD)_5Y" in message
    assert message.endswith("No discount curve or construction configuration for COLL:EUR/USD")


def test_circular_curve_dependency_names_each_configuration_and_the_quote_that_closes_the_circle():
    mids = {"OIS_EUR_ESTR_1Y": 0.0268, "basisswap_EUR_ESTR_EURIBOR6M_2Y": 0.001, "OIS_EUR_ESTR_5Y": 0.0249,
            "Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_5Y": 0.0273}
    quotes = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in mids.items()]})
    # ESTR projects EURIBOR 6M through its basis quote; EURIBOR 6M's swaps are discounted on ESTR.
    context = M.PricingContext(
        quotes, [M.CurveConfiguration("ESTR", [q for q in mids if "ESTR" in q and "Swap" not in q]),
                 M.CurveConfiguration("EURIBOR6m", [q for q in mids if q.startswith("Swap")])],
        csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    with context, pytest.raises(M.MarivelValueError) as info:
        context.curve("EURIBOR6m")
    assert info.value.contexts == (
        "curve configuration EURIBOR6m needs curve ESTR through quote Swap_EUR_EURIBOR6M_2Y (discounted on it by the "
        "bootstrap discount policy)",
        "curve configuration ESTR needs curve EURIBOR6m through quote basisswap_EUR_ESTR_EURIBOR6M_2Y")
    assert info.value.message.endswith("Invalid value error: Circular curve dependency at EURIBOR6m")
