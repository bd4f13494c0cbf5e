"""Callable bonds through the pricing context: each configured engine with its grids, and OAS round trips."""
import pytest

import marivel as M
import readme_market as mk

TREE = {"TreeBased": {"time_grid": {"steps_per_year": 24}}}
FOURIER = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 128}}}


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

    assert price(FOURIER, 0.0) == pytest.approx(price(TREE, 0.0), rel=1e-9)
    tree, fourier = price(TREE, 0.01), price(FOURIER, 0.01)
    assert tree == pytest.approx(fourier, rel=2e-3) and tree != fourier
    # The calls are worth something to the issuer once rates move.
    assert tree < price(TREE, 0.0)


def test_each_engine_takes_its_own_grids():
    def price(pricer):
        with context(pricer) as ctx:
            return ctx.evaluate(trade(M.BondPricingAnchor.OAS(0.0))).price

    coarse_tree = {"TreeBased": {"time_grid": {"steps_per_year": 6}}}
    coarse_states = {"BackwardFourierEvolution": {"time_grid": {"steps_per_year": 24}, "fourier_grid": {"points": 16}}}
    assert price(coarse_tree) != price(TREE)
    assert price(coarse_states) != price(FOURIER)


COUNTERS = ["Actual360", "Actual365", "ActualActual"]


def clocked(engine, day_counter, sigma):
    grids = {"time_grid": {"steps_per_year": 24, "day_counter": day_counter}}
    if engine == "BackwardFourierEvolution":
        grids["fourier_grid"] = {"points": 128}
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
