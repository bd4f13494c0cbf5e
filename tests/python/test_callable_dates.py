"""Callable bonds on their own dates: a call between a coupon's accrual end and its payment keeps the coupon, every
call (each business day of a window) and payment sits on its own date, an asked grid is honoured or refused, and a
floater's value holds at large negative spreads. Flat ESTR (e^-2.5% t) and EURIBOR 6M (e^-2.8% t) curves, Hull-White
mean reversion 0.03, values per 1e6 of notional. Each table is over both engines, the lattice and the Fourier
grid, which read the same dated grid."""
import math
import re
import time

import pytest

import marivel as M
from hull_white_hand import early_payment_convexity

REFERENCE = "2025-01-29"
E = M.CallScheduleEntry


def flat_context(pricer, sigma=0.01, bumps=None, alpha=0.03):
    quotes = {**{f"DiscountFactor_EUR_ESTR_{y}Y": math.exp(-0.025 * y) for y in range(1, 41)},
              **{f"DiscountFactor_EUR_EURIBOR6m_{y}Y": math.exp(-0.028 * y) for y in range(1, 41)}}
    for quote, bump in (bumps or {}).items():
        quotes[quote] += bump
    store = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                              "models": [{"market_index": "ESTR", "model": model}]})
    curves = [M.CurveConfiguration(name, [q for q in quotes if f"_{name}_" in q]) for name in ("ESTR", "EURIBOR6m")]
    return M.PricingContext(store, curves, pricer_configurations=[config],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def tree(steps=None):
    return {"TreeBased": {"time_grid": {} if steps is None else {"steps_per_year": steps}}}


def fourier(steps=None):
    return {"BackwardFourierEvolution": {"time_grid": {} if steps is None else {"steps_per_year": steps}}}


ENGINES = {"tree": tree, "fourier": fourier}


def value(ctx, bond, anchor=None, requests=None):
    anchor = anchor or M.BondPricingAnchor.OAS(0.0)
    return ctx.evaluate(M.Trade(bond, trade_date=REFERENCE, pricing_anchor=anchor), requests or ["Value"])


def stepped(start, end, calls, calendar, rate=0.035, frequency="Annual"):
    return M.SteppedCouponBond("SCB", start, end, 1e6, "EUR", [M.FixedRateCoupon(rate)], [1.0], calls,
                               payment_frequency=frequency, calendar=calendar)


def day_before(date):
    return str(M.Date.parse(date) - 1)


# (bond, its call dates, steps a year): TARGET pays coupons due on a weekend on the Monday after. On the uniform
# grid the Saturday call of the first bond at 192 steps a year was worth -8,068 per 1e6 beside its NullCalendar
# twin, the second bond at the defaults -12,881, the third at 24 steps -2.47%: the coupon was lost to a call
# taken between its accrual end and its payment.
WEEKEND = [
    (("2025-06-15", "2035-06-15"), [f"{y}-06-15" for y in range(2028, 2035)], steps)
    for steps in (48, 96, 192)
] + [
    (("2025-03-31", "2035-03-31"), [f"{y}-03-31" for y in range(2028, 2035)], None),
    (("2025-01-31", "2030-01-31"), ["2027-01-31", "2028-01-31"], 24),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("dates, calls, steps", WEEKEND, ids=[f"{d[0]}-{s}" for d, _, s in WEEKEND])
def test_a_call_on_a_coupon_date_whose_payment_rolls_keeps_the_coupon(dates, calls, steps, engine):
    # Beside the same calls a day earlier the value moves as it does on NullCalendar (the call then pays the
    # coupon accrued to it instead), and beside the NullCalendar bond it moves by what the roll's own discounting
    # moves the same bond without calls (a coupon or two paid a day or two later), never by a coupon: to the error
    # of the Monday's own time on the grid (0.11 per 1e6 on the Fourier grid at 24 steps a year).
    with flat_context(ENGINES[engine](steps)) as ctx:
        values = {(calendar, early): value(ctx, stepped(*dates, [E(day_before(d) if early else d, 100.0)
                                                                 for d in calls], calendar)).price
                  for calendar in ("TARGET", "NullCalendar") for early in (False, True)}
        straight = {calendar: value(ctx, stepped(*dates, None, calendar), M.BondPricingAnchor.z_spread(0.0)).price
                    for calendar in ("TARGET", "NullCalendar")}
    roll = straight["TARGET"] - straight["NullCalendar"]
    gap = values[("TARGET", False)] - values[("NullCalendar", False)]
    table = f"{values} roll {roll:+.2f} gap {gap:+.2f}"
    assert roll < 0 and roll - 0.5 <= gap <= 1e-6, table
    for calendar in ("TARGET", "NullCalendar"):
        assert abs(values[(calendar, False)] - values[(calendar, True)]) <= 60.0, table
    assert abs((values[("TARGET", False)] - values[("TARGET", True)]) -
               (values[("NullCalendar", False)] - values[("NullCalendar", True)])) <= abs(roll) + 1.0, table


@pytest.mark.parametrize("engine", ENGINES)
def test_a_rolled_payment_costs_only_its_own_discounting(engine):
    # 2024-03-15 to 2030-03-15, 3.5% annual on TARGET, callable in 2026 at 150 (never reached), OAS 0.004, 12
    # steps a year: the payments due on weekends (2025, 2028, 2029) were discounted to a grid step a month
    # later, -83.62 per 1e6 beside the NullCalendar twin, where the same bond without calls moves -7.8e-6.
    with flat_context(ENGINES[engine](12)) as ctx:
        anchor = M.BondPricingAnchor.OAS(0.004)
        called = {c: value(ctx, stepped("2024-03-15", "2030-03-15", [E("2026-03-15", 150.0)], c), anchor).price
                  for c in ("TARGET", "NullCalendar")}
        straight = {c: value(ctx, stepped("2024-03-15", "2030-03-15", None, c),
                             M.BondPricingAnchor.z_spread(0.004)).price for c in ("TARGET", "NullCalendar")}
    gap, roll = called["TARGET"] - called["NullCalendar"], straight["TARGET"] - straight["NullCalendar"]
    assert gap == pytest.approx(roll, abs=0.5), (gap, roll)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("coupon", ["floating", "fixed"])
def test_a_forced_call_on_each_of_three_days_pays_the_flows_to_it_the_strike_and_the_accrued_coupon(coupon, engine):
    # A 10-year semiannual note, sigma 0.5%, tree at its defaults, called at 1 (surely taken) on 2028-04-28, -29 or
    # -30. By hand: the flows paid by then, 10,000 and the running coupon's part accrued to the call, discounted
    # on ESTR; a EURIBOR coupon's accrued part pays the model's ESTR growth early (its Hull-White convexity)
    # plus the EURIBOR basis. On the uniform grid the floater's error swung from -175 to +245 per 1e6 over such
    # days (a call taken at a grid step); a fixed coupon within 5.
    alpha, sigma = 0.03, 0.005
    coupons = {"floating": [{"Floating": {"index": "EURIBOR6m", "spread": 0.0}}],
               "fixed": [M.FixedRateCoupon(0.03)]}[coupon]
    today = M.Date.parse(REFERENCE)

    def years(d):
        return (d - today) / 365

    for day in ("2028-04-28", "2028-04-29", "2028-04-30"):
        bond = M.SteppedCouponBond("FRN", "2025-01-31", "2035-01-31", 1e6, "EUR", coupons, [1.0], [E(day, 1.0)],
                                   payment_frequency="Semiannual")
        with flat_context(ENGINES[engine](), sigma) as ctx:
            result = value(ctx, bond, requests=["Value", "Cashflows"])
            p = ctx.curve("ESTR").discount_factor
        call = M.Date.parse(day)
        hand = 10_000.0 * p(day)
        running = 0
        kind = "FloatingRateCoupon" if coupon == "floating" else "FixedRateCoupon"
        for c in result.coupons[result.coupons.type == kind].itertuples():
            paid, start, end = (M.Date.parse(str(d)) for d in (c.payment_date, c.accrual_start, c.accrual_end))
            if paid <= call:
                hand += c.amount * p(str(paid))
            elif start < call < end:
                running += 1
                part = (call - start) / (end - start)
                accrued = c.amount * p(day)
                if coupon == "floating":
                    forward = p(str(start)) / p(str(end))
                    convexity = math.exp(early_payment_convexity(alpha, sigma, years(start), years(call), years(end)))
                    accrued += 1e6 * p(day) * forward * (convexity - 1.0)
                hand += part * accrued
        assert running == 1
        assert result.price == pytest.approx(hand, abs=3.0), day


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("calendar", ["TARGET", "NullCalendar"])
def test_a_window_is_its_business_days_called_each_on_its_own_date(calendar, engine):
    # 10-year 4% semiannual, sigma 1%, 48 steps a year: a window 2028-03-01..06-30 at 100 was worth +191 per 1e6
    # more to the holder than dated calls on each of its days (called at grid steps only). Now it is those calls,
    # and a window over a year split at its coupon dates is the whole window.
    cal = M.Calendar(calendar)

    def bond(calls):
        return stepped("2025-01-31", "2035-01-31", calls, calendar, rate=0.04, frequency="Semiannual")

    def days(first, last):
        start, end = M.Date.parse(first), M.Date.parse(last)
        return [str(start + d) for d in range(end - start + 1) if cal.is_business_day(start + d)]

    with flat_context(ENGINES[engine](48)) as ctx:
        window = value(ctx, bond([E.window("2028-03-01", "2028-06-30", 100.0)])).price
        daily = value(ctx, bond([E(d, 100.0) for d in days("2028-03-01", "2028-06-30")])).price
        whole = value(ctx, bond([E.window("2028-01-10", "2029-01-20", 100.0)])).price
        split = value(ctx, bond([E.window("2028-01-10", "2028-01-30", 100.0), E.window("2028-01-31", "2028-07-30", 100.0),
                                 E.window("2028-07-31", "2029-01-20", 100.0)])).price
        on_days = value(ctx, bond([E(d, 100.0) for d in ("2028-03-01", "2028-04-03", "2028-06-30")])).price
    assert window == pytest.approx(daily, rel=1e-12)
    assert split == pytest.approx(whole, rel=1e-12)
    # The guide's order: a window is worth at least as much to the issuer as dated calls inside it.
    assert window <= on_days + 1e-6


# The 9-month quarterly EURIBOR note of the issue, callable any day 2025-02-03..10-19 at 100, sigma 1%: on the tree the
# floater ran to 1,463,922 at OAS -35.7, -248,886 at -35.8 and -1.77e11 at -38 beside its fixed 3% twin, so that
# clean_price(300) found no root.
NOTES = {"fixed": [M.FixedRateCoupon(0.03)],
         "floating": [{"Floating": {"index": "EURIBOR6m", "spread": 0.0}}],
         "capped": [{"Floating": {"index": "EURIBOR6m", "spread": 0.0, "cap": 0.03}}],
         "inverse": [M.OptionEmbeddedCoupon("EURIBOR6m",
                                            M.PayoffOps.Minus(M.PayoffOps.Const(0.06), M.PayoffOps.Index).max(0.0))]}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("kind", list(NOTES))
def test_a_note_at_large_negative_spreads_stays_finite_and_monotone_and_its_price_solves(kind, engine):
    note = M.SteppedCouponBond("N", "2025-01-31", "2025-10-31", 1e6, "EUR", NOTES[kind], [1.0],
                               [E.window("2025-02-03", "2025-10-19", 100.0)], payment_frequency="Quarterly")
    with flat_context(ENGINES[engine]()) as ctx:
        values = [value(ctx, note, M.BondPricingAnchor.OAS(s)).price for s in (-30.0, -35.5, -35.7, -35.8, -38.0, -40.0)]
        solved = value(ctx, note, M.BondPricingAnchor.clean_price(300.0), ["Value", "OAS"])
        again = value(ctx, note, M.BondPricingAnchor.OAS(solved.oas))
    assert all(math.isfinite(v) and v > 0 for v in values), values
    assert all(a < b for a, b in zip(values, values[1:])), values
    assert again.price == pytest.approx(solved.price, rel=1e-9)
    assert solved.oas < -40.0


@pytest.mark.parametrize("engine", ENGINES)
def test_a_floater_called_inside_an_accrual_and_on_rolled_accrual_ends_keeps_its_coupons(engine):
    # A semiannual EURIBOR 6M note, 2025-03-31 to 2035-03-31 on TARGET, callable at par inside a period (2029-02-15,
    # 2030-03-01) and on the weekend ends of two accruals (Saturday 2029-03-31, Sunday 2030-03-31), whose coupons
    # TARGET pays on the Monday after: a call there leaves the coupon to the holder. Beside its NullCalendar twin
    # it moves by what the roll's own discounting moves the same notes without calls; holding a coupon past its
    # accrual end (a held amount on the call steps between its end and its payment) moved it by -12,515 per 1e6.
    calls = [E(d, 100.0) for d in ("2029-02-15", "2029-03-31", "2030-03-01", "2030-03-31")]

    def note(calendar, schedule):
        return M.SteppedCouponBond("FRN", "2025-03-31", "2035-03-31", 1e6, "EUR", NOTES["floating"], [1.0], schedule,
                                   payment_frequency="Semiannual", calendar=calendar)

    calendars = ("TARGET", "NullCalendar")
    with flat_context(ENGINES[engine]()) as ctx:
        called = {c: value(ctx, note(c, calls)).price for c in calendars}
        straight = {c: value(ctx, note(c, None), M.BondPricingAnchor.z_spread(0.0)).price for c in calendars}
    roll = straight["TARGET"] - straight["NullCalendar"]
    gap = called["TARGET"] - called["NullCalendar"]
    assert roll < 0 and roll - 0.5 <= gap <= 1e-6, (called, straight, roll, gap)


def long_bond(calls):
    return M.SteppedCouponBond("L", "2025-01-31", "2045-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.03)], [1.0], calls)


def test_an_asked_grid_is_honoured_or_refused_naming_max_steps():
    # 192 steps a year on a 20-year bond need 3,841 steps: the former default of 2,048 cut them without a word.
    calls = [E(f"{y}-01-31", 100.0) for y in range(2030, 2045)]
    for engine in ("TreeBased", "BackwardFourierEvolution"):
        refused = {engine: {"time_grid": {"steps_per_year": 192, "max_steps": 2048}}}
        with flat_context(refused) as ctx, pytest.raises(M.MarivelValueError) as info:
            value(ctx, long_bond(calls))
        text = str(info.value)
        for part in ("The bond's time grid needs 38", "192 a year over 20", "more than max_steps 2048",
                     "raise time_grid.max_steps to 38", "or lower time_grid.steps_per_year"):
            assert part in text, (engine, text)
    with flat_context({"TreeBased": {"time_grid": {"steps_per_year": 192}}}) as ctx:
        honoured = value(ctx, long_bond(calls)).price
    with flat_context({"TreeBased": {"time_grid": {"steps_per_year": 192, "max_steps": 8000}}}) as ctx:
        assert value(ctx, long_bond(calls)).price == honoured


def test_a_lattice_too_large_for_memory_is_refused_before_it_is_built():
    # 200,000 steps a year over 20 years, daily calls from 2030: the lattice's own estimate (or, with less memory,
    # the time grid's) refuses it before anything of its size is made.
    big = {"TreeBased": {"time_grid": {"steps_per_year": 200_000, "max_steps": 10 ** 8}}}
    with flat_context(big) as ctx:
        started = time.perf_counter()
        with pytest.raises(M.MarivelValueError, match=r"the (Hull-White lattice|time grid) of .* needs about"):
            value(ctx, long_bond([E.window("2030-01-31", "2044-01-31", 100.0)]))
        elapsed = time.perf_counter() - started
    assert elapsed < 10.0, elapsed  # about a second on a quiet machine



# (bond, anchor, quotes it moves with): the 2025-01-31 bond whose Sunday call keeps the coupon paid on Monday (a
# coupon owed by the call), and the floating note at an OAS where its held coupons are carried exactly.
OWING = {
    "owed coupon": (lambda: stepped("2025-01-31", "2030-01-31", [E("2027-01-31", 100.0), E("2028-01-31", 100.0)],
                                    "TARGET"), M.BondPricingAnchor.OAS(0.0),
                    ["DiscountFactor_EUR_ESTR_2Y", "DiscountFactor_EUR_ESTR_3Y", "DiscountFactor_EUR_ESTR_5Y"]),
    "exactly held floater": (lambda: M.SteppedCouponBond("N", "2025-01-31", "2025-10-31", 1e6, "EUR", NOTES["floating"],
                                                         [1.0], [E.window("2025-02-03", "2025-10-19", 100.0)],
                                                         payment_frequency="Quarterly"),
                             M.BondPricingAnchor.OAS(-36.0),
                             ["DiscountFactor_EUR_ESTR_1Y", "DiscountFactor_EUR_EURIBOR6m_1Y"]),
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("case", list(OWING))
def test_sensitivities_of_what_a_call_owes_or_holds_are_central_bumps_of_the_quotes(case, engine):
    # The sensitivities' price is Value's to the bit, and each quote's row is its central bump (the market rebuilt).
    make, anchor, quotes = OWING[case]
    pricer = ENGINES[engine](24)
    with flat_context(pricer) as ctx:
        alone = value(ctx, make(), anchor).price
    with flat_context(pricer) as ctx:
        result = value(ctx, make(), anchor, ["Value", "Sensitivities"])
    assert result.price == alone
    rows = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    for quote in quotes:
        h = 1e-7
        moved = []
        for sign in (1.0, -1.0):
            with flat_context(pricer, bumps={quote: sign * h}) as ctx:
                moved.append(value(ctx, make(), anchor).price)
        bumped = (moved[0] - moved[1]) / (2 * h)
        assert rows[quote] == pytest.approx(bumped, rel=1e-5, abs=1.0), (quote, rows[quote], bumped)


@pytest.mark.parametrize("alpha", [math.nan, math.inf, -math.inf, 100.0, -1.0])
def test_a_mean_reversion_the_engines_cannot_carry_is_refused_where_configured_naming_what_works(alpha):
    # NaN and infinities reached the lattice as 9223372036854775808 nodes or the Fourier grid as state prices out
    # of range, 100 as NaN multiply-adds: now the context refuses them when it is made ready. The range it names
    # and the value it suggests value a 10-year callable on the tree at most at its value without calls.
    ctx = flat_context(tree(), alpha=alpha)
    with pytest.raises(M.MarivelValueError) as info:
        ctx.initialize()
    text = str(info.value)
    assert "Hull-White alpha (the mean reversion) of the model for ESTR is" in text, text
    low, high = (float(x) for x in re.search(r"alpha from (\S+) to (\S+) per year", text).groups())
    named = float(re.search(r"such as (\S+)$", text).group(1))
    assert low <= named <= high and not low <= alpha <= high
    calls = [E(f"{y}-01-31", 100.0) for y in range(2028, 2035)]
    for a in (low, named, high):
        with flat_context(tree(), alpha=a) as ready:
            called = value(ready, stepped("2025-01-31", "2035-01-31", calls, "NullCalendar")).price
            straight = value(ready, stepped("2025-01-31", "2035-01-31", None, "NullCalendar"),
                             M.BondPricingAnchor.z_spread(0.0)).price
        assert 0.9e6 < called <= straight + 1e-6, (a, called, straight)
