"""No input takes the process down: too-large inputs end in a clear error naming the input and the limit, with the
interpreter usable afterwards; long runs stop promptly on Ctrl-C (the aim: a tenth of a second); repeated small calls hold their
memory.

A case that lowers a limit or runs for seconds runs in a child process of its own: the limit stays there, and a
crash shows as a test failure rather than ending the suite."""
import functools
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest

import marivel as M
import readme_market as mk
from emulation import cpu_bound
from interrupted_child import HANG, assert_prompt, cpu_now, late_since
from test_evaluate_script import script

TESTS = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20


def structures(needs):
    """The needs kept, but for the schedules, time grids and XVA set-ups every valuation or run states, small beside
    its structures."""
    return [n for n in needs if not n[0].startswith(("a schedule of", "the time grid of", "setting up the XVA run"))]


# A child's exit status when the address-space limit it lowered is not enforced (as under a user-mode emulator,
# which accepts the limit and ignores it): the case is skipped, since it would test nothing.
LIMIT_NOT_ENFORCED = 77

# What every child starts with: the README market and the helpers of the script and XVA tests, a context `ctx`
# that has run a small XVA (so the worker pool exists before any limit is lowered), and:
#   limit(room)  lowers the address-space limit to what the process maps now plus `room` bytes;
#   rss()        the bytes the process holds resident;
#   bits(xs)     floats as their exact hexadecimal texts.
PRELUDE = f"""
import json, os, resource, signal, sys, time
LIMIT_NOT_ENFORCED = {LIMIT_NOT_ENFORCED}
sys.path.insert(0, {TESTS!r})
import pandas  # the results' tables: loaded before any limit is lowered, as its numerical libraries reserve memory
import marivel as M
import readme_market as mk
from test_evaluate_script import script
import test_xva as X
from emulation import memory

def limit(room):
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
    if not limit_took():
        # Ends at once: a thread the case started, waiting for its cue, would hold up an ordinary exit for ever.
        sys.stdout.flush()
        os._exit(LIMIT_NOT_ENFORCED)

def limit_took():
    # Some emulators accept the limit and ignore it: a mapping just past it (nothing touched) must fail.
    import mmap
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    past = max(resource.getrlimit(resource.RLIMIT_AS)[0] - mapped, 0) + 64 * 2 ** 20
    try:
        mmap.mmap(-1, past, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0)).close()
    except (OSError, MemoryError):
        return True
    return False

def rss():
    return memory()[1]

def bits(xs):
    return [float(x).hex() for x in xs]

ctx = mk.context()
ctx.initialize()
ctx.run_xva(X.config(8), [M.NettingSet("A", [X.trade()], X.csa())])
""" + """
# Builds of each kind: configured simulations, callable bonds, curves from one more quote.
HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}

def simulated(n_paths):
    sim = M.SimulationConfiguration.from_dict({"market_index": "ESTR", "horizon": "5Y", "n_paths": n_paths,
                                               "model": HW})
    return mk.context(simulations=[sim])

def callable_bond(engine, grids, years=5, alpha=0.03, anchor=None):
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {engine: grids},
                                           "models": [{"market_index": "ESTR", "model": model}]})
    calls = [M.CallScheduleEntry.window("2027-01-31", f"{2024 + years}-01-31", 100.0)]
    bond = M.SteppedCouponBond("SCB", "2025-01-31", f"{2025 + years}-01-31", 1_000_000.0, "EUR",
                               [M.FixedRateCoupon(0.035)], [1.0], calls)
    trade = M.Trade(bond, trade_date=mk.REFERENCE_DATE,
                    pricing_anchor=anchor or M.BondPricingAnchor.clean_price(99.0))
    return mk.context(pricer_configurations=[cfg]), trade

def callable_floater(points, steps=48, calls=None):
    # A EURIBOR floater callable any day 2026-2029 (or on the given calls): the model fixes its coupons, some held
    # over a call.
    grids = {"time_grid": {"steps_per_year": steps}, "fourier_grid": {"points": points}}
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond",
                                           "pricer": {"BackwardFourierEvolution": grids},
                                           "models": [{"market_index": "ESTR", "model": HW}]})
    calls = calls or [M.CallScheduleEntry.window("2026-01-31", "2029-01-31", 100.0)]
    bond = M.SteppedCouponBond("FRN", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR",
                               [{"Floating": {"index": "EURIBOR6m", "spread": 0.0}}], [1.0], calls,
                               payment_frequency="Semiannual")
    return mk.context(pricer_configurations=[cfg]), M.Trade(bond, trade_date=mk.REFERENCE_DATE,
                                                            pricing_anchor=M.BondPricingAnchor.OAS(0.0))

# Calls on a few days inside coupon periods: each a step of its own, the grid's steps stay few.
FEW_CALLS = [M.CallScheduleEntry(d, 100.0) for d in ("2026-04-30", "2027-04-30", "2028-04-28")]

def curve_with(identifier, index):
    quotes = [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()] + [{"identifier": identifier, "mid": 0.03}]
    store = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes})
    curves = ([M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES) + [identifier])] if index == "ESTR" else
              [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)), M.CurveConfiguration(index, [identifier])])
    return M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def curve_of(index, identifiers):
    # EURIBOR 6M is discounted on the README's ESTR curve; ESTR stands alone.
    quotes = [{"identifier": i, "mid": 0.025 + 1e-6 * k} for k, i in enumerate(identifiers)]
    curves = [M.CurveConfiguration(index, identifiers)]
    if index != "ESTR":
        quotes += [{"identifier": k, "mid": v} for k, v in mk.ESTR_QUOTES.items()]
        curves.insert(0, M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)))
    store = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes})
    return M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def credit_of(n_quotes):
    sofr = {f"DiscountFactor_USD_SOFR_{t}": v for t, v in (("1Y", 0.96), ("5Y", 0.83), ("10Y", 0.68))}
    cds = [f"cds_ACME_USD_{m}M" for m in range(1, n_quotes + 1)]
    quotes = [{"identifier": k, "mid": v} for k, v in sofr.items()] + [{"identifier": i, "mid": 0.01} for i in cds]
    credit = M.CreditCurveConfiguration.from_dict_list([{"market_index": {"Credit": "ACME"}, "currency": "USD",
                                                         "discount_index": "SOFR", "recovery": 0.4, "quotes": cds}])
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": quotes}),
                            [M.CurveConfiguration("SOFR", list(sofr))], credit_curves=credit,
                            csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))

# The next call of the same kind of work, small.
def next_simulation():
    c = simulated(64)
    c.initialize()
    return c.simulation("ESTR").paths().values.ravel().tolist()

def next_bond():
    c, trade = callable_bond("BackwardFourierEvolution", {"fourier_grid": {"points": 1024}})
    with c:
        result = c.evaluate(trade, ["Value", "OAS", "Sensitivities"])
    return [result.price, result.oas, result.sensitivities.to_dict()]

def next_curve():
    c = mk.context()
    c.initialize()
    return [c.curve(i).discount_factor("2031-07-15") for i in ("ESTR", "EURIBOR6m")]
"""

# A small script and a small XVA run: after a failure their figures must be a clean process's, to the bit. (A
# with-block left by the failure has emptied the context: initialize() builds it again.)
AFTER = """
ctx.initialize()
_small = ctx.evaluate_script(script(), 64, 3)
_xva = ctx.run_xva(X.config(16), [M.NettingSet("A", [X.trade()], X.csa())])
after = bits([_small[k] for k in sorted(_small)] + list(_xva.xva_values.value) + list(_xva.sensitivities.value))
"""


def program(*parts):
    """The prelude and `parts` as one program; a part starting on a new line (a triple-quoted block) is
    dedented."""
    return "\n".join([PRELUDE] + [textwrap.dedent(p).strip("\n") if p.startswith("\n") else p for p in parts])


def indented(code):
    return textwrap.indent(textwrap.dedent(code).strip("\n"), "    ")


LIMIT_PROBE = f"""
import mmap, os, resource
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + 256 * 2 ** 20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    mmap.mmap(-1, 512 * 2 ** 20, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0)).close()
except (OSError, MemoryError):
    os._exit(0)
os._exit({LIMIT_NOT_ENFORCED})
"""


@functools.lru_cache(maxsize=None)
def limit_enforced():
    """Whether a lowered address-space limit holds for this interpreter: asked once of a bare child, so that a
    case whose child lowers the limit is skipped at once where it does not (under a user-mode emulator a child
    takes a minute to reach its limit(), only to find it ignored)."""
    return subprocess.run([sys.executable, "-c", LIMIT_PROBE], timeout=HANG).returncode != LIMIT_NOT_ENFORCED


def child(*parts, timeout=HANG):
    """Runs the program in a new interpreter and returns the JSON it printed last."""
    if any("limit(" in p for p in parts) and not limit_enforced():
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here (a mapping past the lowered limit "
                    "succeeded, as under a user-mode emulator): the limit cannot be tested")
    # One malloc arena: each worker thread that meets contention would otherwise reserve an arena of 64 MiB of
    # address space, as many as scheduling happens to give (seen: 64 to 396 MiB after one small XVA run), which
    # eats the room a case is given and makes the next call fail where a quieter machine passes.
    env = {**os.environ, "MALLOC_ARENA_MAX": "1"}
    done = subprocess.run([sys.executable, "-c", program(*parts)], capture_output=True, text=True, timeout=timeout,
                          env=env)
    if done.returncode == LIMIT_NOT_ENFORCED:
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here (a mapping past the lowered limit "
                    "succeeded, as under a user-mode emulator): the limit cannot be tested")
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def clean_after():
    return child(AFTER, "print(json.dumps(after))")


@functools.lru_cache(maxsize=None)
def clean_next(expression):
    """What `expression` (the next call of a case's own kind) gives in a process that met nothing large."""
    return child(f"print(json.dumps({expression}))")


