"""Written options are worth minus held ones, and surfaces quoted relative to the money are read at the offset
K - F, which moves with the forward: values against hand-interpolated flat surfaces, sensitivities against
central bumps of spot, curve and volatility quotes."""
import math

import pytest

import marivel as M
import fx_credit_market as fk
import product_market as pm
import readme_market as rm

CAPLET = dict(identifier="CPL", fixing_date="2025-07-29", start_accrual_date="2025-07-31",
              end_accrual_date="2026-01-31", payment_date="2026-01-31", currency="EUR", market_index="EURIBOR6m")
ACCRUAL = ("2025-07-31", "2026-01-31")
EQO = dict(identifier="EQO", market_index={"Equity": "ACME"}, expiry_date="2026-01-29")
FXO = dict(identifier="OPT", expiry_date="2026-01-29", base_currency="EUR", quote_currency="USD")


def evaluate(ctx, instrument, requests=("Value", "Sensitivities"), **kw):
    with ctx:
        return ctx.evaluate(M.Trade(instrument, trade_date=pm.REFERENCE_DATE, **kw), list(requests))


def rows(result):
    return dict(zip(result.sensitivities["pillar"], result.sensitivities["value"]))


# ---- held and written ---------------------------------------------------------------------------------------

def _cap(kind):
    return M.CapFloor("CAP", "2025-01-31", "2027-01-31", 0.025, 1e6, "EUR", "EURIBOR6m", kind)


SIDES = {
    "cap": (pm.context, lambda: _cap("Cap"), {}),
    "floor": (pm.context, lambda: _cap("Floor"), {}),
    "caplet": (pm.context, lambda: M.CapletFloorlet(**CAPLET, strike=0.025, payoff_type="Caplet"), {"notional": 1e6}),
    "floorlet": (pm.context, lambda: M.CapletFloorlet(**CAPLET, strike=0.03, payoff_type="Floorlet"),
                 {"notional": 1e6}),
    "basis swap": (pm.context, lambda: M.BasisSwap("BS", "2025-01-31", "2030-01-31", 1e6, "EUR", "ESTR", "EURIBOR6m",
                                                   receive_spread=0.001), {}),
    "equity call": (fk.context, lambda: M.EquityOption(**EQO, strike=100.0, option_type="Call"), {"notional": 10.0}),
    "equity put": (fk.context, lambda: M.EquityOption(**EQO, strike=95.0, option_type="Put"), {"notional": 10.0}),
    "fx call": (fk.context, lambda: M.FxOption(**FXO, strike=1.1, option_type="Call"), {"notional": 1e6}),
    "swaption": (lambda: fk.context(pricer_configurations=[fk.swaption_configuration()]),
                 lambda: M.EuropeanSwaption(identifier="SWPN", expiry_date="2026-01-29", maturity_date="2031-01-29",
                                            strike=0.03, notional=1e6, currency="USD", market_index="SOFR"), {}),
}


@pytest.mark.parametrize("name", list(SIDES))
def test_a_written_position_is_worth_minus_the_held_one(name):
    make_context, make, kw = SIDES[name]
    ctx = make_context()
    requests = ("Value", "Sensitivities", "Cashflows")
    held = evaluate(ctx, make(), requests, **kw)
    written = evaluate(ctx, make(), requests, side="PayShort", **kw)
    assert held.price != 0.0
    assert written.price == pytest.approx(-held.price, rel=1e-12, abs=0.0)
    held_rows, written_rows = rows(held), rows(written)
    assert list(written_rows) == list(held_rows)
    assert sum(1 for v in held_rows.values() if abs(v) > 1e-6) >= 2
    for pillar, v in held_rows.items():
        assert written_rows[pillar] == pytest.approx(-v, rel=1e-12, abs=1e-12), pillar
    if held.cashflows is not None and len(held.cashflows):
        amounts = [c for c in held.cashflows.columns if "amount" in c]
        assert amounts
        for column in amounts:
            assert list(written.cashflows[column]) == pytest.approx(list(-held.cashflows[column]), rel=1e-12)


# ---- caplets on a surface quoted at offsets from the forward -------------------------------------------------

OFFSETS = (-0.01, 0.0, 0.01)
SMILES = {"3M": (0.32, 0.26, 0.29), "1Y": (0.30, 0.25, 0.28)}
RELATIVE_CAPLET_VOLS = {f"capletfloorlet_EUR_EURIBOR6m_6M_{e}_Relative_{o}_Straddle_Black": v
                        for e, smile in SMILES.items() for o, v in zip(OFFSETS, smile)}


