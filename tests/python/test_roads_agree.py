"""Every figure agrees with itself on every road: one table over the product catalogue.

Each product class of the guide's product pages is valued in two or three of the markets of
catalogue_markets.py (EUR on one curve and on two, USD, a EUR CSA over USD flows and a USD CSA over EUR flows;
smiles quoted on absolute
strikes and at offsets from the forward; bonds under each anchor; trades that started, with their fixings).
Each row holds one figure reached by two roads against each other:

1. sensitivities: every AD row = a central bump of its input, one row per kind of input the market holds
   (curve, basis and collateral curves, volatility, calibration and credit quotes, FX spot, equity spot, a
   bond's spread), and every row names an input of the market;
2. side: the written trade (PayShort) = minus the held one, for the value, every sensitivity row and every
   cashflow amount;
3. netting set: the exposure at the reference date = `evaluate`; with every volatility 0, EE(t) P(0, t) = the
   value today of the flows paid after t;
4. cashflows: the table's amounts, discounted, = the value; a Portfolio = the sum of its members, rows included;
5. market: a snapshot written to an archive, read back and made a fresh context values to the same bits; a
   Scenario's revaluation = value + AD x shock to second order (the residual falls 4x when the shock halves);
6. a CSA in another currency: a trade in one currency = the same trade under a CSA in its own currency at the
   curve the market's CSA discounts it on, converted at spot; a currency pair's legs = their discount factors on
   the two curves.

A slip that moves a figure the same way on every road passes every comparison of roads, so a few rows hold a road
to a value of its own: each coupon of the cashflow table is its notional x (its rate, or its fixing + spread) x its
accrual period, which is its day count over its dates; a started coupon's fixing is read from the stored fixings of
its own days (they differ from day to day) and compounded by hand for an overnight index; a callable whose call
must be taken is worth its flows to the call, the strike and the coupon accrued to the call at the OAS; a callable
and a swaption on a Hull-White model calibrated to the cube meet their bumps; and inputs that need 17 significant
digits (a quote, the EUR/USD spot, a sigma) go through the archive.

A product and road that cannot agree by the product's own convention stay in the table with that reason
(CONVENTIONS), and the row checks the reason instead: a price-anchored bond's value does not move with the
curves, a netting set refuses an option by name. A row failing on a known fault is a strict xfail that names
the fault (FAULTS): once the fault is mended the row XPASSes, which fails the run until its marker goes.

Tolerance rule, once for every row: an input is bumped by h = 1e-4 of its level (rates about 2.6e-6, discount
factors 1e-4, volatilities 2.5e-5, the EUR/USD spot 1.1e-4, the equity 0.01; a bond's spread by 1e-6). A central
bump differs from the derivative by f''' h^2 / 6, (h / L)^2 / 6 relative where the value bends on a scale L:
about 2e-9 where L is the input's level, 4e-6 for the sharpest case here, a cap's first caplet two days from
its start. A row must agree with its bump within 1e-4 of the move, above a floor of 1e-6 of the trade's largest
move (the rounding of curve solves and long sums). The step is small enough to stay between a lattice's call
decisions, which a value crosses with kinks. Scenarios shock each quote by 1e-2 of its level and by half that:
the residual after the first order is then second order, so it falls by 4 when the shock halves (within 1/8
for the third order).

Quick form (the CI run, seconds):
    PYTHONPATH=build/all python3 -m pytest -q -p no:cacheprovider tests/python/test_roads_agree.py
Full form, by hand (under a minute more): MARIVEL_ROADS=full in the environment adds each bump at h/2 as well,
every exposure date of each profile rather than three, the exposures of runs with 1% rate volatility against
the later flows within four standard errors of eight seeds, and the archive read back in a child process.
"""
import dataclasses
import json
import math
import os
import subprocess
import sys
from typing import Callable

import pytest

import catalogue_markets as cm
import marivel as M

FULL = os.environ.get("MARIVEL_ROADS") == "full"
REF = cm.REFERENCE
N = 10_000_000.0

REL, FLOOR = 1e-4, 1e-6          # agreement of a bump with its row; floor relative to the trade's largest move
BUMP, SHOCK = 1e-4, 1e-2         # bump and scenario shock, as a fraction of the input's level
SPREAD_BUMP = 1e-6               # an anchor's spread, absolute


# ---- the catalogue ------------------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    market: str
    build: Callable              # side -> Trade
    netting: bool = False        # a netting set accepts it

    @property
    def cls(self):
        return type(self.build("LongReceive").instrument).__name__

    def trade(self, side="LongReceive"):
        return self.build(side)


def trade(instrument, side, trade_date=REF, **kw):
    return M.Trade(instrument, trade_date=trade_date, side=side, **kw)


def _calls():
    return [M.CallScheduleEntry.window("2027-01-31", "2029-01-31", 100.0)]


# The call of the callables that must be called: a date between coupon dates and a strike far below the bond's worth.
CALLED = ("2027-04-30", 50.0)


def _bond(identifier="B"):
    return M.FixedRateBond(identifier, "2024-06-15", "2031-06-15", 1e6, 0.03, "EUR", payment_frequency="Annual")


def _usd_bond():
    return M.FixedRateBond("UB", "2024-08-15", "2030-08-15", 1e6, 0.04, "USD", day_counter="Thirty360",
                           payment_frequency="Semiannual")


ANCHORS = {"zspread": M.BondPricingAnchor.z_spread(0.004), "clean": M.BondPricingAnchor.clean_price(99.0),
           "dirty": M.BondPricingAnchor.dirty_price(101.0)}

