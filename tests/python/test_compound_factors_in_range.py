"""A compound factor, and a discount factor, is a finite positive number or refused: over long periods at high
rates a factor passes the range of a double (or its inverse does), forwards and backwards, and is refused naming
the rate, the dates and the factor, as a factor at or below zero is, with the last end date that holds. Every
factor within range keeps the value of the form's own formula, bit for bit; a deposit or a zero-coupon leg
compounding its rate is refused the same way on every road that values it. A compounded form at Once or
NoFrequency is simple interest over the whole period on every road."""
import datetime
import math
import re

import pytest

import marivel as M
import readme_market as mk
import test_products_cds_swaption as sw

START = "2025-01-29"
PERIODS = ["2025-01-29",                                                            # no time
           "2025-01-30", "2026-01-29", "2125-01-29", "3025-01-29", "3125-01-29",  # a day to 1,100 years
           "2024-12-30", "1025-01-29"]                                              # backwards
RATES = [-1.5, -1.0, -0.99, -0.3, -0.01, 0.0, 0.01, 0.05, 0.8, 1.0, 4.0]
DAY_COUNTS = ["Actual360", "Actual365", "ActualActual", "Thirty360", "Thirty360US"]
FORMS = [("Simple", "Annual"), ("Compounded", "Annual"), ("Compounded", "Monthly"), ("Continuous", "Annual"),
         ("SimpleThenCompounded", "Quarterly"), ("CompoundedThenSimple", "Semiannual"),
         # no period to compound over: simple interest
         ("Compounded", "Once"), ("Compounded", "NoFrequency"), ("SimpleThenCompounded", "NoFrequency"),
         ("CompoundedThenSimple", "Once"), ("Continuous", "Once")]
PER_YEAR = {"Annual": 1, "Semiannual": 2, "Quarterly": 4, "Monthly": 12, "Once": 0, "NoFrequency": -1}

POSITIVE = "Positive compound factor required"
FINITE = "Finite compound factor required"
FINITE_DISCOUNT = "Finite discount factor required"


def by_hand(rate, compounding, frequency, t):
    """The factor as IEEE arithmetic gives the form's formula: 1 + r t, (1 + r/f)^(f t) or e^(r t); a compounded
    form at no periods a year is simple."""
    f = PER_YEAR[frequency]
    form = compounding
    if f <= 0 and compounding != "Continuous":
        form = "Simple"
    elif compounding == "SimpleThenCompounded":
        form = "Simple" if t <= 1 / f else "Compounded"
    elif compounding == "CompoundedThenSimple":
        form = "Compounded" if t <= 1 / f else "Simple"
    if form == "Simple":
        return 1 + rate * t
    if form == "Continuous":
        try:
            return math.exp(rate * t)
        except OverflowError:
            return math.inf
    base, power = 1 + rate / f, f * t
    if base == 0 and power < 0:
        return math.inf
    if base < 0 and power != 0:
        return math.nan     # no growth, even where a whole number of periods turns the power positive
    try:
        return math.pow(base, power)
    except OverflowError:
        return math.inf
    except ValueError:
        return math.nan


def shown(rate):
    return f"{rate:g}"


def test_every_factor_of_the_grid_is_finite_and_positive_or_refused():
    newly_refused = 0
    for day_count in DAY_COUNTS:
        dc = getattr(M.DayCounter, day_count)
        for end in PERIODS:
            t = dc.year_fraction(START, end)
            for compounding, frequency in FORMS:
                for rate in RATES:
                    r = M.InterestRate(rate, day_count, compounding, frequency)
                    c = by_hand(rate, compounding, frequency, t)
                    case = (rate, day_count, compounding, frequency, end, c)
                    fits = 0 < c < math.inf
                    if fits:
                        assert r.compound_factor(START, end) == c, case
                    if fits and 1 / c < math.inf:
                        assert r.discount_factor(START, end) == 1 / c, case
                        continue
                    newly_refused += c == math.inf or (fits and 1 / c == math.inf)
                    for read in ((r.discount_factor,) if fits else (r.compound_factor, r.discount_factor)):
                        with pytest.raises(M.MarivelValueError) as refused:
                            read(START, end)
                        message = str(refused.value)
                        required = FINITE_DISCOUNT if fits else FINITE if c == math.inf else POSITIVE
                        assert message.endswith(required), (case, message)
                        assert (f"the interest rate {shown(rate)} ({day_count}, {compounding}, {frequency}) "
                                f"compounds from {START} to {end} by ") in message, (case, message)
    # Beyond the factors at or below zero: infinite factors and discount factors, both ways.
    assert newly_refused, "the grid reaches past the range of a double"


