"""Recursion bounded by the native stack left on the calling thread. A payoff expression, portfolios inside
portfolios, a pricer evaluating again and a nested script each take native stack per level: nested past what the
thread has left they are refused with an exception naming the depth and what to do, on the default stack and on
threads started with a small one, and the process goes on to answer the next call. Special methods called with an
argument of the wrong type raise TypeError. Each case runs in a child process, so a crash fails the test rather
than ending the run."""
import ctypes
import json
import os
import re
import resource
import subprocess
import sys

import pytest

PRELUDE = r"""
import json, sys, threading
sys.path.insert(0, %(tests)r)
import marivel as M
import readme_market as mk

def outcome(call):
    try:
        return ["ok", call()]
    except BaseException as e:
        return [type(e).__name__, str(e)]

def on_thread(stack, call):
    # call() on a thread started with `stack` bytes of stack; 0: on the main thread (the process's 8 MiB).
    if not stack:
        return call()
    box = []
    threading.stack_size(stack)
    try:
        t = threading.Thread(target=lambda: box.append(call()))
        t.start()
        t.join()
    finally:
        threading.stack_size(0)
    return box[0]
"""

KIB = 1024
STACKS = {"main thread": 0, "1 MiB thread": 1024 * KIB, "512 KiB thread": 512 * KIB}


def child(body):
    """The JSON lines a child process running the prelude and `body` printed; its death fails the test."""
    script = PRELUDE % {"tests": os.path.dirname(os.path.abspath(__file__))} + body
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, f"the child process died ({run.returncode}): {run.stderr[-2000:]}"
    return [json.loads(line) for line in run.stdout.strip().splitlines()]


def assert_names_the_stack(text, stack):
    """The refusal names the thread's stack in KiB: the size the thread was started with, or on the main thread
    (stack 0) its soft stack limit, less the few KiB the system keeps at its top."""
    found = re.search(r"the (\d+) KiB stack of this thread", text)
    assert found, text
    named = int(found.group(1))
    if stack:
        assert named == stack // KIB, text
    else:
        limit = resource.getrlimit(resource.RLIMIT_STACK)[0]
        if limit != resource.RLIM_INFINITY:
            assert limit // KIB - 64 <= named <= limit // KIB, (text, limit)


def assert_refused_naming_depth_and_remedy(refusal, stack=None):
    kind, text = refusal
    assert kind in ("RecursionError", "MarivelError") or kind.startswith("Marivel"), refusal
    assert "levels deep" in text and "threading.stack_size" in text, refusal
    if stack is not None and kind != "RecursionError":
        assert_names_the_stack(text, stack)


# ---- a payoff expression many levels deep --------------------------------------------------------------------------

# Index + 1 + 1 + ... : its value at a fixing x is x + depth, which the next shallow call must still give.
PAYOFF = r"""
DEPTH = %(depth)d
sys.setrecursionlimit(1_000_000)
deep_form = "Index"
for _ in range(DEPTH):
    deep_form = {"Plus": (deep_form, {"Const": 1.0})}
# Read once on a thread with room to spare (each Plus(q, ...) would copy q: a loop of them takes quadratic time).
q = on_thread(256 * 1024 * 1024, lambda: M.PayoffOps.from_dict(deep_form))
shallow = M.PayoffOps.Plus(M.PayoffOps.Index, M.PayoffOps.Const(1.0))
%(limit)s
calls = {
    "eval": (lambda: q.eval(0.5), lambda: shallow.eval(0.5)),
    "to_dict": (lambda: len(q.to_dict()), lambda: shallow.to_dict()),
    "repr": (lambda: len(repr(q)), lambda: repr(shallow)),
    "from_dict": (lambda: M.PayoffOps.from_dict(deep_form).eval(0.5), lambda: M.PayoffOps.from_dict(shallow.to_dict()).eval(0.5)),
    # a coupon checks its payoff's bounds and collars level by level
    "coupon": (lambda: M.OptionEmbeddedCoupon("SOFR", q).notional,
               lambda: M.OptionEmbeddedCoupon("SOFR", shallow).payoff.eval(0.5)),
}
deep_call, next_call = calls[%(call)r]
print(json.dumps(on_thread(%(stack)d, lambda: [outcome(deep_call), outcome(next_call)])))
print(json.dumps(outcome(lambda: q.eval(0.5))))
"""

