"""Large books and long products: a portfolio freed while memory is exhausted goes quietly, and Ctrl-C stops the
valuation of a large book, a long loan or bond and the reading of a large store within a tenth of a second, the
interpreter then carrying on as a fresh one would."""
import pytest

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
