"""Refusals that a newcomer's slips meet: each names the trade (its identifier, where there is one), the input at
fault and a form that works, in the class its code gives, the library's own message last; none shows the binding
layer's list of signatures."""
import pytest

import marivel as M
import fx_credit_market as fxm
import product_market as pm
from refusals import assert_refused

REFERENCE = pm.REFERENCE_DATE
SWAP_TERMS = ("2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", "EURIBOR6m")


def on(ctx, instrument, requests=None, **kw):
    with ctx:
        trade = M.Trade(instrument, trade_date=REFERENCE, **kw)
        return ctx.evaluate(trade) if requests is None else ctx.evaluate(trade, requests)


def swap(identifier="SW1", *terms, **kw):
    return M.Swap(identifier, *(terms or SWAP_TERMS), **kw)


def cds_without_its_curve():
    ctx = M.PricingContext(M.QuoteStore.from_dict({"reference_date": REFERENCE, "quotes": fxm.quote_rows()}),
                           [M.CurveConfiguration("SOFR", fxm.SOFR_IDS)],
                           csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    on(ctx, M.CreditDefaultSwap("C1", "2025-01-31", "2030-01-31", 0.01, "USD", {"Credit": "ACME"}, "SOFR"),
       notional=1e6)


def loan(start, maturity, notional):
    return M.Loan("L1", start, maturity, notional, [M.FixedRateCoupon(0.03)], "EUR")


A_TRADE = M.Trade(swap(), trade_date=REFERENCE)
NOT_A_DATE = "Date parsing error: input is out of range"

ROWS = [
    # what, call, exception class, code, what the message must name, the library's own message it ends with
    # calls the binding layer would refuse with its list of signatures
    ("a context without quotes",
     lambda: M.PricingContext(None, [M.CurveConfiguration("ESTR", ["OIS_EUR_ESTR_1Y"])],
                              csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR")),
     M.MarivelTypeError, "invalid_type",
     ["PricingContext(quotes, curves, fixings=None, ", "was given quotes=None, which it needs a value for",
      "quotes is a QuoteStore, such as QuoteStore.from_dict(", 'such as PricingContext(quotes, curves, csa_policy='],
     None),
    ("a portfolio without its identifier", lambda: M.Portfolio([A_TRADE]), M.MarivelTypeError, "invalid_type",
     ["Portfolio(identifier, trades) was called without trades", "the call gave identifier=a list of 1 Trade",
      "trades is a list of Trade objects", 'such as Portfolio("BOOK", [trade1, trade2])'],
     None),
    ("a method called short", lambda: M.FxStore().add("EUR", "USD"), M.MarivelTypeError, "invalid_type",
     ["FxStore.add(base, quote, rate) was called without rate; the call gave base as str, quote as str"], None),
    ("a method given None", lambda: M.FxStore().add("EUR", "USD", None), M.MarivelTypeError, "invalid_type",
     ["FxStore.add(base, quote, rate) was given rate=None, which it needs a value for"], None),
    ("a maker given its terms by position", lambda: M.MakeSwap("EURIBOR6m", "10Y", 0.03),
     M.MarivelTypeError, "invalid_type",
     ["MakeSwap takes the terms of Swap as keywords, not by position: MakeSwap('EURIBOR6m', '10Y', 0.03) gave 3",
      "MakeSwap(identifier=..., tenor=..., ...)", "market_index", "a tenor in place of a date"],
     None),
    # construction names the trade and the argument
    ("a swap starting on no date", lambda: swap("SW1", "2025-13-01", *SWAP_TERMS[1:]),
     M.MarivelValueError, "date_parsing",
     ["trade SW1: argument 'start_date': '2025-13-01' is not a date (there is no month 13: months run from 1 to 12)"],
     NOT_A_DATE),
    ("a swap in no currency", lambda: swap("SW1", *SWAP_TERMS[:4], "EURO", "EURIBOR6m"),
     M.MarivelValueError, "invalid_value",
     ["trade SW1, argument 'currency': ", "invalid Currency 'EURO' (expected one of: USD, EUR"], None),
    ("a swap on no day counter", lambda: swap(day_counter="Act999"), M.MarivelValueError, "invalid_value",
     ["trade SW1, argument 'day_counter': ", "(expected one of: Actual360, "], None),
    ("a swap paying at no frequency", lambda: swap(rate_frequency="Annual", fixed_leg_frequency="Yearly"),
     M.MarivelValueError, "invalid_value", ["trade SW1, argument 'fixed_leg_frequency': ", "Annual, Semiannual"],
     None),
    ("a swap's notional as text", lambda: swap("SW1", *SWAP_TERMS[:2], "lots", *SWAP_TERMS[3:]),
     M.MarivelTypeError, "invalid_type", ["trade SW1: argument 'notional': expected float, got str"], None),
    ("an option of no type", lambda: M.FxOption("O1", "2026-01-29", 1.1, "Kall", "EUR", "USD"),
     M.MarivelValueError, "invalid_value", ["trade O1, argument 'option_type': ", "(expected one of: Call, Put)"],
     None),
    ("a bond on no calendar",
     lambda: M.FixedRateBond("B1", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR", calendar="Narnia"),
     M.MarivelValueError, "invalid_value",
     ["trade B1, argument 'calendar': ", "Invalid calendar: Narnia; a calendar name is one of TARGET"],
     None),
    ("a trade on no side", lambda: M.Trade(swap(), trade_date=REFERENCE, side="Lender"),
     M.MarivelValueError, "invalid_value", ["trade SW1, argument 'side': ", "Long, Receive, LongReceive"], None),
    ("an FX option on a currency against itself",
     lambda: on(fxm.context(), M.FxOption("O1", "2026-01-29", 1.1, "Call", "EUR", "EUR")),
     M.MarivelValueError, "invalid_value",
     ['trade O1: base_currency and quote_currency are both EUR: an FX option exchanges two currencies, such as '
      'base_currency="EUR", quote_currency="USD"'],
     "FxPair: base and quote must differ, got EUR/EUR"),
    ("a loan lending a negative amount", lambda: loan("2025-01-31", "2030-01-31", -1e6),
     M.MarivelValueError, "invalid_value",
     ["trade L1: notional -1000000 is not a positive amount: the principal is a positive number, such as 1e6"],
     "Invalid loan dates or principal"),
    ("a loan ending before it starts", lambda: loan("2025-01-31", "2024-01-31", 1e6),
     M.MarivelValueError, "invalid_value",
     ["trade L1: maturity_date 2024-01-31 is not after start_date 2025-01-31", 'maturity_date="2030-01-31"'],
     "Invalid loan dates or principal"),
    ("a CDS on a bare reference name",
     lambda: M.CreditDefaultSwap("C1", "2025-01-31", "2030-01-31", 0.01, "USD", "ACME", "SOFR"),
     M.MarivelValueError, "parsing",
     ["trade C1, argument 'credit_index': 'ACME' is no index name of the catalogue", '{"Credit": "ACME"}'], None),
    ("an equity option on a bare name", lambda: M.EquityOption("E1", "ACME", "2026-01-29", 95.0, "Call"),
     M.MarivelValueError, "parsing", ["trade E1, argument 'market_index': ", '{"Equity": "ACME"}'], None),
    ("a date text that is no date", lambda: M.Date.parse("2025-13-01"), M.MarivelValueError, "date_parsing",
     ["'2025-13-01' is not a date (there is no month 13: months run from 1 to 12)"], NOT_A_DATE),
    ("a date text against its format", lambda: M.Date.parse("31/13/2025", "%d/%m/%Y"), M.MarivelValueError,
     "date_parsing", ["'31/13/2025' is not a date (it has the format '%d/%m/%Y', but names no day of the calendar)"],
     NOT_A_DATE),
    ("a schedule's frequency by name", lambda: M.Schedule("2025-01-31", "2030-01-31", frequency="Annual"),
     M.MarivelTypeError, "invalid_type",
     ["argument 'frequency' must be a Frequency member or None, not str; a name reads as the member with "
      "Frequency.parse('Annual')"], None),
    ("a schedule's calendar by name", lambda: M.Schedule("2025-01-31", "2030-01-31", tenor="1Y", calendar="TARGET"),
     M.MarivelTypeError, "invalid_type", ["a calendar name reads as a Calendar with Calendar('TARGET')"], None),
    # valuation names the trade and what to change
    ("a swap maturing before it starts", lambda: on(pm.context(), swap("SW1", "2025-01-31", "2024-01-31",
                                                                        *SWAP_TERMS[2:])),
     M.MarivelValueError, "invalid_value",
     ["trade SW1: maturity_date 2024-01-31 is not after start_date 2025-01-31: give a maturity after the start"],
     "Swap maturity date 2024-01-31 must be after its start date 2025-01-31"),
    ("a bond matured before the reference date",
     lambda: on(pm.context(), M.FixedRateBond("B1", "2020-01-31", "2025-01-28", 1e6, 0.03, "EUR"),
                pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
     M.MarivelValueError, "invalid_value",
     ["trade B1: the bond matures on 2025-01-28, by its settlement date: value it on a reference date before its "
      "maturity, or leave it out"],
     "Bond has no cashflows after settlement"),
    ("a fair rate of a leg the swap lacks", lambda: on(pm.context(), swap(), [M.Request.FairRate(5)]),
     M.MarivelValueError, "invalid_value",
     ["trade SW1: FairRate(5) asks for a leg this trade lacks", "so ask FairRate(0) or FairRate(1)"],
     "Fair-rate leg 5 is out of range for 2 legs (zero-based)"),
    ("an FX forward without its price", lambda: on(fxm.context(), M.FxForward("F1", "2026-01-29", "EUR", "USD")),
     M.MarivelValueError, "missing_value",
     ["trade F1: the forward has neither forward_price nor forward_points", "forward_price=1.09"],
     "Value not set error: Either forward price or forward points"),
    ("a deposit maturing on its start",
     lambda: on(pm.context(), M.FixedRateDeposit("D1", "2025-01-31", "2025-01-31", 1e6, 0.03, "EUR")),
     M.MarivelValueError, "invalid_value", ["trade D1: maturity_date 2025-01-31 is not after start_date 2025-01-31"],
     "Dates must have at least two elements"),
    ("a one-day note over a weekend",
     lambda: on(pm.context(), M.FloatingRateNote("N1", "2025-02-01", "2025-02-02", 1e6, 0.0, "EUR", "EURIBOR6m"),
                pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
     M.MarivelValueError, "invalid_value",
     ["trade N1: its schedule from start_date 2025-02-01 to maturity_date 2025-02-02 keeps fewer than two dates "
      "once moved to business days"],
     "Dates must have at least two elements"),
    ("a CDS without its credit curve", cds_without_its_curve, M.MarivelError, "not_found",
     ["trade C1: credit curve CREDIT:ACME is not configured: an entry of the context's credit_curves provides it, "
      'such as CreditCurveConfiguration.from_dict({"market_index": {"Credit": "ACME"}'],
     "Not found error: No credit curve configuration for CREDIT:ACME"),
]


@pytest.mark.parametrize("call, cls, code, names, own", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_a_refusal_names_the_trade_the_input_and_a_form_that_works(call, cls, code, names, own):
    assert_refused(call, cls, code, names, own)
    with pytest.raises(M.MarivelError) as info:
        call()
    assert "incompatible function arguments" not in info.value.message
    assert "<locals>" not in info.value.message


def test_the_forms_the_refusals_show_are_accepted():
    # Each form a refusal proposes, written as shown, is taken.
    assert M.Portfolio("BOOK", [A_TRADE]).identifier == "BOOK"
    maker = M.MakeSwap(identifier="S", market_index="EURIBOR6m", tenor="10Y", fixed_rate=0.03, notional=1e6,
                       currency="EUR", start_date="2025-01-31")
    with pm.context() as ctx:
        assert maker.build_using(ctx).maturity_date == M.Date(2035, 1, 31)
    assert M.CreditDefaultSwap("C1", "2025-01-31", "2030-01-31", 0.01, "USD", {"Credit": "ACME"}, "SOFR")
    assert M.Schedule("2025-01-31", "2030-01-31", frequency=M.Frequency.parse("Annual"),
                      calendar=M.Calendar("TARGET")).dates[-1] == M.Date(2030, 1, 31)
    assert on(fxm.context(), M.FxForward("F1", "2026-01-29", "EUR", "USD", forward_price=1.09)).price != 0
