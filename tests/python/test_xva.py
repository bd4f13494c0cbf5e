"""CSA terms, XVA configuration, netting sets and PricingContext.run_xva on the README market."""
import math
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import marivel as M
import readme_market as mk

NOT_INIT = "PricingContext is not initialized; use it inside a `with` block or call initialize() first"

MODELS = [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
          {"market_index": "EURIBOR6m", "driver": "ESTR"}]


def config(n_paths=32, **kw):
    return M.XvaConfig.from_dict({"model_configs": MODELS, "n_paths": n_paths, "seed": 5, "frequency": "Quarterly",
                                  **kw})


def csa(**kw):
    return M.CsaTerms("ESTR", "EUR", **{"credit_spread": 0.01, "recovery": 0.4, **kw})


def trade(**kw):
    side = kw.pop("side", "LongReceive")
    return M.Trade(mk.swap(**kw), trade_date=mk.REFERENCE_DATE, side=side)


def zero_curve(n=3):
    return M.ZeroRateTermStructure(mk.REFERENCE_DATE, ["2026-01-29", "2027-01-29", "2030-01-29"][:n], [0.01] * n)


@pytest.fixture(autouse=True)
def pool_released():
    yield
    M._xva_probe.hold_workers(0)
    assert M._scenario_probe.stack_depths() == (0, 0)


# ---- CsaTerms -------------------------------------------------------------------------------------------

def test_csa_defaults_and_getters():
    t = M.CsaTerms("SOFR", "USD", 0.01, 0.4)
    assert (t.credit_spread, t.recovery, t.funding_spread) == (0.01, 0.4, 0.0)
    assert t.credit_index is None and t.funding_index is None and t.funding_spread_curve is None
    assert t.variation_margin is False
    assert (t.counterparty_threshold, t.own_threshold, t.minimum_transfer_amount) == (0.0, 0.0, 0.0)
    assert t.collateral_currency is M.Currency.USD
    assert isinstance(t.collateral_index, M.MarketIndex) and t.collateral_index is not t.collateral_index
    assert repr(t) == "CsaTerms(collateral_index=SOFR, collateral_currency=USD, credit_spread=0.01, recovery=0.4, " \
                      "funding_spread=0)"
    full = csa(funding_spread=0.002, credit_index={"Credit": "ACME"}, funding_spread_curve=zero_curve(),
               funding_index="EURIBOR6m", variation_margin=True, counterparty_threshold=1e6, own_threshold=2.5,
               minimum_transfer_amount=1)
    assert (full.funding_spread, full.variation_margin, full.counterparty_threshold, full.own_threshold,
            full.minimum_transfer_amount) == (0.002, True, 1e6, 2.5, 1.0)
    assert full.credit_index == M.MarketIndex.credit("ACME") and full.funding_index == M.MarketIndex.EURIBOR6m
    curve = full.funding_spread_curve
    assert isinstance(curve, M.ZeroRateTermStructure) and curve is not full.funding_spread_curve
    assert curve.to_dict() == zero_curve().to_dict()


@pytest.mark.parametrize("kwargs, funding", [
    ({}, "funding_spread=0"),
    ({"funding_spread": 0.0125}, "funding_spread=0.0125"),
    ({"funding_spread": 1.0, "funding_spread_curve": None}, "funding_spread=1"),
    ({"funding_spread_curve": None, "funding_index": None}, "funding_spread=0"),
])
def test_csa_repr_funding_spread(kwargs, funding):
    assert repr(csa(**kwargs)).endswith(", " + funding + ")")


def test_csa_repr_prefers_funding_index_then_curve():
    assert repr(csa(funding_spread_curve=zero_curve(), funding_index="EURIBOR6m", funding_spread=0.5)).endswith(
        ", funding_index=EURIBOR6m)")
    assert repr(csa(funding_spread_curve=zero_curve(2), funding_spread=0.5)).endswith(
        ", funding_spread_curve=[2 pillars])")
    other = M.CsaTerms({"Other": "MY RATE"}, "EUR", 1e-5, 1)
    assert repr(other).startswith('CsaTerms(collateral_index=Other("MY RATE"), collateral_currency=EUR, '
                                  'credit_spread=0.00001, recovery=1, ')


