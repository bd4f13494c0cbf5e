"""A stored fixing no rate of its index can be is refused wherever it is read, naming the index, the day and the
fixing: grown at it over its own span (an overnight rate's day, a term rate's tenor) as the index quotes it, a unit
keeps nothing or no number (CDI at or below -100%, 1 + f tau at or below zero for a simple rate). The roads: bond
coupons on the lattice and the Fourier grid (value, sensitivities, cash flows, spreads), run_xva before any path,
the cash-flow table of a paid coupon, loans, caps and caplets on term indices. A negative fixing a rate can be
values as compounding it by hand gives."""
import datetime as dt
import math

import pytest

import marivel as M
import product_market as pm

N = 1e6
BRAZIL = M.Calendar("Brazil(Settlement)")
TARGET = M.Calendar("TARGET")
US_SOFR = M.Calendar("UnitedStates(SOFR)")
HULL_WHITE = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
SOUND = {"CDI": 0.13, "ESTR": 0.03, "SOFR": 0.043, "EURIBOR6m": 0.032}
CCY = {"CDI": "BRL", "ESTR": "EUR", "SOFR": "USD", "EURIBOR6m": "EUR"}
ENGINES = {"lattice": {"TreeBased": {}}, "Fourier grid": {"BackwardFourierEvolution": {}}}
CDI_REFERENCE = "2025-03-20"
CDI_VOLS = {f"capletfloorlet_BRL_CDI_3M_{e}_Absolute_{k}_Straddle_Black": 0.01 for e in ("1Y", "3Y")
            for k in ("0.02", "0.15")}
SOFR_QUOTES = {f"OIS_USD_SOFR_{t}": r for t, r in (("1Y", 0.043), ("2Y", 0.041), ("5Y", 0.039), ("10Y", 0.040))}


def business_days(calendar, start, end):
    d = dt.date.fromisoformat(start)
    while d < dt.date.fromisoformat(end):
        if calendar.is_business_day(d.isoformat()):
            yield d.isoformat()
        d += dt.timedelta(days=1)


def fixings(index, day, value, calendar, start, end, drop=None):
    """The sound fixing of `index` on every business day, `value` on `day`, none on `drop`."""
    store = M.FixingStore()
    for d in business_days(calendar, start, end):
        if d != drop:
            store.add(index, d, value if d == day else SOUND[index])
    return store


def configurations(index, engine):
    out = [M.PricerConfiguration.from_dict({"instrument_type": "Loan", "pricer": {"Loan": {}}})]
    if engine:
        out.append(M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": ENGINES[engine],
                                                    "models": [{"market_index": index, "model": HULL_WHITE}]}))
    return out


