"""Shocks, scenarios and the per-thread stacks, driven through a stand-in pricing context."""
import threading

import pytest

import marivel

M = marivel
probe = marivel._scenario_probe
ABS, REL = M.ScenarioType.Absolute, M.ScenarioType.Relative
Q5, Q10 = "swap_USD_SOFR_5Y", "swap_USD_SOFR_10Y"


def store(**mids):
    quotes = [{"identifier": k, "mid": v} for k, v in mids.items()]
    return M.QuoteStore.from_dict({"reference_date": "2025-01-02", "quotes": quotes})


def context(**mids):
    return probe.StandInContext(store(**(mids or {Q5: 0.02, Q10: 0.03})))


@pytest.fixture(autouse=True)
def stacks_left_empty():
    assert probe.stack_depths() == (0, 0)
    yield
    assert probe.stack_depths() == (0, 0)


# --- Shock ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("target,value,kind,text", [
    ("EURIBOR12m", 0.01, ABS, 'Shock(target="EURIBOR12m", value=0.01, shock_type=ScenarioType.Absolute)'),
    ("EURIBOR12m", 1.0, REL, 'Shock(target="EURIBOR12m", value=1, shock_type=ScenarioType.Relative)'),
    ("x", -0.5, ABS, 'Shock(target="x", value=-0.5, shock_type=ScenarioType.Absolute)'),
    ("x", 1e-7, ABS, 'Shock(target="x", value=0.0000001, shock_type=ScenarioType.Absolute)'),
    ('a"b\\c\nd\te\x01', 2, ABS, r'Shock(target="a\"b\\c\nd\te\x01", value=2, shock_type=ScenarioType.Absolute)'),
])
def test_shock_values_and_repr(target, value, kind, text):
    s = M.Shock(target, value, kind)
    assert (s.target, s.value, s.shock_type) == (target, float(value), kind)
    assert type(s.value) is float and s.shock_type is kind
    assert repr(s) == text


@pytest.mark.parametrize("args,error,fragment", [
    ((5, 0.1, ABS), M.MarivelTypeError, "target"),
    (("x", "0.1", ABS), M.MarivelTypeError, "value"),
    (("x", None, ABS), M.MarivelTypeError, "value"),
    (("x", 0.1, 1), M.MarivelTypeError, "shock_type"),
    (("x", 0.1, M.Level.Mid), M.MarivelTypeError, "shock_type"),
    (("", 0.1, ABS), M.MarivelValueError, "Market shocks require a nonempty target and a finite value"),
    (("x", float("nan"), ABS), M.MarivelValueError, "Market shocks require a nonempty target and a finite value"),
    (("x", float("-inf"), REL), M.MarivelValueError, "Market shocks require a nonempty target and a finite value"),
])
def test_shock_refusals(args, error, fragment):
    with pytest.raises(error) as info:
        M.Shock(*args)
    assert fragment in info.value.message + (info.value.path or "")
    assert info.value.operation == "Shock"


# --- Scenario -------------------------------------------------------------------------------------------

def test_scenario_construction_and_refusals():
    shocks = [M.Shock(Q5, 0.01, ABS), M.Shock("SOFR", 0.1, REL)]
    s = M.Scenario(tuple(shocks))
    got = s.shocks
    assert [repr(x) for x in got] == [repr(x) for x in shocks]
    assert got[0] is not shocks[0] and s.shocks is not got  # new objects each time
    assert M.Scenario([]).shocks == []
    for bad in ("SOFR", [shocks[0], "x"], 3, None):
        with pytest.raises(M.MarivelTypeError) as info:
            M.Scenario(bad)
        assert "shocks" in info.value.message + (info.value.path or "")


@pytest.mark.parametrize("method,message", [
    ("__enter__", "Scenario requires an active PricingContext; use `with context, scenario:`"),
    ("__exit__", "Scenario is not active"),
])
def test_scenario_without_a_context(method, message):
    with pytest.raises(M.MarivelStateError) as info:
        getattr(M.Scenario([M.Shock(Q5, 0.01, ABS)]), method)()
    e = info.value
    assert (e.code, e.operation) == ("evaluation", f"Scenario.{method}")
    assert type(e.__cause__) is RuntimeError and str(e.__cause__) == message


# --- the context stack ----------------------------------------------------------------------------------

def test_context_stack_nesting_and_order():
    a, b = context(), context()
    assert a.identity != b.identity and b.identity > a.identity  # serial, never reused
    assert probe.exit_context(a) == (False, False)  # nothing entered: not an error
    assert probe.enter_context(a) is True
    assert probe.enter_context(a) is False
    assert probe.enter_context(b) is False
    with pytest.raises(RuntimeError, match="Pricing contexts must exit in reverse entry order"):
        probe.exit_context(a)
    assert probe.stack_depths() == (3, 0)
    assert probe.exit_context(b) == (False, True)
    assert probe.exit_context(a) == (True, True)  # still entered lower down
    assert probe.exit_context(a) == (False, False)