CASES = [
    # swaps: one curve, two curves, USD, the EUR CSA market; started with fixings on a term and an overnight index
    Case("swap-estr", "EUR1", lambda s: trade(M.Swap("S", "2025-01-31", "2032-01-31", N, 0.026, "EUR", "ESTR"), s),
         netting=True),
    Case("swap-estr-started", "EUR1", lambda s: trade(
        M.Swap("SE", "2024-10-01", "2026-10-01", N, 0.03, "EUR", "ESTR"), s, trade_date="2024-09-27"), netting=True),
    Case("swap-euribor", "EUR2", lambda s: trade(
        M.Swap("S6", "2025-01-31", "2032-01-31", N, 0.028, "EUR", "EURIBOR6m"), s), netting=True),
    Case("swap-euribor-started", "EUR2", lambda s: trade(
        M.Swap("SR", "2024-07-31", "2029-07-31", N, 0.03, "EUR", "EURIBOR6m"), s, trade_date="2024-07-29"),
         netting=True),
    Case("swap-sofr", "USD", lambda s: trade(M.Swap("SU", "2025-01-31", "2032-01-31", N, 0.04, "USD", "SOFR"), s),
         netting=True),
    Case("swap-euribor-xccy", "XCCY", lambda s: trade(
        M.Swap("SX", "2025-01-31", "2030-01-31", N, 0.027, "EUR", "EURIBOR6m"), s), netting=True),
    # basis and cross-currency swaps
    Case("basis", "EUR2", lambda s: trade(
        M.BasisSwap("BS", "2025-01-31", "2030-01-31", N, "EUR", "ESTR", "EURIBOR6m", pay_spread=0.001), s),
         netting=True),
    Case("basis-started", "EUR2", lambda s: trade(
        M.BasisSwap("BR", "2024-07-31", "2027-07-31", N, "EUR", "ESTR", "EURIBOR6m"), s, trade_date="2024-07-29"),
         netting=True),
    Case("basis-xccy", "XCCY", lambda s: trade(
        M.BasisSwap("BX", "2025-01-31", "2030-01-31", N, "EUR", "ESTR", "EURIBOR6m", receive_spread=0.0005), s),
         netting=True),
    Case("cross-currency", "XCCY", lambda s: trade(M.CrossCurrencySwap(
        "XC", "2025-01-31", "2030-01-31", 9e6, N, "EUR", "USD", "EURIBOR6m", "SOFR"), s), netting=True),
    Case("cross-currency-started", "XCCY", lambda s: trade(M.CrossCurrencySwap(
        "XR", "2024-07-31", "2028-07-31", 9e6, N, "EUR", "USD", "EURIBOR6m", "SOFR"), s, trade_date="2024-07-29"),
         netting=True),
    Case("cross-currency-usd", "USD", lambda s: trade(M.CrossCurrencySwap(
        "XU", "2025-01-31", "2030-01-31", N, 9e6, "USD", "EUR", "SOFR", "ESTR", domestic_spread=0.001), s),
         netting=True),
    Case("fix-float-cross-currency-usd", "USD", lambda s: trade(M.FixFloatCrossCurrencySwap(
        "FU", "2025-01-31", "2030-01-31", N, 9e6, 0.04, "USD", "EUR", "ESTR"), s), netting=True),
    Case("fix-float-cross-currency", "XCCY", lambda s: trade(M.FixFloatCrossCurrencySwap(
        "FF", "2025-01-31", "2030-01-31", 9e6, N, 0.03, "EUR", "USD", "SOFR"), s), netting=True),
    # notes, deposits, bonds under each anchor, callable bonds on both engines, loans
    Case("note-estr", "EUR1", lambda s: trade(
        M.FloatingRateNote("NE", "2025-01-31", "2030-01-31", N, 0.002, "EUR", "ESTR"), s), netting=True),
    Case("note-euribor", "EUR2", lambda s: trade(
        M.FloatingRateNote("N6", "2025-01-31", "2030-01-31", N, 0.002, "EUR", "EURIBOR6m"), s), netting=True),
    Case("note-euribor-started", "EUR2", lambda s: trade(
        M.FloatingRateNote("NR", "2024-10-31", "2029-10-31", N, 0.002, "EUR", "EURIBOR6m"), s,
        trade_date="2024-10-29"), netting=True),
    Case("note-sofr", "USD", lambda s: trade(
        M.FloatingRateNote("NU", "2025-01-31", "2030-01-31", N, 0.002, "USD", "SOFR"), s), netting=True),
    Case("deposit", "EUR1", lambda s: trade(
        M.FixedRateDeposit("D", "2025-01-31", "2027-01-31", N, 0.03, "EUR"), s), netting=True),
    Case("deposit-usd", "USD", lambda s: trade(
        M.FixedRateDeposit("DU", "2025-01-31", "2028-01-31", N, 0.04, "USD"), s), netting=True),
    Case("deposit-usd-xccy", "XCCY", lambda s: trade(
        M.FixedRateDeposit("DX", "2025-01-31", "2028-01-31", N, 0.04, "USD"), s), netting=True),
    *[Case(f"bond-{name}", "EUR1", lambda s, a=anchor: trade(_bond(), s, pricing_anchor=a), netting=True)
      for name, anchor in ANCHORS.items()],
    Case("bond-usd", "USD", lambda s: trade(_usd_bond(), s, pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
         netting=True),
    Case("bond-usd-xccy", "XCCY", lambda s: trade(_usd_bond(), s, pricing_anchor=M.BondPricingAnchor.z_spread(0.002)),
         netting=True),
    Case("callable-tree", "EUR2", lambda s: trade(M.SteppedCouponBond(
        "CT", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.035)], [1.0], _calls()), s,
        pricing_anchor=M.BondPricingAnchor.OAS(0.004))),
    Case("callable-fourier", "EURCAL", lambda s: trade(M.SteppedCouponBond(
        "CF", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.035)], [1.0], _calls()), s,
        pricing_anchor=M.BondPricingAnchor.OAS(0.004))),
    # on a lattice whose model is calibrated to the swaption cube, as the swaption beside it
    Case("callable-tree-calibrated", "EURCALTREE", lambda s: trade(M.SteppedCouponBond(
        "CK", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.035)], [1.0], _calls()), s,
        pricing_anchor=M.BondPricingAnchor.OAS(0.004))),
    # a call far below the bond's worth, between coupon dates: the issuer takes it, paying the strike and the
    # coupon accrued to it
    *[Case(f"callable-called-{engine}", market, lambda s: trade(M.SteppedCouponBond(
        "CC", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.035)], [1.0],
        [M.CallScheduleEntry(CALLED[0], CALLED[1])]), s, pricing_anchor=M.BondPricingAnchor.OAS(0.004)))
      for engine, market in (("tree", "EUR2"), ("fourier", "EURCAL"))],
    Case("loan-fixed", "EUR1", lambda s: trade(
        M.Loan("LF", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(0.04)], "EUR"), s)),
    Case("loan-floating", "EUR2", lambda s: trade(M.Loan(
        "LV", "2025-01-31", "2030-01-31", 1e6, [M.FloatingRateCoupon("EURIBOR6m", 0.01)], "EUR",
        payment_frequency="Semiannual", amortization_rate=0.04,
        prepayment=M.PrepaymentModelConfiguration.refinancing_incentive(0.02, 5.0, 0.5)), s)),
    Case("loan-floating-started", "EUR2", lambda s: trade(M.Loan(
        "LS", "2024-07-31", "2027-07-31", 1e6, [M.FloatingRateCoupon("EURIBOR6m", 0.01)], "EUR",
        payment_frequency="Semiannual", amortization_rate=0.04, fixing_lag=2), s, trade_date="2024-07-29")),
    # FX and equity
    Case("fx-forward", "USD", lambda s: trade(M.FxForward("FW", "2026-01-29", "EUR", "USD", forward_price=1.12), s,
                                              notional=1e6)),
    Case("fx-forward-xccy", "XCCY", lambda s: trade(
        M.FxForward("FX", "2026-07-29", "USD", "EUR", forward_price=0.88), s, notional=1e6)),
    Case("fx-call", "USD", lambda s: trade(M.FxOption("OC", "2026-01-29", 1.12, "Call", "EUR", "USD"), s,
                                           notional=1e6)),
    Case("fx-put-relative", "USDREL", lambda s: trade(M.FxOption("OP", "2026-01-29", 1.08, "Put", "EUR", "USD"), s,
                                                      notional=1e6)),
    Case("equity-forward", "USD", lambda s: trade(
        M.EquityForward("EF", {"Equity": "ACME"}, "2026-01-29", 100.0, "USD"), s, notional=1e4)),
    Case("equity-forward-relative", "USDREL", lambda s: trade(
        M.EquityForward("EG", {"Equity": "ACME"}, "2027-01-29", 95.0, "USD"), s, notional=1e4)),
    Case("equity-call", "USD", lambda s: trade(
        M.EquityOption("EC", {"Equity": "ACME"}, "2026-01-29", 95.0, "Call"), s, notional=1e4)),
    Case("equity-put-relative", "USDREL", lambda s: trade(
        M.EquityOption("EP", {"Equity": "ACME"}, "2026-01-29", 105.0, "Put"), s, notional=1e4)),
    # caps, caplets, swaptions, futures
    Case("cap", "EUR2", lambda s: trade(
        M.CapFloor("CP", "2025-01-31", "2028-01-31", 0.028, N, "EUR", "EURIBOR6m", "Cap"), s)),
    Case("cap-started", "EUR2", lambda s: trade(
        M.CapFloor("CR", "2024-10-31", "2027-10-31", 0.028, N, "EUR", "EURIBOR6m", "Cap"), s,
        trade_date="2024-10-29")),
    Case("floor-relative", "EUR2REL", lambda s: trade(
        M.CapFloor("FL", "2025-01-31", "2028-01-31", 0.027, N, "EUR", "EURIBOR6m", "Floor"), s)),
    Case("caplet", "EUR2", lambda s: trade(M.CapletFloorlet(
        "CL", "2026-01-29", "2026-01-31", "2026-07-31", "2026-07-31", 0.025, "EUR", "EURIBOR6m", "Caplet"), s,
        notional=N)),
    Case("floorlet-relative", "EUR2REL", lambda s: trade(M.CapletFloorlet(
        "FT", "2026-01-29", "2026-01-31", "2026-07-31", "2026-07-31", 0.027, "EUR", "EURIBOR6m", "Floorlet"), s,
        notional=N)),
    Case("swaption-fixed", "EUR2", lambda s: trade(
        M.EuropeanSwaption("SW", "2026-01-29", "2031-01-29", 0.028, N, "EUR", "EURIBOR6m"), s)),
    Case("swaption-calibrated", "EURCAL", lambda s: trade(M.EuropeanSwaption(
        "SC", "2027-01-29", "2032-01-29", 0.028, N, "EUR", "EURIBOR6m", swaption_type="Receiver"), s)),
    Case("swaption-calibrated-tree", "EURCALTREE", lambda s: trade(M.EuropeanSwaption(
        "SK", "2026-01-29", "2031-01-29", 0.028, N, "EUR", "EURIBOR6m"), s)),
    Case("futures-euribor", "EUR2", lambda s: trade(
        M.RateFutures("FE", "2025-06-18", "2025-12-17", 97.5, "EURIBOR6m"), s)),
    Case("futures-sofr", "USD", lambda s: trade(M.RateFutures("FU", "2025-06-18", "2025-09-17", 95.5, "SOFR"), s)),
    # credit
    Case("cds", "USD", lambda s: trade(
        M.CreditDefaultSwap("CD", REF, "2030-01-29", 0.01, "USD", {"Credit": "ACME"}, "SOFR"), s, notional=N)),
    Case("cds-xccy", "XCCY", lambda s: trade(
        M.CreditDefaultSwap("CX", REF, "2030-01-29", 0.01, "USD", {"Credit": "ACME"}, "SOFR"), s, notional=N)),
    # USD flows under the EUR CSA, EUR flows under the USD CSA
    Case("equity-forward-xccy", "XCCY", lambda s: trade(
        M.EquityForward("EX", {"Equity": "ACME"}, "2026-01-29", 100.0, "USD"), s, notional=1e4)),
    Case("equity-call-xccy", "XCCY", lambda s: trade(
        M.EquityOption("EO", {"Equity": "ACME"}, "2026-01-29", 95.0, "Call"), s, notional=1e4)),
    Case("futures-sofr-xccy", "XCCY", lambda s: trade(
        M.RateFutures("FS", "2025-06-18", "2025-09-17", 95.5, "SOFR"), s)),
    Case("swap-euribor-xccyusd", "XCCYUSD", lambda s: trade(
        M.Swap("SY", "2025-01-31", "2030-01-31", N, 0.027, "EUR", "EURIBOR6m"), s), netting=True),
    Case("cap-xccyusd", "XCCYUSD", lambda s: trade(
        M.CapFloor("CY", "2025-01-31", "2028-01-31", 0.028, N, "EUR", "EURIBOR6m", "Cap"), s)),
    Case("cap-started-xccyusd", "XCCYUSD", lambda s: trade(
        M.CapFloor("CZ", "2024-10-31", "2027-10-31", 0.028, N, "EUR", "EURIBOR6m", "Cap"), s,
        trade_date="2024-10-29")),
    Case("caplet-xccyusd", "XCCYUSD", lambda s: trade(M.CapletFloorlet(
        "LY", "2026-01-29", "2026-01-31", "2026-07-31", "2026-07-31", 0.025, "EUR", "EURIBOR6m", "Caplet"), s,
        notional=N)),
    Case("swaption-xccyusd", "XCCYUSD", lambda s: trade(
        M.EuropeanSwaption("WY", "2026-01-29", "2031-01-29", 0.028, N, "EUR", "EURIBOR6m"), s)),
    Case("futures-euribor-xccyusd", "XCCYUSD", lambda s: trade(
        M.RateFutures("FY", "2025-06-18", "2025-12-17", 97.5, "EURIBOR6m"), s)),
]
BY_ID = {c.id: c for c in CASES}
assert len(BY_ID) == len(CASES)