@pytest.mark.parametrize("field, value", [
    ("counterparty_threshold", -1.0), ("own_threshold", math.nan), ("minimum_transfer_amount", math.inf),
    ("counterparty_threshold", -math.inf),
])
def test_csa_thresholds_must_be_finite_and_non_negative(field, value):
    with pytest.raises(M.MarivelValueError) as info:
        csa(**{field: value})
    assert info.value.message == f"Invalid value error: CSA {field} must be finite and non-negative"
    d = {"collateral_index": "ESTR", "collateral_currency": "EUR", "credit_spread": 0.01, "recovery": 0.4,
         field: value}
    with pytest.raises(M.MarivelValueError, match=f"CSA {field} must be finite and non-negative"):
        M.CsaTerms.from_dict(d)


def test_csa_thresholds_checked_in_field_order_and_zero_passes():
    with pytest.raises(M.MarivelValueError, match="CSA counterparty_threshold"):
        csa(own_threshold=-1.0, counterparty_threshold=-1.0, minimum_transfer_amount=-1.0)
    with pytest.raises(M.MarivelValueError, match="CSA own_threshold"):
        csa(own_threshold=-1.0, minimum_transfer_amount=-1.0)
    t = csa(counterparty_threshold=0.0, own_threshold=-0.0, minimum_transfer_amount=0)
    assert math.copysign(1.0, t.own_threshold) == -1.0


@pytest.mark.parametrize("name", ["credit_spread", "recovery", "funding_spread", "variation_margin",
                                  "counterparty_threshold", "own_threshold", "minimum_transfer_amount"])
def test_csa_none_for_a_number_or_flag_is_an_argument_error(name):
    with pytest.raises(M.MarivelTypeError, match=f"argument '{name}'") as info:
        M.CsaTerms(**{"collateral_index": "ESTR", "collateral_currency": "EUR", "credit_spread": 0.01,
                      "recovery": 0.4, name: None})
    assert info.value.operation == "CsaTerms"


def test_csa_argument_kinds():
    assert csa(credit_index=None, funding_index=None, funding_spread_curve=None).credit_index is None
    with pytest.raises(M.MarivelTypeError, match="argument 'variation_margin': expected bool, got int"):
        csa(variation_margin=1)
    with pytest.raises(M.MarivelTypeError, match="argument 'recovery': expected float, got str"):
        M.CsaTerms("ESTR", "EUR", 0.01, "0.4")
    with pytest.raises(M.MarivelTypeError, match="currency"):
        M.CsaTerms("ESTR", 3, 0.01, 0.4)
    # Numbers are read before the indices, as the parameters come.
    with pytest.raises(M.MarivelTypeError, match="argument 'credit_spread'"):
        M.CsaTerms(3, 3, None, 0.4)
    with pytest.raises(M.MarivelValueError):
        M.CsaTerms("NOPE", "EUR", 0.01, 0.4)


def test_csa_from_dict():
    d = {"collateral_index": "ESTR", "collateral_currency": "EUR", "credit_spread": 0.01, "recovery": 0.4,
         "comment": "ignored", "variation_margin": 1, "funding_index": "EURIBOR6m",
         "funding_spread_curve": zero_curve()}
    t = M.CsaTerms.from_dict(d)
    assert type(t) is M.CsaTerms and t.variation_margin is True
    assert t.funding_index == M.MarketIndex.EURIBOR6m
    assert t.funding_spread_curve.to_dict() == zero_curve().to_dict()
    del d["recovery"]
    with pytest.raises(M.MarivelValueError, match=r"invalid csa terms: .*missing field `recovery`") as info:
        M.CsaTerms.from_dict(d)
    assert info.value.code == "deserialization"
    with pytest.raises(M.MarivelValueError, match="invalid csa terms"):
        M.CsaTerms.from_dict({**d, "recovery": "high"})


