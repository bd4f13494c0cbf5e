"""Refusals whose advice is followed: each row gives the mistaken call, the class of its refusal and what the text
names; the row's mend then does what the text says, and the result is valued against a figure of its own (a hand
computation from the market's pillars, dates counted by hand, or the same product stated another way)."""
import datetime
import math
import pydoc
import re

import pytest

import marivel as M
import fx_credit_market as fx
import readme_market as mk

REF = mk.REFERENCE_DATE  # 2025-01-29, a Wednesday, in both markets
FWD = dict(delivery_date="2026-01-29", base_currency="EUR", quote_currency="USD")  # the 1Y pillar of both curves
SWAP = dict(identifier="S5", notional=1_000_000.0, fixed_rate=0.0273, currency="EUR", market_index="EURIBOR6m")
BOND = dict(identifier="B5", notional=1_000_000.0, rate=0.03, currency="EUR")

# A EURIBOR 3M curve of discount factors on one continuous rate: its forwards are known by hand.
RATE_3M = 0.025
DF_3M = {t: math.exp(-RATE_3M * (datetime.date(2025 + int(t[:-1]), 1, 29) - datetime.date(2025, 1, 29)).days / 360)
         for t in ("1Y", "2Y", "5Y", "10Y")}


def loan_context():
    ids = {f"DiscountFactor_EUR_EURIBOR3M_{t}": df for t, df in DF_3M.items()}
    quotes = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [
        {"identifier": k, "mid": v} for k, v in {**mk.ESTR_QUOTES, **ids}.items()]})
    return M.PricingContext(quotes, [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
                                     M.CurveConfiguration("EURIBOR3m", list(ids))],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def euribor3m_loan(**terms):
    return M.Loan("L1", REF, "2030-01-29", 1_000_000.0, [M.FloatingRateCoupon("EURIBOR3m", 0.01)], "EUR",
                  payment_frequency="Semiannual", repayment=M.LoanRepaymentStructure.bullet(), **terms)


class Thing:
    """A product written in Python, valued by its own pricer."""
    unit = 42.0


class ThingPricer:
    """Values a bare Thing at its unit and a Trade over one at side x notional (1 when unset) x unit."""
    def __init__(self):
        self.seen = []

    def evaluate(self, trade, requests, context):
        self.seen.append(type(trade).__name__)
        if isinstance(trade, M.Trade):
            sign = -1.0 if trade.side is M.Side.PayShort else 1.0
            value = sign * (1.0 if trade.notional is None else trade.notional) * trade.instrument.unit
        else:
            value = trade.unit
        return M.EvaluationResults(REF, "thing", price=value)


# ---- the valuations the mends lead to -----------------------------------------------------------------------

def fx_value(forward, **trade):
    ctx = fx.context()
    with ctx:
        return ctx.evaluate(M.Trade(forward, trade_date=REF, **trade)).price


def fx_by_hand(k, notional=1.0):
    # N (F - K) DF_usd with F = S DF_eur / DF_usd, both curves read at their 1Y pillar
    return notional * (fx.EURUSD * fx.EUR_DF[0] - k * fx.SOFR_DF[0])


def resolved(maker):
    ctx = mk.context()
    with ctx:
        return maker.build_using(ctx)


def swap_value(instrument):
    ctx = mk.context()
    with ctx:
        return ctx.evaluate(M.Trade(instrument, trade_date=REF)).price


def check_fx(forward_price):
    got = fx_value(M.FxForward("FWD", **FWD, forward_price=forward_price), notional=1_000_000.0)
    assert math.isclose(got, fx_by_hand(forward_price, 1_000_000.0), rel_tol=1e-12, abs_tol=1e-7)


def check_swap_from_tenors():
    ctx = mk.context()
    with ctx:
        built = M.MakeSwap(**SWAP, start_tenor="2D", tenor="5Y").build_using(ctx)
        fair = ctx.evaluate(M.Trade(built, trade_date=REF), ["FairRate(0)"]).fair_rate
        at_fair = M.MakeSwap(**{**SWAP, "fixed_rate": fair}, start_tenor="2D", tenor="5Y").build_using(ctx)
        par = ctx.evaluate(M.Trade(at_fair, trade_date=REF)).price
    # two TARGET business days after Wednesday 2025-01-29, then five years to a Thursday
    assert (built.start_date, built.maturity_date) == (M.Date(2025, 1, 31), M.Date(2030, 1, 31))
    explicit = M.Swap("S5", "2025-01-31", "2030-01-31", 1_000_000.0, 0.0273, "EUR", "EURIBOR6m")
    assert swap_value(built) == swap_value(explicit)
    assert abs(par) < 1e-6  # at its own fair rate the swap is worth nothing


def check_bond_from_tenors():
    ctx = mk.context()
    anchor = M.BondPricingAnchor.z_spread(0.004)
    with ctx:
        built = M.MakeFixedRateBond(**BOND, start_tenor="0D", tenor="5Y").build_using(ctx)
        got = ctx.evaluate(M.Trade(built, trade_date=REF, pricing_anchor=anchor)).price
        explicit = M.FixedRateBond("B5", REF, "2030-01-29", 1_000_000.0, 0.03, "EUR")
        same = ctx.evaluate(M.Trade(explicit, trade_date=REF, pricing_anchor=anchor)).price
    # no calendar: "0D" is the reference date itself, five years on the same day
    assert (built.start_date, built.maturity_date) == (M.Date(2025, 1, 29), M.Date(2030, 1, 29))
    assert got == same and math.isfinite(got)


def check_trade_from_tenor():
    ctx = mk.context()
    with ctx:
        made = M.MakeTrade(instrument=mk.swap(), trade_tenor="0D").build_using(ctx)
        assert made.trade_date == M.Date(2025, 1, 29)
        assert ctx.evaluate(made).price == ctx.evaluate(M.Trade(mk.swap(), trade_date=REF)).price


def check_swap_built_without_steering(key):
    terms = dict(SWAP, start_date="2025-01-31", maturity_date="2030-01-31")
    built = M.MakeSwap(**terms).build()
    explicit = M.Swap("S5", "2025-01-31", "2030-01-31", 1_000_000.0, 0.0273, "EUR", "EURIBOR6m")
    assert built.to_dict() == explicit.to_dict() and swap_value(built) == swap_value(explicit)
    # build_using reads the key: an unknown calendar or convention is refused there, not dropped
    ctx = mk.context()
    with ctx:
        with pytest.raises(M.MarivelError, match="Nonsense"):
            M.MakeSwap(**terms, **{key: "Nonsense"}).build_using(ctx)


def check_loan_fixing_each_payment():
    loan = euribor3m_loan(fixing_frequency="Semiannual")
    # one fixing at the start of each six-month period
    assert list(loan.coupon_fixing_requests().fixing_date)[:3] == ["2025-01-29", "2025-07-29", "2026-01-29"]
    ctx = loan_context()
    with ctx:
        result = ctx.evaluate(M.Trade(loan, trade_date=REF), ["Value", "Cashflows"])
    first = result.coupons[result.coupons.type == "FloatingRateCoupon"].iloc[0]
    # EURIBOR 3M from 2025-01-29 over its 90 days to 2025-04-29 on the flat curve, plus the 1% margin, paid on
    # the 181 days of the first half-year (Actual/360)
    fixing = (math.exp(RATE_3M * 90 / 360) - 1) / (90 / 360)
    assert math.isclose(first.fixing, fixing, rel_tol=1e-12)
    assert math.isclose(first.amount, 1_000_000.0 * (fixing + 0.01) * 181 / 360, rel_tol=1e-12)
    assert math.isfinite(result.price)


def check_unwrapped_trade():
    inner = M.Trade(mk.swap(), trade_date=REF)
    assert swap_value(M.Trade(inner.instrument, trade_date=REF).instrument) == swap_value(mk.swap())


def check_product_made_from_its_class():
    made = M.Swap(**mk.swap().to_dict())
    assert type(made) is M.Swap and swap_value(made) == swap_value(mk.swap())


def check_joint_calendar_of_calendars():
    target, london = M.Calendar("TARGET"), M.Calendar("UnitedKingdom(Settlement)")
    joint = M.Calendar.JointCalendar([target, london])
    # Open where both are: 1 May is a TARGET holiday, 5 May 2025 an English one, 6 May neither.
    for day in ("2025-05-01", "2025-05-05", "2025-05-06"):
        assert joint.is_business_day(day) == (target.is_business_day(day) and london.is_business_day(day)), day
    assert [joint.is_business_day(d) for d in ("2025-05-01", "2025-05-05", "2025-05-06")] == [False, False, True]


def check_registered_class_in_a_trade():
    ctx = mk.context()
    pricer = ThingPricer()
    ctx.register_pricer(Thing, pricer)
    with ctx:
        bare = ctx.evaluate(Thing()).price
        held = ctx.evaluate(M.Trade(Thing(), trade_date=REF)).price
        sized = ctx.evaluate(M.Trade(Thing(), trade_date=REF, notional=3.0, side="PayShort")).price
        book = ctx.evaluate(M.Portfolio("BOOK", [M.Trade(Thing(), trade_date=REF, notional=2.0),
                                                 M.Trade(Thing(), trade_date=REF, side="PayShort"),
                                                 M.Trade(mk.swap(), trade_date=REF)])).price
        swap_alone = ctx.evaluate(M.Trade(mk.swap(), trade_date=REF)).price
    assert bare == held == 42.0 and sized == -126.0
    assert math.isclose(book, 84.0 - 42.0 + swap_alone, rel_tol=1e-15)  # the built-in swap keeps its own road
    assert pricer.seen == ["Thing", "Trade", "Trade", "Trade", "Trade"]  # the pricer is handed the position
    evaluator = M.Evaluator()
    evaluator.register(Thing, pricer)
    with ctx:
        position = M.Trade(Thing(), trade_date=REF, notional=5.0)
        assert evaluator.pricer_for(position) is pricer and evaluator.evaluate(position, ctx).price == 210.0


def check_joint_calendar_written_out():
    # The call the refusal writes, run as written.
    joint = M.Calendar.JointCalendar([M.Calendar('TARGET'), M.Calendar('UnitedKingdom(Settlement)')])
    target, london = M.Calendar("TARGET"), M.Calendar("UnitedKingdom(Settlement)")
    for day in ("2025-05-01", "2025-05-05", "2025-05-06", "2025-12-26"):
        assert joint.is_business_day(day) == (target.is_business_day(day) and london.is_business_day(day)), day


def check_joint_calendar_of_known_names():
    with pytest.raises(M.MarivelTypeError) as info:
        M.Calendar.JointCalendar(["Nowhere", "TARGET"])
    listed = re.search(r"a calendar name is one of (.+), such as Calendar\('TARGET'\)", str(info.value)).group(1)
    names = listed.split(", ")
    assert "TARGET" in names and "Nowhere" not in names and len(names) > 10
    for name in names:  # each name the refusal offers makes a Calendar
        assert type(M.Calendar(name)) is M.Calendar
    joint = M.Calendar.JointCalendar([M.Calendar("TARGET"), M.Calendar(names[0])])
    assert all(joint.is_business_day(d) == (M.Calendar("TARGET").is_business_day(d)
                                            and M.Calendar(names[0]).is_business_day(d))
               for d in ("2025-01-01", "2025-05-01", "2025-07-04", "2025-12-26"))


def bond_by_hand(z_spread):
    """mk.bond() at a continuous Z-spread over ESTR, on the curve's Actual360: its flows after the reference date,
    discounted."""
    ctx = mk.context()
    with ctx:
        rows = ctx.evaluate(M.Trade(mk.bond(), trade_date=REF, pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
                            ["Value", "Cashflows"]).coupons
        estr = ctx.curve("ESTR")
        ref = datetime.date.fromisoformat(REF)
        return sum(amount * estr.discount_factor(str(paid))
                   * math.exp(-z_spread * (datetime.date.fromisoformat(str(paid)) - ref).days / 360)
                   for amount, paid, kind in zip(rows.amount, rows.payment_date, rows.type)
                   if kind != "Disbursement" and str(paid) > REF)


def bond_value(**trade):
    ctx = mk.context()
    with ctx:
        return ctx.evaluate(M.Trade(mk.bond(), trade_date=REF, **trade)).price


def check_bond_anchored(anchor, z_spread):
    assert math.isclose(bond_value(pricing_anchor=anchor), bond_by_hand(z_spread), rel_tol=1e-12)


def check_bond_at_dirty_price(anchor, dirty_price):
    """A bond anchored to its price is worth that price: the dirty one on its notional of 1e6 per 100."""
    assert math.isclose(bond_value(pricing_anchor=anchor), 1e6 * dirty_price / 100, rel_tol=1e-12)


# mk.bond()'s coupon accrued on the reference date: 3% on 1e6 from 2024-06-15, ActualActual (ISDA) days of each year.
BOND_ACCRUED = 1e6 * 0.03 * (200 / 366 + 28 / 365)


def check_bond_settled_on_the_reference_date():
    anchor = M.BondPricingAnchor.z_spread(0.004)
    on_reference = bond_value(pricing_anchor=anchor, settlement_date=REF)
    assert on_reference == bond_value(pricing_anchor=anchor)  # left out, it settles on the reference date
    assert math.isclose(on_reference, bond_by_hand(0.004), rel_tol=1e-12)


def read_curve_on(day):
    ctx = mk.context()
    with ctx:
        return ctx.curve("ESTR").discount_factor(day)


def check_curve_read_from_its_reference_date():
    ctx = mk.context()
    with ctx:
        estr = ctx.curve("ESTR")
        assert estr.discount_factor(REF) == 1.0
        assert 0.99 < estr.discount_factor("2025-01-30") < 1.0


def estr_swap_value(context):
    with context:
        return context.evaluate(M.Trade(M.Swap("E5", "2025-01-31", "2030-01-31", 1e6, 0.025, "EUR", "ESTR"),
                                        trade_date=REF)).price


def default_csa_context(**kwargs):
    return M.PricingContext(mk.quote_store(), [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES))], **kwargs)


