"""Threads the library starts beside an XVA run's workers, under an address-space limit and near it: a curve's
sensitivities at every day (swept on a thread of its own), work watched for Ctrl-C (a large LU factorisation on a
thread while the caller looks for a stop) and large temporaries freed on a thread of their own. Each call
completes to the bits it has without a limit, or is refused at once naming what it needs and the room; none ends
the process, and what its thread took is given back, so that the same call works again under the same limit.

Each row runs in a child process with the allocator as it comes (a new thread may reserve an arena of 64 MiB of
address space): the limit is set there after the inputs are built, and a process ended shows as a failure."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import marivel as M
import readme_market as mk
from interrupted_child import HANG
from test_memory_bounds import CHILD_LIMIT, LIMIT_NOT_ENFORCED, limit_enforced

TESTS = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20

PRELUDE = f"""
import json, mmap, os, resource, sys, time
sys.path.insert(0, {TESTS!r})
import pandas  # the results' tables: loaded before any limit is lowered, as its numerical library reserves memory
import marivel as M
import readme_market as mk

def threads():
    return len(os.listdir("/proc/self/task"))

{CHILD_LIMIT}
def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def outcome(call):
    # The value's exact bits, or the refusal's text, or what else was raised (its type first).
    try:
        return [float(v).hex() for v in call()]
    except M.MarivelError as e:
        return type(e).__name__ + ": " + e.message
    except Exception as e:
        return "unexpected " + type(e).__name__ + ": " + str(e)

def settled(before):
    # Threads freeing what a call left end on their own: given a few seconds on a busy machine.
    until = time.monotonic() + 10
    while threads() > before and time.monotonic() < until:
        time.sleep(0.01)
    return threads() - before

def credit_market():
    # A survival curve stripped from CDS quotes on a SOFR curve interpolated linearly in its factors: the strip
    # reads that curve at every day, each day's sensitivities to the curve's pillars swept on a thread of its own.
    sofr = {{f"DiscountFactor_USD_SOFR_{{t}}": v for t, v in (("1Y", 0.96), ("5Y", 0.83), ("10Y", 0.68))}}
    cds = [f"cds_ACME_USD_{{t}}" for t in ("1Y", "3Y", "5Y")]
    quotes = [{{"identifier": k, "mid": v}} for k, v in sofr.items()] + [{{"identifier": i, "mid": 0.01}} for i in cds]
    credit = M.CreditCurveConfiguration.from_dict_list([{{"market_index": {{"Credit": "ACME"}}, "currency": "USD",
                                                         "discount_index": "SOFR", "recovery": 0.4, "quotes": cds}}])
    sofr_curve = M.CurveConfiguration.from_dict({{"market_index": "SOFR", "quotes": list(sofr), "interpolator": "Linear"}})
    return M.PricingContext(M.QuoteStore.from_dict({{"reference_date": mk.REFERENCE_DATE, "quotes": quotes}}),
                            [sofr_curve], credit_curves=credit, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))

def credit_strip():
    ctx = credit_market()
    cds = M.Trade(M.CreditDefaultSwap("CDS", mk.REFERENCE_DATE, "2030-01-29", 0.01, "USD", {{"Credit": "ACME"}}, "SOFR"),
                  trade_date=mk.REFERENCE_DATE)
    def call():
        ctx.initialize()
        r = ctx.evaluate(cds, ["Value", "Sensitivities"])
        return [r.price] + r.sensitivities["value"].tolist()
    return call

def long_curve():
    # 300 monthly overnight-index swaps: each Newton step factorises a Jacobian of 300 rows, watched on a thread
    # of its own (done here when none starts).
    quotes = {{f"OIS_EUR_ESTR_{{k}}M": 0.03 + 1e-5 * k for k in range(1, 301)}}
    ctx = M.PricingContext(
        M.QuoteStore.from_dict({{"reference_date": mk.REFERENCE_DATE,
                                 "quotes": [{{"identifier": k, "mid": v}} for k, v in quotes.items()]}}),
        [M.CurveConfiguration("ESTR", list(quotes))], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    def call():
        ctx.initialize()
        return [ctx.curve("ESTR").discount_factor(d) for d in ("2031-07-15", "2049-12-31")]
    return call

def daily_bond():
    # Coupons of every day for 200 years: once valued, the leg of 73,000 cashflows is freed on a thread of its own.
    ctx = mk.context()
    ctx.initialize()
    bond = M.FixedRateBond("B", "2025-01-31", "2225-01-31", 1e6, 0.03, "EUR", rate_frequency="Annual",
                           payment_frequency="Daily")
    trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(0.004))
    return lambda: [ctx.evaluate(trade, ["Value"]).price]
