"""The Fourier engine's default grid against the model's own value, and grids that cannot carry the model's
distribution refused at once, naming a configuration that holds the bond."""
import datetime
import math
import re
import time

import pytest

import marivel as M
from emulation import cpu_bound

REFERENCE = "2025-01-29"
FLAT = {f"DiscountFactor_EUR_ESTR_{y}Y": math.exp(-0.025 * y) for y in range(1, 41)}


def market(pricer, sigma, alpha, years=40):
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                              "models": [{"market_index": "ESTR", "model": model}]})
    flat = {f"DiscountFactor_EUR_ESTR_{y}Y": math.exp(-0.025 * y) for y in range(1, years + 1)}
    quotes = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in flat.items()]})
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(flat))], pricer_configurations=[config],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def coupon_dates(years, per_year):
    return [datetime.date(2025 + (k * 12 // per_year) // 12, 1 + (k * 12 // per_year) % 12, 29)
            for k in range(1, years * per_year + 1)]


def bond(years, per_year, calls, rate=0.03):
    return M.SteppedCouponBond("B", REFERENCE, f"{2025 + years}-01-29", 1e6, "EUR", [M.FixedRateCoupon(rate)], [1.0],
                               calls, payment_frequency={1: "Annual", 2: "Semiannual"}[per_year],
                               coupon_day_counter="Thirty360")


def at_oas_zero(ctx, instrument):
    return ctx.evaluate(M.Trade(instrument, trade_date=REFERENCE, pricing_anchor=M.BondPricingAnchor.OAS(0.0))).price


def once_callable_by_hand(ctx, years, per_year, call_year, sigma, alpha, rate=0.03, called=None):
    """Jamshidian's closed form: the bond less the issuer's European call at par (plus the coupon accrued to the
    call, on 30/360) on its remaining cashflows, on the curve's own discount factors, the model's clock Actual365
    from the settlement date. `called`: a call date off the coupon dates (none: 29 January of `call_year`)."""
    p = ctx.curve("ESTR").discount_factor
    start = datetime.date(2025, 1, 29)
    df = lambda d: p(M.Date.parse(d.isoformat()))
    when = lambda d: (d - start).days / 365
    dates = coupon_dates(years, per_year)
    flows = [(when(d), 1e6 * rate / per_year + (1e6 if d == dates[-1] else 0.0), df(d)) for d in dates]
    called = called or datetime.date(2025 + call_year, 1, 29)
    last = max([start] + [d for d in dates if d <= called])
    days = 360 * (called.year - last.year) + 30 * (called.month - last.month) + called.day - last.day
    price = 1e6 * (1 + rate * days / 360)
    t0, p0 = when(called), df(called)
    rest = [f for f in flows if f[0] > t0 + 1e-9]
    b = lambda tau: (1 - math.exp(-alpha * tau)) / alpha
    v0 = sigma ** 2 / (4 * alpha) * (1 - math.exp(-2 * alpha * t0))
    forward = lambda t, pt, x: pt / p0 * math.exp(-b(t - t0) * x - v0 * b(t - t0) ** 2)
    lo, hi = -50.0, 50.0  # the state at which the remaining bond is worth the call's price
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if sum(a * forward(t, pt, mid) for t, a, pt in rest) > price else (lo, mid)
    call = 0.0
    for t, a, pt in rest:
        strike = forward(t, pt, lo)
        sp = sigma * math.sqrt((1 - math.exp(-2 * alpha * t0)) / (2 * alpha)) * b(t - t0)
        h = math.log(pt / (p0 * strike)) / sp + sp / 2
        call += a * (pt * 0.5 * math.erfc(-h / math.sqrt(2)) - strike * p0 * 0.5 * math.erfc(-(h - sp) / math.sqrt(2)))
    return sum(a * pt for _, a, pt in flows) - call


@pytest.mark.parametrize("years, per_year, call_year, sigma, alpha", [
    (5, 1, 2, 0.02, 0.03), (10, 1, 5, 0.01, 0.03), (10, 2, 5, 0.02, 0.1), (20, 1, 10, 0.02, 0.03),
    (30, 1, 15, 0.01, 0.01), (30, 1, 10, 0.005, 0.03),
    # where the grid that spans the bond's end puts the state at the call on few nodes, or moves it less than a
    # node a step before it
    (30, 1, 5, 0.02, 0.1), (30, 2, 5, 0.01, 0.07), (20, 1, 3, 0.02, 0.1), (30, 1, 15, 0.02, 0.07)])
def test_the_default_grid_values_a_bond_callable_once_as_its_closed_form(years, per_year, call_year, sigma, alpha):
    # The time grid's discount is exact over each step, so 48 steps a year leave the state grid's error alone.
    with market({"BackwardFourierEvolution": {}}, sigma, alpha) as ctx:
        value = at_oas_zero(ctx, bond(years, per_year, [M.CallScheduleEntry(f"{2025 + call_year}-01-29", 100.0)]))
        model = once_callable_by_hand(ctx, years, per_year, call_year, sigma, alpha)
    assert abs(value / model - 1) <= 1e-5, (value, model, value / model - 1)


@pytest.mark.parametrize("years, per_year, call_year, sigma, alpha", [(30, 1, 3, 0.01, 0.03), (30, 2, 3, 0.01, 0.03)])
def test_a_long_bond_called_once_early_is_valued_as_its_closed_form_to_1e_7(years, per_year, call_year, sigma, alpha):
    # The grid that spans the bond's end puts the state at the call on few nodes: it refines toward the root, and
    # a coarser rule for where would leave it a hundred times further off.
    with market({"BackwardFourierEvolution": {}}, sigma, alpha) as ctx:
        value = at_oas_zero(ctx, bond(years, per_year, [M.CallScheduleEntry(f"{2025 + call_year}-01-29", 100.0)]))
        model = once_callable_by_hand(ctx, years, per_year, call_year, sigma, alpha)
    assert abs(value / model - 1) <= 1e-7, (value, model, value / model - 1)


def yearly_callable(years, per_year):
    """Callable at par every year from year max(1, years // 5), the 30-year bond from year 5."""
    first = 5 if years == 30 else max(1, years // 5)
    return bond(years, per_year, [M.CallScheduleEntry(f"{2025 + y}-01-29", 100.0) for y in range(first, years)])


# Each step's discount is exact, so the refined state grid at one step a year is the model's value (every event
# of these bonds falls on a coupon date, each a step of its own; 48 steps a year give it to 1e-13): what is left is
# the state grid's error, most of it where the nodes fall about each call's boundary.
REFINED = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 1},
                                        "fourier_grid": {"points": 4096, "standard_deviations": 14}}}


