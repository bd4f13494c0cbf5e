"""A store kept while valuations come and go pins none of their memory, nor they its: a fixing or quote store's
nodes lie in pages of the store's own, a computation's temporaries in chunks of theirs. A service that adds each
day's fixing to a store and values (a store read and dropped, an XVA run, a lattice or Fourier valuation) holds the
same memory after a thousand rounds as after the first few; a valuation with sensitivities gives back what it took,
whatever was made while it ran or while its result lived. And a child forked while the library's workers take
and give back such pages (a signal handler forking during an XVA run or a lattice valuation) finds their lock free:
it builds stores and values as any process would. Each case runs in a child process of its own."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from interrupted_child import HANG

TESTS = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20

PRELUDE = f"""
import datetime, gc, json, os, resource, signal, sys, time
sys.path.insert(0, {TESTS!r})
import marivel as M
import readme_market as mk
import test_xva as X
from emulation import memory

def rss():
    return memory()[1]

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

BASE = datetime.date(2000, 1, 3)
def day(k):
    return (BASE + datetime.timedelta(days=k)).isoformat()

HW = {{"HullWhite": {{"alpha": 0.03, "parameter_source": {{"Fixed": {{"sigma": 0.01}}}}}}}}

def lattice_callable(engine="TreeBased", grids=None, floater=False):
    grids = grids or {{"time_grid": {{"steps_per_year": 24}}}}
    cfg = M.PricerConfiguration.from_dict({{"instrument_type": "SteppedCouponBond", "pricer": {{engine: grids}},
                                           "models": [{{"market_index": "ESTR", "model": HW}}]}})
    if floater:
        # Callable any day over ten years: the model fixes its coupons.
        bond = M.SteppedCouponBond("FRN", "2025-01-31", "2035-01-31", 1e6, "EUR",
                                   [{{"Floating": {{"index": "EURIBOR6m", "spread": 0.0}}}}], [1.0],
                                   [M.CallScheduleEntry.window("2025-03-03", "2034-12-29", 100.0)],
                                   payment_frequency="Semiannual")
        anchor = M.BondPricingAnchor.OAS(0.0)
    else:
        bond = M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.035)], [1.0],
                                   [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 100.0)])
        anchor = M.BondPricingAnchor.OAS(0.001)
    ctx = mk.context(pricer_configurations=[cfg])
    ctx.initialize()
    return ctx, lambda: M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor)
"""


def child(program, env=None):
    code = PRELUDE + textwrap.dedent(program)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=HANG,
                          env={**os.environ, "MALLOC_ARENA_MAX": "1", **(env or {})})
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# Each loop: a long-lived store gains one fixing a round, and a round's work comes and goes. What the process holds
# is read after the first rounds (the first of each kind of work maps what the next reuse) and at the end; a round's
# own need is what the first round raised the process's peak by.
LOOP = """
store = M.FixingStore()
def loop(rounds, work):
    before = peak()
    work(0)
    need = max(peak() - before, 1 << 20)
    settled = None
    for k in range(rounds):
        store.add("EURIBOR6m", day(k), 0.01 + 1e-6 * k)
        work(k)
        if k == 9:
            gc.collect()
            settled = rss()
    gc.collect()
    assert store.fixing("EURIBOR6m", day(rounds - 1)) == 0.01 + 1e-6 * (rounds - 1)
    print(json.dumps([settled, rss(), need]))
"""

ROUNDS = {
    # Before, each read's store shared chunks with the long-lived store's newest node: 24 -> 527 MiB over 1,000.
    "a store read and dropped": """
        values = {"values": {"ESTR": {day(k): 0.01 for k in range(5_000)}}}
        def work(k):
            s = M.FixingStore.from_dict(values)
            assert s.fixing("ESTR", day(4_999)) == 0.01
        loop(1_000, work)
    """,
    # A run's path values and the store's newest node shared a chunk: some 1 MiB a round.
    "an XVA run": """
        ctx = mk.context()
        ctx.initialize()
        sets = [M.NettingSet("A", [X.trade()], X.csa())]
        def work(k):
            ctx.run_xva(X.config(2_000), sets)
        loop(100, work)
    """,
    # A lattice's steps and the store's newest node shared a chunk: 26 -> 226 MiB over 200.
    "a lattice valuation": """
        ctx, trade = lattice_callable()
        def work(k):
            ctx.evaluate(trade(), ["Value"])
        loop(200, work)
    """,
}


@pytest.mark.parametrize("work", list(ROUNDS))
def test_a_store_growing_between_valuations_holds_the_memory_it_held_after_the_first_rounds(work):
    settled, end, need = child(LOOP + textwrap.dedent(ROUNDS[work]))
    # A store of a few hundred fixings takes a few pages; anything pinned a round grows with the rounds.
    assert end - settled < 2 * need + 4 * MiB, (
        f"{work}: held {settled / MiB:.1f} MiB after 10 rounds and {end / MiB:.1f} MiB at the end "
        f"(a round needs {need / MiB:.1f} MiB)")


# A 10-year floater's callable valued with its sensitivities five times, small strings made and kept each round.
# What the process holds resident and maps after each round, its result dropped, against what it held before the
# first (the context's curves and model built by a plain valuation).
SENSITIVITY_ROUNDS = """
import threading
import pandas  # the sensitivities' table: imported before, it maps hundreds of MiB of its own
statm = memory  # what the process maps and holds resident

