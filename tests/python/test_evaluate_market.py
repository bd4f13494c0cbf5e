"""Valuation on the README's market: a 10Y EURIBOR 6M swap and a 7Y fixed-rate bond against ESTR and EURIBOR 6M
curves bootstrapped from quotes. Values and sensitivities must be the engine's, the sensitivities must be the
derivatives of re-bootstrapped values, and a scenario must move values as the shocked market does."""
import os
import subprocess
import sys
import textwrap

import pytest

import marivel as M
import readme_market as mk

VS = [M.Request.Value, M.Request.Sensitivities]
QUOTES = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}


def swap_trade():
    return M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)


def bond_trade():
    return M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE, pricing_anchor=mk.bond_anchor())


def sensitivities(results):
    return dict(results.raw_sensitivities)


def test_values_and_sensitivities_are_the_engines():
    ctx = mk.context()
    with ctx:
        swap = ctx.evaluate(swap_trade(), VS)
        engine_swap, _ = M._pricing_probe.engine_swap(ctx, "2025-01-31", "2035-01-31", 10_000_000.0, 0.0285, VS)
        bond = ctx.evaluate(bond_trade(), VS)
        engine_bond = M._pricing_probe.engine_bond(ctx, "2024-06-15", "2031-06-15", 1_000_000.0, 0.03, 0.004, VS)
    assert swap.price == engine_swap.price and swap.evaluation_date == M.Date(2025, 1, 29)
    assert swap.raw_sensitivities == engine_swap.raw_sensitivities
    assert bond.price == engine_bond.price
    # the bond's own spread label carries the identifier
    strip = {k.replace("engine.", "BOND7Y."): v for k, v in engine_bond.raw_sensitivities}
    assert sensitivities(bond) == strip
    assert set(sensitivities(swap)) == set(QUOTES)


@pytest.mark.parametrize("make", [swap_trade, bond_trade], ids=["swap", "bond"])
def test_quote_sensitivities_match_central_differences_of_rebootstrapped_values(make):
    ctx = mk.context()
    with ctx:
        exposures = sensitivities(ctx.evaluate(make(), VS))
    h = 1e-6
    for quote in QUOTES:
        prices = []
        for bump in (h, -h):
            bumped = mk.context({quote: bump})
            with bumped:
                prices.append(bumped.evaluate(make()).price)
        fd = (prices[0] - prices[1]) / (2 * h)
        assert exposures.get(quote, 0.0) == pytest.approx(fd, rel=2e-5, abs=2e-2), quote


def test_scenario_shock_moves_values_like_the_shocked_base_market():
    quote, bump = "Swap_EUR_EURIBOR6M_7Y", 0.0010
    shocked = mk.context({quote: bump})
    with shocked:
        expected = [shocked.evaluate(make()).price for make in (swap_trade, bond_trade)]
    ctx = mk.context()
    with ctx:
        base = [ctx.evaluate(make()).price for make in (swap_trade, bond_trade)]
        with M.Scenario([M.Shock(quote, bump, M.ScenarioType.Absolute)]):
            moved = [ctx.evaluate(make()).price for make in (swap_trade, bond_trade)]
        again = [ctx.evaluate(make()).price for make in (swap_trade, bond_trade)]
    assert moved == pytest.approx(expected, rel=1e-12)
    assert moved[0] != base[0] and again == base


def priced(ctx, scenario=None):
    with ctx:
        if scenario is None:
            r = ctx.evaluate(swap_trade(), VS)
        else:
            with scenario:
                r = ctx.evaluate(swap_trade(), VS)
    return r.price, r.raw_sensitivities


@pytest.mark.parametrize("quote, bump", [("OIS_EUR_ESTR_5Y", 0.0001), ("Swap_EUR_EURIBOR6M_7Y", -0.0005),
                                         ("EUR", 0.0002)])
def test_a_scenario_prices_with_the_bits_of_the_market_it_shocks(quote, bump):
    expected = priced(mk.context({q: bump for q in QUOTES if quote in q}))
    ctx = mk.context()
    scenario = M.Scenario([M.Shock(quote, bump, M.ScenarioType.Absolute)])
    # The first entry builds every calibration instrument; later entries reuse what no quote value changes.
    for _ in range(3):
        assert priced(ctx, scenario) == expected


def quote_store(reference_date, values):
    rows = [{"identifier": k, "mid": v} for k, v in values.items()]
    return M.QuoteStore.from_dict({"reference_date": reference_date, "quotes": rows})


def test_a_scenario_after_new_quotes_or_a_new_reference_date_builds_from_them():
    quote, bump = "OIS_EUR_ESTR_5Y", 0.0001
    scenario = M.Scenario([M.Shock(quote, bump, M.ScenarioType.Absolute)])
    ctx = mk.context()
    priced(ctx, scenario)  # kept from the first market
    moved = {**QUOTES, "Swap_EUR_EURIBOR6M_5Y": QUOTES["Swap_EUR_EURIBOR6M_5Y"] + 0.002, quote: QUOTES[quote] - 0.001}
    for reference_date, values in ((mk.REFERENCE_DATE, moved), ("2025-01-22", QUOTES), ("2025-01-22", moved)):
        ctx.quotes = quote_store(reference_date, values)
        direct = M.PricingContext(quote_store(reference_date, {**values, quote: values[quote] + bump}), ctx.curves,
                                  csa_policy=ctx.csa_policy)
        assert priced(ctx, scenario) == priced(direct), (reference_date, values is moved)


