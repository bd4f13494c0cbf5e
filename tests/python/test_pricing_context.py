"""PricingContext: inputs, setters, the with-block lifecycle, initialize, views and Python pricers."""
import threading

import pytest

import marivel

M = marivel
IDS = ["DiscountFactor_USD_SOFR_1Y", "DiscountFactor_USD_SOFR_5Y"]
EIDS = ["DiscountFactor_EUR_ESTR_1Y", "DiscountFactor_EUR_ESTR_5Y"]
NOT_INIT = "PricingContext is not initialized; use it inside a `with` block or call initialize() first"


def quotes():
    rows = [{"identifier": IDS[0], "mid": 0.96}, {"identifier": IDS[1], "mid": 0.82},
            {"identifier": EIDS[0], "mid": 0.97}, {"identifier": EIDS[1], "mid": 0.86}]
    return M.QuoteStore.from_dict({"reference_date": "2025-01-02", "quotes": rows})


def sofr():
    return M.CurveConfiguration("SOFR", IDS)


def estr():
    return M.CurveConfiguration("ESTR", EIDS)


@pytest.fixture(autouse=True)
def stacks_left_empty():
    yield
    assert marivel._scenario_probe.stack_depths() == (0, 0)


def test_defaults_and_getters():
    ctx = M.PricingContext(quotes(), (sofr(),))
    assert repr(ctx) == "PricingContext()"
    assert ctx.reference_date == ctx.evaluation_date == M.Date(2025, 1, 2)
    assert ctx.base_currency is M.Currency.USD and ctx.base_index == M.MarketIndex.SOFR
    assert ctx.csa_policy.to_dict() == {"collateral_currency": "USD", "collateral_index": "SOFR"}
    assert ctx.quote_level is M.Level.Mid and ctx.anchor_fixings is True
    assert ctx.snapshot_timestamp is None and ctx.fixed_income_policy is None
    a, b = ctx.curves, ctx.curves
    assert a is not b and a[0] is not b[0] and a[0].to_dict() == sofr().to_dict()
    assert ctx.curve_configurations[0].to_dict() == sofr().to_dict()
    assert ctx.volatility_surface_configurations == [] and ctx.pricer_configurations == []
    assert M.PricingContext(quotes(), [], quote_level="bid").quote_level is M.Level.Bid

    class Mine(M.PricingContext):
        pass
    assert repr(Mine(quotes(), [])) == "Mine()"


@pytest.mark.parametrize("kwargs, name", [
    ({"curves": "SOFR"}, "curves"),
    ({"curves": [object()]}, "curves"),
    ({"anchor_fixings": None}, "anchor_fixings"),
    ({"fx": 3}, "fx"),
    ({"csa_policy": "USD"}, "csa_policy"),
])
def test_constructor_argument_errors_name_the_parameter(kwargs, name):
    args = {"quotes": quotes(), "curves": []}
    args.update(kwargs)
    with pytest.raises(M.MarivelTypeError, match=name):
        M.PricingContext(**args)


def test_quote_level_errors():
    with pytest.raises(M.MarivelTypeError, match="quote level enum or string"):
        M.PricingContext(quotes(), [], quote_level=3)
    with pytest.raises(M.MarivelValueError, match="invalid Level 'top'"):
        M.PricingContext(quotes(), [], quote_level="top")


def test_views_require_initialisation_and_with_block_lifecycle():
    ctx = M.PricingContext(quotes(), [sofr(), estr()])
    with pytest.raises(M.MarivelStateError, match=NOT_INIT.replace("(", r"\(").replace(")", r"\)")):
        ctx.curve("SOFR")
    with ctx as entered:
        assert entered is ctx
        curve = ctx.curve("SOFR")
        assert curve.discount_factor("2026-01-02") == pytest.approx(0.96)
        # index as text, MarketIndex and tagged dict name the same element
        same = marivel._views_probe.same_element
        assert same(ctx.curve(M.MarketIndex.SOFR), curve)
        with pytest.raises(M.MarivelTypeError, match="MarketIndex, string, or native tagged dict"):
            ctx.curve(["SOFR"])
        assert [c.discount_factor("2026-01-02") for c in ctx.discount_curves()] == pytest.approx([0.97, 0.96])
        assert ctx.volatility_surfaces() == []
        with pytest.raises(M.MarivelError, match="EURIBOR6M|Euribor|discount curve"):
            ctx.curve("EURIBOR6M")
    # a view outlives the block; the context is back to new
    assert curve.discount_factor("2026-01-02") == pytest.approx(0.96)
    with pytest.raises(M.MarivelStateError):
        ctx.curve("SOFR")


def test_nested_same_context_keeps_elements_until_last_exit():
    ctx = M.PricingContext(quotes(), [sofr()])
    same = marivel._views_probe.same_element
    with ctx:
        outer = ctx.curve("SOFR")
        with ctx:
            inner = ctx.curve("SOFR")
        assert same(ctx.curve("SOFR"), inner) and same(inner, outer)
    with ctx:
        assert not same(ctx.curve("SOFR"), outer)


