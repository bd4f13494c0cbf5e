"""Caplets and floorlets whose rate has fixed: once the fixing date has passed they pay N x tau x max(fixing - K, 0)
x P(pay) on the stored fixing, whether their accrual has started or not. Each figure is checked against the hand
intrinsic value on the context's own discount curve, at reference dates between the fixing date and the accrual
start, on the accrual start and after, in two currencies with different day counts. On the fixing date itself the
rate is projected, whatever is stored for that day."""
import datetime as dt
import functools
import math

import pytest

import marivel as M

N = 1_000_000.0
FIXING = 0.0291
# (currency, discount index, caplet index, days in the index's year)
MARKETS = [("EUR", "ESTR", "EURIBOR6m", 360.0), ("AUD", "AONIA", "BBSW6m", 365.0)]
FIX, START, END = "2025-01-29", "2025-01-31", "2025-07-31"
PAY = "2025-08-04"  # paid a few days after the accrual end: the discount factor is read at the payment date


def context(reference, market, fixings, anchor=True):
    ccy, disc, index, _ = market
    zeros = {f"ZeroRate_{ccy}_{disc}_1Y": 0.027, f"ZeroRate_{ccy}_{disc}_5Y": 0.025,
             f"ZeroRate_{ccy}_{index}_1Y": 0.029, f"ZeroRate_{ccy}_{index}_5Y": 0.028}
    vols = {f"capletfloorlet_{ccy}_{index}_6M_{expiry}_Absolute_{strike}_Straddle_Black": vol
            for expiry in ("1Y", "3Y") for strike, vol in (("0.02", 0.30), ("0.03", 0.28))}
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in {**zeros, **vols}.items()]})
    curves = [M.CurveConfiguration(disc, list(zeros)[:2]), M.CurveConfiguration(index, list(zeros)[2:])]
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": index, "quotes": list(vols), "extrapolation_policy": "Flat"})
    return M.PricingContext(store, curves, volatility_surfaces=[surface], fixings=fixings, anchor_fixings=anchor,
                            csa_policy=M.SingleCurveCSADiscountPolicy(ccy, disc))


def stored(index, date=FIX, value=FIXING):
    store = M.FixingStore()
    store.add(index, date, value)
    return store


def caplet(market, kind, strike, identifier="C"):
    ccy, _, index, _ = market
    return M.Trade(M.CapletFloorlet(identifier, FIX, START, END, PAY, strike, ccy, index, kind), notional=N,
                   trade_date="2025-01-27")


def tau(market, start=START, end=END):
    return (dt.date.fromisoformat(end) - dt.date.fromisoformat(start)).days / market[3]


CASES = [("Caplet", 0.025, FIXING - 0.025), ("Floorlet", 0.035, 0.035 - FIXING), ("Floorlet", 0.025, 0.0),
         ("Caplet", 0.035, 0.0)]


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
@pytest.mark.parametrize("reference", ["2025-01-30", START, "2025-02-03"])
def test_fixed_caplet_pays_its_intrinsic_value_started_or_not(market, reference):
    ctx = context(reference, market, stored(market[2]))
    with ctx:
        p = ctx.curve(market[1]).discount_factor(PAY)
        for kind, strike, payoff in CASES:
            r = ctx.evaluate(caplet(market, kind, strike), [M.Request.Value, M.Request.Sensitivities])
            hand = N * tau(market) * payoff * p
            assert r.price == pytest.approx(hand, rel=1e-10, abs=1e-9), (kind, strike)
            # the fixing is known: no volatility exposure is left
            vols = [v for k, v in r.raw_sensitivities if k.startswith("capletfloorlet")]
            assert vols and all(v == 0.0 for v in vols), (kind, strike)


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
def test_fixed_caplet_without_anchored_fixings_is_refused(market):
    # between the fixing and the accrual start: the rate is known, so it is not projected from the curve
    ctx = context("2025-01-30", market, stored(market[2]), anchor=False)
    with ctx, pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate(caplet(market, "Caplet", 0.025, identifier="FIXED1"))
    text = str(info.value)
    assert all(s in text for s in ("trade FIXED1", FIX, START, END, "anchor_fixings=True")), text
    # a missing fixing is not replaced by a projection either
    bare = context("2025-01-30", market, M.FixingStore())
    with bare, pytest.raises(M.MarivelError) as info:
        bare.evaluate(caplet(market, "Caplet", 0.025))
    assert info.value.code == "not_found" and market[2] in str(info.value) and FIX in str(info.value)


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
def test_on_its_fixing_date_a_caplet_is_still_an_option_whatever_is_stored_for_that_day(market):
    trade = caplet(market, "Caplet", 0.025)
    elsewhere = stored(market[2], date="2025-01-28")  # a fixing of another day is not this caplet's
    values = []
    for fixings, anchor in [(M.FixingStore(), True), (elsewhere, True), (stored(market[2]), False),
                            (stored(market[2]), True)]:
        ctx = context(FIX, market, fixings, anchor=anchor)
        with ctx:
            values.append(ctx.evaluate(trade).price)
            p = ctx.curve(market[1]).discount_factor(PAY)
    assert values[0] == values[1] == values[2] == values[3]
    assert values[0] != pytest.approx(N * tau(market) * (FIXING - 0.025) * p, rel=1e-3)


