"""A long run's memory: the tape of a run that grew past its working size gives its pages back when the run ends, so
a long-lived process keeps neither its largest run's memory nor pays for it in the next run, whose figures stay a
fresh process's. Each case runs in a child process of its own (the helpers of test_memory_bounds)."""
from test_memory_bounds import MiB, child

RUNS = """
import ctypes, gc
def held():
    # What the process holds once everything freed is handed back to the system: the least it holds until a second
    # passes without it falling (what the release thread frees may come later on a busy machine).
    started = time.monotonic()
    least, quiet_until = None, started + 1.0
    while time.monotonic() < quiet_until:
        gc.collect()
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        now = rss()
        if least is None or now < least - (1 << 20):
            quiet_until = min(time.monotonic() + 1.0, started + 60.0)
        least = now if least is None else min(least, now)
        time.sleep(0.1)
    return least

def daily_bond(years):
    b = M.FixedRateBond("B", "2025-01-31", f"{2025 + years}-01-31", 1e6, 0.03, "EUR", rate_frequency="Annual",
                        payment_frequency="Daily")
    c = mk.context()
    c.initialize()
    t = M.Trade(b, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(0.004))
    r = c.evaluate(t, ["Value", "Sensitivities"])
    return bits([r.price] + r.sensitivities["value"].tolist())

def mid_size():
    # Some 36,500 coupons: a run well inside the working size.
    return daily_bond(100)
"""


def test_a_long_runs_tape_gives_its_memory_back_and_the_next_run_pays_only_its_own():
    # Sensitivities of some 475,000 daily coupons (a valuation that states some 460 MiB): the thread's tape grows
    # to hundreds of megabytes (the run's peak, 490 MiB above what was held before), which it used to keep for the
    # thread's life (419 MB more than before at 986,000 coupons, everything else freed).
    before, after, after_next, next_bits = child(RUNS, """
mid_size()
before = held()
daily_bond(1300)
after = held()
next_bits = mid_size()
print(json.dumps([before, after, held(), next_bits]))
""")
    assert after - before < 150 * MiB, (before, after)
    assert after_next - before < 150 * MiB, (before, after_next)
    assert next_bits == child(RUNS, "print(json.dumps(mid_size()))")


def test_an_xva_runs_workers_give_their_tapes_back():
    # 64 paths of a 5-year swap on daily dates over the pool's workers: each worker's tape grows to tens of
    # megabytes, which the pool's threads kept after the run (119 MB more than before, everything else freed);
    # they keep what one thread keeps between runs. Eight workers on any machine: what they keep grows with their
    # number, and on two cores two kept tapes would stay well under the bound.
    before, after = child(RUNS, """
M._xva_probe.hold_workers(8)
ctx.run_xva(X.config(16), [M.NettingSet("A", [X.trade()], X.csa())])
before = held()
trade = M.Trade(mk.swap(maturity="2030-01-31"), trade_date=mk.REFERENCE_DATE, side="LongReceive")
ctx.run_xva(X.config(64, frequency="Daily"), [M.NettingSet("A", [trade], X.csa())])
print(json.dumps([before, held()]))
""")
    assert after - before < 96 * MiB, ((after - before) / MiB)