# ---- too-large inputs ------------------------------------------------------------------------------------------

@dataclass(frozen=True)
class TooLarge:
    """One too-large input. The child runs `setup`, lowers its address-space limit to what it maps plus `room`
    bytes, then runs `call` (which may size its input from ROOM, the room in bytes). The call must raise `error`
    with `code`, its message matching every pattern of `names` (the input, the limit); a small script and XVA run
    afterwards, still under the limit, must give a clean process's bits, and so must `after`, the next call of
    the case's own kind."""
    id: str
    call: str
    names: tuple
    setup: str = ""
    room: int = 256 * MiB
    error: str = "MarivelValueError"
    code: str = "invalid_value"
    after: str = "None"


def builds(id, setup, call, after, texts):
    """A build that cannot fit (simulations, callable-bond grids, schedules from quotes), named by plain texts."""
    return TooLarge(id, call=call, setup=setup, after=after, room=768 * MiB,
                    names=tuple(re.escape(t) for t in texts) + (r"more than the [\d.]+ [MG]iB", UNDER_THE_LIMIT))


ON_ONE_PATH = "evaluating script event 0 dated 2025-01-29: "
UNDER_THE_LIMIT = r"this process may (still )?use \(the address-space limit\)"

TOO_LARGE = [
    # A loop on one path building arrays without end (its operations are not recorded: nothing reads them).
    TooLarge("script path arrays in a with-block",
             call="""
                 loop = "for i in range(0, 1000000) { b.append(range(0, 100000)); }"
                 with ctx:
                     ctx.evaluate_script(script(events=[{"date": mk.REFERENCE_DATE, "code": loop}]), 1)
             """,
             names=(ON_ONE_PATH + r"Invalid value error: one path of the script holds [\d.]+ [MG]iB "
                                  r"\(\d+ recorded operations, [\d.]+ [MG]iB of arrays\)", UNDER_THE_LIMIT)),
    # Exposure cubes of twice the room: monthly dates over the swap's ten years.
    TooLarge("xva exposure cubes",
             call="""
                 n = 2 * ROOM // (121 * 8)
                 ctx.run_xva(X.config(n, frequency="Monthly"), [M.NettingSet("A", [X.trade()], X.csa())])
             """,
             names=(r"Invalid value error: n_paths \d+ over 12\d exposure dates for 1 netting set needs about "
                    r"[\d.]+ [MG]iB, more than the [\d.]+ [MG]iB", UNDER_THE_LIMIT)),
    # Whatever allocation still fails under a call is the library's out-of-memory error, not an unexpected one.
    TooLarge("an allocation failing under a call", call="M._testing.allocate(4 * ROOM)", room=768 * MiB,
             names=(r"Invalid value error: the computation: out of memory",)),
    # Configured simulations: paths x dates, as Duals.
    builds("simulation of 2**63 paths", "big = simulated(2 ** 63)", "big.initialize()", "next_simulation()",
           ["Simulation for ESTR: n_paths 9223372036854775808 over 60 dates needs about"]),
    builds("simulation of a million paths", "big = simulated(1_000_000)", "big.initialize()", "next_simulation()",
           ["building Monte Carlo simulations", "Simulation for ESTR: n_paths 1000000 over 60 dates"]),
    builds("simulation built on demand", "big = simulated(1_000_000)", "big.__enter__(); big.simulation('ESTR')",
           "next_simulation()", ["PricingContext.simulation", "n_paths 1000000 over 60 dates"]),
    # Callable bonds: the Fourier grid's points x steps, the lattice's nodes, the time grid's steps.
    builds("Fourier OAS on 65536 points over 30 years",
           'big, trade = callable_bond("BackwardFourierEvolution", {"fourier_grid": {"points": 65536}}, 30)',
           'big.__enter__(); big.evaluate(trade, ["Value", "OAS"])', "next_bond()",
           ["PricingContext.evaluate", "the Fourier grid of 65536 points over 10006 time steps needs about"]),
    # A note whose capped coupons the model fixes puts every node of many more steps on the tape (its value
    # alone is the plain valuation's, which fits).
    builds("Fourier grid of a capped note's coupons",
           'cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": '
           '{"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 1024}}}, '
           '"models": [{"market_index": "ESTR", "model": HW}]})\n'
           'big = mk.context(pricer_configurations=[cfg])\n'
           'trade = M.Trade(M.SteppedCouponBond("FRN", "2025-01-31", "2055-01-31", 1e6, "EUR", [{"Floating": '
           '{"index": "EURIBOR6m", "spread": 0.0, "cap": 0.028}}], [1.0], None, payment_frequency="Semiannual"), '
           'trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(0.0))',
           'big.__enter__(); big.evaluate(trade, ["Value", "Sensitivities"])', "next_bond()",
           ["PricingContext.evaluate", "the Fourier grid of 1024 points over 722 time steps needs about"]),
    builds("Fourier grid of 2**20 points",
           'big, trade = callable_bond("BackwardFourierEvolution", {"fourier_grid": {"points": 2 ** 20}})',
           'big.__enter__(); big.evaluate(trade, ["Value", "OAS"])', "next_bond()",
           ["the Fourier grid of 1048576 points over 876 time steps needs about"]),
    # A callable floater's sensitivities record a step of its grid at a time, which at 65536 points over the
    # window's days is some 1.1 GiB: refused before it starts, and later valuations work.
    TooLarge("Fourier sensitivities of a callable floater", setup='big, trade = callable_floater(2 ** 16, steps=2)',
             call='big.__enter__(); big.evaluate(trade, ["Value", "Sensitivities"])', after="next_bond()",
             room=256 * MiB,
             names=(re.escape("PricingContext.evaluate: trade FRN: Invalid value error: the Fourier grid of 65536 "
                              "points over 1101 time steps needs about"), r"more than the [\d.]+ [MG]iB", UNDER_THE_LIMIT)),
    builds("lattice of 20032 steps under weak mean reversion",
           'big, trade = callable_bond("TreeBased", {"time_grid": {"steps_per_year": 4000, "max_steps": 10 ** 6}},'
           ' alpha=0.001)',
           'big.__enter__(); big.evaluate(trade, ["Value", "OAS"])', "next_bond()",
           ["the Hull-White lattice of", "nodes over 20032 time steps needs about"]),
    builds("time grid of 5 million steps",
           'big, trade = callable_bond("TreeBased", {"time_grid": {"steps_per_year": 10 ** 6,'
           ' "max_steps": 10 ** 9}})',
           'big.__enter__(); big.evaluate(trade, ["Value"])', "next_bond()",
           ["the time grid of 5008220 steps (steps_per_year 1000000, max_steps 1000000000) needs about"]),
    # Quote identifiers: a schedule's periods before any is generated, named through the quote.
    builds("swap quote of 200000 years of days",
           'big = curve_with("swap_EUR_EURIBOR6m_200000Y_Daily_Daily", "EURIBOR6m")', "big.initialize()",
           "next_curve()",
           ["building calibration instrument 'swap_EUR_EURIBOR6m_200000Y_Daily_Daily' for curve EURIBOR6m",
            "a schedule of about 73048504 periods from 2025-01-31 to +202025-01-31 every 1D needs about"]),
    builds("OIS quote of 200000 years of days", 'big = curve_with("OIS_EUR_ESTR_200000Y_Daily_Daily", "ESTR")',
           "big.initialize()", "next_curve()",
           ["building calibration instrument 'OIS_EUR_ESTR_200000Y_Daily_Daily' for curve ESTR",
            "a schedule of about 73048504 periods"]),
    # Curves: the solve's matrices over the pillars, the plan of the cashflows it reprices, a credit strip's
    # sensitivities; each named with its curve and what makes it large.
    builds("Jacobian over 4500 pillars", 'big = curve_of("ESTR", [f"OIS_EUR_ESTR_{k}W" for k in range(1, 4501)])',
           "big.initialize()", "next_curve()",
           ["bootstrapping discount curves",
            "the Jacobian of curve ESTR over its 4500 calibration instruments needs about"]),
    builds("residual plan of 90 daily swaps",
           'big = curve_of("EURIBOR6m", [f"swap_EUR_EURIBOR6m_{y}Y_Daily_Daily" for y in range(10, 100)])',
           "big.initialize()", "next_curve()",
           ["the residual plan of curve EURIBOR6m over 2511954 cashflows, 50702 of them in "
            "'swap_EUR_EURIBOR6m_99Y_Daily_Daily' needs about"]),
    builds("credit strip of 4000 CDS quotes", "big = credit_of(4000)", "big.initialize()", "next_curve()",
           ["bootstrapping credit curves",
            "the sensitivity matrix of credit curve CREDIT:ACME to its 4000 CDS quotes needs about"]),
    # Quotes read from a dict: their count and identifiers' length are known before any is read.
    TooLarge("quote store of 300000 quotes",
             setup='many = {"reference_date": mk.REFERENCE_DATE, "quotes": [{"identifier": '
                   'f"DiscountFactor_EUR_ESTR_{k}D", "mid": 0.99} for k in range(1, 300001)]}',
             call="M.QuoteStore.from_dict(many)", after="next_curve()",
             names=(re.escape("QuoteStore.from_dict: Invalid value error: a quote store of 300000 quotes needs about"),
                    r"more than the [\d.]+ [MG]iB", UNDER_THE_LIMIT)),
    # Each swap's schedule fits alone, the 120 of them do not: the schedule that no longer leaves as much again is
    # refused before its dates are made, naming the quote being built (before, the allocation that failed did).
    TooLarge("instruments that do not fit together",
             setup='big = curve_of("EURIBOR6m", [f"swap_EUR_EURIBOR6m_{y}Y_Daily_Daily" for y in range(10, 130)])',
             call="big.initialize()", after="next_curve()", room=768 * MiB,
             names=(re.escape("bootstrapping discount curves: building calibration instrument 'swap_EUR_EURIBOR6m_"),
                    r"for curve EURIBOR6m: Invalid value error: a schedule of about \d+ periods from 2025-01-31 to \d{4}-01-31 every 1D needs about \d+ MiB, "
                    r"more than the \d+ MiB this process may use \(the address-space limit\)")),
]


