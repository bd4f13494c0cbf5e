"""PricingContext.evaluate_script on the README market (EUR, collateral at ESTR)."""
import math
import threading

import pytest

import marivel as M
import readme_market as mk

NOT_INIT = "PricingContext is not initialized; use it inside a `with` block or call initialize() first"
PAY_DATE = "2027-01-29"
CAPLET = "capletfloorlet_EUR_EURIBOR6M_6M_{}_Absolute_0.03_Straddle_Black"


def lgm(lam=0.03, sigma=0.01):
    return {"Lgm": {"lambda": lam, "parameter_source": {"Fixed": {"sigma": sigma}}}}


def hull_white(alpha=0.03, sigma=0.01):
    return {"HullWhite": {"alpha": alpha, "parameter_source": {"Fixed": {"sigma": sigma}}}}


BROWNIAN = {"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}, "dividend_rate": 0.0}}
# An option on the six-month ESTR rate: its value moves with the model's volatility and mean reversion.
OPTION = [{"date": mk.REFERENCE_DATE, "code": "x = 0; y = 0;"},
          {"date": "2026-01-29", "code": 'y = max(RateIndex("ESTR", "2026-01-29", "2026-07-29") - 0.02, 0);'},
          {"date": PAY_DATE, "code": "x pays 1;"}]


def script(models=(("ESTR", lgm()),), events=OPTION, **kw):
    return {"events": events, "currency": "EUR", "models": [{"market_index": i, "model": m} for i, m in models], **kw}


def ready(ctx=None):
    ctx = ctx or mk.context()
    ctx.initialize()
    return ctx


@pytest.fixture(autouse=True)
def stacks_left_empty():
    yield
    assert M._scenario_probe.stack_depths() == (0, 0)
    assert M._pricing_probe.tape_state()[0] is False


def test_state_error_comes_before_script_errors():
    ctx = mk.context()
    for bad in ({"nonsense": 1}, script(), 3):
        with pytest.raises(M.MarivelStateError) as info:
            ctx.evaluate_script(bad)
        assert info.value.message.endswith(NOT_INIT) and info.value.operation == "PricingContext.evaluate_script"
    # Arguments are converted first; the path-count check comes after the state.
    with pytest.raises(M.MarivelTypeError, match="argument 'n_paths'"):
        ctx.evaluate_script(script(), n_paths=-1)
    with pytest.raises(M.MarivelStateError):
        ctx.evaluate_script(script(), n_paths=0)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"n_paths": 0}, M.MarivelValueError, "n_paths must be positive"),
    ({"n_paths": -1}, M.MarivelTypeError, "argument 'n_paths'"),
    ({"n_paths": 2.0}, M.MarivelTypeError, "argument 'n_paths'"),
    ({"seed": -1}, M.MarivelTypeError, "argument 'seed'"),
    ({"seed": 2 ** 64}, M.MarivelTypeError, "argument 'seed'"),
    ({"seed": None}, M.MarivelTypeError, "argument 'seed'"),
])
def test_path_count_and_seed_arguments(kwargs, error, text):
    ctx = ready()
    with pytest.raises(error, match=text):
        ctx.evaluate_script(script(), **kwargs)


def test_script_argument_is_read_as_from_dict_reads_it():
    ctx = ready()
    product = M.ScriptedProduct.from_dict(script(result_variable="x"))
    assert ctx.evaluate_script(product, 64) == ctx.evaluate_script(product.to_dict(), 64)
    with pytest.raises(M.MarivelValueError, match="invalid scripted product"):
        ctx.evaluate_script({**script(), "notional": 1})
    with pytest.raises(M.MarivelValueError, match="a script must contain at least one event"):
        ctx.evaluate_script(script(events=[]))
    out_of_order = [OPTION[0], OPTION[2], OPTION[1]]
    with pytest.raises(M.MarivelValueError, match="scripted events must be ordered by date"):
        ctx.evaluate_script(script(events=out_of_order))


