"""Errors that say what failed and where: a missing fixing names the trade, the coupon, the index, the date and
the date it is stored under, in evaluate, in a floating bond and (after the netting set) in run_xva; a portfolio
names its member and keeps its error's code; scripts, simulations, curve circles, readers and requests name what
asked and what is accepted. Each message is checked for the names it must carry, the library's own text staying
last."""
import datetime as dt

import pytest

import marivel as M
import product_market as pm
import readme_market as mk

REF = dt.date(2025, 1, 29)
TARGET_HOLIDAYS = {dt.date(2024, 12, 25), dt.date(2024, 12, 26), dt.date(2025, 1, 1)}


def failure(call, *args, **kwargs):
    with pytest.raises(M.MarivelError) as info:
        call(*args, **kwargs)
    return info.value


# ---- a missing fixing ------------------------------------------------------------------------------------

def business_days(start, end, skip=()):
    d = start
    while d < end:
        if d.weekday() < 5 and d not in TARGET_HOLIDAYS and d not in skip:
            yield d
        d += dt.timedelta(days=1)


def fixings():
    """EURIBOR 6M stored under the fixing dates (two business days before each accrual start), ESTR every business
    day but one: a valuation that reads another date than the one stored, or the missing day, fails."""
    store = M.FixingStore()
    store.add("EURIBOR6m", "2024-07-29", 0.0365)   # the period starting 2024-07-31
    store.add("EURIBOR6m", "2024-10-31", 0.0330)   # the cap's caplet starting 2024-10-31 fixes on its start
    for d in business_days(dt.date(2024, 7, 1), REF, skip={dt.date(2024, 11, 15)}):
        store.add("ESTR", d.isoformat(), 0.03)
    return store


def swap():
    return M.Trade(M.Swap("S", "2024-07-31", "2029-07-31", 1e7, 0.03, "EUR", "EURIBOR6m"), trade_date="2024-07-29")


def estr_swap():
    return M.Trade(M.Swap("E", "2024-10-01", "2026-10-01", 1e7, 0.03, "EUR", "ESTR"), trade_date="2024-09-27")


def note():
    return M.Trade(M.FloatingRateNote("F", "2024-04-30", "2027-04-30", 1e6, 0.001, "EUR", "EURIBOR6m"),
                   trade_date="2024-04-26")


def loan():
    # its coupons fix one business day before each reset: the period from 2024-07-31 is read on 2024-07-30
    return M.Trade(M.Loan("L", "2024-07-31", "2026-07-31", 1e6, [M.FloatingRateCoupon("EURIBOR6m", 0.01)], "EUR",
                          fixing_lag=1, amortization_rate=0.04), trade_date="2024-07-29")


def cap():
    return M.Trade(M.CapFloor("CAP", "2024-04-30", "2026-04-30", 0.03, 1e6, "EUR", "EURIBOR6m", "Cap",
                              frequency="Quarterly"), trade_date="2024-04-26")


def caplet():
    # fixed 2024-07-26, read under that date; the store holds the period's fixing under 2024-07-29
    return M.Trade(M.CapletFloorlet("C", "2024-07-26", "2024-07-31", "2025-01-31", "2025-01-31", 0.025, "EUR",
                                    "EURIBOR6m", "Floorlet"), notional=1e6, trade_date="2024-07-25")