@pytest.mark.parametrize("case", TOO_LARGE, ids=lambda c: c.id)
def test_too_large_input_ends_in_its_clear_error_and_the_interpreter_goes_on(case, clean_after):
    out = child(case.setup,
                f"ROOM = {case.room}",
                "limit(ROOM)",
                "failure = None",
                "try:",
                indented(case.call),
                "except M.MarivelError as e:",
                '    failure = {"type": type(e).__name__, "code": e.code, "message": str(e)}',
                AFTER,
                f"next_call = {case.after}",
                'print(json.dumps({"failure": failure, "after": after, "next": next_call}))')
    failure = out["failure"]
    assert failure is not None, "the call did not fail"
    assert (failure["type"], failure["code"]) == (case.error, case.code), failure["message"]
    for pattern in case.names:
        assert re.search(pattern, failure["message"]), (pattern, failure["message"])
    assert out["after"] == clean_after
    assert out["next"] == clean_next(case.after)


NESTED = "s = 0; for i in range(0, 1000000) { for j in range(0, 1000000) { s = s + 1; } }"
PEAK = """
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
"""


def test_the_reported_loop_runs_on_in_a_with_block_under_a_lowered_limit():
    # Every operation of this loop used to be kept until the path ended (2.97 GB in 12 s): under this limit it
    # failed within a second. Now it runs on in what its two ranges take until a signal stops it.
    out = child(PEAK, f"""
        limit(256 * 2 ** 20)
        def stop(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        with ctx:
            before = peak()
            signal.setitimer(signal.ITIMER_REAL, 2.0)
            try:
                ctx.evaluate_script(script(events=[{{"date": mk.REFERENCE_DATE, "code": {NESTED!r}}}]), 1)
            except KeyboardInterrupt:
                print(json.dumps(peak() - before))
    """)
    assert out < 128 * MiB


def test_a_long_legitimate_loop_gives_its_exact_value_in_and_outside_a_with_block():
    # About a million operations on one path, each step exact in binary: 250000 x 1.5, over four paths.
    long = script(events=[{"date": mk.REFERENCE_DATE, "code": "x = 0; for i in range(1, 250000) { y = 1.5; x = x + y; }"}])
    ctx = mk.context()
    with ctx:
        inside = ctx.evaluate_script(long, 4)
    ctx.initialize()
    assert inside == ctx.evaluate_script(long, 4)
    assert inside["x"] == 375000.0 and inside["y"] == 1.5 and inside["i"] == 250000.0


def test_a_callable_floaters_value_takes_what_a_fixed_coupons_does():
    # Its value alone is the plain valuation's, some megabytes over its points x steps (it recorded every node:
    # 3.0 GB): under a limit of 512 MiB it is the clean process's, to the bit.
    program = """
        c, trade = callable_floater(1024)
        with c:
            print(json.dumps(bits([c.evaluate(trade, ["Value"]).price])))
    """
    assert child("limit(512 * 2 ** 20)", program) == child(program)


def test_a_callable_floaters_sensitivities_take_what_a_step_of_its_grid_does():
    # They recorded every node of the grid on the tape (6.9 GB at 48 steps a year, 1.7 GB here, refused under this
    # limit): now a step at a time, beside the plain run's values, and the price keeps the bits of the value alone.
    program = """
        c, trade = callable_floater(1024, steps=12)
        with c:
            alone = c.evaluate(trade, ["Value"]).price
            limit(256 * 2 ** 20)
            recorded = c.evaluate(trade, ["Value", "Sensitivities"])
            rows = dict(zip(recorded.sensitivities.pillar, recorded.sensitivities.value))
            print(json.dumps([bits([alone, recorded.price]), rows["FRN.OAS"]]))
    """
    (alone, price), oas_row = child(program)
    assert price == alone
    assert oas_row < -1e5


# The peak of a recorded valuation of `trade` in `c` over what the process held after its plain one.
RECORDED_PEAK = """
    with c:
        c.evaluate(trade, ["Value"])
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = rss()
        c.evaluate(trade, ["Value", "Sensitivities"])
        print(json.dumps(peak() - before))
"""


def test_the_estimate_of_a_recorded_floater_is_within_twice_its_peak():
    # The recorded valuation's peak (the plain run's kept values and the tape of one step, with the sweep's
    # adjoints) against what the memory check states beforehand, read from its refusal under a limit just above
    # what the process maps. A wide grid over few steps: the estimate passes the size below which none is made.
    # The refusal first, in the same process as the measure (one plain valuation for both; refused before any of
    # its work, the recording has left nothing behind when the limit is lifted): where a lowered limit is not
    # enforced (a user-mode emulator) the case is skipped there, before the recorded valuation it would measure for
    # nothing (some 13 minutes of CPU under emulation).
    refused, peak = child(PEAK, """
        c, trade = callable_floater(16384, steps=4, calls=FEW_CALLS)
        with c:
            c.evaluate(trade, ["Value"])
            limit(64 * 2 ** 20)
            try:
                c.evaluate(trade, ["Value", "Sensitivities"])
                refused = None
            except M.MarivelValueError as e:
                refused = str(e)
            resource.setrlimit(resource.RLIMIT_AS, (resource.getrlimit(resource.RLIMIT_AS)[1],) * 2)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = rss()
            c.evaluate(trade, ["Value", "Sensitivities"])
            print(json.dumps([refused, peak() - before]))
    """)
    found = re.search(r"the Fourier grid of 16384 points over 2[1-9] time steps needs about ([\d.]+) ([MG])iB", refused or "")
    assert found, refused
    stated = float(found.group(1)) * (MiB if found.group(2) == "M" else 1024 * MiB)
    # The recording's own memory (about 73 MiB), not the interpreter's noise, is what is measured.
    assert peak > 32 * MiB
    assert 0.5 <= stated / peak <= 2.0, (stated / MiB, peak / MiB)


CAPPED_NOTE = """
cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {"BackwardFourierEvolution": {}},
                                       "models": [{"market_index": "ESTR", "model": HW}]})
c = mk.context(pricer_configurations=[cfg])
trade = M.Trade(M.SteppedCouponBond("FRN", "2025-01-31", "END", 1e6, "EUR", [{"Floating": {"index": "EURIBOR6m",
                "spread": 0.0, "cap": 0.028}}], [1.0], None, payment_frequency="Semiannual"),
                trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
"""


@pytest.mark.parametrize("end", ["2026-01-31", "2027-01-31"])
def test_the_estimate_of_a_recorded_capped_note_is_within_twice_its_peak(end):
    # A capped EURIBOR note without calls: the model fixes its coupons' expected amounts, recorded node by node.
    setup = CAPPED_NOTE.replace("END", end)
    peak = child(PEAK, setup, RECORDED_PEAK)
    refused = child(setup, """
        with c:
            c.evaluate(trade, ["Value"])
            limit(16 * 2 ** 20)
            try:
                c.evaluate(trade, ["Value", "Sensitivities"])
                print(json.dumps(None))
            except M.MarivelValueError as e:
                print(json.dumps(str(e)))
    """)
    found = re.search(r"the Fourier grid of 1024 points over \d+ time steps needs about ([\d.]+) ([MG])iB", refused or "")
    assert found, refused
    stated = float(found.group(1)) * (MiB if found.group(2) == "M" else 1024 * MiB)
    assert 0.5 <= stated / peak <= 2.0, (stated / MiB, peak / MiB)


# ---- Ctrl-C ----------------------------------------------------------------------------------------------------

HEAVY = "for i in range(0, 1000000) { r = range(0, 1000000); x = r.mean(); }"
LONG_RUNS = {
    # The reported loop, inside a with-block as it was reported.
    "script loop": f"""
        with ctx:
            ctx.evaluate_script(script(events=[{{"date": mk.REFERENCE_DATE, "code": {NESTED!r}}}]), 1)
    """,
    # Iterations of some milliseconds each: the poll must not wait for hundreds of them.
    "script loop of long iterations": f"""
        ctx.evaluate_script(script(events=[{{"date": mk.REFERENCE_DATE, "code": {HEAVY!r}}}]), 1)
    """,
    "xva run": """
        ctx.run_xva(X.config(3_000_000), [M.NettingSet("A", [X.trade()], X.csa())])
    """,
}


@pytest.mark.parametrize("name, delay", [("script loop", 1.0), ("script loop", 10.0), ("xva run", 1.0),
                                         ("xva run", 10.0), ("script loop of long iterations", 1.0)])
def test_ctrl_c_is_honoured_promptly_however_long_the_run(name, delay, clean_after):
    # A real SIGINT from this process; both processes read the same monotonic clock, and the child's CPU clock is
    # read from /proc when the signal is sent.
    code = program(PEAK,
                   "signal.signal(signal.SIGINT, signal.default_int_handler)",
                   'print("ready", flush=True)',
                   "try:",
                   indented(LONG_RUNS[name]),
                   "except KeyboardInterrupt:",
                   "    caught, thread_cpu, cpu = time.monotonic(), time.thread_time(), time.process_time()",
                   AFTER,
                   'print(json.dumps({"caught": caught, "thread_cpu": thread_cpu, "cpu": cpu, "peak": peak(), "after": after}), flush=True)')
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(delay)
        cpu_sent = cpu_now(proc.pid)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG)
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    report = json.loads(out.strip().splitlines()[-1])
    # Little work after the signal, and no wait only a fault takes (interrupted_child's bounds).
    assert_prompt(late_since(sent, cpu_sent, report["caught"], report["thread_cpu"], report["cpu"]))
    # Nothing grew with the run: the loop records nothing, the XVA run keeps only the paths it valued.
    assert report["peak"] < 1024 * MiB, report["peak"]
    assert report["after"] == clean_after


