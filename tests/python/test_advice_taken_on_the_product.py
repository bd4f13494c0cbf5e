"""Advice that is taken on the very product and request it was given for: a bond's pricing anchor offered among the
anchors that bond takes, a deposit paying simple interest past a double told the end date, rate or notional that
holds, and a zero-coupon leg's end date that values with every request kind the refusal is given for. Each row
follows the advice and values the product (no refusal, finite), against a figure of its own."""
import datetime
import math
import re

import pytest

import marivel as M
import readme_market as mk

REF = mk.REFERENCE_DATE
TREE = {"TreeBased": {"time_grid": {"steps_per_year": 24}}}


def callable_context():
    model = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": TREE,
                                           "models": [{"market_index": "ESTR", "model": model}]})
    return mk.context(pricer_configurations=[cfg])


def straight_bond():
    return mk.bond()


def stepped_bond(calls):
    return M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR", [M.FixedRateCoupon(0.035)],
                               [1.0], [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 100.0)] if calls else [])


# The anchors each bond takes: a bond without an issuer call schedule a Z-spread and no OAS, one with it an OAS and no
# Z-spread; prices both.
BONDS = [("FixedRateBond", straight_bond, "z_spread", "OAS"),
         ("SteppedCouponBond without calls", lambda: stepped_bond(False), "z_spread", "OAS"),
         ("SteppedCouponBond with calls", lambda: stepped_bond(True), "OAS", "z_spread")]
OFFERED = re.compile(r"BondPricingAnchor\.(\w+)\(([^)]*)\)|\.(OAS|z_spread|dirty_price)\b")


def offered(message):
    """The named constructors a refusal offers, with the figure it writes in them (None where it writes none)."""
    found = []
    for named, figure, bare in OFFERED.findall(message):
        if named:
            found.append((named, figure if figure not in ("", "...") else None))
        else:
            found.append((bare, None))
    return found


def anchored_value(bond, anchor):
    ctx = callable_context()
    with ctx:
        return ctx.evaluate(M.Trade(bond, trade_date=REF, pricing_anchor=anchor), ["Value", "Sensitivities"])


@pytest.mark.parametrize("name, make, spread, refused", BONDS, ids=[b[0] for b in BONDS])
@pytest.mark.parametrize("given", [0.004, "OAS", "ZSpread", None])
def test_a_refused_pricing_anchor_offers_only_anchors_the_bond_takes(name, make, spread, refused, given):
    bond = make()
    if given is None:
        # No anchor at all: refused at valuation, naming the anchors to pass.
        ctx = callable_context()
        with ctx, pytest.raises(M.MarivelValueError) as told:
            ctx.evaluate(M.Trade(bond, trade_date=REF))
    else:
        with pytest.raises(M.MarivelValueError) as told:
            M.Trade(bond, trade_date=REF, pricing_anchor=given)
    message = str(told.value)
    kinds = offered(message)
    assert kinds, message
    # Only anchors the bond takes, the spread it takes among them...
    assert refused not in [k for k, _ in kinds], message
    assert spread in [k for k, _ in kinds], message
    # ...and the library's own words last, not the reader's about variants and enums.
    for reader in ("unit variant", "newtype variant", "expected either a str or dict for enum", "TypeError"):
        assert reader not in message, message
    # Each anchor offered with a figure, followed on that bond, values it.
    for kind, figure in kinds:
        if figure is None:
            continue
        result = anchored_value(bond, getattr(M.BondPricingAnchor, kind)(float(figure)))
        assert math.isfinite(result.price), (kind, figure, message)
        assert all(math.isfinite(v) for v in result.sensitivities.value), (kind, figure)
    # The spread offered, at the spread the anchor left out, values as the figure stated another way: the same bond
    # anchored by the dict form.
    followed = anchored_value(bond, getattr(M.BondPricingAnchor, spread)(0.004)).price
    key = "OAS" if spread == "OAS" else "ZSpread"
    assert anchored_value(bond, M.BondPricingAnchor.from_dict({key: 0.004})).price == followed


