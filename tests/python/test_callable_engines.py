"""Callable bonds through the pricing context: each configured engine with its grids, and OAS round trips; caps and
floors in the coupons of a bond without calls valued on the configured model."""
import functools
import math
import re
import time

import pytest

import marivel as M
from emulation import cpu_bound
from hull_white_hand import early_payment_convexity
import readme_market as mk

TREE = {"TreeBased": {"time_grid": {"steps_per_year": 24}}}
FOURIER = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 1024}}}


def context(pricer, sigma=0.01):
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                           "models": [{"market_index": "ESTR", "model": model}]})
    return mk.context(pricer_configurations=[cfg])


def trade(anchor, strike=100.0):
    calls = [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", strike)]
    bond = M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.035)],
                               [1.0], calls)
    return M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor)


@pytest.mark.parametrize("pricer", [TREE, FOURIER])
def test_oas_from_a_price_returns_the_spread_behind_it(pricer):
    with context(pricer) as ctx:
        priced = ctx.evaluate(trade(M.BondPricingAnchor.OAS(0.004)))
        # Settlement precedes the first accrual, so the clean price per 100 is the value per 10,000.
        solved = ctx.evaluate(trade(M.BondPricingAnchor.clean_price(priced.price / 1e4)), ["Value", "OAS"])
    assert solved.oas == pytest.approx(0.004, abs=1e-9)
    assert solved.price == pytest.approx(priced.price, rel=1e-12)


def test_engines_agree_without_volatility_and_differ_with_it():
    def price(pricer, sigma):
        with context(pricer, sigma) as ctx:
            return ctx.evaluate(trade(M.BondPricingAnchor.OAS(0.0))).price

    # Without volatility the issuer's best day is known: by hand, backwards over the window's days on the ESTR
    # curve, each day called at the strike plus the coupon accrued to it when continuing is worth more. The tree
    # calls on each day; the Fourier grid on its steps, a day or so off (its exact row joins once it reads the
    # dated grid).
    with context(TREE, 0.0) as ctx:
        flows = ctx.evaluate(trade(M.BondPricingAnchor.OAS(0.0)), ["Value", "Cashflows"]).coupons
        p = ctx.curve("ESTR").discount_factor
    coupons = flows[flows.type == "FixedRateCoupon"]
    paid = [(M.Date.parse(str(c.payment_date)), c.amount, M.Date.parse(str(c.accrual_start)),
             M.Date.parse(str(c.accrual_end))) for c in coupons.itertuples()]
    first, last, end = M.Date.parse("2027-01-31"), M.Date.parse("2029-01-31"), M.Date.parse("2030-01-31")
    value, day = 1e6 * p(str(end)), end  # worth at today's money of what is paid from `day` on
    value += sum(a * p(str(d)) for d, a, _, _ in paid if d > last)
    for offset in range(last - first, -1, -1):
        day = first + offset
        accrued = sum(a * (day - s) / (e - s) for d, a, s, e in paid if s < day < e)
        value = min(value, (1e6 + accrued) * p(str(day)))
        value += sum(a * p(str(d)) for d, a, _, _ in paid if d == day)
    hand = value + sum(a * p(str(d)) for d, a, _, _ in paid if d < first)
    assert price(TREE, 0.0) == pytest.approx(hand, rel=1e-9)
    assert price(FOURIER, 0.0) == pytest.approx(hand, rel=5e-4)
    tree, fourier = price(TREE, 0.01), price(FOURIER, 0.01)
    assert tree == pytest.approx(fourier, rel=2e-3) and tree != fourier
    # The calls are worth something to the issuer once rates move.
    assert tree < price(TREE, 0.0)


def test_each_engine_takes_its_own_grids():
    def price(pricer):
        with context(pricer) as ctx:
            return ctx.evaluate(trade(M.BondPricingAnchor.OAS(0.0))).price

    coarse_tree = {"TreeBased": {"time_grid": {"steps_per_year": 6}}}
    coarse_states = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 512}}}
    assert price(coarse_tree) != price(TREE)
    assert price(coarse_states) != price(FOURIER)


COUNTERS = ["Actual360", "Actual365", "ActualActual"]


def clocked(engine, day_counter, sigma):
    grids = {"time_grid": {"steps_per_year": 24, "day_counter": day_counter}}
    if engine == "BackwardFourierEvolution":
        grids["fourier_grid"] = {"points": 1024}
    return context({engine: grids}, sigma)


def zero_coupon(calls):
    bond = M.SteppedCouponBond("ZCB", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.0)],
                               [1.0], calls)
    anchor = M.BondPricingAnchor.OAS(0.0) if calls else M.BondPricingAnchor.z_spread(0.0)
    return M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor)


@pytest.mark.parametrize("engine", ["TreeBased", "BackwardFourierEvolution"])
def test_the_grid_clock_moves_the_model_not_the_discounting(engine):
    # The grid's day counter times the model; discount factors still come from each date on the curve's
    # own (Actual360) axis. Without volatility a never-exercised call leaves the straight bond's
    # discounted value, whose only flow sits on the last step.
    never = [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 1e4)]
    with context(TREE) as ctx:
        straight = ctx.evaluate(zero_coupon([])).price
    for day_counter in COUNTERS:
        with clocked(engine, day_counter, 1e-12) as ctx:
            assert ctx.evaluate(zero_coupon(never)).price == pytest.approx(straight, rel=1e-8), day_counter

    # With volatility the calls are worth something, and that worth depends on the clock the sigma runs on.
    at_par = [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 100.0)]
    prices = {}
    for day_counter in COUNTERS:
        with clocked(engine, day_counter, 0.02) as ctx:
            prices[day_counter] = ctx.evaluate(zero_coupon(at_par)).price
    assert all(p < straight for p in prices.values())
    assert len(set(prices.values())) == 3, prices
    assert max(prices.values()) == pytest.approx(min(prices.values()), rel=2e-3)