def test_paying_one_is_the_discount_factor():
    with mk.context() as ctx:
        df = ctx.curve("ESTR").discount_factor(PAY_DATE)
        for result_variable, tol in ((None, 0.02), ("x", 1e-9)):
            r = ctx.evaluate_script(script(result_variable=result_variable), n_paths=2000, seed=11)
            assert set(r) == {"x", "y"} and all(type(v) is float for v in r.values())
            assert r["x"] == pytest.approx(df, rel=tol)
            assert r["y"] > 0


# Paying 1 in 20 years with an event on every month: 240 steps of one factor draw 480 uniforms a path, two runs of
# 256 dimensions. Without a result variable nothing corrects the Monte Carlo mean.
def _monthly_twenty_years():
    import datetime
    ref = datetime.date.fromisoformat(mk.REFERENCE_DATE)

    def month(k):
        y, m = divmod(ref.month - 1 + k, 12)
        return datetime.date(ref.year + y, m + 1, min(ref.day, 28)).isoformat()
    events = ([{"date": mk.REFERENCE_DATE, "code": "x = 0;"}]
              + [{"date": month(k), "code": "y = 0;"} for k in range(1, 240)]
              + [{"date": month(240), "code": "x pays 1;"}])
    return events, month(240), (datetime.date.fromisoformat(month(240)) - ref).days


def test_paying_one_in_twenty_years_on_monthly_dates_over_sixteen_seeds():
    # 1 / N(T) = P(T) exp(-y - s2 / 2) with y = H x ~ N(0, s2), s2 = H(T)^2 zeta(T): an antithetic pair's mean is
    # P(T) exp(-s2 / 2) cosh(y), so n paths give the standard error P(T) exp(-s2 / 2) (exp(s2) - 1) / sqrt(n).
    # The 16 seeds' mean is within 3 of its standard errors, and the seeds scatter no wider than such Monte Carlo
    # (sum of squared errors below the 99.9% point of chi-square with 16 degrees of freedom, 39.25).
    events, pay, days = _monthly_twenty_years()
    lam, sigma, n = 0.03, 0.01, 4096
    with mk.context() as ctx:
        curve = ctx.curve("ESTR")
        t = days / {"Actual360": 360.0, "Actual365": 365.0}[str(curve.day_counter).split(".")[-1]]
        s2 = ((1 - math.exp(-lam * t)) / lam) ** 2 * sigma ** 2 * (math.exp(2 * lam * t) - 1) / (2 * lam)
        se = math.exp(-s2 / 2) * (math.exp(s2) - 1) / math.sqrt(n)
        df = curve.discount_factor(pay)
        errors = [ctx.evaluate_script(script(models=[("ESTR", lgm(lam, sigma))], events=events), n, seed)["x"] / df - 1
                  for seed in range(16)]
    assert abs(sum(errors) / 16) < 3 * se / 4, (errors, se)
    assert sum(e * e for e in errors) < 39.25 * se * se, (errors, se)


def test_paying_one_in_twenty_years_on_monthly_dates_with_seed_42():
    events, pay, _ = _monthly_twenty_years()
    with mk.context() as ctx:
        value = ctx.evaluate_script(script(events=events), 32768, 42)["x"]
        assert value == pytest.approx(ctx.curve("ESTR").discount_factor(pay), rel=0.0075)


def test_base_currency_discounting():
    ctx = ready()
    plain = ctx.evaluate_script(script(), 64)
    assert ctx.evaluate_script(script(discount_index="ESTR"), 64) == plain
    with pytest.raises(M.MarivelValueError,
                       match="scripts outside the context base currency require an explicit discount_index"):
        ctx.evaluate_script({**script(), "currency": "USD"}, 64)
    with pytest.raises(M.MarivelValueError, match=r"no rate model configured for script discount index 'ESTR'; "
                                                   r"supply script.models or context model configurations"):
        ctx.evaluate_script(script(models=()), 64)


KINDS = [{"instrument_type": "Loan", "pricer": {"Loan": {}}}, {"instrument_type": "Swap", "pricer": "DiscountedCashflow"}]