def test_the_anchor_a_straight_bond_refuses_is_refused_where_it_is_valued():
    # What the refusals leave out is what valuation refuses, on each bond.
    ctx = callable_context()
    with ctx:
        with pytest.raises(M.MarivelValueError, match="OAS requires a bond with an issuer call schedule"):
            ctx.evaluate(M.Trade(straight_bond(), trade_date=REF, pricing_anchor=M.BondPricingAnchor.OAS(0.004)))
        with pytest.raises(M.MarivelValueError, match="must be anchored by clean price, dirty price, or OAS"):
            ctx.evaluate(M.Trade(stepped_bond(True), trade_date=REF,
                                 pricing_anchor=M.BondPricingAnchor.z_spread(0.004)))


def test_a_netting_set_names_the_anchors_its_bond_takes():
    csa = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4, funding_spread=0.005)
    with pytest.raises(M.MarivelValueError) as told:
        M.NettingSet("N", [M.Trade(straight_bond(), trade_date=REF)], csa)
    message = str(told.value)
    assert "(or BondPricingAnchor.dirty_price, .z_spread)" in message and ".OAS" not in message, message


# ---- compounding products past a double: the figure named values with the very requests asked --------------------

def deposit(maturity, notional, rate, compounding, frequency="Annual"):
    return M.FixedRateDeposit("D", "2025-01-31", maturity, notional, rate, "EUR", compounding=compounding,
                              rate_frequency=frequency)


def zero_coupon_swap(maturity, notional, rate, compounding, frequency="Annual"):
    return M.Swap("S", "2025-01-31", maturity, notional, rate, "EUR", "EURIBOR6m", fixed_leg_frequency="Once",
                  compounding=compounding, rate_frequency=frequency)


REQUESTS = [["Value"], ["Value", "Sensitivities"], ["Cashflows"], ["FairRate(0)"], ["Value", "FairRate(1)"]]
DATED = re.compile(r"give an end date no later than (\d{4}-\d{2}-\d{2})")
RATED = re.compile(r"give a rate of at most (\S+) over this period")
# (product, refused terms: maturity, notional, rate, compounding, frequency)
PAST_A_DOUBLE = [
    # simple interest on 1e300: 5e5 x 405.8 years x 1e300 = 2.03e308, past the largest double, 1.80e308
    ("deposit", deposit, ("2425-01-31", 1e300, 5e5, "CompoundedThenSimple", "Annual")),
    ("deposit", deposit, ("2425-01-31", 1e300, 5e5, "CompoundedThenSimple", "Monthly")),
    ("deposit", deposit, ("2425-01-31", 1e300, 5e5, "Simple", "Annual")),
    ("deposit", deposit, ("2425-01-31", 1e300, 5e5, "Compounded", "Once")),
    ("deposit", deposit, ("2926-01-31", 1e300, 0.8, "Continuous", "Annual")),
    ("zero-coupon swap", zero_coupon_swap, ("2425-01-31", 1e300, 5e5, "CompoundedThenSimple", "Annual")),
    # e^(0.8 t) x 1e300 holds 23.76 years, but 23.76 x its discount factor times the curve's extrapolated weight
    # passes a double in the sensitivities
    ("zero-coupon swap", zero_coupon_swap, ("2926-01-31", 1e300, 0.8, "Continuous", "Annual")),
    ("zero-coupon swap", zero_coupon_swap, ("2926-01-31", 1e6, 0.8, "Continuous", "Annual")),
    ("zero-coupon swap", zero_coupon_swap, ("2026-01-31", 1e6, 5e5, "Continuous", "Annual")),
]


def valued(ctx, product, requests):
    result = ctx.evaluate(M.Trade(product, trade_date=REF), requests)
    figures = [result.price, result.fair_rate]
    if result.sensitivities is not None:
        figures += list(result.sensitivities.value)
    assert all(math.isfinite(x) for x in figures if x is not None), figures
    return result


@pytest.mark.parametrize("what, make, terms", PAST_A_DOUBLE, ids=[f"{p[0]}-{p[2][3]}-{p[2][4]}-{p[2][1]:g}"
                                                                  for p in PAST_A_DOUBLE])