MISSING = [
    # trade, the names the message carries, the library's own message
    (swap, ["trade S, leg 1, floating coupon accruing from 2024-07-31 to 2025-01-31",
            "missing EURIBOR6m fixing for 2024-07-31", "looked up under the coupon's accrual start"],
     "Fixing for index EURIBOR6m on date 2024-07-31 not found."),
    (estr_swap, ["trade E, leg 1, floating coupon accruing from 2024-10-01 to 2025-04-01",
                 "missing ESTR fixing for 2024-11-15", "looked up under each daily observation date of the coupon"],
     "Missing ESTR overnight fixing for 2024-11-15"),
    (note, ["trade F, leg 0, floating coupon accruing from 2024-10-30 to 2025-01-30",
            "missing EURIBOR6m fixing for 2024-10-30", "looked up under the coupon's accrual start"],
     "Fixing for index EURIBOR6m on date 2024-10-30 not found."),
    (loan, ["trade L, floating coupon accruing from 2024-12-31 to 2025-01-31",
            "missing EURIBOR6m fixing for 2024-07-30",
            "looked up under the coupon's fixing date (its reset date less the loan's fixing lag)"],
     "Missing EURIBOR6m fixing for 2024-07-30"),
    (cap, ["trade CAP, caplet accruing from 2024-10-30 to 2025-01-30", "missing EURIBOR6m fixing for 2024-10-30",
           "looked up under the caplet's accrual start"],
     "Fixing for index EURIBOR6m on date 2024-10-30 not found."),
    (caplet, ["trade C, floorlet accruing from 2024-07-31 to 2025-01-31", "missing EURIBOR6m fixing for 2024-07-26",
              "looked up under the caplet's fixing date"],
     "Fixing for index EURIBOR6m on date 2024-07-26 not found."),
]


@pytest.mark.parametrize("make, names, own", MISSING, ids=[r[0].__name__ for r in MISSING])
def test_a_missing_fixing_names_the_trade_the_coupon_the_index_and_the_date_it_is_read_under(make, names, own):
    ctx = pm.context(fixings=fixings())
    with ctx:
        e = failure(ctx.evaluate, make())
    assert e.code == "not_found" and e.native_type == "NotFoundErr"
    for name in names:
        assert name in e.message, (name, e.message)
    assert e.message.count("Not found error: ") == 1 and e.message.endswith("Not found error: " + own)


# ---- a missing fixing in run_xva and in a floating bond ------------------------------------------------------

SOFR_QUOTES = {f"OIS_USD_SOFR_{t}": r for t, r in (("1Y", 0.043), ("2Y", 0.041), ("5Y", 0.039), ("10Y", 0.040))}
HULL_WHITE = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}


def sofr_context(**options):
    """USD on SOFR alone, SOFR stored on TARGET business days: the first US business day missing is 2024-12-26."""
    quotes = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in SOFR_QUOTES.items()]})
    store = M.FixingStore()
    for d in business_days(dt.date(2024, 7, 1), REF):
        store.add("SOFR", d.isoformat(), 0.045)
    return M.PricingContext(quotes, [M.CurveConfiguration("SOFR", list(SOFR_QUOTES))], fixings=store,
                            csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"), **options)


def sofr_swap():
    return M.Trade(M.Swap("U", "2024-10-01", "2026-10-01", 1e7, 0.04, "USD", "SOFR"), trade_date="2024-09-27")


def with_bond_pricer(ctx, index):
    ctx.pricer_configurations = [M.PricerConfiguration.from_dict(
        {"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {}},
         "models": [{"market_index": index, "model": HULL_WHITE}]})]
    return ctx


def floating_bond(identifier, start, end, ccy, index):
    bond = M.SteppedCouponBond(identifier, start, end, 1e6, ccy, [M.FloatingRateCoupon(index, 0.005)], [1.0],
                               payment_frequency="Semiannual")
    return M.Trade(bond, trade_date="2024-07-29", pricing_anchor=M.BondPricingAnchor.z_spread(0.0))


def xva_models(*indices):
    own = {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}
    models = [{"market_index": indices[0], **own}] + [{"market_index": i, "driver": indices[0]} for i in indices[1:]]
    return M.XvaConfig.from_dict({"model_configs": models, "n_paths": 8, "seed": 3, "frequency": "Quarterly"})


EUR_XVA = (lambda **o: pm.context(fixings=fixings(), **o), xva_models("ESTR", "EURIBOR6m"),
           M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4))
USD_XVA = (sofr_context, xva_models("SOFR"), M.CsaTerms("SOFR", "USD", credit_spread=0.01, recovery=0.4))