SHALLOW_ANSWERS = {"eval": 1.5, "to_dict": {"Plus": ["Index", {"Const": 1.0}]},
                   "repr": "PayoffOps(Plus=['Index', {'Const': 1.0}])", "from_dict": 1.5, "coupon": 1.5}
# Every call on the small threads; reading and writing the dict form on the main thread too, whose 8 MiB a
# 20,000-level form overruns. Evaluating and a coupon's check there are followed, as they always were (evaluating
# is checked beside each small thread).
PAYOFF_CASES = [(call, stack) for call in SHALLOW_ANSWERS for stack in STACKS
                if call not in ("eval", "coupon") or STACKS[stack]]


@pytest.mark.parametrize("call, stack", PAYOFF_CASES)
def test_a_payoff_too_deep_for_the_stack_is_refused_and_the_next_call_answers(call, stack):
    # 20,000 levels: past what a 1 MiB thread can follow for any of the four, and what the main thread's 8 MiB can
    # for reading or writing the form. The interpreter's limit is raised, so that the stack is what ends them; for
    # repr it is set back, as Python's own repr of the nested dict would overrun the stack under a raised limit.
    body = PAYOFF % {"depth": 20_000, "call": call, "stack": STACKS[stack],
                     "limit": "sys.setrecursionlimit(1_000)" if call == "repr" else ""}
    (deep, after), on_main_thread = child(body)
    assert on_main_thread == ["ok", 20_000.5]
    expected = SHALLOW_ANSWERS[call]
    if call == "to_dict":
        after[1]["Plus"] = list(after[1]["Plus"])
    assert after == ["ok", expected]
    if call == "repr":
        # Refused by the stack check writing the form or by the interpreter's own recursion limit, never a crash.
        assert deep[0] != "ok", deep
        assert deep[0] == "RecursionError" or "levels deep" in deep[1], deep
    else:
        assert_refused_naming_depth_and_remedy(deep, STACKS[stack])


# ---- a deep payoff copied, compared, hashed and freed -------------------------------------------------------------

# A payoff is copied into every expression built on it, compared and hashed in coupons' terms, and freed with its last
# reference, on whichever thread does so: none of these refuses, so each must follow a tree of any depth on any stack.
# Index + 1 + ... + 1 is read on a thread with room to spare, its twin from the same form and a payoff differing only
# in its deepest constant; each road then runs on a 512 KiB thread, and the main thread answers after it.
HANDLED = r"""
from marivel import _cashflow_probe as probe
DEPTH = 20_000
sys.setrecursionlimit(1_000_000)
def form(deepest):
    f = {"Plus": ("Index", {"Const": deepest})}
    for _ in range(DEPTH - 1):
        f = {"Plus": (f, {"Const": 1.0})}
    return f
def read_big(f):
    return on_thread(256 * 1024 * 1024, lambda: M.PayoffOps.from_dict(f))
held = {"q": read_big(form(1.0)), "twin": read_big(form(1.0)), "other": read_big(form(2.0))}
def drop():
    del held["q"]
    return True
roads = {
    "copy": lambda: held.__setitem__("built", M.PayoffOps.Plus(held["q"], 1.0)) or True,
    "equality": lambda: [probe.payoff_equal(held["q"], held["twin"]), probe.payoff_equal(held["q"], held["other"])],
    "hash": lambda: [probe.payoff_hash(held["q"]) == probe.payoff_hash(held["twin"]),
                     probe.payoff_hash(held["q"]) == probe.payoff_hash(held["other"])],
    "drop": drop,
}
print(json.dumps(on_thread(512 * 1024, lambda: outcome(roads[%(road)r]))))
print(json.dumps([outcome(lambda: held[k].eval(0.5)) for k in ("built", "q", "twin", "other") if k in held]))
"""

# On the small thread: each road's answer; then the main thread's values at a fixing of 0.5 of what is still held
# (the copy Index + 1 + ... , the payoff, its twin, the other), each the fixing plus its constants.
HANDLED_ANSWERS = {
    "copy": (True, [20_001.5, 20_000.5, 20_000.5, 20_001.5]),
    "equality": ([True, False], [20_000.5, 20_000.5, 20_001.5]),
    "hash": ([True, False], [20_000.5, 20_000.5, 20_001.5]),
    "drop": (True, [20_000.5, 20_001.5]),
}