@pytest.mark.parametrize("years, per_year, sigma, alpha", [
    (30, 1, 0.02, 0.03), (30, 2, 0.02, 0.03), (20, 1, 0.02, 0.03), (30, 1, 0.01, 0.01), (10, 2, 0.02, 0.1)])
def test_the_default_grid_values_a_bond_callable_every_year_as_the_refined_grid(years, per_year, sigma, alpha):
    values = {}
    for name, pricer in (("default", {"BackwardFourierEvolution": {}}), ("refined", REFINED)):
        with market(pricer, sigma, alpha) as ctx:
            values[name] = at_oas_zero(ctx, yearly_callable(years, per_year))
    assert abs(values["default"] / values["refined"] - 1) <= 1e-5, values


# Refined in the state: 8192 points over 14 standard deviations, at one step a year so that every step moves the
# state more than a node. On these bonds, fixed coupons or ESTR ones capped, every event falls on a coupon date,
# each a step of its own, and each step's discount and compounding are exact given the state at its ends: 12
# steps a year give the same values to 1e-13.
REFINED_IN_STATE = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 1},
                                                 "fourier_grid": {"points": 8192, "standard_deviations": 14}}}


@pytest.mark.parametrize("years, per_year, sigma, alpha", [
    (30, 1, 0.02, 0.07), (30, 2, 0.02, 0.06), (30, 1, 0.01, 0.1), (30, 2, 0.02, 0.1)])
def test_the_default_grid_values_a_long_bond_at_strong_mean_reversion_as_the_refined_grid(years, per_year, sigma,
                                                                                         alpha):
    values = {}
    for name, pricer in (("default", {"BackwardFourierEvolution": {}}), ("refined", REFINED_IN_STATE)):
        with market(pricer, sigma, alpha) as ctx:
            values[name] = at_oas_zero(ctx, yearly_callable(years, per_year))
    assert abs(values["default"] / values["refined"] - 1) <= 1e-5, values


def quote_bumped(sigma, alpha, label, h):
    """The market with one discount factor quote moved by h."""
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond",
                                              "pricer": {"BackwardFourierEvolution": {}},
                                              "models": [{"market_index": "ESTR", "model": model}]})
    quotes = M.QuoteStore.from_dict({"reference_date": REFERENCE, "quotes": [
        {"identifier": k, "mid": v + (h if k == label else 0.0)} for k, v in FLAT.items()]})
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(FLAT))], pricer_configurations=[config],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def capped_floater(years):
    """An ESTR floater with a margin, capped at 3%, callable at par every year from year 5."""
    return M.SteppedCouponBond("B", REFERENCE, f"{2025 + years}-01-29", 1e6, "EUR",
                               [{"Floating": {"index": "ESTR", "spread": 0.004, "cap": 0.03}}], [1.0],
                               [M.CallScheduleEntry(f"{2025 + y}-01-29", 100.0) for y in range(5, years)],
                               payment_frequency="Annual")


