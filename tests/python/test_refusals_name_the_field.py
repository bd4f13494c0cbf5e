"""Refusals that name what is wrong: the argument or dict-form field refused, the identifier of the record holding it
where there is one, and the form that is taken. A table of the mistakes a new user makes, and a table drawn from the
bound classes' signatures: each argument given a value of a kind nothing takes is refused naming that argument."""
import datetime
import inspect
import os
import subprocess
import sys
import textwrap

import numpy
import pytest

import marivel as M
import readme_market as mk

REF = mk.REFERENCE_DATE
XVA = {"model_configs": [{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}],
       "n_paths": 64, "seed": 5, "frequency": "Quarterly"}


def quotes(rows, reference_date=REF):
    return M.QuoteStore.from_dict({"reference_date": reference_date, "quotes": rows})


def swap(**changed):
    terms = dict(identifier="S", start_date="2025-01-31", maturity_date="2030-01-31", notional=1e6, fixed_rate=0.03,
                 currency="EUR", market_index="ESTR")
    return M.Swap(**{**terms, **changed})


# (mistake, call, words the refusal holds: the argument or field, the record's identifier, the form taken)
MISTAKES = [
    ("a quote's mid as text",
     lambda: quotes([{"identifier": "OIS_EUR_ESTR_1Y", "mid": "0.03"}]),
     ["field `mid`", "identifier is 'OIS_EUR_ESTR_1Y'", "takes a number", "a text is not read as a number",
      "got str '0.03'"]),
    ("a quote's identifier None",
     lambda: quotes([{"identifier": None, "mid": 0.03}]),
     ["field `identifier`", "at quotes[0]", "takes a text", "got None"]),
    ("quotes as (identifier, mid) pairs",
     lambda: quotes([("OIS_EUR_ESTR_1Y", 0.03)]),
     ["quotes[0] takes a dict of its fields by name", "`identifier`, `mid`", "got list"]),
    ("a dict form's date as datetime.date",
     lambda: quotes([{"identifier": "OIS_EUR_ESTR_1Y", "mid": 0.03}], datetime.date(2025, 1, 29)),
     ["field `reference_date`", "a 'YYYY-MM-DD' text or a Date", "isoformat()", "got date"]),
    ("n_paths negative", lambda: M.XvaConfig.from_dict({**XVA, "n_paths": -5}),
     ["field `n_paths`", "a whole number of 0 or more", "got int -5"]),
    ("n_paths fractional", lambda: M.XvaConfig.from_dict({**XVA, "n_paths": 10.5}),
     ["field `n_paths`", "a whole number", "got float 10.5"]),
    ("seed as text", lambda: M.XvaConfig.from_dict({**XVA, "seed": "1"}),
     ["field `seed`", "a whole number", "a text is not read as a number"]),
    ("a swap without market_index",
     lambda: M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR"),
     ["was called without market_index"]),
    ("a loan's coupon as a bare rate",
     lambda: M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [0.05], "EUR"),
     ["argument 'coupons'", "the number 0.05 alone is no coupon", "FixedRateCoupon(0.05)"]),
    ("a stepped bond's coupon as a bare rate",
     lambda: M.SteppedCouponBond("B", "2025-01-31", "2030-01-31", 1e6, "EUR", [0.05], [1.0]),
     ["argument 'coupons'", "the number 0.05 alone is no coupon", "FixedRateCoupon(0.05)"]),
    ("a fixing as text", lambda: M.FixingStore().add("ESTR", "2025-01-29", "0.03"),
     ["argument 'value'", "a text is not read as a number", "expected float, got str"]),
    ("a frequency as a number", lambda: swap(fixed_leg_frequency=1),
     ["argument 'fixed_leg_frequency'", "frequency enum or string", "got int"]),
    ("market_index None", lambda: swap(market_index=None),
     ["argument 'market_index'", "MarketIndex, string", "got NoneType"]),
    ("a numpy date", lambda: swap(start_date=numpy.datetime64("2025-01-31")),
     ["argument 'start_date'", "'YYYY-MM-DD' string", "got datetime64"]),
    ("a notional as text", lambda: M.Trade(mk.swap(), trade_date=REF, notional="1e6"),
     ["argument 'notional'", "a text is not read as a number", "expected float, got str"]),
]