@pytest.mark.parametrize("road", HANDLED_ANSWERS)
def test_a_deep_payoff_is_copied_compared_hashed_and_freed_on_a_small_stack(road):
    on_small_thread, then = child(HANDLED % {"road": road})
    answer, values = HANDLED_ANSWERS[road]
    assert on_small_thread == ["ok", answer]
    assert then == [["ok", v] for v in values]


# A copy of a 100,000-level payoff built and dropped eleven times on a 512 KiB thread: each drop gives every node
# back to the heap, so the bytes the heap has in use after the eleventh are those after the first. A drop that kept
# its nodes would keep ten copies more. Counted by the allocator's own total in use (every arena): resident memory
# would hide nodes kept in blocks the heap had already freed.
DROPPED_AGAIN = r"""
import ctypes, gc
sys.setrecursionlimit(1_000_000)
class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                                               "uordblks", "fordblks", "keepcost")]
mallinfo2 = ctypes.CDLL(None).mallinfo2
mallinfo2.restype = Mallinfo2
def in_use():
    info = mallinfo2()
    return info.uordblks + info.hblkhd
form = "Index"
for _ in range(100_000):
    form = {"Plus": (form, {"Const": 1.0})}
q = on_thread(256 * 1024 * 1024, lambda: M.PayoffOps.from_dict(form))
del form
gc.collect()
def copies():
    held = []
    before = in_use()
    held.append(M.PayoffOps.Plus(q, 1.0))
    one_copy = in_use() - before
    held.clear()
    after_first = in_use()
    for _ in range(10):
        held.append(M.PayoffOps.Plus(q, 1.0))
        held.clear()
    return [one_copy, in_use() - after_first]
print(json.dumps(on_thread(512 * 1024, lambda: outcome(copies))))
print(json.dumps(on_thread(256 * 1024 * 1024, lambda: outcome(lambda: q.eval(0.5)))))
"""


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "mallinfo2"), reason="the C library has no mallinfo2")
def test_a_deep_payoff_copied_and_dropped_again_and_again_gives_its_nodes_back():
    (kind, answer), value = child(DROPPED_AGAIN)
    assert kind == "ok", answer
    one_copy, grown = answer
    assert one_copy > 2 * 2 ** 20, answer  # 200,001 nodes: a few MiB
    assert grown < one_copy, answer
    assert value == ["ok", 100_000.5]


# ---- a deep payoff's text ------------------------------------------------------------------------------------------

# Five kinds in turn, the deeper subtree on the left at even levels and on the right at odd ones, each level with its
# own constant: a level dropped, doubled or turned round changes the text. Read on a thread with room to spare, its
# text is written on a 512 KiB thread, then a shallow payoff's on the main thread.
TEXT = r"""
from marivel import _cashflow_probe as probe
sys.setrecursionlimit(1_000_000)
KINDS = ("Plus", "Max", "Times", "Minus", "Min")
form = "Index"
for i in range(20_000):
    c = {"Const": i + 0.25}
    form = {KINDS[i % 5]: (form, c) if i % 2 == 0 else (c, form)}
q = on_thread(256 * 1024 * 1024, lambda: M.PayoffOps.from_dict(form))
print(json.dumps(on_thread(512 * 1024, lambda: outcome(lambda: probe.payoff_debug(q)))))
print(json.dumps(outcome(lambda: probe.payoff_debug({"Max": ["Index", {"Const": 0.05}]}))))
"""


def test_a_deep_payoff_s_text_is_written_on_a_small_stack():
    (kind, text), shallow = child(TEXT)
    # Built by hand from the outside in: each level opens before the deeper subtree and closes after it.
    opening, closing = [], []
    for i in range(20_000):
        name, const = ("Plus", "Max", "Times", "Minus", "Min")[i % 5], f"Const({i + 0.25!r})"
        if i % 2 == 0:
            opening.append(f"{name}(")
            closing.append(f", {const})")
        else:
            opening.append(f"{name}({const}, ")
            closing.append(")")
    by_hand = "".join(reversed(opening)) + "Index" + "".join(closing)
    assert kind == "ok", text[:2000]
    assert text == by_hand
    assert shallow == ["ok", "Max(Index, Const(0.05))"]


# ---- nested evaluations: portfolios inside portfolios, pricers evaluating again ------------------------------------