def test_exit_order_between_two_contexts():
    a, b = M.PricingContext(quotes(), [sofr()]), M.PricingContext(quotes(), [sofr()])
    a.__enter__()
    b.__enter__()
    with pytest.raises(M.MarivelStateError, match="Pricing contexts must exit in reverse entry order"):
        a.__exit__(None, None, None)
    assert marivel._scenario_probe.stack_depths() == (2, 0)
    assert b.__exit__(None, None, None) is False
    a.__exit__()
    assert marivel._scenario_probe.stack_depths() == (0, 0)


def test_duplicate_configurations_fail_on_entry_and_push_nothing():
    ctx = M.PricingContext(quotes(), [sofr(), sofr()])
    ran = False
    with pytest.raises(M.MarivelError, match="Duplicate"):
        with ctx:
            ran = True
    assert not ran and marivel._scenario_probe.stack_depths() == (0, 0)
    with pytest.raises(M.MarivelError, match="Duplicate"):
        ctx.initialize()
    with pytest.raises(M.MarivelStateError):
        ctx.curve("SOFR")


def test_initialize_is_eager_and_idempotent_until_an_input_changes():
    ctx = M.PricingContext(quotes(), [sofr()])
    same = marivel._views_probe.same_element
    ctx.initialize()
    first = ctx.curve("SOFR")
    ctx.initialize()
    assert same(ctx.curve("SOFR"), first)
    ctx.fixed_income_policy = None  # touches nothing
    ctx.initialize()
    assert same(ctx.curve("SOFR"), first)
    ctx.quote_level = "Mid"  # a rebuilding setter: stays usable, constructs lazily, and initialize builds again
    lazy = ctx.curve("SOFR")
    assert not same(lazy, first)
    ctx.initialize()
    assert not same(ctx.curve("SOFR"), lazy)


def test_setters_inside_a_block():
    ctx = M.PricingContext(quotes(), [sofr()])
    same = marivel._views_probe.same_element
    with ctx:
        first = ctx.curve("SOFR")
        ctx.anchor_fixings = False  # keeps the constructed curves
        assert ctx.anchor_fixings is False and same(ctx.curve("SOFR"), first)
        extended = ctx.curves + [estr()]
        assert len(ctx.curves) == 1
        ctx.curves = extended  # rebuilds, stays usable
        assert not same(ctx.curve("SOFR"), first)
        assert ctx.curve("ESTR").discount_factor("2026-01-02") == pytest.approx(0.97)
        with pytest.raises(M.MarivelError, match="Duplicate"):
            ctx.curves = [sofr(), sofr()]
        with pytest.raises(M.MarivelStateError):
            ctx.curve("SOFR")
        assert len(ctx.curves) == 2  # the new input stays installed
    for prop in ("curves", "quotes", "fx", "fixings", "quote_level", "csa_policy", "anchor_fixings"):
        with pytest.raises(TypeError):
            setattr(ctx, prop, None)


def test_quotes_getter_reflects_the_entered_scenario():
    ctx = M.PricingContext(quotes(), [sofr()])
    with ctx, M.Scenario([M.Shock(IDS[0], -0.01, M.ScenarioType.Absolute)]):
        assert ctx.quotes.value(IDS[0]) == pytest.approx(0.95)
        assert ctx.quotes.value(IDS[1]) == pytest.approx(0.82)
        assert ctx.curve("SOFR").discount_factor("2026-01-02") == pytest.approx(0.95)
    assert ctx.quotes.value(IDS[0]) == pytest.approx(0.96)


def test_pricer_registration():
    class Base(M.Instrument):
        pass

    class Child(Base):
        pass

    class P:
        def evaluate(self, trade, requests, context):
            return None

    ctx = M.PricingContext(quotes(), [])
    p = P()
    assert ctx.unregister_pricer(Base) is False
    ctx.register_pricer(Base, p)
    assert ctx.pricer_for(Child("x")) is p
    assert ctx.unregister_pricer(Base) is True
    assert ctx.pricer_for(Child("x")) is None
    with pytest.raises(M.MarivelTypeError, match="trade_type"):
        ctx.register_pricer(Base("x"), p)
    with pytest.raises(M.MarivelError):
        ctx.register_pricer(Base, object())


def test_context_is_bound_to_its_thread():
    ctx = M.PricingContext(quotes(), [])
    seen = {}

    def use():
        try:
            ctx.curves
        except Exception as e:  # noqa: BLE001
            seen["error"] = e

    t = threading.Thread(target=use)
    t.start()
    t.join()
    err = seen["error"]
    assert isinstance(err, RuntimeError) and not isinstance(err, M.MarivelError)


