"""Inputs that used to get a quiet wrong answer: a long flat sum refused as nesting, a loop over a range whose
bound is not a number, a rate between a currency and itself, a discount factor extrapolated below zero. Each is
now valued as written or refused with a message that names the fault."""
import math

import pytest

import marivel as M
import readme_market as mk
from test_evaluate_script import script


@pytest.fixture(scope="module")
def ctx():
    c = mk.context()
    c.initialize()
    return c


def run(ctx, code, **kw):
    return ctx.evaluate_script(script(events=[{"date": mk.REFERENCE_DATE, "code": code}], **kw), 1)


# ---- long chains of one operator are one level -------------------------------------------------------------------

CHAINS = {
    "sum of 501": ("x = " + " + ".join(["1"] * 501) + ";", 501.0),
    "sum of 100,000": ("x = " + " + ".join(["1"] * 100_000) + ";", 100_000.0),
    "difference": ("x = 100000" + " - 1" * 99_999 + ";", 1.0),
    "product": ("x = 1" + " * 2 * 0.5" * 50_000 + ";", 1.0),
    "mixed tiers": ("x = 0" + " + 2 * 3 - 4 / 2" * 25_000 + ";", 100_000.0),
    "condition": ("a = 1; x = 0; if a > 0" + " and a > 0" * 99_999 + " { x = 1; }", 1.0),
    # Real nesting still counts: 400 parentheses around a long sum.
    "in parentheses": ("x = " + "(" * 400 + " + ".join(["1"] * 100_000) + ")" * 400 + " * 2;", 200_000.0),
}


@pytest.mark.parametrize("name", list(CHAINS))
def test_a_long_chain_of_one_operator_is_valued(ctx, name):
    code, expected = CHAINS[name]
    assert run(ctx, code)["x"] == expected


def test_a_long_sum_of_market_reads_is_differentiated_as_its_terms(ctx):
    # 100,000 discount factors summed and swept back on the tape (the script's result variable): the sum of equal
    # terms is the count times one of them.
    one = run(ctx, 'd = Df("2030-01-29"); x = d;', result_variable="x")["x"]
    many = run(ctx, 'd = Df("2030-01-29"); x = ' + " + ".join(["d"] * 100_000) + ";", result_variable="x")["x"]
    assert many == pytest.approx(100_000 * one, rel=1e-10)  # 100,000 roundings of the running sum


def test_real_nesting_past_the_limit_is_still_refused(ctx):
    with pytest.raises(M.MarivelError, match="Nesting deeper than 500 levels"):
        run(ctx, "x = " + "(" * 600 + "1" + ")" * 600 + ";")


# ---- a bound that is not a number -----------------------------------------------------------------------------------

@pytest.mark.parametrize("code", [
    "x = 0; for i in range(0, ln(-1)) { x = x + 1; }",
    "x = 0; for i in range(ln(-1), 3) { x = x + 1; }",
    "x = 0; n = 0 / 0; for i in range(1, n) { x = x + 1; }",
    "r = range(0, ln(-1)); x = r.mean();",
])
def test_a_range_bound_that_is_not_a_number_is_refused(ctx, code):
    with pytest.raises(M.MarivelError, match=r"Range from .*NaN.*not a number"):
        run(ctx, code)


@pytest.mark.parametrize("code, expected", [
    ("x = 0; for i in range(0, 2.6) { x = x + 1; }", 4.0),   # 0, 1, 2, 3: bounds round to whole numbers
    ("x = 0; for i in range(3, 1) { x = x + 1; }", 0.0),     # empty
])
def test_finite_bounds_still_count_as_before(ctx, code, expected):
    assert run(ctx, code)["x"] == expected


# ---- the power's precedence, as the guide states it ---------------------------------------------------------------

@pytest.mark.parametrize("code, expected", [
    ("x = -2 ** 2;", 4.0),           # unary minus binds tighter than **
    ("y = 2; x = -y ** 2;", 4.0),
    ("x = -(2 ** 2);", -4.0),
    ("x = 0 - 2 ** 2;", -4.0),
    ("x = 2 ** 3 ** 2;", 64.0),      # ** groups from the left
])
def test_the_power_binds_as_the_guide_says(ctx, code, expected):
    assert run(ctx, code)["x"] == expected


# ---- a rate between a currency and itself ---------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: M.FxStore().add("EUR", "EUR", 1.2),
    lambda: M.FxStore().add("USD", "USD", 0.5),
    lambda: M.FxStore.from_dict([{"base": "EUR", "quote": "USD", "rate": 1.1},
                                 {"base": "EUR", "quote": "EUR", "rate": 1.2}]),
])
def test_a_rate_between_a_currency_and_itself_other_than_one_is_refused(make):
    with pytest.raises(M.MarivelValueError, match=r"must be 1 \(a currency is worth itself\), got"):
        make()


def test_a_rate_of_one_between_a_currency_and_itself_is_kept():
    s = M.FxStore()
    s.add("EUR", "EUR", 1.0)
    s.add("EUR", "USD", 1.1)
    assert s.rate("EUR", "EUR") == 1.0 and s.rate("EUR", "USD") == 1.1 and s.rate("USD", "EUR") == 1 / 1.1


# ---- a discount factor extrapolated to zero or below ----------------------------------------------------------------

def one_quote_curve(interpolator):
    q = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE,
                                "quotes": [{"identifier": "OIS_EUR_ESTR_5Y", "mid": 0.0249}]})
    c = M.PricingContext(q, [M.CurveConfiguration("ESTR", ["OIS_EUR_ESTR_5Y"], interpolator=interpolator)],
                         csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    c.initialize()
    return c.curve("ESTR")


@pytest.mark.parametrize("date", ["2125-01-29", "2080-01-29"])
def test_a_discount_factor_extrapolated_below_zero_is_refused_naming_the_curve_and_the_date(date):
    with pytest.raises(M.MarivelValueError, match=rf"curve ESTR: the discount factor at {date} would be -"):
        one_quote_curve("Linear").discount_factor(date)


def test_a_linear_curve_keeps_its_line_where_it_stays_positive_and_log_linear_stays_positive():
    # Linear in the discount factor from 1 at the reference date: three dates on one line in time.
    curve = one_quote_curve("Linear")
    nodes = curve.nodes()
    d0, f0, f1 = nodes["date"][0], nodes["discount_factor"][0], nodes["discount_factor"][1]
    assert f0 == 1.0 and 0 < f1 < 1
    factors = [curve.discount_factor(d) for d in ("2040-01-29", "2060-01-29")]
    assert all(f > 0 for f in factors)
    assert (1 - factors[0]) / (1 - factors[1]) == pytest.approx(
        curve.day_counter.year_fraction(d0, "2040-01-29") / curve.day_counter.year_fraction(d0, "2060-01-29"),
        rel=1e-12)
    assert 0 < one_quote_curve("LogLinear").discount_factor("2125-01-29") < math.exp(-0.02 * 100)