# ---- markets, values and rows -------------------------------------------------------------------------------

_BASE = {}


def base(market):
    """The market's context, built once and kept initialised; rows that do not move the market read it."""
    if market not in _BASE:
        ctx = cm.MARKETS[market].context()
        ctx.initialize()
        _BASE[market] = ctx
    return _BASE[market]


def fresh(market, bumps=None):
    ctx = cm.MARKETS[market].context(bumps)
    ctx.initialize()
    return ctx


def rows(result):
    """Sensitivity rows by label, equal labels summed."""
    return dict(zip(result.sensitivities.pillar, result.sensitivities.value))


def level(market, label):
    m = cm.MARKETS[market]
    if label in m.quotes:
        return m.quotes[label]
    if label == "EQ:ACME":
        return cm.ACME_SPOT
    return next(rate for b, q, rate in m.fx if f"{b}/{q}" == label)


def groups_of(market):
    m = cm.MARKETS[market]
    return [g for g in ("curve", "basis", "vol", "model", "credit", "fx", "spot")
            if any(m.group_of(label) == g for label in m.labels())]


def labels_of(market, group):
    m = cm.MARKETS[market]
    return [label for label in m.labels() if m.group_of(label) == group]


def spread_anchor(case):
    """(kind, spread, row label) of a bond held at a spread or a price, else None: the spread is an input too."""
    t = case.trade()
    if t.pricing_anchor is None:
        return None
    kind, amount = next(iter(t.pricing_anchor.to_dict().items()))
    if kind == "OAS":
        return "OAS", amount, f"{t.instrument.identifier}.OAS"
    if kind != "ZSpread":
        amount = base(case.market).evaluate(t, ["Value", "ZSpread"]).z_spread
    return "ZSpread", amount, f"{t.instrument.identifier}.ZSpread"


