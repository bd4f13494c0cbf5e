"""A floating loan made from a context amortises at its first coupon's rate: a fixing published before the reference
date is read from the store; one fixing on the reference date itself is projected from the curve, as every other
road values it, whether or not the store holds a number for that day."""
import pytest

import marivel as M
import readme_market as mk

SPREAD = 0.001


def amortization_rate(start, fixings=None):
    store = M.FixingStore.from_dict({"values": {"EURIBOR6m": fixings}}) if fixings else None
    ctx = mk.context(fixings=store)
    maker = M.MakeLoan(identifier="L", notional=1e6, coupons=[M.FloatingRateCoupon("EURIBOR6m", SPREAD)],
                       currency="EUR", start_date=start, maturity_date="2028-01-31")
    with ctx:
        rate = maker.build_using(ctx).to_dict()["amortization_rate"]
        curve = ctx.curve("EURIBOR6m")
        return rate, curve


def projected(curve, start, end, days):
    # The six-month EURIBOR forward from the curve's discount factors: simple, Actual/360.
    return (curve.discount_factor(start) / curve.discount_factor(end) - 1.0) / (days / 360.0)


# The reference date is Wednesday 2025-01-29; the loan's first coupon fixes on its start.
@pytest.mark.parametrize("fixings", [None, {"2025-01-29": 0.5}], ids=["no fixing stored", "a fixing stored that day"])
def test_a_first_fixing_on_the_reference_date_is_projected_from_the_curve(fixings):
    rate, curve = amortization_rate(mk.REFERENCE_DATE, fixings)
    # 2025-01-29 to 2025-07-29 (a Tuesday): 181 days.
    assert rate == pytest.approx(projected(curve, "2025-01-29", "2025-07-29", 181) + SPREAD, rel=1e-12, abs=0.0)


def test_a_first_fixing_before_the_reference_date_is_the_published_one():
    fixings = {"2025-01-27": 0.0317, "2025-01-28": 0.0321, "2025-01-29": 0.5}
    rate, _ = amortization_rate("2025-01-28", fixings)
    assert rate == 0.0321 + SPREAD
    with pytest.raises(M.MarivelError, match=r"EURIBOR6m fixing for 2025-01-24"):
        amortization_rate("2025-01-24", fixings)
