"""PricingContext.evaluate: argument rules, registered Python pricers, the product rows and portfolios."""
import threading

import pytest

import marivel as M
import readme_market as mk

NOT_INIT = "PricingContext is not initialized; use it inside a `with` block or call initialize() first"


@pytest.fixture(autouse=True)
def stacks_left_empty():
    yield
    assert M._scenario_probe.stack_depths() == (0, 0)
    assert M._pricing_probe.tape_state()[0] is False


def trade(**kw):
    return M.Trade(mk.swap(**kw), trade_date=mk.REFERENCE_DATE)


class Fixed:
    """A Python pricer answering a fixed price and recording what it was given."""

    def __init__(self, price=1.0):
        self.price, self.calls = price, []

    def evaluate(self, trade, requests, context):
        self.calls.append((trade, requests, context))
        return M.EvaluationResults(mk.REFERENCE_DATE, "py", price=self.price, sensitivities=[("p", self.price)])


def test_requests_default_to_value_and_text_is_refused():
    ctx = mk.context()
    with ctx:
        a, b = ctx.evaluate(trade()), ctx.evaluate(trade(), None)
        assert a.price == b.price and a.raw_sensitivities is None and a.cashflows is None
        with pytest.raises(M.MarivelTypeError, match="requests"):
            ctx.evaluate(trade(), "Value")
        with pytest.raises(M.MarivelValueError, match="invalid Request 'Nope'"):
            ctx.evaluate(trade(), ["Nope"])
        r = ctx.evaluate(trade(), ["Value", M.Request.Cashflows])
        assert r.price == a.price and len(r.cashflows) > 0


def test_uninitialised_context_reports_state_before_requests():
    ctx = mk.context()
    with pytest.raises(M.MarivelStateError, match="not initialized") as info:
        ctx.evaluate(trade(), ["Nope"])
    assert str(info.value).endswith(NOT_INIT) and info.value.operation == "PricingContext.evaluate"


def test_bare_instruments_and_unknown_products():
    ctx = mk.context()
    ctx.initialize()
    with pytest.raises(M.MarivelTypeError,
                       match=r"native pricing requires Trade\(instrument, trade_date, side\), not a bare instrument"):
        ctx.evaluate(mk.swap())

    class Custom(M.Instrument):
        pass
    with pytest.raises(M.MarivelValueError, match=r"no native pricer for instrument type 'Custom'; "
                                                  r"call context.register_pricer\(TradeType, pricer\)"):
        ctx.evaluate(M.Trade(Custom("c"), trade_date=mk.REFERENCE_DATE))
    # a registered pricer takes the bare swap, without a market view or a tape change
    pricer = Fixed(7.0)
    ctx.register_pricer(M.Instrument, pricer)
    bare = mk.swap()
    assert ctx.evaluate(bare).price == 7.0
    assert pricer.calls[0][0] is bare and pricer.calls[0][1] == [M.Request.Value] and pricer.calls[0][2] is ctx


def test_registered_pricer_for_trade_wins_over_the_built_in_rows_and_may_change_the_context():
    ctx = mk.context()

    class Changing:
        def evaluate(self, trade, requests, context):
            context.fixed_income_policy = None  # the read borrow was released first
            return M.EvaluationResults(mk.REFERENCE_DATE, "x", price=3.0)
    with ctx:
        ctx.register_pricer(M.Trade, Changing())
        assert ctx.evaluate(trade()).price == 3.0


def test_subclassed_swap_is_priced_as_a_swap_with_its_native_terms():
    class Mine(M.Swap):
        @property
        def notional(self):
            return 1.0
    ctx = mk.context()
    with ctx:
        base = ctx.evaluate(trade()).price
        mine = ctx.evaluate(M.Trade(Mine.from_dict(mk.swap().to_dict()), trade_date=mk.REFERENCE_DATE)).price
    assert mine == base


def test_trade_notional_and_side():
    ctx = mk.context()
    with ctx:
        own = ctx.evaluate(trade(notional=1_000_000.0)).price
        doubled = ctx.evaluate(M.Trade(mk.swap(notional=1_000_000.0), trade_date=mk.REFERENCE_DATE,
                                       notional=2_000_000.0)).price
        paid = ctx.evaluate(M.Trade(mk.swap(notional=1_000_000.0), trade_date=mk.REFERENCE_DATE, side="pay")).price
    assert doubled == pytest.approx(2 * own, rel=1e-12)
    assert paid == pytest.approx(-own, rel=1e-12)


def test_builder_errors_surface_at_evaluation():
    ctx = mk.context()
    with ctx:
        bad = M.Swap("bad", "2025-01-31", "2030-01-31", 1.0, 0.02, "EUR", {"Equity": "ACME"})
        with pytest.raises(M.MarivelError, match="Index is not rate index"):
            ctx.evaluate(M.Trade(bad, trade_date=mk.REFERENCE_DATE))