def check_default_csa_replaced():
    with pytest.raises(M.MarivelError) as info:
        default_csa_context().initialize()
    currency, index = re.search(r'csa_policy=SingleCurveCSADiscountPolicy\("(\w+)", "(\w+)"\)',
                                str(info.value)).groups()
    followed = default_csa_context(csa_policy=M.SingleCurveCSADiscountPolicy(currency, index))
    followed.initialize()
    # The EUR swap collateralised in EUR at ESTR, as a context stating that CSA itself values it, to the bit.
    assert (currency, index) == ("EUR", "ESTR")
    assert estr_swap_value(followed) == estr_swap_value(mk.context())


def check_evaluate_takes_a_trade_or_a_portfolio():
    ctx = mk.context()
    with ctx:
        one = ctx.evaluate(M.Trade(mk.swap(), trade_date=REF)).price
        book = ctx.evaluate(M.Portfolio("BOOK", [M.Trade(mk.swap(), trade_date=REF),
                                                 M.Trade(mk.swap(), trade_date=REF, side="PayShort")])).price
    assert math.isfinite(one) and one != 0.0 and abs(book) <= 1e-9 * abs(one)  # a position and its opposite


def check_trade_dated():
    ctx = mk.context()
    with ctx:
        made = ctx.evaluate(M.MakeTrade(instrument=mk.swap(), trade_date=REF).build()).price
        assert ctx.evaluate(M.Trade(mk.swap(), trade_date=REF)).price == made and math.isfinite(made)