def at_spread(t, kind, spread):
    return t.with_pricing_anchor(M.BondPricingAnchor.OAS(spread) if kind == "OAS"
                                 else M.BondPricingAnchor.z_spread(spread))


def agree(ad_move, fd_move, floor):
    return abs(ad_move - fd_move) <= REL * max(abs(ad_move), abs(fd_move)) + floor


def largest_move(case, ad):
    """The largest first-order move of the trade's value over the bumps of its market's inputs."""
    return max([abs(ad.get(label, 0.0)) * BUMP * abs(level(case.market, label))
                for label in cm.MARKETS[case.market].labels()] + [0.0])


def has_table_request(case):
    return case.cls != "EquityForward"          # it refuses Cashflows (checked with the tables below)


# ---- faults being mended, and conventions ---------------------------------------------------------------------

# Rows failing on a fault that is being mended: (road, case, group or None) -> the fault. Strict: a mended fault
# XPASSes, which fails until its marker goes.
FAULTS = {}

# Rows that cannot agree by the product's own convention: (road, case, group or None) -> the reason; the row
# checks that reason instead.
FUTURES_QUOTE = "a futures contract is valued as its price quote, the same for every position"
PRICE_ANCHOR = "a price anchor holds the value; the rows are the curve risk at the solved spread"
LATTICE = "a lattice's call decisions jump between grid nodes, so its value is smooth only between them"
SMILE_NODE = ("a smile is linear between its quoted offsets; a strike half a basis point from the at-the-money node "
              "crosses it under a shock of 1% of each quote, so the value is smooth only within one piece")
CONVENTIONS = {
    ("sensitivities", "bond-clean", "curve"): PRICE_ANCHOR,
    ("sensitivities", "bond-dirty", "curve"): PRICE_ANCHOR,
    ("scenario", "bond-clean", "curve"): PRICE_ANCHOR,
    ("scenario", "bond-dirty", "curve"): PRICE_ANCHOR,
    **{("side", c, None): FUTURES_QUOTE
       for c in ("futures-euribor", "futures-sofr", "futures-sofr-xccy", "futures-euribor-xccyusd")},
    **{(road, c, "curve"): LATTICE for road in ("scenario", "sensitivities")
       for c in ("callable-tree", "callable-fourier", "callable-tree-calibrated")},
    # the calls' days are grid times of their own, so a volatility bump moves the lattice's branching there too
    **{(road, "callable-tree-calibrated", "model"): LATTICE for road in ("scenario", "sensitivities")},
    **{("scenario", c, "basis"): SMILE_NODE for c in ("floor-relative", "floorlet-relative")},
}


def param(road, case, group=None):
    key = (road, case.id, group)
    marks = [pytest.mark.xfail(strict=True, reason=FAULTS[key])] if key in FAULTS else []
    return pytest.param(case, group, id=case.id if group is None else f"{case.id}-{group}", marks=marks)


def case_params(road, cases=CASES):
    return [param(road, c) for c in cases]


# ---- 1. sensitivities = central bumps -----------------------------------------------------------------------

def bumped(case, t, label, h, requests=("Value",)):
    return [fresh(case.market, {label: sign * h}).evaluate(t, list(requests)) for sign in (1, -1)]


def steps(h):
    return (h, h / 2) if FULL else (h,)


def sensitivity_params():
    out = []
    for case in CASES:
        groups = groups_of(case.market) + (["anchor"] if case.trade().pricing_anchor is not None else [])
        out += [param("sensitivities", case, g) for g in groups]
    return out


@pytest.mark.parametrize("case, group", sensitivity_params())
def test_sensitivities_are_central_bumps(case, group):
    t = case.trade()
    ad = rows(base(case.market).evaluate(t, ["Value", "Sensitivities"]))
    floor = FLOOR * largest_move(case, ad)
    if CONVENTIONS.get(("sensitivities", case.id, group)) == PRICE_ANCHOR:
        return check_price_anchor_rows(case, group, ad, floor)
    misses = []
    if group == "anchor":
        kind, spread, row = spread_anchor(case)
        for h in steps(SPREAD_BUMP):
            up, down = (base(case.market).evaluate(at_spread(t, kind, spread + sign * h)).price for sign in (1, -1))
            if not agree(ad[row] * h, (up - down) / 2, floor):
                misses.append((row, h, ad[row], (up - down) / (2 * h)))
    # On a lattice a bump agrees only while no call decision crosses a node: a tenth of the bump keeps within one.
    scale = 0.1 if CONVENTIONS.get(("sensitivities", case.id, group)) == LATTICE else 1.0
    for label in labels_of(case.market, group) if group != "anchor" else []:
        for h in steps(scale * BUMP * abs(level(case.market, label))):
            up, down = (r.price for r in bumped(case, t, label, h))
            if not agree(ad.get(label, 0.0) * h, (up - down) / 2, floor):
                misses.append((label, h, ad.get(label, 0.0), (up - down) / (2 * h)))
    assert not misses, misses


def check_price_anchor_rows(case, group, ad, floor):
    """A price anchor holds the value whatever the curves: a bump moves the solved spread by -(quote row / spread
    row) x the bump instead, and the rows are the curve risk at the spread held."""
    t = case.trade()
    _, spread, row = spread_anchor(case)
    at_solved = rows(base(case.market).evaluate(at_spread(t, "ZSpread", spread), ["Value", "Sensitivities"]))
    assert ad == pytest.approx(at_solved, rel=1e-9)
    for label in labels_of(case.market, group):
        h = BUMP * abs(level(case.market, label))
        up, down = bumped(case, t, label, h, ["Value", "ZSpread"])
        assert abs(up.price - down.price) <= floor, label
        moved = (up.z_spread - down.z_spread) / 2
        assert agree(-ad[label] / ad[row] * h, moved, FLOOR * abs(spread) + 1e-13), (label, moved)