@pytest.mark.parametrize("market", MARKETS, ids=[m[0] for m in MARKETS])
def test_cap_whose_first_caplet_fixes_on_the_reference_date(market):
    # The cap's caplets fix on their accrual start. The first one fixes on the reference date: its rate comes from
    # the curve, as a swap's coupon fixing that day does, whatever is stored for that day, and with no time left it
    # pays its intrinsic value on that forward: the cap is that plus the cap on the periods after it.
    ccy, disc, index, _ = market

    def cap(start):
        return M.Trade(M.CapFloor("CAP", start, "2027-01-31", 0.025, N, ccy, index, "Cap", frequency="Semiannual"),
                       trade_date="2025-01-27")
    values = []
    for fixings in (M.FixingStore(), stored(index, date=START)):
        ctx = context(START, market, fixings)
        with ctx:
            p = ctx.curve(disc).discount_factor(END)
            projected = ctx.curve(index)
            forward = (projected.discount_factor(START) / projected.discount_factor(END) - 1) / tau(market)
            rest = ctx.evaluate(cap(END)).price
            assert rest > 0.0
            whole = ctx.evaluate(cap(START)).price
        assert whole == pytest.approx(N * tau(market) * max(forward - 0.025, 0.0) * p + rest, rel=1e-10)
        values.append(whole)
    assert values[1] == values[0]


# Overnight caplets: the rate of a started period is what its daily fixings compound to (stored ones before the
# reference date, the curve after it), as the swap's coupon on the same period pays; they pay their intrinsic value
# on that rate. The weekday holidays from 2024-10-01 to the reference date are written out by hand.
OVERNIGHT_REF = "2025-01-29"
OVERNIGHT = {"ESTR": ("EUR", {dt.date(2024, 12, 25), dt.date(2024, 12, 26), dt.date(2025, 1, 1)}),
             "SOFR": ("USD", {dt.date(2024, 10, 14), dt.date(2024, 11, 11), dt.date(2024, 11, 28),
                              dt.date(2024, 12, 25), dt.date(2025, 1, 1), dt.date(2025, 1, 20)})}
ON_N, ON_K = 1e7, 0.025


def on_fixing(d):
    return 0.0300 + 0.0001 * (d.toordinal() % 17)  # a different rate each day: a day dropped or doubled shows


def fixing_days(index):
    d, ref, out = dt.date(2024, 10, 1), dt.date.fromisoformat(OVERNIGHT_REF), []
    while d < ref:
        if d.weekday() < 5 and d not in OVERNIGHT[index][1]:
            out.append(d)
        d += dt.timedelta(days=1)
    return out


def overnight_context(index, ois=None, skip=(), anchor=True):
    ccy = OVERNIGHT[index][0]
    ois = ois or {"6M": 0.026, "1Y": 0.025, "2Y": 0.024, "5Y": 0.023}
    quotes = {f"OIS_{ccy}_{index}_{t}": r for t, r in ois.items()}
    vols = {f"capletfloorlet_{ccy}_{index}_3M_{e}_Absolute_{k}_Straddle_Black": v
            for e in ("1Y", "3Y") for k, v in (("0.02", 0.30), ("0.03", 0.28))}
    store = M.QuoteStore.from_dict({"reference_date": OVERNIGHT_REF,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in {**quotes, **vols}.items()]})
    fixings = M.FixingStore()
    for d in fixing_days(index):
        if d not in skip:
            fixings.add(index, d.isoformat(), on_fixing(d))
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": index, "quotes": list(vols), "extrapolation_policy": "Flat"})
    ctx = M.PricingContext(store, [M.CurveConfiguration(index, list(quotes))], volatility_surfaces=[surface],
                           fixings=fixings, anchor_fixings=anchor,
                           csa_policy=M.SingleCurveCSADiscountPolicy(ccy, index))
    return ctx, quotes


