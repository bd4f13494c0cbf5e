"""Recoveries outside [0, 1) refused naming whose they are (credit curve, CDS trade, netting set's CSA) before
anything is stripped or simulated, a loan's outside [0, 1] naming the loan; a CDS under a CSA of another currency finds its configured collateral curve,
and a missing one is named with why it is needed;
the fair rate of a deposit and the fair spread of a note whose principal is paid are refused, not made up."""
import math

import pytest

import marivel as M
import catalogue_markets as cm
import fx_credit_market as fm
import product_market as pm
import readme_market as mk

REF = pm.REFERENCE_DATE
SHOWN = {1.0: "1", 1.5: "1.5", -0.1: "-0.1", math.nan: "NaN"}


def credit_context(recovery=0.4, credit_discount="SOFR", collateral_curve=True, **kwargs):
    """The product market's EUR and USD curves (SOFR, USD collateralised in EUR) under a EUR CSA, with ACME's
    CDS quotes and its credit curve discounted on `credit_discount`."""
    cds = dict(zip(fm.CDS_IDS, fm.CDS_SPREADS.values()))
    quotes = {**mk.ESTR_QUOTES, **pm.SOFR_ZEROS, **pm.USD_IN_EUR_ZEROS, **cds}
    store = M.QuoteStore.from_dict({"reference_date": REF,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    curves = [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)), M.CurveConfiguration("SOFR", list(pm.SOFR_ZEROS))]
    if collateral_curve:
        curves.append(M.CurveConfiguration(M.MarketIndex.collateral("USD", "EUR"), list(pm.USD_IN_EUR_ZEROS)))
    credit = M.CreditCurveConfiguration.from_dict_list([
        {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": credit_discount,
         "recovery": recovery, "quotes": fm.CDS_IDS}])
    fx = M.FxStore()
    fx.add("EUR", "USD", 1.08)
    kwargs.setdefault("csa_policy", M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    return M.PricingContext(store, curves, fx=fx, credit_curves=credit, **kwargs)


def cds(**kw):
    return M.CreditDefaultSwap(**{**dict(identifier="CDS", start_date=REF, maturity_date="2030-01-29", spread=0.01,
                                         currency="USD", credit_index={"Credit": "ACME"}, discount_index="SOFR"),
                                  **kw})


# ---- recoveries ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("recovery", list(SHOWN), ids=list(SHOWN.values()))
def test_a_credit_curve_recovery_is_refused_naming_the_curve_before_stripping(recovery):
    text = f"Invalid value error: Credit curve CREDIT:ACME recovery must be in [0, 1), got {SHOWN[recovery]}"
    with pytest.raises(M.MarivelValueError) as eager:
        credit_context(recovery).initialize()
    assert eager.value.message == "bootstrapping credit curves: " + text
    # Built on first use, the same words, named on the trade that wants the curve.
    ctx = credit_context(recovery)
    with ctx, pytest.raises(M.MarivelValueError) as lazy:
        ctx.evaluate(M.Trade(cds(), trade_date=REF))
    assert lazy.value.message == "trade CDS: " + text and lazy.value.code == "invalid_value"


@pytest.mark.parametrize("recovery", list(SHOWN), ids=list(SHOWN.values()))
def test_a_cds_and_a_csa_recovery_name_their_trade_and_netting_set(recovery):
    ctx = fm.context()
    with ctx, pytest.raises(M.MarivelValueError) as trade:
        ctx.evaluate(M.Trade(cds(recovery=recovery), trade_date=REF))
    assert trade.value.message == f"trade CDS: Invalid value error: CDS recovery must be in [0, 1), got {SHOWN[recovery]}"

    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=recovery)
    config = M.XvaConfig.from_dict({"model_configs": [
        {"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
        {"market_index": "EURIBOR6m", "driver": "ESTR"}], "n_paths": 4, "seed": 5, "frequency": "Quarterly"})
    xva = mk.context()
    with xva, pytest.raises(M.MarivelValueError) as run:
        xva.run_xva(config, [M.NettingSet("A", [M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)], csa)])
    assert run.value.message == \
        f"netting set 'A': Invalid value error: CSA recovery must be in [0, 1), got {SHOWN[recovery]}"


