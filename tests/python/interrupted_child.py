"""A long run in a child process stopped by a real SIGINT: the child reads its case as JSON from stdin, prepares
the run, says "started" and runs it, timing the KeyboardInterrupt on the system's monotonic clock (the parent's
too) and on its own CPU clock; then it does the same kind of work, small, and prints both as JSON. Shared by the
Ctrl-C tests of builds, curves, books, tables, conversions, archives and scripts.

How late the KeyboardInterrupt comes is measured three ways: in wall time, in the CPU time of the child's main
thread (the one the run stops on) and in the CPU time of the whole child (workers and the release thread, which
frees what the run had made, included) after the signal. The library aims at a tenth of a second of wall time
(bench/python_ctrl_c_bench.py prints each run's figures beside that aim); a test cannot hold a busy machine to it,
since a loaded core may leave the child waiting for seconds. The tests bound what only a fault exceeds: the work
done after the signal (CPU time, which waiting for a core does not stretch) and, for a stop that never comes,
seconds of wall time."""
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

AIM = 0.1           # seconds from Ctrl-C to KeyboardInterrupt the library aims at, on an idle machine
# CPU seconds the main thread may spend after the signal: a run that waits for its work spends more. A loop that
# polls too rarely shows here (joining a 30 MB script's tokens once spent 0.6 s of CPU on an idle core and 1.2 s
# on a busy one before it looked); the benchmark shows each phase's figure beside the aim.
CPU_BOUND = 1.0
PROCESS_CPU_BOUND = 2.0  # and the whole child: workers that go on with the run spend more
WALL_BOUND = 10.0   # wall seconds: only a stop that never comes (or waits out the run) takes longer, however busy
HANG = 900          # wall seconds a child may take in all before it counts as hung, on a machine as busy as any


def cpu_seconds(pid, thread=None):
    """The CPU time the process `pid` has used so far, all its threads (those that ended included), or only its
    thread `thread`: to the nanosecond, as the thread's own clock reads it, where the system keeps that
    (schedstat); else in clock ticks, which read up to a tick short."""
    if thread is not None:
        try:
            with open(f"/proc/{pid}/task/{thread}/schedstat") as f:
                return int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    path = f"/proc/{pid}/stat" if thread is None else f"/proc/{pid}/task/{thread}/stat"
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Late(tuple):
    """(wall seconds, main thread's CPU seconds, whole process's CPU seconds) from the signal to the
    KeyboardInterrupt."""

    def __new__(cls, wall, cpu, process_cpu):
        return super().__new__(cls, (wall, cpu, process_cpu))

    wall = property(lambda self: self[0])
    cpu = property(lambda self: self[1])
    process_cpu = property(lambda self: self[2])

    def __repr__(self):
        return f"Late(wall={self.wall:.3f} s, cpu={self.cpu:.3f} s, process_cpu={self.process_cpu:.3f} s)"


def cpu_now(pid):
    """(main thread's, whole process's) CPU seconds of the child `pid` now."""
    return cpu_seconds(pid, pid), cpu_seconds(pid)


def late_since(sent, cpu_sent, at, thread_cpu, process_cpu):
    return Late(at - sent, thread_cpu - cpu_sent[0], process_cpu - cpu_sent[1])


def assert_prompt(late, cpu_bound=CPU_BOUND):
    """The KeyboardInterrupt came after little work and without a wait only a fault takes."""
    assert late.cpu < cpu_bound and late.process_cpu < PROCESS_CPU_BOUND and late.wall < WALL_BOUND, late


# What every child program starts with; its own part defines long_run(case) (a callable, prepared but not run)
# and small(case) (the small work's answer).
HEAD = r"""
import json, signal, sys, time
# Python's own handler even when the parent ignores SIGINT (as a background job of a shell does).
signal.signal(signal.SIGINT, signal.default_int_handler)
case = json.load(sys.stdin)
sys.path.insert(0, case["here"])
from emulation import size  # a run's size, a tenth of it under a user-mode emulator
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
        outcome.update(raised="KeyboardInterrupt", at=time.monotonic(), thread_cpu=time.thread_time(),
                       process_cpu=time.process_time())
outcome["small"] = small(case)
outcome["cpu_printed"] = time.process_time()
print(json.dumps(outcome), flush=True)
"""


def _start(program):
    return subprocess.Popen([sys.executable, "-c", HEAD + program + TAIL], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def small_answer(program, **case):
    """The small work's answer in a process that was never interrupted."""
    p = _start(program)
    out, err = p.communicate(json.dumps({"here": HERE, **case, "seconds": 0}), timeout=HANG)
    assert p.returncode == 0, err
    return json.loads(out)["small"]


def interrupt_after(program, seconds, **case):
    """Starts the run, sends SIGINT `seconds` after it started; returns what the child printed (with the seconds
    its exit took after, "exit_seconds") and how long after the signal the KeyboardInterrupt was seen (a Late:
    wall seconds, and the CPU seconds the child's main thread and the whole child spent meanwhile)."""
    p = _start(program)
    try:
        p.stdin.write(json.dumps({"here": HERE, **case, "seconds": seconds}))
        p.stdin.close()
        assert p.stdout.readline() == "started\n", p.stderr.read()
        time.sleep(seconds)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        # The child's CPU read once the signal is sent: read before, what the child did while this process waited
        # for a busy core between the reading and the sending counted as work after the signal.
        cpu_sent = cpu_now(p.pid)
        line = p.stdout.readline()
        assert line, p.stderr.read()
        seen = json.loads(line)
        printed = time.monotonic()
        deadline = time.monotonic() + HANG
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        assert pid, "the child did not exit"
        p.returncode = os.waitstatus_to_exitcode(status)
        assert p.returncode == 0, p.stderr.read()
        # How long the interpreter took to exit once the run's outcome was printed: work a stop left running
        # on a thread of its own is waited for then (a Late, as the signal's).
        exit_cpu = usage.ru_utime + usage.ru_stime - seen["cpu_printed"]
        seen["exit_seconds"] = Late(time.monotonic() - printed, exit_cpu, exit_cpu)
    finally:
        if p.poll() is None:
            p.kill()
    assert seen["raised"] == "KeyboardInterrupt", "the run ended before the signal"
    return seen, late_since(sent, cpu_sent, seen["at"], seen["thread_cpu"], seen["process_cpu"])
