"""A Trade evaluated again reuses the engine trade built on its first evaluation: every later evaluation, in any
market (scenarios, changed inputs), gives the bits a Trade evaluated for the first time gives."""
import contextlib
import math

import pytest

import marivel as M
import fx_credit_market as fx
import readme_market as mk

V, S, C = M.Request.Value, M.Request.Sensitivities, M.Request.Cashflows
Y, Z, D = M.Request.YieldToMaturity, M.Request.ZSpread, M.Request.ModifiedDuration


def snapshot(r):
    """Every measure of a result, cashflow rows included, in a form compared bit for bit."""
    rows = None
    if r.cashflows is not None:
        rows = r.cashflows.to_dict() if hasattr(r.cashflows, "to_dict") else repr(r.cashflows)
    sens = r.sensitivities
    if sens is not None:
        sens = sens.to_dict() if hasattr(sens, "to_dict") else dict(sens)
    return (r.price, r.yield_to_maturity, r.z_spread, r.modified_duration, r.fair_rate, repr(sens), repr(rows))


def bond(anchor):
    b = M.FixedRateBond("B10", "2025-01-29", "2035-01-29", 100.0, 0.04, "EUR", day_counter="Actual365",
                        compounding="Compounded", rate_frequency="Semiannual", payment_frequency="Semiannual")
    return lambda: M.Trade(b, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor, notional=1_000_000.0)


swap_product = mk.swap()
README_TRADES = {
    "swap": (lambda: M.Trade(swap_product, trade_date=mk.REFERENCE_DATE), [[V], [V, S], [S, V], [C, V], [S]]),
    "clean bond": (bond(M.BondPricingAnchor.clean_price(101.25)), [[Y], [Z], [V, S, Y, D, Z], [S, C], [Y, V]]),
    "z-spread bond": (bond(M.BondPricingAnchor.z_spread(0.004)), [[V], [S, V], [Y], [C]]),
}
SHOCK = M.Scenario([M.Shock("OIS_EUR_ESTR_5Y", 0.002, M.ScenarioType.Absolute)])


@pytest.mark.parametrize("name", list(README_TRADES))
def test_a_trade_evaluated_again_gives_the_first_evaluations_bits(name):
    make, request_lists = README_TRADES[name]
    ctx = mk.context()
    with ctx:
        kept = make()
        # Requests in every order, sensitivities first or last, outside and inside a scenario, then outside
        # again: the kept trade against a Trade evaluated for the first time in the same market.
        for scenario in (None, SHOCK, None):
            for requests in request_lists:
                if scenario is None:
                    fresh, again = ctx.evaluate(make(), requests), ctx.evaluate(kept, requests)
                else:
                    with scenario:
                        fresh, again = ctx.evaluate(make(), requests), ctx.evaluate(kept, requests)
                assert snapshot(again) == snapshot(fresh), (name, scenario, requests)
        with SHOCK:
            shocked = ctx.evaluate(kept, request_lists[0])
        base = ctx.evaluate(kept, request_lists[0])
        assert snapshot(shocked) != snapshot(base)


def test_changed_inputs_and_a_new_context_never_see_the_kept_value():
    trade = README_TRADES["swap"][0]()
    ctx = mk.context()
    with ctx:
        before = ctx.evaluate(trade, [V, S])
        ctx.quotes = mk.quote_store({"Swap_EUR_EURIBOR6M_10Y": 0.001})
        moved = ctx.evaluate(trade, [V, S])
        assert moved.price != before.price
        assert snapshot(moved) == snapshot(ctx.evaluate(README_TRADES["swap"][0](), [V, S]))
    other = mk.context({"OIS_EUR_ESTR_10Y": -0.001})
    with other:
        assert snapshot(other.evaluate(trade, [V])) == snapshot(other.evaluate(README_TRADES["swap"][0](), [V]))


