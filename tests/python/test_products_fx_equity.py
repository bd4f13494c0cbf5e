"""FxForward, FxOption, EquityForward and EquityOption: defaults, dict forms, check order and valuation."""
import math

import pytest

import marivel as M
import fx_credit_market as mk

FWD = dict(identifier="FWD", delivery_date="2026-01-29", base_currency="EUR", quote_currency="USD")
OPT = dict(identifier="OPT", expiry_date="2026-01-29", strike=1.1, option_type="Call", base_currency="EUR",
           quote_currency="USD")
EQF = dict(identifier="EQF", market_index={"Equity": "ACME"}, delivery_date="2026-01-29", strike=100.0,
           currency="USD")
EQO = dict(identifier="EQO", market_index={"Equity": "ACME"}, expiry_date="2026-01-29", strike=100.0,
           option_type="Put")


def doc(cls, name):
    return getattr(cls, name).__doc__ or ""


# ---- construction and dict forms --------------------------------------------------------------------------

def test_fx_forward_defaults_and_key_order():
    f = M.FxForward(**FWD)
    assert f.forward_price is None and f.forward_points is None and f.day_counter is None
    assert f.fixing_date is None and f.settlement_currency is None
    assert f.base_currency is M.Currency.EUR and f.delivery_date == M.Date(2026, 1, 29)
    d = f.to_dict()
    assert list(d) == ["base_currency", "day_counter", "delivery_date", "fixing_date", "forward_points",
                       "forward_price", "identifier", "quote_currency", "settlement_currency"]
    assert d == {"base_currency": "EUR", "day_counter": None, "delivery_date": "2026-01-29", "fixing_date": None,
                 "forward_points": None, "forward_price": None, "identifier": "FWD", "quote_currency": "USD",
                 "settlement_currency": None}
    assert doc(M.FxForward, "forward_price") == \
        "Read-only contractual `forward_price` input. Collections are returned as copies."
    assert "contractual" not in doc(M.FxForward, "identifier")


def test_fx_forward_one_non_deliverable_term_is_kept():
    f = M.FxForward(**FWD, forward_price=1.12, settlement_currency="usd")
    assert f.settlement_currency is M.Currency.USD and f.fixing_date is None
    g = M.FxForward(**FWD, forward_points=0.01, fixing_date="2026-01-27", day_counter="Actual365")
    assert g.fixing_date == M.Date(2026, 1, 27) and g.day_counter is M.DayCounter.Actual365
    assert g.to_dict()["fixing_date"] == "2026-01-27" and g.to_dict()["forward_points"] == 0.01
    for p in (f, g):
        assert M.FxForward.from_dict(p.to_dict()).to_dict() == p.to_dict()


def test_fx_option_keeps_any_float_strike():
    o = M.FxOption(**OPT)
    assert o.to_dict() == {"base_currency": "EUR", "expiry_date": "2026-01-29", "identifier": "OPT",
                           "option_type": "Call", "quote_currency": "USD", "strike": 1.1}
    assert o.option_type is M.OptionType.Call
    assert M.FxOption(**{**OPT, "strike": -1.0, "option_type": "put"}).option_type is M.OptionType.Put
    # Same base and quote is accepted here; valuation refuses it.
    assert M.FxOption(**{**OPT, "quote_currency": "EUR"}).quote_currency is M.Currency.EUR
    nan = M.FxOption(**{**OPT, "strike": math.nan})
    assert math.isnan(nan.strike) and math.isnan(nan.to_dict()["strike"])
    assert math.isnan(M.FxOption.from_dict(nan.to_dict()).strike)


def test_equity_forward_defaults_and_round_trip():
    f = M.EquityForward(**EQF)
    assert f.day_counter is M.DayCounter.Actual360 and f.market_index == M.MarketIndex.equity("ACME")
    d = f.to_dict()
    assert list(d) == ["currency", "day_counter", "delivery_date", "identifier", "market_index", "strike"]
    assert d["day_counter"] == "Actual360" and d["market_index"] == {"Equity": "ACME"} and d["strike"] == 100.0
    assert M.EquityForward.from_dict(d).to_dict() == d
    assert "contractual" not in doc(M.EquityForward, "strike") + doc(M.EquityForward, "delivery_date")
    assert "contractual `currency`" in doc(M.EquityForward, "currency")