LOAN_SHOWN = {1.5: "1.5", -0.1: "-0.1", math.nan: "NaN", math.inf: "inf"}


@pytest.mark.parametrize("recovery", list(LOAN_SHOWN), ids=list(LOAN_SHOWN.values()))
def test_a_loan_recovery_names_the_loan(recovery):
    def loan(r):
        return M.Loan("L1", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(0.04)], "EUR", recovery=r,
                      credit_index={"Credit": "ACME"})
    with pytest.raises(M.MarivelValueError) as info:
        loan(recovery)
    assert info.value.message == f"Invalid value error: Loan L1 recovery must be in [0, 1], got {LOAN_SHOWN[recovery]}"
    # A whole recovery is a loan's own: a default then repays the balance.
    assert loan(1.0).to_dict()["recovery"] == 1.0


# ---- a CDS under a CSA in another currency --------------------------------------------------------------------

@pytest.mark.parametrize("credit_discount", ["SOFR", {"Collateral": ["USD", "EUR"]}])
def test_a_usd_cds_under_a_eur_csa_is_discounted_on_its_configured_collateral_curve(credit_discount):
    under_eur = credit_context(credit_discount=credit_discount)
    # The same curve chosen directly: USD collateralised at Collateral(USD/EUR), valued in USD.
    under_usd = credit_context(credit_discount=credit_discount, csa_policy=M.SingleCurveCSADiscountPolicy(
        "USD", M.MarketIndex.collateral("USD", "EUR")))
    trade = M.Trade(cds(), trade_date=REF, notional=1e7)
    with under_eur:
        r = under_eur.evaluate(trade, ["Value", "Sensitivities"])
        swap = under_eur.evaluate(M.Trade(M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.04, "USD", "SOFR"),
                                          trade_date=REF))
    with under_usd:
        in_usd = under_usd.evaluate(M.Trade(cds(), trade_date=REF, notional=1e7)).price
    assert math.isfinite(swap.price)
    assert r.price == pytest.approx(in_usd / 1.08, rel=1e-12)
    pillars = set(r.sensitivities.pillar)
    assert {"ZeroRate_USD_Collateral(USD/EUR)_5Y", "EUR/USD", *fm.CDS_IDS} <= pillars
    # SOFR moves the value only through the credit curve it strips on.
    assert ("ZeroRate_USD_SOFR_5Y" in pillars) == (credit_discount == "SOFR")


def test_a_missing_collateral_curve_is_named_with_the_configuration_that_provides_it():
    ctx = credit_context(collateral_curve=False)
    with ctx, pytest.raises(M.MarivelError) as info:
        ctx.evaluate(M.Trade(cds(), trade_date=REF))
    assert info.value.code == "not_found"
    assert info.value.message.startswith("trade CDS: discount curve Collateral(USD/EUR) is not configured: a curve "
                                         "configuration for the collateral index Collateral(USD/EUR)")


@pytest.mark.parametrize("product", [
    M.CapFloor("C", "2025-01-31", "2028-01-31", 0.028, 1e7, "EUR", "EURIBOR6m", "Cap"),
    M.CapletFloorlet("C", "2026-01-29", "2026-01-31", "2026-07-31", "2026-07-31", 0.025, "EUR", "EURIBOR6m", "Caplet"),
    M.EuropeanSwaption("C", "2026-01-29", "2031-01-29", 0.028, 1e7, "EUR", "EURIBOR6m"),
    M.Swap("C", "2025-01-31", "2030-01-31", 1e7, 0.027, "EUR", "EURIBOR6m")], ids=lambda p: type(p).__name__)