"""

# (case, the inputs' maker, rooms in MiB, increasing: the limit lowered to each in turn)
ROWS = [
    ("a curve's sensitivities at every day", "credit_strip", [2, 4, 6, 7, 8, 10, 12, 16, 24, 32, 48, 64, 96]),
    ("an LU factorisation watched for Ctrl-C", "long_curve", [8, 9, 10, 11, 12, 13, 14, 16, 24, 48, 64, 96]),
    ("a leg freed on a thread of its own", "daily_bond", [180, 200, 220, 240]),
]

# MiB above the least room a first call completed in, from which the second call must complete too.
EDGE_MIB = 2

# A thread that cannot be had, or the call's own need, refused before the work: need and room named.
REFUSED = (r"needs (a thread of its own: )?about [\d.]+ [MG]iB, more than the [\d.]+ [MG]iB this process may use "
           r"\(the address-space limit\)")


def child(code):
    if not limit_enforced():
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_ARENA_MAX", "GLIBC_TUNABLES")}
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=HANG, env=env)
    if done.returncode == LIMIT_NOT_ENFORCED:
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def readme_swap():
    ctx = mk.context()
    ctx.initialize()
    return [float(ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)).price).hex()]


@pytest.mark.parametrize("case, maker, rooms", ROWS, ids=[r[0] for r in ROWS])
def test_under_a_limit_a_call_that_starts_a_thread_completes_or_is_refused_and_works_again(case, maker, rooms):
    # The rooms run from where the thread cannot be mapped to where it can, with its allocator arena or without:
    # a thread that started with too little left for its thread-local data ended the process ("cannot allocate
    # memory for thread-local data: ABORT"), one that started without an arena of its own failed its work ("out of
    # memory" where less room completed), and one that made an arena kept it. At each room the call is made twice
    # on inputs built before the limit, the first with all it holds gone before the second: the second finds the
    # room the first had.
    rows = child(f"""
        rows = []
        for room in {rooms}:
            calls = [{maker}(), {maker}()]
            before = threads()
            limit(room * 2 ** 20)
            # The first call's inputs and results are gone before the second is made.
            rows.append([room, outcome(calls.pop(0)), settled(before), outcome(calls.pop(0)), settled(before)])
            unlimit()
        clean = outcome({maker}())
        ctx = mk.context()
        ctx.initialize()
        after = [float(ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)).price).hex()]
        print(json.dumps([rows, clean, after]))
    """)
    out, clean, after = rows
    assert isinstance(clean, list), clean
    # The least room a first call completed in: the call's need, give or take how its memory lay.
    least = min((room for room, first, *_ in out if isinstance(first, list)), default=None)
    assert least is not None, out
    completed = 0
    for room, first, first_threads, second, second_threads in out:
        for result in (first, second):
            if isinstance(result, list):
                assert result == clean, (room, result, clean)
            else:
                assert re.search(REFUSED, result), (room, result)
        # What the first completed the second completes: nothing it left took the room. Not at the edge: within a
        # MiB or two of the need a few pages the process maps after the first call decide, and beside two busy
        # loops the second call at 7 MiB (exactly the sweep thread's need) was refused. A thread's stack kept
        # (6 MiB with the room it starts in) or an allocator arena (64 MiB) takes more than that margin.
        if room >= least + EDGE_MIB:
            assert isinstance(second, list) or not isinstance(first, list), (room, first, second)
        assert first_threads == second_threads == 0, (room, first_threads, second_threads)
        completed += isinstance(first, list)
    assert completed >= 2, out
    # The process goes on as a fresh one would.
    assert after == readme_swap()


def test_a_large_read_freed_on_the_release_thread_leaves_the_room_it_found():
    # A read of 70,000 quotes hands its normalised input to the release thread, a Python thread of the library's.
    # Under an address-space limit that thread reserved an allocator arena of 64 MiB for the rest of the process,
    # and the 200-year daily bond, which values under that limit in a fresh process, was then refused. Now the
    # thread shares the arenas there are, and the bond values to its bits without a limit.
    value, clean = child("""
        quotes = {"reference_date": mk.REFERENCE_DATE,
                  "quotes": [{"identifier": f"OIS_EUR_ESTR_{k}D", "mid": 0.03} for k in range(1, 70001)]}
        bond = daily_bond()
        before = threads()
        limit(240 * 2 ** 20)
        M.QuoteStore.from_dict(quotes)
        settled(before)
        value = outcome(bond)
        unlimit()
        print(json.dumps([value, outcome(daily_bond())]))
    """)
    assert isinstance(clean, list), clean
    assert value == clean, value
