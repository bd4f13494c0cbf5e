"""XVA exposures on the curves that value the trades: a foreign currency's FX model drifts on the curve its flows
are discounted on, a coupon that has fixed on a path pays that fixing until it is paid, and a bond's claims carry
the spread of its pricing anchor."""
import math
from statistics import NormalDist

import pytest

import marivel as M
import readme_market as mk
import test_xva as X
import test_xva_forward_measure as FM

REF = mk.REFERENCE_DATE
COLLATERAL = {"Collateral": ["USD", "EUR"]}
TENORS = ["1Y", "5Y", "10Y", "30Y"]
SOFR_DF = [0.96, 0.83, 0.68, 0.35]
# USD flows under EUR collateral discount below SOFR: a basis of about 50 basis points a year at one year.
COLLATERAL_DF = [0.955, 0.82, 0.67, 0.34]


def sigma(s):
    return {"Fixed": {"sigma": s}}


def usd_models(order, s=0.0):
    """The two USD curves' models in each order: which one has dynamics of its own, and which follows it."""
    return {
        "SOFR drives the collateral curve": [{"market_index": "SOFR", "lambda": 0.03, "parameter_source": sigma(s)},
                                             {"market_index": COLLATERAL, "driver": "SOFR"}],
        "the collateral curve drives SOFR": [{"market_index": COLLATERAL, "lambda": 0.03, "parameter_source": sigma(s)},
                                             {"market_index": "SOFR", "driver": COLLATERAL}],
        "the collateral curve alone": [{"market_index": COLLATERAL, "lambda": 0.03, "parameter_source": sigma(s)}],
    }[order]


ORDERS = ["SOFR drives the collateral curve", "the collateral curve drives SOFR", "the collateral curve alone"]


def config(usd, s=0.0, fx_vol=0.0, n_paths=2, seed=5, frequency="Quarterly", lam=0.03):
    models = [{"market_index": "ESTR", "lambda": lam, "parameter_source": sigma(s)},
              {"market_index": "EURIBOR6m", "driver": "ESTR"}, *usd]
    fx = {"fx_configs": [{"foreign_currency": "USD", "fx_vol": fx_vol}]} if usd else {}
    return M.XvaConfig.from_dict({"model_configs": models, "n_paths": n_paths, "seed": seed, "frequency": frequency,
                                  **fx})


def market(sofr_df=SOFR_DF, collateral_df=COLLATERAL_DF, fx=0.9, bumps=None):
    bumps = bumps or {}
    quotes = {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES,
              **{f"DiscountFactor_USD_SOFR_{t}": v for t, v in zip(TENORS, sofr_df)},
              **{f"DiscountFactor_USD_Collateral(USD/EUR)_{t}": v for t, v in zip(TENORS, collateral_df)}}
    store = M.QuoteStore.from_dict({"reference_date": REF, "quotes": [
        {"identifier": k, "mid": v + bumps.get(k, 0.0)} for k, v in quotes.items()]})
    curves = [{"market_index": "ESTR", "quotes": list(mk.ESTR_QUOTES)},
              {"market_index": "EURIBOR6m", "quotes": list(mk.EURIBOR_QUOTES)},
              {"market_index": "SOFR", "quotes": [f"DiscountFactor_USD_SOFR_{t}" for t in TENORS]},
              {"market_index": COLLATERAL, "quotes": [f"DiscountFactor_USD_Collateral(USD/EUR)_{t}" for t in TENORS]}]
    ctx = M.PricingContext(store, M.CurveConfiguration.from_dict_list(curves),
                           fx=M.FxStore.from_dict([{"base": "USD", "quote": "EUR", "rate": fx}]),
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"),
                           fixed_income_policy=M.FixedIncomeDiscountPolicy(
                               {"EUR": "ESTR", "USD": M.MarketIndex.collateral("USD", "EUR")}))
    ctx.initialize()
    return ctx