def evaluated(thing):
    ctx = mk.context()
    with ctx:
        return ctx.evaluate(thing)


# (label, mistaken call, class, texts the refusal names, the mend done and valued)
CASES = [
    ("FX forward with neither price nor points",
     lambda: fx_value(M.FxForward("FWD", **FWD)), M.MarivelValueError,
     ["trade FWD", "forward_price=1.09", "forward points alone fix no contracted rate",
      "Either forward price or forward points"],
     lambda: check_fx(1.09)),
    ("FX forward by points alone",
     lambda: fx_value(M.FxForward("FWD", **FWD, forward_points=0.0125)), M.MarivelValueError,
     ["trade FWD", "forward points alone", "give forward_price, the outright rate"],
     lambda: check_fx(1.1 + 0.0125)),
    ("MakeSwap with a tenor and no start",
     lambda: resolved(M.MakeSwap(**SWAP, tenor="5Y")), M.MarivelValueError,
     ["MakeSwap was given neither start_date nor start_tenor", "reference date 2025-01-29", '"2D" two days on',
      "Value not set error: start_date"],
     check_swap_from_tenors),
    ("MakeFixedRateBond with a tenor and no start",
     lambda: resolved(M.MakeFixedRateBond(**BOND, tenor="5Y")), M.MarivelValueError,
     ["MakeFixedRateBond was given neither start_date nor start_tenor", 'start_tenor="0D" for that day',
      "Value not set error: start_date"],
     check_bond_from_tenors),
    ("MakeSwap with a start and no maturity",
     lambda: resolved(M.MakeSwap(**SWAP, start_tenor="2D")), M.MarivelValueError,
     ["neither maturity_date nor tenor", 'tenor counted from its start_date, such as tenor="5Y"',
      "Value not set error: maturity_date"],
     check_swap_from_tenors),
    ("MakeTrade without a date",
     lambda: resolved(M.MakeTrade(instrument=mk.swap())), M.MarivelValueError,
     ["neither trade_date nor trade_tenor", 'trade_tenor="0D"', "Value not set error: trade_date"],
     check_trade_from_tenor),
    ("MakeSwap.build with a calendar",
     lambda: M.MakeSwap(**SWAP, start_date="2025-01-31", maturity_date="2030-01-31", calendar="Nonsense").build(),
     M.MarivelTypeError,
     ["MakeSwap was given calendar='Nonsense', which build() does not read", "build_using(context)",
      "Swap takes no such input; leave it out for build()"],
     lambda: check_swap_built_without_steering("calendar")),
    ("MakeSwap.build with a convention",
     lambda: M.MakeSwap(**SWAP, start_date="2025-01-31", maturity_date="2030-01-31",
                        business_day_convention="Nonsense").build(),
     M.MarivelTypeError,
     ["given business_day_convention='Nonsense', which build() does not read", "leave it out for build()"],
     lambda: check_swap_built_without_steering("business_day_convention")),
    ("Loan on EURIBOR 3M paid semiannually",
     lambda: euribor3m_loan(), M.MarivelValueError,
     ["Loan L1", "EURIBOR3m coupons fix Quarterly (the index's own frequency)", "the fixing on 2025-04-29",
      'fixing_frequency="Semiannual"', "Loan resets must align with payment accrual boundaries"],
     check_loan_fixing_each_payment),
    ("Trade of a Trade",
     lambda: M.Trade(M.Trade(mk.swap(), trade_date=REF), trade_date=REF), M.MarivelTypeError,
     ["expected an instrument, not another Trade", "Trade(other.instrument, ...)", "got Trade"],
     check_unwrapped_trade),
    ("Trade of None",
     lambda: M.Trade(None, trade_date=REF), M.MarivelTypeError,
     ["context.register_pricer(cls, pricer)", "got NoneType"],
     check_registered_class_in_a_trade),
    ("Trade of a product's class",
     lambda: M.Trade(M.Swap, trade_date=REF), M.MarivelTypeError,
     ["expected an instrument, not a class", "such as Trade(Swap(...), trade_date=...)", "got the class Swap"],
     check_product_made_from_its_class),
    ("Trade of a Python class",
     lambda: M.Trade(Thing, trade_date=REF), M.MarivelTypeError,
     ["expected an instrument, not a class", "such as Trade(Thing(...), trade_date=...)", "got the class Thing"],
     check_registered_class_in_a_trade),
    ("JointCalendar of calendar names",
     lambda: M.Calendar.JointCalendar(["TARGET", "UnitedKingdom(Settlement)"]), M.MarivelTypeError,
     ["must hold Calendar objects, not str", "a calendar name reads as a Calendar with Calendar('TARGET')",
      "such as Calendar.JointCalendar([Calendar('TARGET'), Calendar('UnitedKingdom(Settlement)')])"],
     check_joint_calendar_of_calendars),
    ("JointCalendar of a name and a Calendar",
     lambda: M.Calendar.JointCalendar(["TARGET", M.Calendar("UnitedKingdom(Settlement)")]), M.MarivelTypeError,
     ["must hold Calendar objects, not str", "a calendar name reads as a Calendar with Calendar('TARGET')",
      "such as Calendar.JointCalendar([Calendar('TARGET'), Calendar('UnitedKingdom(Settlement)')])"],
     check_joint_calendar_written_out),
    ("JointCalendar of an unknown name",
     lambda: M.Calendar.JointCalendar(["Nowhere", "TARGET"]), M.MarivelTypeError,
     ["must hold Calendar objects, not str", "'Nowhere' is no calendar name, so Calendar('Nowhere') is refused too",
      "such as Calendar('TARGET')"],
     check_joint_calendar_of_known_names),
    ("JointCalendar of a known name beside an unknown one",
     lambda: M.Calendar.JointCalendar(["TARGET", "Nowhere"]), M.MarivelTypeError,
     ["a calendar name reads as a Calendar with Calendar('TARGET')", "'Nowhere' is no calendar name"],
     check_joint_calendar_of_known_names),
    ("bond anchored by a bare number",
     lambda: M.Trade(mk.bond(), trade_date=REF, pricing_anchor=0.004), M.MarivelValueError,
     ["trade BOND7Y", "pricing anchor 0.004 is a number alone", "BondPricingAnchor.z_spread(0.004)",
      "BondPricingAnchor.clean_price(0.004)", "invalid bond pricing anchor"],
     lambda: check_bond_anchored(M.BondPricingAnchor.z_spread(0.004), 0.004)),
    ("bond anchored by a kind's name",
     lambda: M.Trade(mk.bond(), trade_date=REF, pricing_anchor="ZSpread"), M.MarivelValueError,
     ["trade BOND7Y", "pricing anchor 'ZSpread' names a kind of anchor without its figure",
      "BondPricingAnchor.z_spread(0.004)", '{"ZSpread": 0.004}', "invalid bond pricing anchor"],
     lambda: check_bond_anchored({"ZSpread": 0.004}, 0.004)),
    # A price's kind is shown with a price, a spread's with a spread.
    ("bond anchored by a price kind's name",
     lambda: M.Trade(mk.bond(), trade_date=REF, pricing_anchor="DirtyPrice"), M.MarivelValueError,
     ["trade BOND7Y", "pricing anchor 'DirtyPrice' names a kind of anchor without its figure",
      "BondPricingAnchor.dirty_price(99.5)", '{"DirtyPrice": 99.5}', "invalid bond pricing anchor"],
     lambda: check_bond_at_dirty_price({"DirtyPrice": 99.5}, 99.5)),
    # A bool is no figure of any anchor, though Python counts it among the integers.
    ("bond anchored by True",
     lambda: M.Trade(mk.bond(), trade_date=REF, pricing_anchor=True), M.MarivelValueError,
     ["trade BOND7Y", "BondPricingAnchor.clean_price(99.5)", "invalid bond pricing anchor"],
     lambda: check_bond_at_dirty_price(M.BondPricingAnchor.clean_price(99.5), 99.5 + BOND_ACCRUED / 1e4)),
    ("bond settled before the reference date",
     lambda: bond_value(pricing_anchor=M.BondPricingAnchor.z_spread(0.004), settlement_date="2025-01-27"),
     M.MarivelValueError,
     ["settlement_date 2025-01-27 is before the reference date 2025-01-29",
      "give a settlement_date on or after 2025-01-29, or leave it out",
      "Bond settlement date cannot precede the evaluation date"],
     check_bond_settled_on_the_reference_date),
    ("curve read before its reference date",
     lambda: read_curve_on("2025-01-28"), M.MarivelValueError,
     ["2025-01-28 is before the curve's reference date 2025-01-29", "give a date on or after 2025-01-29",
      "Date needs to be greater than reference date"],
     check_curve_read_from_its_reference_date),
    ("EUR curves under the default CSA, initialize",
     lambda: default_csa_context().initialize(), M.MarivelError,
     ["no csa_policy was given, so the context's CSA is the default, USD at SOFR",
      'a book collateralised in EUR needs csa_policy=SingleCurveCSADiscountPolicy("EUR", "ESTR")',
      "Curve ESTR requires COLL:EUR/USD for discounting"],
     check_default_csa_replaced),
    ("Trade on the null date",
     lambda: M.Trade(mk.swap(), trade_date=M.Date(-262143, 1, 1)), M.MarivelValueError,
     ["trade SWAP10Y", "trade_date is -262143-01-01, the null date, which stands for no date: give the date itself",
      "trade_date must not be empty"],
     check_trade_dated),
    ("evaluate of None",
     lambda: evaluated(None), M.MarivelTypeError,
     ["evaluate takes a Trade, a Portfolio, or a product to wrap in a Trade", "got NoneType"],
     check_evaluate_takes_a_trade_or_a_portfolio),
    ("evaluate of a number",
     lambda: evaluated(3), M.MarivelTypeError,
     ["evaluate takes a Trade, a Portfolio, or a product to wrap in a Trade", "got int"],
     check_evaluate_takes_a_trade_or_a_portfolio),
    ("evaluate of a product's dict form",
     lambda: evaluated(mk.swap().to_dict()), M.MarivelTypeError,
     ["evaluate takes a Trade, a Portfolio, or a product to wrap in a Trade", "got dict"],
     check_evaluate_takes_a_trade_or_a_portfolio),
    ("Trade of a Python class with no pricer",
     lambda: swap_value(Thing()),
     M.MarivelValueError,
     ["no native pricer for instrument type 'Thing'; call context.register_pricer(TradeType, pricer)"],
     check_registered_class_in_a_trade),
]