def market(index, day, value, engine=None, drop=None):
    """CDI on one zero pillar at 2025-03-20; ESTR, EURIBOR 6M (the README's curves) and SOFR at 2025-01-29."""
    if index == "CDI":
        quotes = {"ZeroRate_BRL_CDI_2027-06-30": 0.13, **CDI_VOLS}
        store = M.QuoteStore.from_dict({"reference_date": CDI_REFERENCE,
                                        "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})
        surface = M.VolatilitySurfaceConfiguration.from_dict(
            {"market_index": "CDI", "quotes": list(CDI_VOLS), "extrapolation_policy": "Flat"})
        return M.PricingContext(store, [M.CurveConfiguration("CDI", ["ZeroRate_BRL_CDI_2027-06-30"])],
                                volatility_surfaces=[surface], anchor_fixings=True,
                                fixings=fixings("CDI", day, value, BRAZIL, "2024-11-01", CDI_REFERENCE, drop),
                                csa_policy=M.SingleCurveCSADiscountPolicy("BRL", "CDI"),
                                pricer_configurations=configurations("CDI", engine))
    if index == "SOFR":
        store = M.QuoteStore.from_dict({"reference_date": pm.REFERENCE_DATE,
                                        "quotes": [{"identifier": k, "mid": v} for k, v in SOFR_QUOTES.items()]})
        return M.PricingContext(store, [M.CurveConfiguration("SOFR", list(SOFR_QUOTES))],
                                fixings=fixings("SOFR", day, value, US_SOFR, "2024-04-01", pm.REFERENCE_DATE, drop),
                                csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"),
                                pricer_configurations=configurations("SOFR", engine))
    return pm.context(fixings=fixings(index, day, value, TARGET, "2024-04-01", pm.REFERENCE_DATE, drop),
                      pricer_configurations=configurations("ESTR", engine))


def trade(kind, index, start, frequency="Quarterly"):
    ccy, booked = CCY[index], "2024-04-01"
    strike = 0.10 if index == "CDI" else 0.02
    made = {
        "note": lambda: M.FloatingRateNote("F", start, "2027-01-06", N, 0.0, ccy, index, payment_frequency=frequency),
        "swap": lambda: M.Swap("S", start, "2027-01-06", N, 0.03, ccy, index, fixed_leg_frequency="Annual",
                               floating_leg_frequency=frequency),
        "loan": lambda: M.Loan("L", start, "2026-01-06", N, [M.FloatingRateCoupon(index, 0.0)], ccy,
                               payment_frequency=frequency, repayment="Bullet"),
        "cap": lambda: M.CapFloor("CAP", start, "2026-01-06", strike, N, ccy, index, "Cap", frequency=frequency),
        "bond": lambda: M.SteppedCouponBond("B", start, "2027-01-06", N, ccy, [M.FloatingRateCoupon(index, 0.0)],
                                            [1.0], payment_frequency=frequency),
    }
    if kind == "caplet":
        end = (dt.date.fromisoformat(start) + dt.timedelta(days=91)).isoformat()
        return M.Trade(M.CapletFloorlet("C", start, start, end, end, strike, ccy, index, "Caplet"), notional=N,
                       trade_date=booked)
    if kind == "bond":
        return M.Trade(made["bond"](), trade_date=booked, pricing_anchor=M.BondPricingAnchor.z_spread(0.0))
    return M.Trade(made[kind](), trade_date=booked)


def number(x):
    """A double as the library writes it."""
    return "NaN" if math.isnan(x) else repr(x).removesuffix(".0")


def refusal(index, day, fixing, growth, term_end=None):
    over = f"over its term to {term_end}" if term_end else "over its day"
    return (f"the stored {index} fixing for {day} is {number(fixing)}, which no rate can be: {over} it grows a unit "
            f"to {number(growth)}; correct it in the fixing store (FixingStore.add)")


def refused(call, *args):
    with pytest.raises(M.MarivelValueError) as info:
        call(*args)
    assert info.value.code == "invalid_value"
    return str(info.value)


# CDI compounds annually on Business/252: a day grows a unit to (1 + f)^(1/252), nothing at -100% and no number
# below. ESTR and SOFR are simple on Actual/360: Thursday 2024-10-31 to Friday grows it to 1 + f / 360. EURIBOR 6M
# fixed on 2025-01-06 runs to 2025-07-06, 181 days: 1 + f x 181 / 360.
BOND_CASES = [
    ("CDI", "2025-03-05", "2025-03-05", "2025-04-06", -1.0, 0.0, None),
    ("CDI", "2025-03-05", "2025-03-05", "2025-04-06", -1.5, math.nan, None),
    # the running coupon, and the paid one the table lists
    ("ESTR", "2025-01-06", "2025-01-06", "2025-04-06", -400.0, 1 + -400.0 * (1 / 360), None),
    ("ESTR", "2024-10-31", "2024-10-31", "2025-01-06", -400.0, 1 + -400.0 * (1 / 360), None),
    ("SOFR", "2025-01-06", "2025-01-06", "2025-04-06", -400.0, 1 + -400.0 * (1 / 360), None),
    ("EURIBOR6m", "2025-01-06", "2025-01-06", "2025-04-06", -2.5, 1 + -2.5 * (181 / 360), "2025-07-06"),
]


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("index, day, start, end, bad, growth, term_end", BOND_CASES,
                         ids=[f"{c[0]} {c[1]} {c[4]:g}" for c in BOND_CASES])
def test_a_bond_coupon_on_a_fixing_no_rate_can_be_is_refused_on_every_road(index, day, start, end, bad, growth,
                                                                         term_end, engine):
    bond = trade("bond", index, "2025-03-05" if index == "CDI" else "2024-10-31")
    priced = M.Trade(bond.instrument, trade_date=bond.trade_date, pricing_anchor=M.BondPricingAnchor.clean_price(99.0))
    expected = f"trade B, floating coupon accruing from {start} to {end}: Invalid value error: " + \
        refusal(index, day, bad, growth, term_end)
    with market(index, day, bad, engine) as ctx:
        for requests, anchored in ((["Value"], bond), (["Value", "Sensitivities"], bond),
                                   (["Value", "Cashflows"], bond), (["Value", "ZSpread"], priced)):
            assert refused(ctx.evaluate, anchored, requests).endswith(expected), requests
    # the same bond on a sound fixing that day has a value
    with market(index, day, SOUND[index], engine) as ctx:
        assert math.isfinite(ctx.evaluate(bond).price)


def xva_config(index, sigma=0.01):
    driver = "ESTR" if index in ("ESTR", "EURIBOR6m") else index
    models = [{"market_index": driver, "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": sigma}}}]
    if index == "EURIBOR6m":
        models.append({"market_index": "EURIBOR6m", "driver": "ESTR"})
    return M.XvaConfig.from_dict({"model_configs": models, "n_paths": 8, "seed": 3, "frequency": "Quarterly"})