# --- scenarios under contexts ---------------------------------------------------------------------------

def test_nested_scenarios_compose_outer_first():
    ctx = context()
    probe.enter_context(ctx)
    outer = M.Scenario([M.Shock(Q5, 0.10, REL)])
    inner = M.Scenario([M.Shock(Q5, 0.001, ABS)])
    try:
        assert outer.__enter__() is outer
        assert probe.market_view(ctx).mid(Q5) == pytest.approx(0.022, abs=1e-15)
        inner.__enter__()
        view = probe.market_view(ctx)
        assert view.mid(Q5) == pytest.approx(0.02 * 1.10 + 0.001, abs=1e-15)
        assert view.mid(Q10) == 0.03
        assert [repr(s) for s in view.shocks()] == [repr(s) for s in outer.shocks + inner.shocks]
        assert inner.__exit__(None, None, None) is False
        assert probe.market_view(ctx).mid(Q5) == pytest.approx(0.022, abs=1e-15)
        outer.__exit__()
        base = probe.market_view(ctx)
        assert base.mid(Q5) == 0.02 and base.is_base() and base.shocks() == []
    finally:
        probe.exit_context(ctx)


def test_scenarios_of_other_contexts_do_not_carry_over():
    a, b = context(), context(**{Q5: 0.05})
    sa = M.Scenario([M.Shock(Q5, 0.01, ABS)])
    sb = M.Scenario([M.Shock("SOFR", 1.0, REL)])
    probe.enter_context(a)
    sa.__enter__()
    probe.enter_context(b)
    sb.__enter__()  # enters for b, the innermost context
    try:
        assert probe.market_view(b).mid(Q5) == pytest.approx(0.10)  # b's own shock only
        assert probe.market_view(a).mid(Q5) == pytest.approx(0.03)  # a still sees sa
        with pytest.raises(M.MarivelStateError) as info:
            sa.__exit__()
        assert str(info.value.__cause__) == "Scenario scopes must exit in reverse entry order"
        assert probe.stack_depths() == (2, 2)
        sb.__exit__()
        assert probe.market_view(b).is_base()
        assert probe.market_view(a).mid(Q5) == pytest.approx(0.03)
    finally:
        probe.exit_context(b)
        sa.__exit__()
        probe.exit_context(a)


@pytest.mark.parametrize("shocks,initialized,error,code,message", [
    ([M.Shock("EURIBOR12m", 0.01, ABS)], True, M.MarivelError, "not_found",
     "Scenario target 'EURIBOR12m' matched no quotes"),
    ([M.Shock(Q5, 0.01, ABS), M.Shock("USD_ESTR", 0.01, ABS)], True, M.MarivelError, "not_found",
     "Scenario target 'USD_ESTR' matched no quotes"),
    ([M.Shock(Q5, 0.01, ABS)], False, M.MarivelStateError, "evaluation",
     "PricingContext is not initialized; use it inside a `with` block or call initialize() first"),
])
def test_failed_entry_pushes_nothing(shocks, initialized, error, code, message):
    ctx = context()
    ctx.initialized = initialized
    probe.enter_context(ctx)
    s = M.Scenario(shocks)
    try:
        with pytest.raises(error) as info:
            s.__enter__()
        assert info.value.code == code and message in info.value.message
        assert probe.stack_depths() == (1, 0)
        with pytest.raises(M.MarivelStateError):
            s.__exit__()  # still inactive
    finally:
        probe.exit_context(ctx)


def test_a_scenario_cannot_be_entered_twice_at_once_but_again_later():
    a, b = context(), context()
    s = M.Scenario([M.Shock(Q10, 0.01, ABS)])
    probe.enter_context(a)
    s.__enter__()
    with pytest.raises(M.MarivelStateError) as info:
        s.__enter__()
    assert str(info.value.__cause__) == "This Scenario object is already active"
    assert probe.stack_depths() == (1, 1)
    s.__exit__()
    probe.enter_context(b)
    s.__enter__()  # again, under another context
    assert probe.market_view(b).mid(Q10) == pytest.approx(0.04)
    assert probe.market_view(a).is_base()
    s.__exit__()
    probe.exit_context(b)
    probe.exit_context(a)


def test_views_share_one_cache_per_scope_and_generation():
    ctx = context()
    probe.enter_context(ctx)
    s = M.Scenario([])
    s.__enter__()
    try:
        v1, v2 = probe.market_view(ctx), probe.market_view(ctx)
        assert v1.same_cache(v2) and not v1.is_base()  # an empty scenario still has its own cache
        assert v1.shocks() == [] and v1.mid(Q5) == 0.02
        ctx.bump()
        v3 = probe.market_view(ctx)
        assert not v3.same_cache(v1) and v3.same_cache(probe.market_view(ctx))
    finally:
        s.__exit__()
        probe.exit_context(ctx)