@pytest.mark.parametrize("engine", ["TreeBased", "BackwardFourierEvolution"])
@pytest.mark.parametrize("day_counter", ["Actual360", "ActualActual"])
def test_a_floater_never_called_is_worth_its_discounted_forwards(engine, day_counter):
    # EURIBOR 6M coupons discounted on ESTR under strong mean reversion: the model fixes each coupon on its
    # states, plus the basis of EURIBOR over ESTR, so a call that never pays leaves the straight note's value
    # (forwards discounted), whatever clock the grid runs on and however the dates round onto it.
    grids = {"time_grid": {"steps_per_year": 24, "day_counter": day_counter}}
    if engine == "BackwardFourierEvolution":
        grids["fourier_grid"] = {"points": 256}
    model = {"HullWhite": {"alpha": 0.3, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": {engine: grids},
                                           "models": [{"market_index": "ESTR", "model": model}]})

    def note(calls):
        return M.SteppedCouponBond("FRN", "2025-01-31", "2035-01-31", 1_000_000.0, "EUR",
                                   [{"Floating": {"index": "EURIBOR6m", "spread": 0.0}}], [1.0], calls,
                                   payment_frequency="Semiannual")

    with mk.context(pricer_configurations=[cfg]) as ctx:
        straight = ctx.evaluate(M.Trade(note(None), trade_date=mk.REFERENCE_DATE,
                                        pricing_anchor=M.BondPricingAnchor.z_spread(0.0))).price
        never = [M.CallScheduleEntry("2026-01-31", strike=1e4)]
        model_value = ctx.evaluate(M.Trade(note(never), trade_date=mk.REFERENCE_DATE,
                                           pricing_anchor=M.BondPricingAnchor.OAS(0.0))).price
    assert model_value == pytest.approx(straight, rel=2e-5)


# ---- caps and floors in the coupons of a bond without calls --------------------------------------------------

def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def option_strip(ctx, coupons, strike, cap, alpha=0.03, sigma=0.01):
    """By hand: the Hull-White caplets (floorlets) of EURIBOR 6M coupons discounted on ESTR, the model on ESTR.
    The coupon's rate is the model's simple ESTR rate over its period plus the EURIBOR basis over it, so each
    caplet is 1 + K' tau zero-bond puts (floorlet: calls) at 1 / (1 + K' tau), K' the strike less the basis.
    Beside it the intrinsic strip on the forwards and a Bachelier strip at the model's sigma."""
    p, pe = ctx.curve("ESTR").discount_factor, ctx.curve("EURIBOR6m").discount_factor
    today = M.Date.parse(mk.REFERENCE_DATE)
    hull_white = intrinsic = bachelier = 0.0
    for c in coupons.itertuples():
        s, e = M.Date.parse(str(c.accrual_start)), M.Date.parse(str(c.accrual_end))
        tau = (e - s) / 360
        forward = (pe(s) / pe(e) - 1) / tau
        shifted = strike - (forward - (p(s) / p(e) - 1) / tau)
        ts, te = (s - today) / 365, (e - today) / 365
        x = 1 / (1 + shifted * tau)
        b = (1 - math.exp(-alpha * (te - ts))) / alpha
        sp = sigma * math.sqrt((1 - math.exp(-2 * alpha * ts)) / (2 * alpha)) * b
        h = math.log(p(e) / (p(s) * x)) / sp + sp / 2
        bond_option = (x * p(s) * normal_cdf(-h + sp) - p(e) * normal_cdf(-h) if cap
                       else p(e) * normal_cdf(h) - x * p(s) * normal_cdf(h - sp))
        hull_white += 1e6 * (1 + shifted * tau) * bond_option
        moneyness = forward - strike if cap else strike - forward
        intrinsic += 1e6 * tau * max(moneyness, 0.0) * p(e)
        sd = sigma * math.sqrt(ts)
        d = moneyness / sd
        bachelier += 1e6 * tau * p(e) * (moneyness * normal_cdf(d) + sd * math.exp(-d * d / 2) / math.sqrt(2 * math.pi))
    return hull_white, intrinsic, bachelier


FINE_FOURIER = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 1024}}}


@pytest.mark.parametrize("pricer, tolerance", [(TREE, 2e-3), (FINE_FOURIER, 5e-3)], ids=["tree", "fourier"])
def test_caps_and_floors_of_a_floater_without_calls_carry_their_time_value(pricer, tolerance):
    # A 10-year note paying EURIBOR 6M, discounted on ESTR, Hull-White(0.03, 1%) on ESTR: each cap or floor in
    # its coupons is worth its Hull-White closed form to the grid's error, not its intrinsic value.
    def note(coupon):
        bond = M.SteppedCouponBond("FRN", "2025-01-31", "2035-01-31", 1_000_000.0, "EUR", [coupon], [1.0], None,
                                   payment_frequency="Semiannual")
        return M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(0.0))

    euribor = {"index": "EURIBOR6m", "spread": 0.0}
    with context(pricer) as ctx:
        plain = ctx.evaluate(note({"Floating": euribor}), ["Value", "Cashflows"])
        values = {kind: ctx.evaluate(note({"Floating": {**euribor, **bounds}})).price
                  for kind, bounds in {"cap": {"cap": 0.028}, "floor": {"floor": 0.025},
                                       "collar": {"floor": 0.025, "cap": 0.028}}.items()}
        coupons = plain.coupons[plain.coupons.type == "FloatingRateCoupon"]
        cap, cap_intrinsic, cap_bachelier = option_strip(ctx, coupons, 0.028, True)
        floor, floor_intrinsic, floor_bachelier = option_strip(ctx, coupons, 0.025, False)
        p = ctx.curve("ESTR").discount_factor
        # A floater without options stays on its forwards.
        on_forwards = sum(c.amount * p(str(c.payment_date)) for c in coupons.itertuples()) + 1e6 * p("2035-01-31")
    assert plain.price == pytest.approx(on_forwards, rel=1e-12)
    assert plain.price - values["cap"] == pytest.approx(cap, rel=tolerance)
    assert values["floor"] - plain.price == pytest.approx(floor, rel=tolerance)
    assert plain.price - values["collar"] == pytest.approx(cap - floor, abs=tolerance * (cap + floor))
    # The cap under the model lies strictly between its intrinsic strip and a Bachelier strip at 1%.
    assert cap_intrinsic < plain.price - values["cap"] < cap_bachelier
    assert floor_intrinsic < values["floor"] - plain.price < floor_bachelier



def capped_note_30y(ctx, calls):
    """A 30-year semiannual EURIBOR 6M note capped at 2.8%: without calls its cap (the plain note less the capped
    one) and the cap's closed form; with calls its value at OAS 0."""
    def note(coupon, anchor, schedule=None):
        bond = M.SteppedCouponBond("FRN", "2025-01-31", "2055-01-31", 1_000_000.0, "EUR", [coupon], [1.0], schedule,
                                   payment_frequency="Semiannual")
        return M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor)

    euribor = {"index": "EURIBOR6m", "spread": 0.0}
    capped = {"Floating": {**euribor, "cap": 0.028}}
    if calls:
        window = [M.CallScheduleEntry.window("2035-01-31", "2054-01-31", 100.0)]
        return ctx.evaluate(note(capped, M.BondPricingAnchor.OAS(0.0), window)).price, None
    z = M.BondPricingAnchor.z_spread(0.0)
    plain = ctx.evaluate(note({"Floating": euribor}, z), ["Value", "Cashflows"])
    value = ctx.evaluate(note(capped, z)).price
    return plain.price - value, plain


