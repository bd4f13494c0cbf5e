"""More refusals whose advice is followed, on the siblings of the first table's: each row gives the mistaken call,
the class of its refusal and what the text names (the library's own text innermost where it has one); the row's
mend then does what the text says, and the result is valued against a figure of its own (a hand computation,
an identity such as parity or a par spread, or the same product stated another way)."""
import datetime
import math

import pytest

import marivel as M
import fx_credit_market as fx
import readme_market as mk
from test_advice_followed import refused_then_mended

REF = mk.REFERENCE_DATE  # 2025-01-29
NULL = "-262143-01-01"
UTC = datetime.timezone.utc
SWAP = dict(identifier="S5", notional=1_000_000.0, fixed_rate=0.0273, currency="EUR", market_index="EURIBOR6m")
LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}


def store(quotes, reference_date=REF):
    return M.QuoteStore.from_dict({"reference_date": reference_date,
                                   "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]})


def readme_context(reference_date=REF, curves=None, **kwargs):
    curves = curves or [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
                        M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES))]
    return M.PricingContext(store({**mk.ESTR_QUOTES, **mk.EURIBOR_QUOTES}, reference_date), curves,
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"), **kwargs)


def explicit_swap():
    return M.Swap("S5", "2025-01-31", "2030-01-31", 1_000_000.0, 0.0273, "EUR", "EURIBOR6m")


def swap_value(ctx, instrument=None):
    with ctx:
        return ctx.evaluate(M.Trade(instrument or explicit_swap(), trade_date=REF)).price


# ---- the credit market of fx_credit_market, its credit curve discounted on `discount_index` -------------------

def credit_context(spreads=None, discount_index="SOFR"):
    spreads = {**fx.CDS_SPREADS, **(spreads or {})}
    quotes = {**dict(zip(fx.SOFR_IDS, fx.SOFR_DF)), **{f"cds_ACME_USD_{t}": s for t, s in spreads.items()}}
    credit = M.CreditCurveConfiguration.from_dict({"market_index": {"Credit": "ACME"}, "currency": "USD",
                                                   "discount_index": discount_index, "recovery": 0.4,
                                                   "quotes": [f"cds_ACME_USD_{t}" for t in spreads]})
    return M.PricingContext(store(quotes), [M.CurveConfiguration("SOFR", fx.SOFR_IDS)], credit_curves=[credit],
                            csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))


def check_cds_at_par(ctx):
    ctx.initialize()
    cds = M.CreditDefaultSwap("CDS", REF, "2030-01-29", 0.012, "USD", {"Credit": "ACME"}, "SOFR")
    with ctx:
        at_par = ctx.evaluate(M.Trade(cds, trade_date=REF), ["Value", "FairRate(0)"])
    # the 5Y quote's own swap is worth nothing at its spread, which is its par spread
    assert math.isclose(at_par.fair_rate, 0.012, rel_tol=1e-9) and abs(at_par.price) < 1e-12


# ---- a curve of fixed-rate bond yields -----------------------------------------------------------------------

BONDS = {"fixedratebond_EUR_ESTR_2Y_Annual_0.03_AnchorYield": 0.027,
         "fixedratebond_EUR_ESTR_5Y_Annual_0.03_AnchorYield": 0.026}


