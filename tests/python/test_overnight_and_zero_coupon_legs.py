"""Coupons paid as the market pays them: a coupon on an overnight index projected before its start pays the index
accumulated over its period, N (P(s) / P(e) - 1), on every frequency; the one fixed coupon of a leg paid Once
compounds its rate under its definition, N (compound factor - 1); periodic fixed coupons keep K x tau."""
import datetime as dt
import math

import pytest

import marivel as M

REF = "2025-01-29"
START, END = "2025-02-04", "2030-02-04"  # business days in Brazil and in the TARGET calendar
N = 1e7
TINY = {"Fixed": {"sigma": 1e-12}}  # paths that stay on today's curves


def zeros(ccy, index, rates):
    return {f"ZeroRate_{ccy}_{index}_{t}": r for t, r in rates.items()}


# A market per currency: its overnight index, the day count its swaps accrue on, zero rates for its curve.
MARKETS = {
    "BRL": dict(ccy="BRL", index="CDI", dc="Business252",
                quotes=zeros("BRL", "CDI", {"1Y": 0.139, "5Y": 0.137, "10Y": 0.131})),
    "EUR": dict(ccy="EUR", index="ESTR", dc="Actual360",
                quotes=zeros("EUR", "ESTR", {"1Y": 0.027, "5Y": 0.025, "10Y": 0.026})),
    "USD": dict(ccy="USD", index="SOFR", dc="Actual360",
                quotes=zeros("USD", "SOFR", {"1Y": 0.043, "5Y": 0.039, "10Y": 0.040})),
}
BRAZIL = M.Calendar("Brazil(Settlement)")


def context(market, quotes=None, reference=REF, **kw):
    m = MARKETS[market]
    quotes = m["quotes"] if quotes is None else quotes
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    return M.PricingContext(store, [M.CurveConfiguration(m["index"], list(quotes))],
                            csa_policy=M.SingleCurveCSADiscountPolicy(m["ccy"], m["index"]), **kw)


def year_fraction(dc, start, end):
    """By hand: business days in Brazil over 252, or calendar days over 360."""
    a, b = M.Date.parse(start), M.Date.parse(end)
    if dc == "Business252":
        return BRAZIL.business_days_between(a, b) / 252
    return (b - a) / 360


def swap(market, rate, start=START, end=END, frequency="Once", **kw):
    m = MARKETS[market]
    return M.Swap("S", start, end, N, rate, m["ccy"], m["index"], day_counter=m["dc"],
                  fixed_leg_frequency=frequency, floating_leg_frequency=frequency, **kw)


def cdi_swap(rate, start=START, end=END, **kw):
    """The CDI swap convention: both legs paid Once, the fixed rate compounded annually over business days / 252."""
    return swap("BRL", rate, start, end, compounding="Compounded", rate_frequency="Annual", **kw)


def rows(result, kind):
    c = result.coupons
    return c[c.type == kind]


@pytest.mark.parametrize("frequency", ["Once", "Annual", "Quarterly"])
@pytest.mark.parametrize("market", ["BRL", "EUR"])
def test_a_leg_paying_an_overnight_index_flat_telescopes_and_a_note_on_it_is_at_par(market, frequency):
    m = MARKETS[market]
    with context(market) as ctx:
        curve = ctx.curve(m["index"])
        # Fixed rate 0: the value is minus the floating leg, received by the other side.
        leg = ctx.evaluate(M.Trade(swap(market, 0.0, frequency=frequency), trade_date=REF)).price
        note = M.FloatingRateNote("F", START, END, N, 0.0, m["ccy"], m["index"], payment_frequency=frequency)
        note_value = ctx.evaluate(M.Trade(note, trade_date=REF)).price
        spread_note = M.FloatingRateNote("F", START, END, N, 0.01, m["ccy"], m["index"], payment_frequency=frequency)
        spread_result = ctx.evaluate(M.Trade(spread_note, trade_date=REF), ["Value", "Cashflows"])
        coupons = rows(spread_result, "FloatingRateCoupon")
        # The spread's own accrual on the coupon's day count, each coupon paid at its accrual end.
        spread_by_hand = sum(N * 0.01 * year_fraction(m["dc"], str(c.accrual_start), str(c.accrual_end))
                             * curve.discount_factor(str(c.payment_date)) for c in coupons.itertuples())
        telescoped = N * (curve.discount_factor(START) - curve.discount_factor(END))
    assert -leg == pytest.approx(telescoped, rel=1e-10)
    # Paid N at its start, the coupons and N back at its end: worth nothing at zero spread, the spread's accrual
    # at a spread.
    assert abs(note_value) < 1e-9 * N
    assert len(coupons) == {"Once": 1, "Annual": 5, "Quarterly": 20}[frequency]
    assert spread_result.price == pytest.approx(spread_by_hand, rel=1e-10)


