"""EvaluationResults built from Python rows and read back as tables: the time per cash-flow row.

    PYTHONPATH=build/all python3 bench/python_results_bench.py [--rows 20000] [--rounds 5]

Rows as a user or a JSON file gives them: dicts of texts and floats, with or without the coupon terms (a floating
coupon with a rate definition and an optional payoff). Each figure is the best of the rounds, in microseconds per
row; the load average is printed with the figures. The aims are for the constructor, the call that reads every row
through its dict form: a fifth of the 50 us (10 us with the terms 200 us, 40 us) it once took on a loaded machine.
The tables read back are shown beside, with no aim.
"""
import argparse
import datetime as dt
import os
import time

import marivel as M

DETAILS = {"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "notional": -100.0,
           "day_counter": "Actual360", "market_index": "EURIBOR6m", "spread": 0.001,
           "rate_definition": {"day_counter": "Actual360", "compounding": "Simple", "frequency": "Annual"},
           "payoff": {"Max": [{"Minus": ["Index", {"Const": 0.02}]}, {"Const": 0.0}]}}
AIM_US = {"plain": 10.0, "with coupon terms": 40.0}


def rows_of(n, details):
    rows = [{"payment_date": (dt.date(2025, 1, 1) + dt.timedelta(days=k)).isoformat(), "type": "FloatingRateCoupon",
             "amount": 1.0 + k * 1e-6, "currency": "EUR"} for k in range(n)]
    if details:
        for r in rows:
            r["coupon_details"] = DETAILS
    return rows


def best_us(rounds, n, fn):
    out = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        out = min(out, (time.perf_counter() - t0) / n * 1e6)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    n = args.rows
    M.EvaluationResults("2025-01-02", "T0", cashflows=[]).cashflows  # pandas loaded before any figure
    print(f"{n} rows, best of {args.rounds}; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'rows':<18} {'constructor us/row':>19} {'aim':>6}  {'cashflows':>9} {'coupons':>9} {'summary':>9}")
    for label, details in (("plain", False), ("with coupon terms", True)):
        rows = rows_of(n, details)
        build = best_us(args.rounds, n, lambda: M.EvaluationResults("2025-01-02", "T1", cashflows=rows))
        r = M.EvaluationResults("2025-01-02", "T1", cashflows=rows)
        tables = [best_us(args.rounds, n, lambda t=t: getattr(r, t)) for t in ("cashflows", "coupons", "cashflow_summary")]
        aim = AIM_US[label]
        print(f"{label:<18} {build:19.2f} {aim:6.1f}  {tables[0]:9.2f} {tables[1]:9.2f} {tables[2]:9.2f}   "
              f"{'met' if build <= aim else 'NOT MET'}")


if __name__ == "__main__":
    main()