def test_values_do_not_depend_on_which_call_built_the_curves():
    requests = VS + [M.Request.Cashflows]

    def run(with_views_first):
        ctx = mk.context()
        with ctx:
            if with_views_first:
                ctx.curve("EURIBOR6m")
                ctx.discount_curves()
            first = [ctx.evaluate(make(), requests) for make in (swap_trade, bond_trade)]
            second = [ctx.evaluate(make(), requests) for make in (swap_trade, bond_trade)]
        return first, second

    plain_first, plain_second = run(False)
    viewed_first, viewed_second = run(True)
    for runs in (plain_second, viewed_first, viewed_second):
        for a, b in zip(plain_first, runs):
            assert (a.price, a.raw_sensitivities) == (b.price, b.raw_sensitivities)
            assert a.cashflows.equals(b.cashflows)
    # initialize() instead of a with-block gives the same figures
    ctx = mk.context()
    ctx.initialize()
    eager = ctx.evaluate(swap_trade(), requests)
    assert (eager.price, eager.raw_sensitivities) == (plain_first[0].price, plain_first[0].raw_sensitivities)


def test_recording_is_off_after_evaluate_and_back_in_the_block():
    ctx = mk.context()
    with ctx:
        assert M._pricing_probe.tape_state()[0] is True
        ctx.evaluate(swap_trade(), VS)
        assert M._pricing_probe.tape_state()[0] is False
    assert M._pricing_probe.tape_state()[0] is False


def test_bond_discount_policies():
    own = M.Trade(M.FixedRateBond("B", "2024-06-15", "2031-06-15", 1e6, 0.03, "EUR", discount_index="EURIBOR6m",
                                  day_counter="ActualActual", rate_frequency="Annual", payment_frequency="Annual"),
                  trade_date=mk.REFERENCE_DATE, pricing_anchor=mk.bond_anchor())
    plain = M.Trade(M.FixedRateBond("B", "2024-06-15", "2031-06-15", 1e6, 0.03, "EUR", day_counter="ActualActual",
                                    rate_frequency="Annual", payment_frequency="Annual"),
                    trade_date=mk.REFERENCE_DATE, pricing_anchor=mk.bond_anchor())
    ctx = mk.context()
    with ctx:
        on_estr = ctx.evaluate(plain).price
        preferred = ctx.evaluate(own).price  # the bond's own index wins without a context policy
        ctx.fixed_income_policy = M.FixedIncomeDiscountPolicy({"EUR": "ESTR"}, prefer_instrument_index=False)
        by_currency = ctx.evaluate(own).price
    assert preferred != on_estr and by_currency == on_estr


def test_tables_without_pandas_raise_and_everything_else_works():
    script = textwrap.dedent("""
        import builtins, sys
        sys.path.insert(0, TESTS)
        real = builtins.__import__
        def no_pandas(name, *a, **k):
            if name == "pandas" or name.startswith("pandas."):
                raise ModuleNotFoundError("No module named 'pandas'", name="pandas")  # as when it is not installed
            return real(name, *a, **k)
        builtins.__import__ = no_pandas
        import marivel as M, readme_market as mk
        ctx = mk.context()
        with ctx:
            t = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
            r = ctx.evaluate(t, [M.Request.Value, M.Request.Sensitivities, M.Request.Cashflows])
            p = ctx.evaluate(M.Portfolio("p", [t, t]), [M.Request.Value])
        assert r.price is not None and len(r.raw_sensitivities) == 12 and abs(p.price - 2 * r.price) < 1e-6
        for name in ("sensitivities", "cashflows", "cashflow_summary", "coupons"):
            try:
                getattr(r, name)
            except M.MarivelError as e:
                assert e.code == "not_found", e.code
                assert "pandas is required for DataFrame results (pip install pandas)" in str(e), str(e)
            else:
                raise AssertionError(name)
        print("ok")
    """).replace("TESTS", repr(os.path.dirname(__file__)))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_cash_flow_tables_of_a_valued_swap():
    ctx = mk.context()
    with ctx:
        r = ctx.evaluate(M.Trade(mk.swap(maturity="2026-01-31"), trade_date=mk.REFERENCE_DATE), [M.Request.Cashflows])
    assert r.price is None and r.raw_sensitivities is None
    coupons = r.coupons
    fixed = coupons[coupons.type == "FixedRateCoupon"]
    floating = coupons[coupons.type == "FloatingRateCoupon"]
    assert len(fixed) == len(floating) == 2 and set(fixed.leg_index) == {0} and set(floating.leg_index) == {1}
    assert list(fixed.rate) == [0.0285, 0.0285] and list(floating.fixing_index) == ["EURIBOR6m", "EURIBOR6m"]
    assert (fixed.amount > 0).all() and (floating.amount < 0).all()  # receive fixed, pay floating
    summary = r.cashflow_summary
    assert summary.interest.sum() == pytest.approx(fixed.amount.sum() + floating.amount.sum())
    assert summary.capital.abs().sum() < 1e-6  # the notional exchanges cancel