@pytest.mark.parametrize("given, written", [
    (100, {"Absolute": 100.0}),
    ("atm", "Atm"),
    ("Atm", "Atm"),
    ({"Relative": -5.0}, {"Relative": -5.0}),
    ({"Absolute": 90.0}, {"Absolute": 90.0}),
])
def test_equity_option_strike_forms(given, written):
    o = M.EquityOption(**{**EQO, "strike": given})
    assert o.strike == written and o.to_dict()["strike"] == written
    assert list(o.to_dict()) == ["expiry_date", "identifier", "market_index", "option_type", "strike"]
    assert M.EquityOption.from_dict(o.to_dict()).to_dict() == o.to_dict()


@pytest.mark.parametrize("cls, kw, exc, text", [
    (M.FxForward, {**FWD, "identifier": 1}, M.MarivelTypeError, "identifier"),
    (M.FxForward, {**FWD, "forward_price": "x"}, M.MarivelTypeError, "forward_price"),
    (M.FxForward, {**FWD, "forward_points": [1]}, M.MarivelTypeError, "forward_points"),
    (M.FxForward, {**FWD, "quote_currency": None}, M.MarivelTypeError, "currency enum or string"),
    (M.FxForward, {**FWD, "day_counter": 3}, M.MarivelTypeError, "day counter enum or string"),
    # argument extraction precedes every conversion
    (M.FxForward, {**FWD, "delivery_date": 3, "forward_price": "x"}, M.MarivelTypeError, "forward_price"),
    (M.FxOption, {**OPT, "strike": "x", "expiry_date": 3}, M.MarivelTypeError, "strike"),
    (M.FxOption, {**OPT, "option_type": 3}, M.MarivelTypeError, "option type enum or string"),
    (M.FxOption, {**OPT, "expiry_date": 3, "option_type": 3}, M.MarivelTypeError, "Date, 'YYYY-MM-DD'"),
    (M.EquityForward, {**EQF, "strike": math.nan, "market_index": 3}, M.MarivelValueError, "strike must be finite"),
    (M.EquityForward, {**EQF, "strike": math.inf}, M.MarivelValueError, "strike must be finite"),
    (M.EquityForward, {**EQF, "market_index": 3, "delivery_date": 3}, M.MarivelTypeError, "MarketIndex, string"),
    (M.EquityOption, {**EQO, "strike": [1]}, M.MarivelTypeError, "float, 'ATM', or native tagged dict"),
    (M.EquityOption, {**EQO, "expiry_date": 3, "strike": [1]}, M.MarivelTypeError, "Date, 'YYYY-MM-DD'"),
])
def test_construction_errors_report_the_first_bad_argument(cls, kw, exc, text):
    with pytest.raises(exc, match=text) as info:
        cls(**kw)
    assert info.value.operation == cls.__name__


def test_from_dict_keeps_a_python_subclass():
    for cls, kw in ((M.FxForward, FWD), (M.FxOption, OPT), (M.EquityForward, EQF), (M.EquityOption, EQO)):
        sub = type("Mine" + cls.__name__, (cls,), {})
        made = sub.from_dict(cls(**kw).to_dict())
        assert type(made) is sub and made.to_dict() == cls(**kw).to_dict()
        assert repr(made).startswith(sub.__name__ + "(")


# ---- valuation on the small market ------------------------------------------------------------------------

NULL_DATE = M.Date(-262143, 1, 1)


@pytest.fixture(scope="module")
def ctx():
    return mk.context()


def value(ctx, instrument, **kw):
    with ctx:
        return ctx.evaluate(mk.trade(instrument, **kw)).price


def test_fx_forward_value_amount_side_and_subclass(ctx):
    f = M.FxForward(**FWD, forward_price=1.1)
    # one year: EUR discounted on its USD-collateral curve, USD on SOFR, pillars hit exactly
    forward = mk.EURUSD * mk.EUR_DF[0] / mk.SOFR_DF[0]
    expected = (forward - 1.1) * mk.SOFR_DF[0]
    assert value(ctx, f) == pytest.approx(expected, rel=1e-12)
    assert value(ctx, f, notional=2_000_000.0) == pytest.approx(2e6 * expected, rel=1e-12)
    assert value(ctx, f, side="PayShort") == pytest.approx(-expected, rel=1e-12)

    class Mine(M.FxForward):
        @property
        def forward_price(self):  # not consulted: only the native terms are priced
            return 99.0
    assert value(ctx, Mine(**FWD, forward_price=1.1)) == value(ctx, f)


def test_fx_forward_sensitivities_through_the_dispatch(ctx):
    # V = S DF_eur - K DF_usd per unit of notional
    with ctx:
        r = ctx.evaluate(mk.trade(M.FxForward(**FWD, forward_price=1.2)), [M.Request.Value, M.Request.Sensitivities])
    got = {k: v for k, v in r.raw_sensitivities if v != 0.0}
    assert got == pytest.approx({mk.EUR_IDS[0]: mk.EURUSD, mk.SOFR_IDS[0]: -1.2, "EUR/USD": mk.EUR_DF[0]},
                                rel=1e-12)