@pytest.mark.parametrize("instrument", ["fixed", "capped floater"])
def test_the_sensitivities_of_a_grid_finer_toward_the_root_are_its_values_derivatives(instrument):
    # Mean reversion 0.1 over 20 and 30 years: the grid refines toward the root; the rows against central bumps of
    # the quotes, small enough that no call changes sides.
    bond_of = {"fixed": lambda: yearly_callable(30, 1), "capped floater": lambda: capped_floater(20)}[instrument]
    h = 1e-7
    with quote_bumped(0.02, 0.1, None, 0.0) as ctx:
        result = ctx.evaluate(M.Trade(bond_of(), trade_date=REFERENCE, pricing_anchor=M.BondPricingAnchor.OAS(0.0)),
                              ["Value", "Sensitivities"])
        rows = dict(zip(result.sensitivities["pillar"], result.sensitivities["value"]))
    for label in [f"DiscountFactor_EUR_ESTR_{y}Y" for y in (5, 10, 20)]:
        bumped = []
        for sign in (1, -1):
            with quote_bumped(0.02, 0.1, label, sign * h) as ctx:
                bumped.append(at_oas_zero(ctx, bond_of()))
        assert rows[label] == pytest.approx((bumped[0] - bumped[1]) / (2 * h), rel=1e-5, abs=1e-2), label


@pytest.mark.parametrize("sigma, alpha", [(0.01, 0.03), (0.02, 0.1)])
def test_the_default_grid_values_a_capped_floater_callable_every_year_as_the_refined_grid(sigma, alpha):
    # The model fixes the coupons: the road's measures price no kink's error at the calls or the cap, so its grid
    # refines toward the root wherever there are calls.
    values = {}
    for name, pricer in (("default", {"BackwardFourierEvolution": {}}), ("refined", REFINED_IN_STATE)):
        with market(pricer, sigma, alpha) as ctx:
            values[name] = at_oas_zero(ctx, capped_floater(30))
    assert abs(values["default"] / values["refined"] - 1) <= 1e-5, values


def test_the_default_grids_sensitivities_are_the_refined_grids():
    # Where a call's boundary falls between nodes moves with the quotes: a grid that took it at a node would miss
    # the rows by percents.
    rows = {}
    for name, pricer in (("default", {"BackwardFourierEvolution": {}}), ("refined", REFINED)):
        with market(pricer, 0.02, 0.03) as ctx:
            result = ctx.evaluate(M.Trade(yearly_callable(30, 1), trade_date=REFERENCE,
                                          pricing_anchor=M.BondPricingAnchor.OAS(0.0)), ["Value", "Sensitivities"])
            rows[name] = dict(zip(result.sensitivities["pillar"], result.sensitivities["value"]))
    for label in ["B.OAS"] + [f"DiscountFactor_EUR_ESTR_{y}Y" for y in (5, 10, 20, 30)]:
        assert rows["default"][label] == pytest.approx(rows["refined"][label], rel=3e-3), label


def test_a_coarse_time_grid_values_a_bond_callable_once_as_the_default_does():
    # One step a year on a bond whose events are all yearly: its discount over each step is exact, so only the
    # state grid's kernels differ.
    calls = [M.CallScheduleEntry("2030-01-29", 100.0)]
    values = {}
    for steps in (1, 48):
        with market({"BackwardFourierEvolution": {"time_grid": {"steps_per_year": steps}}}, 0.01, 0.03) as ctx:
            values[steps] = at_oas_zero(ctx, bond(10, 1, calls))
            model = once_callable_by_hand(ctx, 10, 1, 5, 0.01, 0.03)
    assert abs(values[1] / model - 1) <= 1e-5 and abs(values[48] / model - 1) <= 1e-5, (values, model)


# Grids of a state grid that cannot carry the model's distribution: too narrow, or with nodes too far apart.
ABSURD = {"narrow": {"standard_deviations": 0.01}, "pinpoint": {"points": 512, "standard_deviations": 1e-12},
          "one sd": {"points": 16384, "standard_deviations": 1}, "vast": {"standard_deviations": 1e300},
          "8 over 1000": {"points": 8, "standard_deviations": 1000},
          # nodes 0.62 of a standard deviation apart: just past the widest spacing that carries the state
          "32 over 10": {"points": 32, "standard_deviations": 10}}


def named(refusal):
    """The configuration a refusal names: points, standard deviations and steps a year (None: those asked)."""
    found = re.search(r"a grid of (\d+) points over (\S+) standard deviations \(fourier_grid\) "
                      r"(?:at time_grid steps_per_year (\d+) )?values it to (\S+)", refusal)
    assert found, refusal
    return ({"points": int(found.group(1)), "standard_deviations": float(found.group(2))},
            int(found.group(3)) if found.group(3) else None)