def test_a_copy_with_another_anchor_is_built_anew():
    clean = README_TRADES["clean bond"][0]()
    ctx = mk.context()
    with ctx:
        at_clean = ctx.evaluate(clean, [V, Z])
        spread = clean.with_pricing_anchor(M.BondPricingAnchor.z_spread(0.004))
        at_spread = ctx.evaluate(spread, [V, Z])
        assert at_spread.z_spread == 0.004 and at_clean.z_spread != 0.004
        assert snapshot(at_spread) == snapshot(ctx.evaluate(README_TRADES["z-spread bond"][0](), [V, Z]))


def test_yield_alone_equals_the_yield_beside_the_price():
    # The yield and spread requests alone leave out the recorded valuation; their numbers do not change.
    make = README_TRADES["clean bond"][0]
    ctx = mk.context()
    with ctx:
        alone = ctx.evaluate(make(), [Y, Z, D])
        beside = ctx.evaluate(make(), [V, S, Y, Z, D])
        assert (alone.yield_to_maturity, alone.z_spread, alone.modified_duration) == \
            (beside.yield_to_maturity, beside.z_spread, beside.modified_duration)
        assert alone.price is None and math.isfinite(beside.price)


def test_a_swaption_evaluated_again_gives_the_first_evaluations_bits():
    product = M.EuropeanSwaption("SWPN", "2026-01-29", "2031-01-29", 0.03, 1_000_000.0, "USD", "SOFR")
    ctx = fx.context(pricer_configurations=[fx.swaption_configuration()])
    kept = fx.trade(product)
    shock = M.Scenario([M.Shock(fx.SOFR_IDS[2], 0.001, M.ScenarioType.Absolute)])
    with ctx:
        for scenario in (None, shock, None):
            for requests in ([V], [V, S], [S, V], [S]):
                if scenario is None:
                    fresh, again = ctx.evaluate(fx.trade(product), requests), ctx.evaluate(kept, requests)
                else:
                    with scenario:
                        fresh, again = ctx.evaluate(fx.trade(product), requests), ctx.evaluate(kept, requests)
                assert snapshot(again) == snapshot(fresh), (scenario, requests)


def test_results_are_answered_again_only_for_the_same_market_and_requests():
    make = README_TRADES["z-spread bond"][0]
    kept = make()
    ctx = mk.context()
    with ctx:
        first = ctx.evaluate(kept, [V, S])
        again = ctx.evaluate(kept, [V, S])
        assert again is not first and snapshot(again) == snapshot(first)
        # Another policy (an input that is not market data) discounts on the other curve.
        ctx.fixed_income_policy = M.FixedIncomeDiscountPolicy({"EUR": "EURIBOR6m"}, prefer_instrument_index=False)
        other_curve = ctx.evaluate(kept, [V, S])
        assert other_curve.price != first.price
        assert snapshot(other_curve) == snapshot(ctx.evaluate(make(), [V, S]))
        ctx.fixed_income_policy = None
        assert snapshot(ctx.evaluate(kept, [V, S])) == snapshot(first)
        # The same scenario entered twice, and nested under another: each entry is its own market.
        outer = M.Scenario([M.Shock("OIS_EUR_ESTR_10Y", -0.001, M.ScenarioType.Absolute)])
        for _ in range(2):
            with SHOCK:
                shocked = ctx.evaluate(kept, [V, S])
                assert snapshot(shocked) == snapshot(ctx.evaluate(make(), [V, S]))
                assert shocked.price != first.price
                with outer:
                    both = ctx.evaluate(kept, [V, S])
                    assert snapshot(both) == snapshot(ctx.evaluate(make(), [V, S]))
                    assert both.price != shocked.price
                assert snapshot(ctx.evaluate(kept, [V, S])) == snapshot(shocked)
        assert snapshot(ctx.evaluate(kept, [V, S])) == snapshot(first)
    # Leaving the with-block drops the market: a new block prices again (on the same quotes, the same bits).
    ctx.quotes = mk.quote_store({"OIS_EUR_ESTR_10Y": 0.0005})
    with ctx:
        moved = ctx.evaluate(kept, [V, S])
        assert moved.price != first.price
        assert snapshot(moved) == snapshot(ctx.evaluate(make(), [V, S]))