def test_a_missing_collateral_curve_is_named_with_why_it_is_needed(product):
    # EUR options and swaps under a USD CSA whose market has no EUR curve collateralised in USD.
    quotes = {**cm.SOFR, **cm.ESTR, **cm.EURIBOR, **cm.CAPLET_ABSOLUTE}
    store = M.QuoteStore.from_dict({"reference_date": cm.REFERENCE,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    fx = M.FxStore()
    fx.add("EUR", "USD", 1.1)
    ctx = M.PricingContext(store, cm._curves(SOFR=cm.SOFR, ESTR=cm.ESTR, EURIBOR6m=cm.EURIBOR), fx=fx,
                           volatility_surfaces=[cm._caplet_surface(cm.CAPLET_ABSOLUTE)],
                           pricer_configurations=cm._pricers(cm.HULL_WHITE, cm.TREE, cm.HULL_WHITE),
                           csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    with ctx, pytest.raises(M.MarivelError) as info:
        ctx.evaluate(M.Trade(product, trade_date=cm.REFERENCE))
    assert info.value.code == "not_found"
    assert info.value.message == (
        'trade C: discount curve Collateral(EUR/USD) is not configured: a curve configuration for the collateral index '
        'Collateral(EUR/USD) (MarketIndex.collateral("EUR", "USD")) provides it, with quotes such as '
        'ZeroRate_EUR_Collateral(EUR/USD)_5Y (the USD CSA discounts EUR cashflows on it); or a discount policy can '
        'name a configured curve: Not found error: No discount curve or construction configuration for COLL:EUR/USD')


# ---- the fair rate of a started deposit --------------------------------------------------------------------

@pytest.mark.parametrize("start, end", [("2024-10-01", "2025-10-01"), ("2024-01-29", REF)],
                         ids=["running", "maturing-today"])
def test_the_fair_rate_of_a_deposit_whose_start_has_passed_is_refused(start, end):
    ctx = pm.context()
    deposit = M.Trade(M.FixedRateDeposit("D", start, end, 1e6, 0.03, "EUR"), trade_date=REF)
    with ctx:
        with pytest.raises(M.MarivelValueError) as info:
            ctx.evaluate(deposit, ["Value", "FairRate(0)"])
        # Its value is still there to have.
        assert ctx.evaluate(deposit).price > 0
        fresh = ctx.evaluate(M.Trade(M.FixedRateDeposit("D", REF, "2026-01-29", 1e6, 0.03, "EUR"), trade_date=REF),
                             ["FairRate(0)"]).fair_rate
    assert info.value.message == (
        "Invalid value error: trade D: the fair rate of a deposit whose start has passed is not defined: it started "
        f"on {start}, before the curve's reference date {REF}")
    # Starting on the reference date it still has one, near the market's one-year rate.
    assert 0.02 < fresh < 0.04


@pytest.mark.parametrize("index, start, end", [("EURIBOR6m", "2024-10-31", "2029-10-31"),
                                               ("ESTR", "2024-07-31", "2026-07-31"),
                                               ("ESTR", "2024-07-29", cm.REFERENCE)],
                         ids=["euribor-running", "estr-running", "estr-maturing-today"])
def test_the_fair_spread_of_a_note_whose_start_has_passed_is_refused(index, start, end):
    # Its principal is paid: the spread that zeroes what is left to receive (about -21% on the five-year note)
    # is no spread anyone could trade.
    ctx = cm.MARKETS["EUR2"].context()
    note = M.Trade(M.FloatingRateNote("N", start, end, 1e7, 0.002, "EUR", index), trade_date=start)
    with ctx:
        with pytest.raises(M.MarivelValueError) as info:
            ctx.evaluate(note, ["Value", "FairRate(0)"])
        assert ctx.evaluate(note).price > 0
        # Starting on the reference date it has one, at which it is worth nothing.
        fair = ctx.evaluate(M.Trade(M.FloatingRateNote("N", cm.REFERENCE, "2030-01-29", 1e7, 0.002, "EUR", index),
                                    trade_date=cm.REFERENCE), ["FairRate(0)"]).fair_rate
        at_fair = ctx.evaluate(M.Trade(M.FloatingRateNote("N", cm.REFERENCE, "2030-01-29", 1e7, fair, "EUR", index),
                                       trade_date=cm.REFERENCE)).price
    assert info.value.message == (
        "Invalid value error: trade N: the fair spread of a floating-rate note whose start has passed is not defined: "
        f"it started on {start}, before the curve's reference date {cm.REFERENCE}")
    assert abs(fair) < 0.01 and abs(at_fair) < 1e-6