# ---- repeated small calls --------------------------------------------------------------------------------------

def test_ten_thousand_calls_of_a_small_script_hold_their_memory():
    out = child("""
        small = script(events=[{"date": mk.REFERENCE_DATE, "code": "x = 0; a = [1, 2]; for i in range(0, 10) { a.append(i); }"},
                               {"date": "2027-01-29", "code": "x pays a.mean();"}], result_variable="x")
        def grown():
            for _ in range(1000):
                ctx.evaluate_script(small, 8)
            start = rss()
            for _ in range(9000):
                ctx.evaluate_script(small, 8)
            return rss() - start
        with ctx:  # recording
            inside = grown()
        ctx.initialize()
        print(json.dumps([inside, grown()]))
    """)
    assert max(out) < 2 * MiB, out


# ---- the lattice's need against a lowered limit ----------------------------------------------------------------

# A light child of its own (no XVA run): a flat ESTR and EURIBOR 6M market, a callable bond on the tree, and
# limit(room) / unlimited() on the soft address-space limit (the hard one stays, so the soft one can come back).
# A child's address-space limit: what it maps now plus `room` bytes. The child ends at once where the limit is not
# enforced (a mapping past it must fail), as under some emulators.
CHILD_LIMIT = f"""
import mmap, os, resource, sys
sys.path.insert(0, {TESTS!r})
from emulation import memory

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def mapped():
    return memory()[0]

def limit(room):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
    past = max(resource.getrlimit(resource.RLIMIT_AS)[0] - address_space(), 0) + 64 * 2 ** 20
    try:
        mmap.mmap(-1, past, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0)).close()
    except (OSError, MemoryError):
        return
    sys.stdout.flush()
    os._exit({LIMIT_NOT_ENFORCED})
"""


LATTICE_CHILD = f"""
import json, math, mmap, resource, sys
import marivel as M
LIMIT_NOT_ENFORCED = {LIMIT_NOT_ENFORCED}
REF = "2025-01-29"
quotes = {{**{{f"DiscountFactor_EUR_ESTR_{{y}}Y": math.exp(-0.025 * y) for y in range(1, 41)}},
          **{{f"DiscountFactor_EUR_EURIBOR6m_{{y}}Y": math.exp(-0.028 * y) for y in range(1, 41)}}}}

{CHILD_LIMIT}
def unlimited():
    resource.setrlimit(resource.RLIMIT_AS, (resource.getrlimit(resource.RLIMIT_AS)[1],) * 2)

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

def stated_need(text):
    import re
    number, unit = re.search(r"needs about ([\\d.]+) ([MG])iB", text).groups()
    return float(number) * 2 ** (20 if unit == "M" else 30)

def fresh_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

def context(steps):
    model = {{"HullWhite": {{"alpha": 0.03, "parameter_source": {{"Fixed": {{"sigma": 0.02}}}}}}}}
    config = M.PricerConfiguration.from_dict({{
        "instrument_type": "SteppedCouponBond", "models": [{{"market_index": "ESTR", "model": model}}],
        "pricer": {{"TreeBased": {{"time_grid": {{"steps_per_year": steps, "max_steps": 10 ** 6}}}}}}}})
    store = M.QuoteStore.from_dict({{"reference_date": REF,
                                    "quotes": [{{"identifier": k, "mid": v}} for k, v in quotes.items()]}})
    curves = [M.CurveConfiguration(n, [q for q in quotes if f"_{{n}}_" in q]) for n in ("ESTR", "EURIBOR6m")]
    return M.PricingContext(store, curves, pricer_configurations=[config],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def bond(kind):
    if kind == "fixed":
        return M.SteppedCouponBond("B", REF, "2055-01-29", 1e6, "EUR", [M.FixedRateCoupon(0.03)], [1.0],
                                   [M.CallScheduleEntry(f"{{y}}-01-29", 100.0) for y in range(2030, 2055)],
                                   payment_frequency="Annual", coupon_day_counter="Thirty360")
    # Calls inside the coupon periods: the coupons the model fixes are held over them.
    return M.SteppedCouponBond("F", REF, "2035-01-29", 1e6, "EUR", [{{"Floating": {{"index": "EURIBOR6m", "spread": 0.0}}}}],
                               [1.0], [M.CallScheduleEntry(f"{{y}}-04-29", 100.0) for y in range(2028, 2035)],
                               payment_frequency="Semiannual")
"""


def lattice_child(program):
    done = subprocess.run([sys.executable, "-c", LATTICE_CHILD + textwrap.dedent(program)], capture_output=True,
                          text=True, timeout=HANG, env={**os.environ, "MALLOC_ARENA_MAX": "1"})
    if done.returncode == LIMIT_NOT_ENFORCED:
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


NEED = (r"the Hull-White lattice of (\d+) nodes over (\d+) time steps needs about ([\d.]+) ([MG])iB, more than the "
        r"([\d.]+) ([MG])iB this process may use \(the address-space limit\)")


def in_bytes(number, unit):
    return float(number) * (MiB if unit == "M" else 1024 * MiB)


@pytest.mark.parametrize("kind, steps", [("fixed", 200), ("floater", 800)])
def test_a_lattice_past_a_lowered_limit_is_refused_before_it_is_built_and_one_within_it_runs(kind, steps):
    # A 30-year bond with annual calls at 200 steps a year (2.4 million nodes), and a 10-year EURIBOR floater called
    # inside its periods at 800 (3.4 million): under a limit of 96 MiB of room the lattice's need is refused before
    # anything of its size is made, naming the need and what is free; unlimited, the valuation's own peak is within
    # twice the need stated; under a limit that leaves that need free (and no more), it runs to the same bits.
    out = lattice_child(f"""
        ctx = context({steps})
        trade = M.Trade(bond({kind!r}), trade_date=REF, pricing_anchor=M.BondPricingAnchor.OAS(0.0))
        with ctx:
            ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
            before = fresh_peak()
            limit(96 * 2 ** 20)
            try:
                ctx.evaluate(trade, ["Value"])
                refused = None
            except M.MarivelValueError as e:
                refused = str(e)
            refused_growth = peak() - before
            unlimited()
            before = fresh_peak()
            value = ctx.evaluate(trade, ["Value"]).price
            growth = peak() - before
            limit(int(stated_need(refused) / 0.9) + 32 * 2 ** 20)
            within = ctx.evaluate(trade, ["Value"]).price
        print(json.dumps([refused, refused_growth, value.hex(), growth, within.hex()]))
    """)
    refused, refused_growth, value, growth, within = out
    found = re.search(NEED, refused or "")
    assert found, refused
    need, free = in_bytes(*found.group(3, 4)), in_bytes(*found.group(5, 6))
    assert free < 96 * MiB < need
    # Refused before the work: the process grew by far less than the need.
    assert refused_growth < need / 4, (refused_growth / MiB, need / MiB)
    assert 0.5 <= need / growth <= 2.0, (need / MiB, growth / MiB)
    assert within == value, (need / MiB, growth / MiB)


# Structures whose need is below 64 MiB, each built under a limit that leaves less than that need free: what is
# built before the limit is lowered, the call that builds the structure, and how its refusal names it.
SMALL_STRUCTURES = [
    ("lattice of a 30-year bond at 100 steps a year", """
         ctx = context(100)
         trade = M.Trade(bond("fixed"), trade_date=REF, pricing_anchor=M.BondPricingAnchor.OAS(0.0))
         ctx.__enter__(); ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
     """, 'ctx.evaluate(trade, ["Value"]).price', r"the Hull-White lattice of \d+ nodes over \d+ time steps"),
]


@pytest.mark.parametrize("setup, call, named", [row[1:] for row in SMALL_STRUCTURES],
                         ids=[row[0] for row in SMALL_STRUCTURES])
def test_a_structure_below_64_mib_that_does_not_fit_is_refused_naming_its_need_and_the_room(setup, call, named):
    # Under a limit leaving 80 MiB mapped room (some 16 MiB once the check's headroom is kept), the structure is
    # refused before it is built, naming its need and the room; unlimited it builds, and under a limit that leaves
    # its need free it builds to the same bits.
    out = lattice_child(textwrap.dedent(setup) + textwrap.dedent(f"""
        before = fresh_peak()
        limit(80 * 2 ** 20)
        try:
            {call}
            refused = None
        except M.MarivelValueError as e:
            refused = str(e)
        growth = peak() - before
        unlimited()
        value = {call}
        if refused:
            limit(int(stated_need(refused)) + 80 * 2 ** 20)
        within = {call}
        unlimited()
        print(json.dumps([refused, growth, repr(value), repr(within)]))
    """))
    refused, growth, value, within = out
    found = re.search(named + r" needs about ([\d.]+) ([MG])iB, more than the ([\d.]+) ([MG])iB this process may "
                      r"use \(the address-space limit\)", refused or "")
    assert found, refused
    need, free = in_bytes(*found.group(1, 2)), in_bytes(*found.group(3, 4))
    assert free < need < 64 * MiB, (need / MiB, free / MiB)
    assert growth < need / 4, (growth / MiB, need / MiB)
    assert within == value