def later_flows(ctx, trade):
    """The value today, in EUR, of the trade's flows paid after a date: each projected amount on the curve of its
    currency under EUR collateral, a dollar at the spot."""
    cashflows = ctx.evaluate(trade, ["Cashflows"]).cashflows
    curves = {"EUR": ctx.curve("ESTR"), "USD": ctx.curve(M.MarketIndex.collateral("USD", "EUR"))}
    worth = [(str(c.payment_date), c.amount * curves[c.currency].discount_factor(str(c.payment_date))
              * (0.9 if c.currency == "USD" else 1.0)) for c in cashflows.itertuples()]
    return lambda date: sum(v for paid, v in worth if paid > date)


def frame(ctx, cfg, trades, csa=None):
    r = ctx.run_xva(cfg, [M.NettingSet("A", trades, csa or X.csa())])
    return r, r.exposures[0].to_dataframe()


FOREIGN_BOOKS = {
    "USD deposit": lambda: M.FixedRateDeposit("DEP", "2025-01-31", "2030-01-31", 1e6, 0.03, "USD"),
    "EUR/USD cross-currency swap": lambda: M.CrossCurrencySwap("XC", "2025-01-31", "2030-01-31", 90e6, 100e6, "EUR",
                                                               "USD", "EURIBOR6m", "SOFR"),
}


# The swap's SOFR leg needs a model of SOFR: not with the collateral curve's alone.
FOREIGN_CASES = [(order, "USD deposit") for order in ORDERS] + \
                [(order, "EUR/USD cross-currency swap") for order in ORDERS[:2]]


@pytest.mark.parametrize("order, book", FOREIGN_CASES)
def test_without_volatility_a_foreign_book_is_worth_its_later_flows_at_every_date(order, book):
    # With every volatility 0 nothing is random: EE(t) P_EUR(0, t) is what the flows paid after t are worth
    # today. The FX model drifted on SOFR while the flows discount on the collateral curve, so a dollar was
    # P_SOFR(t) / P_coll(t) off: +0.39%, +0.65%, +0.83% at 1, 2, 3 years for the deposit; the collateral curve's
    # model alone was refused.
    ctx = market()
    trade = M.Trade(FOREIGN_BOOKS[book](), trade_date=REF, side="LongReceive")
    later = later_flows(ctx, trade)
    assert later(REF) == pytest.approx(ctx.evaluate(trade).price, rel=1e-9)
    _, f = frame(ctx, config(usd_models(order)), [trade])
    estr = ctx.curve("ESTR")
    scale = max(abs(later(d)) for d in f.date)
    for d, ee in zip(f.date, f.ee):
        assert ee * estr.discount_factor(d) == pytest.approx(later(d), rel=1e-6, abs=1e-9 * scale), (d, later(d))


@pytest.mark.parametrize("order", ORDERS)
def test_a_dollar_repayment_at_zero_basis_is_a_martingale_whichever_usd_curve_drives(order):
    # A 20-year repayment on identical SOFR and collateral curves, every volatility 1% (FX 10%): EE(t) P(0, t)
    # is its present value. With the collateral curve driving SOFR its discount factors moved with the euro
    # factor while the FX rate moved with SOFR's: -0.6%, -1.3%, -1.2% at 5, 10, 15 years.
    ctx = market(sofr_df=SOFR_DF, collateral_df=SOFR_DF)
    trade = FM.repaid_deposit("USD")
    present_value = FM.repayment_today(ctx, "USD")
    estr = ctx.curve("ESTR")
    worth = {year: [] for year in (5, 10, 15)}
    for seed in range(6):
        _, f = frame(ctx, config(usd_models(order, 0.01), s=0.01, fx_vol=0.1, n_paths=256, seed=seed), [trade])
        for year in worth:
            k = next(i for i, d in enumerate(f.date) if d >= f"{2025 + year}-01-29")
            worth[year].append(f.ee[k] * estr.discount_factor(f.date[k]))
    for year, xs in worth.items():
        mean, se = FM.mean_and_error(xs)
        assert abs(mean - present_value) < 4 * se + 1e-9 * present_value, (year, mean / present_value - 1, se)