def test_model_precedence_pricer_then_simulation_then_script():
    def value(models=(), pricers=(), simulations=()):
        ctx = mk.context(
            pricer_configurations=[M.PricerConfiguration.from_dict(
                {**kind, "models": [{"market_index": i, "model": m} for i, m in p]}) for kind, p in zip(KINDS, pricers)],
            simulations=[M.SimulationConfiguration.from_dict({"market_index": i, "model": m, "horizon": "1Y"})
                         for i, m in simulations])
        with ctx:  # lazy: the simulations themselves are never built
            return ctx.evaluate_script(script(models=models), 256, 3)["y"]

    low, mid, high = lgm(sigma=0.002), lgm(sigma=0.006), lgm(sigma=0.012)
    by_pricer, by_simulation, by_script = value(pricers=[[("ESTR", low)]]), value(simulations=[("ESTR", mid)]), \
        value(models=[("ESTR", high)])
    assert by_pricer < by_simulation < by_script
    assert value(pricers=[[("ESTR", low)]], simulations=[("ESTR", mid)]) == by_simulation
    assert value(models=[("ESTR", high)], pricers=[[("ESTR", low)]], simulations=[("ESTR", mid)]) == by_script
    # Between two pricer configurations the later wins; a Brownian motion from configurations is passed over.
    assert value(pricers=[[("ESTR", mid)], [("ESTR", low)]]) == by_pricer
    assert value(pricers=[[("ESTR", low)], [("ESTR", BROWNIAN)]]) == by_pricer
    assert value(pricers=[[("ESTR", low)]], simulations=[("ESTR", BROWNIAN)]) == by_pricer


def test_brownian_motion_in_the_script_is_fatal():
    ctx = ready()
    with pytest.raises(M.MarivelValueError, match="script rate model 'EURIBOR6m' must be Lgm or HullWhite"):
        ctx.evaluate_script(script(models=[("ESTR", lgm()), ("EURIBOR6m", BROWNIAN)]), 64)
    # Without a curve for the index the market request fails first.
    with pytest.raises(M.MarivelError, match="SOFR") as info:
        ctx.evaluate_script(script(models=[("ESTR", lgm()), ("SOFR", BROWNIAN)]), 64)
    assert info.value.code == "not_found"


def test_models_are_taken_in_text_order_whatever_the_given_order():
    ctx = ready()
    both = [("EURIBOR6m", lgm(0.05, 0.02)), ("ESTR", lgm())]
    events = OPTION[:2] + [{"date": "2026-01-29",
                            "code": 'z = max(RateIndex("EURIBOR6m", "2026-01-29", "2026-07-29") - 0.02, 0);'}] + OPTION[2:]
    a = ctx.evaluate_script(script(models=both, events=events), 128, 5)
    b = ctx.evaluate_script(script(models=both[::-1], events=events), 128, 5)
    assert a == b and a["z"] > 0


def test_hull_white_alpha_is_the_mean_reversion():
    ctx = ready()
    hw = ctx.evaluate_script(script(models=[("ESTR", hull_white(0.03))]), 128, 9)
    assert hw == ctx.evaluate_script(script(models=[("ESTR", lgm(0.03))]), 128, 9)
    assert hw != ctx.evaluate_script(script(models=[("ESTR", lgm(0.1))]), 128, 9)
    for bad in (hull_white(-0.01), lgm(math.nan), lgm(math.inf)):
        with pytest.raises(M.MarivelValueError, match="rate model mean reversion must be finite and non-negative"):
            ctx.evaluate_script(script(models=[("ESTR", bad)]), 64)
    assert "y" in ctx.evaluate_script(script(models=[("ESTR", lgm(-0.0))]), 64)


