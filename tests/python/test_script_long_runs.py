"""Long and large scripts: the memory a script's preparation takes grows with its events, not with their square,
and Ctrl-C stops the preparation and the parsing of a long script promptly (the aim: a tenth of a second).

Each case runs in a child process of its own (the helpers of test_memory_bounds and interrupted_child)."""
import pytest

from interrupted_child import assert_prompt, interrupt_after, small_answer
from test_memory_bounds import MiB, PEAK, child

# Events of one path each reading a discount factor, `per_day` of them on each day from the day after the
# reference date; the peak resident bytes the valuation added.
GROWTH = PEAK + """
import datetime
def events(n, per_day):
    start = datetime.date.fromisoformat(mk.REFERENCE_DATE)
    return [{"date": (start + datetime.timedelta(days=1 + k // per_day)).isoformat(), "code": 'x = Df("2040-01-01");'}
            for k in range(n)]
def growth(n, per_day):
    s = M.ScriptedProduct.from_dict(script(events=events(n, per_day)))
    before = peak()
    ctx.evaluate_script(s, 1)
    return peak() - before
"""


@pytest.mark.parametrize("per_day", [1, 50], ids=["a date per event", "fifty events a day"])
def test_script_preparation_memory_grows_linearly_with_market_events(per_day):
    # Every request used to be laid out at every event date first: 1,000 events took 0.2 GiB, 4,000 took 2.7.
    small, large = child(GROWTH, f"print(json.dumps([growth(1000, {per_day}), growth(4000, {per_day})]))")
    assert large < 6 * max(small, 8 * MiB), (small, large)


def test_a_hundred_thousand_market_events_prepare_under_a_gigabyte():
    # Under an address-space limit 1 GiB above what the process maps; the quadratic layout needed 7.7 GiB.
    out = child(GROWTH, "limit(1 << 30)", "print(json.dumps([growth(100_000, 100)]))")
    assert out[0] < 1024 * MiB, out


# ---- Ctrl-C ----------------------------------------------------------------------------------------------------

# long_run prepares its input (not timed) and returns the run; small values a small script, whose bits must be a
# fresh process's.
RUNS = r"""
import datetime
from test_evaluate_script import script
ctx = mk.context()
ctx.initialize()
START = datetime.date.fromisoformat(mk.REFERENCE_DATE)
EVENTS = size(10 ** 6, 2 * 10 ** 5)  # a fifth under an emulator: still seconds past the signal there
# Scripts of 200,000 events prepared one after another, ten times (a fifth of them under an emulator): the run goes
# on for seconds past the signal while a single preparation asks for some 400 MiB (a million events at once, 2 GiB).
SCRIPT_EVENTS, TIMES = size(2 * 10 ** 5, 4 * 10 ** 4), 10

def long_run(case):
    kind = case["kind"]
    if kind == "text":
        # 30 MB of statements in one event (a fifth under an emulator): read (and parsed) when the product is made.
        code = "x = 0;\n" + "x = x + 1.5 * 2;\n" * (size(30, 6) * 2 ** 20 // 17)
        text = script(events=[{"date": mk.REFERENCE_DATE, "code": code}])
        return lambda: M.ScriptedProduct.from_dict(text)
    if kind == "events":
        events = [{"date": (START + datetime.timedelta(days=1 + k // 1000)).isoformat(), "code": 'x = Df("2040-01-01");'}
                  for k in range(SCRIPT_EVENTS)]
        product = M.ScriptedProduct.from_dict(script(events=events))

        def prepared_over_and_over():
            for _ in range(TIMES):
                ctx.evaluate_script(product, 1)
        return prepared_over_and_over
    events = [{"date": mk.REFERENCE_DATE, "code": " ".join(f"v{k} = {k};" for k in range(EVENTS))}]
    product = M.ScriptedProduct.from_dict(script(events=events))
    return lambda: ctx.evaluate_script(product, 1)

def small(case):
    out = ctx.evaluate_script(script(), 64, 3)
    return [float(out[k]).hex() for k in sorted(out)]
"""


@pytest.fixture(scope="module")
def fresh():
    # The small script's bits in a process never interrupted: the same whatever the case.
    return small_answer(RUNS)


@pytest.mark.parametrize("kind, seconds", [("events", 1.0), ("events", 3.0), ("variables", 1.0), ("text", 1.0),
                                           ("text", 3.0)],
                         ids=["preparing 200,000 events ten times, 1 s in", "preparing 200,000 events ten times, 3 s in",
                              "preparing 10**6 variables", "reading 30 MB of script, 1 s in",
                              "reading 30 MB of script, 3 s in"])
def test_ctrl_c_stops_a_long_script_preparation_promptly(kind, seconds, fresh):
    seen, delay = interrupt_after(RUNS, seconds, kind=kind)
    assert_prompt(delay)
    assert seen["small"] == fresh