# ---- XvaConfig --------------------------------------------------------------------------------------------

def test_xva_config():
    c = config(fx_configs=[{"foreign_currency": "USD", "fx_vol": 0.1}])
    assert repr(c) == "XvaConfig(n_paths=32, seed=5, models=2)"
    with pytest.raises(TypeError):
        M.XvaConfig()
    base = {"model_configs": [], "n_paths": 1, "seed": 0, "frequency": "Monthly"}
    assert repr(M.XvaConfig.from_dict(base)) == "XvaConfig(n_paths=1, seed=0, models=0)"
    with pytest.raises(M.MarivelValueError, match="invalid xva config: .*unknown field `comment`") as info:
        M.XvaConfig.from_dict({**base, "comment": "x"})
    assert info.value.code == "deserialization"
    for key in ("model_configs", "n_paths", "seed", "frequency"):
        with pytest.raises(M.MarivelValueError, match=f"invalid xva config: .*missing field `{key}`"):
            M.XvaConfig.from_dict({k: v for k, v in base.items() if k != key})


# ---- NettingSet -------------------------------------------------------------------------------------------

class PyInstrument(M.Instrument):
    pass


def test_netting_set_refusals():
    with pytest.raises(M.MarivelTypeError, match="NettingSet requires Trade objects, not bare instruments"):
        M.NettingSet("A", [trade(), mk.swap()], csa())
    with pytest.raises(M.MarivelValueError, match="unsupported instrument type in netting set"):
        M.NettingSet("A", [M.Trade(PyInstrument("X"), trade_date=mk.REFERENCE_DATE)], csa())
    with pytest.raises(M.MarivelTypeError, match="argument 'csa'"):
        M.NettingSet("A", [trade()], {"collateral_index": "ESTR"})
    with pytest.raises(M.MarivelTypeError, match="argument 'name'"):
        M.NettingSet(b"A", [trade()], csa())
    with pytest.raises(M.MarivelTypeError, match="argument 'trades'"):
        M.NettingSet("A", 3, csa())
    # A bridge failure refuses the set when it is made: a swap maturing before it starts.
    with pytest.raises(M.MarivelError):
        M.NettingSet("A", [trade(maturity="2024-01-31")], csa())


def test_netting_set_refuses_products_without_claims():
    stepped = M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.03)],
                                  [1.0])
    for product in (stepped, M.FxForward("FX1", "2026-01-29", "EUR", "USD", forward_price=1.1)):
        with pytest.raises(M.MarivelValueError, match="unsupported instrument type in netting set"):
            M.NettingSet("A", [M.Trade(product, trade_date=mk.REFERENCE_DATE)], csa())


def test_bond_trade_needs_its_anchor_in_a_netting_set():
    with pytest.raises(M.MarivelValueError, match="bond Trade requires pricing_anchor"):
        M.NettingSet("A", [M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE)], csa())
    anchored = M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE, pricing_anchor=mk.bond_anchor())
    ctx = mk.context()
    ctx.initialize()
    r = ctx.run_xva(config(), [M.NettingSet("A", [anchored], csa())])
    assert r.exposures[0].to_dataframe().epe.iloc[1] > 0


def test_netting_set_members():
    class MySwap(M.Swap):
        pass

    sub = M.Trade(MySwap("SUB", "2025-01-31", "2030-01-31", 1e6, 0.02, "EUR", "EURIBOR6m"), trade_date=mk.REFERENCE_DATE)
    s = M.NettingSet("A", (t for t in [trade(), sub]), csa())
    assert len(s) == 2 and s.name == "A" and repr(s) == "NettingSet(name='A', trades=2)"
    assert repr(M.NettingSet("it's", [], csa())) == "NettingSet(name='it's', trades=0)"


# ---- run_xva ----------------------------------------------------------------------------------------------