@pytest.mark.parametrize("grid", list(ABSURD))
def test_a_grid_that_cannot_carry_the_state_is_refused_at_once_naming_one_that_holds(grid):
    calls = [M.CallScheduleEntry("2030-01-29", 100.0)]
    with market({"BackwardFourierEvolution": {"fourier_grid": ABSURD[grid]}}, 0.01, 0.03) as ctx:
        started = time.process_time()
        with pytest.raises(M.MarivelValueError, match="cannot carry the Hull-White state") as refused:
            at_oas_zero(ctx, bond(10, 2, calls))
        assert time.process_time() - started < cpu_bound(1.0)
    state, steps = named(str(refused.value))
    pricer = {"BackwardFourierEvolution": {"fourier_grid": state, **({"time_grid": {"steps_per_year": steps}}
                                                                        if steps else {})}}
    with market(pricer, 0.01, 0.03) as ctx:
        value = at_oas_zero(ctx, bond(10, 2, calls))
        model = once_callable_by_hand(ctx, 10, 2, 5, 0.01, 0.03)
    assert abs(value / model - 1) <= 1e-4, (value, model)


def test_a_call_days_away_on_a_century_bond_is_valued_as_certain_or_refused_naming_a_grid_that_is():
    # Called for certain three days out: worth par and the coupon accrued to the call, discounted. The state moves
    # a twentieth of a node by then while the bond's continuation falls by a third from one node to the next, so
    # the exercise boundary sits between the root and its neighbour: a grid that cannot see where is refused.
    century = M.SteppedCouponBond("B", REFERENCE, "2125-01-29", 1e6, "EUR", [M.FixedRateCoupon(0.03)], [1.0],
                                  [M.CallScheduleEntry.window("2025-02-01", "2025-02-02", 100.0)],
                                  payment_frequency="Semiannual", coupon_day_counter="Thirty360")
    with market({"BackwardFourierEvolution": {}}, 0.01, 0.03, years=100) as ctx:
        hand = (1e6 + 1e6 * 0.03 * 2 / 360) * ctx.curve("ESTR").discount_factor(M.Date.parse("2025-02-01"))
        try:
            value = at_oas_zero(ctx, century)
        except M.MarivelValueError as refused:
            value, named_grid = None, named(str(refused))
    if value is None:
        state, steps = named_grid
        pricer = {"BackwardFourierEvolution": {"fourier_grid": state, **({"time_grid": {"steps_per_year": steps}}
                                                                            if steps else {})}}
        with market(pricer, 0.01, 0.03, years=100) as ctx:
            value = at_oas_zero(ctx, century)
    assert abs(value / hand - 1) <= 1e-4, (value, hand)


def test_a_spread_beyond_a_doubles_range_is_refused_naming_one_that_values_the_bond():
    calls = [M.CallScheduleEntry("2030-01-29", 100.0)]
    with market({"BackwardFourierEvolution": {}}, 0.01, 0.03) as ctx:
        with pytest.raises(M.MarivelValueError, match=r"at a spread \(OAS\) of -10000 .* a spread of at least (\S+) "
                                                      r"values it") as refused:
            ctx.evaluate(M.Trade(bond(10, 1, calls), trade_date=REFERENCE,
                                 pricing_anchor=M.BondPricingAnchor.OAS(-1e4)))
        works = float(re.search(r"a spread of at least (\S+) values it", str(refused.value)).group(1))
        value = ctx.evaluate(M.Trade(bond(10, 1, calls), trade_date=REFERENCE,
                                     pricing_anchor=M.BondPricingAnchor.OAS(works))).price
        # So far below zero the call is certain: the coupons to 2030 and par, discounted at the curve and spread.
        p = ctx.curve("ESTR").discount_factor
        hand = sum((30000 + (1e6 if y == 5 else 0)) * p(M.Date.parse(f"{2025 + y}-01-29"))
                   * math.exp(-works * (datetime.date(2025 + y, 1, 29) - datetime.date(2025, 1, 29)).days / 365)
                   for y in range(1, 6))
    assert math.isfinite(value) and value == pytest.approx(hand, rel=1e-9), (value, hand)