XVA_MISSING = [
    # trade, its market, the names evaluate's and run_xva's messages carry
    (swap, EUR_XVA, ["trade S, leg 1, floating coupon accruing from 2024-07-31 to 2025-01-31",
                     "missing EURIBOR6m fixing for 2024-07-31", "looked up under the coupon's accrual start"]),
    (estr_swap, EUR_XVA, ["trade E, leg 1, floating coupon accruing from 2024-10-01 to 2025-04-01",
                          "missing ESTR fixing for 2024-11-15",
                          "looked up under each daily observation date of the coupon"]),
    # the index's own calendar: a US business day that TARGET closes
    (sofr_swap, USD_XVA, ["trade U, leg 1, floating coupon accruing from 2024-10-01 to 2025-04-01",
                          "missing SOFR fixing for 2024-12-26",
                          "looked up under each daily observation date of the coupon"]),
]


@pytest.mark.parametrize("make, market, names", XVA_MISSING, ids=["EURIBOR", "ESTR", "SOFR"])
def test_run_xva_refuses_a_missing_fixing_as_evaluate_does_naming_the_netting_set(make, market, names):
    context, config, csa = market
    ctx = context()
    with ctx:
        evaluated = failure(ctx.evaluate, make())
        simulated = failure(ctx.run_xva, config, [M.NettingSet("CPTY-9", [make()], csa)])
    for e in (evaluated, simulated):
        assert e.code == "not_found" and e.native_type == "NotFoundErr"
        for name in names:
            assert name in e.message, (name, e.message)
        assert e.message.count("Not found error: ") == 1, e.message
    assert simulated.message.startswith("netting set 'CPTY-9': trade ")
    assert simulated.message.endswith(evaluated.message)


@pytest.mark.parametrize("make, market, coupon", [
    (swap, EUR_XVA, "trade S, leg 1: the floating coupon accruing from 2024-07-31 to 2025-01-31 started before"),
    (estr_swap, EUR_XVA, "trade E, leg 1: the floating coupon accruing from 2024-10-01 to 2025-04-01 started before"),
    (sofr_swap, USD_XVA, "trade U, leg 1: the floating coupon accruing from 2024-10-01 to 2025-04-01 started before"),
], ids=["EURIBOR", "ESTR", "SOFR"])
def test_run_xva_without_anchored_fixings_refuses_a_running_coupon_as_evaluate_does(make, market, coupon):
    context, config, csa = market
    ctx = context(anchor_fixings=False)
    with ctx:
        evaluated = failure(ctx.evaluate, make())
        simulated = failure(ctx.run_xva, config, [M.NettingSet("CPTY-9", [make()], csa)])
    for e in (evaluated, simulated):
        assert e.code == "invalid_value" and isinstance(e, M.MarivelValueError)
        assert coupon in e.message and "anchor_fixings=True" in e.message, e.message
    assert simulated.message.startswith("netting set 'CPTY-9': ")


@pytest.mark.parametrize("context, bond, names, own", [
    (lambda: with_bond_pricer(pm.context(fixings=fixings()), "ESTR"),
     floating_bond("B", "2024-07-31", "2027-07-31", "EUR", "EURIBOR6m"),
     ["trade B, floating coupon accruing from 2024-07-31 to 2025-01-31", "missing EURIBOR6m fixing for 2024-07-31",
      "looked up under the coupon's accrual start"],
     "Fixing for index EURIBOR6m on date 2024-07-31 not found"),
    (lambda: with_bond_pricer(sofr_context(), "SOFR"),
     floating_bond("BU", "2024-12-26", "2027-12-26", "USD", "SOFR"),
     ["trade BU, floating coupon accruing from 2024-12-26 to 2025-06-26", "missing SOFR fixing for 2024-12-26",
      "looked up under the coupon's accrual start"],
     "Fixing for index SOFR on date 2024-12-26 not found"),
], ids=["EURIBOR", "SOFR"])
def test_a_floating_bond_coupon_missing_its_fixing_names_the_trade_and_the_coupon(context, bond, names, own):
    ctx = context()
    with ctx:
        e = failure(ctx.evaluate, bond)
    assert e.code == "not_found" and e.native_type == "NotFoundErr"
    for name in names:
        assert name in e.message, (name, e.message)
    assert e.message.count("Not found error: ") == 1 and e.message.endswith("Not found error: " + own)