def bond_curve(five_year):
    quotes = {**BONDS, "fixedratebond_EUR_ESTR_5Y_Annual_0.03_AnchorYield": five_year}
    return M.PricingContext(store(quotes), [M.CurveConfiguration("ESTR", list(quotes))],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def check_bond_yields_repriced():
    ctx = bond_curve(0.026)
    ctx.initialize()
    with ctx:
        curve = ctx.curve("ESTR")
        dfs = [curve.discount_factor(f"{2025 + k}-01-29") for k in range(1, 6)]
    # each bond at its yield, annual 3% coupons: the 2Y on its anniversaries exactly, the 5Y (two of whose dates
    # roll off weekends) to its rolled days
    assert math.isclose(0.03 * dfs[0] + 1.03 * dfs[1], 0.03 / 1.027 + 1.03 / 1.027 ** 2, rel_tol=1e-13)
    assert math.isclose(0.03 * sum(dfs[:4]) + 1.03 * dfs[4],
                        sum(0.03 / 1.026 ** k for k in range(1, 5)) + 1.03 / 1.026 ** 5, rel_tol=1e-6)


# ---- the mends ---------------------------------------------------------------------------------------------------

def check_date_time_from_date():
    made = M.DateTime.from_date(datetime.date(2025, 1, 29))
    assert made == M.DateTime(2025, 1, 29) and made.to_datetime() == datetime.datetime(2025, 1, 29, tzinfo=UTC)


def check_date_time_read_as_utc():
    made = M.DateTime(2025, 1, 29, 10, 30, 0)
    assert made.to_datetime() == datetime.datetime(2025, 1, 29, 10, 30, tzinfo=UTC)


def check_date_time_from_aware():
    aware = datetime.datetime(2025, 1, 29, 10, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    made = M.DateTime.from_datetime(aware)
    assert made == M.DateTime(2025, 1, 29, 9, 30) and made.to_datetime() == aware


def check_date_passed_as_it_is():
    ctx = readme_context()
    by_object = M.Swap("S5", datetime.date(2025, 1, 31), "2030-01-31", 1_000_000.0, 0.0273, "EUR", "EURIBOR6m")
    assert M.Date.parse("2025-01-31") == M.Date(2025, 1, 31)
    assert swap_value(ctx, by_object) == swap_value(ctx)


def check_date_of_three_numbers():
    assert M.Date(2025, 1, 31) - M.Date(2025, 1, 1) == 30 and M.Date(2025, 1, 31).weekday() == "Friday"


def check_curve_left_without_its_missing_quote():
    # The with-block of the refusing context values what does not read the unbuildable curve, as initialize()
    # of the mended one values it.
    with_block = swap_value(readme_context(curves=readme_curves_and_euribor3m()))
    mended = readme_context()
    mended.initialize()
    assert swap_value(mended) == with_block and math.isfinite(with_block)


def readme_curves_and_euribor3m():
    return [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES)),
            M.CurveConfiguration("EURIBOR6m", list(mk.EURIBOR_QUOTES)),
            M.CurveConfiguration("EURIBOR3m", ["Swap_EUR_EURIBOR3M_5Y"])]


def check_simulation_on_a_configured_curve():
    simulation = M.SimulationConfiguration.from_dict({"market_index": "ESTR", "horizon": "5Y", "model": LGM})
    ctx = readme_context(simulations=[simulation])
    ctx.initialize()
    script = {"events": [{"date": REF, "code": "x = 0;"}, {"date": "2027-01-29", "code": "x pays 1;"}],
              "currency": "EUR", "result_variable": "x"}
    paid = ctx.evaluate_script(script, 200, 7)["x"]
    # paying 1 in two years is worth its discount factor (the control variates take out the noise)
    assert math.isclose(paid, ctx.curve("ESTR").discount_factor("2027-01-29"), rel_tol=1e-9)