def test_a_volatility_the_default_grid_cannot_hold_is_refused_within_the_measures_budget():
    # Sigma 10: the grid must be measured to be refused, and the search for a grid that holds it stays within a
    # twentieth of a valuation's budget: some five seconds of CPU, where it took half a minute and more.
    calls = [M.CallScheduleEntry("2030-01-29", 100.0)]
    with market({"BackwardFourierEvolution": {}}, 10.0, 0.03) as ctx:
        started = time.process_time()
        with pytest.raises(M.MarivelValueError, match="beyond the 0.0001 it holds to") as refused:
            at_oas_zero(ctx, bond(10, 2, calls))
        assert time.process_time() - started < cpu_bound(20.0)
    if "no configuration searched was found to hold it" in str(refused.value):
        assert re.search(r"the tree engine measures none of its grids, and its values at \d+ steps a year and \d+ "
                         r"steps a year differ by \S+ of the bond's discounted cashflows$", str(refused.value))
        return
    with market(named_engine(str(refused.value)), 10.0, 0.03) as ctx:
        assert math.isfinite(at_oas_zero(ctx, bond(10, 2, calls)))


@pytest.mark.parametrize("alpha", [0.5, 1.0, 1.9])
def test_a_strong_mean_reversion_over_30_years_is_valued_as_a_fine_lattice_values_it(alpha):
    # The grid in the state times e^(mean reversion x time) spans the state's spread at the end, 1e6 times or more
    # its spread at the first call: the grid refines toward the root wherever it is too coarse there.
    calls = [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2030, 2055)]
    with market({"TreeBased": {"time_grid": {"steps_per_year": 400}}}, 0.01, alpha) as ctx:
        lattice = at_oas_zero(ctx, bond(30, 1, calls))
    with market({"BackwardFourierEvolution": {}}, 0.01, alpha) as ctx:
        value = at_oas_zero(ctx, bond(30, 1, calls))
    assert abs(value / lattice - 1) <= 1e-5, (value, lattice)


@pytest.mark.parametrize("calls", ["yearly", "once"])
def test_a_mean_reversion_the_grid_cannot_carry_is_refused_naming_it_and_the_tree_values_the_bond(calls):
    # At mean reversion 3 over 30 years the state's spread at the end leaves a double's range: the refusal names
    # the mean reversion and the tree at a time grid measured to hold the bond, which values it at no more than its
    # value without calls (and, called once, as its closed form).
    alpha = 3.0
    schedule = {"yearly": [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2030, 2055)],
                "once": [M.CallScheduleEntry("2035-01-29", 100.0)]}[calls]
    with market({"BackwardFourierEvolution": {}}, 0.01, alpha) as ctx:
        started = time.process_time()
        with pytest.raises(M.MarivelValueError, match=rf"cannot carry the Hull-White state at mean reversion "
                                                      rf"{alpha:g} over 30\.\d+ years.*\(state prices out of range\); "
                                                      rf"the tree engine at time_grid steps_per_year \d+ values it") \
                as refused:
            at_oas_zero(ctx, bond(30, 1, schedule))
        assert time.process_time() - started < cpu_bound(5.0)
    with market(named_engine(str(refused.value)), 0.01, alpha) as ctx:
        callable_value = at_oas_zero(ctx, bond(30, 1, schedule))
        p = ctx.curve("ESTR").discount_factor
        straight = sum((30000 + (1e6 if y == 30 else 0)) * p(M.Date.parse(f"{2025 + y}-01-29")) for y in range(1, 31))
        model = once_callable_by_hand(ctx, 30, 1, 10, 0.01, alpha)
    assert math.isfinite(callable_value) and 0.0 < callable_value <= straight, (callable_value, straight)
    if calls == "once":
        assert abs(callable_value / model - 1) <= 1e-4, (callable_value, model)


@pytest.mark.parametrize("sigma", [0.005, 0.01])
def test_a_long_bond_at_strong_mean_reversion_is_valued_within_the_bound_or_refused_naming_a_grid_that_is(sigma):
    # Mean reversion 0.1 over 30 years: the grid spans the state's spread at the end, so its first years sit on few
    # nodes. Whatever the default gives, or the grid its refusal names, is within 1e-4 of a fine lattice.
    calls = [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2030, 2055)]
    with market({"TreeBased": {"time_grid": {"steps_per_year": 400}}}, sigma, 0.1) as ctx:
        lattice = at_oas_zero(ctx, bond(30, 1, calls))
    try:
        with market({"BackwardFourierEvolution": {}}, sigma, 0.1) as ctx:
            value = at_oas_zero(ctx, bond(30, 1, calls))
    except M.MarivelValueError as refused:
        state, steps = named(str(refused))
        pricer = {"BackwardFourierEvolution": {"fourier_grid": state, **({"time_grid": {"steps_per_year": steps}}
                                                                            if steps else {})}}
        with market(pricer, sigma, 0.1) as ctx:
            value = at_oas_zero(ctx, bond(30, 1, calls))
    assert abs(value / lattice - 1) <= 1e-4, (value, lattice)