def test_a_value_with_its_sensitivities_states_its_whole_need_before_either_valuation_and_runs_within_it():
    # The 30-year bond at 200 steps a year (2.4 million nodes), Value and Sensitivities: the plain valuation, then the
    # recorded one on the same lattice, which holds more. The need stated (the largest) is at least what the two
    # then hold, and within 1.5 times of it. Under a limit leaving a fifth more than they hold (with the check's
    # headroom) both run, to the same bits: what the plain one freed is not held against the recorded one. In a
    # fresh process under a limit leaving room for the plain valuation alone, the whole is refused before the plain
    # one has made anything of its size.
    common = """
        import pandas  # the sensitivities' table: loaded before anything is measured
        ctx = context(200)
        # A fresh trade each time: a trade answers the same requests again from its last results.
        trade = lambda: M.Trade(bond("fixed"), trade_date=REF, pricing_anchor=M.BondPricingAnchor.OAS(0.0))
        measures = ["Value", "Sensitivities"]

        def room(need):
            return int(max(need / 0.9, need + 64 * 2 ** 20)) + 16 * 2 ** 20
    """
    out = lattice_child(common + """
        with ctx:
            ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
            before = fresh_peak()
            M._testing.keep_memory_needs(True)
            value = ctx.evaluate(trade(), measures).price
            growth = peak() - before
            # The valuation's own structures: its schedules and time grid are stated too, small beside them.
            needs = [n for w, n in M._testing.memory_needs() if not w.startswith(("a schedule of", "the time grid of"))]
            limit(room(1.2 * growth))
            within = ctx.evaluate(trade(), measures).price
        print(json.dumps([value.hex(), growth, max(needs), min(needs), within.hex()]))
    """)
    value, growth, need, plain, within = out
    assert growth <= need <= 1.5 * growth, (need / MiB, growth / MiB)
    assert within == value
    refused, refused_growth = lattice_child(common + f"""
        with ctx:
            ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
            before = fresh_peak()
            limit(room({plain}))
            try:
                ctx.evaluate(trade(), measures)
                refused = None
            except M.MarivelValueError as e:
                refused = str(e)
        print(json.dumps([refused, peak() - before]))
    """)
    assert plain < need and re.search(NEED, refused or ""), refused
    assert refused_growth < plain / 4, (refused_growth / MiB, plain / MiB)


# ---- each road's estimate beside its peak, and its refusal past a lowered limit -----------------------------------

# The lattice child's flat market, with bonds of each kind on either engine; the valuation's needs as stated to the
# memory check are read through a testing hook (every need, checked or not).
ROAD_CHILD = """
def priced(engine, kind, steps, points):
    grids = {"time_grid": {"steps_per_year": steps, "max_steps": 10 ** 6}}
    if engine == "BackwardFourierEvolution":
        grids["fourier_grid"] = {"points": points}
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {engine: grids},
                                              "models": [{"market_index": "ESTR", "model": model}]})
    store = M.QuoteStore.from_dict({"reference_date": REF,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    curves = [M.CurveConfiguration(n, [q for q in quotes if f"_{n}_" in q]) for n in ("ESTR", "EURIBOR6m")]
    ctx = M.PricingContext(store, curves, pricer_configurations=[config],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

    def trade(years):
        anchor = M.BondPricingAnchor.OAS(0.0)
        if kind == "capped note":
            coupon = {"Floating": {"index": "EURIBOR6m", "spread": 0.0, "cap": 0.028}}
            calls, anchor = None, M.BondPricingAnchor.z_spread(0.0)
        elif kind == "floater":
            # Called once a year inside a coupon period: the coupon in flight is held over the call.
            coupon = {"Floating": {"index": "EURIBOR6m", "spread": 0.0}}
            calls = [M.CallScheduleEntry(f"{y}-04-29", 100.0) for y in range(2025, 2025 + years)]
        else:
            coupon = M.FixedRateCoupon(0.035)
            calls = [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2026, 2025 + years)]
        bond = M.SteppedCouponBond("B", REF, f"{2025 + years}-01-29", 1e6, "EUR", [coupon], [1.0], calls,
                                   payment_frequency="Semiannual")
        return M.Trade(bond, trade_date=REF, pricing_anchor=anchor)
    return ctx, trade
"""


@dataclass(frozen=True)
class Road:
    """A valuation road: its engine, bond and measures; measured on a bond of `years`, refused on one of
    `refused_years` (its need past 96 MiB)."""
    id: str
    engine: str
    kind: str
    measures: tuple
    steps: int
    years: int
    refused_years: int = 30
    points: int = 1024


FOURIER = "BackwardFourierEvolution"
ROADS = [
    # The lattice on the tape: its branching, drift fitting and roll-back node by node, then the reverse sweep.
    Road("tree fixed: Value and Sensitivities", "TreeBased", "fixed", ("Value", "Sensitivities"), 800, 5),
    # Besides, each coupon's bonds rolled beside the value, a held one's state prices and amounts.
    Road("tree floater: Value and Sensitivities", "TreeBased", "floater", ("Value", "Sensitivities"), 200, 2),
    # The coupons' expected amounts: the state prices forward and each coupon's bonds back, node by node.
    Road("tree capped note: Value and Sensitivities", "TreeBased", "capped note", ("Value", "Sensitivities"), 200, 2),
    # The plan of every step's values and state prices.
    Road("Fourier fixed: Value", FOURIER, "fixed", ("Value",), 365, 10),
    # Besides, the calls and the sweep's lists; the spread is solved on the plain plan first.
    Road("Fourier fixed: Value and Sensitivities", FOURIER, "fixed", ("Value", "Sensitivities"), 365, 10),
    # The held coupon's state prices over its reach, on the measuring grid of halved steps.
    Road("Fourier callable floater: Value", FOURIER, "floater", ("Value",), 365, 10),
]


@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.id)
def test_each_roads_estimate_is_within_twice_its_peak_and_past_a_lowered_limit_it_is_refused_first(road):
    # The valuation's peak (the resident high-water mark over what the process held before) against the largest
    # need it stated, past which it would be refused. Then a larger bond under a limit of 96 MiB of room: refused
    # before anything of its size is made, naming the need it states and what this process may use.
    out = lattice_child(ROAD_CHILD + textwrap.dedent(f"""
        ctx, trade = priced({road.engine!r}, {road.kind!r}, {road.steps}, {road.points})
        measures = {list(road.measures)!r}
        with ctx:
            ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
            before = fresh_peak()
            M._testing.keep_memory_needs(True)
            ctx.evaluate(trade({road.years}), measures)
            growth = peak() - before
            needs = M._testing.memory_needs()
            before = fresh_peak()
            limit(96 * 2 ** 20)
            try:
                ctx.evaluate(trade({road.refused_years}), measures)
                refused = None
            except M.MarivelValueError as e:
                refused = str(e)
            refused_growth = peak() - before
            refused_needs = M._testing.memory_needs()
        print(json.dumps([growth, needs, refused, refused_growth, refused_needs]))
    """))
    growth, needs, refused, refused_growth, refused_needs = out
    need = max(n for _, n in needs)
    # The valuation's own memory, not the interpreter's noise, is what is measured.
    assert growth > 32 * MiB, growth / MiB
    assert 0.5 <= need / growth <= 2.0, (need / MiB, growth / MiB, needs)
    found = re.search(r"(the [^:]*?) needs about ([\d.]+) ([MG])iB, more than the ([\d.]+) ([MG])iB this process may "
                      r"use \(the address-space limit\)", refused or "")
    assert found, refused
    stated, free = in_bytes(*found.group(2, 3)), in_bytes(*found.group(4, 5))
    # The need named is the one the check was given (as the message rounds it), past what is free.
    what, given = refused_needs[-1]
    assert what == found.group(1) and abs(stated - given) <= 0.05 * given, (found.group(0), refused_needs)
    # What is free is the 96 MiB given and what the first valuation freed and the allocator keeps for reuse.
    assert free < stated, (free / MiB, stated / MiB)
    assert refused_growth < stated / 4, (refused_growth / MiB, stated / MiB)


# ---- a callable's valuation completes under the limit its stated need passes --------------------------------------

# The lattice child's flat market: a callable bond from its terms, each road and requested result. A need is stated
# as each limit counts it (the resident memory, the address space); both are read through testing hooks.
FLOATER_CHILD = """
import time
def floater_trade(spec):
    coupon = spec["coupon"]
    calls = [M.CallScheduleEntry.window(*c, 100.0) if len(c) == 2 else M.CallScheduleEntry(c[0], 100.0)
             for c in spec["calls"]]
    bond = M.SteppedCouponBond("B", REF, spec["maturity"], 1e6, "EUR", [coupon], [1.0], calls,
                               payment_frequency="Semiannual")
    anchor = M.BondPricingAnchor.OAS(0.0) if calls else M.BondPricingAnchor.z_spread(0.0)
    return M.Trade(bond, trade_date=REF, pricing_anchor=anchor)

def floater_context(spec):
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": spec["pricer"],
                                              "models": [{"market_index": "ESTR", "model": model}]})
    store = M.QuoteStore.from_dict({"reference_date": REF,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    curves = [M.CurveConfiguration(n, [q for q in quotes if f"_{n}_" in q]) for n in ("ESTR", "EURIBOR6m")]
    return M.PricingContext(store, curves, pricer_configurations=[config],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

def valued(ctx, spec):
    # A fresh trade each time (a trade answers the same requests again from its last results); the CPU it took.
    started = time.process_time()
    try:
        return ctx.evaluate(floater_trade(spec), spec["requests"]).price.hex(), None, time.process_time() - started
    except M.MarivelError as e:
        return None, str(e), time.process_time() - started
"""