def shifted(date, days):
    return (datetime.date.fromisoformat(date) + datetime.timedelta(days=days)).isoformat()


@pytest.mark.parametrize("rate, compounding, end, text", [
    # e^(0.8 t) passes the largest double, 1.8e308 = e^709.78, after 709.78 / 0.8 = 887.23 years: 323,838 days
    (0.8, "Continuous", "3025-01-29",
     "compounds from 2025-01-29 to 3025-01-29 by inf, beyond the largest double: give an end date no later than "
     "2911-09-20 (887.227397260274 years by Actual365) at this rate, or a rate nearer zero: Invalid value error: "
     + FINITE),
    # 2^t at t = 1024 years exactly, 373,760 days, is past it: a day less
    (1.0, "Compounded", "3125-01-29",
     "compounds from 2025-01-29 to 3125-01-29 by inf, beyond the largest double: give an end date no later than "
     "3048-05-25 (1023.9972602739726 years by Actual365) at this rate, or a rate nearer zero: Invalid value error: "
     + FINITE),
    # 0^(-30/365): the base of the compounded form is zero, so backwards the factor is infinite
    (-1.0, "Compounded", "2024-12-30",
     "compounds from 2025-01-29 to 2024-12-30 by inf, beyond the largest double: give a rate above -1, where "
     "1 + rate / 1 stays positive: Invalid value error: " + FINITE),
])
def test_the_factors_past_a_double_are_refused_naming_rate_dates_and_factor(rate, compounding, end, text):
    r = M.InterestRate(rate, "Actual365", compounding, "Annual")
    for read in (r.compound_factor, r.discount_factor):
        with pytest.raises(M.MarivelValueError) as refused:
            read(START, end)
        assert str(refused.value).endswith(
            f"the interest rate {shown(rate)} (Actual365, {compounding}, Annual) " + text), str(refused.value)


# Rates whose factor leaves the range of a double within the period, growing or shrinking, forwards and backwards:
# rate, compounding, frequency, refused end. The factor shrinks to zero below e^-745.13, its inverse passes the
# largest double above e^709.78, as the factor does growing.
PAST_A_DOUBLE = [(2.0, "Compounded", "Quarterly", "2525-01-29"), (2.0, "Compounded", "Quarterly", "1525-01-29"),
                 (0.8, "Continuous", "Annual", "3025-01-29"), (0.8, "Continuous", "Annual", "1025-01-29"),
                 (-0.8, "Continuous", "Annual", "3025-01-29"), (-0.8, "Continuous", "Annual", "1025-01-29"),
                 (-0.9, "Compounded", "Annual", "2525-01-29")]
GROWTH_EDGE, SHRINK_EDGE = math.log(1.7976931348623157e308), 745.1332191019411
NAMED_END = re.compile(r"give an end date no (later|earlier) than (\S+) \((\S+) years by (\w+)\) at this rate, or a "
                       r"rate nearer zero: Invalid value error: ")


@pytest.mark.parametrize("day_count", ["Actual360", "Actual365", "Thirty360", "ActualActual", "Business252"])
@pytest.mark.parametrize("rate, compounding, frequency, end", PAST_A_DOUBLE)
def test_a_factor_past_a_double_names_the_last_end_date_that_holds(day_count, rate, compounding, frequency, end):
    dc = getattr(M.DayCounter, day_count)
    r = M.InterestRate(rate, day_count, compounding, frequency)
    f = PER_YEAR[frequency]
    per_year = rate if compounding == "Continuous" else f * math.log(1 + rate / f)
    forward = end > START
    past = ("by inf, beyond the largest double" if per_year * dc.year_fraction(START, end) > 0
            else "by 0, below the smallest double")
    for read, discounting in ((r.compound_factor, False), (r.discount_factor, True)):
        with pytest.raises(M.MarivelValueError) as refused:
            read(START, end)
        message = str(refused.value)
        assert f"compounds from {START} to {end} {past}: give an end date" in message, message
        named = NAMED_END.search(message)
        assert named, message
        word, last, years, named_day_count = named.groups()
        assert (word, named_day_count) == ("later" if forward else "earlier", day_count), message
        t = dc.year_fraction(START, last)
        assert float(years) == t, message
        # Followed, the figure values: the form's own factor, at the edge of a double by hand...
        c = by_hand(rate, compounding, frequency, t)
        assert read(START, last) == (1 / c if discounting else c), message
        edge = GROWTH_EDGE if discounting or per_year * t > 0 else SHRINK_EDGE
        assert -1e-9 < edge - abs(per_year * t) < abs(per_year) / 252, (message, per_year * t)
        # ...and a day further is refused.
        with pytest.raises(M.MarivelValueError):
            read(START, shifted(last, 1 if forward else -1))