def test_calibrated_model_without_mean_reversion_fails_rather_than_giving_nan():
    quotes = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": [
        {"identifier": k, "mid": v} for k, v in {**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES,
                                                 CAPLET.format("1Y"): 0.25, CAPLET.format("2Y"): 0.23}.items()]})
    curves = [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
              M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))]
    surface = M.VolatilitySurfaceConfiguration.from_dict(
        {"market_index": "EURIBOR6m", "quotes": [CAPLET.format("1Y"), CAPLET.format("2Y")]})
    ctx = ready(M.PricingContext(quotes, curves, volatility_surfaces=[surface],
                                 csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR")))
    calibrated = {"parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}
    r = ctx.evaluate_script(script(models=[("ESTR", {"Lgm": {"lambda": 0.05, **calibrated}})]), 64)
    assert r["y"] > 0 and all(math.isfinite(v) for v in r.values())
    with pytest.raises(M.MarivelError, match="HullWhite: mean reversion must be finite and non-zero, got 0"):
        ctx.evaluate_script(script(models=[("ESTR", {"Lgm": {"lambda": 0.0, **calibrated}})]), 64)


def test_same_seed_same_dict_whether_the_tape_records_or_not():
    s = M.ScriptedProduct.from_dict(script(result_variable="y"))
    ctx = mk.context()
    with ctx:
        assert M._pricing_probe.tape_state()[0] is True
        recorded = ctx.evaluate_script(s, 200, 17)
        ctx.evaluate(M.Trade(mk.swap(), trade_date=mk.REFERENCE_DATE))
        assert M._pricing_probe.tape_state()[0] is False
        again = ctx.evaluate_script(s, 200, 17)
    eager = ready()
    assert M._pricing_probe.tape_state()[0] is False
    plain = eager.evaluate_script(s, 200, 17)
    assert recorded == again == plain
    assert list(recorded) == list(plain)
    assert eager.evaluate_script(s, 200, 18) != plain


def test_a_scenario_moves_the_value():
    ctx = mk.context()
    with ctx:
        base = ctx.evaluate_script(script(), 128)
        with M.Scenario([M.Shock("OIS_EUR_ESTR_2Y", 0.01, M.ScenarioType.Absolute)]):
            shocked = ctx.evaluate_script(script(), 128)
        after = ctx.evaluate_script(script(), 128)
    assert shocked["x"] < base["x"] and shocked["y"] != base["y"]
    assert after == base


def test_context_is_used_on_its_own_thread_only():
    ctx = ready()
    seen = {}

    def use():
        try:
            ctx.evaluate_script(script(), 16)
        except BaseException as e:  # noqa: BLE001
            seen["error"] = e

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert isinstance(seen["error"], RuntimeError) and not isinstance(seen["error"], M.MarivelError)



def _hull_white_payer_swaption(df, t_of, expiry, pays, strike, a, sigma):
    """Jamshidian's closed form of a payer swaption in Hull-White (a, sigma) with unit accruals: the bond prices
    at expiry as P(0, T) / P(0, E) exp(-B x - B c - v B^2) in the state x = r - (the curve's fitted part)."""
    norm = lambda v: 0.5 * (1.0 + math.erf(v / math.sqrt(2.0)))  # noqa: E731
    te, pe = t_of(expiry), df(expiry)
    coupons = [strike] * (len(pays) - 1) + [1.0 + strike]
    b = [(1.0 - math.exp(-a * (t_of(d) - te))) / a for d in pays]
    p = [df(d) for d in pays]
    c = sigma * sigma / (2.0 * a * a) * (1.0 - math.exp(-a * te)) ** 2
    v = sigma * sigma / (4.0 * a) * (1.0 - math.exp(-2.0 * a * te))
    bond = lambda i, x: p[i] / pe * math.exp(-b[i] * x - b[i] * c - v * b[i] * b[i])  # noqa: E731
    lo, hi = -1.0, 1.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if sum(k * bond(i, mid) for i, k in enumerate(coupons)) > 1.0 else (lo, mid)
    x_star = 0.5 * (lo + hi)
    sp = sigma * math.sqrt((1.0 - math.exp(-2.0 * a * te)) / (2.0 * a))
    total = 0.0
    for i, k in enumerate(coupons):
        strike_i, s = bond(i, x_star), sp * b[i]
        h = math.log(p[i] / (pe * strike_i)) / s + s / 2.0
        total += k * (strike_i * pe * norm(-h + s) - p[i] * norm(-h))
    return total


@pytest.mark.parametrize("a, sigma", [(0.03, 0.01), (0.1, 0.02)])
def test_hull_white_script_swaption_is_the_closed_form(a, sigma):
    # A 1Y x 5Y payer swaption scripted on ESTR, against Jamshidian's formula on the same curve and clock;
    # the standard error is that of the mean over eight seeds.
    import datetime
    expiry, strike = "2026-01-29", 0.027
    pays = [f"{y}-01-29" for y in range(2027, 2032)]
    annuity = " + ".join(f'Df("{d}")' for d in pays)
    events = [{"date": mk.REFERENCE_DATE, "code": "x = 0;"},
              {"date": expiry, "code": f'x pays max(1 - Df("{pays[-1]}") - {strike} * ({annuity}), 0);'}]
    with mk.context() as ctx:
        curve = ctx.curve("ESTR")
        basis = {"Actual360": 360.0, "Actual365": 365.0}[str(curve.day_counter).split(".")[-1]]
        ref = datetime.date.fromisoformat(mk.REFERENCE_DATE)
        t_of = lambda d: (datetime.date.fromisoformat(d) - ref).days / basis  # noqa: E731
        exact = _hull_white_payer_swaption(curve.discount_factor, t_of, expiry, pays, strike, a, sigma)
        values = [ctx.evaluate_script(script(models=[("ESTR", hull_white(a, sigma))], events=events), 4000, seed)["x"]
                  for seed in range(8)]
    mean = sum(values) / len(values)
    se = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1) / len(values))
    assert exact > 0.005 and se < 0.02 * exact
    assert abs(mean - exact) < 3.0 * se, (mean, exact, se)


def test_repeated_calls_while_recording_keep_nothing_on_the_tape():
    s = M.ScriptedProduct.from_dict(script(result_variable="y"))
    plain = ready().evaluate_script(s, 64, 5)
    ctx = mk.context()
    with ctx:
        for _ in range(30):
            assert ctx.evaluate_script(s, 64, 5) == plain
            assert M._pricing_probe.tape_state() == (True, 0)


@pytest.mark.parametrize("code, value", [
    ('x = Spot("EUR", "EUR");', 1.0),
    ('x = Spot("EUR", "USD");', "FX rate EUR/USD at 2025-01-29: no FX model simulates it"),
])
def test_fx_pair_without_fx_data_is_refused_not_read_as_one(code, value):
    # The README market has no FX model: only a pair of equal currencies has a known rate.
    ctx = ready()
    s = script(events=[{"date": mk.REFERENCE_DATE, "code": code}])
    if isinstance(value, float):
        assert ctx.evaluate_script(s, 16) == {"x": value}
    else:
        with pytest.raises(M.MarivelError, match=value):
            ctx.evaluate_script(s, 16)


@pytest.mark.parametrize("code, held", [("b = true;", "a truth value"), ('b = "t";', "a text"),
                                        ("b = [1, 2];", "an array")])
def test_result_variable_that_is_not_a_number_is_an_error(code, held):
    ctx = ready()
    s = script(events=[{"date": mk.REFERENCE_DATE, "code": "x = 1; " + code}], result_variable="b")
    with pytest.raises(M.MarivelError, match=f"result variable 'b' holds {held}, not a number, on script path 0"):
        ctx.evaluate_script(s, 16)
    # Unnamed, the variable is simply not a mean.
    assert ctx.evaluate_script({**s, "result_variable": None}, 16) == {"x": 1.0}


def _hull_white_caplet(df, t_of, fixing, pay, tau, strike, a, sigma):
    """Hull-White caplet paying tau (L - K)^+ at `pay` on the simple rate L over [fixing, pay], as (1 + K tau)
    puts on the zero bond P(fixing, pay) struck at 1 / (1 + K tau)."""
    norm = lambda v: 0.5 * (1.0 + math.erf(v / math.sqrt(2.0)))  # noqa: E731
    t1, t2 = t_of(fixing), t_of(pay)
    x = 1.0 / (1.0 + strike * tau)
    b = (1.0 - math.exp(-a * (t2 - t1))) / a
    sp = sigma * math.sqrt((1.0 - math.exp(-2.0 * a * t1)) / (2.0 * a)) * b
    h = math.log(df(pay) / (df(fixing) * x)) / sp + sp / 2.0
    return (1.0 + strike * tau) * (x * df(fixing) * norm(-h + sp) - df(pay) * norm(-h))


@pytest.mark.parametrize("a", [0.2, 0.3])
def test_twenty_year_hull_white_caplet_is_the_closed_form_at_high_mean_reversion(a):
    # A caplet fixing in 20 years with the control variates on: before the numeraire's H was made to vanish at the
    # last date its log-variance H^2 zeta (about 6 at 0.2) left the path average several times the price.
    import datetime
    fixing, pay, sigma = "2045-01-29", "2045-07-31", 0.01
    tau = (datetime.date.fromisoformat(pay) - datetime.date.fromisoformat(fixing)).days / 360.0  # ESTR's own basis
    with mk.context() as ctx:
        curve = ctx.curve("ESTR")
        basis = {"Actual360": 360.0, "Actual365": 365.0}[str(curve.day_counter).split(".")[-1]]
        ref = datetime.date.fromisoformat(mk.REFERENCE_DATE)
        t_of = lambda d: (datetime.date.fromisoformat(d) - ref).days / basis  # noqa: E731
        strike = (curve.discount_factor(fixing) / curve.discount_factor(pay) - 1.0) / tau
        events = [{"date": mk.REFERENCE_DATE, "code": "x = 0; y = 0;"},
                  {"date": fixing, "code": f'y = max(RateIndex("ESTR", "{fixing}", "{pay}") - {strike}, 0) * {tau};'},
                  {"date": pay, "code": "x pays y;"}]
        exact = _hull_white_caplet(curve.discount_factor, t_of, fixing, pay, tau, strike, a, sigma)
        product = script(models=[("ESTR", hull_white(a, sigma))], events=events, result_variable="x")
        values = [ctx.evaluate_script(product, 4000, seed)["x"] for seed in range(8)]
    mean = sum(values) / len(values)
    se = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1) / len(values))
    assert exact > 1e-4 and se < 0.05 * exact, (exact, se)
    assert abs(mean - exact) < 3.0 * se, (mean / exact, exact, se)