EURIBOR = {"index": "EURIBOR6m", "spread": 0.0}
TREE = lambda per_year: {"TreeBased": {"time_grid": {"steps_per_year": per_year}}}
GRID = lambda per_year: {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": per_year}}}
SENSITIVITIES = ["Value", "Sensitivities"]
# Each of the kind that stated less than it then took: the (a tree at 96 a year of a 15-year capped floater
# with yearly calls, 551 MiB stated, failing under 1,000 MB; at 48 a year a 5-year floater callable over a window,
# 911 MiB; on the Fourier grid a 10-year floater callable any day, 214 MiB, failing under 330 MB) made small, and the
# valuations that record node by node (notes whose caps the model values); and the lattice a floater's value builds
# at 730 steps a year, where every date falls on the even grid.
FLOATER_ROWS = {
    "tree, capped floater, yearly calls": dict(
        pricer=TREE(48), coupon={"Floating": {**EURIBOR, "spread": 0.002, "cap": 0.03}},
        calls=[[f"{y}-01-29"] for y in range(2027, 2040)], maturity="2040-01-29", requests=SENSITIVITIES),
    "tree, floater callable over a window": dict(
        pricer=TREE(24), coupon={"Floating": EURIBOR}, calls=[["2026-01-29", "2026-10-29"]], maturity="2028-01-29",
        requests=SENSITIVITIES),
    "tree, capped note": dict(
        pricer=TREE(24), coupon={"Floating": {**EURIBOR, "cap": 0.028}}, calls=[], maturity="2045-01-29",
        requests=SENSITIVITIES),
    "tree, floater's value at 730 a year": dict(
        pricer=TREE(730), coupon={"Floating": EURIBOR}, calls=[[f"{y}-04-29"] for y in range(2026, 2030)],
        maturity="2030-01-29", requests=["Value"]),
    "grid, floater callable any day": dict(
        pricer=GRID(48), coupon={"Floating": EURIBOR}, calls=[["2026-01-29", "2029-01-29"]], maturity="2030-01-29",
        requests=SENSITIVITIES),
    "grid, capped note": dict(
        pricer=GRID(12), coupon={"Floating": {**EURIBOR, "cap": 0.028}}, calls=[], maturity="2030-01-29",
        requests=SENSITIVITIES),
}


@pytest.mark.parametrize("row", list(FLOATER_ROWS))
def test_a_callable_completes_under_the_limit_its_need_passes_and_is_refused_at_once_below_it(row):
    # Without a limit: the needs it states (resident and mapped), what it takes resident and its value's bits. Then
    # under an address-space limit that leaves its mapped need free with the check's headroom: it completes, to the
    # same bits (it failed part-way with "out of memory" where the need left out the tape's doubling, the held
    # coupons' lists, the state grid's fit or a lattice larger than counted). Under a limit leaving the need itself,
    # less the check's headroom: refused within a fraction of a second of CPU, naming its need and the room.
    spec = FLOATER_ROWS[row]

    def run(program):
        return lattice_child(FLOATER_CHILD + f"spec = {spec!r}\n" + textwrap.dedent(program))

    value, failed, growth, resident, mapped = run("""
        ctx = floater_context(spec)
        with ctx:
            ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
            before = fresh_peak()
            # Room for what any row takes, so that a fault fails here rather than taking the machine's memory.
            limit(2 ** 30)
            M._testing.keep_memory_needs(True)
            value, failed, _ = valued(ctx, spec)
            growth = peak() - before
            resident = max(n for _, n in M._testing.memory_needs())
            address_space = max(n for _, n in M._testing.mapped_memory_needs())
        print(json.dumps([value, failed, growth, resident, address_space]))
    """)
    assert value and not failed, failed
    # What it states covers what it fills, and lies within twice of it.
    assert growth <= 1.02 * resident + 4 * MiB and resident <= 2 * growth, (resident / MiB, growth / MiB)
    # Each is past what any ordinary valuation states, so the check reads the limit.
    assert min(mapped, resident) >= 64 * MiB, (mapped / MiB, resident / MiB)
    # Each in a fresh process, as the first valuation was (a tape kept from an earlier run maps some of it already).
    under = """
        ctx = floater_context(spec)
        with ctx:
            ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
            limit({room})
            M._testing.keep_memory_needs(True)
            outcome = valued(ctx, spec)
            print(json.dumps([*outcome, M._testing.mapped_memory_needs()]))
    """
    within, within_failed, _, _ = run(under.format(room=int(max(mapped / 0.9, mapped + 64 * MiB)) + 32 * MiB))
    assert within == value, (within_failed, mapped / MiB)
    below, refused, cpu, stated = run(under.format(room=int(mapped)))
    stated = structures(stated)
    # The whole need is the first stated: a recording larger than the plain valuations is refused before them.
    assert stated and abs(stated[0][1] - mapped) <= 1e-6 * mapped, (stated, mapped / MiB)
    found = re.search(r"needs about ([\d.]+) ([MG])iB, more than the ([\d.]+) ([MG])iB this process may use "
                      r"\(the address-space limit\)", refused or "")
    assert below is None and found, refused
    assert abs(in_bytes(*found.group(1, 2)) - mapped) <= 0.05 * mapped + MiB, (found.group(0), mapped / MiB)
    assert in_bytes(*found.group(3, 4)) < mapped
    assert cpu < cpu_bound(0.5), cpu


# ---- the next call finds the room the last one had ------------------------------------------------------------

# (setup, call giving what the call returns to compare). Each frees what it took when done, but leaves much of it
# mapped to the allocator, below a block still in use: the next call reuses it.
AGAIN_CHILD = """
import pandas  # the sensitivities' table: loaded before any limit, as its numerical library reserves memory

def outcome(call):
    try:
        return call()
    except M.MarivelError as e:
        return str(e)
"""
AGAIN_ROWS = {
    "tree, fixed callable, Value and Sensitivities": (
        'ctx, trade = priced("TreeBased", "fixed", 200, 1024)\nctx.initialize()',
        'outcome(lambda: ctx.evaluate(trade(20), ["Value", "Sensitivities"]).sensitivities.value.map(float.hex).tolist())'),
    "Fourier grid, fixed callable, Value and Sensitivities": (
        'ctx, trade = priced("BackwardFourierEvolution", "fixed", 365, 1024)\nctx.initialize()',
        'outcome(lambda: ctx.evaluate(trade(15), ["Value", "Sensitivities"]).sensitivities.value.map(float.hex).tolist())'),
    "QuoteStore.from_dict of 100,000 quotes": (
        'many = {"reference_date": REF, "quotes": [{"identifier": f"DiscountFactor_EUR_ESTR_{k}D", "mid": 0.99}\n'
        '                                         for k in range(1, 100001)]}',
        'outcome(lambda: M.QuoteStore.from_dict(many).value("DiscountFactor_EUR_ESTR_77D").hex())'),
    "MarketSnapshot.to_dict of 20,000 quotes": (
        'store = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [{"identifier": f"DiscountFactor_EUR_ESTR_{k}D",\n'
        '                                "mid": 0.99 - k * 1e-9} for k in range(1, 20001)]})\n'
        'snapshot = M.MarketSnapshot.from_context("2025-01-29T17:00:00Z", M.PricingContext(store, [],\n'
        '    csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR")))',
        'outcome(lambda: len(snapshot.to_dict()["quotes"]["quotes"]))'),
}


@pytest.mark.parametrize("row", list(AGAIN_ROWS))
def test_the_call_after_a_completed_one_finds_the_room_the_first_had(row):
    # Under an address-space limit that leaves a call's stated need free, the call completed and the same call was
    # then refused: what the first freed stays mapped to the allocator, below a block still in use, and the room was
    # read as the limit less all that is mapped. The allocator reuses it: the second call completes to the same
    # result, and the room read after the first is the room read before it.
    setup, call = AGAIN_ROWS[row]
    need, clean = lattice_child(ROAD_CHILD + AGAIN_CHILD + setup + f"""
M._testing.keep_memory_needs(True)
out = {call}
print(json.dumps([max(n for _, n in M._testing.mapped_memory_needs()), out]))
""")
    assert need >= 64 * MiB, need / MiB
    room = int(max(need / 0.9, need + 64 * MiB)) + 32 * MiB
    first, second, (before, after, kept) = lattice_child(ROAD_CHILD + AGAIN_CHILD + setup + f"""
import os
def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
limit({room})
before, mapped_before = M._xva_probe.memory_room()[0], mapped()
first = {call}
after, kept = M._xva_probe.memory_room()[0], mapped() - mapped_before
second = {call}
print(json.dumps([first, second, [before, after, kept]]))
""")
    assert first == clean, (first, need / MiB)
    assert second == clean, (second, need / MiB)
    # Read as the limit less all that is mapped, the room would drop by all the first call left mapped. How much of
    # the freed memory the allocator can prove reusable at that instant varies with the process's other threads (a
    # few MiB to a quarter of it under load), so the room may drop by at most half of what was kept mapped.
    assert before - after <= max(16 * MiB, kept / 2), ((before - after) / MiB, kept / MiB, need / MiB)


# ---- what a large run or valuation grew the heap by goes back when it ends -----------------------------------------

# The lattice child's markets, the README market's swaps, and the process's peak address space.
GIVEN_BACK_CHILD = FLOATER_CHILD + f"""
sys.path.insert(0, {TESTS!r})
import readme_market as mk
""" + """
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

def xva_inputs(n_trades, years, n_paths):
    ctx = mk.context()
    ctx.initialize()
    models = [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
              {"market_index": "EURIBOR6m", "driver": "ESTR"}]
    config = M.XvaConfig.from_dict({"model_configs": models, "n_paths": n_paths, "seed": 5, "frequency": "Monthly"})
    trades = [M.Trade(mk.swap(f"S{k}", fixed_rate=0.02 + 0.001 * k, maturity=f"{2025 + years}-01-31"),
                      trade_date=mk.REFERENCE_DATE, side="LongReceive" if k % 2 else "PayShort")
              for k in range(n_trades)]
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4, funding_spread=0.005)
    return ctx, config, [M.NettingSet("book", trades, csa)]
"""
CALLABLE_ANY_DAY = dict(pricer=GRID(12), coupon={"Floating": EURIBOR}, calls=[["2026-01-29", "2029-07-29"]],
                        maturity="2030-01-29", requests=SENSITIVITIES)
# (setup, the call, what its result shows in a table). Each grows the heap by tens to hundreds of MiB but the last.
GIVEN_BACK_ROWS = {
    "XVA of three 30-year swaps, monthly, 400 paths": (
        "ctx, config, sets = xva_inputs(3, 30, 400)",
        "ctx.run_xva(config, sets)",
        "[float(v).hex() for v in r.xva_values.value]"),
    "Fourier grid, 5-year floater callable any day, Value and Sensitivities": (
        f"spec = {CALLABLE_ANY_DAY!r}\nctx = floater_context(spec)\nctx.initialize()\ntrade = floater_trade(spec)",
        'ctx.evaluate(trade, spec["requests"])',
        "r.sensitivities.value.map(float.hex).tolist()"),
    "tree, 30-year callable bond, 365 steps a year, Value": (
        'ctx = context(365)\nctx.initialize()\n'
        'trade = M.Trade(bond("fixed"), trade_date=REF, pricing_anchor=M.BondPricingAnchor.OAS(0.0))',
        'ctx.evaluate(trade, ["Value"])',
        "pandas.Series([r.price]).map(float.hex).tolist()"),
    # Some 12 MiB: past the growth from which memory goes back, not far past it (below it, what stays is less).
    "tree, 30-year callable bond, 48 steps a year, Value": (
        'ctx = context(48)\nctx.initialize()\n'
        'trade = M.Trade(bond("fixed"), trade_date=REF, pricing_anchor=M.BondPricingAnchor.OAS(0.0))',
        'ctx.evaluate(trade, ["Value"])',
        "pandas.Series([r.price]).map(float.hex).tolist()"),
}


@functools.lru_cache(maxsize=None)
def pandas_import_peak():
    """The address space pandas' import takes at its peak in a fresh child (its numerical library reserves much)."""
    return lattice_child(GIVEN_BACK_CHILD + 'before = mapped()\nimport pandas\nprint(json.dumps(status("VmPeak") - before))')


@pytest.mark.parametrize("row", list(GIVEN_BACK_ROWS))
def test_after_a_large_run_or_valuation_the_address_space_is_back_and_pandas_imports_under_the_same_limit(row):
    # A run or a valuation that grew the heap by tens or hundreds of MiB left it all mapped once it ended (RSS
    # back, the address space not): blocks made near the heap's top as it ended (its results, the thread's cache of
    # freed blocks, its scratch, its tape's arrays) held all below them. Under a limit where a fresh process runs
    # the call and imports pandas, the call completed and reading its table then failed importing pandas ("failed
    # to map segment"). Now what the process maps once the call has returned, its result held, is within a few MiB
    # of what it mapped before the call, and pandas imports under the same limit: the table shows the bits of the
    # call made without a limit.
    if not limit_enforced():
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    setup, call, read = GIVEN_BACK_ROWS[row]
    program = GIVEN_BACK_CHILD + setup + textwrap.dedent(f"""
        {{limit}}
        before = mapped()
        r = {call}
        left, peak = mapped() - before, status("VmPeak") - before
        try:
            import pandas
            shown = {read}
        except Exception as e:
            shown = f"{{type(e).__name__}}: {{e}}"
        print(json.dumps([left, peak, shown]))
    """)
    # The room comes from the need the library states (what its check asks for it, a tenth more or at least
    # 64 MiB) and from pandas' import, never from the call's measured peak: that grows with the threads the
    # machine starts, the stated need does not.
    clean, need = lattice_child(program.replace("{limit}", "M._testing.keep_memory_needs(True)") +
                                "print(json.dumps([shown, max(n for _, n in M._testing.mapped_memory_needs())]))")
    room = int(max(need / 0.9, need + 64 * MiB, pandas_import_peak())) + 64 * MiB
    left, peak, shown = lattice_child(program.replace("{limit}", f"limit({room})"))
    assert left < 6 * MiB and shown == clean, (left / MiB, peak / MiB, need / MiB, room / MiB, shown)


# (setup defining valued(), a valuation with its sensitivities) of callables whose structures run to tens of MiB.
VALUED_AGAIN_ROWS = {
    "tree, 30-year callable at 120 steps a year": textwrap.dedent("""
        ctx = context(120)
        ctx.initialize()
        def valued():
            trade = M.Trade(bond("fixed"), trade_date=REF, pricing_anchor=M.BondPricingAnchor.OAS(0.0))
            return ctx.evaluate(trade, ["Value", "Sensitivities"])
    """),
    # The state prices and values of each of some 5,500 steps on 1024 points: about 43 MiB each.
    "Fourier grid, 15-year callable at 365 steps a year": ROAD_CHILD + textwrap.dedent("""
        ctx, trade = priced("BackwardFourierEvolution", "fixed", 365, 1024)
        ctx.initialize()
        def valued():
            return ctx.evaluate(trade(15), ["Value", "Sensitivities"])
    """),
}


@pytest.mark.parametrize("row", list(VALUED_AGAIN_ROWS))
def test_a_callables_valuation_gives_its_memory_back_whatever_the_heap_took_since_the_last(row):
    # A 30-year callable on the tree valued with its sensitivities under an address-space limit left tens to
    # hundreds of MiB mapped once it returned and its result was dropped (pandas, imported next, found that much
    # less room): the lattice's many blocks lay in the heap below blocks placed above them meanwhile; on the Fourier
    # grid, its steps' state prices and values did the same. Now each of ten valuations in a row, the first, the one
    # after numpy and pandas are imported, and each after blocks the heap places above the last one's (kept), maps
    # no more once it has returned than before it, bar a few MiB, and gives the same bits.
    if not limit_enforced():
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    setup = VALUED_AGAIN_ROWS[row]
    clean, need = lattice_child(setup + textwrap.dedent("""
        M._testing.keep_memory_needs(True)
        print(json.dumps([valued().price.hex(), max(n for _, n in M._testing.mapped_memory_needs())]))
    """))
    # Room for the need as the library's check asks for it, and for the imports after it.
    room = int(max(need / 0.9, need + 64 * MiB) + pandas_import_peak()) + 64 * MiB
    lefts, results = lattice_child(setup + textwrap.dedent(f"""
        limit({room})
        kept, lefts, results = [], [], []
        for k in range(10):
            before = mapped()
            r = valued()
            price = r.price.hex()
            del r
            lefts.append(mapped() - before)
            results.append(price)
            kept.append([bytes(700 + 16 * k) for _ in range(1000)])
            if k == 0:
                import numpy, pandas
        print(json.dumps([lefts, results]))
    """))
    assert all(r == clean for r in results), (results, clean)
    assert max(lefts) < 6 * MiB, [left / MiB for left in lefts]


# A heap that cannot grow where it ends: a page held just above it (any mapping placed there does the same), so the
# allocator goes on in regions mapped aside, which it never trims: what a run leaves in the heap stays mapped for
# good once freed.
HEAP_HELD = """
import ctypes
def hold_heap(above):
    libc = ctypes.CDLL(None)
    libc.sbrk.restype, libc.sbrk.argtypes = ctypes.c_void_p, [ctypes.c_long]
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    at = (libc.sbrk(0) + above) // mmap.PAGESIZE * mmap.PAGESIZE
    # PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE: a kernel without the last places it elsewhere.
    return libc.mmap(at, mmap.PAGESIZE, 0, 0x22 | 0x100000, -1, 0) == at
"""
# One 5-year swap in each of 20 netting sets on monthly dates: the sets share the model's answers, so a run is cheap
# for the size of its paths' values (8 bytes a path, date and set).
XVA_SETS, XVA_DATES, XVA_PATHS = 20, 61, 1000
XVA_AGAIN_CHILD = GIVEN_BACK_CHILD + HEAP_HELD + f"""
SETS = {XVA_SETS}
def books():
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4, funding_spread=0.005)
    trade = M.Trade(mk.swap("S", maturity="2030-01-31"), trade_date=mk.REFERENCE_DATE, side="LongReceive")
    return [M.NettingSet(f"book{{k}}", [trade], csa) for k in range(SETS)]

def xva(ctx, sets, n_paths):
    models = [{{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {{"Fixed": {{"sigma": 0.01}}}}}},
              {{"market_index": "EURIBOR6m", "driver": "ESTR"}}]
    return ctx.run_xva(M.XvaConfig.from_dict({{"model_configs": models, "n_paths": n_paths, "seed": 5,
                                              "frequency": "Monthly"}}), sets)

def shown(r):
    return [float(v).hex() for v in r.xva_values.value] + r.sensitivities.value.map(float.hex).tolist()
"""


def test_an_xva_runs_paths_go_back_whatever_was_loaded_or_allocated_between_runs():
    # Three swaps to 2055 at 20,000 paths under an address-space limit: 145 MiB kept after some runs, and pandas no
    # longer importable. The paths' values (a row of every date per path and set, made on the workers' threads) lay
    # in the heap, which cannot always give back what it grew by (it goes on in regions mapped aside once it cannot
    # grow in place). Now they live in pages of their own: on a heap held in place, after a first small run, each
    # of ten runs in a row, pandas imported before them and blocks kept between them, maps less than a third of
    # its paths' values more once it has returned than before it (the first kept them all), and gives the bits of
    # a fresh process.
    clean = lattice_child(XVA_AGAIN_CHILD + textwrap.dedent(f"""
        ctx = mk.context()
        ctx.initialize()
        print(json.dumps(shown(xva(ctx, books(), {XVA_PATHS}))))
    """))
    held, lefts, results = lattice_child(XVA_AGAIN_CHILD + textwrap.dedent(f"""
        ctx, sets = mk.context(), books()
        ctx.initialize()
        held = hold_heap(4 * 2 ** 20)
        import numpy, pandas
        M._xva_probe.hold_workers(4)  # the same workers, whatever the machine, in every run
        shown(xva(ctx, sets, 64))
        kept, lefts, results = [], [], []
        for k in range(10):
            before = mapped()
            r = xva(ctx, sets, {XVA_PATHS})
            lefts.append(mapped() - before)
            results.append(shown(r))
            del r
            kept.append([bytes(700 + 16 * k) for _ in range(1000)])
        print(json.dumps([held, lefts, results]))
    """))
    if not held:
        pytest.skip("no page could be placed right above the heap here (MAP_FIXED_NOREPLACE unsupported)")
    paths = XVA_PATHS * XVA_DATES * XVA_SETS * 8
    assert all(r == clean for r in results), (results, clean)
    assert max(lefts) < paths / 3, ([left / MiB for left in lefts], paths / MiB)


def test_a_recorded_fourier_valuation_past_the_limit_is_refused_before_its_plain_valuation():
    # A 20-year callable bond at 365 steps a year on 1024 points: the plain plan (some 86 MiB) fits under the limit,
    # the recording of its sensitivities (some 183 MiB) does not. The plain valuation ran to its end first, then the
    # recording was refused; now the recording's need is the first the valuation states, and nothing is valued.
    out = lattice_child(ROAD_CHILD + textwrap.dedent(f"""
        ctx, trade = priced({FOURIER!r}, "fixed", 365, 1024)
        with ctx:
            ctx.curve("ESTR"); ctx.curve("EURIBOR6m")
            before = fresh_peak()
            limit(192 * 2 ** 20)
            M._testing.keep_memory_needs(True)
            try:
                ctx.evaluate(trade(20), ["Value", "Sensitivities"])
                refused = None
            except M.MarivelValueError as e:
                refused = str(e)
            needs = M._testing.memory_needs()
            growth = peak() - before
        print(json.dumps([refused, needs, growth]))
    """))
    refused, needs, growth = out
    needs = structures(needs)
    found = re.search(r"the Fourier grid of 1024 points over (\d+) time steps needs about ([\d.]+) ([MG])iB, more than "
                      r"the ([\d.]+) ([MG])iB this process may use \(the address-space limit\)", refused or "")
    assert found, refused
    stated = in_bytes(*found.group(2, 3))
    # The one need stated is the recording's: no plain plan was sized before it.
    assert len(needs) == 1 and abs(needs[0][1] - stated) <= 0.05 * stated, needs
    assert growth < stated / 4, (growth / MiB, stated / MiB)


def test_the_quote_stores_estimate_is_within_twice_its_peak():
    out = lattice_child("""
        many = {"reference_date": REF, "quotes": [{"identifier": f"DiscountFactor_EUR_ESTR_{k}D", "mid": 0.99}
                                                  for k in range(1, 100001)]}
        before = fresh_peak()
        M._testing.keep_memory_needs(True)
        store = M.QuoteStore.from_dict(many)
        growth = peak() - before
        print(json.dumps([len(store), M._testing.memory_needs(), growth]))
    """)
    size, needs, growth = out
    assert size == 100000
    need = max(n for _, n in needs)
    assert growth > 32 * MiB, growth / MiB
    assert 0.5 <= need / growth <= 2.0, (need / MiB, growth / MiB)


def test_a_value_that_runs_out_of_memory_while_read_is_the_out_of_memory_error():
    # Python's MemoryError carries no text: it was reported as a malformed input ending in "MemoryError: ".
    class Exhausted:
        def __float__(self):
            raise MemoryError

    with pytest.raises(M.MarivelValueError) as raised:
        M.QuoteStore.from_dict({"reference_date": "2025-01-29",
                                "quotes": [{"identifier": "DiscountFactor_EUR_ESTR_1Y", "mid": Exhausted()}]})
    assert raised.value.code == "invalid_value"
    assert "reading quotes: out of memory (the process could not allocate what it needs)" in str(raised.value)


# ---- XVA: the whole need of a run ------------------------------------------------------------------------------

DAILY_SWAP = """
def daily_swap_run(years, n_paths):
    trade = M.Trade(mk.swap(maturity=f"{2025 + years}-01-31"), trade_date=mk.REFERENCE_DATE, side="LongReceive")
    return ctx.run_xva(X.config(n_paths, frequency="Daily"), [M.NettingSet("A", [trade], X.csa())])

def fresh():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return rss()
"""


def test_an_xva_run_states_its_whole_need_and_past_a_lowered_limit_is_refused_before_it_starts(clean_after):
    # Daily exposure dates: a worker's model and a path's tape grow with the answers live over the dates (the dates
    # times the cashflows still to pay), far past the paths' values, which were all the run stated (3.7 MB for 64
    # paths over 20 years, which then failed part-way or took 1.75 GB). One worker over 5 years: its peak against
    # the need stated. Then 20 years under 96 MiB of room: refused before any path is valued, naming the need and
    # the room; a small run afterwards gives a clean process's bits.
    out = child(PEAK, DAILY_SWAP, """
        M._xva_probe.hold_workers(1)
        before = fresh()
        M._testing.keep_memory_needs(True)
        daily_swap_run(5, 16)
        growth = peak() - before
        needs = M._testing.memory_needs()
        M._xva_probe.hold_workers(0)
        limit(96 * 2 ** 20)
        before = fresh()
        try:
            daily_swap_run(20, 64)
            refused = None
        except M.MarivelValueError as e:
            refused = str(e)
        refused_growth = peak() - before
        refused_needs = M._testing.memory_needs()
    """, AFTER, "print(json.dumps([growth, needs, refused, refused_growth, refused_needs, after]))")
    growth, needs, refused, refused_growth, refused_needs, after = out
    need = max(n for _, n in needs)
    assert growth > 16 * MiB, growth / MiB
    assert 0.5 <= need / growth <= 2.0, (need / MiB, growth / MiB)
    found = re.search(r"n_paths 64 over 7308 exposure dates for 1 netting set needs about ([\d.]+) ([MG])iB, more "
                      r"than the ([\d.]+) ([MG])iB this process may use \(the address-space limit\): [\d.]+ [MG]iB "
                      r"for the run and ([\d.]+) ([MG])iB for each of its \d+ workers?", refused or "")
    assert found, refused
    free, one = in_bytes(*found.group(3, 4)), in_bytes(*found.group(5, 6))
    # Not even one worker fits: some 450 MiB of model and tape over 20 years of days.
    assert free < one
    assert refused_growth < one / 4, (refused_growth / MiB, one / MiB)
    assert [w for w, _ in structures(refused_needs)] == ["n_paths 64 over 7308 exposure dates for 1 netting set"]
    assert after == clean_after


def test_an_xva_run_under_a_tight_address_space_limit_fits_its_workers_or_is_refused_never_killed():
    # The allocator as it comes (an arena of 64 MiB of address space for each thread that meets contention) and a
    # pool with threads still to start: 20000 paths of a 10-year swap on monthly dates under 160 MiB of room. The
    # paths' values passed the check, then the pool's own set-up did not fit and the process was ended ("cannot
    # allocate memory for thread-local data"). Now the run goes with the workers that fit, to the bits of a run
    # without a limit, or is refused naming its need and the room; the process goes on to value a bond.
    run = """
        values = None
        try:
            values = bits(ctx.run_xva(X.config(20000, frequency="Monthly"),
                                      [M.NettingSet("A", [X.trade()], X.csa())]).xva_values.value)
            refused = None
        except M.MarivelValueError as e:
            refused = str(e)
        print(json.dumps([values, refused, next_bond()]))
    """
    env = {k: v for k, v in os.environ.items() if k != "MALLOC_ARENA_MAX"}

    def run_child(*parts):
        done = subprocess.run([sys.executable, "-c", program(*parts)], capture_output=True, text=True, timeout=HANG,
                              env=env)
        if done.returncode == LIMIT_NOT_ENFORCED:
            pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
        assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stderr[-3000:]}"
        return json.loads(done.stdout.strip().splitlines()[-1])

    if not limit_enforced():
        pytest.skip("setrlimit(RLIMIT_AS) was accepted but is not enforced here: the limit cannot be tested")
    # The limited run and the clean one side by side: neither reads the other's figures.
    with ThreadPoolExecutor(2) as pool:
        limited, clean = pool.submit(run_child, "limit(160 * 2 ** 20)", run), pool.submit(run_child, run)
        (values, refused, bond), (clean_values, _, clean_bond) = limited.result(), clean.result()
    if values is None:
        assert re.search(r"n_paths 20000 over 12\d exposure dates for 1 netting set needs about [\d.]+ [MG]iB, more "
                         r"than the [\d.]+ [MG]iB this process may use \(the address-space limit\)", refused), refused
    else:
        assert values == clean_values
    assert bond == clean_bond