NESTED = r"""
sys.setrecursionlimit(1_000_000)
class Deep: pass
class Again:
    def evaluate(self, trade, requests, context):
        trade.left -= 1
        if trade.left == 0: return M.EvaluationResults(mk.REFERENCE_DATE, 'deep', price=7.0)
        return context.evaluate(trade)
def nested(trade, n):
    p = M.Portfolio('p', [trade])
    for _ in range(n): p = M.Portfolio('p', [p])
    return p
def again(n):
    d = Deep(); d.left = n
    return d
def run(depth):
    # Objects are used on the thread that made them: everything is made here.
    ctx = mk.context()
    ctx.register_pricer(Deep, Again())
    trade = M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)
    deep = nested(trade, depth) if %(road)r == "portfolio" else again(depth)
    with ctx:
        return [ctx.evaluate(trade).price, outcome(lambda: ctx.evaluate(deep).price),
                outcome(lambda: ctx.evaluate(trade).price), outcome(lambda: ctx.evaluate(again(3)).price)]
print(json.dumps(on_thread(%(stack)d, lambda: run(%(depth)d))))
print(json.dumps(run(500)))
"""


@pytest.mark.parametrize("road", ["portfolio", "pricer"])
@pytest.mark.parametrize("stack, depth", [(1024 * KIB, 500), (2048 * KIB, 999)])
def test_nested_evaluations_past_the_stack_left_are_refused_and_the_next_call_answers(road, stack, depth):
    [[alone, deep, after, pricer], on_main_thread] = child(NESTED % {"road": road, "depth": depth, "stack": stack})
    assert after == ["ok", alone] and pricer == ["ok", 7.0]
    kind, text = deep
    assert kind.startswith("Marivel"), deep
    assert "stack" in text and "threading.stack_size" in text, deep
    assert_names_the_stack(text, stack)
    if road == "portfolio":
        assert "levels deep inside other portfolios" in text, deep
    # The main thread's 8 MiB still follows 500 levels: a nested portfolio is worth its one swap, bit for bit.
    assert on_main_thread == [alone, ["ok", alone if road == "portfolio" else 7.0], ["ok", alone], ["ok", 7.0]]


# ---- a nested script -----------------------------------------------------------------------------------------------

SCRIPT = r"""
from test_evaluate_script import script
def runs():
    ctx = mk.context()
    ctx.initialize()
    def run(code):
        return ctx.evaluate_script(script(events=[{"date": mk.REFERENCE_DATE, "code": code}]), 1)["x"]
    deep = "x = " + "(" * %(depth)d + "1" + ")" * %(depth)d + ";"
    return [outcome(lambda: run(deep)), outcome(lambda: run("x = (1 + 2) * 3;"))]
print(json.dumps(on_thread(%(stack)d, runs)))
"""


def test_a_script_nested_past_the_stack_left_is_refused_and_the_next_script_runs():
    [[deep, after]] = child(SCRIPT % {"depth": 450, "stack": 256 * KIB})
    assert after == ["ok", 9.0]
    assert deep[0].startswith("Marivel"), deep
    assert "levels deep" in deep[1] and "threading.stack_size" in deep[1], deep
    assert_names_the_stack(deep[1], 256 * KIB)


# ---- special methods given an argument of the wrong type ----------------------------------------------------------

WRONG_TYPES = r"""
loan = M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(0.08)], "EUR")
portfolio = M.Portfolio("p", [M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)])
calls = {
    "Loan.__getattr__(1.5)": lambda: loan.__getattr__(1.5),
    "Loan.__getattr__(2**64)": lambda: loan.__getattr__(2**64),
    "Loan.__getattr__(0)": lambda: loan.__getattr__(0),
    "Loan.__getattr__(None)": lambda: loan.__getattr__(None),
    "Loan.__getattr__(b'notional')": lambda: loan.__getattr__(b"notional"),
    "Portfolio.__len__(5)": lambda: M.Portfolio.__len__(5),
    "Portfolio.__repr__(1.5)": lambda: M.Portfolio.__repr__(1.5),
    "Portfolio.identifier of a str": lambda: M.Portfolio.identifier.fget("p"),
}
rows = {}
for name, call in calls.items():
    print(json.dumps(["running", name]), flush=True)
    rows[name] = outcome(call)
rows["next call"] = outcome(lambda: [len(portfolio), repr(portfolio)])
print(json.dumps(rows))
"""


