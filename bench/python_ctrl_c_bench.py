"""How soon Ctrl-C stops a long run: each run of the Ctrl-C tests (tests/python/test_long_runs_*.py,
test_script_long_runs.py, test_memory_bounds.py) in a child process of its own, stopped by a real SIGINT, with the
wall time, the main thread's and the whole process's CPU time from the signal to the KeyboardInterrupt printed
beside the aim of a tenth of a second.

The tests hold these runs only to bounds that a busy machine cannot reach (interrupted_child.CPU_BOUND and
WALL_BOUND); the aim is this benchmark's, on a machine with a core to spare.

    PYTHONPATH=build/all python3 bench/python_ctrl_c_bench.py [--repeat N] [--only SUBSTRING]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TESTS)

import interrupted_child as ic  # noqa: E402


def cases():
    """(name, run) where run() -> Late, for every Ctrl-C case of the suite."""
    import test_long_runs_archive as archive
    import test_long_runs_books as books
    import test_long_runs_builds as builds
    import test_long_runs_conversions as conversions
    import test_long_runs_curves as curves
    import test_long_runs_tables as tables
    import test_memory_bounds as mb
    import test_script_long_runs as scripts

    def marks(test):
        return [p.args for p in test.pytestmark if p.name == "parametrize"][0]

    out = []
    for module, test, key in ((books, books.test_ctrl_c_is_honoured_promptly, "run"),
                              (tables, tables.test_ctrl_c_stops_a_tables_making_within_the_bound, "run"),
                              (conversions, conversions.test_ctrl_c_stops_a_conversion_within_the_bound, "run"),
                              (builds, builds.test_ctrl_c_is_honoured_promptly, "run")):
        for run, seconds in marks(test)[1]:
            out.append((f"{module.__name__[5:]}: {run}, {seconds} s in",
                        lambda m=module, r=run, s=seconds, k=key: ic.interrupt_after(m.PROGRAM, s, **{k: r})[1]))
    for run, seconds in marks(tables.test_ctrl_c_stops_a_stores_walk_within_a_tenth_of_a_second_of_cpu)[1]:
        out.append((f"long_runs_tables: {run} of 450,000 quotes, {seconds} s in",
                    lambda r=run, s=seconds: ic.interrupt_after(tables.PROGRAM, s, run=r)[1]))
    # A store of two million quotes: its hash map walked, its identifiers sorted, the rows made, the DataFrame.
    for run in ("QuoteStore.to_dataframe", "QuoteStore.identifiers"):
        for seconds in (0.1, 0.3, 0.6, 1.5):
            out.append((f"long_runs_tables: {run} of two million quotes, {seconds} s in",
                        lambda r=run, s=seconds: ic.interrupt_after(tables.PROGRAM, s, run=r, quotes=2_000_000)[1]))
    for market, entry, seconds in marks(curves.test_ctrl_c_stops_a_curve_build_promptly)[1]:
        out.append((f"long_runs_curves: {market} ({entry}), {seconds} s in",
                    lambda m=market, e=entry, s=seconds: ic.interrupt_after(curves.PROGRAM, s, market=m, entry=e)[1]))
    # The tests' moments, and those between them at which a busy machine's signal lands in the script's reading.
    for kind, seconds in marks(scripts.test_ctrl_c_stops_a_long_script_preparation_promptly)[1] + [
            ("text", 0.5), ("text", 1.5), ("text", 2.0), ("text", 2.5)]:
        out.append((f"script_long_runs: {kind}, {seconds} s in",
                    lambda k=kind, s=seconds: ic.interrupt_after(scripts.RUNS, s, kind=k)[1]))

    def archive_write(quotes, seconds):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "archive.json")
            with open(path, "w") as f:
                f.write("[]")
            seen, late = ic.interrupt_after(archive.PROGRAM, seconds, path=path, quotes=quotes, snapshots=10)
            return late
    out.append(("long_runs_archive: 60 MB write, 1 s in", lambda: archive_write(6000, 1.0)))
    out.append(("long_runs_archive: 120 MB write, 0.5 s in", lambda: archive_write(12_000, 0.5)))

    def memory_bounds(name, delay):
        code = mb.program("signal.signal(signal.SIGINT, signal.default_int_handler)",
                          'print("ready", flush=True)', "try:", mb.indented(mb.LONG_RUNS[name]),
                          "except KeyboardInterrupt:",
                          '    print(json.dumps([time.monotonic(), time.thread_time(), time.process_time()]), '
                          'flush=True)')
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(delay)
            cpu_sent = ic.cpu_now(proc.pid)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=120)
        finally:
            proc.kill()
        return ic.late_since(sent, cpu_sent, *json.loads(out.strip().splitlines()[-1]))
    for name, delay in marks(mb.test_ctrl_c_is_honoured_promptly_however_long_the_run)[1]:
        out.append((f"memory_bounds: {name}, {delay} s in", lambda n=name, d=delay: memory_bounds(n, d)))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    print(f"aim {ic.AIM:.2f} s of wall time; the tests' bounds: {ic.CPU_BOUND:.2f} s of the main thread's CPU, "
          f"{ic.PROCESS_CPU_BOUND:.1f} s of the process's, {ic.WALL_BOUND:.0f} s of wall time")
    print(f"{'run':<75} {'wall s':>8} {'cpu s':>8} {'all s':>8}  aim")
    worst = 0.0
    for name, run in cases():
        if args.only not in name:
            continue
        lates = [run() for _ in range(args.repeat)]
        wall = statistics.median(late.wall for late in lates)
        cpu = statistics.median(late.cpu for late in lates)
        process = statistics.median(late.process_cpu for late in lates)
        worst = max(worst, max(late.wall for late in lates))
        print(f"{name:<75} {wall:8.3f} {cpu:8.3f} {process:8.3f}  {'met' if wall < ic.AIM else 'MISSED'}",
              flush=True)
    print(f"worst wall time {worst:.3f} s against the aim of {ic.AIM:.2f} s")


if __name__ == "__main__":
    main()