# Coarse grids on the capped 30-year note at 24 steps a year, each of which returned a wrong number where the
# model fixes the coupons: caps (closed form 229,266 at sigma 1%, 1,105,099 at 5%) and the note callable from
# year 10 (the tree's -42,776 at 5%).
COARSE_INDEX = [
    # calls, sigma, points: what the grid returned
    (False, 0.01, 16),    # 508,064
    (False, 0.01, 64),    # 190,585
    (False, 0.05, 64),    # 14,637,763
    (False, 0.05, 1024),  # 1,243,887, on the default grid
    (False, 0.2, 64),     # an unnamed "Positive compound factor required"
    (True, 0.05, 64),     # -13,003,049
    (True, 0.05, 256),    # -135,754
]


# Where no Fourier grid holds the bond: the tree where measured to hold it, or that none was found.
# A grid the search would try but could not measure within its work or memory is named as such.
TREE_NAMED = (r"the tree engine at time_grid steps_per_year \d+ values it to about \S+ \(measured against [^)]*\)"
              r"(?: \(with max_steps of at least \d+\))?|(?:no configuration searched was found to hold it|no "
              r"configuration measured was found to hold it \(a grid of \d+ points over \S+ standard deviations was not "
              r"measured: [^;]*\)); the tree engine measures none of its grids(?:, and its values at .* differ by \S+ of "
              r"the bond's discounted cashflows)?")


# What a refusal for accuracy says: the grid, its measured error, the bound and a grid (or the tree) that holds it.
def refused_for_accuracy(points, sigma, alpha, sd=10):
    return (rf"Backward Fourier evolution on its grid of {points} points over {sd:g} standard deviations \(\+/-\S+\) at "
            rf"sigma {sigma:g} and mean reversion {alpha:g} values the bond to about \S+ of its discounted cashflows "
            r"\(measured against half the points and half the width(?:, and where a call binds between two nodes "
            r"against the state's own distribution)?\), beyond the 0.0001 it holds to; "
            r"(a grid of (\d+) points over (\S+) standard deviations \(fourier_grid\) "
            r"(?:at time_grid steps_per_year (\d+) )?values it to \S+|" + TREE_NAMED + ")$")


def refused_in_time(steps, points):
    """A time grid refused: its error measured against its grid with every step halved, and the configuration that
    holds:
    the state grid (groups 1, 2) where it changes, the steps a year (group 3) where they do."""
    per_year = "1 step a year" if steps == 1 else f"{steps} steps a year"
    return (rf"Backward Fourier evolution at {per_year} \(time_grid steps_per_year\) on its grid of {points} points "
            r"values the bond to about \S+ of its discounted cashflows \(measured against its time grid with every step "
            r"halved\), "
            r"beyond the 0.0001 it holds to; (?:a grid of (\d+) points over (\S+) standard deviations "
            r"\(fourier_grid\) )?(?:at )?(?:time_grid steps_per_year (\d+) )?values it to \S+$")


@pytest.mark.parametrize("calls, sigma, points", COARSE_INDEX,
                         ids=[f"{'callable' if c else 'cap'}-s{s}-N{n}" for c, s, n in COARSE_INDEX])
def test_a_grid_too_coarse_for_the_coupons_the_model_fixes_is_refused(calls, sigma, points):
    with context(fourier(points), sigma) as ctx:
        carry = rf"cannot carry the Hull-White state on its grid of {points} points"
        with pytest.raises(M.MarivelValueError, match=rf"(?:{refused_for_accuracy(points, sigma, 0.03)})|{carry}"):
            capped_note_30y(ctx, calls)


def test_a_refusal_that_finds_no_grid_names_the_grid_it_could_not_measure():
    # The capped note callable from year 10 at sigma 5% on the default grid: 2,048 points over 12 standard
    # deviations miss it, and 4,096 over 14 hold it, but their valuations over the window's days pass the work a
    # search spends. The refusal said no configuration searched was found; it says which was not measured, and why.
    with context({"BackwardFourierEvolution": {}}, 0.05) as ctx:
        started = time.process_time()
        with pytest.raises(M.MarivelValueError) as refused:
            capped_note_30y(ctx, True)
        took = time.process_time() - started
    text = str(refused.value)
    assert "no configuration searched was found" not in text, text
    assert re.search(r"; no configuration measured was found to hold it \(a grid of 4096 points over 14 standard "
                     r"deviations was not measured: its valuations would take about \S+ multiply-adds, more than the "
                     r"6e\+09 a search spends\); the tree engine measures none of its grids", text), text
    assert took < cpu_bound(60), took


def test_a_fine_grid_values_the_coupons_the_model_fixes_as_the_closed_form_and_the_tree():
    # At sigma 1% the default grid holds the 30-year note: its cap is the closed form and the tree's to the grid's
    # error, the callable note the tree's.
    default = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}}}
    with context(default) as ctx:
        cap, plain = capped_note_30y(ctx, False)
        coupons = plain.coupons[plain.coupons.type == "FloatingRateCoupon"]
        closed = option_strip(ctx, coupons, 0.028, True)[0]
        callable_value = capped_note_30y(ctx, True)[0]
    with context(TREE) as ctx:
        tree_cap = capped_note_30y(ctx, False)[0]
        tree_callable = capped_note_30y(ctx, True)[0]
    assert cap == pytest.approx(closed, rel=5e-3)
    assert cap == pytest.approx(tree_cap, rel=5e-3)
    assert callable_value == pytest.approx(tree_callable, rel=2e-3)

# ---- grids that cannot hold a long bond's state ----------------------------------------------------------------