def test_every_structure_states_its_need_however_small():
    # A curve's Jacobian and residual plan, a swap's and a bond's schedules, the quotes' sensitivity matrices, a
    # callable's time grid and lattice: each states its need to the check, the kilobytes of a small valuation too
    # (schedules, grids and curve matrices were stated only from 64 MiB, and built unchecked under a tight limit).
    names = lattice_child(ROAD_CHILD + textwrap.dedent(f"""
        sys.path.insert(0, {TESTS!r})
        import readme_market as mk
        M._testing.keep_memory_needs(True)
        curves = mk.context()
        curves.initialize()
        swap = M.Trade(mk.swap("S", fixed_rate=0.02, maturity="2032-01-31"), trade_date=mk.REFERENCE_DATE)
        curves.evaluate(swap, ["Value", "Sensitivities"])
        ctx, trade = priced("TreeBased", "fixed", 12, 0)
        with ctx:
            ctx.evaluate(trade(5), ["Value", "Sensitivities"])
        print(json.dumps(M._testing.memory_needs()))
    """))
    kept = {}
    for what, need in names:
        kept.setdefault(re.sub(r"\d.*", "", what), []).append(need)
    for part in ("the Jacobian of curve ESTR over its ", "the residual plan of curve ESTR over ",
                 "the sensitivity matrix of curve EURIBOR", "a schedule of about ", "the time grid of ",
                 "the Hull-White lattice of "):
        assert part in kept, sorted(kept)
        assert all(0 < n < 64 * MiB for n in kept[part]), (part, kept[part])
