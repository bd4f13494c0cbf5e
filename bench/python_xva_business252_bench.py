"""run_xva of a small CDI note on a Business/252 CDI curve and on the default calendar-day one: the seconds of
each run, on the reference date before the note starts and on one while it runs on its stored fixings, with the
ratio of the two curves printed beside the aim "Business/252 within 3x of the calendar-day curve".

    PYTHONPATH=build/all python3 bench/python_xva_business252_bench.py [--rounds 3] [--limit 600]

The note, the market and the XVA configuration are those of tests/python/test_xva_cdi_periods.py (two paths,
quarterly dates); the fixings are the rates each curve projects for its days. Each figure is the best of the
rounds; a run still going after --limit seconds is stopped and shown as "> limit".
"""
import argparse
import datetime as dt
import os
import signal
import sys
import time

import marivel as M

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import test_cdi_periods_and_fixings as C  # noqa: E402
import test_xva_cdi_periods as T  # noqa: E402

CURVES = {"calendar days": None, "Business/252": "Business252"}
REFERENCES = ["2024-11-01", "2025-02-27"]
AIM = 3.0


def fixings(day_counter):
    """A fixing for every business day before the last reference date: the rate the curve projects for its day."""
    days = [(dt.date(2024, 11, 1) + dt.timedelta(days=i)).isoformat() for i in range(330)]
    with C.context("2024-11-01", day_counter) as ctx:
        factors = {d: ctx.curve("CDI").discount_factor(d) for d in days}
    store = M.FixingStore()
    for d in days:
        if d < C.AROUND_CARNIVAL[-1] and C.BRAZIL.is_business_day(d):
            following = C.next_business_day(dt.date.fromisoformat(d)).isoformat()
            store.add("CDI", d, (factors[d] / factors[following]) ** 252 - 1)
    return store


def run_seconds(day_counter, store, reference, limit):
    """Seconds of one run_xva of the note (its context built beforehand), or None when stopped at the limit."""
    trade = T.note("2024-12-03", "2025-03-03")
    with C.context(reference, day_counter, store) as ctx:
        ctx.evaluate(trade)
        netting = [M.NettingSet("A", [trade], M.CsaTerms("CDI", "BRL", 0.0, 0.4))]
        signal.setitimer(signal.ITIMER_REAL, limit)
        started = time.perf_counter()
        try:
            ctx.run_xva(T.CONFIG, netting)
            return time.perf_counter() - started
        except KeyboardInterrupt:  # the alarm's: a stopped run comes back as the interrupt
            return None
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit", type=float, default=600.0, help="seconds after which a run is stopped")
    args = parser.parse_args()

    def late(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, late)
    stores = {name: fixings(dc) for name, dc in CURVES.items()}
    best = {}
    for _ in range(args.rounds):
        for reference in REFERENCES:
            for name, dc in CURVES.items():
                s = run_seconds(dc, stores[name], reference, args.limit)
                key = (reference, name)
                if s is None or best.get(key, 0.0) is None:
                    best[key] = None
                else:
                    best[key] = min(best.get(key, float("inf")), s)
        if any(v is None for v in best.values()):
            break  # a run that reached the limit is not run again
    print(f"run_xva of a CDI note, 2 paths, quarterly dates (best of {args.rounds}; load average "
          f"{os.getloadavg()[0]:.1f})")
    for reference in REFERENCES:
        calendar, b252 = best[(reference, "calendar days")], best[(reference, "Business/252")]
        shown = f"{b252:9.4f} s" if b252 is not None else f"> {args.limit:g} s"
        ratio = f"{b252 / calendar:8.2f}x" if b252 is not None else f"> {args.limit / calendar:.0f}x"
        met = "met" if b252 is not None and b252 <= AIM * calendar else "NOT met"
        print(f"  reference {reference}: calendar days {calendar:9.4f} s, Business/252 {shown}, ratio {ratio}"
              f"   aim: Business/252 within {AIM:g}x of the calendar-day curve ({met})")


if __name__ == "__main__":
    main()