# A class passed where a value is wanted: each refusal names the class given, never its metatype.
CLASS_GIVEN = [
    ("a date", lambda: M.Swap("S", M.Date, "2030-01-31", 1e6, 0.03, "EUR", "ESTR"), "got the class Date"),
    ("an amount", lambda: M.Swap("S", "2025-01-31", "2030-01-31", M.Swap, 0.03, "EUR", "ESTR"), "got the class Swap"),
    ("a schedule's calendar", lambda: M.Schedule("2025-01-31", "2030-01-31", tenor="3M", calendar=M.Calendar),
     "must be a Calendar or None, not the class Calendar"),
    ("a schedule's tenor", lambda: M.Schedule("2025-01-31", "2030-01-31", tenor=M.Period), "got the class Period"),
    ("a joint calendar's member", lambda: M.Calendar.JointCalendar([M.Calendar]),
     "must hold Calendar objects, not the class Calendar"),
    ("a joint calendar's members", lambda: M.Calendar.JointCalendar(M.Calendar),
     "must be a sequence of Calendar objects, not the class Calendar"),
    ("a year", lambda: M.Date(M.Date), "got the class Date"),
    ("a text", lambda: M.Date.parse(M.Date), "got the class Date"),
    ("a date to adjust", lambda: M.Calendar.TARGET.adjust(M.Date), "got the class Date"),
    ("a portfolio's trades", lambda: M.Portfolio([M.Trade]), "a list of 1 class Trade"),
    ("a netting set's trades", lambda: M.NettingSet("N", [M.Trade]), "a list of 1 class Trade"),
    ("a coupon", lambda: M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon], "EUR"),
     "got the class FixedRateCoupon"),
    ("a context's quotes", lambda: M.PricingContext(M.QuoteStore, []), "got the class QuoteStore"),
    ("a dict form", lambda: M.QuoteStore.from_dict(M.QuoteStore), "the class QuoteStore is not an instance of"),
    ("a request", lambda: requested(M.Swap), "got the class Swap"),
]