def test_run_xva_argument_and_state_errors():
    ctx = mk.context()
    ns = M.NettingSet("A", [trade()], csa())
    raw = {"model_configs": MODELS, "n_paths": 8, "seed": 1, "frequency": "Monthly"}
    for cfg, sets, name in [(raw, [ns], "config"), (config(), "AB", "netting_sets"), (config(), [ns, 1], "netting_sets"),
                            (config(), ns, "netting_sets")]:
        with pytest.raises(M.MarivelTypeError, match=f"argument '{name}'") as info:
            ctx.run_xva(cfg, sets)
        assert info.value.operation == "PricingContext.run_xva"
    with pytest.raises(M.MarivelStateError) as info:
        ctx.run_xva(config(), [ns])
    assert info.value.message.endswith(NOT_INIT)


def test_duplicate_names_fail_before_the_engine_runs():
    ctx = mk.context()
    ctx.initialize()
    a, b = M.NettingSet("A", [trade()], csa()), M.NettingSet("A", [], csa(recovery=2.0))
    # The engine would refuse no paths; the duplicate is reported first.
    with pytest.raises(M.MarivelValueError, match="duplicate netting set name 'A'"):
        ctx.run_xva(config(n_paths=0), (a, b))
    with pytest.raises(M.MarivelError, match="path"):
        ctx.run_xva(config(n_paths=0), (a,))


def test_run_xva_results_and_sorted_sensitivities():
    ctx = mk.context()
    with ctx:
        sets = [M.NettingSet("B", [trade(side="PayShort")], csa()),
                M.NettingSet("A", [trade(), trade(identifier="S2", fixed_rate=0.02)], csa(funding_spread=0.01))]
        r = ctx.run_xva(config(), sets)
    assert repr(r) == "XvaResult(xva_values=4, exposures=2)"
    values = r.xva_values
    assert list(values.columns) == ["netting_set", "measure", "value"]
    assert list(zip(values.netting_set, values.measure)) == [("A", "CVA"), ("A", "FVA"), ("B", "CVA"), ("B", "FVA")]
    sens = r.sensitivities
    assert list(sens.columns) == ["parameter", "value"]
    params = list(sens.parameter)
    assert params == sorted(params) and len(params) == len(set(params))
    assert params.index("A.CVA.credit_spread") < params.index("B.CVA.credit_spread")
    assert any(p.startswith("OIS_EUR_ESTR") for p in params)
    profiles = r.exposures
    assert [p.netting_set for p in profiles] == ["A", "B"] and profiles[0] is not r.exposures[0]
    assert repr(profiles[1]) == f"ExposureProfile(netting_set='B', dates={len(profiles[1].to_dataframe())})"
    frame = profiles[0].to_dataframe()
    assert list(frame.columns) == ["date", "epe", "ene", "ee"]
    assert frame.date.iloc[0] == mk.REFERENCE_DATE
    assert all(frame.epe >= 0) and all(frame.ene <= 0)
    assert frame.ee.tolist() == pytest.approx((frame.epe + frame.ene).tolist(), rel=1e-12, abs=1e-6)


def test_one_swap_gives_the_engines_numbers():
    ctx = mk.context()
    ctx.initialize()
    t, terms, cfg = trade(fixed_rate=0.03), csa(funding_spread=0.005), config(n_paths=16)
    r = ctx.run_xva(cfg, [M.NettingSet("client", [t], terms)])
    values, sensitivities, cubes = M._xva_probe.swap_engine_run(ctx, cfg, "client", t, terms)
    assert list(zip(r.xva_values.netting_set, r.xva_values.measure, r.xva_values.value)) == values
    assert list(zip(r.sensitivities.parameter, r.sensitivities.value)) == sorted(sensitivities, key=lambda p: p[0])
    [(name, dates, epe, ene, ee)] = cubes
    frame = r.exposures[0].to_dataframe()
    assert r.exposures[0].netting_set == name
    assert (frame.date.tolist(), frame.epe.tolist(), frame.ene.tolist(), frame.ee.tolist()) == (dates, epe, ene, ee)
    assert values[0][2] > 0