def growth_date(d):
    """The business day a CDI period starting or ending on `d` grows from or to."""
    while not BRAZIL.is_business_day(d):
        d = (dt.date.fromisoformat(d) + dt.timedelta(days=1)).isoformat()
    return d


@pytest.mark.parametrize("market", ["BRL", "EUR"])
def test_a_bond_paying_an_overnight_index_flat_is_worth_its_notional_at_its_start(market):
    # No call: the tree values the coupons as projected, each N (P(s) / P(e) - 1) paid at its unadjusted accrual
    # end, and the notional back: worth N P(start) where the coupons telescope. CDI grows over business days only,
    # so a coupon ending on a weekend (2029-02-04 is a Sunday, 2029-08-04 a Saturday) grows to the Monday and the
    # next one from it, yet is paid, so discounted, on the weekend day: the coupons no longer telescope there, and
    # the bond is worth each coupon's business-day growth discounted at its payment. ESTR grows over weekends.
    m = MARKETS[market]
    hull_white = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
    configuration = M.PricerConfiguration.from_dict(
        {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
         "models": [{"market_index": m["index"], "model": hull_white}]})
    bond = M.SteppedCouponBond("SCB", START, END, N, m["ccy"], [{"Floating": {"index": m["index"], "spread": 0.0}}],
                               [1.0], None)
    grows = growth_date if market == "BRL" else (lambda d: d)
    with context(market, pricer_configurations=[configuration]) as ctx:
        result = ctx.evaluate(M.Trade(bond, trade_date=REF, pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
                              ["Value", "Cashflows"])
        p = ctx.curve(m["index"]).discount_factor
        coupons = rows(result, "FloatingRateCoupon")
        by_hand = N * p(END) + sum(N * (p(grows(str(c.accrual_start))) / p(grows(str(c.accrual_end))) - 1)
                                   * p(str(c.payment_date)) for c in coupons.itertuples())
        at_start = N * p(START)
    assert len(coupons) == 10
    assert result.price == pytest.approx(by_hand, rel=1e-10)
    if market == "EUR":
        assert result.price == pytest.approx(at_start, rel=1e-10)
    else:  # the weekend payments leave the growth over their gap
        assert abs(result.price - at_start) > 1e-6 * N


# The quotes' own terms: a swap starts on the reference date, an OIS two Brazilian business days later; both end
# modified following.
QUOTE_DATES = {"swap": {"1Y": (REF, "2026-01-29"), "2Y": (REF, "2027-01-29"), "5Y": (REF, "2030-01-29")},
               "OIS": {"1Y": ("2025-01-31", "2026-01-30"), "2Y": ("2025-01-31", "2027-01-29"),
                       "5Y": ("2025-01-31", "2030-01-31")}}


@pytest.mark.parametrize("kind", ["swap", "OIS"])
def test_cdi_quotes_compound_and_swaps_on_their_terms_are_worth_nothing(kind):
    rates = {"1Y": 0.139, "2Y": 0.138, "5Y": 0.137}
    quotes = {(f"swap_BRL_CDI_{t}" if kind == "swap" else f"OIS_BRL_CDI_{t}_Once_Once"): r for t, r in rates.items()}
    dates = QUOTE_DATES[kind]
    with context("BRL", quotes) as ctx:
        curve = ctx.curve("CDI")
        values = {t: ctx.evaluate(M.Trade(cdi_swap(rates[t], *dates[t]), trade_date=REF)).price for t in rates}
        off_market = ctx.evaluate(M.Trade(cdi_swap(0.135, *dates["5Y"]), trade_date=REF)).price
        growth = {t: curve.discount_factor(s) / curve.discount_factor(e) for t, (s, e) in dates.items()}
        p5 = [curve.discount_factor(d) for d in dates["5Y"]]
    for t, (start, end) in dates.items():
        # One fixed payment N ((1 + K)^tau - 1) against N (P(s) / P(e) - 1), both paid at e: P(s) / P(e) = (1 + K)^tau.
        assert growth[t] == pytest.approx((1 + rates[t]) ** year_fraction("Business252", start, end), rel=1e-12), t
        assert abs(values[t]) < 1e-6, t
    tau5 = year_fraction("Business252", *dates["5Y"])
    assert off_market == pytest.approx(N * ((1.135) ** tau5 * p5[1] - p5[0]), rel=1e-10)


def test_a_cdi_coupon_pays_the_index_accumulated_the_day_before_its_start_and_the_day_after():
    start, end = "2025-01-29", "2030-01-29"
    fixing = 0.1365
    store = M.FixingStore()
    store.add("CDI", start, fixing)
    amounts = {}
    for reference in ("2025-01-28", "2025-01-30"):
        with context("BRL", reference=reference, fixings=store, anchor_fixings=True) as ctx:
            curve = ctx.curve("CDI")
            result = ctx.evaluate(M.Trade(cdi_swap(0.137, start, end), trade_date="2025-01-27"),
                                  ["Value", "Cashflows"])
            amount = -rows(result, "FloatingRateCoupon").amount.iloc[0]
            if reference < start:
                by_hand = N * (curve.discount_factor(start) / curve.discount_factor(end) - 1)
            else:
                # The stored fixing over its one business day, then the curve from the reference date on.
                by_hand = N * ((1 + fixing) ** (1 / 252) * curve.discount_factor(reference)
                               / curve.discount_factor(end) - 1)
        assert amount == pytest.approx(by_hand, rel=1e-10), reference
        amounts[reference] = amount / N
    # No jump as the coupon starts: five years of CDI at about 13.7% either side of its first day.
    assert amounts["2025-01-30"] == pytest.approx(amounts["2025-01-28"], rel=2e-3)


def compound_factor(compounding, rate, tau):
    return {"Simple": 1 + rate * tau, "Compounded": (1 + rate) ** tau, "Continuous": math.exp(rate * tau)}[compounding]


@pytest.mark.parametrize("compounding", ["Simple", "Compounded", "Continuous"])
@pytest.mark.parametrize("market", ["BRL", "EUR", "USD"])
def test_a_fixed_leg_paid_once_compounds_under_its_rate_definition(market, compounding):
    rate = 0.125
    with context(market) as ctx:
        trade = M.Trade(swap(market, rate, compounding=compounding, rate_frequency="Annual"), trade_date=REF)
        result = ctx.evaluate(trade, ["Value", "Cashflows", "FairRate(0)"])
        fair = result.fair_rate
        at_fair = ctx.evaluate(M.Trade(swap(market, fair, compounding=compounding, rate_frequency="Annual"),
                                       trade_date=REF)).price
    tau = year_fraction(MARKETS[market]["dc"], START, END)
    fixed = rows(result, "FixedRateCoupon").amount
    assert len(fixed) == 1
    if compounding == "Simple":
        assert fixed.iloc[0] == rate * (tau * N)  # the simple coupon's own bits
    else:
        assert fixed.iloc[0] == pytest.approx(N * (compound_factor(compounding, rate, tau) - 1), rel=1e-13)
    assert abs(at_fair) < 1e-6
    # Compounded at no period (rate frequency Once) names nothing to compound over: simple interest, not zero.
    with context(market) as ctx:
        once = ctx.evaluate(M.Trade(swap(market, rate, compounding=compounding, rate_frequency="Once"),
                                    trade_date=REF), ["Value", "Cashflows"])
    expected = N * (math.exp(rate * tau) - 1) if compounding == "Continuous" else rate * (tau * N)
    assert rows(once, "FixedRateCoupon").amount.iloc[0] == pytest.approx(expected, rel=1e-13)


@pytest.mark.parametrize("market", ["BRL", "EUR"])
def test_a_periodic_bond_coupon_keeps_simple_interest_whatever_its_compounding(market):
    m = MARKETS[market]
    bond = M.FixedRateBond("B", START, END, N, 0.125, m["ccy"], day_counter=m["dc"], compounding="Compounded",
                           rate_frequency="Annual", payment_frequency="Annual")
    with context(market) as ctx:
        result = ctx.evaluate(M.Trade(bond, trade_date=REF, pricing_anchor=M.BondPricingAnchor.z_spread(0.0)),
                              ["Value", "Cashflows"])
    first = rows(result, "FixedRateCoupon").iloc[0]
    assert str(first.payment_date) == "2026-02-04"
    assert first.amount == 0.125 * (year_fraction(m["dc"], START, "2026-02-04") * N)


@pytest.mark.parametrize("market, rate, frequency", [("BRL", 0.16, "Once"), ("BRL", 0.16, "Annual"),
                                                     ("EUR", 0.03, "Once")])
def test_xva_exposure_on_the_reference_date_is_the_value_of_an_overnight_swap(market, rate, frequency):
    m = MARKETS[market]
    model = {"market_index": m["index"], "lambda": 0.03, "parameter_source": TINY}
    config = M.XvaConfig.from_dict({"model_configs": [model], "n_paths": 4, "seed": 5, "frequency": "Quarterly"})
    end = "2030-01-29"
    trade = M.Trade(swap(market, rate, REF, end, frequency=frequency, compounding="Compounded",
                         rate_frequency="Annual"), trade_date=REF)
    with context(market) as ctx:
        curve = ctx.curve(m["index"])
        result = ctx.evaluate(trade, ["Value", "Cashflows"])
        frame = ctx.run_xva(config, [M.NettingSet("A", [trade], M.CsaTerms(m["index"], m["ccy"], 0.0, 0.4))]) \
            .exposures[0].to_dataframe()
        # Received: the fixed coupons, compounded when paid Once, simple when paid Annually; paid: the index,
        # which telescopes to N (P(start) - P(end)).
        fixed = 0.0
        for c in rows(result, "FixedRateCoupon").itertuples():
            tau = year_fraction(m["dc"], str(c.accrual_start), str(c.accrual_end))
            per_unit = (1 + rate) ** tau - 1 if frequency == "Once" else rate * tau
            fixed += N * per_unit * curve.discount_factor(str(c.payment_date))
        by_hand = fixed - N * (curve.discount_factor(REF) - curve.discount_factor(end))
    assert by_hand > 1e4  # in the money: the exposure is the value, not a floor at zero
    assert result.price == pytest.approx(by_hand, rel=1e-10)
    assert frame.ee.iloc[0] == pytest.approx(result.price, rel=1e-9)


def test_sensitivities_of_a_cdi_swap_are_central_bumps_of_its_quotes():
    rates = {"1Y": 0.139, "2Y": 0.138, "5Y": 0.137, "10Y": 0.131}
    quotes = {f"OIS_BRL_CDI_{t}_Once_Once": r for t, r in rates.items()}
    trade = M.Trade(cdi_swap(0.135, START, "2028-02-03"), trade_date=REF)
    with context("BRL", quotes) as ctx:
        exposure = dict(ctx.evaluate(trade, ["Value", "Sensitivities"]).raw_sensitivities)
    h = 1e-5
    for label in quotes:
        bumped = []
        for move in (h, -h):
            with context("BRL", {**quotes, label: quotes[label] + move}) as ctx:
                bumped.append(ctx.evaluate(trade).price)
        central = (bumped[0] - bumped[1]) / (2 * h)
        assert exposure[label] == pytest.approx(central, rel=1e-6, abs=1e-3), label
    assert abs(exposure["OIS_BRL_CDI_2Y_Once_Once"]) > 1e5  # the swap's own pillars move it


def cdi_loan(start="2025-02-04", end="2027-02-04", spread=0.0, **kw):
    """A monthly loan of 1,000,000 paying CDI plus the spread; bullet unless a repayment is given."""
    kw.setdefault("repayment", "Bullet")
    kw.setdefault("calendar", BRAZIL)
    return M.Loan("CDI-LOAN", start, end, 1e6, [M.FloatingRateCoupon("CDI", spread)], "BRL",
                  payment_frequency="Monthly", **kw)


def business(d):
    """The business day a CDI period starting or ending on d grows from or to: d itself, or the next one."""
    return str(BRAZIL.adjust(M.Date.parse(d), "Following"))


def paid_by_hand(result, p, amount_of):
    """Every coupon's amount (amount_of) and every redemption, each discounted from its payment date."""
    value = sum(r.amount * p(str(r.payment_date)) for r in rows(result, "Redemption").itertuples())
    for c in rows(result, "FloatingRateCoupon").itertuples():
        assert BRAZIL.is_business_day(str(c.payment_date)) and str(c.payment_date) >= str(c.accrual_end)
        value += amount_of(c) * p(str(c.payment_date))
    return value


@pytest.mark.parametrize("index_tenor", [None, "1M", "3M"])
def test_a_cdi_bullet_loan_is_worth_its_coupons_of_accumulated_cdi(index_tenor):
    # Each coupon pays what CDI accumulates over its month, N (P(s) / P(e) - 1), s and e its accrual dates or the
    # business days after them when they fall on a holiday or a weekend, whatever tenor the loan's observations name,
    # on the next business day when its month ends on a holiday or a weekend: paid at e, the coupons and the
    # notional back at the end telescope to N P(start).
    loan = cdi_loan(**({} if index_tenor is None else {"index_tenor": index_tenor}))
    with context("BRL") as ctx:
        result = ctx.evaluate(M.Trade(loan, trade_date=REF), ["Value", "Cashflows"])
        p = ctx.curve("CDI").discount_factor
        by_hand = paid_by_hand(result, p, lambda c: 1e6 * (p(business(str(c.accrual_start))) /
                                                           p(business(str(c.accrual_end))) - 1))
        at_start = 1e6 * p("2025-02-04")
    assert result.price == pytest.approx(by_hand, rel=1e-12)
    assert result.price == pytest.approx(at_start, rel=1e-12)  # 2025-10-04, a Saturday, among others


def test_an_amortising_cdi_loan_is_its_coupons_and_repayments_discounted():
    loan = cdi_loan(spread=0.01, repayment="French", amortization_rate=0.14)
    with context("BRL") as ctx:
        result = ctx.evaluate(M.Trade(loan, trade_date=REF), ["Value", "Cashflows"])
        p = ctx.curve("CDI").discount_factor
        coupons, repayments = rows(result, "FloatingRateCoupon"), rows(result, "Redemption")
        by_hand = sum(r.amount * p(str(r.payment_date)) for r in repayments.itertuples())
        for c in coupons.itertuples():
            start, end = str(c.accrual_start), str(c.accrual_end)
            tau = year_fraction("Business252", start, end)
            # N_i (P(s_i) / P(e_i) - 1) and the spread's accrual, shown with its rate on the coupon's day count.
            grown = p(business(start)) / p(business(end))
            amount = c.notional * (grown - 1 + 0.01 * tau)
            assert c.amount == pytest.approx(amount, rel=1e-12), start
            assert c.fixing == pytest.approx((grown - 1) / tau, rel=1e-12), start
            by_hand += amount * p(str(c.payment_date))
    assert len(coupons) == 24 and repayments.amount.sum() == pytest.approx(1e6, rel=1e-12)
    assert coupons.notional.iloc[-1] < 0.1 * 1e6  # amortised
    assert result.price == pytest.approx(by_hand, rel=1e-10)


def stored_cdi_fixings(start):
    """A CDI fixing for each business day from start to the reference date, each a basis point above the last."""
    fixings = {}
    day = M.Date.parse(start)
    while day < M.Date.parse(REF):
        fixings[day] = 0.1215 + 0.0001 * len(fixings)
        day = BRAZIL.advance(day, "1D")
    store = M.FixingStore()
    for d, f in fixings.items():
        store.add("CDI", d, f)
    return fixings, store


def test_a_started_cdi_loan_coupon_compounds_its_fixings_to_the_reference_date():
    # The first month runs from 2025-01-06; valued on the 29th, its business days before the 29th take their
    # stored fixings, each compounded over its 1/252 of a year, and the curve carries it on to its end.
    fixings, store = stored_cdi_fixings("2025-01-06")
    loan = cdi_loan("2025-01-06", "2026-01-06", spread=0.005)
    with context("BRL", fixings=store, anchor_fixings=True) as ctx:
        result = ctx.evaluate(M.Trade(loan, trade_date="2025-01-02"), ["Value", "Cashflows"])
        p = ctx.curve("CDI").discount_factor
        first = rows(result, "FloatingRateCoupon").iloc[0]
        growth = math.prod((1 + f) ** (1 / 252) for f in fixings.values()) * p(REF) / p("2025-02-06")
        tau = year_fraction("Business252", "2025-01-06", "2025-02-06")
        assert str(first.accrual_end) == "2025-02-06"
        assert first.amount == pytest.approx(1e6 * (growth - 1 + 0.005 * tau), rel=1e-12)
        # A business day without its stored fixing is named.
        del fixings[M.Date.parse("2025-01-15")]
        gappy = M.FixingStore()
        for d, f in fixings.items():
            gappy.add("CDI", d, f)
    with context("BRL", fixings=gappy, anchor_fixings=True) as ctx, pytest.raises(M.MarivelError) as info:
        ctx.evaluate(M.Trade(loan, trade_date="2025-01-02"))
    assert "missing CDI fixing for 2025-01-15" in str(info.value)
    assert "floating coupon accruing from 2025-01-06 to 2025-02-06" in str(info.value)


@pytest.mark.parametrize("start, current_end", [
    ("2024-11-01", "2025-05-01"),   # Thursday, Labour Day
    ("2024-11-03", "2025-05-03"),   # Saturday
    ("2024-10-12", "2025-04-12"),   # Saturday
    ("2024-11-05", "2025-05-05"),   # Monday
])
def test_a_started_cdi_bullet_loan_at_zero_spread_is_worth_its_stored_growth(start, current_end):
    # Each coupon's growth ends where the next one's starts, so on its own curve the loan telescopes to N times
    # what its stored fixings compounded to: a current coupon ending on a holiday or weekend carries the curve on
    # to the next business day, where the next coupon starts to grow.
    fixings, store = stored_cdi_fixings("2024-10-01")
    first = M.Date.parse(start)
    growth = math.prod((1 + f) ** (1 / 252) for d, f in fixings.items() if d >= first)
    loan = M.Loan("CDI-LOAN", start, "2027" + start[4:], 1e6, [M.FloatingRateCoupon("CDI", 0.0)], "BRL",
                  payment_frequency="Semiannual", repayment="Bullet", calendar=BRAZIL)
    with context("BRL", fixings=store, anchor_fixings=True) as ctx:
        result = ctx.evaluate(M.Trade(loan, trade_date="2024-10-01"), ["Value", "Cashflows"])
        p = ctx.curve("CDI").discount_factor
        current = rows(result, "FloatingRateCoupon").iloc[0]
        assert (str(current.accrual_start), str(current.accrual_end)) == (start, current_end)
        # The current coupon: the stored growth carried on the curve to the business day of its end; the later
        # ones from there. Paid then they would telescope to N times the stored growth.
        by_hand = paid_by_hand(result, p, lambda c: 1e6 * (
            (growth if str(c.accrual_start) == start else p(business(str(c.accrual_start)))) /
            p(business(str(c.accrual_end))) - 1))
    assert result.price == pytest.approx(by_hand, abs=1e-6)


def test_sensitivities_of_a_started_cdi_loan_whose_coupon_ends_on_a_holiday_are_central_bumps():
    _, store = stored_cdi_fixings("2024-10-01")
    loan = M.Loan("CDI-LOAN", "2024-11-01", "2027-11-01", 1e6, [M.FloatingRateCoupon("CDI", 0.01)], "BRL",
                  payment_frequency="Semiannual", repayment="Bullet", calendar=BRAZIL)
    trade = M.Trade(loan, trade_date="2024-10-01")
    quotes = MARKETS["BRL"]["quotes"]
    with context("BRL", fixings=store, anchor_fixings=True) as ctx:
        exposure = dict(ctx.evaluate(trade, ["Value", "Sensitivities"]).raw_sensitivities)
    h = 1e-5
    for label in quotes:
        bumped = []
        for move in (h, -h):
            with context("BRL", {**quotes, label: quotes[label] + move}, fixings=store, anchor_fixings=True) as ctx:
                bumped.append(ctx.evaluate(trade).price)
        central = (bumped[0] - bumped[1]) / (2 * h)
        assert exposure[label] == pytest.approx(central, rel=1e-6, abs=1e-3), label
    assert abs(exposure["ZeroRate_BRL_CDI_1Y"]) > 1e3


def test_a_sofr_loan_keeps_its_one_day_observations():
    # SOFR is quoted simple on the coupon's own Actual/360: each coupon keeps paying the one-day forward of its
    # reset day over its month, as the loan's observations say: without a calendar of its own the loan observes on
    # SOFR's, from the reset (or the business day after it) to the next business day.
    sofr = M.Calendar("UnitedStates(Sofr)")
    loan = M.Loan("SOFR-LOAN", "2025-02-04", "2027-02-04", 1e6, [M.FloatingRateCoupon("SOFR", 0.0)], "USD",
                  payment_frequency="Monthly", repayment="Bullet")
    with context("USD") as ctx:
        result = ctx.evaluate(M.Trade(loan, trade_date=REF), ["Value", "Cashflows"])
        p = ctx.curve("SOFR").discount_factor
        by_hand = 1e6 * p("2027-02-04")
        for c in rows(result, "FloatingRateCoupon").itertuples():
            start = sofr.adjust(str(c.accrual_start))
            end = sofr.advance(start, "1D")
            one_day = (p(start) / p(end) - 1) * 360 / (end - start)
            assert c.fixing == pytest.approx(one_day, rel=1e-12)
            by_hand += 1e6 * one_day * year_fraction("Actual360", str(c.accrual_start), str(c.accrual_end)) \
                * p(str(c.payment_date))
    assert result.price == pytest.approx(by_hand, rel=1e-12)


def first_period_rate(p, start, end):
    """What CDI accumulates from start to end, as a rate on Business/252."""
    return (p(start) / p(end) - 1) / year_fraction("Business252", start, end)


def test_a_french_cdi_loan_amortises_at_what_its_first_month_accumulates_whatever_its_start_weekday():
    # Built with a context, its amortisation rate is its first coupon's rate as the loan pays it, plus the
    # spread: on a Friday start a one-day reading would see Friday to Monday (three days' growth over one
    # business day) and amortise at about three times the rate of a Monday start.
    with context("BRL") as ctx:
        p = ctx.curve("CDI").discount_factor
        made = {}
        for start, first_end in (("2025-02-07", "2025-03-07"), ("2025-02-10", "2025-03-10")):
            loan = cdi_loan(start, "2027" + start[4:], spread=0.01, repayment="French", context=ctx)
            table = rows(ctx.evaluate(M.Trade(loan, trade_date=REF), ["Value", "Cashflows"]), "FloatingRateCoupon")
            rate = loan.to_dict()["amortization_rate"]
            assert rate == pytest.approx(first_period_rate(p, start, first_end) + 0.01, rel=1e-12), start
            assert rate == pytest.approx(table.fixing.iloc[0] + 0.01, rel=1e-12), start   # the rate it is paid
            made[start] = (rate, table.notional.iloc[1])
    (friday, fri_after_first), (monday, mon_after_first) = made.values()
    assert abs(friday - monday) < 1e-4
    # The first instalment repays nearly the same principal (later ones differ by their months' business days).
    assert fri_after_first == pytest.approx(mon_after_first, rel=1e-4)
    # A SOFR loan's coupons keep their one-day observations (on the loan's calendar, without one of its own
    # SOFR's: from Friday to Monday), and so does its amortisation rate.
    with context("USD") as usd:
        p = usd.curve("SOFR").discount_factor
        built = M.Loan("SOFR-LOAN", "2025-02-07", "2027-02-07", 1e6, [M.FloatingRateCoupon("SOFR", 0.01)], "USD",
                       payment_frequency="Monthly", context=usd)
    assert built.to_dict()["amortization_rate"] == \
        pytest.approx((p("2025-02-07") / p("2025-02-10") - 1) * 360 / 3 + 0.01, rel=1e-12)


@pytest.mark.parametrize("start", ["2025-02-07", "2025-02-10", "2025-03-03"],
                         ids=["Friday", "Monday", "Carnival Monday"])
def test_a_french_cdi_loan_repays_its_first_instalment_at_the_rate_its_first_month_grows(start):
    # A one-year monthly French loan of 1,000,000 at zero spread, built with a context: it amortises at
    # R = (P(s') / P(e') - 1) / tau_1, s' and e' its first month's ends moved to the next business day (Carnival
    # Monday and Tuesday to Wednesday 2025-03-05), tau_i each month's business days / 252. With r_i = R tau_i the
    # level instalment is A = N / sum_k prod_{i<=k} 1 / (1 + r_i), and the first redemption A - N r_1.
    y, m, d = map(int, start.split("-"))
    dates = [dt.date(y + (m - 1 + k) // 12, (m - 1 + k) % 12 + 1, d).isoformat() for k in range(13)]
    with context("BRL") as ctx:
        p = ctx.curve("CDI").discount_factor
        loan = cdi_loan(start, dates[-1], repayment="French", context=ctx)
        table = ctx.evaluate(M.Trade(loan, trade_date=REF), ["Value", "Cashflows"]).coupons
        grown = p(str(BRAZIL.adjust(dates[0]))) / p(str(BRAZIL.adjust(dates[1])))
    rate = (grown - 1) / year_fraction("Business252", dates[0], dates[1])
    assert loan.to_dict()["amortization_rate"] == pytest.approx(rate, rel=1e-12)
    periodic = [rate * year_fraction("Business252", a, b) for a, b in zip(dates, dates[1:])]
    annuity, discount = 0.0, 1.0
    for r in periodic:
        discount /= 1 + r
        annuity += discount
    first = 1e6 / annuity - 1e6 * periodic[0]
    assert table[table.type == "Redemption"].amount.iloc[0] == pytest.approx(first, rel=1e-12, abs=1e-6)


def test_a_started_french_cdi_loan_amortises_at_its_first_month_from_its_fixings():
    # Started on 2025-01-06 and built on the 29th with fixings anchored: its first month compounds the stored
    # daily fixings to the reference date and the curve on to its end, as its first coupon is paid.
    fixings, store = stored_cdi_fixings("2025-01-06")
    with context("BRL", fixings=store, anchor_fixings=True) as ctx:
        loan = cdi_loan("2025-01-06", "2026-01-06", spread=0.005, repayment="French", context=ctx)
        first = rows(ctx.evaluate(M.Trade(loan, trade_date="2025-01-02"), ["Value", "Cashflows"]),
                     "FloatingRateCoupon").iloc[0]
        p = ctx.curve("CDI").discount_factor
        growth = math.prod((1 + f) ** (1 / 252) for f in fixings.values()) * p(REF) / p("2025-02-06")
    by_hand = (growth - 1) / year_fraction("Business252", "2025-01-06", "2025-02-06") + 0.005
    assert loan.to_dict()["amortization_rate"] == pytest.approx(by_hand, rel=1e-12)
    assert first.fixing + 0.005 == pytest.approx(by_hand, rel=1e-12)


def test_a_cdi_loan_resetting_on_a_weekend_values_and_a_coupon_of_no_business_day_names_the_calendar():
    # A monthly coupon pays what the index accumulates over its month, whatever day it resets on: the loan on
    # the null calendar pays the coupons of the loan on Brazil's, which pays them on business days, as the loan
    # without a calendar of its own does.
    def cdi_loan_on(frequency, end, **calendar):
        return M.Loan("CDI-LOAN", "2025-01-31", end, 1e6, [M.FloatingRateCoupon("CDI", 0.01)], "BRL",
                      payment_frequency=frequency, amortization_rate=0.14, **calendar)

    with context("BRL") as ctx:
        plain = ctx.evaluate(M.Trade(cdi_loan_on("Monthly", "2026-01-30", calendar="NullCalendar"), trade_date=REF),
                             ["Value", "Cashflows"]).coupons
        rolled = ctx.evaluate(M.Trade(cdi_loan_on("Monthly", "2026-01-30", calendar=BRAZIL), trade_date=REF),
                              ["Value", "Cashflows"])
        own = ctx.evaluate(M.Trade(cdi_loan_on("Monthly", "2026-01-30"), trade_date=REF), ["Value", "Cashflows"])
        p = ctx.curve("CDI").discount_factor
        assert list(rolled.coupons.amount) == list(plain.amount)
        moved = sum(a * p(str(BRAZIL.adjust(str(d)))) for a, d, t in zip(plain.amount, plain.payment_date, plain.type)
                    if t != "Disbursement" and str(d) > REF)
        assert rolled.price == pytest.approx(moved, rel=1e-12)
        assert own.price == rolled.price and own.coupons.equals(rolled.coupons)
    # A daily coupon from Saturday to Sunday holds no business day: on the null calendar it keeps its one-day
    # observation, which holds no time either, and the refusal names the coupon and the term that mends it.
    daily = cdi_loan_on("Daily", "2025-02-10", calendar="NullCalendar")
    with context("BRL") as ctx, pytest.raises(M.MarivelError) as info:
        ctx.evaluate(M.Trade(daily, trade_date=REF))
    text = str(info.value)
    assert "Positive time required" in text
    assert "CDI-LOAN" in text and "accruing from 2025-02-01 to 2025-02-02" in text
    assert "set the loan's calendar term to the index's calendar, Brazil(Settlement)" in text
    with context("BRL") as ctx:
        on_calendar = ctx.evaluate(M.Trade(cdi_loan_on("Daily", "2025-02-10", calendar=BRAZIL), trade_date=REF)).price
        assert on_calendar > 0.0
        assert ctx.evaluate(M.Trade(cdi_loan_on("Daily", "2025-02-10"), trade_date=REF)).price == on_calendar
