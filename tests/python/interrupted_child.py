"""A long run in a child process stopped by a real SIGINT: the child reads its case as JSON from stdin, prepares
the run, says "started" and runs it, timing the KeyboardInterrupt on the system's monotonic clock (the parent's
too); then it does the same kind of work, small, and prints both as JSON. Shared by the Ctrl-C tests of builds
and of curves."""
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# What every child program starts with; its own part defines long_run(case) (a callable, prepared but not run)
# and small(case) (the small work's answer).
HEAD = r"""
import json, signal, sys, time
# Python's own handler even when the parent ignores SIGINT (as a background job of a shell does).
signal.signal(signal.SIGINT, signal.default_int_handler)
case = json.load(sys.stdin)
sys.path.insert(0, case["here"])
import marivel as M
import readme_market as mk
"""

# And ends with: with "seconds" 0 it only computes the small work.
TAIL = r"""
outcome = {}
if case["seconds"]:
    run = long_run(case)
    print("started", flush=True)
    try:
        run()
        outcome["raised"] = None
    except KeyboardInterrupt:
        outcome.update(raised="KeyboardInterrupt", at=time.monotonic())
outcome["small"] = small(case)
print(json.dumps(outcome), flush=True)
"""


def _start(program):
    return subprocess.Popen([sys.executable, "-c", HEAD + program + TAIL], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def small_answer(program, **case):
    """The small work's answer in a process that was never interrupted."""
    p = _start(program)
    out, err = p.communicate(json.dumps({"here": HERE, **case, "seconds": 0}), timeout=120)
    assert p.returncode == 0, err
    return json.loads(out)["small"]


def interrupt_after(program, seconds, **case):
    """Starts the run, sends SIGINT `seconds` after it started; returns what the child printed (with the seconds
    its exit took after, "exit_seconds") and how long after the signal the KeyboardInterrupt was seen."""
    p = _start(program)
    try:
        p.stdin.write(json.dumps({"here": HERE, **case, "seconds": seconds}))
        p.stdin.close()
        assert p.stdout.readline() == "started\n", p.stderr.read()
        time.sleep(seconds)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        line = p.stdout.readline()
        assert line, p.stderr.read()
        seen = json.loads(line)
        printed = time.monotonic()
        assert p.wait(timeout=60) == 0
        # How long the interpreter took to exit once the run's outcome was printed: work a stop left running
        # on a thread of its own is waited for then.
        seen["exit_seconds"] = time.monotonic() - printed
    finally:
        if p.poll() is None:
            p.kill()
    assert seen["raised"] == "KeyboardInterrupt", "the run ended before the signal"
    return seen, seen["at"] - sent