def long_bond_market(alpha, sigma, pricer):
    curve = {f"DiscountFactor_EUR_ESTR_{y}Y": math.exp(-0.025 * y) for y in range(1, 41)}
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    pricers = [M.PricerConfiguration.from_dict({"instrument_type": instrument, "pricer": implementation,
                                                "models": [{"market_index": "ESTR", "model": model}]})
               for instrument, implementation in (("SteppedCouponBond", pricer),
                                                  ("EuropeanSwaption", "HullWhiteClosedForm"))]
    quotes = M.QuoteStore.from_dict({"reference_date": "2025-01-29",
                                     "quotes": [{"identifier": k, "mid": v} for k, v in curve.items()]})
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(curve))], pricer_configurations=pricers,
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def fourier(points):
    return {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": points}}}


# ---- every grid accepted holds the bond within the stated accuracy ----------------------------------------------

# The bonds on a flat 2.5% curve: 3% a year on 30/360 (or none), called in 2040 at a price never reached,
# or at par every year from 2027; (years, coupon, calls, sigma).
LONG_BONDS = {
    "30y-never": (30, 0.03, "never", 0.02), "30y-zero": (30, 0.0, "never", 0.02), "30y-par": (30, 0.03, "par", 0.02),
    "5y-par": (5, 0.03, "par", 0.005), "10y-par": (10, 0.03, "par", 0.01), "20y-par": (20, 0.03, "par", 0.02),
}
# (fourier_grid, steps a year); the default grid is 1024 points over 10 standard deviations at 48 steps.
GRIDS = {"default": ({}, 48), "sd3": ({"standard_deviations": 3}, 48), "sd2": ({"standard_deviations": 2}, 48),
         "N16": ({"points": 16}, 48), "N32": ({"points": 32}, 48), "N8-1y": ({"points": 8}, 1),
         "N16-4y": ({"points": 16}, 4), "steps12": ({}, 12)}
BOUND = 1e-4  # of the bond's discounted cashflows


def long_bond(years, coupon, calls):
    schedule = ([M.CallScheduleEntry("2040-01-29", 1e4)] if calls == "never" else
                [M.CallScheduleEntry(f"{y}-01-29", 100.0) for y in range(2027, 2025 + years)] if calls == "par" else [])
    return M.SteppedCouponBond("SCB", "2025-01-29", f"{2025 + years}-01-29", 1_000_000.0, "EUR",
                               [M.FixedRateCoupon(coupon)], [1.0], schedule, payment_frequency="Annual",
                               coupon_day_counter="Thirty360")


def long_bond_value(case, pricer, requests=("Value",), anchor=None):
    years, coupon, calls, sigma = LONG_BONDS[case]
    with long_bond_market(0.03, sigma, pricer) as ctx:
        try:
            return ctx.evaluate(M.Trade(long_bond(years, coupon, calls), trade_date="2025-01-29",
                                        pricing_anchor=anchor or M.BondPricingAnchor.OAS(0.0)), list(requests)).price
        except M.MarivelValueError as error:
            return error


def on_grid(fourier_grid, steps):
    return {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": steps}, "fourier_grid": fourier_grid}}


@functools.lru_cache(maxsize=None)
def independent(case):
    """The bond's discounted cashflows (the bound is relative to them) and the model's value, independent of any
    grid under test: for a call never reached those cashflows; for calls at par the value on 2,048 points at one
    step a year, which the tree at 365 steps a year gives to 1.1e-5. Every flow and call of these bonds falls on
    29 January and each step's discount is exact given the state at its ends, so one step a year is the model's
    value in time (96 and 48 steps a year give it to 1e-15)."""
    years, coupon, calls, sigma = LONG_BONDS[case]
    with long_bond_market(0.03, sigma, on_grid({}, 48)) as ctx:
        flows = ctx.evaluate(M.Trade(long_bond(years, coupon, ""), trade_date="2025-01-29",
                                     pricing_anchor=M.BondPricingAnchor.z_spread(0.0))).price
    if calls == "never":
        return flows, flows
    model = long_bond_value(case, on_grid({"points": 2048}, 1))
    assert isinstance(model, float), str(model)
    return flows, model


def named_configuration(refusal, fourier_grid, steps, sigma):
    """The state grid and steps a year a refusal names, read from whichever grid it refused."""
    points, sd = fourier_grid.get("points", 1024), fourier_grid.get("standard_deviations", 10)
    state = re.search(refused_for_accuracy(points, sigma, 0.03, sd), refusal)
    if state:
        assert state.group(2), f"only the tree named: {refusal}"
        return {"points": int(state.group(2)), "standard_deviations": float(state.group(3))}, int(state.group(4) or steps)
    carry = re.search(r"cannot carry the Hull-White state .*; a grid of (\d+) points over (\S+) standard deviations "
                      r"\(fourier_grid\) (?:at time_grid steps_per_year (\d+) )?values it to \S+$", refusal)
    if carry:
        return {"points": int(carry.group(1)), "standard_deviations": float(carry.group(2))}, int(carry.group(3) or steps)
    time = re.search(refused_in_time(steps, points), refusal)
    assert time, refusal
    named = {"points": int(time.group(1)), "standard_deviations": float(time.group(2))} if time.group(1) else fourier_grid
    assert time.group(1) or time.group(3), refusal
    return named, int(time.group(3) or steps)


@pytest.mark.parametrize("grid", list(GRIDS))
@pytest.mark.parametrize("case", list(LONG_BONDS))
def test_every_grid_holds_the_bond_within_its_accuracy_or_is_refused_naming_one_that_does(case, grid):
    fourier_grid, steps = GRIDS[grid]
    flows, reference = independent(case)
    value = long_bond_value(case, on_grid(fourier_grid, steps))
    if isinstance(value, M.MarivelValueError):
        # The configuration it names is accepted and holds the bond.
        named, named_steps = named_configuration(str(value), fourier_grid, steps, LONG_BONDS[case][3])
        value = long_bond_value(case, on_grid(named, named_steps))
        assert isinstance(value, float), str(value)
    # The state grid and the time grid are each held to the bound.
    assert abs(value - reference) <= 2 * BOUND * flows, (value, reference, (value - reference) / flows)
    if grid == "default":
        # The default grid holds the model's value to the tree's accuracy (against a state grid four times as fine,
        # at one step a year: exact in time on these bonds); a call never reached leaves the discounted cashflows.
        fine = long_bond_value(case, on_grid({"points": 4096}, 1))
        assert isinstance(fine, float), str(fine)
        assert abs(value - fine) <= 1e-5 * flows, (value, fine)
        if LONG_BONDS[case][2] == "never":
            assert abs(value - flows) <= 1e-9 * flows, (value, flows)


def test_a_coarse_time_grid_holds_the_bond_or_is_refused_naming_one_that_does():
    # The 30-year bond callable at par at sigma 2%: each step's discount is exact given the state at its ends, so
    # the time grid leaves no error of the order of its step (a first-order grid missed by 2.7e-4 of the
    # discounted cashflows at 12 steps a year and 1.3e-4 at 24). Whatever a grid does, it holds the bound.
    flows, reference = independent("30y-par")
    for steps in (1, 2, 12, 24):
        value = long_bond_value("30y-par", on_grid({}, steps))
        if isinstance(value, M.MarivelValueError):
            named, named_steps = named_configuration(str(value), {}, steps, 0.02)
            value = long_bond_value("30y-par", on_grid(named, named_steps))
        assert isinstance(value, float), str(value)
        assert abs(value - reference) <= BOUND * flows, (steps, (value - reference) / flows)


def test_every_road_values_a_coarse_time_grid_alike():
    # The value, the recorded one and the spread searched from a price, at 24 steps a year.
    values = [long_bond_value("30y-par", on_grid({}, 24), requests) for requests in (["Value"], ["Value", "Sensitivities"])]
    assert all(isinstance(v, float) for v in values), values
    assert abs(values[0] - values[1]) <= 1e-9 * values[0], values
    price = long_bond_value("30y-par", on_grid({}, 24), ["Value"], M.BondPricingAnchor.clean_price(80.0))
    assert isinstance(price, float), str(price)


def capped_estr_note(calls):
    coupon = {"Floating": {"index": "ESTR", "spread": 0.0, "cap": 0.03}}
    schedule = [M.CallScheduleEntry(f"{y}-01-31", 100.0) for y in range(2027, 2035)] if calls else []
    return M.SteppedCouponBond("FRN", "2025-01-31", "2035-01-31", 1_000_000.0, "EUR", [coupon], [1.0], schedule)


@pytest.mark.parametrize("calls", [True, False], ids=["callable", "expected-amounts"])
def test_coupons_the_model_fixes_are_measured_on_their_time_grid(calls):
    # A 10-year semiannual ESTR note capped at 3%, sigma 1.5%: its dates bound the steps, so one and two steps a
    # year are one grid, and only halving every step measures them. Each grid holds the note against its value
    # extrapolated to no step, or is refused naming a configuration that does.
    anchor = M.BondPricingAnchor.OAS(0.0) if calls else M.BondPricingAnchor.z_spread(0.0)

    def value(steps, fourier_grid=None):
        pricer = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": steps},
                                               "fourier_grid": fourier_grid or {}}}
        with hull_white(pricer, alpha=0.03, sigma=0.015) as ctx:
            try:
                return at(anchor, capped_estr_note(calls), ctx).price
            except M.MarivelValueError as error:
                return error

    fine, coarse = value(96, {"points": 2048}), value(48, {"points": 2048})
    reference = 2 * fine - coarse
    for steps in (1, 2, 4):
        accepted = value(steps)
        if isinstance(accepted, M.MarivelValueError):
            assert re.search(refused_in_time(steps, 1024), str(accepted)), str(accepted)
            named, named_steps = named_configuration(str(accepted), {}, steps, 0.015)
            accepted = value(named_steps, named)
        assert isinstance(accepted, float), str(accepted)
        assert abs(accepted - reference) <= BOUND * 1e6, (steps, accepted - reference)