@pytest.mark.parametrize("rate, compounding, end, shown_rate", [
    (1e308, "Continuous", "2025-01-30", "1e308"), (1e100, "Continuous", "2026-01-29", "1e100"),
    (-1e308, "Continuous", "2026-01-29", "-1e308"), (-1e100, "Continuous", "2024-01-29", "-1e100"),
    (1e308, "Continuous", "1925-01-29", "1e308")])
def test_a_rate_past_a_double_over_a_day_names_the_rate_that_holds_over_the_period(rate, compounding, end,
                                                                                    shown_rate):
    r = M.InterestRate(rate, "Actual365", compounding, "Annual")
    for read, again in ((r.compound_factor, "compound_factor"), (r.discount_factor, "discount_factor")):
        with pytest.raises(M.MarivelValueError) as refused:
            read(START, end)
        message = str(refused.value)
        # A short rate, a finite figure, no run of digits.
        assert f"the interest rate {shown_rate} (Actual365, {compounding}, Annual)" in message, message
        assert "NaN" not in message and not re.search(r"\d{20}", message), message
        named = re.search(f"not a day {'after' if end > START else 'before'} 2025-01-29 holds at this rate: give a "
                          r"rate of at (most|least) (\S+) over this period: Invalid value error: ", message)
        assert named and named.group(1) == ("most" if rate > 0 else "least"), message
        # Followed, that rate values over the period, and the next number past it is refused.
        held = float(named.group(2))
        value = getattr(M.InterestRate(held, "Actual365", compounding, "Annual"), again)(START, end)
        assert 0 < value < math.inf
        with pytest.raises(M.MarivelValueError):
            getattr(M.InterestRate(math.nextafter(held, rate), "Actual365", compounding, "Annual"), again)(START, end)


# A compounded base 1 + r / f below zero has no growth factor, though a whole number of periods turns its power
# positive: refused as the odd powers and the fractional ones are. Rows: rate, frequency, maturity (whole years on
# 30/360 from 2025-01-31), the power the formula gives.
NEGATIVE_BASES = [(-2.0, "Annual", "2027-01-31", (-1.0) ** 2),        # 1: as if no interest at -200%
                  (-3.0, "Annual", "2027-01-31", (-2.0) ** 2),        # 4: 300% earned at -300%
                  (-10.0, "Quarterly", "2027-01-31", (-1.5) ** 8),    # 25.6
                  (-3.0, "Annual", "2026-01-31", -2.0),               # a negative factor
                  (-1.0, "Annual", "2026-01-31", 0.0)]                # the floor itself: nothing repaid