@pytest.mark.parametrize("case, group", case_params("inputs"))
def test_every_row_names_an_input_of_the_market(case, group):
    ad = rows(base(case.market).evaluate(case.trade(), ["Value", "Sensitivities"]))
    anchor = spread_anchor(case)
    known = set(cm.MARKETS[case.market].labels()) | ({anchor[2]} if anchor else set())
    assert set(ad) <= known, set(ad) - known
    assert any(v != 0.0 for v in ad.values())


# ---- 2. written = minus held --------------------------------------------------------------------------------

def amounts(result):
    return None if result.cashflows is None else list(result.cashflows.amount)


@pytest.mark.parametrize("case, group", case_params("side"))
def test_written_is_minus_held(case, group):
    ctx = base(case.market)
    requests = ["Value", "Sensitivities"] + (["Cashflows"] if has_table_request(case) else [])
    held = ctx.evaluate(case.trade("LongReceive"), requests)
    written = ctx.evaluate(case.trade("PayShort"), requests)
    h, w = rows(held), rows(written)
    assert held.price != 0.0 and h.keys() == w.keys()
    if ("side", case.id, None) in CONVENTIONS:
        assert (written.price, w, amounts(written)) == (held.price, h, amounts(held))
        return
    scale = max(abs(v) for v in h.values())
    assert written.price == pytest.approx(-held.price, rel=1e-12, abs=1e-9)
    assert {k: -v for k, v in w.items()} == pytest.approx(h, rel=1e-12, abs=1e-12 * scale)
    if amounts(held) is not None:
        assert list(held.cashflows.type) == list(written.cashflows.type)
        assert [-a for a in amounts(written)] == pytest.approx(amounts(held), rel=1e-12, abs=1e-9, nan_ok=True)


# ---- 3. a netting set of the one trade ----------------------------------------------------------------------