def check_netting_set_of_dated_swap():
    ctx = readme_context()
    trade = M.Trade(explicit_swap(), trade_date=REF)
    config = M.XvaConfig.from_dict({"model_configs": [
        {"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}},
        {"market_index": "EURIBOR6m", "driver": "ESTR"}], "n_paths": 16, "seed": 5, "frequency": "Quarterly"})
    with ctx:
        value = ctx.evaluate(trade).price
        profile = ctx.run_xva(config, [M.NettingSet("set", [trade], M.CsaTerms("ESTR", "EUR", credit_spread=0.01,
                                                                              recovery=0.4))]).exposures[0]
    first = profile.to_dataframe()
    # the swap starts after the reference date, so the first row's exposure is its value on every path
    assert first.date.iloc[0] == REF and math.isclose(first.ee.iloc[0], value, rel_tol=1e-12)


def check_maker_counting_from_the_context():
    ctx = readme_context()
    with ctx:
        built = M.MakeSwap(**SWAP, start_tenor="2D", tenor="5Y").build_using(ctx)
    # two TARGET business days after Wednesday 2025-01-29, then five years
    assert (built.start_date, built.maturity_date) == (M.Date(2025, 1, 31), M.Date(2030, 1, 31))
    assert swap_value(ctx, built) == swap_value(ctx)


def check_quotes_dated():
    mended = readme_context()
    mended.initialize()
    # the same quotes dated as they should be: the README market itself, to the bit
    assert swap_value(mended) == swap_value(mk.context(), mk.swap("S5", 1_000_000.0, 0.0273, "2030-01-31"))


def check_equity_option_parity():
    ctx = fx.context()
    with ctx:
        call, put = (ctx.evaluate(fx.trade(M.EquityOption("EQO", {"Equity": "ACME"}, "2026-01-29", 100.0, kind))).price
                     for kind in ("Call", "Put"))
        forward = ctx.evaluate(fx.trade(M.EquityForward("EQF", {"Equity": "ACME"}, "2026-01-29", 100.0,
                                                        "USD"))).price
    # put-call parity on the forward, and the forward by hand: S / DF_acme - K, discounted at SOFR's one year
    assert math.isclose(call - put, forward, rel_tol=1e-9)
    assert math.isclose(forward, fx.SOFR_DF[0] * (fx.ACME_SPOT / fx.ACME_DF[0] - 100.0), rel_tol=1e-12)


def check_maker_with_its_maturity_date():
    ctx = readme_context()
    built = M.MakeSwap(**SWAP, start_date="2025-01-31", maturity_date="2030-01-31").build()
    assert built.to_dict() == explicit_swap().to_dict() and swap_value(ctx, built) == swap_value(ctx)


def check_built_in_product_by_context():
    ctx = readme_context()
    with ctx:
        fair = ctx.evaluate(M.Trade(explicit_swap(), trade_date=REF), ["FairRate(0)"]).fair_rate
        at_fair = M.Swap("S5", "2025-01-31", "2030-01-31", 1_000_000.0, fair, "EUR", "EURIBOR6m")
        assert abs(ctx.evaluate(M.Trade(at_fair, trade_date=REF)).price) < 1e-6  # at its fair rate, worth nothing


def evaluator_of_built_in_swap():
    class Thing:
        pass

    class ThingPricer:
        def evaluate(self, trade, requests, context):
            return M.EvaluationResults(REF, "thing", price=1.0)

    evaluator = M.Evaluator()
    evaluator.register(Thing, ThingPricer())
    ctx = readme_context()
    with ctx:
        evaluator.evaluate(M.Trade(explicit_swap(), trade_date=REF), ctx)


def refused_initialize(ctx):
    ctx.initialize()


def swap_netting_set(start):
    trade = M.Trade(M.Swap("NS", start, "2030-01-31", 1_000_000.0, 0.0273, "EUR", "EURIBOR6m"), trade_date=REF)
    return M.NettingSet("set", [M.Trade(explicit_swap(), trade_date=REF), trade],
                        M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4))


def resolved_with(ctx, maker):
    with ctx:
        return maker.build_using(ctx)


