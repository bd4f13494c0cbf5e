"""The null date, 1 January -262143: an ordinary Date that is made, printed, parsed and moved like any other, and
refused only by the operations that need a real date, each with its own message innermost."""
import datetime
import math
import types

import pytest

import marivel as M
import catalogue_markets as cm
import product_market as pm
import readme_market as mk

NULL = "-262143-01-01"
NEXT = "-262143-01-02"
EMPTY_ANCHOR = "Invalid value error: Cannot advance an empty date; supply a valid anchor date"
OUTSIDE = "Invalid value error: Date advancement is outside the supported date range"
CALENDAR_RANGE = "Invalid value error: calendar dates must be in 1..9999"


def null():
    return M.Date(-262143, 1, 1)


# ---- an ordinary date ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("label, made", [
    ("numbers", lambda: M.Date(-262143, 1, 1)),
    ("its text", lambda: M.Date.parse(NULL)),
    ("another format", lambda: M.Date.parse("01/01/-262143", "%d/%m/%Y")),
    ("a day back", lambda: M.Date(-262143, 1, 2) - 1),
    ("a month back", lambda: M.Date(-262143, 2, 1) - "1M"),
    ("a period back", lambda: M.Date(-262143, 2, 1).add_period("-1M")),
    ("a date-time's date", lambda: M.DateTime(-262143, 1, 1, 12).date),
    ("a date-time from it", lambda: M.DateTime.from_date(NULL, 23, 59, 59).date),
])
def test_the_null_date_is_made_printed_and_read_back(label, made):
    d = made()
    assert (d.year, d.month, d.day) == (-262143, 1, 1)
    assert str(d) == NULL and repr(d) == f"Date('{NULL}')"
    assert M.Date.parse(str(d)) == d and hash(M.Date.parse(str(d))) == hash(d)
    assert d < M.Date.parse(NEXT) and M.Date.parse(NEXT) - d == 1 and str(d + 1) == NEXT


def test_every_date_form_reads_it_where_a_date_is_taken():
    # Day counts from it: one day to the next, whichever form carries it.
    as_object = types.SimpleNamespace(year=-262143, month=1, day=1)
    for given in (null(), NULL, as_object):
        assert M.DayCounter.Actual365.day_count(given, NEXT) == 1
    # A product keeps it as given, and its dict form reads back to it.
    swap = M.Swap("S", NULL, "2030-01-31", 1e6, 0.03, "EUR", "ESTR")
    assert swap.start_date == null()
    assert M.Swap.from_dict(swap.to_dict()).to_dict()["start_date"] == NULL
    fixings = M.FixingStore()
    fixings.add("ESTR", NULL, 0.0123)
    assert fixings.fixing("ESTR", null()) == 0.0123
    assert list(fixings.to_dataframe("ESTR")["date"]) == [NULL]


# ---- the operations that refuse it -----------------------------------------------------------------------------