def test_an_fx_model_needs_a_foreign_factor_of_its_own():
    # The collateral curve driven by the domestic curve would make the FX model's foreign factor the domestic
    # one; it used to run with the FX drifting on SOFR and the dollar flows discounted on the euro factor.
    ctx = market()
    models = [{"market_index": "SOFR", "lambda": 0.03, "parameter_source": sigma(0.01)},
              {"market_index": COLLATERAL, "driver": "ESTR"}]
    trade = M.Trade(FOREIGN_BOOKS["USD deposit"](), trade_date=REF)
    with pytest.raises(M.MarivelValueError) as info:
        frame(ctx, config(models, s=0.01, fx_vol=0.1), [trade])
    assert "FX model for USD: its foreign curve COLL:USD/EUR is driven by the domestic curve ESTR" in \
        info.value.message, info.value.message


# Both USD curves with models of their own, in either order, and the driver the refusal proposes.
OWN_USD_MODELS = {
    "SOFR listed first": (["SOFR", COLLATERAL], 'SOFR and COLL:USD/EUR',
                          '{"market_index": {"Collateral": ["USD", "EUR"]}, "driver": "SOFR"}'),
    "the collateral curve listed first": ([COLLATERAL, "SOFR"], 'COLL:USD/EUR and SOFR',
                                          '{"market_index": "SOFR", "driver": {"Collateral": ["USD", "EUR"]}}'),
}


@pytest.mark.parametrize("book", FOREIGN_BOOKS)
@pytest.mark.parametrize("listed", OWN_USD_MODELS)
def test_two_usd_curves_with_models_of_their_own_are_refused(listed, book):
    # The FX model gives USD one factor, the collateral curve's: SOFR with a model of its own used to move with
    # the euro factor instead, the swap's EE on 2026-10-31 and 2028-10-31 2,332,108 and 4,151,284 against
    # 2,453,917 and 4,216,657 with SOFR driving the collateral curve (512 paths, every volatility 1%, FX 10%).
    indices, curves, proposal = OWN_USD_MODELS[listed]
    models = [{"market_index": index, "lambda": 0.03, "parameter_source": sigma(0.01)} for index in indices]
    trade = M.Trade(FOREIGN_BOOKS[book](), trade_date=REF)
    with pytest.raises(M.MarivelValueError) as info:
        frame(market(sofr_df=SOFR_DF, collateral_df=SOFR_DF), config(models, s=0.01, fx_vol=0.1), [trade])
    assert info.value.message.endswith(
        f"USD curves {curves} both have models of their own, but a run moves a foreign currency's curves with one "
        f'factor: give one of them "driver": the other (for instance {proposal}, without lambda and '
        f"parameter_source)"), info.value.message


# ---- coupons that have fixed on the path ---------------------------------------------------------------------

def swap(start, end, rate, identifier="SWAP", notional=1e6):
    return M.Trade(M.Swap(identifier, start, end, notional, rate, "EUR", "EURIBOR6m"), trade_date=REF)


def projected_fixing(ctx, start, end):
    cashflows = ctx.evaluate(swap(start, end, 0.0), ["Cashflows"]).cashflows
    return float(cashflows[cashflows.type == "FloatingRateCoupon"].fixing.iloc[0])


def years(date):
    return (M.Date.parse(date) - M.Date.parse(REF)) / 365


def test_a_swap_fixed_today_at_its_fixing_has_no_exposure():
    # One period, fixed on the reference date at the rate it is struck at: both coupons are known, equal
    # amounts on one date, and the swap is worth nothing whatever the path. Read afresh over the started period
    # its floating rate gave an EPE of 568 to 1,324 over months 1 to 5 and a CVA of 4.
    ctx = mk.context()
    ctx.initialize()
    trade = swap(REF, "2025-07-29", projected_fixing(ctx, REF, "2025-07-29"))
    r, f = frame(ctx, config([], s=0.01, n_paths=256, frequency="Monthly"), [trade])
    assert len(f) == 7 and max(abs(x) for x in f.epe) < 1e-6 and max(abs(x) for x in f.ene) < 1e-6
    assert abs(dict(zip(r.xva_values.measure, r.xva_values.value))["CVA"]) < 1e-9


