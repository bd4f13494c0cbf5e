"""Scripts nested deep, valued on threads started with a small stack and on the main thread: every walk over a
parsed script (the parser, the indexer, the preparation passes, the sharp and the smoothed evaluators) is bounded
by the stack the thread has left, so each script either gives what the same computation written flat gives, bit
for bit, or is refused with the depth reached and the remedy; none ends the process. Each stack runs in a child
process, so a crash fails the test rather than ending the run."""
import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, sys, threading
sys.path.insert(0, %(tests)r)
import marivel as M
import readme_market as mk
from test_evaluate_script import script

# Each form: the code nested n levels deep, and the same computation written flat.
FORMS = {
    "if blocks": (lambda n: "x = 0; " + "if 1 > 0 { " * n + "x = 1;" + " }" * n, "x = 0; if 1 > 0 { x = 1; }"),
    "else-if chains": (lambda n: "x = 0; " + "if 1 < 0 { x = 2; } else { " * n + "x = 1;" + " }" * n,
                       "x = 0; if 1 < 0 { x = 2; } else { x = 1; }"),
    "loops": (lambda n: "x = 0; " + "for i in [1] { " * n + "x += 1;" + " }" * n, "x = 0; x += 1;"),
    "parentheses": (lambda n: "x = " + "(" * n + "1.5" + ")" * n + ";", "x = 1.5;"),
    "parentheses, smoothed": (lambda n: "if true { } x = " + "(" * n + "1.5" + ")" * n + ";",
                              "if true { } x = 1.5;"),
    "function calls": (lambda n: "x = " + "max(0, " * n + "1.25" + ")" * n + ";", "x = max(0, 1.25);"),
    "function calls, smoothed": (lambda n: "if true { } x = " + "max(0, " * n + "1.25" + ")" * n + ";",
                                 "if true { } x = max(0, 1.25);"),
    "nested sums": (lambda n: "x = " + "1 + (" * n + "1" + ")" * n + ";", None),
    "unary minus": (lambda n: "x = " + "-" * n + "1;", None),
    "conditions": (lambda n: "x = 0; if " + "(" * n + "1 > 0" + ")" * n + " { x = 1; }",
                   "x = 0; if 1 > 0 { x = 1; }"),
}
FLAT = {"nested sums": lambda n: "x = " + "1 + " * n + "1;", "unary minus": lambda n: "x = " + ("1;" if n %% 2 == 0 else "-1;")}

def outcome(ctx, code):
    try:
        return ["ok", ctx.evaluate_script(script(events=[{"date": mk.REFERENCE_DATE, "code": code}]), 1, 1)["x"]]
    except M.MarivelError as e:
        return [type(e).__name__, e.message]

def rows():
    ctx = mk.context()
    ctx.initialize()
    out = []
    for name, (deep, flat) in FORMS.items():
        for n in %(depths)r:
            flat_code = flat if flat is not None else FLAT[name](n)
            out.append([name, n, outcome(ctx, deep(n)), outcome(ctx, flat_code)])
    out.append(["after", 0, outcome(ctx, "x = (1 + 2) * 3;"), ["ok", 9.0]])
    return out

box = []
if %(stack)d:
    threading.stack_size(%(stack)d)
    t = threading.Thread(target=lambda: box.append(rows()))
    t.start()
    t.join()
else:
    box.append(rows())
print(json.dumps(box[0]))
"""

KIB = 1024
# The stacks: 256 KiB (nested blocks ended the process from 200 levels) and 512 KiB (from 400), and the
# main thread's 8 MiB, at depths around where each stack runs out and up to the parser's bound.
CASES = {"256 KiB thread": (256 * KIB, [100, 150, 200, 225, 250, 260, 270, 275, 300, 400]),
         "512 KiB thread": (512 * KIB, [300, 350, 400, 425, 450, 475, 497]),
         "main thread": (0, [200, 400, 497, 498])}


def child(stack, depths):
    code = CHILD % {"tests": os.path.dirname(os.path.abspath(__file__)), "stack": stack, "depths": depths}
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, f"the child process died ({run.returncode}): {run.stderr[-2000:]}"
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", list(CASES))
def test_a_nested_script_values_as_written_flat_or_is_refused_and_never_ends_the_process(case):
    stack, depths = CASES[case]
    results = child(stack, depths)
    assert results.pop() == ["after", 0, ["ok", 9.0], ["ok", 9.0]]
    kib = stack // KIB if stack else None
    for name, n, deep, flat in results:
        assert flat[0] == "ok", (name, n, flat)
        if deep[0] == "ok":
            assert deep[1] == flat[1], (name, n, deep, flat)  # the same bits
            continue
        text = deep[1]
        bounded = "levels deep would overrun the" in text and "threading.stack_size" in text
        assert bounded or "Nesting deeper than 500 levels" in text, (name, n, deep)
        if kib and bounded:
            assert f"overrun the {kib} KiB stack of this thread" in text, (name, n, text)
    # What the stack and the parser's bound leave room for values: 150 levels on 256 KiB, 350 on 512 KiB, 400 and
    # the deepest the parser accepts (497 blocks or parentheses) on the main thread; 498 are past its bound.
    room = {"256 KiB thread": 150, "512 KiB thread": 350, "main thread": 400}[case]
    for name, n, deep, _ in results:
        if n <= room and not (name == "nested sums" and 2 * n > 497):
            assert deep[0] == "ok", (name, n, deep)
        if case == "main thread" and n == 497 and name in ("if blocks", "else-if chains", "parentheses",
                                                            "parentheses, smoothed", "unary minus"):
            assert deep[0] == "ok", (name, n, deep)
        if n == 498 and name in ("if blocks", "parentheses"):  # the guide's two forms past the bound
            assert deep[0] != "ok" and "Nesting deeper than 500 levels" in deep[1], (name, n, deep)