def compounded_by_hand(index, p, start, end):
    """Each stored fixing over its days to the next fixing day, within the accrual; the curve from the reference
    date (a fixing day) to the end."""
    s, e, ref = (dt.date.fromisoformat(x) for x in (start, end, OVERNIGHT_REF))
    days = fixing_days(index)
    growth = 1.0
    for d, following in zip(days, days[1:] + [ref]):
        accrued = (min(following, e) - max(d, s)).days
        if accrued > 0:
            growth *= 1 + on_fixing(d) * accrued / 360
    if e > ref:
        growth *= p(OVERNIGHT_REF) / p(end)
    return (growth - 1) / ((e - s).days / 360)


def overnight_caplet(index, kind, start, end, pay, strike=ON_K):
    return M.Trade(M.CapletFloorlet("ONC", start, start, end, pay, strike, OVERNIGHT[index][0], index, kind),
                   notional=ON_N, trade_date="2024-09-27")


@pytest.mark.parametrize("index", list(OVERNIGHT))
@pytest.mark.parametrize("start, end, pay", [("2025-01-02", "2025-04-01", "2025-04-01"),   # partly fixed
                                             ("2025-01-01", "2025-04-01", "2025-04-01"),   # starts on a holiday
                                             ("2024-10-15", "2025-01-15", "2025-02-03")])  # fixed, paid later
def test_a_started_overnight_caplet_pays_on_its_compounded_rate_and_parity_is_the_swap(index, start, end, pay):
    ctx, _ = overnight_context(index)
    ccy = OVERNIGHT[index][0]
    with ctx:
        p = ctx.curve(index).discount_factor
        rate = compounded_by_hand(index, p, start, end)
        tau = (dt.date.fromisoformat(end) - dt.date.fromisoformat(start)).days / 360
        # At the money and relative strikes stand on the period's compounded rate.
        for strike, resolved in ((ON_K, ON_K), (0.035, 0.035), ("ATM", rate), ({"Relative": -0.1}, 0.9 * rate)):
            caplet = ctx.evaluate(overnight_caplet(index, "Caplet", start, end, pay, strike)).price
            floorlet = ctx.evaluate(overnight_caplet(index, "Floorlet", start, end, pay, strike)).price
            assert caplet == pytest.approx(ON_N * tau * max(rate - resolved, 0) * p(pay), abs=1e-8 * ON_N), strike
            assert floorlet == pytest.approx(ON_N * tau * max(resolved - rate, 0) * p(pay), abs=1e-8 * ON_N), strike
            assert caplet - floorlet == pytest.approx(ON_N * tau * (rate - resolved) * p(pay), abs=1e-8 * ON_N)
        if start == "2025-01-02":
            # the swap receiving the fixed rate on the same period pays the other side
            swap = ctx.evaluate(M.Trade(M.Swap("S", start, end, ON_N, ON_K, ccy, index, fixed_leg_frequency="Once",
                                               floating_leg_frequency="Once"), trade_date="2024-12-30")).price
            parity = ctx.evaluate(overnight_caplet(index, "Caplet", start, end, pay)).price - \
                ctx.evaluate(overnight_caplet(index, "Floorlet", start, end, pay)).price
            assert parity == pytest.approx(-swap, abs=1e-8 * ON_N)