def caplet_context(vols, policy=None, bumps=None):
    bumps = bumps or {}
    quotes = {**rm.ESTR_QUOTES, **rm.EURIBOR_QUOTES, **vols}
    store = M.QuoteStore.from_dict({"reference_date": pm.REFERENCE_DATE,
                                    "quotes": [{"identifier": k, "mid": v + bumps.get(k, 0.0)}
                                               for k, v in quotes.items()]})
    surface = {"market_index": "EURIBOR6m", "quotes": list(vols)}
    if policy:
        surface["extrapolation_policy"] = policy
    return M.PricingContext(store, [M.CurveConfiguration("ESTR", list(rm.ESTR_QUOTES)),
                                    M.CurveConfiguration("EURIBOR6m", list(rm.EURIBOR_QUOTES))],
                            volatility_surfaces=[M.VolatilitySurfaceConfiguration.from_dict(surface)],
                            csa_policy=M.SingleCurveCSADiscountPolicy("EUR", "ESTR"))


def flat_caplet_context(vol):
    # Absolute quotes all at one volatility: the surface answers `vol` at every strike and expiry.
    return caplet_context({f"capletfloorlet_EUR_EURIBOR6m_6M_{e}_Absolute_{k}_Straddle_Black": vol
                           for e in SMILES for k in ("0.005", "0.05")}, "Flat")


def hand_vol(offset, expiry):
    """Bilinear in (expiry in years, offset) over the 3M and 1Y smiles, as the surface's nodes stand."""
    def smile(vols):
        i = 0 if offset < 0.0 else 1
        x0, x1 = OFFSETS[i], OFFSETS[i + 1]
        return vols[i] + (offset - x0) / (x1 - x0) * (vols[i + 1] - vols[i])
    w = (expiry - 0.25) / (1.0 - 0.25)
    return smile(SMILES["3M"]) + w * (smile(SMILES["1Y"]) - smile(SMILES["3M"]))


@pytest.mark.parametrize("policy", ["Flat", None], ids=["Flat", "default Reject"])
def test_caplets_read_a_surface_quoted_at_offsets_at_k_minus_f(policy):
    ctx = caplet_context(RELATIVE_CAPLET_VOLS, policy)
    with ctx:
        forward = ctx.curve("EURIBOR6m").forward_rate(*ACCRUAL)
    expiry = (181 / 365)  # the fixing date, 181 days after the reference date
    # Absolute strikes stand at K - F; a caplet struck Relative(r) at F (1 + r) stands at F r; ATM at 0.
    for strike, offset in ((0.03, 0.03 - forward), (0.022, 0.022 - forward), ({"Relative": 0.2}, 0.2 * forward),
                           ({"Relative": -0.25}, -0.25 * forward), ("Atm", 0.0)):
        assert abs(offset) < 0.01
        vol = hand_vol(offset, expiry)
        for payoff in ("Caplet", "Floorlet"):
            caplet = M.CapletFloorlet(**CAPLET, strike=strike, payoff_type=payoff)
            got = evaluate(ctx, caplet, ["Value"], notional=1e6).price
            flat = evaluate(flat_caplet_context(vol), caplet, ["Value"], notional=1e6).price
            assert got == pytest.approx(flat, rel=1e-9), (strike, payoff)


# ---- sensitivities move the offset with the forward ---------------------------------------------------------

def central(value_at, h):
    return (value_at(h) - value_at(-h)) / (2.0 * h)


def assert_rows_match_bumps(result, bumped_rows):
    got = rows(result)
    for pillar, (value_at, h) in bumped_rows.items():
        bump = central(value_at, h)
        assert abs(bump) > 1e-3, pillar
        assert got[pillar] == pytest.approx(bump, rel=1e-4), pillar


RELATIVE_FX_VOLS = {f"FxCall_EURUSD_{e}_Relative_{o}": v for e in ("1Y", "5Y")
                    for o, v in ((-0.05, 0.115), (0.0, 0.10), (0.05, 0.11))}
RELATIVE_EQ_VOLS = {f"EquityCall_USD_ACME_{e}_Relative_{o}": v for e, smile in (("1Y", (0.28, 0.25, 0.24)),
                                                                              ("5Y", (0.26, 0.24, 0.23)))
                    for o, v in zip((-20.0, 0.0, 20.0), smile)}