def quotes_context(reference_date=mk.REFERENCE_DATE, renamed=None):
    quotes = dict(mk.ESTR_QUOTES)
    if renamed:
        quotes[renamed] = quotes.pop("OIS_EUR_ESTR_1Y")
    store = M.QuoteStore.from_dict({"reference_date": reference_date,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    return M.PricingContext(store, [M.CurveConfiguration("ESTR", list(quotes))],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def ois_with_field(position, text):
    """The 1Y ESTR quote with optional field `position` (1-based) set to `text`."""
    return "OIS_EUR_ESTR_1Y" + "_" * position + text


def bond_trade(bond):
    return M.Trade(bond, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.z_spread(0.0))


# (operation, call, the message the operation ends with)
ROWS = [
    ("Date.advance by zero", lambda: null().advance(0, "Days"), EMPTY_ANCHOR),
    ("Date.advance by months", lambda: null().advance(1, M.TimeUnit.Months), EMPTY_ANCHOR),
    ("Date.advance onto it", lambda: M.Date.parse(NEXT).advance(-1, "Days"), OUTSIDE),
    ("Calendar.advance by days", lambda: M.Calendar.TARGET.advance(NULL, "1D"), EMPTY_ANCHOR),
    ("Calendar.advance by months", lambda: M.Calendar.TARGET.advance(null(), "1M", "ModifiedFollowing"),
     EMPTY_ANCHOR),
    ("Calendar.adjust", lambda: M.Calendar.TARGET.adjust(NULL),
     "cannot adjust -262143-01-01, the null date, which stands for no date: give the date to adjust"),
    ("Calendar.end_of_month", lambda: M.Calendar.TARGET.end_of_month(NULL), CALENDAR_RANGE),
    ("Calendar.is_end_of_month", lambda: M.Calendar.TARGET.is_end_of_month(NULL), CALENDAR_RANGE),
    ("Calendar.with_added_holiday", lambda: M.Calendar.TARGET.with_added_holiday(NULL), CALENDAR_RANGE),
    ("Calendar.with_removed_holiday", lambda: M.Calendar.TARGET.with_removed_holiday(NULL), CALENDAR_RANGE),
    ("Schedule's effective date", lambda: M.Schedule(NULL, "2025-01-15"), CALENDAR_RANGE),
    ("Schedule's stub date", lambda: M.Schedule("2024-01-15", "2025-01-15", tenor="3M", first_date=NULL),
     CALENDAR_RANGE),
    ("IMM.date", lambda: M.IMM.date("H5", NULL), "reference_date must be nonempty and have a year in 1..9989"),
    ("IMM.next_date_with_code", lambda: M.IMM.next_date_with_code("H5", NULL),
     "reference_date must be nonempty and have a year in 1..9989"),
    ("IMM.next_code_with_code", lambda: M.IMM.next_code_with_code("H5", NULL),
     "reference_date must be nonempty and have a year in 1..9989"),
    ("IMM.next_date", lambda: M.IMM.next_date(NULL), "reference_date must be nonempty and have a year in 1..9998"),
    ("IMM.next_code", lambda: M.IMM.next_code(NULL), "reference_date must be nonempty and have a year in 1..9998"),
    ("IMM.code", lambda: M.IMM.code(NULL), "expected an IMM date with year in 1..9999"),
    ("MakeSwap.build", lambda: M.MakeSwap(identifier="S", start_date=NULL, maturity_date="2030-01-31", notional=1e6,
                                          fixed_rate=0.03, currency="EUR", market_index="ESTR").build(),
     "start_date must not be empty"),
    ("MakeTrade.build", lambda: M.MakeTrade(instrument=mk.swap(), trade_date=NULL).build(),
     "trade_date must not be empty"),
    ("Trade", lambda: M.Trade(mk.swap(), trade_date=NULL), "trade_date must not be empty"),
    ("an OIS quote's first stub date", lambda: quotes_context(renamed=ois_with_field(16, NULL)).initialize(),
     "MakeOvernightIndexSwap dates must not be empty"),
    ("an OIS quote's next-to-last stub date", lambda: quotes_context(renamed=ois_with_field(17, NULL)).initialize(),
     "MakeOvernightIndexSwap dates must not be empty"),
    ("a quote store dated on it", lambda: quotes_context(reference_date=NULL).initialize(),
     "MakeOvernightIndexSwap has unresolved date inputs. Supply a reference or effective date and absolute coupon "
     "dates, or call maker.build_using(&context)"),
]


@pytest.mark.parametrize("label, call, message", ROWS, ids=[r[0] for r in ROWS])
def test_each_operation_that_needs_a_date_refuses_it_with_its_own_message(label, call, message):
    with pytest.raises(M.MarivelError) as info:
        call()
    assert info.value.message.endswith(message), info.value.message


# Products hold it as given; their builders refuse it when the trade is valued: (class, arguments, message).
PRODUCTS = [
    (M.Swap, ("S", NULL, "2030-01-31", 1e6, 0.03, "EUR", "ESTR"), {}, "MakeSwap dates must not be empty"),
    (M.BasisSwap, ("B", "2025-01-31", NULL, 1e6, "EUR", "ESTR", "EURIBOR6m"), {},
     "MakeBasisSwap dates must not be empty"),
    (M.CrossCurrencySwap, (), dict(identifier="X", start_date=NULL, maturity_date="2030-01-31",
                                   domestic_notional=1e6, foreign_notional=1.08e6, domestic_currency="EUR",
                                   foreign_currency="USD", domestic_market_index="EURIBOR6m",
                                   foreign_market_index="SOFR"),
     "MakeFloatFloatCrossCurrencySwap dates must not be empty"),
    (M.FixFloatCrossCurrencySwap, (), dict(identifier="F", start_date=NULL, maturity_date="2030-01-31",
                                           domestic_notional=1e6, foreign_notional=1.08e6, fixed_rate=0.027,
                                           domestic_currency="EUR", foreign_currency="USD", floating_index="SOFR"),
     "MakeFixFloatCrossCurrencySwap dates must not be empty"),
    (M.FloatingRateNote, (), dict(identifier="N", start_date="2025-01-31", maturity_date=NULL, notional=1e6,
                                  spread=0.001, currency="EUR", forward_index="EURIBOR6m"),
     "MakeFloatingRateNote dates must not be empty"),
    (M.FixedRateDeposit, (), dict(identifier="D", start_date=NULL, maturity_date="2026-01-30", notional=1e6,
                                  rate=0.03, currency="EUR"),
     "MakeFixedRateDeposit dates must not be empty"),
    (M.CapFloor, (), dict(identifier="C", start_date=NULL, maturity_date="2026-01-31", strike=0.025, notional=1e6,
                          currency="EUR", market_index="EURIBOR6m", cap_floor_type="Cap"),
     "MakeCapFloor dates must not be empty"),
    (M.RateFutures, (), dict(identifier="U", start_date="2025-06-18", end_date=NULL, futures_price=97.5,
                             market_index="EURIBOR6m"),
     "MakeRateFutures dates must not be empty"),
    (M.EuropeanSwaption, ("W", NULL, "2031-01-29", 0.03, 1e6, "EUR", "EURIBOR6m"), {},
     "MakeSwaption dates must not be empty"),
    (M.FxForward, (), dict(identifier="FWD", delivery_date=NULL, base_currency="EUR", quote_currency="USD",
                           forward_price=1.1),
     "MakeFxForward dates must not be empty"),
    (M.FxOption, (), dict(identifier="OPT", expiry_date=NULL, strike=1.1, option_type="Call", base_currency="EUR",
                          quote_currency="USD"),
     "MakeFxEuropeanOption dates must not be empty"),
    (M.EquityForward, (), dict(identifier="EQF", market_index={"Equity": "ACME"}, delivery_date=NULL,
                               strike=100.0, currency="USD"),
     "MakeEquityForward dates must not be empty"),
]


@pytest.fixture(scope="module")
def ctx():
    swaptions = M.PricerConfiguration.from_dict(
        {"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
         "models": [{"market_index": "EURIBOR6m",
                     "model": {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})
    c = pm.context(pricer_configurations=[swaptions])
    c.initialize()
    return c


@pytest.mark.parametrize("cls, args, kwargs, message", PRODUCTS, ids=[p[0].__name__ for p in PRODUCTS])
def test_each_builder_refuses_it_when_the_trade_is_valued(ctx, cls, args, kwargs, message):
    product = cls(*args, **kwargs)
    held = [name for name in ("start_date", "maturity_date", "end_date", "expiry_date", "delivery_date")
            if str(getattr(product, name, "")) == NULL]
    assert len(held) == 1  # kept as given
    with pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(pm.trade(product))
    text = info.value.message
    assert text.endswith("Invalid value error: " + message), text
    # The hint around it names the term that holds the null date.
    assert f"{held[0]} is -262143-01-01, the null date" in text


@pytest.mark.parametrize("make, message", [
    (lambda: bond_trade(M.FixedRateBond("B", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", first_coupon_date=NULL)),
     "MakeFixedRateBond dates must not be empty"),
    (lambda: bond_trade(M.SteppedCouponBond("B", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.03)],
                                            [1.0], next_to_last_coupon_date=NULL)),
     "MakeSteppedCouponBond dates must not be empty"),
    (lambda: pm.trade(M.Loan("L", NULL, "2030-01-31", 1e6, [M.FixedRateCoupon(0.03)], "EUR")),
     "MakeLoan dates must not be empty"),
], ids=["FixedRateBond", "SteppedCouponBond", "Loan"])
def test_bonds_and_loans_refuse_it_in_their_builders(ctx, make, message):
    with pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(make())
    assert info.value.message.endswith("Invalid value error: " + message), info.value.message


# Every date term of every product, one at a time set to the null date: refused, at construction or when valued,
# naming the term. (label, the product with real dates, its market, its Trade's extra terms)
ANCHORED = dict(pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
SWEPT = [
    ("Swap", M.Swap("S", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", "ESTR"), "EUR", {}),
    ("BasisSwap", M.BasisSwap("B", "2025-01-31", "2030-01-31", 1e6, "EUR", "ESTR", "EURIBOR6m"), "EUR", {}),
    ("CrossCurrencySwap", M.CrossCurrencySwap("X", "2025-01-31", "2030-01-31", 1e6, 1.08e6, "EUR", "USD", "EURIBOR6m",
                                              "SOFR"), "EUR", {}),
    ("FixFloatCrossCurrencySwap", M.FixFloatCrossCurrencySwap("F", "2025-01-31", "2030-01-31", 1e6, 1.08e6, 0.027,
                                                              "EUR", "USD", "SOFR"), "EUR", {}),
    ("FloatingRateNote", M.FloatingRateNote("N", "2025-01-31", "2030-01-31", 1e6, 0.001, "EUR", "EURIBOR6m"), "EUR", {}),
    ("FixedRateDeposit", M.FixedRateDeposit("D", "2025-01-31", "2026-01-30", 1e6, 0.03, "EUR"), "EUR", {}),
    ("FixedRateBond", M.FixedRateBond("B", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR"), "EUR", ANCHORED),
    ("SteppedCouponBond", M.SteppedCouponBond("B", "2025-01-31", "2030-01-31", 1e6, "EUR", [M.FixedRateCoupon(0.03)],
                                              [1.0]), "EUR2", ANCHORED),
    ("Loan", M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(0.03)], "EUR"), "EUR", {}),
    ("CapFloor", M.CapFloor("C", "2025-07-31", "2026-07-31", 0.025, 1e6, "EUR", "EURIBOR6m", "Cap"), "EUR", {}),
    ("CapletFloorlet", M.CapletFloorlet("CL", "2025-07-29", "2025-07-31", "2026-01-30", "2026-01-30", 0.025, "EUR",
                                        "EURIBOR6m", "Caplet"), "EUR", dict(notional=1e6)),
    ("RateFutures", M.RateFutures("U", "2025-06-18", "2025-12-17", 97.5, "EURIBOR6m"), "EUR", {}),
    ("EuropeanSwaption", M.EuropeanSwaption("W", "2026-01-29", "2031-01-29", 0.03, 1e6, "EUR", "EURIBOR6m"), "EUR", {}),
    ("FxForward", M.FxForward("FWD", "2026-01-29", "EUR", "USD", forward_price=1.1, fixing_date="2026-01-27",
                              settlement_currency="USD"), "USD", dict(notional=1e6)),
    ("FxOption", M.FxOption("OPT", "2026-01-29", 1.1, "Call", "EUR", "USD"), "USD", dict(notional=1e6)),
    ("EquityForward", M.EquityForward("EQF", {"Equity": "ACME"}, "2026-01-29", 100.0, "USD"), "USD",
     dict(notional=1e4)),
    ("EquityOption", M.EquityOption("EQO", {"Equity": "ACME"}, "2026-01-29", 95.0, "Call"), "USD", dict(notional=1e4)),
    ("CreditDefaultSwap", M.CreditDefaultSwap("CDS", "2025-01-29", "2030-01-31", 0.01, "USD", {"Credit": "ACME"},
                                              "SOFR"), "USD", dict(notional=1e6)),
]
SWEEP = [(label, product, market, extra, term) for label, product, market, extra in SWEPT
         for term in product.to_dict() if term.endswith("_date")]


@pytest.fixture(scope="module")
def markets(ctx):
    made = {"EUR": ctx}
    for name in ("EUR2", "USD"):  # a lattice for stepped-coupon bonds; the equity ACME and its credit
        made[name] = cm.MARKETS[name].context()
        made[name].initialize()
    return made


@pytest.mark.parametrize("label, product, market, extra", SWEPT, ids=[r[0] for r in SWEPT])
def test_each_swept_product_values_with_its_dates(markets, label, product, market, extra):
    # The sweep below refuses for the null date alone: with real dates each product values.
    price = markets[market].evaluate(M.Trade(product, trade_date=pm.REFERENCE_DATE, **extra)).price
    assert math.isfinite(price)


@pytest.mark.parametrize("label, product, market, extra, term", SWEEP, ids=[f"{r[0]}.{r[4]}" for r in SWEEP])
def test_every_date_term_of_every_product_refuses_it_naming_the_term(markets, label, product, market, extra, term):
    with pytest.raises(M.MarivelError) as info:
        nulled = type(product).from_dict({**product.to_dict(), term: NULL})
        markets[market].evaluate(M.Trade(nulled, trade_date=pm.REFERENCE_DATE, **extra))
    assert isinstance(info.value, M.MarivelValueError), info.value.message
    assert f"{term} is -262143-01-01, the null date, which stands for no date" in info.value.message, \
        info.value.message


def test_a_credit_default_swap_is_refused_by_the_schedule_under_it():
    ctx = cm.MARKETS["USD"].context()
    ctx.initialize()
    cds = M.CreditDefaultSwap("C", NULL, "2030-01-31", 0.01, "USD", {"Credit": "ACME"}, "SOFR")
    with pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(pm.trade(cds))
    assert info.value.message.endswith("MakeSchedule error: effective and termination dates must be set")
    assert "start_date is -262143-01-01, the null date" in info.value.message


def test_an_ois_quote_with_the_null_stub_date_is_refused_not_built_without_it():
    # The day after is refused by the schedule as outside the swap; the null date must not pass for an empty
    # field (the curve would then be built as if the stub date had not been given).
    with pytest.raises(M.MarivelValueError) as info:
        quotes_context(renamed=ois_with_field(16, NEXT)).initialize()
    assert info.value.message.endswith("first date out of effective-termination date range")
    with pytest.raises(M.MarivelValueError) as info:
        quotes_context(renamed=ois_with_field(16, NULL)).initialize()
    assert "the first date of its conventions is -262143-01-01, the null date" in info.value.message
    # A stub date inside the swap moves the curve; an empty field leaves it as the plain quote builds it.
    def df(renamed):
        c = quotes_context(renamed=renamed)
        c.initialize()
        return c.curve("ESTR").discount_factor("2026-01-29")
    plain = df(None)
    assert df("OIS_EUR_ESTR_1Y" + "_" * 16) == plain
    assert df(ois_with_field(16, "2025-06-02")) != plain


# ---- Date(datetime.date) -----------------------------------------------------------------------------------------

def test_a_date_object_given_to_the_constructor_is_told_its_numbers(ctx):
    given = datetime.date(2025, 1, 31)
    with pytest.raises(M.MarivelTypeError) as info:
        M.Date(given)
    text = str(info.value)
    assert "Date(2025, 1, 31) is the Date of datetime.date(2025, 1, 31)" in text
    assert "a datetime.date may be passed as it is" in text
    # Doing what it says: the numbers make the Date, and the datetime.date itself values as the Date does.
    assert M.Date(2025, 1, 31) == M.Date.parse("2025-01-31")
    by_date = ctx.evaluate(pm.trade(M.Swap("S", M.Date(2025, 1, 31), "2030-01-31", 1e6, 0.03, "EUR", "ESTR")))
    by_object = ctx.evaluate(pm.trade(M.Swap("S", given, "2030-01-31", 1e6, 0.03, "EUR", "ESTR")))
    assert by_object.price == by_date.price
    with pytest.raises(M.MarivelTypeError, match=r"Date\(2025, 1, 31\); 2025-01-31 is a Date already"):
        M.Date(M.Date(2025, 1, 31))
    # Anything that is no date keeps the year argument's own refusal.
    with pytest.raises(M.MarivelTypeError, match="argument 'year'"):
        M.Date(1.5)