def netting_set(index, *trades):
    collateral = {"CDI": ("CDI", "BRL")}.get(index, ("ESTR", "EUR"))
    return M.NettingSet("A", list(trades), M.CsaTerms(*collateral, 0.01, 0.4))


XVA_CASES = [
    ("CDI", "2025-03-05", "2025-03-05", "2025-06-05", -1.0, 0.0, None),
    ("CDI", "2025-03-05", "2025-03-05", "2025-06-05", -1.5, math.nan, None),
    ("ESTR", "2024-11-04", "2024-10-31", "2025-01-31", -400.0, 1 + -400.0 * (1 / 360), None),
    ("EURIBOR6m", "2024-10-31", "2024-10-31", "2025-01-31", -2.5, 1 + -2.5 * (181 / 360), "2025-04-30"),
]


@pytest.mark.parametrize("index, day, start, end, bad, growth, term_end", XVA_CASES,
                         ids=[f"{c[0]} {c[4]:g}" for c in XVA_CASES])
def test_run_xva_refuses_a_fixing_no_rate_can_be_before_any_path_as_evaluate_does(index, day, start, end, bad, growth,
                                                                                 term_end):
    # Before: the note's first exposure 9.8e-11 and the swap's 973,956.62 on CDI at -1; NaN on path 0 at -1.5;
    # -111,240.81 on ESTR at -400.
    text = refusal(index, day, bad, growth, term_end)
    for kind, leg in (("note", 0), ("swap", 1)):
        made = trade(kind, index, start)
        with market(index, day, bad) as ctx:
            evaluated = refused(ctx.evaluate, made)
            simulated = refused(ctx.run_xva, xva_config(index), [netting_set(index, made)])
        assert evaluated.endswith(text), evaluated
        name = made.instrument.identifier
        assert simulated.endswith(f"netting set 'A': trade {name}, leg {leg}, floating coupon accruing from {start} "
                                  f"to {end}: Invalid value error: " + text), simulated


@pytest.mark.parametrize("index, day, start, bad, growth, term_end, kinds", [
    # the coupon paid on 2025-03-06 observed CDI on 2025-02-10
    ("CDI", "2025-02-10", "2025-01-06", -1.0, 0.0, None, ["note", "swap", "loan"]),
    # the coupon paid on 2024-07-30 fixed on 2024-04-30, whose six months run to 2024-10-30 (183 days)
    ("EURIBOR6m", "2024-04-30", "2024-04-30", -2.5, 1 + -2.5 * (183 / 360), "2024-10-30", ["note", "swap"]),
], ids=["CDI", "EURIBOR6m"])
def test_a_paid_coupon_on_a_fixing_no_rate_can_be_is_refused_in_the_cashflow_table(index, day, start, bad, growth,
                                                                                  term_end, kinds):
    # Before: the CDI coupon was listed with amount and fixing NaN, the EURIBOR one at -2.5 (631,944.44), no word.
    text = refusal(index, day, bad, growth, term_end)
    frequency = "Monthly" if index == "CDI" else "Quarterly"
    for kind in kinds:
        made = trade(kind, index, start, frequency)
        with market(index, day, bad) as ctx:
            assert refused(ctx.evaluate, made, ["Value", "Cashflows"]).endswith(text), kind
        # a paid coupon whose fixing is not stored is still listed without one
        with market(index, day, bad, drop=day) as ctx:
            table = ctx.evaluate(made, ["Value", "Cashflows"]).coupons
        paid = table[(table.type == "FloatingRateCoupon") & (table.accrual_start.astype(str) <= day) &
                     (table.accrual_end.astype(str) > day)]
        assert len(paid) == 1 and math.isnan(paid.fixing.iloc[0]), kind


@pytest.mark.parametrize("index, bad, growth, term_end, kinds", [
    ("EURIBOR6m", -2.5, 1 + -2.5 * (181 / 360), "2025-04-30", ["note", "swap", "loan", "loan made", "cap", "caplet"]),
    # a loan reads one overnight fixing for each coupon, on its reset date
    ("ESTR", -400.0, 1 + -400.0 * (1 / 360), None, ["loan"]),
    ("SOFR", -400.0, 1 + -400.0 * (1 / 360), None, ["loan"]),
])
def test_every_product_reading_one_stored_fixing_refuses_one_no_rate_can_be(index, bad, growth, term_end, kinds):
    # Before: valued on it (the EURIBOR note at 365,561.65 with a coupon of -638,888.89).
    text = refusal(index, "2024-10-31", bad, growth, term_end)
    for kind in kinds:
        if kind == "loan made":
            # a French loan made from the context amortises at its first coupon's fixing
            maker = M.MakeLoan(identifier="L", notional=N, coupons=[M.FloatingRateCoupon(index, 0.0)],
                               currency=CCY[index], start_date="2024-10-31", maturity_date="2026-01-06",
                               repayment="French", payment_frequency="Quarterly")
            with market(index, "2024-10-31", bad) as ctx:
                assert refused(maker.build_using, ctx).endswith(text)
            with market(index, "2024-10-31", SOUND[index]) as ctx:
                assert maker.build_using(ctx).to_dict()["amortization_rate"] == SOUND[index]
            continue
        made = trade(kind, index, "2024-10-31")
        with market(index, "2024-10-31", bad) as ctx:
            for requests in (["Value"], ["Value", "Sensitivities"]):
                assert refused(ctx.evaluate, made, requests).endswith(text), (kind, requests)
        with market(index, "2024-10-31", SOUND[index]) as ctx:
            assert math.isfinite(ctx.evaluate(made).price), kind