def test_every_road_refuses_a_grid_alike():
    # The value, the recorded one and the spread searched from a price.
    for requests, anchor in ((["Value"], None), (["Value", "Sensitivities"], None),
                             (["OAS"], M.BondPricingAnchor.clean_price(80.0))):
        refused = long_bond_value("30y-par", on_grid({"points": 256}, 48), requests, anchor)
        assert isinstance(refused, M.MarivelValueError), f"{requests}: {refused}"
        assert re.search(refused_for_accuracy(256, 0.02, 0.03), str(refused)), str(refused)


# ---- a call never helps the holder -----------------------------------------------------------------------------

def estr_floater(coupon, calls, maturity="2030-01-31"):
    return M.SteppedCouponBond("FRN", "2025-01-31", maturity, 1_000_000.0, "EUR",
                               [{"Floating": {"index": "ESTR", "spread": 0.0, **coupon}}], [1.0], calls)


def hull_white(pricer, alpha=0.1, sigma=0.015, bumps=None):
    model = {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                           "models": [{"market_index": "ESTR", "model": model}]})
    return mk.context(bumps, pricer_configurations=[cfg])


def central_difference(pricer, bond, anchor, quote, h, alpha=0.1, sigma=0.015):
    """The price's central difference in one quote, the market rebuilt at each bump."""
    moved = []
    for sign in (1.0, -1.0):
        with hull_white(pricer, alpha, sigma, {quote: sign * h}) as ctx:
            moved.append(at(anchor, bond, ctx).price)
    return (moved[0] - moved[1]) / (2 * h)


def at(anchor, bond, ctx, requests=None):
    return ctx.evaluate(M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor), requests or ["Value"])


FLOATERS = {"capped": {"cap": 0.03}, "floored": {"floor": 0.025}, "collared": {"floor": 0.02, "cap": 0.03},
            "margin": {"spread": 0.01}}