def test_a_swap_fixed_between_exposure_dates_has_the_exposure_of_its_fixed_coupon():
    # Fixed on 2025-03-14 at the rate it is struck at, K = F(0): from the fixing on its value is
    # N (1 + tau F(s) - (1 + tau K)) P(t, T) with 1 + tau F(s) = P6(s, S) / P6(s, T) lognormal under the
    # payment's forward measure, mean 1 + tau K and log-variance (H(T) - H(S))^2 zeta(s). So at every date after
    # the fixing EPE(t) P(0, t) is N P(0, T) Black(1 + tau K, 1 + tau K, that variance). Read afresh it grew
    # from 903 to 1,444 over the months (the exact value is 693).
    ctx = mk.context()
    ctx.initialize()
    start, end, lam, s = "2025-03-14", "2025-09-15", 0.03, 0.01
    fixing = projected_fixing(ctx, start, end)
    tau = (M.Date.parse(end) - M.Date.parse(start)) / 360

    def h(t):
        return (1 - math.exp(-lam * t)) / lam

    zeta = s * s * (math.exp(2 * lam * years(start)) - 1) / (2 * lam)
    half_sd = (h(years(end)) - h(years(start))) * math.sqrt(zeta) / 2
    exact = 1e6 * ctx.curve("ESTR").discount_factor(end) * (1 + tau * fixing) * (2 * NormalDist().cdf(half_sd) - 1)
    estr = ctx.curve("ESTR")
    runs = []
    for seed in range(8):
        _, f = frame(ctx, config([], s=s, lam=lam, n_paths=512, seed=seed, frequency="Monthly"),
                     [swap(start, end, fixing)])
        runs.append([(d, epe * estr.discount_factor(d)) for d, epe in zip(f.date, f.epe) if start < d < end])
    assert len(runs[0]) == 6
    for k in range(6):
        mean, se = FM.mean_and_error([run[k][1] for run in runs])
        assert abs(mean - exact) < 4 * se + 1e-3 * exact, (runs[0][k][0], mean, exact, se)