def test_portfolio_construction_len_and_repr():
    t = trade()
    p = M.Portfolio("book \"A\"\n", [t, t])
    assert len(p) == 2 and p.identifier == "book \"A\"\n"
    assert repr(p) == 'Portfolio(identifier="book \\"A\\"\\n", trades=2)'
    with pytest.raises(M.MarivelValueError, match="A portfolio requires an identifier"):
        M.Portfolio("  ", [])
    with pytest.raises(M.MarivelValueError, match="A portfolio requires at least one trade"):
        M.Portfolio("p", [])
    with pytest.raises(M.MarivelTypeError, match="trades"):
        M.Portfolio("p", "ab")


def test_portfolio_sums_members_and_counts_repeats():
    ctx = mk.context()
    a, b = trade(identifier="A"), trade(identifier="B", fixed_rate=0.02, notional=5e6)
    requests = [M.Request.Value, M.Request.Sensitivities]
    with ctx:
        ra, rb = ctx.evaluate(a, requests), ctx.evaluate(b, requests)
        total = ctx.evaluate(M.Portfolio("book", [a, b, a]), requests)
        nested = ctx.evaluate(M.Portfolio("outer", [M.Portfolio("inner", [a, b]), a]), requests)
    assert total.identifier == "book"
    assert total.price == pytest.approx(2 * ra.price + rb.price, rel=1e-12)
    assert nested.price == pytest.approx(total.price, rel=1e-12)
    sa, sb, st = (dict(zip(r.sensitivities.pillar, r.sensitivities.value)) for r in (ra, rb, total))
    for k in st:
        assert st[k] == pytest.approx(2 * sa.get(k, 0.0) + sb.get(k, 0.0), rel=1e-9, abs=1e-6)


def test_portfolio_member_failures_are_flattened_with_their_position():
    ctx = mk.context()

    class Boom:
        pass

    class Raising:
        def evaluate(self, trade, requests, context):
            raise KeyError("no such thing")
    ctx.register_pricer(Boom, Raising())
    with ctx:
        with pytest.raises(M.MarivelValueError) as info:
            ctx.evaluate(M.Portfolio("p", [trade(), Boom()]))
    text = str(info.value)
    assert "pricing portfolio member 2" in text and "KeyError: 'no such thing'" in text


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_portfolio_passes_interrupts_unchanged(exc):
    ctx = mk.context()

    class Boom:
        pass

    class Interrupting:
        def evaluate(self, trade, requests, context):
            raise exc("stop")
    ctx.register_pricer(Boom, Interrupting())
    with ctx:
        with pytest.raises(exc, match="stop"):
            ctx.evaluate(M.Portfolio("p", [trade(), M.Portfolio("inner", [Boom()])]))
        # the context stays usable
        assert ctx.evaluate(trade()).price is not None


def test_portfolio_member_from_another_thread_ends_with_the_binding_error():
    made = []
    t = threading.Thread(target=lambda: made.append(trade()))
    t.start()
    t.join()
    ctx = mk.context()
    with ctx:
        with pytest.raises(RuntimeError) as info:
            ctx.evaluate(M.Portfolio("p", [trade(), made[0]]))
    assert not isinstance(info.value, M.MarivelError)


def test_member_pricer_may_read_but_not_change_the_context_during_a_portfolio():
    ctx = mk.context()

    class Boom:
        pass

    class Changing:
        def evaluate(self, trade, requests, context):
            assert context.base_currency is M.Currency.EUR
            context.fixed_income_policy = None
            return M.EvaluationResults(mk.REFERENCE_DATE, "x", price=1.0)
    ctx.register_pricer(Boom, Changing())
    with ctx:
        assert ctx.evaluate(Boom()).price == 1.0
        with pytest.raises(M.MarivelError, match="pricing portfolio member 1.*RuntimeError.*borrowed"):
            ctx.evaluate(M.Portfolio("p", [Boom()]))


def test_context_from_another_thread_is_the_binding_error():
    ctx = mk.context()
    ctx.initialize()
    seen = []

    def run():
        try:
            ctx.evaluate(trade())
        except BaseException as e:  # noqa: BLE001
            seen.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert isinstance(seen[0], RuntimeError) and not isinstance(seen[0], M.MarivelError)


def test_guarded_method_reports_a_borrow_conflict_as_a_state_error():
    ctx = mk.context()
    seen = []

    class Boom:
        pass

    class Registering:
        def evaluate(self, trade, requests, context):
            try:
                context.register_pricer(Boom, self)
            except Exception as e:  # noqa: BLE001 - the class is what is checked
                seen.append(e)
            return M.EvaluationResults(mk.REFERENCE_DATE, "x", price=1.0)
    ctx.register_pricer(Boom, Registering())
    with ctx:
        assert ctx.evaluate(M.Portfolio("p", [Boom()])).price == 1.0
    assert isinstance(seen[0], M.MarivelStateError) and seen[0].code == "evaluation"
    assert seen[0].operation == "PricingContext.register_pricer"