@pytest.mark.parametrize("rate, frequency, maturity, power", NEGATIVE_BASES)
def test_a_compounded_base_at_or_below_zero_is_refused_whatever_its_power(rate, frequency, maturity, power):
    f = PER_YEAR[frequency]
    floor = f"give a rate above {-f}, where 1 + rate / {f} stays positive: Invalid value error: {POSITIVE}"
    dated = (f"the interest rate {shown(rate)} (Thirty360, Compounded, {frequency}) compounds from 2025-01-31 to "
             f"{maturity} by {power:.12g}")
    r = M.InterestRate(rate, "Thirty360", "Compounded", frequency)
    for read in (r.compound_factor, r.discount_factor):
        with pytest.raises(M.MarivelValueError) as refused:
            read("2025-01-31", maturity)
        message = str(refused.value)
        assert dated in message and message.endswith(floor), message
    # A deposit compounding it would pay notional x (power - 1): refused on every road, its XVA claim too.
    deposit = M.Trade(M.FixedRateDeposit("D", "2025-01-31", maturity, 1e6, rate, "EUR", day_counter="Thirty360",
                                         compounding="Compounded", rate_frequency=frequency),
                      trade_date=mk.REFERENCE_DATE)
    ctx = mk.context()
    with ctx:
        for requests in (["Value"], ["Cashflows"], ["Value", "Sensitivities"]):
            with pytest.raises(M.MarivelValueError) as refused:
                ctx.evaluate(deposit, requests)
            message = str(refused.value)
            assert f"trade D: {dated}" in message and message.endswith(floor), (requests, message)
        with pytest.raises(M.MarivelValueError) as refused:
            M.NettingSet("A", [deposit], M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4))
        assert f"trade D: {dated}" in str(refused.value), str(refused.value)
        # Just above the floor the base is positive and the coupon is the notional times the power less one.
        above = -f + 0.04
        rows = ctx.evaluate(M.Trade(M.FixedRateDeposit("D", "2025-01-31", maturity, 1e6, above, "EUR",
                                                       day_counter="Thirty360", compounding="Compounded",
                                                       rate_frequency=frequency), trade_date=mk.REFERENCE_DATE),
                            ["Cashflows"]).coupons
        years = M.DayCounter.Thirty360.year_fraction("2025-01-31", maturity)
        coupon = rows[rows.type == "FixedRateCoupon"].amount.iloc[0]
        assert coupon == pytest.approx(1e6 * ((1 + above / f) ** (f * years) - 1), rel=1e-12)


# The same rates as zero rates of a curve, read at a pillar (2Y on 30/360 from 2025-01-29: two years exactly), on
# each road a zero curve is made: dated, by tenors, and from a configuration's zero-rate quotes.
ZERO_BASE = "Zero curve compounded base 1 + rate / f must be positive"