def named_engine(refusal):
    """The pricer a refusal names: the tree at the steps a year it names, or a Fourier grid."""
    tree = re.search(r"the tree engine at time_grid steps_per_year (\d+) values it to about \S+ \(measured against "
                     r"[^)]*\)(?: \(with max_steps of at least (\d+)\))?", refusal)
    if tree:
        grid = {"steps_per_year": int(tree.group(1)), **({"max_steps": int(tree.group(2))} if tree.group(2) else {})}
        return {"TreeBased": {"time_grid": grid}}
    state, steps = named(refusal)
    return {"BackwardFourierEvolution": {"fourier_grid": state, **({"time_grid": {"steps_per_year": steps}}
                                                                     if steps else {})}}


def once_at(called, years, rate, sigma):
    return (lambda: bond(years, 1, [M.CallScheduleEntry(called, 100.0)], rate=rate),
            lambda ctx: once_callable_by_hand(ctx, years, 1, 0, sigma, 0.03, rate=rate,
                                              called=datetime.date.fromisoformat(called)))


def once_at_semiannual(sigma):
    return (lambda: bond(10, 2, [M.CallScheduleEntry("2030-01-29", 100.0)]),
            lambda ctx: once_callable_by_hand(ctx, 10, 2, 5, sigma, 0.03))


def yearly_from_2030():
    return bond(30, 1, [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2030, 2055)])


# The model's value of a bond with many calls: the state grid refined; one step a year is exact in time on these
# bonds, whose events all fall on 29 January.
BY_REFINED_GRID = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 1},
                                                "fourier_grid": {"points": 4096, "standard_deviations": 14}}}

# (sigma, bond, the grid asked, the model's value (None: the refined grid's), the engine the refusal names). Each
# refusal once named the tree on the same time grid, which it missed by up to 1e-2.
REFUSED = {
    "called in two days": (0.05, *once_at("2025-01-31", 30, 0.0253, 0.05), {}, "BackwardFourierEvolution"),
    "called in five days": (0.08, *once_at("2025-02-03", 20, 0.0253, 0.08), {}, "BackwardFourierEvolution"),
    "yearly calls": (0.05, yearly_from_2030, None, {}, "BackwardFourierEvolution"),
    "yearly calls, 12 steps a year": (0.05, yearly_from_2030, None, {"time_grid": {"steps_per_year": 12}},
                                      "BackwardFourierEvolution"),
    "yearly calls, 1 step a year": (0.05, yearly_from_2030, None, {"time_grid": {"steps_per_year": 1}},
                                    "BackwardFourierEvolution"),
    # beyond the work a valuation may take
    "32768 points": (0.02, yearly_from_2030, None, {"fourier_grid": {"points": 32768}}, "BackwardFourierEvolution"),
    # only the measure over half the width sees this grid is too narrow: 1.4e-4 high
    "256 points over 4 sd": (0.02, yearly_from_2030, None, {"fourier_grid": {"points": 256, "standard_deviations": 4}},
                             "BackwardFourierEvolution"),
    "capped floater": (0.04, lambda: capped_floater(30), None, {}, "BackwardFourierEvolution"),
    # the state's tails past half the width: the same points over twice the width hold it (the tree was named at
    # 50%, and at 100% none was found, the tree's values at 96 steps a year and more missing by 2.5e-4)
    "sigma 50%": (0.5, *once_at_semiannual(0.5), {}, "BackwardFourierEvolution"),
    "sigma 100%": (1.0, *once_at_semiannual(1.0), {}, "BackwardFourierEvolution"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_refusal_names_an_engine_measured_to_hold_the_bond(case):
    sigma, instrument, by_hand, asked, engine = REFUSED[case]
    with market({"BackwardFourierEvolution": asked}, sigma, 0.03) as ctx:
        with pytest.raises(M.MarivelValueError, match="beyond the|more than the|cannot carry") as refused:
            at_oas_zero(ctx, instrument())
        model = by_hand(ctx) if by_hand else None
    if model is None:
        with market(BY_REFINED_GRID, sigma, 0.03) as ctx:
            model = at_oas_zero(ctx, instrument())
    text = str(refused.value)
    pricer = named_engine(text)
    assert list(pricer) == [engine], text
    with market(pricer, sigma, 0.03) as ctx:
        value = at_oas_zero(ctx, instrument())
    assert abs(value / model - 1) <= 1e-4, (value, model, value / model - 1, text)


# A refusal's search values the bond on other grids, each within a fixed allowance: at sigma 5 over 30 years the
# tree's grids past 48 steps a year are lattices of millions of nodes (1.1 GiB at 192), so none is measured; a grid
# of 32768 points is refused for its work before its memory counts. No need beyond the allowance is stated, so what
# a refusal names does not hang on the memory free at the time.
SEARCH_ALLOWANCE = 256 * 2 ** 20
SEARCHED = {
    "sigma 5 over 30 years": (5.0, 0.001, lambda: bond(30, 1, [M.CallScheduleEntry("2035-01-29", 100.0)]),
                              {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 1024}},
                              "no configuration searched was found to hold it; the tree engine measures none of its "
                              "grids, and its values at 24 steps a year and 48 steps a year differ by"),
    "32768 points": (0.02, 0.03, yearly_from_2030, {"fourier_grid": {"points": 32768}},
                     "multiply-adds, more than the 1.2e+11 (about a minute) it takes on; a grid of 1024 points"),
}


@pytest.mark.parametrize("case", list(SEARCHED))
def test_a_refusals_search_states_no_need_beyond_its_allowance(hooks, case):
    sigma, alpha, instrument, asked, names = SEARCHED[case]
    with market({"BackwardFourierEvolution": asked}, sigma, alpha) as ctx:
        hooks.keep_memory_needs(True)
        try:
            with pytest.raises(M.MarivelValueError, match="beyond the|more than the") as refused:
                at_oas_zero(ctx, instrument())
            needs = hooks.memory_needs()
        finally:
            hooks.keep_memory_needs(False)
    assert names in str(refused.value), str(refused.value)
    assert max((need for _, need in needs), default=0.0) <= SEARCH_ALLOWANCE, max(needs, key=lambda n: n[1])


def two_curve_market(pricer, label=None, h=0.0):
    """Flat 2.5% zero curves for ESTR and EURIBOR 6M, one quote moved by h; Hull-White a 0.03, sigma 1%."""
    zeros = {f"ZeroRate_EUR_{index}_{y}Y": 0.025 for index in ("ESTR", "EURIBOR6m") for y in range(1, 41)}
    if label:
        zeros[label] += h
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    config = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                              "models": [{"market_index": "ESTR", "model": model}]})
    quotes = M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in zeros.items()]})
    names = list(zeros)
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", names[:40]),
                                     M.CurveConfiguration("EURIBOR6m", names[40:])],
                            pricer_configurations=[config], csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def callable_floater(option, day, price):
    """A 15-year semiannual EURIBOR 6M + 20bp floater callable every year 2028-2039 on the day given."""
    calls = [M.CallScheduleEntry(f"{y}-{day}", price) for y in range(2028, 2040)]
    return M.SteppedCouponBond("B", REFERENCE, "2040-01-29", 1e6, "EUR",
                               [{"Floating": {"index": "EURIBOR6m", "spread": 0.002, **option}}], [1.0], calls,
                               payment_frequency="Semiannual")