kept = []
def strings(n):
    kept.append([str(j) * 3 for j in range(n)])
    return n

def on_fourier_grid():
    # Callable any day: a step of the grid a day.
    return lattice_callable("BackwardFourierEvolution",
                            {"time_grid": {"steps_per_year": 12}, "fourier_grid": {"points": 256}}, floater=True)

def on_lattice():
    # Called once a year inside a coupon period, the coupon held over the call, on 256 steps a year.
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond",
                                           "pricer": {"TreeBased": {"time_grid": {"steps_per_year": 256}}},
                                           "models": [{"market_index": "ESTR", "model": HW}]})
    bond = M.SteppedCouponBond("FRN", "2025-01-31", "2035-01-31", 1e6, "EUR",
                               [{"Floating": {"index": "EURIBOR6m", "spread": 0.0}}], [1.0],
                               [M.CallScheduleEntry(f"{y}-04-29", 100.0) for y in range(2025, 2035)],
                               payment_frequency="Semiannual")
    ctx = mk.context(pricer_configurations=[cfg])
    ctx.initialize()
    return ctx, lambda: M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.OAS(0.0))

def rounds(product, during):
    ctx, trade = product()
    ctx.evaluate(trade(), ["Value"])
    gc.collect()
    start = statm()
    held, made, prices = [], [], set()
    for _ in range(5):
        r = ctx.evaluate(trade(), ["Value", "Sensitivities"])
        assert len(r.sensitivities) > 0
        prices.add(r.price.hex())
        made.append(during() if during else strings(50_000))
        del r
        gc.collect()
        held.append([now - then for now, then in zip(statm(), start)])
    assert len(prices) == 1, prices
    return held, made

def thread_of_its_own(product):
    out = []
    worker = threading.Thread(target=lambda: out.append(rounds(product, None)))
    worker.start()
    worker.join()
    print(json.dumps(out[0]))

def strings_by_a_signal_handler(product):
    counted = [0]
    def handler(signum, frame):
        counted[0] += strings(200)
    signal.signal(signal.SIGALRM, handler)
    def during():
        made, counted[0] = counted[0], 0
        return made
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    held, made = rounds(product, during)
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    print(json.dumps([held, made]))
"""
# (the child's last line, its allocator's bound on arenas). Before, each kept what its sensitivities' sweep had
# made: the held coupons' amounts and state prices on either engine, on the Fourier grid also what the plain
# evolution kept of each step; on the lattice its nodes' discounts.
SENSITIVITY_HOW = {
    # The valuation's thread allocates from an arena of its own (one of up to eight), apart from the first thread's
    # heap: what the sweep had freed stayed there, resident, some 50 MiB.
    "Fourier grid, on a thread of its own, the strings made while each result lives": (
        "thread_of_its_own(on_fourier_grid)", "8"),
    # A signal handler makes strings every 10 ms while the valuation runs: some lay in the heap above what the
    # sweep freed, and the heap kept all below them mapped, some 35 MiB, and resident from the second round on.
    "Fourier grid, a signal handler making the strings while each valuation runs": (
        "strings_by_a_signal_handler(on_fourier_grid)", "1"),
    # The same on the lattice: some 60 MiB mapped.
    "lattice, a signal handler making the strings while each valuation runs": (
        "strings_by_a_signal_handler(on_lattice)", "1"),
}


@pytest.mark.parametrize("how", list(SENSITIVITY_HOW))
def test_a_valuation_with_sensitivities_gives_back_what_it_took_whatever_was_made_while_it_lived(how):
    last, arenas = SENSITIVITY_HOW[how]
    held, made = child(SENSITIVITY_ROUNDS + last, env={"MALLOC_ARENA_MAX": arenas})
    assert all(n > 0 for n in made), made
    # The strings take under 80 bytes each (some 4 MiB for 50,000).
    for k, (mapped, resident) in enumerate(held):
        bound = 16 * MiB + 160 * sum(made[: k + 1])
        assert resident < bound and mapped < bound, (
            f"{how}: after round {k + 1} the process holds {resident / MiB:.1f} MiB more and maps "
            f"{mapped / MiB:.1f} MiB more than before the first ({sum(made[: k + 1]):,} strings made)")


def test_a_store_copied_by_add_keeps_its_fixings_and_the_dropped_copy_gives_its_pages_back():
    # A store shared with a context is copied by add(): the copy (the store's new content) lies in pages of its own,
    # and the content the context held goes back with the context, whatever was made meanwhile.
    read, grown, given = child("""
        n = 200_000
        store = M.FixingStore.from_dict({"values": {"ESTR": {day(k): 0.01 + 1e-7 * k for k in range(n)}}})
        ctx = mk.context(fixings=store)
        gc.collect()
        at = rss()
        store.add("EURIBOR6m", day(0), 0.03)   # shared with the context: copied first
        grown = rss() - at
        kept = [str(j) * 3 for j in range(50_000)]
        at = rss()
        del ctx
        gc.collect()
        given = at - rss()
        read = [store.fixing("ESTR", day(k)) for k in (0, 123_456, n - 1)] + [store.fixing("EURIBOR6m", day(0))]
        print(json.dumps([read, grown, given]))
    """)
    assert read == [0.01, 0.01 + 1e-7 * 123_456, 0.01 + 1e-7 * 199_999, 0.03]
    # The copy took about what the store holds; the context's content, as much, goes back.
    assert grown > 4 * MiB
    assert given > 0.8 * grown, f"{given / MiB:.1f} MiB given back of the {grown / MiB:.1f} MiB a copy takes"


# A SIGALRM handler forks while the library works; the grandchild builds stores and values, under an alarm of its
# own whose default action ends it should it hang. The forking process reaps them as it goes (never more than a few
# alive at once) and counts those that ended by the alarm.
FORKS = """
import marivel as M
store_values = {"values": {"ESTR": {day(k): 0.01 for k in range(2_000)}}}
quotes = {"reference_date": mk.REFERENCE_DATE,
          "quotes": [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()]}
