"""Cost of a call into marivel from Python, each figure measured side by side with its reference in one run.

    PYTHONPATH=build/all python3 bench/python_call_bench.py [--rounds 15] [--number 200000]

Each pair is timed in alternating rounds (subject, reference, subject, ...) so that both see the same
machine load; a figure is the best round of each, in nanoseconds per call, and the ratio of the two bests.
"""
import argparse
import datetime
import sys
import timeit

import marivel


def best_pair(subject, reference, setup, rounds, number):
    timers = [timeit.Timer(stmt, globals=setup) for stmt in (subject, reference)]
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number) / number * 1e9)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()

    calendar = marivel.Calendar("TARGET")
    setup = {
        "marivel": marivel,
        "datetime": datetime,
        "calendar": calendar,
        # the native method the error boundary wraps, called without it
        "unguarded": vars(marivel.Calendar)["is_business_day"].__wrapped__,
        "date": marivel.Date(2024, 3, 15),
        "pydate": datetime.date(2024, 3, 15),
        "Date": marivel.Date,
        # the calls alone, without the attribute lookups that the forms above also time
        "parse": marivel.Date.parse,
        "fromisoformat": datetime.date.fromisoformat,
    }
    figures = [
        ("guarded call: Calendar.is_business_day(Date)", "calendar.is_business_day(date)",
         "unguarded native call", "unguarded(calendar, date)", 1.25),
        ("Date(2024, 3, 15)", "Date(2024, 3, 15)",
         "datetime.date(2024, 3, 15)", "datetime.date(2024, 3, 15)", 2.0),
        ("Date.parse('2024-03-15')", "Date.parse('2024-03-15')",
         "datetime.date.fromisoformat", "datetime.date.fromisoformat('2024-03-15')", 2.0),
        ("parse('2024-03-15'), parse = Date.parse", "parse('2024-03-15')",
         "fromisoformat, held the same way", "fromisoformat('2024-03-15')", 2.0),
        ("is_business_day(datetime.date)", "calendar.is_business_day(pydate)",
         "is_business_day(Date)", "calendar.is_business_day(date)", 1.3),
    ]
    # Informative only: a calendar call with the date as "YYYY-MM-DD" text.
    extras = [
        ("is_business_day('2024-03-15')", "calendar.is_business_day('2024-03-15')",
         "is_business_day(Date)", "calendar.is_business_day(date)"),
    ]

    print(f"marivel call costs, best of {args.rounds} rounds of {args.number} calls (Python {sys.version.split()[0]})")
    print(f"{'figure':<46} {'ns':>7}   {'reference':<30} {'ns':>7}   {'ratio':>6}   aim")
    all_met = True
    for label, subject, ref_label, reference, aim in figures:
        s, r = best_pair(subject, reference, setup, args.rounds, args.number)
        ratio = s / r
        met = ratio <= aim
        all_met &= met
        print(f"{label:<46} {s:7.1f}   {ref_label:<30} {r:7.1f}   {ratio:6.2f}   <= {aim:.2f} "
              f"{'met' if met else 'MISSED'}")
    for label, subject, ref_label, reference in extras:
        s, r = best_pair(subject, reference, setup, args.rounds, args.number)
        print(f"{label:<46} {s:7.1f}   {ref_label:<30} {r:7.1f}   {s / r:6.2f}   (no aim)")
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
