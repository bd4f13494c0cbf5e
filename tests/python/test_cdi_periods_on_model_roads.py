"""A CDI period starting or ending on a Brazilian holiday or weekend, read by a model: the Hull-White swaption's
floating leg (an underlying on another calendar, so a period may start or end on Carnival) and a payoff script's
RateIndex. CDI accrues over business days only, so such a period grows from or to the index's next business day, as
the same period's coupon in a swap or note does: on the calendar-day curve of one flat zero pillar (no market move)
its growth is P(g(start)) / P(g(end)) whatever the reference date."""
import datetime as dt
import math

import pytest

import marivel as M
from test_cdi_periods_and_fixings import PILLAR, N, bus252, context, growth_date, next_business_day

COLLATERAL = M.MarketIndex.collateral("BRL", "USD")
HULL_WHITE = M.PricerConfiguration.from_dict(
    {"instrument_type": "EuropeanSwaption", "pricer": "HullWhiteClosedForm",
     "models": [{"market_index": "CDI", "model": {"HullWhite": {"alpha": 0.03,
                                                                "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]})


def swaption_context(reference, two_curves):
    """CDI on its calendar-day curve; discounted on it, or on a BRL collateral curve (the leg then enters coupon by
    coupon)."""
    quotes = {PILLAR: 0.13}
    curves = [M.CurveConfiguration.from_dict({"market_index": "CDI", "quotes": [PILLAR]})]
    discount = "CDI"
    if two_curves:
        collateral = {f"DiscountFactor_BRL_Collateral(BRL/USD)_{y}Y": math.exp(-0.11 * y) for y in (1, 2, 5)}
        quotes.update(collateral)
        curves.append(M.CurveConfiguration(COLLATERAL, list(collateral)))
        discount = COLLATERAL
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
    return M.PricingContext(store, curves, csa_policy=M.SingleCurveCSADiscountPolicy("BRL", discount),
                            pricer_configurations=[HULL_WHITE])


# The underlying on TARGET starts on its expiry and ends on its maturity, both legs paid once at the end.
SWAPTIONS = [
    ("from Carnival Monday 2026", "2026-02-16", "2026-05-18", ["2026-02-12", "2026-02-13", "2026-02-14", "2026-02-16"]),
    ("to Carnival Tuesday 2026", "2025-12-16", "2026-02-17", ["2025-12-12", "2025-12-13", "2025-12-15"]),
    ("from Carnival Tuesday 2025", "2025-03-04", "2025-06-04", ["2025-02-28", "2025-03-03", "2025-03-04"]),
]


@pytest.mark.parametrize("two_curves", [False, True], ids=["one curve", "two curves"])
@pytest.mark.parametrize("start, end, references", [c[1:] for c in SWAPTIONS], ids=[c[0] for c in SWAPTIONS])
def test_a_hull_white_swaption_grows_its_cdi_period_between_business_days(two_curves, start, end, references):
    # Struck deep below the forward, the payer is worth its underlying and the receiver nothing; payer less
    # receiver is the underlying on every model: N Pd(end) (P(g(start)) / P(g(end)) - 1 - K tau), tau on Act/360.
    strike = 0.05
    tau = (dt.date.fromisoformat(end) - dt.date.fromisoformat(start)).days / 360
    for reference in references:
        with swaption_context(reference, two_curves) as ctx:
            value = {}
            for kind in ("Payer", "Receiver"):
                swaption = M.EuropeanSwaption("S", start, end, strike, N, "BRL", "CDI", swaption_type=kind,
                                              fixed_leg_frequency="Once", floating_leg_frequency="Once",
                                              calendar="TARGET")
                value[kind] = ctx.evaluate(M.Trade(swaption, trade_date="2025-01-02")).price
            p = ctx.curve("CDI").discount_factor
            pd = ctx.curve(COLLATERAL if two_curves else "CDI").discount_factor
        underlying = N * pd(end) * (p(growth_date(start)) / p(growth_date(end)) - 1 - strike * tau)
        assert value["Payer"] - value["Receiver"] == pytest.approx(underlying, rel=1e-12), reference
        assert value["Payer"] == pytest.approx(underlying, rel=1e-9), reference


# A script reads the rate CDI compounds to over the period, r with (1 + r)^(business days / 252) its growth, and
# pays that growth less one at the end: what a CDI coupon on the period pays.
LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.0001}}}}
SCRIPTED = [
    ("from Carnival Monday", "2025-03-03", "2025-06-03", ["2025-02-27", "2025-02-28", "2025-03-01", "2025-03-03"]),
    ("to Carnival Tuesday", "2024-12-04", "2025-03-04", ["2024-11-29", "2024-11-30", "2024-12-02"]),
    ("to a Saturday", "2024-12-03", "2025-03-01", ["2024-11-29", "2024-12-02"]),
]


@pytest.mark.parametrize("start, end, references", [c[1:] for c in SCRIPTED], ids=[c[0] for c in SCRIPTED])
def test_a_script_reads_a_cdi_period_bounded_by_a_holiday_between_business_days(start, end, references):
    tau = bus252(start, end)
    for reference in references:
        # Read on the reference date (the curve's own rate, also the controls' expectation) and on a path a day
        # before the period starts; both paid at the end.
        before = (dt.date.fromisoformat(start) - dt.timedelta(days=1)).isoformat()
        code = f'RateIndex("CDI", "{start}", "{end}")'
        events = [{"date": reference, "code": f"x = 0; today = {code};"}]
        if before > reference:
            events.append({"date": before, "code": f"later = {code};"})
        else:
            events[0]["code"] += " later = today;"
        events.append({"date": end, "code": f"x pays (1 + later) ** {tau!r} - 1;"})
        script = {"events": events, "currency": "BRL", "models": [{"market_index": "CDI", "model": LGM}],
                  "result_variable": "x"}
        with context(reference, None) as ctx:
            means = ctx.evaluate_script(script, 64, 11)
            p = ctx.curve("CDI").discount_factor
        growth = p(growth_date(start)) / p(growth_date(end))
        assert (1 + means["today"]) ** tau == pytest.approx(growth, rel=1e-13), reference
        assert (1 + means["later"]) ** tau == pytest.approx(growth, rel=1e-8), reference
        assert means["x"] == pytest.approx((growth - 1) * p(end), rel=1e-6), reference


# A CDI period of weekend and holidays alone accrues nothing: it grows from and to the same business day, so it has
# no rate, and a caplet on it is refused. The script read the curve's instantaneous rate there instead (0.13, the
# flat zero rate). Refused alike wherever the script reads it: on the reference date and on a later event, on one
# path and with the control variates (whose expectation is read without a path), sharp and smoothed.
EMPTY_PERIODS = [("Good Friday to Tiradentes Monday", "2025-04-18", "2025-04-21"),
                 ("a weekend", "2025-01-04", "2025-01-06"),
                 ("Carnival Saturday to Ash Wednesday", "2025-03-01", "2025-03-05")]


@pytest.mark.parametrize("start, end", [c[1:] for c in EMPTY_PERIODS], ids=[c[0] for c in EMPTY_PERIODS])
def test_a_script_refuses_a_cdi_period_without_a_business_day_as_the_caplet_does(start, end):
    reference = "2024-12-02"
    with context(reference, None) as ctx:
        caplet = M.Trade(M.CapletFloorlet("C", start, start, end, end, 0.1, "BRL", "CDI", "Caplet"), notional=N,
                         trade_date=reference)
        with pytest.raises(M.MarivelError) as refused:
            ctx.evaluate(caplet)
        innermost = "Forward end date must follow its start"
        assert refused.value.message.endswith(innermost), refused.value.message
        read = f'RateIndex("CDI", "{start}", "{end}")'
        for when in (reference, "2024-12-20"):
            for guard in ("", "if 1 > 0 { y = 1; } "):
                for n_paths, result in ((1, None), (32, "x")):
                    events = [{"date": reference, "code": "x = 0; y = 0;"}, {"date": when, "code": f"{guard}x = {read};"}]
                    product = {"events": events, "currency": "BRL", "models": [{"market_index": "CDI", "model": LGM}],
                               "result_variable": result}
                    with pytest.raises(M.MarivelValueError) as info:
                        ctx.evaluate_script(product, n_paths, 1)
                    message = info.value.message
                    assert message.endswith(innermost), message
                    assert f"script event dated {when} reads CDI over the period {start} to {end}, which holds no " \
                           "business day of the index" in message, message
        # A day more, a business day's growth: read on the reference date it is the curve's, (P(b) / P(e))^(252) - 1.
        after = next_business_day(dt.date.fromisoformat(growth_date(end))).isoformat()
        events = [{"date": reference, "code": f'x = RateIndex("CDI", "{start}", "{after}");'}]
        means = ctx.evaluate_script({"events": events, "currency": "BRL",
                                     "models": [{"market_index": "CDI", "model": LGM}]}, 1, 1)
        p = ctx.curve("CDI").discount_factor
        assert means["x"] == pytest.approx((p(growth_date(end)) / p(after)) ** 252 - 1, rel=1e-12)