# Called once between coupon dates, or on any day of a window (most of whose days lie between coupon dates).
CALLS = {"once": lambda k: [M.CallScheduleEntry("2027-04-30", strike=k)],
         "window": lambda k: [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", k)]}
# Engines and grids, each with its error on these bonds without calls (its value of the bond whose calls never
# bind, strike 10,000, less the discounted value): a call once within 0.2 per 1e6 on every grid; a window's days
# are grid times of their own, where the bond without calls has only its regular steps, so the two grids' errors
# differ by up to 6 at 192 steps a year, 24 at 48 (either engine) and 31 on the Fourier grid of 24 steps and 512
# points. The tolerance of a row (once, window) bounds that: a call must not lift the value above it, and on its
# own grid a callable is at most its never-called self.
TREE_48 = ({"TreeBased": {"time_grid": {"steps_per_year": 48}}}, (10.0, 30.0))
TREE_192 = ({"TreeBased": {"time_grid": {"steps_per_year": 192}}}, (10.0, 10.0))
FOURIER_48 = ({"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 48}}}, (10.0, 30.0))
FOURIER_24 = ({"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 512}}},
              (25.0, 40.0))
NEVER_HELPS = [
    # issue 83's rows, capped at 3%: tree +151 once at par on 2027-04-30 and +364 in the window; Fourier +183, +274
    ("tree-192", TREE_192, "capped"), ("fourier-48", FOURIER_48, "capped"),
    ("tree-192", TREE_192, "floored"), ("tree-192", TREE_192, "collared"),
    ("tree-48", TREE_48, "margin"), ("fourier-24", FOURIER_24, "floored"), ("fourier-24", FOURIER_24, "collared"),
    ("fourier-24", FOURIER_24, "margin"),
]


@pytest.mark.parametrize("grid, floater", [row[1:] for row in NEVER_HELPS],
                         ids=[f"{g}-{f}" for g, _, f in NEVER_HELPS])
def test_a_call_never_makes_a_floater_worth_more_than_the_same_bond_without_it(grid, floater):
    # ESTR floaters 2025-2030 at Hull-White(0.1, 1.5%), callable at OAS 0 against the same bond without calls at
    # Z-spread 0: the issuer's option can only lower the holder's value.
    pricer, tolerance = grid
    coupon = FLOATERS[floater]
    rows = []
    with hull_white(pricer) as ctx:
        straight = at(M.BondPricingAnchor.z_spread(0.0), estr_floater(coupon, None), ctx).price
        for (when, calls), bound in zip(CALLS.items(), tolerance):
            never = at(M.BondPricingAnchor.OAS(0.0), estr_floater(coupon, calls(1e4)), ctx).price
            called = at(M.BondPricingAnchor.OAS(0.0), estr_floater(coupon, calls(100.0)), ctx).price
            rows.append((when, bound, never - straight, called - straight, called - never))
    table = "\n".join(f"{w:7} grid {g:+9.2f} call {c:+9.2f} vs never {d:+9.2f}" for w, _, g, c, d in rows)
    assert all(abs(g) <= bound for _, bound, g, _, _ in rows), table
    assert all(c <= bound and d <= 1e-6 for _, bound, _, c, d in rows), table
    # The calls bind: each is worth something to the issuer (once about 50 per 1e6 on the capped floater, whose
    # coupon keeps its own value on every state where the call is not taken).
    assert all(d < -20.0 for *_, d in rows), table


def test_a_call_never_helps_the_holder_of_a_long_capped_floater():
    # Issue 83's 15-year capped floater, callable any day 2030-2038 under mean reversion 0.01: +5,812 on the tree
    # at 192 steps a year (here 48, where it was as wrong).
    def bond(calls):
        return estr_floater({"cap": 0.03}, calls, maturity="2040-01-31")

    with hull_white({"TreeBased": {"time_grid": {"steps_per_year": 48}}}, alpha=0.01) as ctx:
        straight = at(M.BondPricingAnchor.z_spread(0.0), bond(None), ctx).price
        window = [M.CallScheduleEntry.window("2030-01-31", "2038-01-31", 100.0)]
        called = at(M.BondPricingAnchor.OAS(0.0), bond(window), ctx).price
        never = at(M.BondPricingAnchor.OAS(0.0), bond([M.CallScheduleEntry.window("2030-01-31", "2038-01-31", 1e4)]),
                   ctx).price
    assert abs(never - straight) <= 20.0
    assert called <= never + 1e-6 and called - straight <= 20.0, (called - straight, never - straight)


def test_a_call_that_must_be_taken_pays_the_flows_to_it_the_strike_and_the_accrued_coupon():
    # An ESTR floater with a 1% margin callable once on 2027-04-30 at 50 (far below its value): the issuer calls.
    # By hand at OAS 1%: the coupons paid by then at their forwards, the strike, and the accrued part of the
    # running coupon (fixed 2027-01-31, ends 2027-07-31), each discounted on ESTR and at the OAS to its date. The
    # accrued part is paid before the coupon's end, so its rate's growth carries the Hull-White convexity of an
    # early payment (worth about 20 per 1e6 here). Every date is a step of its own; what remains is the grid's own
    # error, falling as its steps: 0.021 here at 96 steps a year, 0.0055 at 365.
    alpha, sigma, oas = 0.1, 0.015, 0.01
    pricer = {"TreeBased": {"time_grid": {"steps_per_year": 96, "day_counter": "Actual365"}}}
    bond = estr_floater({"spread": 0.01}, [M.CallScheduleEntry("2027-04-30", strike=50.0)])
    with hull_white(pricer, alpha, sigma) as ctx:
        result = at(M.BondPricingAnchor.OAS(oas), bond, ctx, ["Value", "Cashflows"])
        p = ctx.curve("ESTR").discount_factor
    today, call = M.Date.parse(mk.REFERENCE_DATE), M.Date.parse("2027-04-30")

    def years(d):
        return (d - today) / 365

    def discount(d):
        return p(str(d)) * math.exp(-oas * years(d))

    hand = 500_000.0 * discount(call)
    running = 0
    for c in result.coupons[result.coupons.type == "FloatingRateCoupon"].itertuples():
        paid, start, end = (M.Date.parse(str(d)) for d in (c.payment_date, c.accrual_start, c.accrual_end))
        if paid <= call:
            hand += c.amount * discount(paid)
        elif start < call < end:
            running += 1
            growth = p(str(start)) / p(str(end)) * math.exp(
                early_payment_convexity(alpha, sigma, years(start), years(call), years(end)))
            amount = 1e6 * (growth - 1.0 + 0.01 * (end - start) / 360)
            hand += amount * (call - start) / (end - start) * discount(call)
    assert running == 1
    assert result.price == pytest.approx(hand, abs=0.05)


@pytest.mark.parametrize("pricer", [TREE, TREE_48[0], {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24},
                                                                                  "fourier_grid": {"points": 256}}}],
                         ids=["tree", "tree-48", "fourier"])
def test_a_callable_floaters_sensitivities_are_its_central_bumps(pricer):
    # The capped floater callable in a window of a year (its every day a step of its own; a year keeps the tape
    # of the tree's sensitivities near 300 MiB): each ESTR row is a central bump of a four-hundredth of a basis
    # point, small enough not to move the issuer's decision across a node. At 48 steps a year the tree's edge
    # states are priced below 1e-154, where a held amount's quotient has infinite partials. On the Fourier grid
    # the shares of the nodes about a cap's or a call's kink change pairs as the kink passes a node, which a
    # fifth of a 1e-6 bump can do: there a twentieth.
    bond = estr_floater({"cap": 0.03}, [M.CallScheduleEntry.window("2027-01-31", "2028-01-31", 100.0)])
    anchor = M.BondPricingAnchor.OAS(0.0)
    h = 5e-8 if "BackwardFourierEvolution" in pricer else 2.5e-7
    with hull_white(pricer) as ctx:
        result = at(anchor, bond, ctx, ["Value", "Sensitivities"])
    rows = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    for quote in ["OIS_EUR_ESTR_2Y", "OIS_EUR_ESTR_3Y", "OIS_EUR_ESTR_5Y"]:
        bumped = central_difference(pricer, bond, anchor, quote, h)
        assert rows[quote] == pytest.approx(bumped, rel=1e-6, abs=1e-3), quote


# ---- a call only ever lowers the value, on every coupon kind ------------------------------------------------------

INVERSE = M.PayoffOps.Minus(M.PayoffOps.Const(0.06), M.PayoffOps.Index).max(0.0)
LEVERED = M.PayoffOps.Times(M.PayoffOps.Const(2.0), M.PayoffOps.Index)
KINDS = {
    "fixed": [M.FixedRateCoupon(0.04)],
    "stepped": [M.FixedRateCoupon(0.03)] * 4 + [M.FixedRateCoupon(0.05)],
    "floating": [{"Floating": {"index": "EURIBOR6m", "spread": 0.0}}],
    "capped": [{"Floating": {"index": "EURIBOR6m", "spread": 0.0, "cap": 0.03}}],
    "floored": [{"Floating": {"index": "EURIBOR6m", "spread": 0.0, "floor": 0.025}}],
    "collared": [{"Floating": {"index": "EURIBOR6m", "spread": 0.0, "floor": 0.02, "cap": 0.03}}],
    "leveraged": [M.OptionEmbeddedCoupon("EURIBOR6m", LEVERED)],
    "inverse": [M.OptionEmbeddedCoupon("EURIBOR6m", INVERSE)],
}
ENGINES = {"tree": {"TreeBased": {"time_grid": {"steps_per_year": 48}}},
           "fourier": {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24},
                                                    "fourier_grid": {"points": 512}}}}
E = M.CallScheduleEntry
ON_COUPON_DATES = [E("2027-01-31", strike=100.0), E("2027-07-31", strike=100.0)]
COUPON_DATES = [f"{y}-{m}" for y in range(2027, 2032) for m in ("01-31", "07-31")]


def seven_year(coupons, calls):
    return M.SteppedCouponBond("B", "2025-01-31", "2032-01-31", 1_000_000.0, "EUR", coupons, [1.0], calls)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_call_only_ever_lowers_the_value_and_a_window_holds_every_call_inside_it(engine, kind):
    # 7-year bonds at Hull-White(0.03, 1%), OAS 0. On one grid the issuer's option can only lower the holder's
    # value: a call added between coupon dates (it raised the inverse floater by +260 per 1e6 on the tree, +266
    # on the Fourier grid, the leveraged one by +161) against the same date at a strike never reached, and a
    # window against dated calls on every day inside it, those on its coupon dates and one between them at par,
    # the others never reached (the window was worth up to 2,239 more to the holder). A call never reached leaves
    # the bond as it was, whatever coupon runs over its date (it moved them by -314 to +546), to the error of the
    # grid's time of its own for the call's date (on the Fourier grid a few hundredths at most).
    coupons = KINDS[kind]
    oas = M.BondPricingAnchor.OAS(0.0)
    mid = E("2027-04-30", strike=100.0)
    at_par = set(COUPON_DATES[:-1] + ["2027-04-30"])
    first, days = M.Date.parse("2027-01-31"), M.Date.parse("2031-07-31") - M.Date.parse("2027-01-31")
    every_day = [str(first + d) for d in range(days + 1)]
    with context(ENGINES[engine]) as ctx:
        def value(calls):
            return at(oas, seven_year(coupons, calls), ctx).price

        dated = value(ON_COUPON_DATES)
        added = value(ON_COUPON_DATES + [mid])
        unreached = value(ON_COUPON_DATES + [E("2027-04-30", strike=1e4)])
        inside = value([E(d, strike=100.0 if d in at_par else 1e4) for d in every_day])
        window = value([E.window("2027-01-31", "2031-07-31", 100.0)])
    table = f"dated {dated:.2f} added {added - dated:+.4f} unreached {unreached - dated:+.6f} " \
            f"window {window - inside:+.4f}"
    assert unreached == pytest.approx(dated, abs=1.0 if engine == "fourier" else 10.0), table
    assert added <= unreached + 1e-6, table
    assert window <= inside + 1e-6, table


@pytest.mark.parametrize("kind, calls", [("inverse", "mid-period"), ("collared", "window"), ("floating", "window")])
def test_fourier_sensitivities_of_coupons_the_model_fixes_are_their_central_bumps(kind, calls):
    # The 7-year bonds on EURIBOR 6M, each coupon's rate set on the grid's states and held over the calls between
    # its dates: every row against a central bump of a ten-thousandth of a basis point (the curves' quotes through
    # the model's shifts and the coupons' basis, the OAS through the discounting). A bump of a fortieth of a point
    # already moves a call decision on some node of the window (the floater's ESTR 2Y row then misses by 8e-4), a
    # thousandth of one the floater's small ESTR 5Y row by 0.5 of its 2.7. The OAS moves every node's discount: a
    # fifth of a basis point of a basis point already moves the shares of the nodes about a kink to the next pair.
    schedule = {"mid-period": ON_COUPON_DATES + [E("2027-04-30", strike=100.0)],
                "window": [E.window("2027-01-31", "2031-07-31", 100.0)]}[calls]
    bond = seven_year(KINDS[kind], schedule)
    pricer = ENGINES["fourier"]
    with context(pricer) as ctx:
        result = at(M.BondPricingAnchor.OAS(0.001), bond, ctx, ["Value", "Sensitivities"])
        moved = [at(M.BondPricingAnchor.OAS(0.001 + s * 2e-8), bond, ctx).price for s in (1.0, -1.0)]
    rows = dict(zip(result.sensitivities.pillar, result.sensitivities.value))
    assert rows["B.OAS"] == pytest.approx((moved[0] - moved[1]) / 4e-8, rel=1e-6)
    for quote in ["OIS_EUR_ESTR_2Y", "OIS_EUR_ESTR_5Y", "Swap_EUR_EURIBOR6M_3Y", "Swap_EUR_EURIBOR6M_7Y"]:
        bumped = central_difference(pricer, bond, M.BondPricingAnchor.OAS(0.001), quote, 1e-8, 0.03, 0.01)
        assert rows[quote] == pytest.approx(bumped, rel=1e-5, abs=1e-2), quote

@pytest.mark.parametrize("engine", ENGINES)
def test_a_window_can_be_called_on_its_first_day(engine):
    # A 7-year 4% bond callable at 50 (taken at the first chance) from 2027-01-31: a window opening that day is
    # called that day, as a dated call on it is, for its flows to the call and the strike (no coupon accrued on
    # a coupon date) by hand on ESTR. The window was worth +324 per 1e6 more on the tree (+726 on the Fourier
    # grid), as if first called a step later. What remains is the grid's error of the dated call; the window
    # is worth a little less, its later days binding on the grid's extreme states, where 50 is not far below.
    def bond(calls):
        return M.Trade(seven_year([M.FixedRateCoupon(0.04)], calls), trade_date=mk.REFERENCE_DATE,
                       pricing_anchor=M.BondPricingAnchor.OAS(0.0))

    with context(ENGINES[engine]) as ctx:
        dated = ctx.evaluate(bond([E("2027-01-31", strike=50.0)]), ["Value", "Cashflows"])
        window = ctx.evaluate(bond([E.window("2027-01-31", "2031-07-31", 50.0)]), ["Value"]).price
        p = ctx.curve("ESTR").discount_factor
    call = M.Date.parse("2027-01-31")
    flows = dated.coupons[dated.coupons.type == "FixedRateCoupon"]
    hand = 500_000.0 * p("2027-01-31") + sum(
        c.amount * p(str(c.payment_date)) for c in flows.itertuples() if M.Date.parse(str(c.payment_date)) <= call)
    errors = (window - hand, dated.price - hand)
    assert window <= dated.price + 1e-6, errors
    assert abs(window - hand) <= 200.0 and abs(dated.price - hand) <= 200.0, errors


def short_callable(anchor, rate=0.03):
    """Callable in February, maturing on 2025-03-03: about a month to run."""
    calls = [M.CallScheduleEntry.window("2025-02-10", "2025-02-20", 100.0)]
    bond = M.SteppedCouponBond("SHORT", "2024-12-31", "2025-03-03", 1_000_000.0, "EUR", [M.FixedRateCoupon(rate)],
                               [1.0], calls)
    return M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=anchor)