def test_special_methods_refuse_an_argument_of_the_wrong_type_with_a_type_error():
    rows = child(WRONG_TYPES)[-1]
    after = rows.pop("next call")
    assert after == ["ok", [1, "Portfolio(identifier=\"p\", trades=1)"]]
    for name, (kind, text) in rows.items():
        assert kind in ("TypeError", "MarivelTypeError"), (name, kind, text)  # the latter is a TypeError too
    for name in ["Loan.__getattr__(1.5)", "Loan.__getattr__(2**64)", "Loan.__getattr__(0)"]:
        given = {"1.5": "float", "2**64": "int", "0": "int"}[name.split("(")[1].rstrip(")")]
        assert rows[name][1] == f"attribute name must be string, not '{given}'"
    assert "Portfolio" in rows["Portfolio.__len__(5)"][1] and "int" in rows["Portfolio.__len__(5)"][1]


# ---- a value nested 100,000 deep in any field ---------------------------------------------------------------------

# Every class the module binds, given a list (and a dict) nested 100,000 deep in each field it takes: each parameter
# of its constructor, and each place in its dict form, read by from_dict and, for a product, by its constructor. With
# the interpreter's limit raised the stack is all that bounds a walk: every call must answer or be refused with an
# exception whose text shows a short form of the value (the interpreter's repr of it would walk the whole of it, and
# overrun the stack), and the process goes on to answer.
DEEP = r"""
import copy, inspect
sys.path.insert(0, %(tests)r)
from test_store_memory import PRELUDE as STORES
exec(STORES.replace("TESTS", repr(%(tests)r)).replace("LIMIT_NOT_ENFORCED", "77"))
import test_roads_agree as roads
deep_list, deep_dict = [], {}
for _ in range(100_000):
    deep_list, deep_dict = [deep_list], {"x": deep_dict}
NESTED = {"list": deep_list, "dict": deep_dict}

def places(tree, at=()):
    # Every member of a dict form and the first item of each of its lists (the others are read alike), outermost
    # first, without recursion.
    pending = [(tree, at)]
    while pending:
        node, where = pending.pop()
        items = node.items() if isinstance(node, dict) else enumerate(node[:1]) if isinstance(node, list) else ()
        for key, value in items:
            yield where + (key,)
            pending.append((value, where + (key,)))

def with_value(tree, place, value):
    # The form with `value` at `place`: the containers on the way there copied, the rest shared.
    changed = node = copy.copy(tree)
    for key in place[:-1]:
        node[key] = copy.copy(node[key])
        node = node[key]
    node[place[-1]] = value
    return changed

def samples_made():
    # A sample of each class (of each with a dict form, where methods are not called), made as the allocation-failure
    # sweep makes it, on the thread that calls into it: objects bound to the thread that made them refuse others.
    ns = dict(globals())
    exec(%(market)r, ns)
    exec(%(forms)r, ns)
    if %(members)r:
        exec("simulated = M.PricingContext(context.quotes, context.curve_configurations, csa_policy=context.csa_policy, "
             "simulations=[M.SimulationConfiguration.from_dict(simulation_form)])\n"
             "simulated.initialize()\nxva = " + %(xva)r, ns)
    return {name: eval(make, ns) for name, make in %(samples)r if %(members)r or hasattr(getattr(M, name), "from_dict")}

def calls_made(samples):
    calls = []
    for name in %(names)r:
        cls = getattr(M, name)
        try:
            parameters = list(inspect.signature(cls).parameters)
        except (TypeError, ValueError):
            parameters = []
        for kind, deep in NESTED.items():
            for p in parameters:
                calls.append((f"{name}({p}=<{kind}>)", lambda cls=cls, p=p, deep=deep: cls(**{p: deep})))
            calls.append((f"{name}(<{kind}>)", lambda cls=cls, deep=deep: cls(deep)))
        sample = samples.get(name)
        if %(members)r:
            # Each public method and static method given the value as its first argument.
            for member, attribute in vars(cls).items():
                if member.startswith("_") or isinstance(attribute, (property, cls)) or not callable(getattr(cls, member)):
                    continue
                static = isinstance(attribute, (staticmethod, classmethod))
                if not static and sample is None:
                    continue
                for kind, deep in NESTED.items():
                    calls.append((f"{name}.{member}(<{kind}>)",
                                  lambda f=getattr(cls if static else sample, member), deep=deep: f(deep)))
        if sample is None or not hasattr(cls, "from_dict") or not hasattr(sample, "to_dict"):
            continue
        form = sample.to_dict()
        product = isinstance(sample, M.Instrument) and isinstance(form, dict) and set(form) <= set(parameters)
        if %(walked)r is not None and name not in %(walked)r:
            continue
        for place in places(form):
            changed = with_value(form, place, deep_list)
            calls.append((f"{name}.from_dict at {place}", lambda cls=cls, d=changed: cls.from_dict(d)))
            if product and len(place) == 1:
                calls.append((f"{name}(**form) at {place}", lambda cls=cls, d=changed: cls(**d)))
    return calls

def run_all():
    calls = calls_made(samples_made())
    return len(calls), {label: outcome(lambda: call() is not None) for label, call in calls}

sys.setrecursionlimit(%(limit)d)
count, rows = on_thread(%(stack)d, run_all)
print(json.dumps({"count": count}), flush=True)
print(json.dumps(rows), flush=True)
sys.setrecursionlimit(1_000)
print(json.dumps(outcome(lambda: M.FixedRateCoupon(0.03).amount())))
"""