def test_fx_forward_ndf_fixing_date_and_deliverable_fallback(ctx):
    ndf = dict(FWD, forward_price=1.1, settlement_currency="USD")
    assert math.isfinite(value(ctx, M.FxForward(**ndf, fixing_date=FWD["delivery_date"])))
    late = M.FxForward(**ndf, fixing_date="2026-01-30")
    with pytest.raises(M.MarivelValueError, match="NDF fixing date cannot be after delivery date") as info:
        value(ctx, late)
    assert info.value.code == "invalid_value"
    # without a settlement currency the same dates give a deliverable forward
    no_ccy = M.FxForward(**FWD, forward_price=1.1, fixing_date="2026-01-30")
    assert value(ctx, no_ccy) == value(ctx, M.FxForward(**FWD, forward_price=1.1))


@pytest.mark.parametrize("points", [0.02, 200.0, 0.0, -0.015])
def test_fx_forward_by_points_alone_is_refused_at_valuation(ctx, points):
    # Points are relative to a spot the trade does not hold: they fix no contracted rate to value against.
    alone = M.FxForward(**{**FWD, "identifier": "PTS"}, forward_points=points)
    with ctx:
        for requests in ([M.Request.Value], [M.Request.Sensitivities]):
            with pytest.raises(M.MarivelValueError) as info:
                ctx.evaluate(mk.trade(alone), requests)
            text = str(info.value)
            assert info.value.code == "missing_value" and "trade PTS" in text and "forward_price" in text, text
        # the fair rate needs no contracted rate: the carried spot S DF_eur / DF_usd
        fair = ctx.evaluate(mk.trade(alone), ["FairRate(0)"]).fair_rate
    assert fair == pytest.approx(mk.EURUSD * mk.EUR_DF[0] / mk.SOFR_DF[0], rel=1e-12)
    # beside a forward_price the points change nothing
    both = M.FxForward(**FWD, forward_price=1.1, forward_points=points)
    assert value(ctx, both) == value(ctx, M.FxForward(**FWD, forward_price=1.1))


