"""Inputs whose answer would not be a number a user can use are refused, naming the input and what to give: a
rate whose compound factor is not positive, an FX forward of a currency against itself, and a curve whose
discount factor leaves the range of a double."""
import datetime
import math

import pytest

import marivel as M
import product_market as pm

START, END = "2025-01-01", "2026-01-01"
YEAR = 365 / 360  # the period on Actual360


@pytest.mark.parametrize("rate, compounding, frequency, floor, above", [
    (-1.5, "Simple", "Annual", -1 / YEAR, -0.98),          # 1 + r t = -0.52
    (-1.5, "Compounded", "Annual", -1.0, -0.99),           # a negative base to a fractional power: NaN
    (-12, "Compounded", "Monthly", -12.0, -11.9),          # a base of 0: a factor of 0, no discount factor
])
def test_a_rate_whose_compound_factor_is_not_positive_is_refused(rate, compounding, frequency, floor, above):
    r = M.InterestRate(rate, "Actual360", compounding, frequency)
    for read in (r.compound_factor, r.discount_factor):
        with pytest.raises(M.MarivelValueError) as refused:
            read(START, END)
        message = str(refused.value)
        assert message.endswith("Positive compound factor required"), message
        assert f"the interest rate {rate!r} (Actual360, {compounding}, {frequency}) compounds from {START} to {END}" \
            in message, message
        given = float(message.split("give a rate above ")[1].split(",")[0])
        assert given == pytest.approx(floor, rel=1e-12), message
    # Just above the floor the factor is the form's own, and the discount factor its inverse.
    ok = M.InterestRate(above, "Actual360", compounding, frequency)
    periods = {"Annual": 1, "Monthly": 12}[frequency]
    factor = 1 + above * YEAR if compounding == "Simple" else (1 + above / periods) ** (periods * YEAR)
    assert ok.compound_factor(START, END) == pytest.approx(factor, rel=1e-13)
    assert ok.discount_factor(START, END) == 1 / ok.compound_factor(START, END)


def test_an_fx_forward_of_a_currency_against_itself_is_refused_as_the_option_is():
    ctx = pm.context()
    with ctx:
        for instrument, kind in ((M.FxForward("F", "2026-01-29", "EUR", "EUR", forward_price=1.2), "forward"),
                                 (M.FxOption("F", "2026-01-29", 1.2, "Call", "EUR", "EUR"), "option")):
            for requests in (["Value"], ["Value", "Sensitivities"]):
                with pytest.raises(M.MarivelValueError) as refused:
                    ctx.evaluate(M.Trade(instrument, trade_date=pm.REFERENCE_DATE, notional=1e6), requests)
                message = str(refused.value)
                assert (f'trade F: base_currency and quote_currency are both EUR: an FX {kind} exchanges two '
                        f'currencies, such as base_currency="EUR", quote_currency="USD"') in message, message
                assert message.endswith("FxPair: base and quote must differ, got EUR/EUR"), message
        # The pair it names values: the forward's distance from the contracted price, discounted in USD.
        named = M.FxForward("F", "2026-01-29", "EUR", "USD", forward_price=1.2)
        value = ctx.evaluate(M.Trade(named, trade_date=pm.REFERENCE_DATE, notional=1e6)).price
        assert math.isfinite(value) and value < 0


def test_a_discount_factor_beyond_a_double_is_refused_as_a_negative_one_is():
    # One quote of 1e10 at 1Y: log-linear factors 1e10^(days / 365) that pass a double's range after some 30 years.
    reference = datetime.date(2025, 1, 29)
    store = M.QuoteStore.from_dict({"reference_date": str(reference),
                                    "quotes": [{"identifier": "DiscountFactor_EUR_ESTR_1Y", "mid": 1e10}]})
    ctx = M.PricingContext(store, [M.CurveConfiguration("ESTR", ["DiscountFactor_EUR_ESTR_1Y"])],
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    with ctx:
        curve = ctx.curve("ESTR")
        days = (datetime.date(2030, 12, 31) - reference).days
        assert curve.discount_factor("2030-12-31") == pytest.approx(1e10 ** (days / 365), rel=1e-9)
        with pytest.raises(M.MarivelValueError) as refused:
            curve.discount_factor("2199-12-31")
        message = str(refused.value)
        assert "the discount factor at 2199-12-31 would be inf" in message, message
        assert "extrapolated past its last pillar 2026-01-29), and a discount factor must be finite" in message
        # A valuation reading it is refused the same way.
        deposit = M.FixedRateDeposit("D", "2025-01-31", "2199-12-31", 1e6, 0.03, "EUR")
        with pytest.raises(M.MarivelValueError, match="a discount factor must be finite"):
            ctx.evaluate(M.Trade(deposit, trade_date=str(reference)))