@pytest.mark.parametrize("option, day, price, label", [
    ({"cap": 0.03}, "01-29", 100.0, "ZeroRate_EUR_EURIBOR6m_5Y"),  # calls on coupon dates
    ({"cap": 0.03}, "04-29", 100.0, "ZeroRate_EUR_EURIBOR6m_5Y"),  # calls between them
    ({"floor": 0.027}, "01-29", 102.5, "ZeroRate_EUR_EURIBOR6m_5Y"),
    ({}, "04-29", 102.0, "ZeroRate_EUR_ESTR_10Y")], ids=["capped", "capped-between", "floored", "plain-between"])
def test_the_default_grids_rows_of_a_callable_floater_are_a_finer_grids_central_bump(option, day, price, label):
    # Where a cap, a floor or a call binds between two nodes moves with the quotes: a grid that took the kink at a
    # node would give rows its own, some percent off and different on every grid. The bump is small against the
    # value's curvature in the quote (its first derivative halves over 1bp on the capped floater), large against
    # the finer grid's spacing.
    bond = callable_floater(option, day, price)
    with two_curve_market({"BackwardFourierEvolution": {}}) as ctx:
        result = ctx.evaluate(M.Trade(bond, trade_date=REFERENCE, pricing_anchor=M.BondPricingAnchor.OAS(0.0)),
                              ["Value", "Sensitivities"])
        row = dict(zip(result.sensitivities["pillar"], result.sensitivities["value"]))[label]
    # The finer grid at one step a year: every coupon date and call is a step of its own and each step is exact
    # in time (48 steps a year give its values to 5e-13).
    finer, h = {"BackwardFourierEvolution": {"fourier_grid": {"points": 2048, "standard_deviations": 12},
                                             "time_grid": {"steps_per_year": 1}}}, 2e-5
    bumped = []
    for sign in (1, -1):
        with two_curve_market(finer, label, sign * h) as ctx:
            bumped.append(at_oas_zero(ctx, bond))
    converged = (bumped[0] - bumped[1]) / (2 * h)
    assert abs(row / converged - 1) <= 3e-3, (row, converged)


# ---- a refusal searches where a grid holds the bond ----------------------------------------------------------