@pytest.mark.parametrize("start, end", [("2030-01-29", "2030-07-29"), ("2035-01-28", "2035-07-29")])
def test_a_rate_whose_period_started_before_its_event_is_refused(start, end):
    # Read in 2035, a 2030 period's rate would be a number no path saw (249 bp rms from the value read in 2030).
    events = [{"date": mk.REFERENCE_DATE, "code": "x = 0;"},
              {"date": "2035-01-29", "code": f'x = RateIndex("ESTR", "{start}", "{end}");'}]
    ctx = ready()
    with pytest.raises(M.MarivelValueError) as info:
        ctx.evaluate_script(script(events=events), 16)
    assert f"script event dated 2035-01-29 reads ESTR over the period {start} to {end}, which starts before the " \
           "event" in info.value.message, info.value.message
    # Read on its start date it is a forward like any other.
    on_time = [events[0], {"date": start, "code": events[1]["code"]}]
    assert math.isfinite(ctx.evaluate_script(script(events=on_time), 16)["x"])


# A payment or a discount factor dated before its event would be a number the path never saw: paid in 2026 from a
# 2027 event it was worth P(2027) as if paid then, and Df of a 2026 date read 1.0 in 2027. Refused as a rate over a
# started period is, naming both dates, on the sharp evaluator and the smoothed one, with and without the control
# variates (whose expectations are read without a path).
EARLY = "2026-01-29"
EARLY_READS = {
    "pays on": f'x pays 1 on "{EARLY}";',
    "pays on, in its currency": f'x pays 1 on "{EARLY}" in "EUR";',
    "a payment alone": f'pays 1 on "{EARLY}";',
    "Df": f'x = Df("{EARLY}");',
    "Df on a named curve": f'x = Df("{EARLY}", "EURIBOR6m");',
    "Df in a sum": f'x = 1 + Df("2028-01-29") * Df("{EARLY}");',
    "Df in a condition": f'if Df("{EARLY}") > 0.5 {{ x = 1; }}',
}