def fx_equity_context(bumps=None, fx=fk.EURUSD, spot=fk.ACME_SPOT):
    bumps = bumps or {}
    rows_ = [r for r in fk.quote_rows() if r["identifier"] not in fk.FX_VOL_IDS + fk.EQ_VOL_IDS]
    rows_ += [{"identifier": k, "mid": v} for k, v in {**RELATIVE_FX_VOLS, **RELATIVE_EQ_VOLS}.items()]
    for r in rows_:
        r["mid"] += bumps.get(r["identifier"], 0.0)
    curves = [M.CurveConfiguration("SOFR", fk.SOFR_IDS), M.CurveConfiguration({"Collateral": ["EUR", "USD"]}, fk.EUR_IDS),
              M.CurveConfiguration({"Other": "ACMEREPO"}, fk.REPO_IDS)]
    curves += M.CurveConfiguration.from_dict_list([{"market_index": {"Equity": "ACME"}, "base_index": "SOFR",
                                                    "spread_index": {"Other": "ACMEREPO"}}])
    surfaces = M.VolatilitySurfaceConfiguration.from_dict_list([
        {"market_index": {"FxPair": {"base": "EUR", "quote": "USD"}}, "quotes": list(RELATIVE_FX_VOLS)},
        {"market_index": {"Equity": "ACME"}, "quotes": list(RELATIVE_EQ_VOLS)}])
    fixings = M.FixingStore()
    fixings.add({"Equity": "ACME"}, fk.REFERENCE_DATE, spot)
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": fk.REFERENCE_DATE, "quotes": rows_}), curves,
                            fixings=fixings, fx=M.FxStore.from_dict([{"base": "EUR", "quote": "USD", "rate": fx}]),
                            volatility_surfaces=surfaces, csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))


@pytest.mark.parametrize("option_type", ["Call", "Put"])
def test_fx_option_sensitivities_on_offsets_are_central_bumps(option_type):
    option = M.FxOption(**FXO, strike=1.08, option_type=option_type)  # the forward is 1.1172: offset -0.0372

    def value(**market):
        return evaluate(fx_equity_context(**market), option, ["Value"], notional=1e6).price

    def quote(identifier):
        return lambda h: value(bumps={identifier: h})

    result = evaluate(fx_equity_context(), option, notional=1e6)
    vol_quote = "FxCall_EURUSD_1Y_Relative_-0.05"
    assert_rows_match_bumps(result, {
        "EUR/USD": (lambda h: value(fx=fk.EURUSD + h), 1e-5),
        "DiscountFactor_EUR_Collateral(EUR/USD)_1Y": (quote("DiscountFactor_EUR_Collateral(EUR/USD)_1Y"), 1e-6),
        "DiscountFactor_USD_SOFR_1Y": (quote("DiscountFactor_USD_SOFR_1Y"), 1e-6),
        vol_quote: (quote(vol_quote), 1e-5),
    })


@pytest.mark.parametrize("option_type", ["Call", "Put"])
def test_equity_option_sensitivities_on_offsets_are_central_bumps(option_type):
    option = M.EquityOption(**EQO, strike=95.0, option_type=option_type)  # the forward is 104.69: offset -9.69

    def value(**market):
        return evaluate(fx_equity_context(**market), option, ["Value"], notional=10.0).price

    def quote(identifier):
        return lambda h: value(bumps={identifier: h})

    result = evaluate(fx_equity_context(), option, notional=10.0)
    assert_rows_match_bumps(result, {
        "EQ:ACME": (lambda h: value(spot=fk.ACME_SPOT + h), 1e-3),
        "DiscountFactor_USD_SOFR_1Y": (quote("DiscountFactor_USD_SOFR_1Y"), 1e-6),
        "DiscountFactor_USD_ACMEREPO_1Y": (quote("DiscountFactor_USD_ACMEREPO_1Y"), 1e-6),
        "EquityCall_USD_ACME_1Y_Relative_-20.0": (quote("EquityCall_USD_ACME_1Y_Relative_-20.0"), 1e-5),
        "EquityCall_USD_ACME_1Y_Relative_0.0": (quote("EquityCall_USD_ACME_1Y_Relative_0.0"), 1e-5),
    })