def requested(request):
    ctx = mk.context()
    with ctx:
        return ctx.evaluate(M.Trade(mk.swap(), trade_date=REF), [request])


@pytest.mark.parametrize("call, named", [r[1:] for r in CLASS_GIVEN], ids=[r[0] for r in CLASS_GIVEN])
def test_a_class_given_for_a_value_is_named_as_that_class(call, named):
    with pytest.raises(M.MarivelError) as info:
        call()
    text = str(info.value)
    assert named in text and "nb_" not in text, text


def refused_then_mended(call, cls, named, mend):
    """The call is refused with `cls`, its text naming each of `named`; then `mend` does what it says and values."""
    with pytest.raises(M.MarivelError) as info:
        call()
    assert type(info.value) is cls, (type(info.value), str(info.value))
    text = str(info.value)
    for part in named:
        assert part in text, (part, text)
    mend()


@pytest.mark.parametrize("label, call, cls, named, mend", CASES, ids=[c[0] for c in CASES])
def test_the_refusal_names_its_mend_and_the_mend_values(label, call, cls, named, mend):
    refused_then_mended(call, cls, named, mend)


def test_help_shows_what_is_required_rather_than_a_marker_object():
    text = pydoc.render_doc(M.FloatingRateNote, renderer=pydoc.plaintext)
    assert "object at 0x" not in text
    assert "spread: object | None = <required>" in text and "payment_frequency: object | None = None" in text
    # leaving the spread out is still told as such
    with pytest.raises(M.MarivelTypeError, match="was called without spread"):
        M.FloatingRateNote("N", "2025-01-31", "2030-01-31", 1e6, currency="EUR", forward_index="EURIBOR6m")
