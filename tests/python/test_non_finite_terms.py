"""A trade's terms that are not finite numbers, and values that overflow from finite ones: refused with an error
naming the trade and the term or measure, never handed out as NaN or infinity."""
import math

import pytest

import marivel as M
import fx_credit_market as fm
import product_market as pm
import readme_market as mk

REF = pm.REFERENCE_DATE
assert fm.REFERENCE_DATE == REF

# Each product with its terms, the market it values in, and the number terms a valuation reads.
PRODUCTS = {
    "Swap": (M.Swap, pm, dict(identifier="S", start_date="2025-01-31", maturity_date="2030-01-31", notional=1e6,
                              fixed_rate=0.027, currency="EUR", market_index="EURIBOR6m", spread=0.0),
             ["notional", "fixed_rate", "spread"]),
    "BasisSwap": (M.BasisSwap, pm, dict(identifier="BS", start_date="2025-01-31", maturity_date="2030-01-31",
                                        notional=1e6, currency="EUR", pay_market_index="ESTR",
                                        receive_market_index="EURIBOR6m", pay_spread=0.0, receive_spread=0.0),
                  ["notional", "pay_spread", "receive_spread"]),
    "CrossCurrencySwap": (M.CrossCurrencySwap, pm,
                          dict(identifier="XC", start_date="2025-01-31", maturity_date="2030-01-31",
                               domestic_notional=1e6, foreign_notional=1.08e6, domestic_currency="EUR",
                               foreign_currency="USD", domestic_market_index="EURIBOR6m",
                               foreign_market_index="SOFR"),
                          ["domestic_notional", "foreign_notional", "domestic_spread", "foreign_spread"]),
    "FixFloatCrossCurrencySwap": (M.FixFloatCrossCurrencySwap, pm,
                                  dict(identifier="FF", start_date="2025-01-31", maturity_date="2030-01-31",
                                       domestic_notional=1e6, foreign_notional=1.08e6, fixed_rate=0.027,
                                       domestic_currency="EUR", foreign_currency="USD", floating_index="SOFR",
                                       spread=0.0),
                                  ["domestic_notional", "foreign_notional", "fixed_rate", "spread"]),
    "FixedRateBond": (M.FixedRateBond, pm, dict(identifier="B", start_date="2024-06-15", maturity_date="2031-06-15",
                                                notional=1e6, rate=0.03, currency="EUR"),
                      ["notional", "rate"]),
    "SteppedCouponBond": (M.SteppedCouponBond, pm,
                          dict(identifier="SCB", start_date="2025-01-31", maturity_date="2030-01-31", notional=1e6,
                               currency="EUR", coupons=[M.FixedRateCoupon(0.03)],
                               notional_percentages=[1.0, 0.5], call_schedule=None),
                          ["notional", "units", "notional_percentages"]),
    "FloatingRateNote": (M.FloatingRateNote, pm, dict(identifier="FRN", start_date="2025-01-31",
                                                      maturity_date="2028-01-31", notional=1e6, spread=0.001,
                                                      currency="EUR", forward_index="EURIBOR6m"),
                         ["notional", "spread"]),
    "FixedRateDeposit": (M.FixedRateDeposit, pm, dict(identifier="DEP", start_date="2025-01-31",
                                                      maturity_date="2026-01-30", notional=1e6, rate=0.03,
                                                      currency="EUR"),
                         ["notional", "rate"]),
    "CapFloor": (M.CapFloor, pm, dict(identifier="CAP", start_date="2025-01-31", maturity_date="2027-01-31",
                                      strike=0.025, notional=1e6, currency="EUR", market_index="EURIBOR6m",
                                      cap_floor_type="Cap"),
                 ["strike", "notional"]),
    "CapletFloorlet": (M.CapletFloorlet, pm, dict(identifier="CPL", fixing_date="2025-07-29",
                                                  start_accrual_date="2025-07-31", end_accrual_date="2026-01-31",
                                                  payment_date="2026-01-31", strike=0.025, currency="EUR",
                                                  market_index="EURIBOR6m", payoff_type="Caplet"),
                       ["strike"]),
    "RateFutures": (M.RateFutures, pm, dict(identifier="FUT", start_date="2025-06-18", end_date="2025-12-17",
                                            futures_price=97.5, market_index="EURIBOR6m", contract_size=1e6),
                    ["futures_price", "contract_size"]),
    "FxForward": (M.FxForward, fm, dict(identifier="FWD", delivery_date="2026-01-29", base_currency="EUR",
                                        quote_currency="USD", forward_price=1.12, forward_points=0.01),
                  ["forward_price", "forward_points"]),
    "FxOption": (M.FxOption, fm, dict(identifier="OPT", expiry_date="2026-01-29", strike=1.1, option_type="Call",
                                      base_currency="EUR", quote_currency="USD"),
                 ["strike"]),
    "EquityOption": (M.EquityOption, fm, dict(identifier="EQO", market_index={"Equity": "ACME"},
                                              expiry_date="2026-01-29", strike=100.0, option_type="Put"),
                     ["strike"]),
    "CreditDefaultSwap": (M.CreditDefaultSwap, fm, dict(identifier="CDS", start_date="2025-01-29",
                                                        maturity_date="2030-01-29", spread=0.01, currency="USD",
                                                        credit_index={"Credit": "ACME"}, discount_index="SOFR"),
                          ["spread"]),
}
SHOWN = {math.nan: "NaN", math.inf: "inf", -math.inf: "-inf"}