# ---- portfolio members -------------------------------------------------------------------------------------

class Quoted:
    """A product valued by a Python pricer that fails the way the library would."""
    def __init__(self, identifier, fail):
        self.identifier, self.fail = identifier, fail


class Failing:
    def evaluate(self, trade, requests, context):
        trade.fail()


MEMBER_FAILURES = [
    # member, its code and class, what its message ends with
    (swap, "not_found", M.MarivelError, "Not found error: Fixing for index EURIBOR6m on date 2024-07-31 not found."),
    (lambda: Quoted("Q", lambda: M.Date.parse("2024-02-30")), "date_parsing", M.MarivelValueError,
     "Date.parse: '2024-02-30' is not a date (February 2024 has 29 days): Date parsing error: input is out of range"),
    (lambda: Quoted("Q", lambda: M.Calendar("TARGET").is_business_day(3.5)), "invalid_type", M.MarivelTypeError,
     "Invalid type error: expected Date, 'YYYY-MM-DD' string or datetime.date, got float"),
]


@pytest.mark.parametrize("make, code, cls, ending", MEMBER_FAILURES, ids=["engine", "date_parsing", "invalid_type"])
def test_a_portfolio_member_is_named_and_keeps_its_code_and_one_kind_through_nested_portfolios(make, code, cls, ending):
    ctx = pm.context(fixings=fixings())
    ctx.register_pricer(Quoted, Failing())
    deposit = M.Trade(M.FixedRateDeposit("D", "2024-10-01", "2025-10-01", 1e6, 0.03, "EUR"), trade_date="2024-09-27")
    member = make()
    name = getattr(member, "identifier", None) or member.instrument.identifier
    with ctx:
        for book, levels in [(M.Portfolio("BOOK", [deposit, member]), [f"pricing portfolio member 2 ({name})"]),
                             (M.Portfolio("TOP", [deposit, M.Portfolio("INNER", [deposit, member])]),
                              ["pricing portfolio member 2 (INNER)", f"pricing portfolio member 2 ({name})"])]:
            e = failure(ctx.evaluate, book)
            assert e.code == code and type(e) is cls
            assert e.contexts[:len(levels)] == tuple(levels)
            assert e.message.startswith(": ".join(levels) + ": ") and e.message.endswith(ending)
            assert e.message.count(" error: ") == 1, e.message


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_reading_a_failed_members_name_lets_an_interrupt_through(exc):
    class Interrupting(Quoted):
        @property
        def identifier(self):
            raise exc("stop")

        @identifier.setter
        def identifier(self, value):
            pass

    ctx = pm.context()
    ctx.register_pricer(Quoted, Failing())
    with ctx, pytest.raises(exc, match="stop"):
        ctx.evaluate(M.Portfolio("P", [Interrupting("Q", lambda: M.Date.parse("x"))]))


# ---- zero-curve dict forms ---------------------------------------------------------------------------------

ZERO = M.ZeroRateTermStructure("2025-01-01", ["2025-07-01", "2026-01-01", "2027-01-01"], [0.02, 0.03, 0.035]).to_dict()
TENOR = M.TenorBasedZeroRateTermStructure("2025-01-31", ["1M", "1Y"], [0.01, 0.02], day_counter="Actual360").to_dict()


@pytest.mark.parametrize("rates, path", [([float("nan"), 0.03, 0.035], "rates[0]"),
                                         ([0.02, float("inf"), 0.035], "rates[1]"),
                                         ([0.02, 0.03, -float("inf")], "rates[2]")])
@pytest.mark.parametrize("read", [M.ZeroRateTermStructure.from_dict, M._market_probe.extract_zero_curve])
def test_a_zero_curve_rate_that_is_not_finite_is_refused_at_its_element_with_one_kind(read, rates, path):
    e = failure(read, dict(ZERO, rates=rates))
    assert e.code == "deserialization" and e.path == path
    assert e.message == "Deserialization error: invalid zero-rate curve: Zero curve rates must be finite"


