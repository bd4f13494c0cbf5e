"""Large books and long products: a portfolio freed while memory is exhausted goes quietly, and Ctrl-C stops the
valuation of a large book, a long loan or bond and the reading of a large store promptly (the aim: a tenth of a second), the
interpreter then carrying on as a fresh one would."""
import pytest

from interrupted_child import assert_prompt, interrupt_after, small_answer
from test_memory_bounds import child

# ---- freeing when memory is exhausted --------------------------------------------------------------------------

# Every byte the limit leaves taken by the caller, in blocks down to the smallest, then given back.
EXHAUST = """
def exhaust():
    hog = []
    for size in (1 << 20, 1 << 16, 1 << 12, 256, 16):
        try:
            while True:
                hog.append(bytearray(size))
        except MemoryError:
            pass
    return hog
"""
BOOK = "book = M.Portfolio('BOOK', [M.Trade(mk.swap(f'S{i}'), trade_date=mk.REFERENCE_DATE) for i in range(1000)] * 200)"
# How the book goes once memory is exhausted: what is prepared before (a thread needs memory to start), then the
# going itself.
GOING = {
    "deleted": ("", "del book"),
    # The interpreter's own end frees it (the hog, made after it, is freed after it).
    "at exit": ("", ""),
    # The last reference dropped on a thread other than the one that made it.
    "dropped on another thread": ("""
        import threading
        box, go = [book], threading.Event()
        del book
        def drop():
            go.wait()
            mine = exhaust()  # the thread's own allocation arena too
            box.clear()
        dropper = threading.Thread(target=drop)
        dropper.start()
    """, """
        go.set()
        dropper.join()
    """),
}
SMALL_VALUE = """
small = M.Portfolio('SMALL', [M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE)] * 3)
print(json.dumps(bits([ctx.evaluate(small, ['Value', 'Sensitivities']).price])), flush=True)
"""


@pytest.mark.parametrize("going", GOING)
def test_a_portfolio_freed_with_memory_exhausted_goes_quietly(going):
    # The release of its members used to need memory of its own: std::bad_alloc in a destructor, SIGABRT.
    prepare, go = GOING[going]
    at_exit = going == "at exit"
    freed = child(EXHAUST, BOOK, prepare, "limit(64 * 2 ** 20)", "hog = exhaust()", go,
                  "print('[]')" if at_exit else "del hog", "" if at_exit else SMALL_VALUE)
    if not at_exit:
        assert freed == child(SMALL_VALUE)


# ---- Ctrl-C ----------------------------------------------------------------------------------------------------

PROGRAM = r"""
import datetime as dt

def book(n, requests):
    ctx = mk.context()
    ctx.initialize()
    p = M.Portfolio("BOOK", [M.Trade(mk.swap(f"S{i}"), trade_date=mk.REFERENCE_DATE) for i in range(n)])
    return lambda: ctx.evaluate(p, requests)

def daily_bond(anchor, requests):
    # A coupon every day for 1,000 years: some 365,000 of them (a quarter under an emulator), a valuation that
    # states some 360 MiB (2,700 years stated 960). Valued ten times, each a new trade (a trade's results are
    # kept), so that the run goes on well past the signal however fast the machine.
    b = M.FixedRateBond("B", "2025-01-31", f"{2025 + size(1000, 260)}-01-31", 1e6, 0.03, "EUR",
                        rate_frequency="Annual", payment_frequency="Daily")
    ctx = mk.context()
    ctx.initialize()
    ctx.evaluate(M.Trade(b, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor), ["Cashflows"])  # built beforehand
    trades = [M.Trade(b, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor) for _ in range(10)]

    def valuations():
        for trade in trades:
            ctx.evaluate(trade, requests)
    return valuations

def daily_loan():
    # Paying every day for a thousand years (250 under an emulator).
    loan = M.Loan("L", "2025-01-31", f"{2025 + size(1000, 250)}-01-31", 1e6, [M.FixedRateCoupon(0.05)], "EUR",
                  payment_frequency="Daily")
    ctx = mk.context()
    ctx.initialize()
    trade = M.Trade(loan, trade_date=mk.REFERENCE_DATE)
    return lambda: ctx.evaluate(trade, ["Value"])

def quotes(n):
    d = {"reference_date": mk.REFERENCE_DATE,
         "quotes": [{"identifier": f"OIS_EUR_ESTR_{k}D", "mid": 0.03} for k in range(1, n + 1)]}
    return lambda: M.QuoteStore.from_dict(d)

def fixings(n_dates):
    dates = [(dt.date(1900, 1, 1) + dt.timedelta(days=k)).isoformat() for k in range(n_dates)]
    values = {i: dict.fromkeys(dates, 0.01) for i in ("ESTR", "EURIBOR6m", "SOFR", "SONIA", "EURIBOR3m", "FedFunds")}
    return lambda: M.FixingStore.from_dict({"values": values})

RUNS = {
    "book of swaps": lambda: book(size(20_000), ["Value"]),
    "book of swaps with sensitivities": lambda: book(size(20_000), ["Value", "Sensitivities"]),
    "daily loan": daily_loan,
    "Z-spread of a daily bond": lambda: daily_bond(M.BondPricingAnchor.clean_price(99.0), ["ZSpread"]),
    "sensitivities of a daily bond": lambda: daily_bond(M.BondPricingAnchor.z_spread(0.004),
                                                        ["Value", "Sensitivities"]),
    "QuoteStore.from_dict": lambda: quotes(size(400_000)),
    "FixingStore.from_dict": lambda: fixings(size(300_000)),
}

def long_run(case):
    return RUNS[case["run"]]()

def small(case):
    ctx = mk.context()
    ctx.initialize()
    r = ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE), ["Value", "Sensitivities"])
    return [r.price, r.sensitivities.to_dict()]
"""


@pytest.fixture(scope="module")
def fresh():
    return small_answer(PROGRAM)


# Each run takes several times its delay uninterrupted on an idle machine (a book of swaps some 0.7 s, 0.9 s with
# sensitivities, the loan 0.5 s, the bond's ten searches 3 s and its ten sensitivities 5 s, the stores 3 s and 4 s);
# before, Ctrl-C waited for the whole run.
@pytest.mark.parametrize("run, seconds", [("book of swaps", 0.2), ("book of swaps with sensitivities", 0.3),
                                          ("daily loan", 0.2), ("Z-spread of a daily bond", 0.4),
                                          ("sensitivities of a daily bond", 0.3), ("QuoteStore.from_dict", 0.4),
                                          ("FixingStore.from_dict", 0.5)])
def test_ctrl_c_is_honoured_promptly(run, seconds, fresh):
    seen, late = interrupt_after(PROGRAM, seconds, run=run)
    assert_prompt(late)
    assert seen["small"] == fresh
