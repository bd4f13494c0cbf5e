"""Refusals that say what was refused and how to mend it: each names the input and the object at fault around the
library's own message, keeps its class and code, and doing what it says makes the call succeed."""
import calendar
import datetime
import json
import math
import re

import pytest

import marivel as M
from refusals import assert_refused

REFERENCE = "2025-01-29"
ESTR = {"OIS_EUR_ESTR_1Y": 0.0268, "OIS_EUR_ESTR_2Y": 0.0251, "OIS_EUR_ESTR_5Y": 0.0249}
EURIBOR = {"Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_5Y": 0.0273}
SOFR = {"DiscountFactor_USD_SOFR_1Y": 0.96, "DiscountFactor_USD_SOFR_2Y": 0.925, "DiscountFactor_USD_SOFR_5Y": 0.83}
CAPLET_VOLS = {f"capletfloorlet_EUR_EURIBOR6m_6M_{expiry}_Absolute_{strike}_Straddle_Black": vol
               for expiry, row in (("1Y", (0.30, 0.28)), ("3Y", (0.27, 0.25)))
               for strike, vol in zip(("0.02", "0.03"), row)}
LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
EUR_CSA = M.SingleCurveCSADiscountPolicy("EUR", "ESTR")
OUTSIDE = "Extrapolation is not enabled, and the provided value is outside the range."


def store(quotes):
    return M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                   "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})


def estr(quotes=ESTR, csa=EUR_CSA, **terms):
    kw = {} if csa is None else {"csa_policy": csa}
    return M.PricingContext(store(quotes), [M.CurveConfiguration("ESTR", list(quotes), **terms)], **kw)


def value(ctx, instrument, **kw):
    with ctx:
        return ctx.evaluate(M.Trade(instrument, trade_date=REFERENCE, **kw)).price


def discount_factor(ctx, date):
    with ctx:
        return ctx.curve("ESTR").discount_factor(date)


def swap(end="2035-01-31"):
    return M.Swap("S", "2025-01-31", end, 1e6, 0.03, "EUR", "ESTR")


def bond():
    return M.FixedRateBond("B", "2025-01-31", "2030-01-31", 1e6, 0.03, "EUR")


def script(code):
    ctx = estr()
    ctx.initialize()
    return ctx.evaluate_script({"events": [{"date": REFERENCE, "code": "x = 0;"}, {"date": "2025-06-30", "code": code}],
                                "currency": "EUR", "models": [{"market_index": "ESTR", "model": LGM}],
                                "result_variable": "x"}, 16, 1)["x"]


def simple_zero(rate):
    quotes = {"ZeroRate_EUR_ESTR_1Y_Simple": rate, "ZeroRate_EUR_ESTR_2Y_Simple": 0.02}
    return discount_factor(estr(quotes, interpolator="Linear"), "2026-01-29")


def cds(scale):
    quotes = {"cds_ACME_USD_1Y": 0.008 * scale, "cds_ACME_USD_3Y": 0.010 * scale, "cds_ACME_USD_5Y": 0.012 * scale}
    credit = M.CreditCurveConfiguration.from_dict({"market_index": {"Credit": "ACME"}, "currency": "USD",
                                                   "discount_index": "SOFR", "recovery": 0.4, "quotes": list(quotes)})
    ctx = M.PricingContext(store({**SOFR, **quotes}), [M.CurveConfiguration("SOFR", list(SOFR))],
                           credit_curves=[credit], csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    return value(ctx, M.CreditDefaultSwap("CDS", REFERENCE, "2030-01-29", 0.012, "USD", {"Credit": "ACME"}, "SOFR"))


def caplet(**policy):
    surface = M.VolatilitySurfaceConfiguration.from_dict({"market_index": "EURIBOR6m", "quotes": list(CAPLET_VOLS),
                                                          **policy})
    ctx = M.PricingContext(store({**ESTR, **EURIBOR, **CAPLET_VOLS}),
                           [M.CurveConfiguration("ESTR", list(ESTR)), M.CurveConfiguration("EURIBOR6m", list(EURIBOR))],
                           volatility_surfaces=[surface], csa_policy=EUR_CSA)
    # Fixing two days from now: before the surface's first expiry.
    return value(ctx, M.CapletFloorlet("C", "2025-01-31", "2025-02-02", "2025-07-31", "2025-07-31", 0.025, "EUR",
                                       "EURIBOR6m", "Caplet"))


def refinancing_loan(pricer_configurations=()):
    loan = M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(0.08)], "EUR",
                  prepayment=M.PrepaymentModelConfiguration.refinancing_incentive(0.02, 5.0, 0.5))
    return value(M.PricingContext(store(ESTR), [M.CurveConfiguration("ESTR", list(ESTR))], csa_policy=EUR_CSA,
                                  pricer_configurations=list(pricer_configurations)), loan)