def act365_context():
    # Curves on the models' own clock, so that a script's LGM (on its discount curve's day counter) is the XVA's.
    curves = [{"market_index": "ESTR", "quotes": list(mk.ESTR_QUOTES), "day_counter": "Actual365"},
              {"market_index": "EURIBOR6m", "quotes": list(mk.EURIBOR_QUOTES), "day_counter": "Actual365"}]
    ctx = M.PricingContext(mk.quote_store(), M.CurveConfiguration.from_dict_list(curves),
                           csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    ctx.initialize()
    return ctx


def exposure_script(ctx, trade, start, notional, dates, lam):
    """A script valuing the receiver swap at every exposure date t and paying max(V(t), 0) there: floating
    coupons read on their fixing date (their accrual start) and kept, later ones read at t."""
    cashflows = ctx.evaluate(trade, ["Cashflows"]).cashflows
    fixed = [(str(c.payment_date), c.amount) for c in cashflows.itertuples() if c.type == "FixedRateCoupon"]
    floating = [(str(c.payment_date), c.accrual_period) for c in cashflows.itertuples()
                if c.type == "FloatingRateCoupon"]
    starts = [start] + [paid for paid, _ in floating[:-1]]
    assert all(abs((M.Date.parse(p) - M.Date.parse(s)) / 360 - tau) < 1e-12 for (p, tau), s in zip(floating, starts))
    events = {REF: [" ".join(f"e{k} = 0;" for k in range(len(dates)))]}
    for j, (s, (paid, _)) in enumerate(zip(starts, floating)):
        events.setdefault(s, []).append(f'f{j} = RateIndex("EURIBOR6m", "{s}", "{paid}");')
    for k, t in enumerate(dates):
        terms = [f" + {amount!r} * Df(\"{paid}\")" for paid, amount in fixed if paid > t]
        for j, (s, (paid, tau)) in enumerate(zip(starts, floating)):
            if paid > t:
                reading = f"f{j}" if s <= t else f'RateIndex("EURIBOR6m", "{s}", "{paid}")'
                terms.append(f" - {notional * tau!r} * {reading} * Df(\"{paid}\")")
        events.setdefault(t, []).append(f"e{k} pays max(0{''.join(terms)}, 0);")
    lgm = {"Lgm": {"lambda": lam, "parameter_source": sigma(0.01)}}
    return {"events": [{"date": d, "code": " ".join(code)} for d, code in sorted(events.items())],
            "currency": "EUR", "models": [{"market_index": "ESTR", "model": lgm},
                                          {"market_index": "EURIBOR6m", "model": lgm}]}


def test_a_ten_year_swaps_positive_exposure_is_a_scripts_that_keeps_its_fixings():
    # The same LGM (one factor, lambda 0.2) in a script with an event on every fixing date, each rate kept in a
    # variable: EPE(t) P(0, t) on quarterly dates agrees within Monte Carlo error. Read afresh over started
    # periods the XVA's was 9% high three months into the first period (75 standard errors), 3.8% and 3.3% at
    # the next ones.
    ctx = act365_context()
    lam = 0.2
    trade = swap("2025-01-31", "2035-01-31", 0.0285, notional=1e6)
    runs = [frame(ctx, config([], s=0.01, lam=lam, n_paths=1024, seed=seed), [trade])[1] for seed in range(6)]
    dates = list(runs[0].date)
    estr = ctx.curve("ESTR")
    xva = [[epe * estr.discount_factor(d) for d, epe in zip(f.date, f.epe)] for f in runs]
    product = exposure_script(ctx, trade, "2025-01-31", 1e6, dates, lam)
    scripted = []
    for seed in range(6):
        out = ctx.evaluate_script(product, 1024, seed)
        scripted.append([out[f"e{k}"] for k in range(len(dates))])
    for k, d in enumerate(dates[1:-1], start=1):
        a, sa = FM.mean_and_error([run[k] for run in xva])
        b, sb = FM.mean_and_error([run[k] for run in scripted])
        assert abs(a - b) < 4 * math.hypot(sa, sb) + 1e-9 * b, (d, a, b, a / b - 1, sa, sb)


# ---- bonds keep their anchor ---------------------------------------------------------------------------------

ANCHORS = {"Z-spread 5%": lambda: M.BondPricingAnchor.z_spread(0.05),
           "clean price 80": lambda: M.BondPricingAnchor.clean_price(80.0)}


@pytest.mark.parametrize("discount_index", [None, "EURIBOR6m"], ids=["on the collateral curve", "on its own curve"])
@pytest.mark.parametrize("anchor", list(ANCHORS))
def test_a_bonds_exposure_is_its_anchored_value_and_keeps_its_spread(anchor, discount_index):
    # Valued on the leg's cashflows on the plain curve, whatever the anchor, the exposure at the reference date
    # was 1,042,841 against 779,366 (Z-spread) or 818,695 (clean price 80). Now it is the value, and each later
    # date carries the spread z over the collateral curve at which the bond is worth that value (the anchor's
    # own where the bond is valued on that curve): EE(t) P(0, t) = exp(z t) sum over T > t of c P(0, T) exp(-z T).
    ctx = mk.context()
    ctx.initialize()
    bond = M.FixedRateBond("BOND", "2024-06-15", "2031-06-15", 1e6, 0.03, "EUR", discount_index=discount_index,
                           day_counter="ActualActual", rate_frequency="Annual", payment_frequency="Annual")
    trade = M.Trade(bond, trade_date=REF, pricing_anchor=ANCHORS[anchor](), spread_day_counter="Actual365")
    value = ctx.evaluate(trade).price
    _, f = frame(ctx, config([], s=0.01, n_paths=16), [trade])
    assert f.ee[0] == pytest.approx(value, rel=1e-8)

    estr = ctx.curve("ESTR")
    flows = [(str(c.payment_date), c.amount) for c in ctx.evaluate(trade, ["Cashflows"]).cashflows.itertuples()
             if str(c.payment_date) > REF]

    def worth(z, after=REF):
        return sum(a * estr.discount_factor(d) * math.exp(-z * years(d)) for d, a in flows if d > after)

    low, high = -0.5, 0.5
    for _ in range(200):
        mid = 0.5 * (low + high)
        low, high = (mid, high) if worth(mid) > value else (low, mid)
    z = 0.5 * (low + high)
    if discount_index is None and anchor.startswith("Z"):
        assert z == pytest.approx(0.05, abs=1e-12)
    _, still = frame(ctx, config([], s=0.0, n_paths=2), [trade])
    for d, ee in zip(still.date, still.ee):
        assert ee * estr.discount_factor(d) == pytest.approx(math.exp(z * years(d)) * worth(z, d), rel=1e-9), d


# (case, anchor, settlement date, the bond's own discount curve, its start): each issued earlier settles after the
# 2025-01-30 coupon is paid, or on that day, so that coupon goes to the seller. One issued after its settlement pays
# its principal out at issue, the price of the bond, which the holder's value does not net either.
SETTLING = [
    ("clean 101, settling the day after the coupon", lambda: M.BondPricingAnchor.clean_price(101.0), "2025-01-31",
     None, "2024-01-30"),
    ("clean 101, settling on the coupon date", lambda: M.BondPricingAnchor.clean_price(101.0), "2025-01-30", None,
     "2024-01-30"),
    ("Z-spread 1%, settling a week later", lambda: M.BondPricingAnchor.z_spread(0.01), "2025-02-05", None,
     "2024-01-30"),
    ("clean 101 on its own curve", lambda: M.BondPricingAnchor.clean_price(101.0), "2025-02-05", "EURIBOR6m",
     "2024-01-30"),
    ("clean 99, issued after its settlement", lambda: M.BondPricingAnchor.clean_price(99.0), "2025-01-31", None,
     "2025-03-14"),
]


@pytest.mark.parametrize("case, anchor, settlement, discount_index, start", SETTLING, ids=[s[0] for s in SETTLING])
def test_a_bond_settling_after_a_coupon_is_exposed_only_to_what_its_holder_receives(case, anchor, settlement,
                                                                                    discount_index, start):
    # Bought on the reference date, settling after the coupon of 2025-01-30: evaluate values what is paid after the
    # settlement (1,010,111.11 at clean 101 settling on the 31st), while the first exposure counted the seller's
    # coupon of 40,000 besides. By hand, the flows paid after the settlement at the spread z over ESTR, running from
    # the settlement, that values them at evaluate's value on the settlement date, each discounted to the reference
    # date on ESTR: the spread prices the bond for that settlement and does not run before it.
    ctx = mk.context()
    ctx.initialize()
    bond = M.FixedRateBond("B", start, "2030-01-30", 1e6, 0.04, "EUR", payment_frequency="Annual",
                           discount_index=discount_index)
    trade = M.Trade(bond, trade_date=REF, pricing_anchor=anchor(), settlement_date=settlement,
                    spread_day_counter="Actual365")
    held = ctx.evaluate(trade, ["Value", "ZSpread", "Cashflows"])
    estr = ctx.curve("ESTR")
    received = [(str(c.payment_date), c.amount) for c in held.cashflows.itertuples()
                if str(c.payment_date) > settlement and c.type != "Disbursement"]

    def at_settlement(z):
        return sum(a * estr.discount_factor(d) * math.exp(-z * (M.Date.parse(d) - M.Date.parse(settlement)) / 365)
                   for d, a in received) / estr.discount_factor(settlement)

    low, high = -0.5, 0.5
    for _ in range(200):
        mid = 0.5 * (low + high)
        low, high = (mid, high) if at_settlement(mid) > held.price else (low, mid)
    z = 0.5 * (low + high)
    if discount_index is None:
        assert z == pytest.approx(held.z_spread, abs=1e-12)
    by_hand = sum(a * estr.discount_factor(d) * math.exp(-z * (M.Date.parse(d) - M.Date.parse(settlement)) / 365)
                  for d, a in received)
    _, f = frame(ctx, config([], s=0.01, n_paths=16), [trade])
    assert f.ee[0] == pytest.approx(by_hand, rel=1e-9)
    # The same, read from evaluate's value: its price at the settlement, discounted back to the reference date.
    assert f.ee[0] == pytest.approx(held.price * estr.discount_factor(settlement), rel=1e-9)


def test_a_bond_settling_on_its_last_payment_is_refused_in_a_netting_set_as_evaluate_refuses_it():
    # Nothing is left to the holder: a netting set refuses it in evaluate's words. The run refused it only once it
    # searched the bond's spread, naming that search and not the settlement.
    ctx = mk.context()
    ctx.initialize()
    bond = M.FixedRateBond("B", "2024-01-30", "2026-01-30", 1e6, 0.04, "EUR", payment_frequency="Annual")
    trade = M.Trade(bond, trade_date=REF, pricing_anchor=M.BondPricingAnchor.clean_price(101.0),
                    settlement_date="2026-01-30")
    with pytest.raises(M.MarivelValueError) as valued:
        ctx.evaluate(trade)
    with pytest.raises(M.MarivelValueError) as run:
        frame(ctx, config([], s=0.01, n_paths=2), [trade])
    assert ("trade B: its settlement_date 2026-01-30 leaves nothing to be paid after it, its last payment being on "
            "2026-01-30: give a settlement_date before 2026-01-30 (2026-01-29 values)") in valued.value.message
    assert run.value.message == valued.value.message


def test_a_bond_whose_price_no_spread_reaches_is_refused_naming_the_search():
    # A coupon of -1,000% leaves the one remaining flow negative: no Z-spread values it at clean 99.
    ctx = mk.context()
    ctx.initialize()
    bond = M.FixedRateBond("NEG", "2024-12-30", "2025-02-15", 1e6, -10.0, "EUR")
    trade = M.Trade(bond, trade_date=REF, pricing_anchor=M.BondPricingAnchor.clean_price(99.0))
    with pytest.raises(M.MarivelError, match="Could not bracket bond root") as info:
        frame(ctx, config([], s=0.01, n_paths=2), [trade])
    assert "bond trade 'NEG'" in str(info.value)
    assert "searching the Z-spread at which its remaining cashflows are worth 156666.666" in str(info.value)
    assert "(its anchor: clean price 99, dirty price 15.666" in str(info.value)


# ---- sensitivities ---------------------------------------------------------------------------------------------

def _book_measures(fx=0.9, bumps=None):
    ctx = market(fx=fx, bumps=bumps)
    book = [swap("2025-01-31", "2027-01-31", 0.027, identifier="STARTED"),
            M.Trade(FOREIGN_BOOKS["USD deposit"](), trade_date=REF)]
    cfg = config(usd_models("the collateral curve alone", 0.01), s=0.01, fx_vol=0.1, n_paths=64, seed=3)
    r = ctx.run_xva(cfg, [M.NettingSet("A", book, X.csa(funding_spread=0.005))])
    return sum(r.xva_values.value), dict(zip(r.sensitivities.parameter, r.sensitivities.value))


@pytest.mark.parametrize("row, bumped", [
    ("FX.USDEUR.spot", lambda h: _book_measures(fx=0.9 + h)[0]),
    ("DiscountFactor_USD_Collateral(USD/EUR)_5Y",
     lambda h: _book_measures(bumps={"DiscountFactor_USD_Collateral(USD/EUR)_5Y": h})[0]),
    ("Swap_EUR_EURIBOR6M_2Y", lambda h: _book_measures(bumps={"Swap_EUR_EURIBOR6M_2Y": h})[0]),
])
def test_rows_of_a_book_on_the_collateral_curve_with_started_coupons_are_central_bumps(row, bumped):
    # A two-year EURIBOR swap (its coupons fixed between quarterly dates) and a dollar deposit whose FX model
    # drifts on the collateral curve, that curve's model the only USD one (refused before).
    _, rows = _book_measures()
    h = 1e-6
    moved = (bumped(h) - bumped(-h)) / (2 * h)
    assert rows[row] != 0.0
    assert moved == pytest.approx(rows[row], rel=1e-4), (row, moved, rows[row])