# (label, mistaken call, class, texts the refusal names, the mend done and valued)
CASES = [
    ("DateTime of a datetime.date",
     lambda: M.DateTime(datetime.date(2025, 1, 29)), M.MarivelTypeError,
     ["DateTime.from_date(datetime.date(2025, 1, 29)) is midnight UTC of that day, DateTime(2025, 1, 29)"],
     check_date_time_from_date),
    ("DateTime of a datetime without an offset",
     lambda: M.DateTime(datetime.datetime(2025, 1, 29, 10, 30)), M.MarivelTypeError,
     ["has no UTC offset", "DateTime(2025, 1, 29, 10, 30, 0) reads its clock as UTC"],
     check_date_time_read_as_utc),
    ("DateTime of a datetime with an offset",
     lambda: M.DateTime(datetime.datetime(2025, 1, 29, 10, 30,
                                          tzinfo=datetime.timezone(datetime.timedelta(hours=1)))),
     M.MarivelTypeError,
     ["reads with DateTime.from_datetime(value), here the instant 2025-01-29T09:30:00+00:00"],
     check_date_time_from_aware),
    ("Date.parse of a datetime.date",
     lambda: M.Date.parse(datetime.date(2025, 1, 31)), M.MarivelTypeError,
     ["Date.parse reads a text, such as Date.parse('2025-01-31')", "may be passed as it is"],
     check_date_passed_as_it_is),
    ("Date without its day",
     lambda: M.Date(2025, 1), M.MarivelTypeError,
     ["Date(year, month, day) was called without day"],
     check_date_of_three_numbers),
    ("A CDS quote in percent, below 1, among decimals",
     lambda: refused_initialize(credit_context({"1Y": 0.8})), M.MarivelError,
     ["stripping credit curve CREDIT:ACME", "no hazard rate from 1e-12 to 20 reprices quote cds_ACME_USD_3Y (0.01) "
      "after cds_ACME_USD_1Y (0.8)", "give spreads as decimals", "Credit strip failed at pillar 1 (2028-01-29)"],
     lambda: check_cds_at_par(credit_context())),
    ("A bond yield quote in percent among decimals",
     lambda: refused_initialize(bond_curve(2.6)), M.MarivelError,
     ["bootstrapping curve ESTR", "its rate quotes look like percentages "
      "(fixedratebond_EUR_ESTR_5Y_Annual_0.03_AnchorYield = 2.6): give rates as decimals"],
     check_bond_yields_repriced),
    ("initialize() of a curve listing a quote the store lacks",
     lambda: refused_initialize(readme_context(curves=readme_curves_and_euribor3m())), M.MarivelError,
     ["initialize() builds every configured curve, a with-block only those its valuations ask for",
      "curve EURIBOR3m lists quote Swap_EUR_EURIBOR3M_5Y, which the quote store does not hold: add it to the "
      "QuoteStore, or leave it out", "Quote Swap_EUR_EURIBOR3M_5Y not found in quotes."],
     check_curve_left_without_its_missing_quote),
    ("initialize() of a credit curve on a curve no configuration provides",
     lambda: refused_initialize(credit_context(discount_index="ESTR")), M.MarivelError,
     ["initialize() builds every configured credit curve", "credit curve CREDIT:ACME discounts on ESTR, its "
      "discount_index, which no curve configuration provides: add one for ESTR, or give the credit curve a "
      "configured curve as discount_index", "Discount curve ESTR required by credit curve CREDIT:ACME"],
     lambda: check_cds_at_par(credit_context(discount_index="SOFR"))),
    ("initialize() of a simulation on a curve no configuration provides",
     lambda: refused_initialize(readme_context(simulations=[M.SimulationConfiguration.from_dict(
         {"market_index": "SOFR", "horizon": "5Y", "model": LGM})])), M.MarivelError,
     ["initialize() builds every configured simulation", "simulation configuration 1 for SOFR asks for its "
      "discount curve, which no curve configuration provides: add one for SOFR, or leave the simulation out",
      "Discount curve not found for index SOFR"],
     check_simulation_on_a_configured_curve),
    ("A netting set of a swap starting on the null date",
     lambda: swap_netting_set(NULL), M.MarivelValueError,
     ["trade NS: start_date is -262143-01-01, the null date, which stands for no date: give the date itself",
      "MakeSwap dates must not be empty"],
     check_netting_set_of_dated_swap),
    ("A netting set of a swap maturing before it starts",
     lambda: swap_netting_set("2031-01-31"), M.MarivelValueError,
     ["trade NS: maturity_date 2030-01-31 is not after start_date 2031-01-31: give a maturity after the start"],
     check_netting_set_of_dated_swap),
    ("A maker counting from a reference_date that is the null date",
     lambda: resolved_with(readme_context(), M.MakeSwap(**SWAP, start_tenor="2D", tenor="5Y", reference_date=NULL)),
     M.MarivelValueError,
     ["reference_date is -262143-01-01, the null date", "leave reference_date out to count from the context's "
      "reference date 2025-01-29", "Cannot advance an empty date; supply a valid anchor date"],
     check_maker_counting_from_the_context),
    ("A maker in a context whose quotes are dated on the null date",
     lambda: resolved_with(readme_context(NULL, [M.CurveConfiguration("ESTR", list(mk.ESTR_QUOTES))]),
                           M.MakeSwap(**SWAP, start_tenor="2D", tenor="5Y")),
     M.MarivelValueError,
     ["the context's reference date is -262143-01-01, the null date", "give its QuoteStore the date of its quotes",
      "Cannot advance an empty date; supply a valid anchor date"],
     check_maker_counting_from_the_context),
    ("Curves from quotes dated on the null date",
     lambda: refused_initialize(readme_context(NULL)), M.UnresolvedProductErr,
     ["its tenor counts from the quotes' reference date -262143-01-01, the null date", "give the QuoteStore the "
      "date of its quotes", "MakeOvernightIndexSwap has unresolved date inputs"],
     check_quotes_dated),
    ("A credit curve from quotes dated on the null date",
     lambda: refused_initialize(M.PricingContext(store({**dict(zip(fx.SOFR_IDS, fx.SOFR_DF)), "cds_ACME_USD_1Y": 0.01},
                                                       NULL), [M.CurveConfiguration("SOFR", fx.SOFR_IDS)],
                                                 credit_curves=[M.CreditCurveConfiguration.from_dict(
                                                     {"market_index": {"Credit": "ACME"}, "currency": "USD",
                                                      "discount_index": "SOFR", "recovery": 0.4,
                                                      "quotes": ["cds_ACME_USD_1Y"]})],
                                                 csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))),
     M.MarivelValueError,
     ["stripping credit curve CREDIT:ACME: its CDS run from the quotes' reference date -262143-01-01, the null "
      "date", "give the QuoteStore the date of its quotes", "effective and termination dates must be set"],
     lambda: check_cds_at_par(credit_context())),
    ("An equity index kind in another case",
     lambda: M.EquityOption("EQO", {"equity": "ACME"}, "2026-01-29", 100.0, "Call"), M.MarivelValueError,
     ['index kinds are exact: write `Equity`, as in {"Equity": "ACME"}', "unknown variant `equity`"],
     check_equity_option_parity),
    ("An Evaluator given a Trade of a built-in product",
     evaluator_of_built_in_swap, M.MarivelValueError,
     ["register one for Swap (the Trade's instrument) or Trade with register(cls, pricer), or value built-in "
      "products and portfolios with context.evaluate", "no pricer registered for trade type 'Trade'"],
     check_built_in_product_by_context),
    ("A maker given maturity_date and maturity_tenor",
     lambda: M.MakeSwap(**SWAP, start_date="2025-01-31", maturity_date="2030-01-31", maturity_tenor="5Y"),
     M.MarivelValueError,
     ["supply maturity_date or maturity_tenor, not both"],
     check_maker_with_its_maturity_date),
]


@pytest.mark.parametrize("label, call, cls, named, mend", CASES, ids=[c[0] for c in CASES])
def test_the_refusal_names_its_mend_and_the_mend_values(label, call, cls, named, mend):
    refused_then_mended(call, cls, named, mend)


def test_a_kind_named_in_another_case_is_told_before_the_list_of_every_index():
    with pytest.raises(M.MarivelValueError) as info:
        M.CurveConfiguration.from_dict({"market_index": {"collateral": ["EUR", "USD"]}, "quotes": []})
    message = info.value.message
    assert message.index('write `Collateral`, as in {"Collateral": ["USD", "EUR"]}') < 120, message
    assert message.index("unknown variant `collateral`, expected one of `FedFunds`") > 120
    # a kind's name given as text is no index in any case, and is not told to be one
    with pytest.raises(M.MarivelValueError) as info:
        M.CurveConfiguration.from_dict({"market_index": "credit", "quotes": []})
    assert "write `" not in info.value.message