def test_a_negative_fixing_a_rate_can_be_values_as_hand_compounding_gives_it():
    # A note (or a bullet loan) at zero spread on its own curve, valued on a business day, is worth the notional
    # grown by its stored fixings since its start: -0.5% on the first day of the period.
    cdi = 1.0
    for d in business_days(BRAZIL, "2025-03-05", CDI_REFERENCE):
        cdi *= (1 + (-0.005 if d == "2025-03-05" else 0.13)) ** (1 / 252)
    with market("CDI", "2025-03-05", -0.005) as ctx:
        for kind in ("note", "loan"):
            assert ctx.evaluate(trade(kind, "CDI", "2025-03-05")).price == pytest.approx(N * cdi, rel=1e-14), kind
        # on paths that keep today's curve, the first exposure is that value
        sure = ctx.run_xva(xva_config("CDI", sigma=1e-12), [netting_set("CDI", trade("note", "CDI", "2025-03-05"))])
        assert sure.exposures[0].to_dataframe().ee.iloc[0] == pytest.approx(N * cdi, rel=1e-14)
    estr = 1.0
    days = list(business_days(TARGET, "2024-10-31", pm.REFERENCE_DATE)) + [pm.REFERENCE_DATE]
    for a, b in zip(days, days[1:]):
        n = (dt.date.fromisoformat(b) - dt.date.fromisoformat(a)).days
        estr *= 1 + (-0.005 if a == "2024-11-04" else 0.03) * n / 360
    with market("ESTR", "2024-11-04", -0.005) as ctx:
        assert ctx.evaluate(trade("note", "ESTR", "2024-10-31")).price == pytest.approx(N * estr, rel=1e-14)


@pytest.mark.parametrize("engine", list(ENGINES))
@pytest.mark.parametrize("index, day", [("CDI", "2025-03-05"), ("ESTR", "2025-01-06"), ("SOFR", "2025-01-06"),
                                        ("EURIBOR6m", "2025-01-06")])
def test_a_bond_coupon_on_a_negative_fixing_a_rate_can_be_pays_it(index, day, engine):
    # The coupon fixed on `day` pays N x f x tau; moving f from its sound level to -0.5% moves the value by the
    # change of that amount discounted from its payment date, the rest of the bond unchanged.
    bond = trade("bond", index, "2025-03-05" if index == "CDI" else "2024-10-31")
    seen = {}
    for fixing in (SOUND[index], -0.005):
        with market(index, day, fixing, engine) as ctx:
            result = ctx.evaluate(bond, ["Value", "Cashflows"])
            table = result.coupons
            row = table[(table.type == "FloatingRateCoupon") & (table.accrual_start.astype(str) == day)].iloc[0]
            assert row.fixing == fixing
            assert row.amount == pytest.approx(N * fixing * row.accrual_period, rel=1e-15)
            collateral = "CDI" if index == "CDI" else "SOFR" if index == "SOFR" else "ESTR"
            seen[fixing] = (result.price, row.amount, ctx.curve(collateral).discount_factor(str(row.payment_date)))
    (before, paid_before, _), (after, paid_after, df) = seen[SOUND[index]], seen[-0.005]
    assert after - before == pytest.approx((paid_after - paid_before) * df, rel=1e-12)


def test_a_script_reads_no_stored_fixing():
    # A script's rates come from its model: a period starting before its event is refused and no event precedes
    # the reference date, so a stored fixing, sound or not, never enters its value.
    events = [{"date": CDI_REFERENCE, "code": f'x = RateIndex("CDI", "{CDI_REFERENCE}", "2025-06-23");'},
              {"date": "2025-06-23", "code": "x pays 1;"}]
    script = {"events": events, "currency": "BRL", "models": [
        {"market_index": "CDI", "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}}]}
    values = []
    for fixing in (SOUND["CDI"], -1.0):
        with market("CDI", "2025-03-19", fixing) as ctx:
            values.append(ctx.evaluate_script(script)["x"])
    assert values[0] == values[1] and math.isfinite(values[0])