@pytest.mark.parametrize("curve", [ZERO, TENOR], ids=["dated", "tenor-based"])
@pytest.mark.parametrize("field", ["reference_date", "dates", "rates", "rate_definition"])
def test_a_zero_curve_missing_a_top_level_field_is_refused_at_the_root(curve, field):
    e = failure(M.ZeroRateTermStructure.from_dict, {k: v for k, v in curve.items() if k != field})
    assert e.code == "deserialization" and e.path == "."
    assert e.message == f"Deserialization error: invalid zero-rate curve: missing field `{field}`"


# ---- scripts and simulations -------------------------------------------------------------------------------

LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
WILD = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 1e3}}}}


def script(code="x = 0;", models=(("ESTR", LGM),), name="CLIQUET-7", **extra):
    events = code if isinstance(code, list) else [{"date": mk.REFERENCE_DATE, "code": code}]
    return {"name": name, "events": events, "currency": "EUR",
            "models": [{"market_index": i, "model": m} for i, m in models], **extra}


def test_a_simulation_without_a_curve_says_which_simulation_asked():
    simulations = [M.SimulationConfiguration.from_dict({"market_index": i, "model": LGM, "horizon": "1Y"})
                   for i in ("ESTR", "SOFR")]
    e = failure(mk.context(simulations=simulations).initialize)
    assert e.code == "not_found"
    assert ("simulation configuration 2 for SOFR asks for its discount curve, which no curve configuration "
            "provides: add one for SOFR") in e.message
    assert e.message.endswith("Not found error: Discount curve not found for index SOFR")


SCRIPT_FAILURES = [
    # script, what the message names, the library's own text
    (script(models=(("ESTR", LGM), ("SOFR", LGM))), ["script model for SOFR asks for its discount curve"],
     "No discount curve or construction configuration for SOFR"),
    (script([{"date": mk.REFERENCE_DATE, "code": "x = 0;"}, {"date": "2026-01-29", "code": "x pays 1;"},
             {"date": "2027-01-29", "code": "y = 0;"}], models=(("ESTR", WILD),)), ["generating script path 0"],
     "LGM model of ESTR (lambda 0.03, sigma 1000) cannot be simulated to 2027-01-29: its numeraire's log-variance "
     "reaches"),
    (script("x = 1 / 0;"), [], "variable 'x' is not finite (inf) after the last event dated 2025-01-29 on script path 0"),
    (script("x = 1 > 0;", result_variable="x"), [], "result variable 'x' holds a truth value, not a number"),
    (script('x = Spot("ACME");'), ["spot of equity ACME at 2025-01-29: no model simulates it"],
     "missing spot response 0 for event 0"),
    (script([{"date": mk.REFERENCE_DATE, "code": "y = 1;"}, {"date": "2026-03-02", "code": 'x = Spot("ACME");'}]),
     ["spot of equity ACME at 2026-03-02: no model simulates it"], "missing spot response 0 for event 1"),
]


@pytest.mark.parametrize("product, names, own", SCRIPT_FAILURES,
                         ids=["model curve", "numeraire", "variable", "result flag", "spot", "later spot"])
def test_a_failing_script_names_itself_and_what_it_asked_for(product, names, own):
    ctx = mk.context()
    with ctx:
        e = failure(ctx.evaluate_script, product, 16)
    assert e.message.startswith("script 'CLIQUET-7': ")
    for name in names:
        assert name in e.message, e.message
    assert own in e.message and e.message.count(" error: ") == 1


class Index:
    def __init__(self, outcome):
        self.outcome = outcome

    def __index__(self):
        if isinstance(self.outcome, int):
            return self.outcome
        raise self.outcome("stop")