@pytest.mark.parametrize("pricer", [TREE, FOURIER], ids=["tree", "fourier"])
@pytest.mark.parametrize("clean", [250.0, 3.0])
def test_a_short_callable_far_from_par_has_an_oas_that_prices_back(pricer, clean):
    # At 250 the OAS is below -10, where the search used to stop; at 3 it is far above the first bracket.
    accrued = 1e6 * 0.03 * 29 / 365  # the coupons accrue on Actual/365
    with context(pricer) as ctx:
        solved = ctx.evaluate(short_callable(M.BondPricingAnchor.clean_price(clean)), ["Value", "OAS"])
        again = ctx.evaluate(short_callable(M.BondPricingAnchor.OAS(solved.oas)))
    assert solved.price == pytest.approx(1e4 * clean + accrued, rel=1e-12)
    assert again.price == pytest.approx(solved.price, rel=1e-12)


def test_an_oas_search_without_a_root_names_the_trade_and_its_anchor():
    # A coupon of -1,000% leaves every value negative.
    with context(TREE) as ctx, pytest.raises(M.MarivelError, match="Could not bracket bond root") as info:
        ctx.evaluate(short_callable(M.BondPricingAnchor.clean_price(99.0), rate=-10.0), ["Value", "OAS"])
    assert "trade SHORT: searching the OAS at which its remaining cashflows are worth" in str(info.value)
    assert "(its anchor: clean price 99, dirty price " in str(info.value)