def loan(rate):
    return value(estr(), M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(rate)], "EUR"))


def named_loan_configuration(message):
    written = re.search(r"PricerConfiguration\.from_dict\((\{.*\})\)", message).group(1)
    return refinancing_loan([M.PricerConfiguration.from_dict(json.loads(written))])


def named_csa_policy(message):
    currency, index = re.findall(r'csa_policy=SingleCurveCSADiscountPolicy\("(\w+)", "(\w+)"\)', message)[-1]
    return value(estr(csa=M.SingleCurveCSADiscountPolicy(currency, index)), bond(),
                 pricing_anchor=M.BondPricingAnchor.z_spread(0.0))


# name, refused call, class, code, what the text must name, the library's own message, the mends it names (each
# given the refusal's text)
def long_loan(rate=0.12, maturity="2065-01-31", floating=False, **terms):
    """A French loan paid monthly on Actual360: 40 years at 12% is refused. A floating one (ESTR) amortises at its
    given amortization_rate."""
    if floating:
        return M.Loan("L40", "2025-01-31", maturity, 1e6, [M.FloatingRateCoupon("ESTR", 0.0)], "EUR",
                      amortization_rate=rate, **terms)
    return M.Loan("L40", "2025-01-31", maturity, 1e6, [M.FixedRateCoupon(rate)], "EUR", **terms)


def long_loan_value(loan):
    return value(estr(enable_extrapolation=True), loan)


def months(count):
    """The loan's payment dates from 2025-01-31, a month apart (day 31 or the month's last day)."""
    out = []
    for k in range(count + 1):
        year, month = 2025 + k // 12, 1 + k % 12
        out.append(datetime.date(year, month, min(31, calendar.monthrange(year, month)[1])))
    return out


def loan_shortfall_by_hand(rate, count, balloon=0.0):
    """The level instalment over `count` months that leaves `balloon` of the principal at the end, and the first
    period whose interest exceeds it with the principal it accrues on (Actual360). With r_i = rate x days_i / 360
    and D_k = prod_{i<=k} 1 / (1 + r_i), the instalment is (N - balloon N D_n) / sum_k D_k, the principal then
    grows by its interest and falls by the instalment each month."""
    dates = months(count)
    periodic = [rate * (b - a).days / 360 for a, b in zip(dates, dates[1:])]
    annuity, discount = 0.0, 1.0
    for r in periodic:
        discount /= 1.0 + r
        annuity += discount
    instalment, principal = (1e6 - balloon * 1e6 * discount) / annuity, 1e6
    for i, r in enumerate(periodic):
        if principal * r > instalment:
            return instalment, principal * r, principal, dates[i], dates[i + 1]
        principal = principal * (1.0 + r) - instalment
    return instalment, None, None, None, None


def loan_shortfall_named(message, balloon=0.0):
    instalment, interest, principal, start, end = loan_shortfall_by_hand(0.12, 480, balloon)
    assert (f"its level instalment {round(instalment, 2)} is less than the {round(interest, 2)} of interest its "
            f"principal {round(principal, 2)} accrues from {start} to {end}") in message
    return instalment


def loan_at_named_rate(message, floating=False, **terms):
    found = re.search(r"amortization_rate=([0-9.]+), or a lower rate, amortises these dates" if floating else
                      r"a coupon rate up to ([0-9.]+) amortises these dates", message)
    rate = float(found.group(1))
    assert 0.05 < rate < 0.12
    with pytest.raises(M.MarivelValueError, match="nonincreasing principal"):
        long_loan_value(long_loan(rate + 1e-4, floating=floating, **terms))  # the figure is the edge
    assert loan_shortfall_by_hand(rate, 480, terms["repayment"].to_dict()["Balloon"]["residual_fraction"]
                                  if "repayment" in terms else 0.0)[1] is None
    return checked_loan(long_loan(rate, floating=floating, **terms))