def test_empty_run_gives_empty_tables_with_their_columns():
    ctx = mk.context()
    ctx.initialize()
    r = ctx.run_xva(config(), [])
    assert repr(r) == "XvaResult(xva_values=0, exposures=0)"
    assert list(r.xva_values.columns) == ["netting_set", "measure", "value"] and len(r.xva_values) == 0
    assert list(r.sensitivities.columns) == ["parameter", "value"]


def test_trade_from_another_thread_is_the_binding_error():
    ns = M.NettingSet("A", [trade()], csa())
    seen = {}

    def use():
        ctx = mk.context()
        ctx.initialize()
        try:
            ctx.run_xva(config(), [ns])
        except BaseException as e:  # noqa: BLE001
            seen["error"] = e

    th = threading.Thread(target=use)
    th.start()
    th.join()
    err = seen["error"]
    assert isinstance(err, RuntimeError) and not isinstance(err, M.MarivelError)
    assert "thread" in str(err)


def test_worker_count_changes_nothing_but_the_time():
    ctx = mk.context()
    ctx.initialize()
    sets = [M.NettingSet("A", [trade(), trade(identifier="S2", fixed_rate=0.02, side="PayShort")], csa())]
    runs = []
    for workers in (1, 3, 0):
        M._xva_probe.hold_workers(workers)
        r = ctx.run_xva(config(n_paths=40), sets)
        runs.append((r.xva_values.value.tolist(), r.sensitivities.value.tolist(), r.exposures[0].to_dataframe().epe.tolist()))
    # Paths run in blocks fixed by the path count and summed in block order: the same bits on any pool.
    for other in runs[1:]:
        assert other == runs[0]


def test_engine_failures_reach_python_as_family_errors():
    # A recovery of 1 is refused by the engine's run.
    ctx = mk.context()
    ctx.initialize()
    M._xva_probe.hold_workers(2)
    with pytest.raises(M.MarivelValueError, match="recovery") as info:
        ctx.run_xva(config(), [M.NettingSet("A", [trade()], csa(recovery=1.0))])
    assert info.value.operation == "PricingContext.run_xva"


def test_without_pandas_both_entry_points_run_and_only_the_tables_fail():
    code = textwrap.dedent("""
        import sys
        sys.modules["pandas"] = None
        import marivel as M, readme_market as mk
        ctx = mk.context()
        ctx.initialize()
        cfg = M.XvaConfig.from_dict({"model_configs": [{"market_index": "ESTR", "lambda": 0.03,
            "parameter_source": {"Fixed": {"sigma": 0.01}}}, {"market_index": "EURIBOR6m", "driver": "ESTR"}],
            "n_paths": 8, "seed": 1, "frequency": "Quarterly"})
        t = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
        r = ctx.run_xva(cfg, [M.NettingSet("A", [t], M.CsaTerms("ESTR", "EUR", 0.01, 0.4))])
        print(repr(r), [(p.netting_set, repr(p)) for p in r.exposures])
        v = ctx.evaluate_script({"events": [{"date": mk.REFERENCE_DATE, "code": "x = 0;"},
                                            {"date": "2026-01-29", "code": "x pays 1;"}],
                                 "currency": "EUR", "models": [{"market_index": "ESTR", "model": {"Lgm": {"lambda": 0.03,
                                 "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]}, n_paths=16)
        print(type(v).__name__, sorted(v), 0.9 < v["x"] < 1)
        for table in (lambda: r.xva_values, lambda: r.sensitivities, lambda: r.exposures[0].to_dataframe()):
            try:
                table()
            except M.MarivelError as e:
                print(e.code, e.message)
    """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env,
                         cwd=os.path.dirname(__file__), timeout=300).stdout.splitlines()
    assert out[0].startswith("XvaResult(xva_values=2, exposures=1) [('A', \"ExposureProfile(netting_set='A', dates=")
    assert out[1] == "dict ['x'] True"
    missing = "not_found Not found error: pandas is required for DataFrame results (pip install pandas)"
    assert out[2:] == [missing] * 3