def test_a_compounding_product_past_a_double_names_a_figure_that_values_with_the_requests(what, make, terms):
    maturity, notional, rate, compounding, frequency = terms
    ctx = mk.context()
    with ctx:
        for requests in REQUESTS:
            if what == "deposit" and "FairRate(1)" in requests:
                continue
            with pytest.raises(M.MarivelValueError) as refused:
                ctx.evaluate(M.Trade(make(maturity, notional, rate, compounding, frequency), trade_date=REF),
                             requests)
            message = str(refused.value)
            # The term at fault and the figure, never a bare "value is not finite".
            assert "value is not finite" not in message, message
            dated, rated = DATED.search(message), RATED.search(message)
            assert dated or rated, (requests, message)
            if dated:
                followed = make(dated[1], notional, rate, compounding, frequency)
                past = make((datetime.date.fromisoformat(dated[1]) + datetime.timedelta(days=1)).isoformat(),
                            notional, rate, compounding, frequency)
            else:
                held = float(rated[1])
                followed = make(maturity, notional, held, compounding, frequency)
                past = make(maturity, notional, math.nextafter(held, math.inf), compounding, frequency)
            valued(ctx, followed, requests)
            # It is the edge for these requests: a day or a rate step past it is refused.
            with pytest.raises(M.MarivelValueError):
                valued(ctx, past, requests)


def test_a_deposit_paying_simple_interest_past_a_double_names_the_end_date_worked_by_hand():
    # 5e5 x t x 1e300 passes 1.7976931348623157e308 once t > 359.539 years of 360 days: 129,434 days from
    # 2025-01-31 hold (359.5389 years), 129,435 do not.
    ctx = mk.context()
    edge = max(d for d in range(129_400, 129_500) if 5e5 * (d / 360 * 1e300) < math.inf)
    last = (datetime.date(2025, 1, 31) + datetime.timedelta(days=edge)).isoformat()
    with ctx, pytest.raises(M.MarivelValueError) as refused:
        ctx.evaluate(M.Trade(deposit("2425-01-31", 1e300, 5e5, "CompoundedThenSimple"), trade_date=REF))
    message = str(refused.value)
    assert (f"the interest rate 500000 (Actual360, CompoundedThenSimple, Annual) compounds from 2025-01-31 to "
            f"2425-01-31 by ") in message, message
    assert (f"give an end date no later than {last} ({edge / 360!r} years by Actual360) at this rate on a notional "
            f"of 1e300, or a rate nearer zero: Invalid value error: Finite coupon amount required") in message, message
    # Followed, the coupon is rate x years x notional, as simple interest pays it.
    with ctx:
        rows = valued(ctx, deposit(last, 1e300, 5e5, "CompoundedThenSimple"), ["Cashflows"]).coupons
    coupon = rows[rows.type == "FixedRateCoupon"].amount.iloc[0]
    assert coupon == 5e5 * (edge / 360 * 1e300)


def test_a_zero_coupon_leg_followed_to_the_value_advice_and_asked_its_sensitivities_names_an_end_date():
    # The refusal of the amount alone named 2048-07-02 (23.76 years); the sensitivities pass a double there.
    ctx = mk.context()
    with ctx:
        valued(ctx, zero_coupon_swap("2048-07-02", 1e300, 0.8, "Continuous"), ["Value"])
        with pytest.raises(M.MarivelValueError) as refused:
            ctx.evaluate(M.Trade(zero_coupon_swap("2048-07-02", 1e300, 0.8, "Continuous"), trade_date=REF),
                         ["Value", "Sensitivities"])
        message = str(refused.value)
        assert "maturity_date 2048-07-02" in message and "is not finite" in message, message
        found = DATED.search(message)
        assert found[1] < "2048-07-02", message
        valued(ctx, zero_coupon_swap(found[1], 1e300, 0.8, "Continuous"), ["Value", "Sensitivities"])
        # The sensitivities bound it: a day later they pass a double, while the value alone still holds.
        later = (datetime.date.fromisoformat(found[1]) + datetime.timedelta(days=1)).isoformat()
        valued(ctx, zero_coupon_swap(later, 1e300, 0.8, "Continuous"), ["Value"])
        with pytest.raises(M.MarivelValueError, match="is not finite"):
            valued(ctx, zero_coupon_swap(later, 1e300, 0.8, "Continuous"), ["Value", "Sensitivities"])