@pytest.fixture(scope="module")
def contexts():
    return {pm: pm.context(), fm: fm.context()}


def make(name, **kw):
    cls, _, terms, _ = PRODUCTS[name]
    return cls(**{**terms, **kw})


def position(instrument, **kw):
    return M.Trade(instrument, trade_date=REF, pricing_anchor=mk.bond_anchor(), **kw)


def spoiled(name, field, x):
    if field == "notional_percentages":
        return make(name, notional_percentages=[1.0, x]), "notional_percentages[1]"
    if name == "EquityOption":
        return make(name, strike={"Absolute": x}), field
    return make(name, **{field: x}), field


def held(instrument, field):
    kept = instrument.to_dict()[field]
    return kept[1] if isinstance(kept, list) else kept["Absolute"] if isinstance(kept, dict) else kept


@pytest.mark.parametrize("x", list(SHOWN), ids=list(SHOWN.values()))
@pytest.mark.parametrize("name, field", [(n, f) for n, (_, _, _, fields) in PRODUCTS.items() for f in fields])
def test_a_term_that_is_not_finite_is_refused_naming_the_trade_and_the_term(contexts, name, field, x):
    instrument, shown = spoiled(name, field, x)
    # The product keeps what it was given, in its dict form too.
    assert math.isnan(held(instrument, field)) if math.isnan(x) else held(instrument, field) == x
    ctx = contexts[PRODUCTS[name][1]]
    with ctx, pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(position(instrument), ["Value", "Sensitivities"])
    e = info.value
    identifier = PRODUCTS[name][2]["identifier"]
    assert e.code == "invalid_value" and e.operation == "PricingContext.evaluate"
    assert e.message == f"Invalid value error: trade {identifier}: {shown} must be finite, got {SHOWN[x]}"


@pytest.mark.parametrize("field, x", [("notional", math.nan), ("amortization_rate", math.inf)])
def test_a_loan_is_built_when_made_and_refuses_there(field, x):
    terms = dict(identifier="L", start_date="2025-01-31", maturity_date="2030-01-31", notional=1e6,
                 coupons=[M.FixedRateCoupon(0.05)], currency="EUR")
    with pytest.raises(M.MarivelValueError) as info:
        M.Loan(**{**terms, field: x})
    assert info.value.operation == "Loan"
    assert info.value.message == f"Invalid value error: trade L: {field} must be finite, got {SHOWN[x]}"


@pytest.mark.parametrize("name, field", [("Swap", "notional"), ("CapFloor", "notional"),
                                         ("FixedRateDeposit", "notional"), ("CrossCurrencySwap", "domestic_notional")])
def test_the_amount_in_force_is_checked(contexts, name, field):
    ctx = contexts[PRODUCTS[name][1]]
    with ctx:
        with pytest.raises(M.MarivelValueError, match=f"trade {PRODUCTS[name][2]['identifier']}: {field} must be"):
            ctx.evaluate(position(make(name, **{field: math.nan})))
        # A Trade's own amount replaces the product's: the product values as one holding that amount.
        replaced = ctx.evaluate(position(make(name, **{field: math.nan}), **{field: 2e6})).price
        assert replaced == ctx.evaluate(position(make(name, **{field: 2e6}))).price


def test_a_portfolio_names_the_member_and_run_xva_is_unchanged():
    ctx = mk.context()
    spoiled_swap = M.Trade(mk.swap(notional=math.nan), trade_date=mk.REFERENCE_DATE)
    with ctx:
        with pytest.raises(M.MarivelValueError) as info:
            ctx.evaluate(M.Portfolio("book", [M.Trade(mk.swap("OK"), trade_date=mk.REFERENCE_DATE), spoiled_swap]))
        assert info.value.message == ("pricing portfolio member 2 (SWAP10Y): Invalid value error: trade SWAP10Y: "
                                      "notional must be finite, got NaN")
        # A netting set takes the trade as it did, and the run refuses its value as it did.
        csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
        config = M.XvaConfig.from_dict({"model_configs": [
            {"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
            {"market_index": "EURIBOR6m", "driver": "ESTR"}], "n_paths": 4, "seed": 5, "frequency": "Quarterly"})
        with pytest.raises(M.MarivelStateError, match="non-finite value NaN of netting set 'A'"):
            ctx.run_xva(config, [M.NettingSet("A", [spoiled_swap], csa)])


@pytest.mark.parametrize("name, terms, trade, requests, error", [
    # a fixed rate at the edge of the double range: the coupons overflow
    ("Swap", dict(fixed_rate=1e308), {}, ["Value"], "value is not finite (inf)"),
    ("FxForward", dict(forward_price=1e308, forward_points=None), dict(notional=1e10), ["Value"],
     "value is not finite (-inf)"),
    ("CreditDefaultSwap", dict(spread=1e308), dict(notional=1e10), ["Value"], "value is not finite (-inf)"),
    # the value stays finite, a sensitivity does not
    ("Swap", dict(notional=1e308), {}, ["Value", "Sensitivities"],
     "the sensitivity to Swap_EUR_EURIBOR6M_5Y is not finite (-inf)"),
], ids=["swap-rate", "fx-forward-price", "cds-spread", "swap-sensitivity"])
def test_a_value_overflowing_from_finite_terms_is_refused(contexts, name, terms, trade, requests, error):
    ctx = contexts[PRODUCTS[name][1]]
    with ctx, pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(position(make(name, **terms), **trade), requests)
    assert info.value.message == f"Invalid value error: trade {PRODUCTS[name][2]['identifier']}: {error}"