def test_every_product_with_claims_joins_a_netting_set_once():
    # The value at the reference date is linear in the trades: the mixed set's equals the sum over the trades.
    products = [mk.swap(), mk.swap("SWAP5Y", maturity="2030-01-31"),
                M.FloatingRateNote("FRN", "2025-01-31", "2028-01-31", 1_000_000.0, 0.001, "EUR", forward_index="EURIBOR6m"),
                M.FixedRateDeposit("DEP", "2025-01-31", "2026-01-30", 1_000_000.0, 0.03, "EUR")]
    trades = [M.Trade(p, trade_date=mk.REFERENCE_DATE) for p in products]
    trades.append(M.Trade(mk.bond(), trade_date=mk.REFERENCE_DATE, pricing_anchor=mk.bond_anchor(), side="PayShort"))
    ctx = mk.context()
    ctx.initialize()

    def first_ee(ts):
        return ctx.run_xva(config(n_paths=8), [M.NettingSet("A", ts, csa())]).exposures[0].to_dataframe().ee.iloc[0]

    singles = [first_ee([t]) for t in trades]
    assert all(abs(v) > 0 for v in singles)
    assert first_ee(trades) == pytest.approx(sum(singles), rel=1e-9)


@pytest.mark.parametrize("lam, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_mean_reversion_that_cannot_be_simulated_is_refused(lam, shown):
    ctx = mk.context()
    ctx.initialize()
    models = [{**MODELS[0], "lambda": lam}, MODELS[1]]
    cfg = M.XvaConfig.from_dict({"model_configs": models, "n_paths": 8, "seed": 5, "frequency": "Quarterly"})
    with pytest.raises(M.MarivelValueError, match=f"LGM lambda \\(mean reversion\\) must be finite, got {shown}$"):
        ctx.run_xva(cfg, [M.NettingSet("A", [trade()], csa())])


def test_projection_index_without_a_model_is_refused_not_counted_as_zero():
    # The swap's floating leg projects EURIBOR 6M: with ESTR modelled alone its rate has no model.
    ctx = mk.context()
    ctx.initialize()
    only_estr = M.XvaConfig.from_dict({"model_configs": MODELS[:1], "n_paths": 8, "seed": 5, "frequency": "Quarterly"})
    with pytest.raises(M.MarivelError, match="no rate model for index EURIBOR6m projecting the floating rate of "
                                             "trade 'SWAP10Y' in netting set 'A'"):
        ctx.run_xva(only_estr, [M.NettingSet("A", [trade()], csa())])
    ctx.run_xva(config(8), [M.NettingSet("A", [trade()], csa())])


@pytest.mark.parametrize("n_paths", [2 ** 62, 10 ** 9])
def test_run_too_large_for_memory_is_refused_before_it_starts(n_paths):
    # 10^9 paths of 42 quarterly values are over 300 GB of exposure cube: refused, never a failed allocation.
    ctx = mk.context()
    ctx.initialize()
    with pytest.raises(M.MarivelValueError, match=rf"n_paths {n_paths} over 42 exposure dates for 1 netting set needs "
                                                  r"about [\d.]+ GiB, more than the [\d.]+ GiB this process may use \("):
        ctx.run_xva(config(n_paths), [M.NettingSet("A", [trade()], csa())])


def test_without_volatility_every_exposure_is_the_deterministic_value():
    # sigma 1e-12: the simulated curve is today's, so the exposure at each date is the deposit's value there from
    # the curve, P(t, T) = P(T) / P(t): the repayment less, before the start, the advance.
    ctx = mk.context()
    ctx.initialize()
    tiny = M.XvaConfig.from_dict({"model_configs": [{**MODELS[0], "parameter_source": {"Fixed": {"sigma": 1e-12}}},
                                                   MODELS[1]], "n_paths": 4, "seed": 5, "frequency": "Monthly"})
    start, end, notional, rate = "2025-01-31", "2026-01-30", 10_000_000.0, 0.03
    deposit = M.Trade(M.FixedRateDeposit("DEP", start, end, notional, rate, "EUR"), trade_date=mk.REFERENCE_DATE,
                      side="LongReceive")
    frame = ctx.run_xva(tiny, [M.NettingSet("A", [deposit], csa())]).exposures[0].to_dataframe()
    df = ctx.curve("ESTR").discount_factor
    repaid = notional * (1.0 + rate * 364 / 360)
    assert len(frame) > 12
    for date, ee in zip(frame.date, frame.ee):
        if date >= end:
            assert ee == 0.0
            continue
        value = (repaid * df(end) - (notional * df(start) if date < start else 0.0)) / df(date)
        assert ee == pytest.approx(value, rel=1e-8), date


@pytest.mark.parametrize("lam", [0.25, 0.3])
def test_thirty_year_swap_at_high_mean_reversion_has_a_finite_xva(lam):
    # The unshifted numeraire exp(H x + H^2 zeta / 2) / P overflowed here ("non-finite simulated numeraire inf");
    # with H vanishing at the last exposure date it stays near 1 / P(t), and the swap's CVA is finite and positive.
    ctx = mk.context()
    ctx.initialize()
    models = [{**MODELS[0], "lambda": lam}, MODELS[1]]
    cfg = M.XvaConfig.from_dict({"model_configs": models, "n_paths": 64, "seed": 5, "frequency": "Quarterly"})
    swap = M.Trade(mk.swap(identifier="SWAP30Y", maturity="2055-01-31"), trade_date=mk.REFERENCE_DATE,
                   side="LongReceive")
    r = ctx.run_xva(cfg, [M.NettingSet("A", [swap], csa(funding_spread=0.01))])
    values = dict(zip(r.xva_values.measure, r.xva_values.value))
    assert math.isfinite(values["CVA"]) and values["CVA"] > 0 and math.isfinite(values["FVA"])
    frame = r.exposures[0].to_dataframe()
    assert len(frame) > 100 and all(math.isfinite(x) for x in frame.epe)


def credit_context(interpolator, extrapolate):
    cds = {"cds_ACME_EUR_1Y": 0.008, "cds_ACME_EUR_5Y": 0.012}
    rows = [{"identifier": k, "mid": v} for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES, **cds}.items()]
    credit = M.CreditCurveConfiguration.from_dict({"market_index": {"Credit": "ACME"}, "currency": "EUR",
                                                   "discount_index": "ESTR", "recovery": 0.4, "quotes": list(cds),
                                                   "interpolator": interpolator, "enable_extrapolation": extrapolate})
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": rows}),
                            [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
                             M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))],
                            credit_curves=[credit], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