@pytest.mark.parametrize("smoothed", [False, True], ids=["sharp", "smoothed"])
@pytest.mark.parametrize("n_paths, result", [(1, None), (16, "x")], ids=["one path", "control variates"])
@pytest.mark.parametrize("code", list(EARLY_READS.values()), ids=list(EARLY_READS))
def test_a_payment_or_discount_factor_dated_before_its_event_is_refused_naming_both_dates(code, n_paths, result,
                                                                                       smoothed):
    guard = "if 1 > 0 { y = 1; } " if smoothed else ""
    events = [{"date": mk.REFERENCE_DATE, "code": "x = 0; y = 0;"}, {"date": PAY_DATE, "code": guard + code}]
    product = script(models=[("ESTR", lgm()), ("EURIBOR6m", lgm())], events=events, result_variable=result)
    with pytest.raises(M.MarivelValueError) as info:
        ready().evaluate_script(product, n_paths)
    message = info.value.message
    assert f"indexing script event dated {PAY_DATE}" in message, message
    assert f"{EARLY}, before its event's date {PAY_DATE}" in message, message


def test_a_payment_or_discount_factor_on_or_after_its_event_keeps_its_value():
    # Paid a year after the event that decides it, 1 is worth the curve's discount factor to the payment (the bond
    # control variate removes the paths' noise entirely); paid on the event's own date, the same; Df to the event's
    # own date is 1 on every path, and read on the reference date Df is the curve's.
    pay = "2027-01-29"
    ctx = ready()
    p = ctx.curve("ESTR").discount_factor
    rows = [
        ([{"date": mk.REFERENCE_DATE, "code": "x = 0;"}, {"date": EARLY, "code": f'x pays 1 on "{pay}";'}], p(pay),
         1e-12),
        ([{"date": mk.REFERENCE_DATE, "code": "x = 0;"}, {"date": pay, "code": f'x pays 1 on "{pay}";'}], p(pay), 1e-12),
        ([{"date": mk.REFERENCE_DATE, "code": "x = 0;"}, {"date": EARLY, "code": f'x = Df("{EARLY}");'}], 1.0, 1e-15),
        ([{"date": mk.REFERENCE_DATE, "code": f'x = Df("{pay}");'}], p(pay), 1e-12),
    ]
    for events, expected, tolerance in rows:
        n_paths = 16 if len(events) > 1 and "pays" in events[1]["code"] else 1
        value = ctx.evaluate_script(script(events=events, result_variable="x"), n_paths, 3)["x"]
        assert value == pytest.approx(expected, rel=tolerance), (events, value, expected)


# A power is the C library's pow (Python's float power), exact where the result is representable; with an `if`
# the script runs on the smoothed evaluator, which computes powers alike.
@pytest.mark.parametrize("guard", ["", "x = 1; if x > 0 { x = 2; } "])
def test_powers_are_the_c_library_power(guard):
    code = guard + "a = 2 ** 3; b = pow(2, 3); c = 8 ** 2; d = 1.7 ** 0.6; e = 10 ** -2; f = pow(2, 0.5);"
    r = ready().evaluate_script(script(events=[{"date": mk.REFERENCE_DATE, "code": code}]), n_paths=1)
    assert (r["a"], r["b"], r["c"]) == (8.0, 8.0, 64.0)
    assert (r["d"], r["e"], r["f"]) == (1.7 ** 0.6, 10.0 ** -2, 2.0 ** 0.5)