@pytest.mark.parametrize("payoff", ["Caplet", "Floorlet"])
def test_caplet_sensitivities_on_offsets_are_central_bumps(payoff):
    # Struck just above the forward 2.739%: the offset K - F is 1.1 basis points.
    caplet = M.CapletFloorlet(**CAPLET, strike=0.0275, payoff_type=payoff)

    def quote(identifier):
        return lambda h: evaluate(caplet_context(RELATIVE_CAPLET_VOLS, bumps={identifier: h}), caplet, ["Value"],
                                  notional=1e6).price

    result = evaluate(caplet_context(RELATIVE_CAPLET_VOLS), caplet, notional=1e6)
    vol_ids = [k for k in RELATIVE_CAPLET_VOLS if "_1Y_Relative_0.01" in k or "_3M_Relative_0.0_" in k]
    assert len(vol_ids) == 2
    assert_rows_match_bumps(result, {
        "Swap_EUR_EURIBOR6M_2Y": (quote("Swap_EUR_EURIBOR6M_2Y"), 1e-5),
        "OIS_EUR_ESTR_1Y": (quote("OIS_EUR_ESTR_1Y"), 1e-5),
        **{i: (quote(i), 1e-5) for i in vol_ids},
    })


# ---- an ATM or relative strike is a level fixed from today's forward ------------------------------------------

def caplet_forward():
    with caplet_context(RELATIVE_CAPLET_VOLS) as ctx:
        return ctx.curve("EURIBOR6m").forward_rate(*ACCRUAL)


def equity_forward():
    with fx_equity_context() as ctx:
        return fk.ACME_SPOT / ctx.curve({"Equity": "ACME"}).discount_factor(EQO["expiry_date"])


def caplet(strike):
    return M.CapletFloorlet(**CAPLET, strike=strike, payoff_type="Caplet")


def equity_put(strike):
    return M.EquityOption(**EQO, strike=strike, option_type="Put")


# name: market, product, rule, its level from the forward, notional
STRUCK_FROM_THE_FORWARD = {
    "caplet Relative(0.2)": (lambda: caplet_context(RELATIVE_CAPLET_VOLS), caplet, {"Relative": 0.2},
                             lambda: caplet_forward() * (1.0 + 0.2), 1e6),
    "caplet Relative(-0.2)": (lambda: caplet_context(RELATIVE_CAPLET_VOLS), caplet, {"Relative": -0.2},
                              lambda: caplet_forward() * (1.0 - 0.2), 1e6),
    "caplet Atm": (lambda: caplet_context(RELATIVE_CAPLET_VOLS), caplet, "Atm", caplet_forward, 1e6),
    "equity Atm": (fx_equity_context, equity_put, "Atm", equity_forward, 10.0),
    "equity Relative(7)": (fx_equity_context, equity_put, {"Relative": 7.0}, lambda: equity_forward() + 7.0, 10.0),
    "equity Relative(-12)": (fx_equity_context, equity_put, {"Relative": -12.0}, lambda: equity_forward() - 12.0,
                             10.0),
}


@pytest.mark.parametrize("name", list(STRUCK_FROM_THE_FORWARD))
def test_an_option_struck_from_the_forward_is_its_absolute_twin_at_that_level(name):
    # The strike is a plain number once set, so the offset K - F moves as an absolute strike's does: value and
    # every sensitivity are those of the option struck Absolute at the same level.
    make_context, make, rule, level, notional = STRUCK_FROM_THE_FORWARD[name]
    ctx = make_context()
    struck = evaluate(ctx, make(rule), notional=notional)
    twin = evaluate(ctx, make(level()), notional=notional)
    assert struck.price == twin.price
    got, want = rows(struck), rows(twin)
    assert list(got) == list(want)
    assert sum(1 for v in want.values() if abs(v) > 1e-3) >= 3
    for pillar, v in want.items():
        assert got[pillar] == pytest.approx(v, rel=1e-9, abs=1e-9), pillar


# name in the table above: the row, its market bumped by h, h; the strike held at its level in today's market
HELD_AT_ITS_LEVEL = {
    "caplet Relative(0.2)": ("Swap_EUR_EURIBOR6M_2Y",
                             lambda h: caplet_context(RELATIVE_CAPLET_VOLS, bumps={"Swap_EUR_EURIBOR6M_2Y": h}), 1e-5),
    "equity Relative(7)": ("EQ:ACME", lambda h: fx_equity_context(spot=fk.ACME_SPOT + h), 1e-3),
}


@pytest.mark.parametrize("name", list(HELD_AT_ITS_LEVEL))
def test_a_relative_strike_s_rows_are_central_bumps_with_the_strike_held_at_its_level(name):
    make_context, make, rule, level, notional = STRUCK_FROM_THE_FORWARD[name]
    pillar, bumped, h = HELD_AT_ITS_LEVEL[name]
    held = make(level())
    result = evaluate(make_context(), make(rule), notional=notional)
    assert_rows_match_bumps(result, {pillar: (lambda x: evaluate(bumped(x), held, ["Value"], notional=notional).price,
                                              h)})