@pytest.mark.parametrize("interpolator", ["LogLinear", "Linear", "CubicSpline"])
def test_cva_reads_a_credit_curve_only_where_the_curve_answers(interpolator):
    # The ten-year swap's exposure runs past the five-year pillar: read there by the curve's extrapolation, or refused
    # in the words a CDS maturing there is refused in.
    sets = [M.NettingSet("A", [trade()], csa(credit_index={"Credit": "ACME"}))]
    with credit_context(interpolator, True) as ctx:
        result = ctx.run_xva(config(8), sets)
    values = dict(zip(result.xva_values.measure, result.xva_values.value))
    assert values["CVA"] > 0.0
    # The first exposure date past the pillar, and a CDS maturing on it.
    cds = M.CreditDefaultSwap("C", mk.REFERENCE_DATE, "2030-01-31", 0.01, "EUR", {"Credit": "ACME"}, "ESTR")
    with credit_context(interpolator, False) as ctx:
        with pytest.raises(M.MarivelError) as run:
            ctx.run_xva(config(8), sets)
        with pytest.raises(M.MarivelError) as priced:
            ctx.evaluate(M.Trade(cds, trade_date=mk.REFERENCE_DATE))
    past = ("curve CREDIT:ACME: {} is past its last pillar 2030-01-29 and the curve does not extrapolate "
            "(enable_extrapolation=False): give it a pillar (a quote maturing) on or after {}, or build it with "
            "enable_extrapolation=True")
    assert run.value.message.startswith("netting set 'A': " + past.format("2030-01-31", "2030-01-31")), run.value.message
    assert past.format("2030-01-31", "2030-01-31") in priced.value.message, priced.value.message