def test_registered_pricer_for_portfolio_takes_precedence():
    ctx = mk.context()
    pricer = Fixed(5.0)
    ctx.register_pricer(M.Portfolio, pricer)
    p = M.Portfolio("p", [object()])
    with ctx:
        assert ctx.evaluate(p).price == 5.0
    assert pricer.calls[0][0] is p


def test_portfolio_requests_are_checked_and_members_get_cashflows():
    ctx = mk.context()
    t = trade()
    with ctx:
        with pytest.raises(M.MarivelValueError, match="fair-rate"):
            ctx.evaluate(M.Portfolio("p", [t]), [M.Request.FairRate(0), M.Request.FairRate(1)])
        r = ctx.evaluate(M.Portfolio("p", [t, t]), [M.Request.Value, M.Request.Cashflows])
        single = ctx.evaluate(t, [M.Request.Cashflows])
    assert len(r.cashflows) > 0 and r.cashflows.amount.sum() == pytest.approx(2 * single.cashflows.amount.sum())


def test_deeply_nested_portfolios_end_in_an_error_not_a_crash():
    import os
    import subprocess
    import sys
    script = (
        "import sys; sys.path.insert(0, %r)\n"
        "import marivel as M, readme_market as mk\n"
        "p = M.Portfolio('p', [M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)])\n"
        "for _ in range(50000): p = M.Portfolio('p', [p])\n"
        "ctx = mk.context()\n"
        "import time\n"
        "with ctx:\n"
        "    start = time.process_time()\n"
        "    try: ctx.evaluate(p)\n"
        "    except M.MarivelError as e: print('levels deep inside other portfolios' in str(e) and len(str(e)) < 600)\n"
        "    print(time.process_time() - start)\n" % os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr[-2000:]
    found, seconds = out.stdout.split()
    assert found == "True"
    # Each level's failure passes up through every level above it: that must stay far from the cube of the depth
    # (it took 22 s once; a fraction of a second is usual). Counted in CPU time, which a busy machine does not stretch.
    assert float(seconds) < 5.0


def test_nested_evaluations_are_bounded_however_high_the_recursion_limit():
    # A Python pricer evaluating again, and portfolios inside portfolios, each take native stack per level:
    # with the interpreter's limit raised, the evaluation depth still ends them with an error, not a crash.
    import os
    import subprocess
    import sys
    script = (
        "import sys; sys.path.insert(0, %r)\n"
        "import marivel as M, readme_market as mk\n"
        "sys.setrecursionlimit(1_000_000)\n"
        "class Deep: pass\n"
        "class Again:\n"
        "    def evaluate(self, trade, requests, context):\n"
        "        trade.left -= 1\n"
        "        if trade.left == 0: return M.EvaluationResults(mk.REFERENCE_DATE, 'deep', price=7.0)\n"
        "        return context.evaluate(trade)\n"
        "ctx = mk.context()\n"
        "ctx.register_pricer(Deep, Again())\n"
        "def outcome(call):\n"
        "    try: return call()\n"
        "    except M.MarivelError as e: return (type(e).__name__, type(e.__cause__).__name__, str(e))\n"
        "def deep(n):\n"
        "    d = Deep(); d.left = n\n"
        "    return outcome(lambda: ctx.evaluate(d).price)\n"
        "def nested(n):\n"
        "    p = M.Portfolio('p', [M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)])\n"
        "    for _ in range(n): p = M.Portfolio('p', [p])\n"
        "    r = outcome(lambda: ctx.evaluate(p).price)\n"
        "    return r if isinstance(r, float) else 'maximum evaluation depth exceeded' in r[2]\n"
        "with ctx:\n"
        "    print(repr([deep(900), deep(20000), nested(900) > 0, nested(5000), deep(3)]))\n"
        % os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr[-2000:]
    shallow, too_deep, portfolio, too_nested, after = eval(out.stdout.strip())
    assert shallow == after == 7.0 and portfolio is True and too_nested is True
    assert too_deep == ("MarivelStateError", "RecursionError",
                        "[evaluation] PricingContext.evaluate: maximum evaluation depth exceeded: more than 1000 "
                        "nested evaluations (Python pricers evaluating again, or portfolios inside portfolios)")


def test_a_very_deeply_nested_portfolio_is_destroyed_without_a_crash():
    # Deep enough that releasing one level per native frame would need far more than the 8 MiB default stack.
    import os
    import subprocess
    import sys
    script = (
        "import marivel as M\n"
        "p = M.Portfolio('p', [M.Portfolio('leaf', ['x'])])\n"
        "for _ in range(400000): p = M.Portfolio('p', [p])\n"
        "del p\n"
        "print('released')\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "released"