def fourier_named(refusal):
    """The Fourier configuration a refusal names (a grid, steps a year or both), or None."""
    found = re.search(r"; (?:a grid of (\d+) points over (\S+) standard deviations \(fourier_grid\) )?(?:at )?"
                      r"(?:time_grid steps_per_year (\d+) )?values it to \S+$", refusal)
    if not found or not (found.group(1) or found.group(3)):
        return None
    grid = {"fourier_grid": {"points": int(found.group(1)), "standard_deviations": float(found.group(2))}} \
        if found.group(1) else {}
    return {**grid, **({"time_grid": {"steps_per_year": int(found.group(3))}} if found.group(3) else {})}


def yearly_from_2027(years=30):
    return bond(years, 1, [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2027, 2025 + years)])


# (bond, sigma, mean reversion, the grid asked, the grid of its independent value). Each refusal said no
# configuration searched was found to hold the bond, or named the tree, where a Fourier grid holds it: at a mean
# reversion below zero the state's tails reach past half the grid's width (4,096 points over 30 standard deviations
# hold these bonds, to their own measure 3.6e-6 and less; there the rates reach far enough below zero for a call at
# 100 times par to bind), and at a mean reversion of 3 one step a year leaves the state prices out of a double's
# range where four steps a year hold it. Each named grid is held against a grid its search never tries.
# (At one step a year: these bonds' events all fall on 29 January, where 48 steps a year give the same value to 1e-11.)
WIDE = {"fourier_grid": {"points": 4096, "standard_deviations": 30}, "time_grid": {"steps_per_year": 1}}
FOUND_WHERE_ONE_HOLDS = {
    "mean reversion -0.08, a call at 100 times par": (
        lambda: bond(30, 1, [M.CallScheduleEntry("2040-01-29", 1e4)]), 0.03, -0.08, {}, WIDE),
    "mean reversion -0.08, yearly calls": (yearly_from_2027, 0.03, -0.08, {}, WIDE),
    "mean reversion 3, one step a year": (
        lambda: yearly_from_2027(10), 0.01, 3.0, {"time_grid": {"steps_per_year": 1}},
        {"fourier_grid": {"points": 4096, "standard_deviations": 14}}),
}


@pytest.mark.parametrize("case", list(FOUND_WHERE_ONE_HOLDS))
def test_a_refusal_names_a_grid_that_holds_the_bond_where_one_does(case):
    instrument, sigma, alpha, asked, reference = FOUND_WHERE_ONE_HOLDS[case]
    with market({"BackwardFourierEvolution": asked}, sigma, alpha) as ctx:
        with pytest.raises(M.MarivelValueError) as refused:
            at_oas_zero(ctx, instrument())
        flows = ctx.evaluate(M.Trade(M.SteppedCouponBond(
            "F", REFERENCE, instrument().maturity_date, 1e6, "EUR", [M.FixedRateCoupon(0.03)], [1.0],
            payment_frequency="Annual", coupon_day_counter="Thirty360"), trade_date=REFERENCE,
            pricing_anchor=M.BondPricingAnchor.z_spread(0.0))).price
    text = str(refused.value)
    assert "no configuration" not in text and "tree engine" not in text, text
    pricer = fourier_named(text)
    assert pricer is not None, text
    with market({"BackwardFourierEvolution": pricer}, sigma, alpha) as ctx:
        value = at_oas_zero(ctx, instrument())
    with market({"BackwardFourierEvolution": reference}, sigma, alpha) as ctx:
        reference = at_oas_zero(ctx, instrument())
    assert abs(value - reference) <= 1e-4 * flows, (pricer, value, reference, (value - reference) / flows)


def test_a_time_grid_that_cannot_be_measured_says_why_without_a_figure():
    # At mean reversion 2.77 the bond values on its grid, but not with every step halved: its time grid's error was
    # given as "about inf of its discounted cashflows". The refusal says why it cannot be measured, and the tree it
    # names values the bond as the tree on twice its steps does.
    with market({"BackwardFourierEvolution": {}}, 0.01, 2.77) as ctx:
        with pytest.raises(M.MarivelValueError) as refused:
            at_oas_zero(ctx, yearly_from_2030())
    text = str(refused.value)
    assert "about inf" not in text and "inf of" not in text, text
    assert ("at 48 steps a year (time_grid steps_per_year) on its grid of 1024 points cannot measure its time grid, "
            "so it cannot tell whether it holds the bond to the 0.0001 it holds to: valued again with every step "
            "halved, it values the bond at inf, beyond the ") in text, text
    pricer = named_engine(text)
    steps = pricer["TreeBased"]["time_grid"]["steps_per_year"]
    values = []
    for per_year in (steps, 2 * steps):
        with market({"TreeBased": {"time_grid": {"steps_per_year": per_year}}}, 0.01, 2.77) as ctx:
            values.append(at_oas_zero(ctx, yearly_from_2030()))
    assert abs(values[0] / values[1] - 1) <= 1e-4, (steps, values)
