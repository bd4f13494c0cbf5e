"""Every frequency of a rate definition means one thing on every road that compounds a rate: the periods a year it
stands for (OtherFrequency 999), and at Once or NoFrequency simple interest over the whole period for the compounded
forms. An InterestRate, a zero curve (dated or from its quotes), a FixedRateDeposit and a fixed leg paid Once each
grow by the form's own formula in every cell of frequency x compounding."""
import datetime
import math
import re
import sys

import pytest

import marivel as M
import readme_market as mk

PER_YEAR = {"NoFrequency": -1, "Once": 0, "Annual": 1, "Semiannual": 2, "EveryFourthMonth": 3, "Quarterly": 4,
            "Bimonthly": 6, "Monthly": 12, "EveryFourthWeek": 13, "Biweekly": 26, "Weekly": 52, "Daily": 365,
            "OtherFrequency": 999}
COMPOUNDINGS = ["Simple", "Compounded", "Continuous", "SimpleThenCompounded", "CompoundedThenSimple"]
RATE = 0.03
START = "2025-01-31"
# Business days on TARGET, so a fixed leg accrues over the same dates: under a year and ten years, either side of
# one period for the mixed forms at Annual.
ENDS = ["2026-01-30", "2035-01-31"]


def grown(compounding, frequency, t):
    """1 + r t, (1 + r / f)^(f t) or e^(r t), the mixed forms choosing by t against one period 1 / f; a compounded
    form at no periods a year is simple."""
    f = PER_YEAR[frequency]
    form = compounding
    if compounding != "Continuous" and f <= 0:
        form = "Simple"
    elif compounding == "SimpleThenCompounded":
        form = "Simple" if t <= 1 / f else "Compounded"
    elif compounding == "CompoundedThenSimple":
        form = "Compounded" if t <= 1 / f else "Simple"
    if form == "Simple":
        return 1 + RATE * t
    if form == "Continuous":
        return math.exp(RATE * t)
    return (1 + RATE / f) ** (f * t)


def test_the_table_spans_every_member():
    def members(kind):
        return sorted(name for name in dir(kind) if name[0].isupper())
    assert sorted(PER_YEAR) == members(M.Frequency)
    assert sorted(COMPOUNDINGS) == members(M.Compounding)


@pytest.fixture(scope="module")
def context():
    return mk.context()


def coupon(ctx, product):
    rows = ctx.evaluate(M.Trade(product, trade_date=mk.REFERENCE_DATE), ["Cashflows"]).coupons
    return rows[rows.type == "FixedRateCoupon"].amount.iloc[0]