@pytest.mark.parametrize("mistake, call, words", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_a_refusal_names_the_argument_or_field_and_the_form_taken(mistake, call, words):
    with pytest.raises(M.MarivelError) as refused:
        call()
    message = str(refused.value)
    for word in words:
        assert word in message, (word, message)


def test_a_swap_left_without_market_index_names_no_other_argument():
    with pytest.raises(M.MarivelTypeError) as refused:
        M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR")
    assert "argument 'start_date'" not in str(refused.value), str(refused.value)


def test_the_forms_named_are_taken():
    # Each form a refusal names, followed, reads: the numbers themselves, the record as a dict, the date as its text.
    store = quotes([{"identifier": "OIS_EUR_ESTR_1Y", "mid": 0.03}], datetime.date(2025, 1, 29).isoformat())
    assert len(store) == 1
    M.XvaConfig.from_dict({**XVA, "n_paths": 10, "seed": 1})
    M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(0.05)], "EUR")
    M.FixingStore().add("ESTR", "2025-01-29", 0.03)
    swap(fixed_leg_frequency="Annual", start_date=str(numpy.datetime64("2025-01-31")))
    assert M.Trade(mk.swap(), trade_date=REF, notional=1e6).notional == 1e6


class Nothing:
    """A value of a kind no argument takes."""


# Good calls of the product classes; each argument in turn is given a Nothing.
GOOD_CALLS = [
    (M.Swap, dict(identifier="S", start_date="2025-01-31", maturity_date="2030-01-31", notional=1e6, fixed_rate=0.03,
                  currency="EUR", market_index="EURIBOR6m", day_counter="Thirty360", fixed_leg_frequency="Annual",
                  rate_frequency="Annual")),
    (M.FixedRateDeposit, dict(identifier="D", start_date="2025-01-31", maturity_date="2026-01-31", notional=1e6,
                              rate=0.03, currency="EUR", compounding="Simple", rate_frequency="Annual")),
    (M.FixedRateBond, dict(identifier="B", start_date="2024-06-15", maturity_date="2031-06-15", notional=1e6,
                           rate=0.03, currency="EUR", day_counter="ActualActual", rate_frequency="Annual",
                           payment_frequency="Annual")),
    (M.Loan, dict(identifier="L", start_date="2025-01-31", maturity_date="2030-01-31", notional=1e6,
                  coupons=[M.FixedRateCoupon(0.05)], currency="EUR", payment_frequency="Semiannual")),
    (M.SteppedCouponBond, dict(identifier="B", start_date="2025-01-31", maturity_date="2030-01-31", notional=1e6,
                               currency="EUR", coupons=[M.FixedRateCoupon(0.035)], notional_percentages=[1.0])),
]
SIGNATURE_ROWS = [(cls, good, name) for cls, good in GOOD_CALLS for name in inspect.signature(cls).parameters
                  if name in good and name != "identifier"]


@pytest.mark.parametrize("cls, good, name", SIGNATURE_ROWS,
                         ids=[f"{cls.__name__}.{name}" for cls, _, name in SIGNATURE_ROWS])
def test_each_argument_of_a_wrong_kind_is_refused_naming_it(cls, good, name):
    cls(**good)
    with pytest.raises(M.MarivelError) as refused:
        cls(**{**good, name: Nothing()})
    message = str(refused.value)
    assert f"argument '{name}'" in message or f"{cls.__name__}.{name}" in message, message
    assert f"trade {good['identifier']}" in message, message
    assert "got Nothing" in message, message


SMALL_STACK = textwrap.dedent("""
    import sys, threading
    import marivel as M
    kib = int(sys.argv[1])
    out = {}
    def run():
        try:
            M.QuoteStore.from_dict({"reference_date": "2025-01-29",
                                    "quotes": [{"identifier": "OIS_EUR_ESTR_1Y", "mid": 0.03}]})
            out["r"] = "read"
        except M.MarivelError as e:
            out["r"] = str(e)
    threading.stack_size(kib * 1024)
    t = threading.Thread(target=run)
    t.start(); t.join()
    print(out.get("r"))
""")


# The least stack a thread may be given here (16 KiB on x86-64, 128 KiB on 64-bit Arm).
STACK_MIN = os.sysconf("SC_THREAD_STACK_MIN")


@pytest.mark.parametrize("kib", [32, 64, 128])
def test_a_flat_dict_form_on_a_small_thread_is_read_or_refused_for_its_stack(kib):
    if kib * 1024 < STACK_MIN:
        pytest.skip(f"no thread of {kib} KiB can be started here: the platform's least stack is {STACK_MIN // 1024} KiB")
    # 32 KiB is the smallest stack threading.stack_size takes on x86-64.
    with pytest.raises(ValueError):
        import threading
        threading.stack_size(16 * 1024)
    run = subprocess.run([sys.executable, "-c", SMALL_STACK, str(kib)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    said = run.stdout.strip()
    if kib >= 128:
        assert said == "read", said
    else:
        assert "nested more than 0 levels" not in said, said
        assert f"more than the {kib} KiB stack of this thread leaves, however flat the input" in said, said
        assert "threading.stack_size(256 * 1024)" in said, said