def maker_at_named_rate(message):
    """The floating loan's maker refuses the rate in the same words; its keyword, followed, builds and values."""
    terms = dict(identifier="L40", start_date="2025-01-31", maturity_date="2065-01-31", notional=1e6,
                 coupons=[M.FloatingRateCoupon("ESTR", 0.0)], currency="EUR")
    with pytest.raises(M.MarivelValueError) as refused:
        M.MakeLoan(**terms, amortization_rate=0.12).build()
    rate = re.search(r"amortization_rate=([0-9.]+), or a lower rate", refused.value.message).group(1)
    assert rate in message
    return checked_loan(M.MakeLoan(**terms, amortization_rate=float(rate)).build())


def loan_to_named_maturity(message, floating=False):
    maturity = re.search(r"at 0.12, a maturity_date up to (\d{4}-\d\d-\d\d) \((\d+) periods\)", message)
    count = int(maturity.group(2))
    assert str(months(count)[-1]) == maturity.group(1)
    with pytest.raises(M.MarivelValueError, match="nonincreasing principal"):
        long_loan_value(long_loan(maturity=str(months(count + 1)[-1]), floating=floating))
    assert loan_shortfall_by_hand(0.12, count)[1] is None
    return checked_loan(long_loan(maturity=maturity.group(1), floating=floating))


def loan_repaid_at_maturity(message, floating=False):
    assert "repayment=LoanRepaymentStructure.bullet()" in message
    return checked_loan(long_loan(repayment=M.LoanRepaymentStructure.bullet(), floating=floating))


def checked_loan(loan):
    """The loan values, with its sensitivities, at its flows after the reference date discounted on ESTR, its
    principal never growing."""
    ctx = estr(enable_extrapolation=True)
    with ctx:
        result = ctx.evaluate(M.Trade(loan, trade_date=REFERENCE), ["Value", "Sensitivities", "Cashflows"])
        curve = ctx.curve("ESTR")
        rows = result.coupons
        by_hand = sum(amount * curve.discount_factor(str(paid))
                      for amount, paid, kind in zip(rows.amount, rows.payment_date, rows.type)
                      if kind != "Disbursement" and str(paid) > REFERENCE)
    principal = list(rows[rows.type.str.endswith("Coupon")].notional)
    assert all(b <= a for a, b in zip(principal, principal[1:])) and principal[0] == 1e6
    assert math.isclose(result.price, by_hand, rel_tol=1e-12)
    assert len(result.sensitivities) and all(math.isfinite(v) for v in result.sensitivities.value)
    return result.price


BALLOON = M.LoanRepaymentStructure.balloon(0.3)


def cdi_bond(**terms):
    """A CDI stepped-coupon bond paid semiannually; from Good Friday 2025-04-18 to Tiradentes 2026-04-21 its first
    stub, to Monday 2025-04-21 (a holiday too), holds no business day."""
    kw = dict(identifier="B", start_date="2025-04-18", maturity_date="2026-04-21", notional=1e6, currency="BRL",
              coupons=[{"Floating": {"index": "CDI", "spread": 0.0}}], notional_percentages=[1.0],
              payment_frequency="Semiannual")
    kw.update(terms)
    return M.SteppedCouponBond(**kw)