def test_revalidation_after_replaced_quotes_and_retry_after_failure():
    ctx = context()
    probe.enter_context(ctx)
    s = M.Scenario([M.Shock(Q5, 0.5, REL)])
    s.__enter__()
    try:
        before = probe.market_view(ctx)
        ctx.replace_quotes(store(**{Q10: 0.03}))  # the target is gone
        for _ in range(2):  # every request validates again
            with pytest.raises(M.MarivelError) as info:
                probe.market_view(ctx)
            assert info.value.code == "not_found"
            assert "Scenario target 'swap_USD_SOFR_5Y' matched no quotes" in info.value.message
        ctx.replace_quotes(store(**{Q5: 0.04}))
        after = probe.market_view(ctx)
        assert after.mid(Q5) == pytest.approx(0.06) and not after.same_cache(before)
    finally:
        s.__exit__()
        probe.exit_context(ctx)


def test_stacks_are_per_thread_and_scenarios_bound_to_their_thread():
    ctx = context()
    probe.enter_context(ctx)
    s = M.Scenario([M.Shock(Q5, 0.01, ABS)])
    s.__enter__()
    seen = {}

    def other():
        seen["depths"] = probe.stack_depths()
        try:
            s.__exit__()
        except BaseException as error:  # noqa: BLE001 - recorded for the assertion below
            seen["error"] = error
        fresh = M.Scenario([M.Shock(Q5, 0.01, ABS)])
        try:
            fresh.__enter__()
        except M.MarivelStateError as error:
            seen["enter"] = str(error.__cause__)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    try:
        assert seen["depths"] == (0, 0)
        assert isinstance(seen["error"], RuntimeError) and not isinstance(seen["error"], M.MarivelError)
        assert seen["enter"] == "Scenario requires an active PricingContext; use `with context, scenario:`"
        assert probe.stack_depths() == (1, 1)
    finally:
        s.__exit__()
        probe.exit_context(ctx)


def test_a_thread_ending_with_open_entries_releases_its_context():
    import gc
    import weakref

    holder = {}

    def other():
        ctx = context()
        holder["ref"] = weakref.ref(ctx)
        probe.enter_context(ctx)
        holder["depths"] = probe.stack_depths()

    t = threading.Thread(target=other)
    t.start()
    t.join()
    gc.collect()
    assert holder["depths"] == (1, 0)
    assert holder["ref"]() is None


def test_one_shocked_element_per_scope_and_generation():
    ids = ["DiscountFactor_USD_SOFR_1Y", "DiscountFactor_USD_SOFR_5Y"]
    quotes = M.QuoteStore.from_dict({"reference_date": "2025-01-02",
                                     "quotes": [{"identifier": ids[0], "mid": 0.96}, {"identifier": ids[1], "mid": 0.82}]})
    ctx = probe.StandInContext(quotes, [M.CurveConfiguration("SOFR", ids)])
    ctx.initialize()
    same = marivel._views_probe.same_element
    probe.enter_context(ctx)
    base = probe.market_view(ctx).discount_curve("SOFR")
    s = M.Scenario([M.Shock(ids[0], -0.01, ABS)])
    s.__enter__()
    try:
        first, second = (probe.market_view(ctx).discount_curve("SOFR") for _ in range(2))
        assert same(first, second) and not same(first, base)
        assert first.discount_factor("2026-01-02") == pytest.approx(0.95, abs=1e-12)
        ctx.bump()  # a new generation builds the shocked curve again, once
        third, fourth = (probe.market_view(ctx).discount_curve("SOFR") for _ in range(2))
        assert same(third, fourth) and not same(third, first)
    finally:
        s.__exit__()
        probe.exit_context(ctx)
    # the views outlive the scope; the context's own curve never saw the shock
    assert first.discount_factor("2026-01-02") == pytest.approx(0.95, abs=1e-12)
    assert probe.market_view(ctx).discount_curve("SOFR").discount_factor("2026-01-02") == pytest.approx(0.96)
    assert base.discount_factor("2026-01-02") == pytest.approx(0.96)


def test_an_entry_of_a_destroyed_scenario_stays_and_keeps_acting():
    # run on its own thread: the entry can never be popped, and the thread's end releases it
    seen = {}

    def other():
        import gc
        ctx = context()
        probe.enter_context(ctx)
        outer = M.Scenario([M.Shock(Q5, 0.01, ABS)])
        outer.__enter__()
        lost = M.Scenario([M.Shock(Q5, 0.01, ABS)])
        lost.__enter__()
        del lost
        gc.collect()
        seen["depths"] = probe.stack_depths()
        seen["mid"] = probe.market_view(ctx).mid(Q5)
        try:
            outer.__exit__()
        except M.MarivelStateError as error:
            seen["exit"] = str(error.__cause__)
        # a later scenario's identity never matches the lost entry
        later = M.Scenario([])
        later.__enter__()
        later.__exit__()
        seen["after"] = probe.stack_depths()

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen["depths"] == (1, 2)
    assert seen["mid"] == pytest.approx(0.04, abs=1e-15)
    assert seen["exit"] == "Scenario scopes must exit in reverse entry order"
    assert seen["after"] == (1, 2)