BOND_TERMS = dict(day_counter="Actual365", compounding="Compounded", rate_frequency="Semiannual",
                  payment_frequency="Semiannual")
PRICE_ALONE_BONDS = {
    "fixed": M.FixedRateBond("B10", "2025-01-29", "2035-01-29", 100.0, 0.04, "EUR", **BOND_TERMS),
    "fixed, started": M.FixedRateBond("B7", "2022-03-15", "2029-03-15", 100.0, 0.0175, "EUR", **BOND_TERMS),
    "floating": M.FloatingRateNote("F", "2025-01-31", "2031-01-31", 1e6, 0.0013, "EUR", "EURIBOR6m"),
}


@pytest.mark.parametrize("name", list(PRICE_ALONE_BONDS))
def test_the_price_alone_has_the_bits_of_the_price_beside_sensitivities(name):
    # The price asked alone is valued on plain numbers; beside sensitivities or cashflows it is recorded on the
    # tape. Both must give the same number, inside a scenario too.
    product = PRICE_ALONE_BONDS[name]
    anchors = [M.BondPricingAnchor.z_spread(0.0), M.BondPricingAnchor.z_spread(0.0037),
               M.BondPricingAnchor.z_spread(-0.012), M.BondPricingAnchor.clean_price(97.8)]
    ctx = mk.context()
    with ctx:
        for scenario in (None, SHOCK):
            for anchor in anchors:
                for side in ("long", "short"):
                    for settlement in (None, "2025-02-12"):
                        def make():
                            return M.Trade(product, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor, side=side,
                                           settlement_date=settlement)
                        with scenario or contextlib.nullcontext():
                            alone = ctx.evaluate(make(), [V]).price
                            recorded = ctx.evaluate(make(), [V, S]).price
                            with_rows = ctx.evaluate(make(), [C, V]).price
                        key = (name, scenario is not None, anchor, side, settlement)
                        assert math.isfinite(alone), key
                        assert alone.hex() == recorded.hex() == with_rows.hex(), key


def dcf_trades():
    import test_running_trades as rt  # the started trades and their fixings
    n = 10_000_000.0
    return rt.context, {
        "swap": lambda: M.Trade(swap_product, trade_date=mk.REFERENCE_DATE),
        "forward-starting overnight swap": lambda: M.Trade(
            M.Swap("E5", "2025-03-03", "2030-03-03", n, 0.0241, "EUR", "ESTR"), trade_date=mk.REFERENCE_DATE),
        "running swap": rt.running_swap,
        "running overnight swap": rt.estr_swap,
        "deposit": lambda: M.Trade(M.FixedRateDeposit("D", "2025-02-03", "2026-02-03", n, 0.0287, "EUR"),
                                   trade_date=mk.REFERENCE_DATE),
        "running note": lambda: M.Trade(M.FloatingRateNote("F", "2024-07-31", "2027-07-31", 1e6, 0.001, "EUR",
                                                           "EURIBOR6m"), trade_date="2024-07-29"),
    }


def test_a_cashflow_value_alone_has_the_bits_of_the_value_beside_sensitivities():
    # Alone, the value reads the curves on plain numbers; beside sensitivities or cashflows it records them.
    context, trades = dcf_trades()
    ctx = context()
    with ctx:
        for scenario in (None, SHOCK):
            with scenario or contextlib.nullcontext():
                for name, make in trades.items():
                    alone = ctx.evaluate(make(), [V]).price
                    recorded = ctx.evaluate(make(), [V, S]).price
                    with_rows = ctx.evaluate(make(), [C, V]).price
                    assert math.isfinite(alone) and alone != 0.0, name
                    assert alone.hex() == recorded.hex() == with_rows.hex(), (name, scenario is not None)