def cdi_bond_value(bond):
    """Value, sensitivities and the cash-flow table of the bond at a zero Z-spread on a one-pillar CDI curve."""
    quotes = {"ZeroRate_BRL_CDI_2027-06-30": 0.13}
    tree = M.PricerConfiguration.from_dict(
        {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
         "models": [{"market_index": "CDI", "model": {"HullWhite": {"alpha": 0.03, "parameter_source": {
             "Fixed": {"sigma": 0.01}}}}}]})
    ctx = M.PricingContext(store(quotes), [M.CurveConfiguration("CDI", list(quotes))],
                           csa_policy=M.SingleCurveCSADiscountPolicy("BRL", "CDI"), pricer_configurations=[tree])
    with ctx:
        result = ctx.evaluate(M.Trade(bond, trade_date=REFERENCE, pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
                              ["Value", "Sensitivities", "Cashflows"])
    assert len(result.coupons) and len(result.sensitivities)
    return result.price


def cdi_bond_to_named_date(term):
    def mend(message):
        date = re.search(term + r'="(\d{4}-\d\d-\d\d)"', message).group(1)
        return cdi_bond_value(CDI_BONDS[term](**{term: date}))
    return mend


# the bond whose first stub holds no business day, and one whose last does: from Friday 2025-04-03 generated
# forward, its last stub runs from Good Friday 2026-04-03 to Monday 2026-04-06
CDI_BONDS = {"first_coupon_date": cdi_bond,
             "next_to_last_coupon_date": lambda **terms: cdi_bond(start_date="2025-04-03", maturity_date="2026-04-06",
                                                                  date_generation_rule="Forward", **terms)}


CASES = [
    ("a curve read past its last pillar",
     lambda: discount_factor(estr(enable_extrapolation=False), "2035-01-29"),
     M.MarivelError, "interpolation",
     ["curve ESTR", "2035-01-29", "last pillar 2030-01-31", "enable_extrapolation=True"], OUTSIDE,
     [lambda _: discount_factor(estr(enable_extrapolation=True), "2035-01-29"),
      lambda _: discount_factor(estr({**ESTR, "OIS_EUR_ESTR_10Y": 0.0262}, enable_extrapolation=False), "2035-01-29")]),
    ("a trade paying past the curve's last pillar",
     lambda: value(estr(enable_extrapolation=False), swap()),
     M.MarivelError, "interpolation",
     ["trade S", "curve ESTR", "2035-01-31", "last pillar 2030-01-31", "enable_extrapolation=True"], OUTSIDE,
     [lambda _: value(estr(enable_extrapolation=True), swap()),
      lambda _: value(estr({**ESTR, "OIS_EUR_ESTR_10Y": 0.0262}, enable_extrapolation=False), swap())]),
    ("a tenor-based zero curve read before its first pillar",
     lambda: M.TenorBasedZeroRateTermStructure(REFERENCE, ["1Y", "2Y"], [0.03, 0.02]).discount_factor("2025-06-29"),
     M.MarivelError, "interpolation",
     ["2025-06-29", "first pillar 2026-01-29", "enable_extrapolation=True"], "Zero curve extrapolation is disabled",
     [lambda _: M.TenorBasedZeroRateTermStructure(REFERENCE, ["1Y", "2Y"], [0.03, 0.02],
                                                  enable_extrapolation=True).discount_factor("2025-06-29"),
      lambda _: M.TenorBasedZeroRateTermStructure(REFERENCE, ["1M", "1Y", "2Y"],
                                                  [0.03, 0.03, 0.02]).discount_factor("2025-06-29")]),
    ("a futures contract ending before it starts",
     lambda: value(estr(), M.RateFutures("F", "2025-09-17", "2025-06-18", 97.5, "ESTR")),
     M.MarivelValueError, "invalid_value",
     ["trade F", "ends on 2025-06-18", "before it starts on 2025-09-17", "end date after its start date"],
     "Positive time required",
     [lambda _: value(estr(), M.RateFutures("F", "2025-06-18", "2025-09-17", 97.5, "ESTR"))]),
    ("a script's discount factor to a date before the reference date",
     lambda: script('x = Df("2020-01-29");'),
     M.MarivelValueError, "invalid_value",
     ['Df("2020-01-29")', "script event dated 2025-06-30", "before the reference date 2025-01-29",
      "on or after 2025-01-29"], "Time must be non-negative",
     [lambda _: script('x = Df("2026-01-29");')]),
    ("a script's payment on a date before the reference date",
     lambda: script('x pays 1 on "2020-01-29";'),
     M.MarivelValueError, "invalid_value",
     ['on "2020-01-29"', "before the reference date 2025-01-29", "pay on or after 2025-01-29"],
     "Time must be non-negative",
     [lambda _: script('x pays 1 on "2026-01-29";')]),
    ("a Simple zero rate of -150%",
     lambda: simple_zero(-1.5),
     M.MarivelValueError, "invalid_value",
     ["curve ESTR", "ZeroRate_EUR_ESTR_1Y_Simple", "-1.5", "2026-01-29", "decimals"],
     "Zero curve discount factor must be finite and positive",
     [lambda _: simple_zero(-0.015)]),
    ("CDS quotes given in percent",
     lambda: cds(100),
     M.MarivelError, "solver",
     ["trade CDS", "ACME", "look like percentages", "cds_ACME_USD_5Y = 1.2", "give spreads as decimals"],
     "Bisection requires a sign change over the bracket.",
     [lambda _: cds(1)]),
    ("a caplet fixing before a Reject surface's first expiry",
     lambda: caplet(),
     M.MarivelError, "interpolation",
     ["trade C", "volatility surface EURIBOR6m has no quotes around expiry 2D and key 0.025", "expiries 1Y to 3Y",
      "keys 0.02 to 0.03",
      '"extrapolation_policy": "Flat"'],
     "Could not bilinearly interpolate volatility for expiry 2D and key 0.025 on EURIBOR6m",
     [lambda _: caplet(extrapolation_policy="Flat")]),
    ("a refinancing loan without a loan pricer configuration",
     lambda: refinancing_loan(),
     M.MarivelValueError, "missing_value",
     ["trade L", "refinancing incentive", "pricer_configurations", '"refinancing_benchmark_index": "ESTR"'],
     "Loan refinancing benchmark or discount policy",
     [named_loan_configuration]),
    ("a loan coupon of 5.0",
     lambda: loan(5.0),
     M.MarivelValueError, "invalid_value",
     ["trade L", "5 reads as 500%", "0.05 for 5%"], "Loan amortization must retain positive, nonincreasing principal",
     [lambda _: loan(0.05)]),
    ("a French loan of 40 years at 12%",
     lambda: long_loan_value(long_loan()),
     M.MarivelValueError, "invalid_value",
     ["trade L40", "loan L40 amortised at 0.12 a year (the rate of its first coupon)", "so the principal would grow",
      "a coupon rate up to", "at 0.12, a maturity_date up to", "repayment=LoanRepaymentStructure.bullet()"],
     "Loan amortization must retain positive, nonincreasing principal",
     [loan_shortfall_named, loan_at_named_rate, loan_to_named_maturity, loan_repaid_at_maturity]),
    ("a French loan of 40 years at 12% leaving a 30% balloon",
     lambda: long_loan_value(long_loan(repayment=BALLOON)),
     M.MarivelValueError, "invalid_value",
     ["trade L40", "loan L40 amortised at 0.12 a year (the rate of its first coupon)", "so the principal would grow",
      "a coupon rate up to", "repayment=LoanRepaymentStructure.bullet()"],
     "Loan amortization must retain positive, nonincreasing principal",
     [lambda m: loan_shortfall_named(m, balloon=0.3), lambda m: loan_at_named_rate(m, repayment=BALLOON),
      loan_repaid_at_maturity]),
    ("a floating French loan of 40 years given amortization_rate=0.12",
     lambda: long_loan(floating=True),
     M.MarivelValueError, "invalid_value",
     ["trade L40", "loan L40 amortised at 0.12 a year (its amortization_rate)", "so the principal would grow",
      ", or a lower rate, amortises these dates", "at 0.12, a maturity_date up to",
      "repayment=LoanRepaymentStructure.bullet()"],
     "Loan amortization must retain positive, nonincreasing principal",
     [loan_shortfall_named, lambda m: loan_at_named_rate(m, floating=True), maker_at_named_rate,
      lambda m: loan_to_named_maturity(m, floating=True), lambda m: loan_repaid_at_maturity(m, floating=True)]),
    ("a CDI bond whose first stub holds no business day",
     lambda: cdi_bond_value(cdi_bond()),
     M.MarivelValueError, "invalid_value",
     ["trade B, floating coupon accruing from 2025-04-18 to 2025-04-21", "no business day of CDI",
      "Brazil(Settlement)", "Business252", 'first_coupon_date="2025-10-21"', "accrues from 2025-04-18 to 2025-10-21"],
     "Positive time required",
     [cdi_bond_to_named_date("first_coupon_date")]),
    ("a CDI bond whose last stub holds no business day",
     lambda: cdi_bond_value(CDI_BONDS["next_to_last_coupon_date"]()),
     M.MarivelValueError, "invalid_value",
     ["trade B, floating coupon accruing from 2026-04-03 to 2026-04-06", "no business day of CDI",
      'next_to_last_coupon_date="2025-10-03"', "accrues from 2025-10-03 to 2026-04-06"],
     "Positive time required",
     [cdi_bond_to_named_date("next_to_last_coupon_date")]),
    ("a EUR bond in a context given no csa_policy",
     lambda: value(estr(csa=None), bond(), pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
     M.MarivelValueError, "invalid_value",
     ["trade B", "no csa_policy was given", "USD at SOFR", 'csa_policy=SingleCurveCSADiscountPolicy("EUR", "ESTR")'],
     "No discount curve configured for currency EUR",
     [named_csa_policy]),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_refusal_names_what_and_how_and_its_mend_values(case):
    _, call, cls, code, names, own, mends = case
    assert_refused(call, cls, code, names, own)
    with pytest.raises(cls) as refused:
        call()
    for mend in mends:
        assert math.isfinite(mend(refused.value.message))