def test_fx_forward_quotes_by_points_still_anchor_their_curve():
    # A curve bootstrapped from forward-points quotes carries the spot by exactly the quoted points, and the
    # outright forward at spot plus points is then worth nothing.
    points = {"6M": ("2025-07-29", 0.008), "1Y": ("2026-01-29", 0.015), "2Y": ("2027-01-29", 0.028)}
    ids = [f"fxforward_EURUSD_{t}_AnchorForwardPoints" for t in points]
    rows = [{"identifier": i, "mid": v} for i, v in zip(mk.SOFR_IDS, mk.SOFR_DF)]
    rows += [{"identifier": i, "mid": p} for i, (_, p) in zip(ids, points.values())]
    quotes = M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": rows})
    eur = {"Collateral": ["EUR", "USD"]}
    ctx = M.PricingContext(quotes, [M.CurveConfiguration("SOFR", mk.SOFR_IDS), M.CurveConfiguration(eur, ids)],
                           fx=M.FxStore.from_dict([{"base": "EUR", "quote": "USD", "rate": mk.EURUSD}]),
                           csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    with ctx:
        for delivery, p in points.values():
            forward = mk.EURUSD * ctx.curve(eur).discount_factor(delivery) / ctx.curve("SOFR").discount_factor(delivery)
            assert forward - mk.EURUSD == pytest.approx(p, abs=1e-11)
            outright = M.FxForward("OUT", delivery, "EUR", "USD", forward_price=mk.EURUSD + p)
            assert ctx.evaluate(mk.trade(outright)).price == pytest.approx(0.0, abs=1e-11)


@pytest.mark.parametrize("instrument, code, text", [
    (lambda: M.FxForward(**FWD), "missing_value", "Either forward price or forward points"),
    (lambda: M.FxForward(**{**FWD, "delivery_date": NULL_DATE}, forward_price=1.1), "invalid_value",
     "MakeFxForward dates must not be empty"),
    (lambda: M.FxOption(**{**OPT, "expiry_date": NULL_DATE}), "invalid_value",
     "MakeFxEuropeanOption dates must not be empty"),
    (lambda: M.EquityForward(**{**EQF, "delivery_date": NULL_DATE}), "invalid_value",
     "MakeEquityForward dates must not be empty"),
    (lambda: M.FxOption(**{**OPT, "quote_currency": "EUR"}), "invalid_value",
     "FxPair: base and quote must differ, got EUR/EUR"),
])
def test_bridge_errors_at_evaluation(ctx, instrument, code, text):
    with pytest.raises(M.MarivelValueError, match=text) as info:
        value(ctx, instrument())
    assert info.value.code == code


def test_fx_option_is_valued_on_its_pair(ctx):
    call = value(ctx, M.FxOption(**OPT))
    put = value(ctx, M.FxOption(**{**OPT, "option_type": "Put"}))
    # put-call parity on the pair's carried forward: C - P = DF_usd (F - K)
    forward = mk.EURUSD * mk.EUR_DF[0] / mk.SOFR_DF[0]
    assert call - put == pytest.approx(mk.SOFR_DF[0] * (forward - 1.1), rel=1e-9)
    assert call > 0 and put > 0
    assert value(ctx, M.FxOption(**OPT), notional=3.0) == pytest.approx(3 * call, rel=1e-12)
    # base first: the reversed option asks for the USD/EUR surface, which this market lacks
    with pytest.raises(M.MarivelError, match=r"FxPair\(USDEUR\)"):
        value(ctx, M.FxOption(**{**OPT, "base_currency": "USD", "quote_currency": "EUR"}))


def test_equity_forward_value(ctx):
    f = M.EquityForward(**EQF)
    forward = mk.ACME_SPOT / mk.ACME_DF[0]
    expected = mk.SOFR_DF[0] * (forward - 100.0)
    assert value(ctx, f) == pytest.approx(expected, rel=1e-12)
    assert value(ctx, f, notional=10.0, side="PayShort") == pytest.approx(-10 * expected, rel=1e-12)


def test_equity_option_is_a_usd_option_on_any_equity(ctx):
    call = value(ctx, M.EquityOption(**{**EQO, "option_type": "Call"}))
    put = value(ctx, M.EquityOption(**EQO))
    # USD option: the spot carried on ACME's own curve, the premium discounted on the USD collateral curve
    assert call - put == pytest.approx(mk.SOFR_DF[0] * (mk.ACME_SPOT / mk.ACME_DF[0] - 100.0), rel=1e-9)
    atm = {t: value(ctx, M.EquityOption(**{**EQO, "strike": "ATM", "option_type": t})) for t in ("Call", "Put")}
    assert atm["Call"] > 0 and atm["Call"] == pytest.approx(atm["Put"], rel=1e-12)
    assert value(ctx, M.EquityOption(**EQO), notional=5.0) == pytest.approx(5 * put, rel=1e-12)


def _sensitivities_by_bumps(monkeypatch, keys, price, h=1e-6):
    """Central differences of `price(context)` in each quote or in the spot ("EQ:ACME")."""
    rows = mk.quote_rows()
    out = {}
    for key in keys:
        moved = []
        for sign in (1.0, -1.0):
            if key == "EQ:ACME":
                monkeypatch.setattr(mk, "ACME_SPOT", 100.0 + sign * h)
            else:
                monkeypatch.setattr(mk, "quote_rows", lambda: [
                    {**r, "mid": r["mid"] + sign * h} if r["identifier"] == key else r for r in rows])
            moved.append(price(mk.context()))
            monkeypatch.undo()
        out[key] = (moved[0] - moved[1]) / (2 * h)
    return out


@pytest.mark.parametrize("expiry, tenor", [("2026-01-29", 0), ("2027-01-29", 1), ("2030-01-29", 2)])
@pytest.mark.parametrize("strike", [100.0, 90.0])
def test_equity_call_minus_put_is_the_equity_forward_under_a_csa(ctx, monkeypatch, expiry, tenor, strike):
    # USD CSA on SOFR; ACME's own curve is SOFR times a repo curve. The option carries the spot on ACME's curve
    # as the forward does and discounts on SOFR: C - P = N DF_sofr (S / DF_acme - K).
    terms = dict(market_index={"Equity": "ACME"}, strike=strike)
    call = M.EquityOption("C", expiry_date=expiry, option_type="Call", **terms)
    put = M.EquityOption("P", expiry_date=expiry, option_type="Put", **terms)
    forward = M.EquityForward("F", delivery_date=expiry, currency="USD", **terms)
    asked = [M.Request.Value, M.Request.Sensitivities]
    with ctx:
        c, p, f = (ctx.evaluate(mk.trade(x, notional=1e3), asked) for x in (call, put, forward))
    hand = 1e3 * mk.SOFR_DF[tenor] * (mk.ACME_SPOT / mk.ACME_DF[tenor] - strike)
    assert f.price == pytest.approx(hand, rel=1e-12)
    assert c.price - p.price == pytest.approx(f.price, abs=1e-10)
    cs, ps, fs = (dict(x.raw_sensitivities) for x in (c, p, f))
    repo = mk.REPO_IDS[tenor]
    assert cs[repo] != 0.0 and set(fs) <= set(cs)  # the equity curve's rows are there
    for key, exposure in fs.items():
        assert cs[key] - ps[key] == pytest.approx(exposure, rel=1e-9, abs=1e-9), key

    def call_value(context):
        with context:
            return context.evaluate(mk.trade(call, notional=1e3)).price
    bumped = _sensitivities_by_bumps(monkeypatch, list(fs), call_value)
    for key, exposure in bumped.items():
        assert cs[key] == pytest.approx(exposure, rel=1e-6, abs=1e-4), key


def _black(call, forward, strike, vol, t):
    n = lambda x: 0.5 * math.erfc(-x / math.sqrt(2.0))
    s = vol * math.sqrt(t)
    d1 = (math.log(forward / strike) + s * s / 2) / s
    d2 = d1 - s
    return forward * n(d1) - strike * n(d2) if call else strike * n(-d2) - forward * n(-d1)


@pytest.mark.parametrize("option_type", ["Call", "Put"])
def test_equity_option_reads_the_surface_at_its_own_strike(ctx, option_type):
    # The surface holds strikes 80: 28%, 100: 25%, 120: 24%; the one-year forward is S / DF(ACME) = 104.69.
    forward = mk.ACME_SPOT / mk.ACME_DF[0]
    t = 365 / 360  # the option's Actual360 from the reference date
    for strike, k in (("ATM", forward), ({"Relative": 8.0}, forward + 8.0), ({"Relative": -7.5}, forward - 7.5)):
        priced = value(ctx, M.EquityOption(**{**EQO, "strike": strike, "option_type": option_type}))
        assert priced == pytest.approx(value(ctx, M.EquityOption(**{**EQO, "strike": k, "option_type": option_type})),
                                       rel=1e-12)
        vol = 0.25 + (k - 100.0) / 20.0 * (0.24 - 0.25) if k >= 100.0 else 0.28 + (k - 80.0) / 20.0 * (0.25 - 0.28)
        hand = mk.SOFR_DF[0] * _black(option_type == "Call", forward, k, vol, t)
        assert priced == pytest.approx(hand, rel=1e-9), strike


RELATIVE_FX_VOLS = [(-0.05, 0.115), (0.0, 0.10), (0.05, 0.11)]


def test_fx_option_reads_a_surface_quoted_relative_to_the_money():
    # Quoted at offsets from the forward under the default Reject policy: an option struck at K reads K - F.
    ids = [f"FxCall_EURUSD_{e}_Relative_{o}" for e in ("1Y", "5Y") for o, _ in RELATIVE_FX_VOLS]
    rows = mk.quote_rows() + [{"identifier": i, "mid": v} for i, (_, v) in zip(ids, RELATIVE_FX_VOLS * 2)]
    ctx = M.PricingContext(
        M.QuoteStore.from_dict({"reference_date": mk.REFERENCE_DATE, "quotes": rows}),
        [M.CurveConfiguration("SOFR", mk.SOFR_IDS), M.CurveConfiguration({"Collateral": ["EUR", "USD"]}, mk.EUR_IDS)],
        fx=M.FxStore.from_dict([{"base": "EUR", "quote": "USD", "rate": mk.EURUSD}]),
        volatility_surfaces=M.VolatilitySurfaceConfiguration.from_dict_list(
            [{"market_index": {"FxPair": {"base": "EUR", "quote": "USD"}}, "quotes": ids}]),
        csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    forward = mk.EURUSD * mk.EUR_DF[0] / mk.SOFR_DF[0]
    t = 365 / 360  # the option's Actual360 from the reference date
    for k in (1.10, forward + 0.03, forward - 0.04):
        offset = k - forward
        vol = 0.10 + offset / 0.05 * ((0.11 if offset > 0 else 0.115) - 0.10) * (1 if offset > 0 else -1)
        for option_type in ("Call", "Put"):
            hand = mk.SOFR_DF[0] * _black(option_type == "Call", forward, k, vol, t)
            priced = value(ctx, M.FxOption(**{**OPT, "strike": k, "option_type": option_type}))
            assert priced == pytest.approx(hand, rel=1e-9), (k, option_type)


def test_subclasses_price_as_their_base(ctx):
    for cls, kw in ((M.FxOption, OPT), (M.EquityForward, EQF), (M.EquityOption, EQO)):
        sub = type("Mine" + cls.__name__, (cls,), {})
        assert value(ctx, sub(**kw)) == value(ctx, cls(**kw))
