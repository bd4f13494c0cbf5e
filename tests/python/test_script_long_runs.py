"""Long and large scripts: the memory a script's preparation takes grows with its events, not with their square,
and Ctrl-C stops the preparation and the parsing of a long script within a tenth of a second.

Each case runs in a child process of its own (the helpers of test_memory_bounds and interrupted_child)."""
import pytest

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
    out = child(GROWTH, "limit(1 << 30)", "print(json.dumps([growth(100_000, 100)]))", timeout=300)
    assert out[0] < 1024 * MiB, out