def zero_curve_discount_factor(road, rate, frequency, compounding="Compounded",
                               read=lambda curve: curve.discount_factor("2027-01-29")):
    terms = dict(day_counter="Thirty360", compounding=compounding, frequency=frequency, interpolator="Linear")
    if road == "dated":
        return read(M.ZeroRateTermStructure(START, ["2026-01-29", "2027-01-29"], [0.02, rate], **terms))
    if road == "tenors":
        return read(M.TenorBasedZeroRateTermStructure(START, ["1Y", "2Y"], [0.02, rate], **terms))
    quotes = {f"ZeroRate_EUR_ESTR_1Y_{compounding}_{frequency}_Thirty360": 0.02,
              f"ZeroRate_EUR_ESTR_2Y_{compounding}_{frequency}_Thirty360": rate}
    store = M.QuoteStore.from_dict({"reference_date": START,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    with M.PricingContext(store, [M.CurveConfiguration("ESTR", list(quotes), interpolator="Linear")]) as ctx:
        return read(ctx.curve("ESTR"))


@pytest.mark.parametrize("road", ["dated", "tenors", "configured"])
@pytest.mark.parametrize("rate, frequency", [(-2.0, "Annual"),       # (-1)^2: a discount factor of 1 was taken
                                             (-3.0, "Annual"),       # (-2)^2: 1/4
                                             (-10.0, "Quarterly"),   # (-1.5)^8
                                             (-1.0, "Annual")])      # the floor itself
def test_a_zero_curve_compounding_from_a_base_at_or_below_zero_is_refused_naming_its_pillar(road, rate, frequency):
    f = PER_YEAR[frequency]
    # No growth factor, as the interest rate at that rate over the same period says.
    with pytest.raises(M.MarivelValueError):
        M.InterestRate(rate, "Thirty360", "Compounded", frequency).discount_factor(START, "2027-01-29")
    with pytest.raises(M.MarivelValueError) as refused:
        zero_curve_discount_factor(road, rate, frequency)
    message = str(refused.value)
    pillar = (f"ZeroRate_EUR_ESTR_2Y_Compounded_{frequency}_Thirty360 (2027-01-29)" if road == "configured"
              else "2027-01-29")
    assert (f"its Compounded {frequency} zero rate at 2027-01-29, {shown(rate)} (read from pillar {pillar}), "
            f"compounds from 1 + rate / {f} = {shown(1 + rate / f)}, which is not positive") in message, message
    assert (f"give a zero rate above {-f}, where 1 + rate / {f} stays positive (rates are decimals, -0.015 for "
            f"-1.5%): check the pillar's quote: Invalid value error: {ZERO_BASE}") in message, message
    # Just above the floor the curve discounts by the power's inverse, as the interest rate does.
    above = -f + 0.04
    expected = M.InterestRate(above, "Thirty360", "Compounded", frequency).discount_factor(START, "2027-01-29")
    assert expected == pytest.approx((1 + above / f) ** (-2 * f), rel=1e-12)
    assert zero_curve_discount_factor(road, above, frequency) == pytest.approx(expected, rel=1e-14)


# A compounded form at Once or NoFrequency has no period to compound over: a zero rate discounts by simple interest
# on each road a zero curve is made, whatever the rate (at NoFrequency it once compounded from 1 - r, an even power
# of which hid a base at or below zero: a 300% pillar discounted by 4), and a forward rate read under such a
# definition is the simple one. The pillars are one and two years apart on 30/360 exactly.
@pytest.mark.parametrize("road", ["dated", "tenors", "configured"])
@pytest.mark.parametrize("compounding, frequency", [("Compounded", "Once"), ("Compounded", "NoFrequency"),
                                                    ("SimpleThenCompounded", "NoFrequency"),
                                                    ("CompoundedThenSimple", "Once")])
@pytest.mark.parametrize("rate", [0.03, -0.3, 2.0, 3.0])
def test_a_zero_curve_compounded_once_or_at_no_frequency_discounts_by_simple_interest(road, compounding, frequency,
                                                                                      rate):
    df = zero_curve_discount_factor(road, rate, frequency, compounding)
    assert df == pytest.approx(1 / (1 + 2 * rate), rel=1e-14)
    assert df == pytest.approx(M.InterestRate(rate, "Thirty360", compounding, frequency).discount_factor(
        START, "2027-01-29"), rel=1e-14)
    forward = zero_curve_discount_factor(
        road, rate, frequency, compounding,
        read=lambda curve: curve.forward_rate("2026-01-29", "2027-01-29", compounding, frequency))
    assert forward == pytest.approx((1 + 2 * rate) / 1.02 - 1, rel=1e-12)


def test_a_deposit_compounded_once_pays_what_its_rate_grows_by_on_a_curve_quoted_so():
    # Zero quotes compounded Once at 3% discount by 1 / (1 + 3% t); the deposit's coupon compounded Once is its
    # InterestRate's factor less one, simple interest; its value is the two flows discounted so.
    quotes = {f"ZeroRate_EUR_ESTR_{n}_Compounded_Once_Actual365": 0.03 for n in ("1D", "1Y", "2Y", "5Y")}
    store = M.QuoteStore.from_dict({"reference_date": START,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    ctx = M.PricingContext(store, [M.CurveConfiguration("ESTR", list(quotes), interpolator="Linear")],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))

    def discount(date):
        return 1 / (1 + 0.03 * M.DayCounter.Actual365.year_fraction(START, date))
    start, end = "2025-01-31", "2027-01-29"
    with ctx:
        curve = ctx.curve("ESTR")
        for date in (start, "2026-01-29", end, "2029-06-30"):
            assert curve.discount_factor(date) == pytest.approx(discount(date), rel=1e-14), date
        for frequency in ("Once", "NoFrequency"):
            deposit = M.FixedRateDeposit("D", start, end, 1e6, 0.03, "EUR", day_counter="Actual365",
                                         compounding="Compounded", rate_frequency=frequency)
            result = ctx.evaluate(M.Trade(deposit, trade_date=START), ["Value", "Cashflows"])
            rows = result.coupons
            coupon = rows[rows.type == "FixedRateCoupon"].amount.iloc[0]
            grown = M.InterestRate(0.03, "Actual365", "Compounded", frequency).compound_factor(start, end)
            tau = M.DayCounter.Actual365.year_fraction(start, end)
            assert coupon == pytest.approx(1e6 * (grown - 1), rel=1e-12)
            assert coupon == pytest.approx(1e6 * 0.03 * tau, rel=1e-15)
            assert result.price == pytest.approx(-1e6 * discount(start) + (1e6 + coupon) * discount(end), rel=1e-9)


def test_a_factor_whose_inverse_is_past_a_double_has_no_discount_factor():
    # e^(-0.8 t) over 900 years backwards: 4.8e-313 is a number, its inverse 2.1e312 is not.
    r = M.InterestRate(0.8, "Actual365", "Continuous")
    t = M.DayCounter.Actual365.year_fraction(START, "1125-01-29")
    assert r.compound_factor(START, "1125-01-29") == math.exp(0.8 * t) > 0
    with pytest.raises(M.MarivelValueError) as refused:
        r.discount_factor(START, "1125-01-29")
    message = str(refused.value)
    assert message.endswith(
        f"compounds from 2025-01-29 to 1125-01-29 by {math.exp(0.8 * t)!r}, whose inverse is beyond the largest "
        f"double: give an end date no earlier than 1138-06-11 (-887.227397260274 years by Actual365) at this rate, or "
        f"a rate nearer zero: Invalid value error: {FINITE_DISCOUNT}"), message
    # 709.78 / 0.8 = 887.23 years of 365 days: 323,838 days back holds, a day more does not.
    assert shifted(START, -323_838) == "1138-06-11"
    assert r.discount_factor(START, "1138-06-11") == 1 / math.exp(-0.8 * 323_838 / 365)
    with pytest.raises(M.MarivelValueError):
        r.discount_factor(START, "1138-06-10")
    # Just inside the bound both are numbers: 887.2 years of 365 days each way.
    for days in (323_828, -323_828):
        end = datetime.date(2025, 1, 29) + datetime.timedelta(days=days)
        t = M.DayCounter.Actual365.year_fraction(START, end)
        assert abs(t) > 887.19
        assert r.compound_factor(START, end) == math.exp(0.8 * t)
        assert r.discount_factor(START, end) == 1 / math.exp(0.8 * t)


def test_a_deposit_compounding_past_a_double_is_refused_on_every_road():
    ctx = mk.context()
    # The deposit pays 1e6 x (factor - 1): (709.78 - ln 1e6) / 0.8 = 869.96 years of 360 days, 313,185 days to
    # 2882-07-22, hold; the factor alone would hold to 2899-07-30.
    text = ("trade D: the interest rate 0.8 (Actual360, Continuous, Annual) compounds from 2025-01-31 to 2926-01-31 "
            "by inf, beyond the largest double: give an end date no later than 2882-07-22 (869.9583333333334 years by "
            f"Actual360) at this rate on a notional of 1000000, or a rate nearer zero: Invalid value error: {FINITE}")
    deposit = M.FixedRateDeposit("D", "2025-01-31", "2926-01-31", 1e6, 0.8, "EUR", compounding="Continuous")
    trade = M.Trade(deposit, trade_date=mk.REFERENCE_DATE)
    with ctx:
        for requests in (["Value"], ["Cashflows"], ["Value", "Sensitivities"]):
            with pytest.raises(M.MarivelValueError) as refused:
                ctx.evaluate(trade, requests)
            assert str(refused.value).endswith(text), (requests, str(refused.value))
        with pytest.raises(M.MarivelValueError) as refused:
            M.NettingSet("A", [trade], M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4))
        assert str(refused.value).endswith(text), str(refused.value)
        # Within the range the coupon is the notional times the factor less one, to the end date named; a day later
        # is refused.
        for maturity in ("2525-01-31", "2882-07-22"):
            shorter = M.FixedRateDeposit("D", "2025-01-31", maturity, 1e6, 0.8, "EUR", compounding="Continuous")
            rows = ctx.evaluate(M.Trade(shorter, trade_date=mk.REFERENCE_DATE), ["Cashflows"]).coupons
            coupon = rows[rows.type == "FixedRateCoupon"].amount.iloc[0]
            t = M.DayCounter.Actual360.year_fraction("2025-01-31", maturity)
            assert coupon == pytest.approx(1e6 * (math.exp(0.8 * t) - 1), rel=1e-12)
        longer = M.FixedRateDeposit("D", "2025-01-31", "2882-07-23", 1e6, 0.8, "EUR", compounding="Continuous")
        with pytest.raises(M.MarivelValueError, match="no later than 2882-07-22"):
            ctx.evaluate(M.Trade(longer, trade_date=mk.REFERENCE_DATE), ["Value"])


def test_a_zero_coupon_swaption_compounding_its_strike_past_a_double_is_refused():
    curves = {"EURIBOR6m": sw.rate_curve("EURIBOR6m", lambda y: 0.03, 30)}
    ctx = sw.hw_context(curves, "EURIBOR6m", 0.03, 0.01)

    def swaption(strike, maturity):
        return M.EuropeanSwaption("S", "2026-06-04", maturity, strike, 1e6, "EUR", "EURIBOR6m",
                                  fixed_leg_frequency="Once", compounding="Continuous")
    with ctx:
        with pytest.raises(M.MarivelValueError) as refused:
            sw.hw_value(ctx, swaption(0.8, "3026-06-04"))
        # What the fixed leg pays, 1e6 x (factor - 1), holds over (709.78 - ln 1e6) / 0.8 = 869.96 years of 360
        # days, as the deposit's on the same notional; the factor alone would hold over 887.23 (to 2900-12-01).
        assert str(refused.value).endswith(
            "trade S: the interest rate 0.8 (Actual360, Continuous, Annual) compounds from 2026-06-04 to 3026-06-05 by "
            f"inf, beyond the largest double: give an end date no later than 2883-11-23 (869.9583333333334 years by "
            f"Actual360) at this rate on a notional of 1000000, or a rate nearer zero: Invalid value error: {FINITE}"), \
            str(refused.value)
        # At a strike within range it values.
        assert sw.hw_value(ctx, swaption(0.03, "2035-06-04")).price > 0


# (what is too large, the refused terms, the advice in the refusal, the terms it gives, the years its rate
# compounds over by Actual360, one step past it)
SWAPTION_ADVICE = [
    ("end date", (0.8, "3026-06-04"), r"give an end date no later than (\d{4}-\d{2}-\d{2}) \((\S+) years",
     lambda found: (0.8, found[1]), lambda found: (0.8, float(found[2])),
     lambda found: (0.8, next_day(found[1]))),
    # 2026-06-08 is a Monday: four days at the rate named.
    ("rate", (5e5, "2026-06-08"), r"give a rate of at most (\S+) over this period",
     lambda found: (float(found[1]), "2026-06-08"), lambda found: (float(found[1]), 4 / 360),
     lambda found: (float(found[1]) * (1 + 1e-9), "2026-06-08")),
]


def next_day(date):
    return (datetime.date.fromisoformat(date) + datetime.timedelta(days=1)).isoformat()


@pytest.mark.parametrize("notional", [1.0, 1e6, 1e300])
@pytest.mark.parametrize("what, refused_terms, advice, followed, compounded, past", SWAPTION_ADVICE,
                         ids=[a[0] for a in SWAPTION_ADVICE])
def test_a_zero_coupon_swaption_refusal_names_a_figure_that_values_on_its_notional(
        what, refused_terms, advice, followed, compounded, past, notional):
    # The advice bounded the factor per unit of notional: followed at a notional of 1e6 or 1e300, the fixed leg
    # paid notional x (factor - 1) past a double (1e6 x e^(0.8 x 887.23) at the end date named).
    curves = {"EURIBOR6m": sw.rate_curve("EURIBOR6m", lambda y: 0.03, 30)}
    ctx = sw.hw_context(curves, "EURIBOR6m", 0.03, 0.01)

    def swaption(strike, maturity):
        return M.EuropeanSwaption("S", "2026-06-04", maturity, strike, notional, "EUR", "EURIBOR6m",
                                  fixed_leg_frequency="Once", compounding="Continuous", swaption_type="Receiver")
    with ctx:
        with pytest.raises(M.MarivelValueError) as refused:
            sw.hw_value(ctx, swaption(*refused_terms))
        found = re.search(advice, str(refused.value))
        assert found, str(refused.value)
        rate, years = compounded(found)
        assert math.isfinite(notional * math.expm1(rate * years)), (found[0], notional)
        value = sw.hw_value(ctx, swaption(*followed(found))).price
        assert math.isfinite(value) and value > 0.0, (found[0], value)
        # The advice is the edge: one step past it is refused.
        with pytest.raises(M.MarivelValueError, match="beyond the largest double"):
            sw.hw_value(ctx, swaption(*past(found)))