@pytest.mark.parametrize("index", list(OVERNIGHT))
def test_a_started_overnight_cap_less_its_floor_is_the_swap_on_its_periods(index):
    ctx, _ = overnight_context(index)
    ccy = OVERNIGHT[index][0]
    with ctx:
        p = ctx.curve(index).discount_factor
        value = {}
        for kind in ("Cap", "Floor"):
            value[kind] = ctx.evaluate(M.Trade(M.CapFloor("CAP", "2024-10-01", "2027-10-01", ON_K, ON_N, ccy, index,
                                                          kind), trade_date="2024-09-27")).price
        # The cap's quarterly periods on the index's calendar, rolled ModifiedFollowing as the swap's are (the
        # first days of 2025, 2026 and 2027 are holidays, of March 2025 a Saturday), each paid at its end; the
        # one paid before the reference date is settled.
        calendar = M.Calendar({"ESTR": "TARGET", "SOFR": "UnitedStates(SOFR)"}[index])
        by_hand = 0.0
        for q in range(12):
            s, e = (str(calendar.adjust(dt.date(2024 + (9 + 3 * i) // 12, (9 + 3 * i) % 12 + 1, 1),
                                        "ModifiedFollowing")) for i in (q, q + 1))
            if e < OVERNIGHT_REF:
                continue
            if s < OVERNIGHT_REF:
                rate = compounded_by_hand(index, p, s, e)
            else:
                rate = (p(s) / p(e) - 1) / ((dt.date.fromisoformat(e) - dt.date.fromisoformat(s)).days / 360)
            by_hand += ON_N * (dt.date.fromisoformat(e) - dt.date.fromisoformat(s)).days / 360 * (rate - ON_K) * p(e)
    assert value["Cap"] - value["Floor"] == pytest.approx(by_hand, abs=1e-8 * ON_N)


@pytest.mark.parametrize("index", list(OVERNIGHT))
def test_sensitivities_of_a_started_overnight_caplet_and_cap_are_central_bumps(index):
    ccy = OVERNIGHT[index][0]
    trades = [overnight_caplet(index, "Floorlet", "2025-01-02", "2025-04-01", "2025-04-01", 0.035),
              M.Trade(M.CapFloor("CAP", "2024-10-01", "2026-10-01", ON_K, ON_N, ccy, index, "Cap"),
                      trade_date="2024-09-27")]
    ctx, quotes = overnight_context(index)
    with ctx:
        exposures = [dict(ctx.evaluate(t, ["Value", "Sensitivities"]).raw_sensitivities) for t in trades]
    ois = {"6M": 0.026, "1Y": 0.025, "2Y": 0.024, "5Y": 0.023}
    h = 1e-5
    for tenor in ois:
        label = f"OIS_{ccy}_{index}_{tenor}"
        bumped = []
        for move in (h, -h):
            bctx, _ = overnight_context(index, {**ois, tenor: ois[tenor] + move})
            with bctx:
                bumped.append([bctx.evaluate(t).price for t in trades])
        for i, exposure in enumerate(exposures):
            central = (bumped[0][i] - bumped[1][i]) / (2 * h)
            assert exposure[label] == pytest.approx(central, rel=1e-6, abs=1e-3), (label, i)
    assert abs(exposures[0][f"OIS_{ccy}_{index}_6M"]) > 1e3  # the floorlet's projected days move it


def ois_bumped(index, tenor, h):
    ois = {"6M": 0.026, "1Y": 0.025, "2Y": 0.024, "5Y": 0.023}
    return overnight_context(index, {**ois, tenor: ois[tenor] + h})[0]


# An Atm or Relative strike is set from the period's rate, as a plain number, and held: the forward before the
# start, what the stored fixings and the curve compound to once started (the rate the swap's coupon on the period
# fixes at). Each row is the caplet or floorlet struck Absolute at that level, value and sensitivities; that twin's
# own sensitivities are central bumps of the curve quotes, the strike staying where it is.
ON_ROADS = {"before its start": ("2025-06-02", "2025-09-01"), "started": ("2025-01-02", "2025-04-01")}
ON_RULES = {"ATM": 0.0, "Relative(-0.1)": -0.1, "Relative(0.2)": 0.2}


def resolved_level(ctx, index, road, rule):
    start, end = ON_ROADS[road]
    if road == "started":
        swap = M.Trade(M.Swap("S", start, end, ON_N, ON_K, OVERNIGHT[index][0], index, fixed_leg_frequency="Once",
                              floating_leg_frequency="Once"), trade_date="2024-12-30")
        flows = ctx.evaluate(swap, ["Value", "Cashflows"]).cashflows
        (rate,) = flows[flows["type"] == "FloatingRateCoupon"]["fixing"]
        assert rate == pytest.approx(compounded_by_hand(index, ctx.curve(index).discount_factor, start, end),
                                     rel=1e-10)
    else:
        rate = ctx.curve(index).forward_rate(start, end)
    return rate * (1.0 + ON_RULES[rule])


ON_ROWS = [(road, kind, rule) for road in ON_ROADS for kind in ("Caplet", "Floorlet") for rule in ON_RULES]


@functools.lru_cache(maxsize=None)
def struck_and_twins(index):
    """Per row: the caplet struck by its rule, its Absolute twin at the resolved level (both valued with their
    sensitivities), and the twin's central bumps of each curve quote."""
    def trade(road, kind, strike):
        start, end = ON_ROADS[road]
        return overnight_caplet(index, kind, start, end, end, strike)

    ctx, quotes = overnight_context(index)
    out = {}
    with ctx:
        for road, kind, rule in ON_ROWS:
            level = resolved_level(ctx, index, road, rule)
            by_rule = "ATM" if rule == "ATM" else {"Relative": ON_RULES[rule]}
            out[road, kind, rule] = [ctx.evaluate(trade(road, kind, by_rule), ["Value", "Sensitivities"]),
                                     ctx.evaluate(trade(road, kind, level), ["Value", "Sensitivities"]), level, {}]
    h = 1e-5
    for label in quotes:
        moved = []
        for move in (h, -h):
            with ois_bumped(index, label.rsplit("_", 1)[1], move) as bctx:
                moved.append({row: bctx.evaluate(trade(*row[:2], out[row][2])).price for row in ON_ROWS})
        for row in ON_ROWS:
            out[row][3][label] = (moved[0][row] - moved[1][row]) / (2 * h)
    return out


@pytest.mark.parametrize("road, kind, rule", ON_ROWS)
@pytest.mark.parametrize("index", list(OVERNIGHT))
def test_an_atm_or_relative_overnight_caplet_is_its_absolute_twin_on_both_roads(index, road, kind, rule):
    struck, twin, _, central = struck_and_twins(index)[road, kind, rule]
    assert struck.price == twin.price
    got, want = dict(struck.raw_sensitivities), dict(twin.raw_sensitivities)
    assert list(got) == list(want)
    for label, v in want.items():
        assert got[label] == pytest.approx(v, rel=1e-12, abs=1e-9), label
    if road == "started" and rule == "ATM":
        # Struck at its own rate it is at the money (paid only above it): nothing is paid and, the strike held,
        # no exposure either.
        assert struck.price == 0.0 and all(v == 0.0 for v in got.values()), got
        return
    for label, bumped in central.items():
        assert got[label] == pytest.approx(bumped, rel=1e-6, abs=1e-3), label
    if road == "started" and struck.price == 0.0:  # out of the money on a known side of its level
        assert all(v == 0.0 for v in got.values()), got
    else:
        assert max(abs(got[label]) for label in central) > 1e3


def test_a_started_overnight_caplet_needs_its_daily_fixings_anchored():
    trade = overnight_caplet("ESTR", "Caplet", "2025-01-02", "2025-04-01", "2025-04-01")
    # one business day's fixing missing: named, with the caplet
    gappy, _ = overnight_context("ESTR", skip={dt.date(2025, 1, 15)})
    with gappy, pytest.raises(M.MarivelError) as info:
        gappy.evaluate(trade)
    text = str(info.value)
    assert info.value.code == "not_found" and "missing ESTR fixing for 2025-01-15" in text, text
    assert "caplet accruing from 2025-01-02 to 2025-04-01" in text, text
    # not anchored: the days before the reference date cannot be projected
    loose, _ = overnight_context("ESTR", anchor=False)
    with loose, pytest.raises(M.MarivelValueError) as info:
        loose.evaluate(trade)
    assert all(s in str(info.value) for s in ("trade ONC", "2025-01-02", "anchor_fixings=True")), str(info.value)


@pytest.mark.parametrize("anchor", [True, False], ids=["anchored", "unanchored"])
def test_an_overnight_caplet_from_a_sunday_valued_the_saturday_before(anchor):
    # Its first daily observation is Friday's. Anchored, it compounds that stored fixing for the Sunday and the curve
    # from Monday; unanchored nothing stored is read and the period, starting after the reference date, is projected
    # from the curve whatever is stored, as every coupon starting then is. Parity checks each against the rate by hand.
    saturday, sunday, monday, end = "2025-05-31", "2025-06-01", "2025-06-02", "2025-09-01"
    ois = {f"OIS_EUR_ESTR_{t}": r for t, r in {"6M": 0.026, "1Y": 0.025, "2Y": 0.024, "5Y": 0.023}.items()}
    vols = {f"capletfloorlet_EUR_ESTR_3M_{e}_Absolute_{k}_Straddle_Black": v
            for e in ("1Y", "3Y") for k, v in (("0.02", 0.30), ("0.03", 0.28))}
    store = M.QuoteStore.from_dict({"reference_date": saturday,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in {**ois, **vols}.items()]})
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "ESTR", "quotes": list(vols), "extrapolation_policy": "Flat"})

    def valued(friday, kind):
        fixings = M.FixingStore()
        if friday is not None:
            fixings.add("ESTR", "2025-05-30", friday)
        ctx = M.PricingContext(store, [M.CurveConfiguration("ESTR", list(ois))], volatility_surfaces=[surface],
                               fixings=fixings, anchor_fixings=anchor,
                               csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
        trade = M.Trade(M.CapletFloorlet("ONC", sunday, sunday, end, end, ON_K, "EUR", "ESTR", kind), notional=ON_N,
                        trade_date="2025-05-02")
        with ctx:
            return ctx.evaluate(trade).price, ctx.curve("ESTR").discount_factor

    tau = 92 / 360
    for friday in (0.03, 0.5):
        (caplet, p), (floorlet, _) = valued(friday, "Caplet"), valued(friday, "Floorlet")
        if anchor:
            rate = ((1 + friday / 360) * p(monday) / p(end) - 1) / tau
        else:
            rate = (p(sunday) / p(end) - 1) / tau
            assert caplet == valued(None, "Caplet")[0]      # the same bits with nothing stored
        assert caplet - floorlet == pytest.approx(ON_N * tau * (rate - ON_K) * p(end), abs=1e-9 * ON_N)


# CDI quotes its rate compounded annually on business days / 252: a caplet on a CDI period is an option on that rate,
# (P(s) / P(e))^(1 / tau) - 1 before the period starts to fix, and once it has, on what the stored daily fixings and
# the curve compound to, as the same rate. Flat zero rates keep a period's forward the same from one reference date
# to the next, and each stored fixing is the rate the curve projects for its day: nothing may move as the period
# starts but the discounting of one more day. The reference dates are Brazilian business days.
BRAZIL = M.Calendar("Brazil(Settlement)")
CDI_N, CDI_K, CDI_VOL = 1e6, 0.02, 0.3
CDI_START, CDI_END = "2025-06-10", "2025-09-10"
CDI_DAYS = ["2025-06-06", "2025-06-09", CDI_START, "2025-06-11", "2025-06-12"]


def bus252(start, end):
    return BRAZIL.business_days_between(M.Date.parse(start), M.Date.parse(end)) / 252


def black(call, forward, strike, vol, t):
    if t == 0.0:
        return max(forward - strike, 0.0) if call else max(strike - forward, 0.0)
    n = lambda x: 0.5 * math.erfc(-x / math.sqrt(2.0))  # noqa: E731
    s = vol * math.sqrt(t)
    d1 = (math.log(forward / strike) + s * s / 2) / s
    return forward * n(d1) - strike * n(d1 - s) if call else strike * n(-d1 + s) - forward * n(-d1)


def cdi_context(reference, fixings):
    zeros = {"ZeroRate_BRL_CDI_1Y": 0.139, "ZeroRate_BRL_CDI_5Y": 0.139}
    vols = {f"capletfloorlet_BRL_CDI_3M_{e}_Absolute_{k}_Straddle_Black": CDI_VOL
            for e in ("1Y", "3Y") for k in ("0.02", "0.15")}
    store = M.QuoteStore.from_dict({"reference_date": reference,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in {**zeros, **vols}.items()]})
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "CDI", "quotes": list(vols), "extrapolation_policy": "Flat"})
    return M.PricingContext(store, [M.CurveConfiguration("CDI", list(zeros))], volatility_surfaces=[surface],
                            fixings=fixings, anchor_fixings=True,
                            csa_policy=M.SingleCurveCSADiscountPolicy("BRL", "CDI"))