# The interpreter's limit raised as far as each stack would let its repr go: 1,000,000 on the main thread, 3,000 on
# a 256 KiB thread; and the classes whose dict forms are given the value at each place (None: all of them). A
# reader follows the value some 40,000 levels on the main thread's 8 MiB before it is refused (a tenth of a second
# each): there the constructors' parameters of every class and the coupon forms; on the small thread, whose 3,000
# levels the interpreter's repr would overrun as well, every place of every form and the first argument of every
# public method.
DEEP_STACKS = {"main thread": (0, 1_000_000, ["FixedRateCoupon", "SteppedCouponBond"], False),
               "256 KiB thread": (256 * KIB, 3_000, None, True)}


def _deep_samples():
    """(class, how a sample is made) of every class the module registers (the allocation-failure sweep's), the
    classes' names, and what the samples are made from."""
    import test_allocation_failures as af
    samples = [(name, make.replace("FORM", f"({form})") if form else make) for name, make, form, _ in af.MEMBER_CLASSES
               if make and ("FORM" not in make or form)]
    names = sorted(name for name, *_ in af.MEMBER_CLASSES)
    return samples, names, af.MARKET, af.FORMS, af.BOUND_XVA


@pytest.mark.parametrize("stack", DEEP_STACKS)
def test_a_value_nested_100_000_deep_in_any_field_is_refused_showing_a_short_form(stack):
    samples, names, market, forms, xva = _deep_samples()
    size, limit, walked, members = DEEP_STACKS[stack]
    body = DEEP % {"walked": walked, "members": members, "xva": xva, "tests": os.path.dirname(os.path.abspath(__file__)), "market": market, "forms": forms,
                   "samples": samples, "names": names, "stack": size, "limit": limit}
    count, rows, after = child(body)
    assert after == ["ok", 0.03 * 1.0 * 1.0] or after[0] == "ok", after
    assert len(rows) == count["count"] >= 1000, count
    # Every class the module binds had its fields given the value; those with a dict form, each place in it.
    assert {label.split("(")[0].split(".")[0] for label in rows} == set(names)
    assert any(label.startswith("FixedRateCoupon.from_dict at ('FixedRateCoupon', 'rate')") for label in rows), \
        [label for label in rows if label.startswith("FixedRateCoupon")]
    for label, (kind, text) in rows.items():
        if kind == "ok":
            continue
        # Refused as any bad input is (the interpreter's RecursionError included; an object bound to the thread that
        # made it refuses another thread), never by the process ending.
        assert kind.startswith("Marivel") or kind in ("TypeError", "ValueError", "RecursionError", "KeyError",
                                                      "BindingError"), \
            (label, kind, text[:500])
        # A short form of the value: never the whole of it (its repr is 200,000 characters and more).
        assert len(text) < 5_000 and "[[[[" * 20 not in text and "{'x': " * 20 not in text, (label, text[:500])
    shown = rows["FixedRateCoupon(rate=<list>)"][1]
    assert "rate [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[... (list) is no rate" in shown, shown