@pytest.mark.parametrize("frequency", list(PER_YEAR))
@pytest.mark.parametrize("compounding", COMPOUNDINGS)
def test_every_road_grows_a_rate_by_its_formula(context, compounding, frequency):
    dc = M.DayCounter.Actual365
    rate = M.InterestRate(RATE, "Actual365", compounding, frequency)
    curve = M.ZeroRateTermStructure(START, ENDS, [RATE, RATE], day_counter="Actual365", compounding=compounding,
                                    frequency=frequency, interpolator="Linear")
    quotes = {f"ZeroRate_EUR_ESTR_{n}_{compounding}_{frequency}_Actual365": RATE for n in ("6M", "11Y")}
    store = M.QuoteStore.from_dict({"reference_date": START,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    with M.PricingContext(store, [M.CurveConfiguration("ESTR", list(quotes), interpolator="Linear")]) as ctx:
        quoted = ctx.curve("ESTR")
        quoted_factors = [quoted.discount_factor(end) for end in ENDS]
    with context:
        for end, quoted_factor in zip(ENDS, quoted_factors):
            t = dc.year_fraction(START, end)
            c = grown(compounding, frequency, t)
            case = (compounding, frequency, end, c)
            assert rate.compound_factor(START, end) == pytest.approx(c, rel=1e-14), case
            assert curve.discount_factor(end) == pytest.approx(1 / c, rel=1e-14), case
            # Between two pillars at the same rate the quoted curve's zero rate is that rate.
            assert quoted_factor == pytest.approx(1 / c, rel=1e-14), case
            deposit = M.FixedRateDeposit("D", START, end, 1e6, RATE, "EUR", day_counter="Actual365",
                                         compounding=compounding, rate_frequency=frequency)
            assert coupon(context, deposit) == pytest.approx(1e6 * (c - 1), rel=1e-12), case
            swap = M.Swap("S", START, end, 1e6, RATE, "EUR", "EURIBOR6m", day_counter="Actual365",
                          compounding=compounding, rate_frequency=frequency, fixed_leg_frequency="Once")
            assert coupon(context, swap) == pytest.approx(1e6 * (c - 1), rel=1e-12), case


# A refusal's advice, followed, values: the end date it names rolls onto an end within range, and bounds what is paid
# on the notional, not the factor alone.
def advised_end(message):
    found = re.search(r"give an end date no later than (\d{4}-\d{2}-\d{2})", message)
    assert found, message
    return found.group(1)


def next_day(date):
    return (datetime.date.fromisoformat(date) + datetime.timedelta(days=1)).isoformat()


START_ROLLED = "2025-07-21"    # 5,010 days before 2039-04-09: 13.92 years by Actual360


def rate_bound_at(days, notional):
    """The continuous rate whose amount on the notional, notional x (e^(r t) - 1), reaches the largest double at
    `days` days by Actual360 from START_ROLLED (its factor alone at a notional of 1)."""
    return math.log(sys.float_info.max / notional) / (days / 360)


ROLLED_END = [
    # 5,000% continuous, a Once fixed leg ending Good Friday 2039 (rolled to Tuesday 04-12, past Easter Monday);
    # the last end date over which 1e6 x (factor - 1) holds is Saturday 04-09, which rolls to 04-12 again.
    (lambda end: M.Swap("S", START_ROLLED, end, 1e6, 50.0, "EUR", "EURIBOR6m", compounding="Continuous",
                        fixed_leg_frequency="Once"), "2039-04-08", None),
    # A deposit accrues to its maturity as given: its bound is that of the amount on its notional.
    (lambda end: M.FixedRateDeposit("D", START, end, 1e6, 0.8, "EUR", compounding="Continuous"), "2926-01-31", None),
    (lambda end: M.FixedRateDeposit("D", START, end, 1e300, 0.8, "EUR", compounding="Continuous"), "2926-01-31", None),
] + [
    # A Once fixed leg bounded a day and a half after Friday 2039-04-29 (5,030 days: 13.972222 years by Actual360),
    # on a notional whose amount binds before the factor does and on one that does not: Saturday 04-30, the month's
    # end, holds and rolls back (Modified Following) to the Friday, whose years it counts; Sunday 05-01 would roll on
    # to Monday 05-02, past the bound. The amount's notional is named only where it binds.
    (lambda end, n=n: M.Swap("S", START_ROLLED, end, n, rate_bound_at(5031.5, n), "EUR", "EURIBOR6m",
                             compounding="Continuous", fixed_leg_frequency="Once"), "2039-05-31",
     f"give an end date no later than 2039-04-30 ({5030 / 360!r} years by Actual360, rolled to 2039-04-29) at this "
     f"rate{on}, or a rate nearer zero") for n, on in ((1e6, " on a notional of 1000000"), (1.0, ""))
]


@pytest.mark.parametrize("make, end, says", ROLLED_END)
def test_the_end_date_a_refusal_names_values_when_followed(context, make, end, says):
    with context:
        with pytest.raises(M.MarivelValueError) as refused:
            context.evaluate(M.Trade(make(end), trade_date=mk.REFERENCE_DATE), ["Value"])
        assert says is None or says in str(refused.value), str(refused.value)
        advised = advised_end(str(refused.value))
        result = context.evaluate(M.Trade(make(advised), trade_date=mk.REFERENCE_DATE), ["Value", "Cashflows"])
        assert math.isfinite(result.price), (advised, result.price)
        assert result.coupons.amount.map(math.isfinite).all(), advised
        # The advice is the last such date: a day later is refused naming it again.
        with pytest.raises(M.MarivelValueError) as later:
            context.evaluate(M.Trade(make(next_day(advised)), trade_date=mk.REFERENCE_DATE), ["Value"])
        assert advised_end(str(later.value)) == advised, str(later.value)


def test_a_dict_form_refuses_the_rate_its_constructor_refuses():
    definition = M.InterestRate(0.0).to_dict()["rate_definition"]
    for rate in (math.nan, math.inf, -math.inf):
        with pytest.raises(M.MarivelValueError) as made:
            M.InterestRate(rate)
        with pytest.raises(M.MarivelValueError) as read:
            M.InterestRate.from_dict({"rate": rate, "rate_definition": definition})
        assert str(read.value).startswith("[invalid_value] InterestRate.from_dict: "), str(read.value)
        assert str(read.value).split(": ", 1)[1] == str(made.value).split(": ", 1)[1], rate


@pytest.mark.parametrize("notional", [1.0, 1e6, 1e300])
def test_the_rate_a_refusal_names_values_when_followed(context, notional):
    # Not a day of 5e5 continuous holds: the rate named is the largest whose amount on the notional is a number.
    def deposit(rate):
        return M.FixedRateDeposit("D", START, "2025-02-03", notional, rate, "EUR", compounding="Continuous")
    with context:
        with pytest.raises(M.MarivelValueError) as refused:
            context.evaluate(M.Trade(deposit(5e5), trade_date=mk.REFERENCE_DATE), ["Value"])
        message = str(refused.value)
        found = re.search(r"give a rate of at most (\S+) over this period", message)
        assert found, message
        advised = float(found.group(1))
        result = context.evaluate(M.Trade(deposit(advised), trade_date=mk.REFERENCE_DATE), ["Value"])
        assert math.isfinite(result.price), (advised, result.price)
        # Close to the edge: a rate 1e-9 above it is refused.
        with pytest.raises(M.MarivelValueError):
            context.evaluate(M.Trade(deposit(advised * (1 + 1e-9)), trade_date=mk.REFERENCE_DATE), ["Value"])