def next_business_day(d):
    d = dt.date.fromisoformat(d) + dt.timedelta(days=1)
    while not BRAZIL.is_business_day(d.isoformat()):
        d += dt.timedelta(days=1)
    return d.isoformat()


def cdi_fixings(shift=0.0):
    """Each business day from the start to the last reference date: the rate the curve projects for that day (on
    business days / 252, compounded annually), the start's moved by `shift`."""
    with cdi_context(CDI_DAYS[0], M.FixingStore()) as ctx:
        p = ctx.curve("CDI").discount_factor
        days = [d for d in CDI_DAYS if d >= CDI_START][:-1]
        rates = {d: (p(d) / p(next_business_day(d))) ** (1 / bus252(d, next_business_day(d))) - 1 for d in days}
    rates[CDI_START] += shift
    store = M.FixingStore()
    for d, r in rates.items():
        store.add("CDI", d, r)
    return store, rates


def cdi_rate_by_hand(p, rates, reference, start, end):
    """The period's rate on business days / 252: its growth to the power 1 / tau, less one. Started, the stored
    fixings before the reference date each over its one business day, then the curve."""
    if reference <= start:
        growth = p(start) / p(end)
    else:
        growth = math.prod((1 + r) ** (1 / 252) for d, r in rates.items() if start <= d < reference)
        growth *= p(reference) / p(end)
    return growth ** (1 / bus252(start, end)) - 1