@pytest.mark.parametrize("argument", ["n_paths", "seed"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_from_the_path_count_or_seed_passes_unchanged(argument, exc):
    ctx = mk.context()
    with ctx:
        with pytest.raises(exc, match="stop"):
            ctx.evaluate_script(script(), **{argument: Index(exc)})
        # __index__ is read as an integer; its other failures are the argument's type error
        assert ctx.evaluate_script(script("x = 2;"), **{argument: Index(8)})["x"] == pytest.approx(2.0, rel=1e-14)
        e = failure(ctx.evaluate_script, script(), **{argument: Index(ValueError)})
        assert type(e) is M.MarivelTypeError and f"argument '{argument}'" in e.message


# ---- a circle of curve configurations ----------------------------------------------------------------------

def test_initialize_names_the_configurations_and_quotes_that_close_a_circle():
    mids = {"OIS_EUR_ESTR_1Y": 0.0268, "basisswap_EUR_ESTR_EURIBOR6M_2Y": 0.001, "OIS_EUR_ESTR_5Y": 0.0249,
            "Swap_EUR_EURIBOR6M_2Y": 0.0279, "Swap_EUR_EURIBOR6M_5Y": 0.0273, "DiscountFactor_USD_SOFR_1Y": 0.96}
    quotes = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE,
                                     "quotes": [{"identifier": k, "mid": v} for k, v in mids.items()]})
    # ESTR projects EURIBOR 6M through its basis quote; EURIBOR 6M's swaps are discounted on ESTR; SOFR stands apart
    curves = [M.CurveConfiguration("SOFR", ["DiscountFactor_USD_SOFR_1Y"]),
              M.CurveConfiguration("EURIBOR6m", [q for q in mids if q.startswith("Swap")]),
              M.CurveConfiguration("ESTR", [q for q in mids if "ESTR" in q and "Swap" not in q])]
    context = M.PricingContext(quotes, curves, csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))
    e = failure(context.initialize)
    assert e.code == "invalid_value" and e.contexts == (
        "bootstrapping discount curves",
        "curve configuration EURIBOR6m needs curve ESTR through quote Swap_EUR_EURIBOR6M_2Y (discounted on it by the "
        "bootstrap discount policy)",
        "curve configuration ESTR needs curve EURIBOR6m through quote basisswap_EUR_ESTR_EURIBOR6M_2Y")
    assert e.message.endswith("Invalid value error: Circular dependency detected among curve configurations")


# ---- requests and futures codes ----------------------------------------------------------------------------

@pytest.mark.parametrize("call", [lambda: M.Request.parse("Valeu"),
                                  lambda: M.PricingContext.evaluate(ready_context(), swap(), ["Value", "Valeu"])],
                         ids=["parse", "evaluate"])
def test_an_unknown_request_lists_the_requests_there_are(call):
    e = failure(call)
    assert e.code == "invalid_value"
    for name in ("Value", "NPV", "YieldToMaturity", "YTM", "ModifiedDuration", "ZSpread", "OAS", "Sensitivities",
                 "Cashflows", "FairRate(n)"):
        assert name in e.message.split(": Invalid value error: ")[0], name
    assert e.message.endswith("Invalid value error: invalid Request 'Valeu'; use FairRate(nonnegative_index) for a "
                              "targeted quote")


def ready_context():
    ctx = mk.context()
    ctx.initialize()
    return ctx


@pytest.mark.parametrize("code", ["H27", "Q", "A7", "7H"])
def test_an_unusable_futures_contract_code_says_the_form_a_code_takes(code):
    identifier = f"future_EUR_ESTR_{code}"
    quotes = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE,
                                     "quotes": [{"identifier": "OIS_EUR_ESTR_1Y", "mid": 0.027},
                                                {"identifier": identifier, "mid": 97.0}]})
    e = failure(M.PricingContext(quotes, [M.CurveConfiguration("ESTR", ["OIS_EUR_ESTR_1Y", identifier])]).initialize)
    assert e.code == "invalid_value" and f"'{identifier}'" in e.message
    assert "a month letter (F, G, H, J, K, M, N, Q, U, V, X, Z) and one year digit, such as H7" in e.message
    assert e.message.endswith(f"Invalid value error: Invalid futures contract code: '{code.upper()}'")