# ---- a grid too large is refused before the work -----------------------------------------------------------------

def callable_euribor_floater(years):
    calls = [M.CallScheduleEntry.window("2026-01-31", f"{2024 + years}-01-31", 100.0)]
    return M.SteppedCouponBond("FRN", "2025-01-31", f"{2025 + years}-01-31", 1_000_000.0, "EUR",
                               [{"Floating": {"index": "EURIBOR6m", "spread": 0.0}}], [1.0], calls,
                               payment_frequency="Semiannual")


# (years, points, steps a year, time steps, requests): each was refused only after the whole valuation (123 s for
# the first), or not within 300 s (the last). The time steps are the dated grid's: the regular ones and every day
# of the window (the bond has no calendar).
TOO_LARGE = [(5, 2 ** 24, 48, 1193, ["Value"]), (5, 2 ** 24, 48, 1193, ["Value", "Sensitivities"]),
             (10, 2 ** 20, 12, 2947, ["Value", "Sensitivities"]), (10, 2 ** 20, 100, 3123, ["Value"]),
             (10, 2 ** 20, 100, 3123, ["Value", "Sensitivities"])]


@pytest.mark.parametrize("years, points, per_year, steps, requests", TOO_LARGE,
                         ids=[f"{y}y-N{n}-{s}steps-{'+'.join(r)}" for y, n, _, s, r in TOO_LARGE])
def test_a_floaters_grid_too_large_is_refused_within_a_second(years, points, per_year, steps, requests):
    pricer = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": per_year},
                                           "fourier_grid": {"points": points}}}
    with context(pricer) as ctx:
        trade = M.Trade(callable_euribor_floater(years), trade_date=mk.REFERENCE_DATE,
                        pricing_anchor=M.BondPricingAnchor.OAS(0.0))
        started = time.perf_counter()
        with pytest.raises(M.MarivelValueError) as refused:
            ctx.evaluate(trade, requests)
        took = time.perf_counter() - started
    assert f"the Fourier grid of {points} points over {steps} time steps needs about" in str(refused.value)
    assert "more than the" in str(refused.value)
    assert took < 1.0, took


# ---- the tree at every step count -------------------------------------------------------------------------------

def test_the_tree_on_an_even_grid_that_holds_every_date_costs_and_values_as_on_its_neighbours(hooks):
    # A 10-year 3% bond called once in 2030. At 365 and 730 steps a year (Actual365) every date falls on the even
    # grid; at 364 and 366 the dates are steps of their own between its times. On each the lattice keeps its nodes
    # within the same deviations of the state: its nodes (as its memory need names them) grow with the steps as
    # its neighbours' do, and its error against Jamshidian's closed form stays within theirs (a few 1e-6: where
    # the nodes fall about the call's boundary).
    import test_fourier_accuracy as fa
    calls = [M.CallScheduleEntry("2030-01-29", 100.0)]
    nodes, errors = {}, {}
    for steps in (364, 365, 366, 730):
        pricer = {"TreeBased": {"time_grid": {"steps_per_year": steps, "max_steps": 10 ** 6}}}
        with fa.market(pricer, 0.01, 0.03) as ctx:
            hooks.keep_memory_needs(True)
            value = fa.at_oas_zero(ctx, fa.bond(10, 1, calls))
            needs = hooks.memory_needs()
            hooks.keep_memory_needs(False)
            model = fa.once_callable_by_hand(ctx, 10, 1, 5, 0.01, 0.03)
        nodes[steps] = int(re.search(r"lattice of (\d+) nodes", needs[-1][0]).group(1))
        errors[steps] = value / model - 1
    # Nodes grow as the steps^1.5: 2.83 times from 364 to 730.
    assert nodes[364] < nodes[365] < nodes[366] <= 1.01 * nodes[364], nodes
    assert nodes[730] <= 2.9 * nodes[364], nodes
    assert max(abs(e) for e in errors.values()) <= 3e-6, errors