lattice_ctx, lattice_trade = lattice_callable()
expected = [lattice_ctx.evaluate(lattice_trade(), ["Value"]).price.hex(),
            lattice_ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)).price.hex()]

def grandchild(k):
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    signal.alarm(60)
    s = M.FixingStore()
    for d in range(200):
        s.add("EURIBOR6m", day(d), 0.01 + d * 1e-6)
    assert s.fixing("EURIBOR6m", day(199)) == 0.01 + 199e-6
    M.FixingStore.from_dict(store_values)
    q = M.QuoteStore.from_dict(quotes)
    assert len(q) == len(mk.ESTR_QUOTES)
    if k % 8 == 0:
        got = [lattice_ctx.evaluate(lattice_trade(), ["Value"]).price.hex(),
               lattice_ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)).price.hex()]
        if got != expected:
            os._exit(3)
    os._exit(0)

alive, outcomes = set(), []
def reap(block):
    for pid in list(alive):
        done, status = os.waitpid(pid, 0 if block else os.WNOHANG)
        if done:
            alive.discard(pid)
            outcomes.append("hung" if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM else
                            os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status))

parent, busy = os.getpid(), False
def on_alarm(signum, frame):
    # Not again within itself, and never in a grandchild (one pending as it was forked).
    global busy
    if busy or os.getpid() != parent:
        return
    busy = True
    try:
        reap(False)
        if len(alive) >= 4 or len(outcomes) + len(alive) >= cap:
            return
        pid = os.fork()
        if pid == 0:
            try:
                grandchild(len(outcomes) + len(alive))
            finally:
                os._exit(4)
        alive.add(pid)
    finally:
        busy = False

signal.signal(signal.SIGALRM, on_alarm)
def forking(work, forks):
    global cap
    cap = len(outcomes) + len(alive) + forks
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    while len(outcomes) + len(alive) < cap:
        work()
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    reap(True)
"""


def test_children_forked_by_a_signal_handler_during_xva_runs_and_lattice_valuations_build_stores_and_value():
    # Before, 14 of 128 children forked during XVA runs hung for ever on the pages' lock (taken by a worker as the
    # fork came), and 6 of 33 during a lattice valuation.
    outcomes = child(FORKS + textwrap.dedent("""
        ctx = mk.context()
        ctx.initialize()
        sets = [M.NettingSet(f"N{k}", [X.trade()], X.csa()) for k in range(70)]
        forking(lambda: ctx.run_xva(X.config(4_000), sets), 200)
        floater_ctx, floater = lattice_callable(grids={"time_grid": {"steps_per_year": 48}}, floater=True)
        forking(lambda: floater_ctx.evaluate(floater(), ["Value", "Sensitivities"]), 40)
        print(json.dumps(outcomes))
    """))
    assert len(outcomes) == 240
    assert outcomes.count("hung") == 0, f"{outcomes.count('hung')} of {len(outcomes)} children hung"
    assert all(o == 0 for o in outcomes), outcomes