def test_nested_scenarios_in_a_with_statement_on_a_real_context():
    q = "swap_USD_SOFR_5Y"
    store = M.QuoteStore.from_dict({"reference_date": "2025-01-02", "quotes": [{"identifier": q, "mid": 0.02}]})
    ctx = M.PricingContext(store, [])
    outer = M.Scenario([M.Shock(q, 0.10, M.ScenarioType.Relative)])
    inner = M.Scenario([M.Shock(q, 0.001, M.ScenarioType.Absolute)])
    with ctx, outer:
        with inner:
            assert ctx.quotes.value(q) == pytest.approx(0.023, abs=1e-15)
        assert ctx.quotes.value(q) == pytest.approx(0.022, abs=1e-15)
    with ctx:
        assert ctx.quotes.value(q) == pytest.approx(0.02, abs=1e-15)
    # a scenario needs an entered context
    with pytest.raises(M.MarivelError, match="Scenario requires an active PricingContext"):
        with inner:
            pass



def test_snapshot_round_trip_through_a_context():
    ctx = M.PricingContext(quotes(), [sofr()])
    stamp = "2025-01-02T17:00:00Z"
    with ctx, M.Scenario([M.Shock(IDS[0], -0.01, M.ScenarioType.Absolute)]):
        snap = M.MarketSnapshot.from_context(stamp, ctx)  # base inputs, not the shocked ones
    assert snap.quotes.value(IDS[0]) == pytest.approx(0.96)
    with pytest.raises(M.MarivelTypeError, match="context"):
        M.MarketSnapshot.from_context(stamp, marivel._scenario_probe.StandInContext(quotes()))
    store = M.MarketSnapshotStore()
    store.insert(snap)
    fixings = M.FixingStore()
    policy = M.FixedIncomeDiscountPolicy({"EUR": "ESTR"})
    made = store.pricing_context(M.SnapshotSelector(stamp), fixings, policy, False)
    assert type(made) is M.PricingContext and made.anchor_fixings is False
    assert made.snapshot_timestamp == snap.timestamp
    assert made.curves[0].to_dict() == sofr().to_dict()
    assert made.fixed_income_policy.to_dict() == policy.to_dict()
    made.anchor_fixings = True  # keeps the timestamp
    assert made.snapshot_timestamp == snap.timestamp
    with made:
        assert made.curve("SOFR").discount_factor("2026-01-02") == pytest.approx(0.96)
    assert made.snapshot_timestamp is None  # leaving the last block discards the market with its instant
    again = store.pricing_context(M.SnapshotSelector(stamp))
    assert again.snapshot_timestamp == snap.timestamp
    again.quote_level = "Bid"  # any other input clears it too
    assert again.snapshot_timestamp is None and again.quote_level is M.Level.Bid
    for kwargs, name in [({"fixings": 1}, "fixings"), ({"fixed_income_policy": 1}, "fixed_income_policy"),
                         ({"anchor_fixings": None}, "anchor_fixings")]:
        with pytest.raises(M.MarivelTypeError, match=name):
            store.pricing_context(M.SnapshotSelector(stamp), **kwargs)


def test_exit_without_entry_and_failed_initialize_inside_a_block():
    ctx = M.PricingContext(quotes(), [sofr()])
    ctx.initialize()
    assert ctx.curve("SOFR") is not None
    assert ctx.__exit__() is False  # never entered: discards and clears the flags
    with pytest.raises(M.MarivelStateError, match="not initialized"):
        ctx.curve("SOFR")
    bad = M.PricingContext(quotes(), [M.CurveConfiguration("SOFR", ["DiscountFactor_USD_SOFR_30Y"])])
    with bad:
        with pytest.raises(M.MarivelError):
            bad.initialize()  # the quote is missing: construction fails
        with pytest.raises(M.MarivelStateError, match="not initialized"):
            bad.curve("SOFR")


@pytest.mark.parametrize("prop, value, name", [
    ("curves", "SOFR", "value"), ("quotes", [], "value"), ("csa_policy", 1, "policy"),
    ("fixed_income_policy", 1, "policy"), ("anchor_fixings", 1, "enabled"),
])
def test_setter_errors_name_their_argument_and_change_nothing(prop, value, name):
    ctx = M.PricingContext(quotes(), [sofr()])
    with pytest.raises(TypeError, match=f"'{name}'"):
        setattr(ctx, prop, value)
    assert len(ctx.curves) == 1 and ctx.anchor_fixings is True and ctx.fixed_income_policy is None


def test_outermost_entry_records_on_an_emptied_tape_and_last_exit_rewinds():
    probe = marivel._pricing_probe
    a, b = M.PricingContext(quotes(), []), M.PricingContext(quotes(), [])
    with a:
        assert probe.tape_state() == (True, 0)
        probe.record_variable()
        assert probe.tape_state() == (True, 1)
        with b:  # not the outermost entry: the tape is left as it is
            assert probe.tape_state() == (True, 1)
        assert probe.tape_state() == (True, 1)
        a.initialize()  # never touches recording
        assert probe.tape_state() == (True, 1)
    assert probe.tape_state() == (False, 0)