def cdi_option_by_hand(p, rates, reference, kind, start, end):
    rate = cdi_rate_by_hand(p, rates, reference, start, end)
    left = bus252(reference, start) if reference < start else 0.0
    return CDI_N * bus252(start, end) * p(end) * black(kind in ("Caplet", "Cap"), rate, CDI_K, CDI_VOL, left)


@pytest.mark.parametrize("shift", [0.0, 0.01], ids=["fixed as projected", "fixed a point higher"])
def test_a_cdi_caplet_is_an_option_on_the_compounded_rate_before_and_after_its_period_starts(shift):
    fixings, rates = cdi_fixings(shift)
    # The cap's quarterly periods: no Brazilian holiday moves them.
    periods = [("2025-06-10", "2025-09-10"), ("2025-09-10", "2025-12-10"), ("2025-12-10", "2026-03-10"),
               ("2026-03-10", "2026-06-10")]
    parity = []
    for reference in CDI_DAYS:
        with cdi_context(reference, fixings) as ctx:
            p = ctx.curve("CDI").discount_factor
            value = {}
            for kind in ("Caplet", "Floorlet"):
                trade = M.Trade(M.CapletFloorlet("C", CDI_START, CDI_START, CDI_END, CDI_END, CDI_K, "BRL", "CDI",
                                                 kind), notional=CDI_N, trade_date="2025-05-02")
                value[kind] = ctx.evaluate(trade).price
                assert value[kind] == pytest.approx(
                    cdi_option_by_hand(p, rates, reference, kind, CDI_START, CDI_END), rel=1e-10), (reference, kind)
            for kind in ("Cap", "Floor"):
                trade = M.Trade(M.CapFloor("CAP", CDI_START, "2026-06-10", CDI_K, CDI_N, "BRL", "CDI", kind),
                                trade_date="2025-05-02")
                value[kind] = ctx.evaluate(trade).price
                by_hand = sum(cdi_option_by_hand(p, rates, reference, kind, s, e) for s, e in periods)
                assert value[kind] == pytest.approx(by_hand, rel=1e-10), (reference, kind)
            # caplet - floorlet is N tau P(e) (F - K) on that rate, not the swap's N P(e) ((G - 1) - K tau)
            tau = bus252(CDI_START, CDI_END)
            rate = (value["Caplet"] - value["Floorlet"]) / (CDI_N * tau * p(CDI_END)) + CDI_K
            assert rate == pytest.approx(cdi_rate_by_hand(p, rates, reference, CDI_START, CDI_END), rel=1e-12)
            parity.append(rate)
    if shift == 0.0:
        # one rate either side of the start: the period's forward, whatever has fixed
        assert max(parity) - min(parity) < 1e-12, parity
    else:
        # a higher fixing lifts the rate by what it adds to the period's growth, from the day it is read
        assert all(r == pytest.approx(parity[0], abs=1e-12) for r in parity[:3]), parity
        assert parity[3] > parity[0] + 1e-4 and parity[4] == pytest.approx(parity[3], rel=1e-12), parity