def _model(index):
    return {"market_index": index, "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.0}}}


XVA = {  # models, FX models and the CSA of each market's netting sets; every volatility 0
    "EUR1": ([_model("ESTR")], [], ("ESTR", "EUR")),
    "EUR2": ([_model("ESTR"), {"market_index": "EURIBOR6m", "driver": "ESTR"}], [], ("ESTR", "EUR")),
    "USD": ([_model("SOFR"), _model("ESTR"), {"market_index": {"Collateral": ["EUR", "USD"]}, "driver": "ESTR"}],
            [{"foreign_currency": "EUR", "fx_vol": 0.0}], ("SOFR", "USD")),
    "XCCY": ([_model("ESTR"), {"market_index": "EURIBOR6m", "driver": "ESTR"}, _model("SOFR"),
              {"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}],
             [{"foreign_currency": "USD", "fx_vol": 0.0}], ("ESTR", "EUR")),
    "XCCYUSD": ([_model("SOFR"), _model("ESTR"), {"market_index": "EURIBOR6m", "driver": "ESTR"},
                 {"market_index": {"Collateral": ["EUR", "USD"]}, "driver": "ESTR"}],
                [{"foreign_currency": "EUR", "fx_vol": 0.0}], ("SOFR", "USD")),
}
# The curve that discounts each currency's flows in each market, and the market's base currency.
DISCOUNT = {**{m: {"EUR": "ESTR"} for m in ("EUR1", "EUR2", "EUR2REL", "EURCAL", "EURCALTREE")},
            **{m: {"USD": "SOFR", "EUR": M.MarketIndex.collateral("EUR", "USD")} for m in ("USD", "USDREL", "XCCYUSD")},
            "XCCY": {"EUR": "ESTR", "USD": M.MarketIndex.collateral("USD", "EUR")}}
BASE_CURRENCY = {m: "USD" if m.startswith("USD") or m == "XCCYUSD" else "EUR" for m in cm.MARKETS}


def csa(market):
    index, currency = XVA[market][2]
    return M.CsaTerms(index, currency, credit_spread=0.01, recovery=0.4)


def profile(case, t, sigma=0.0, n_paths=2, seed=1):
    models, fx_models, _ = XVA[case.market]
    if sigma:
        models = [{**m, "parameter_source": {"Fixed": {"sigma": sigma}}} if "parameter_source" in m else m
                  for m in models]
    config = M.XvaConfig.from_dict({"model_configs": models, "fx_configs": fx_models, "n_paths": n_paths,
                                    "seed": seed, "frequency": "Quarterly"})
    result = base(case.market).run_xva(config, [M.NettingSet(case.id, [t], csa(case.market))])
    return result.exposures[0].to_dataframe()


def fx_to_base(market, currency):
    home = BASE_CURRENCY[market]
    if currency == home:
        return 1.0
    for b, q, rate in cm.MARKETS[market].fx:
        if (b, q) == (currency, home):
            return rate
        if (b, q) == (home, currency):
            return 1.0 / rate
    raise KeyError(currency)


def days(start, end):
    return M.Date.parse(str(end)) - M.Date.parse(str(start))


BONDS = ("FixedRateBond", "SteppedCouponBond")


def discounted_flows(case, table, after, spread=0.0, inclusive=False):
    """The table's amounts paid after `after` (or on it, `inclusive`), each discounted on its currency's curve and
    by the spread over it (on Actual/360 from `after`), converted at spot into the market's base currency. A
    bond's disbursement is its purchase and a loan's its advance, listed but never valued."""
    ctx = base(case.market)
    total = 0.0
    for paid, kind, amount, currency in zip(table.payment_date, table.type, table.amount, table.currency):
        if (str(paid) > after or inclusive and str(paid) == after) and not math.isnan(amount) \
                and not (case.cls in BONDS + ("Loan",) and kind == "Disbursement"):
            df = ctx.curve(DISCOUNT[case.market][str(currency)]).discount_factor(paid)
            total += amount * df * fx_to_base(case.market, str(currency)) * math.exp(-spread * days(after, paid) / 360)
    return total


def later_flows(case, t, frame, every=False):
    """(date, EE(t) P(0, t), the value today of the flows paid after t) at three dates of the profile, or all."""
    table = base(case.market).evaluate(t, ["Value", "Cashflows"]).cashflows
    dates = [d for d in frame.date if REF < d < max(str(p) for p in table.payment_date)]
    if not every:
        dates = [dates[len(dates) // 4], dates[len(dates) // 2], dates[3 * len(dates) // 4]]
    spread = spread_anchor(case)[1] if spread_anchor(case) else 0.0
    discount = base(case.market).curve(XVA[case.market][2][0]).discount_factor
    return [(d, frame.ee[list(frame.date).index(d)] * discount(d), discounted_flows(case, table, d, spread))
            for d in dates]


def refused(case, t):
    """A netting set takes only products the simulation values; it refuses the others by name."""
    with pytest.raises(M.MarivelValueError, match=f"unsupported instrument type in netting set: {case.cls}; "
                                                  "a netting set accepts trades of Swap"):
        M.NettingSet(case.id, [t], csa("EUR1"))


@pytest.mark.parametrize("case, group", case_params("exposure today"))
def test_exposure_at_the_reference_date_is_the_value(case, group):
    t = case.trade()
    if not case.netting:
        return refused(case, t)
    frame = profile(case, t)
    assert frame.date.iloc[0] == REF
    assert frame.ee.iloc[0] == pytest.approx(base(case.market).evaluate(t).price, rel=1e-8)


@pytest.mark.parametrize("case, group", case_params("exposure later"))
def test_exposure_without_volatility_is_the_value_of_later_flows(case, group):
    t = case.trade()
    if not case.netting:
        return refused(case, t)
    table = base(case.market).evaluate(t, ["Value", "Cashflows"]).cashflows
    scale = discounted_flows(case, table.assign(amount=table.amount.abs()), REF)
    for d, worth, flows in later_flows(case, t, profile(case, t), every=FULL):
        assert worth == pytest.approx(flows, rel=1e-8, abs=1e-10 * scale), d


@pytest.mark.skipif(not FULL, reason="full form only (MARIVEL_ROADS=full)")
@pytest.mark.parametrize("case, group", case_params("exposure on average"))
def test_exposure_under_volatility_is_the_value_of_later_flows_on_average(case, group):
    # Each date's exposure is measured under its own forward measure: EE(t) P(0, t) is the worth today of what
    # the set holds at t, within the Monte Carlo error of independent runs (rates at 1% volatility, FX spots
    # still, so that a drift of the FX model shows above the noise).
    t = case.trade()
    if not case.netting:
        return refused(case, t)
    runs = [later_flows(case, t, profile(case, t, sigma=0.01, n_paths=256, seed=seed)) for seed in range(8)]
    table = base(case.market).evaluate(t, ["Value", "Cashflows"]).cashflows
    scale = discounted_flows(case, table.assign(amount=table.amount.abs()), REF)
    for k, (d, _, flows) in enumerate(runs[0]):
        worth = [run[k][1] for run in runs]
        mean = sum(worth) / len(worth)
        error = math.sqrt(sum((w - mean) ** 2 for w in worth) / (len(worth) - 1) / len(worth))
        assert abs(mean - flows) <= 4 * error + 1e-6 * scale, (d, mean, flows, error)


# ---- 4. the cashflow table and the portfolio ----------------------------------------------------------------

DISCOUNTED = {"Swap", "BasisSwap", "CrossCurrencySwap", "FixFloatCrossCurrencySwap", "FloatingRateNote",
              "FixedRateDeposit", "FixedRateBond", "Loan"}


@pytest.mark.parametrize("case, group", case_params("cashflows"))
def test_the_cashflow_table_discounts_to_the_value(case, group):
    t = case.trade()
    ctx = base(case.market)
    if not has_table_request(case):
        # An equity forward answers Value, FairRate and Sensitivities only.
        with pytest.raises(M.MarivelValueError, match="Equity forward supports only Value, FairRate and Sensitivities"):
            ctx.evaluate(t, ["Value", "Cashflows"])
        return
    result = ctx.evaluate(t, ["Value", "Cashflows"])
    if case.cls not in DISCOUNTED | {"SteppedCouponBond"}:
        # Options, forwards, futures and CDS are valued by their formulas and list no cashflows.
        assert result.cashflows is None and math.isfinite(result.price)
        return
    kind, spread, _ = spread_anchor(case) or (None, 0.0, None)
    flows = discounted_flows(case, result.cashflows, REF, spread, inclusive=True)
    if case.cls == "SteppedCouponBond":
        return check_callable_flows(case, result, spread)
    assert flows == pytest.approx(result.price, rel=1e-10, abs=1e-8 * max(abs(a) for a in result.cashflows.amount))


def at_oas(case, paid, amount, spread):
    """A flow discounted on the ESTR curve and by the OAS, which the lattice runs on its own Actual/365 clock."""
    return amount * base(case.market).curve("ESTR").discount_factor(paid) * math.exp(-spread * days(REF, paid) / 365)


# A lattice or Fourier grid pays each flow at the step nearest its date: half a step of 12 a year (1/24 year) at the
# curve's rate and the OAS (about 3%) moves a flow's worth by 0.13% at most.
GRID = 0.03 / 24


def check_callable_flows(case, result, spread):
    table, coupons = result.cashflows, result.coupons
    flows = [(str(p), a) for p, k, a in zip(table.payment_date, table.type, table.amount)
             if k != "Disbursement" and str(p) >= REF]
    scheduled = sum(at_oas(case, p, a, spread) for p, a in flows)
    calls = case.trade().instrument.call_schedule
    if case.id.startswith("callable-called"):
        # The issuer takes a call far below the bond's worth: the bond is its flows paid up to the call, then the
        # strike and the coupon accrued to the call date, at the OAS.
        called, strike = CALLED
        running = coupons[(coupons.type == "FixedRateCoupon") & (coupons.accrual_start.astype(str) < called)
                          & (coupons.accrual_end.astype(str) > called)].iloc[0]
        accrued = running.amount * days(running.accrual_start, called) / days(running.accrual_start,
                                                                               running.accrual_end)
        by_hand = sum(at_oas(case, p, a, spread) for p, a in flows if p < called) + \
            at_oas(case, called, strike / 100 * 1e6 + accrued, spread)
        assert result.price == pytest.approx(by_hand, rel=GRID), (result.price, by_hand)
        return
    # The call takes value from the holder: the bond is worth less than its flows at the same spread, and no more
    # than what calling on the issuer's best single date of the window leaves the holder (that is one way to call;
    # the issuer's best way, choosing as rates move, takes at least as much), within the grid's error.
    window = calls[0]
    first, last = str(window.start_date), str(window.end_date)
    fixed = coupons[coupons.type == "FixedRateCoupon"]

    def called_on(date):
        accrued = sum(k.amount * days(k.accrual_start, date) / days(k.accrual_start, k.accrual_end)
                      for k in fixed.itertuples() if str(k.accrual_start) < date < str(k.accrual_end))
        return sum(at_oas(case, p, a, spread) for p, a in flows if p <= date) + \
            at_oas(case, date, window.strike / 100 * 1e6 + accrued, spread)
    best_single = min(called_on(str(d)) for d in M.Calendar("WeekendsOnly").business_day_list(first, last))
    assert 0.0 < scheduled - result.price < 0.05 * 1e6, (scheduled, result.price)
    assert result.price < best_single * (1 + GRID), (result.price, best_single, scheduled)


COUPONS = ("FixedRateCoupon", "FloatingRateCoupon")


@pytest.mark.parametrize("case, group", case_params("coupons", [c for c in CASES if c.cls in DISCOUNTED | {
    "SteppedCouponBond"}]))
def test_each_coupon_is_its_notional_times_its_rate_times_its_accrual_period(case, group):
    coupons = base(case.market).evaluate(case.trade(), ["Value", "Cashflows"]).coupons
    coupons = coupons[coupons.type.isin(COUPONS)]
    assert len(coupons)
    for k in coupons.itertuples():
        # The amount is the notional at the coupon's rate, or its fixing plus its spread, over its accrual period ...
        rate = k.rate if k.type == "FixedRateCoupon" else k.fixing + k.spread
        assert k.amount == pytest.approx(k.notional * rate * k.accrual_period, rel=1e-12), \
            (k.payment_date, k.type, k.amount, k.notional, rate, k.accrual_period)
        # ... which is the coupon's own day count over its accrual dates.
        assert k.accrual_period == getattr(M.DayCounter, str(k.day_counter)).year_fraction(
            str(k.accrual_start), str(k.accrual_end)), (k.payment_date, k.day_counter, k.accrual_period)


def fixing_day(index, start, lag):
    """The business day `lag` days of the index's calendar before a term coupon's start."""
    calendar = M.Calendar("TARGET") if index.startswith("EUR") else M.Calendar("UnitedStates(Sofr)")
    return str(calendar.advance(str(start), f"-{lag}D")) if lag else str(start)


def compounded(case, k):
    """An overnight coupon running over the reference date by hand: each past business day's stored fixing
    compounded over the days to the next, then the curve's growth to the coupon's end."""
    index = str(k.market_index)
    calendar = M.Calendar("TARGET") if index == "ESTR" else M.Calendar("UnitedStates(Sofr)")
    growth = 1.0
    day = str(k.accrual_start)
    while day < REF:
        following = str(calendar.advance(day, "1D"))
        growth *= 1 + cm.daily_fixing(index, day) * days(day, following) / 360
        day = following
    assert day == REF
    growth /= base(case.market).curve(index).discount_factor(str(k.accrual_end))
    return (growth - 1) / k.accrual_period


# Started trades whose coupons fixed on the stored days, each day's fixing unlike its neighbours', with the business
# days by which a term coupon fixes before its start: none for swaps and notes (they fix on their accrual start, as
# caplets do), the loan's own fixing lag.
STARTED = {"swap-estr-started": 0, "basis-started": 0, "swap-euribor-started": 0, "note-euribor-started": 0,
           "cross-currency-started": 0, "loan-floating-started": 2}


@pytest.mark.parametrize("case, group", case_params("fixings", [BY_ID[c] for c in STARTED if
                                                                BY_ID[c].cls in DISCOUNTED]))
def test_a_started_coupon_reads_the_fixings_of_its_own_days(case, group):
    coupons = base(case.market).evaluate(case.trade(), ["Value", "Cashflows"]).coupons
    started = coupons[(coupons.type == "FloatingRateCoupon") & (coupons.accrual_start.astype(str) < REF)
                      & (coupons.payment_date.astype(str) > REF)]
    assert len(started)
    for k in started.itertuples():
        index = str(k.market_index)
        if index in ("ESTR", "SOFR"):
            assert k.fixing == pytest.approx(compounded(case, k), rel=1e-12), k
        else:
            assert k.fixing == cm.daily_fixing(index, fixing_day(index, k.accrual_start, STARTED[case.id])), k


@pytest.mark.parametrize("market", sorted({c.market for c in CASES}))
def test_a_portfolio_is_the_sum_of_its_members(market):
    ctx = base(market)
    members = [c for c in CASES if c.market == market and c.cls != "RateFutures"]
    book = ctx.evaluate(M.Portfolio(market, [c.trade() for c in members]), ["Value", "Sensitivities"])
    each = [ctx.evaluate(c.trade(), ["Value", "Sensitivities"]) for c in members]
    total = {}
    for result in each:
        for label, v in rows(result).items():
            total[label] = total.get(label, 0.0) + v
    assert book.price == pytest.approx(sum(r.price for r in each), rel=1e-12)
    assert rows(book) == pytest.approx(total, rel=1e-12, abs=1e-12 * max(abs(v) for v in total.values()))


@pytest.mark.parametrize("case", [c for c in CASES if c.cls == "RateFutures"], ids=lambda c: c.id)
def test_a_portfolio_refuses_a_futures_quote(case):
    # A futures contract is valued as its price quote, which a portfolio cannot add to money.
    money = {"USD": "deposit-usd", "EUR2": "cap", "XCCY": "cds-xccy", "XCCYUSD": "cap-xccyusd"}[case.market]
    book = M.Portfolio("book", [BY_ID[money].trade(), case.trade()])
    with pytest.raises(M.MarivelValueError, match="pricing portfolio member 2 .*rate futures return quotes"):
        base(case.market).evaluate(book, ["Value"])


# ---- 5. snapshots and scenarios -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """Every market frozen into one archive, one instant each."""
    path = tmp_path_factory.mktemp("roads") / "archive.json"
    store, stamps = M.MarketSnapshotStore(), {}
    for i, name in enumerate(cm.MARKETS):
        stamps[name] = f"{REF}T17:{i:02d}:00Z"
        store.insert(M.MarketSnapshot.from_context(stamps[name], cm.MARKETS[name].context()))
    store.to_json(str(path))
    return path, stamps


def from_archive(archive, market):
    """A fresh context on the market read back from the archive, with what a snapshot does not carry."""
    path, stamps = archive
    with open(path) as f:
        store = M.MarketSnapshotStore.from_dict(json.load(f))
    m = cm.MARKETS[market]
    ctx = store.pricing_context(M.SnapshotSelector(stamps[market], "Exact"), m.fixings(), m.policy(), True)
    ctx.initialize()
    return ctx


def bits(result):
    return result.price.hex(), {label: v.hex() for label, v in rows(result).items()}


@pytest.mark.parametrize("case, group", case_params("snapshot"))
def test_a_snapshot_read_back_values_to_the_same_bits(case, group, archive):
    requests = ["Value", "Sensitivities"]
    assert bits(from_archive(archive, case.market).evaluate(case.trade(), requests)) == \
        bits(base(case.market).evaluate(case.trade(), requests))


CHILD = """
import json, sys
import catalogue_markets as cm, test_roads_agree as T
import marivel as M
path, stamps, market = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
ctx = T.from_archive((path, stamps), market)
print(json.dumps({c.id: T.bits(ctx.evaluate(c.trade(), ["Value", "Sensitivities"]))
                  for c in T.CASES if c.market == market}))
"""


@pytest.mark.skipif(not FULL, reason="full form only (MARIVEL_ROADS=full)")
@pytest.mark.parametrize("market", sorted(cm.MARKETS))
def test_a_snapshot_read_back_in_another_process_values_to_the_same_bits(market, archive):
    path, stamps = archive
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), json.dumps(stamps), market], check=True,
                         capture_output=True, text=True, cwd=here,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join([here, *sys.path])})
    there = json.loads(out.stdout)
    assert there and there == {c.id: list(bits(base(market).evaluate(c.trade(), ["Value", "Sensitivities"])))
                               for c in CASES if c.market == market}


def scenario_params():
    return [param("scenario", c, g) for c in CASES for g in groups_of(c.market) if g not in ("fx", "spot")]


def shocked(case, shocks, requests):
    """The trade revalued in a fresh context under a scenario of absolute shocks {label: amount}."""
    ctx = cm.MARKETS[case.market].context()
    with ctx, M.Scenario([M.Shock(label, amount, "Absolute") for label, amount in shocks.items()]):
        return ctx.evaluate(case.trade(), requests)


@pytest.mark.parametrize("case, group", scenario_params())
def test_a_scenario_is_the_value_plus_ad_times_the_shock(case, group):
    held = base(case.market).evaluate(case.trade(), ["Value", "Sensitivities"])
    ad = rows(held)
    labels = labels_of(case.market, group)
    read = [label for label in labels if ad.get(label, 0.0) != 0.0]
    if not read:
        # A scenario of quotes the value does not read leaves it where it was.
        assert shocked(case, {label: SHOCK * abs(level(case.market, label)) for label in labels},
                       ["Value"]).price == held.price
        return
    price_anchored = CONVENTIONS.get(("scenario", case.id, group)) == PRICE_ANCHOR
    anchor = spread_anchor(case)

    def residual(scale):
        shocks = {label: scale * SHOCK * abs(level(case.market, label)) for label in read}
        first = sum(ad[label] * amount for label, amount in shocks.items())
        if not price_anchored:
            return shocked(case, shocks, ["Value"]).price - held.price - first
        # The price holds the value; the solved spread moves to cancel the quotes' first order.
        moved = shocked(case, shocks, ["Value", "ZSpread"])
        assert moved.price == pytest.approx(held.price, rel=1e-13)
        return first + ad[anchor[2]] * (moved.z_spread - anchor[1])

    if CONVENTIONS.get(("scenario", case.id, group)) == SMILE_NODE:
        # A tenth of the shock keeps the key on its side of the node: there the residual is second order again.
        small, smaller = residual(0.1), residual(0.05)
        assert abs(small / smaller - 4.0) < 0.5, (small, smaller)
    whole, half = residual(1.0), residual(0.5)
    first = sum(abs(ad[label]) * SHOCK * abs(level(case.market, label)) for label in read)
    if CONVENTIONS.get(("scenario", case.id, group)) == SMILE_NODE:
        # Across the node the slope jumps: a first-order part, small beside the first order itself.
        assert abs(whole) < 5e-2 * first and abs(half) < 5e-2 * first, (whole, half, first)
        return
    if CONVENTIONS.get(("scenario", case.id, group)) == LATTICE:
        # Between the grid's nodes a call decision jumps: the value is smooth only within one piece, so the
        # residual of a larger shock keeps a small first-order part; it stays far below the first order (about
        # 1% where the first call date's decisions cross nodes).
        assert abs(whole) < 2e-2 * first and abs(half) < 2e-2 * first, (whole, half, first)
        return
    if abs(whole) <= 1e-9 * (first + abs(held.price)):
        assert abs(half) <= 1e-9 * (first + abs(held.price)), (whole, half)      # linear in these quotes
        return
    assert abs(whole / half - 4.0) < 0.5, (whole, half, first)


# ---- 6. a CSA in another currency ---------------------------------------------------------------------------

# Trades of one currency under a CSA in another, with that currency. The CSA discounts them on their currency's
# curve collateralised in its own: valued under a CSA in their own currency at that curve, they are worth the
# same, converted at spot. A futures contract is valued as its price quote, which no spot converts.
FOREIGN = {"cds-xccy": "USD", "equity-forward-xccy": "USD", "equity-call-xccy": "USD", "futures-sofr-xccy": "USD",
           **{c.id: "EUR" for c in CASES if c.market == "XCCYUSD"}}
# Currency pairs under a CSA in one of their currencies: each leg sits on its own currency's curve.
PAIRS = [c for c in CASES if c.cls in ("FxForward", "FxOption")]


@pytest.mark.parametrize("case", [BY_ID[c] for c in FOREIGN], ids=list(FOREIGN))
def test_a_trade_under_a_csa_in_another_currency_is_valued_on_its_collateral_curve(case):
    currency = FOREIGN[case.id]
    own = M.SingleCurveCSADiscountPolicy(currency, DISCOUNT[case.market][currency])
    direct = cm.MARKETS[case.market].context(csa_policy=own)
    with direct:
        at_home = direct.evaluate(case.trade()).price
    spot = 1.0 if case.cls == "RateFutures" else fx_to_base(case.market, currency)
    assert base(case.market).evaluate(case.trade()).price == pytest.approx(at_home * spot, rel=1e-12)


@pytest.mark.parametrize("case", PAIRS, ids=lambda c: c.id)
def test_a_currency_pair_under_a_csa_reads_each_leg_on_its_own_curve(case):
    # A forward is worth N (S P_base(T) - K P_quote(T)) in the quote currency; a call less a put at one strike
    # is the forward at that strike, at the expiry.
    t = case.trade()
    o = t.instrument
    ctx = base(case.market)
    b, q = str(o.base_currency), str(o.quote_currency)
    spot = next(rate for x, y, rate in cm.MARKETS[case.market].fx if (x, y) == (b, q))
    if case.cls == "FxForward":
        paid, strike, value = o.delivery_date, o.forward_price, ctx.evaluate(t).price
    else:
        other = M.FxOption(o.identifier, o.expiry_date, o.strike, "Put" if str(o.option_type) == "Call" else "Call",
                           b, q)
        sign = 1.0 if str(o.option_type) == "Call" else -1.0
        paid, strike = o.expiry_date, o.strike
        value = sign * (ctx.evaluate(t).price - ctx.evaluate(trade(other, "LongReceive", notional=t.notional)).price)
    df = {c: ctx.curve(DISCOUNT[case.market][c]).discount_factor(paid) for c in (b, q)}
    by_hand = t.notional * (spot * df[b] - strike * df[q]) * fx_to_base(case.market, q)
    assert value == pytest.approx(by_hand, rel=1e-12)
