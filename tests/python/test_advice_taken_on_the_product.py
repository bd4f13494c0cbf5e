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
