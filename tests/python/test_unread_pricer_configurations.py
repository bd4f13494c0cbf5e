"""Caplets, caps, FX and equity options are valued by Black's closed form on their volatility surfaces alone. A
pricer configuration for them naming another pricer the configuration accepts (HullWhiteClosedForm with a
Hull-White model, BlackMonteCarlo) would be passed over, so valuation refuses it on every road, naming the pricer
that values them and the fix; a BlackClosedForm configuration, or none, values with the same bits."""
import pytest

import marivel as M
import fx_credit_market as fxm
import product_market as pm

HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.5}}}}
LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}

PRODUCTS = {
    "CapletFloorlet": (pm, "EURIBOR6m", lambda: M.CapletFloorlet(
        "CPL", "2025-07-29", "2025-07-31", "2026-01-31", "2026-01-31", 0.025, "EUR", "EURIBOR6m", "Caplet")),
    "CapFloor": (pm, "EURIBOR6m", lambda: M.CapFloor(
        "CAP", "2025-01-31", "2027-01-31", 0.025, 1e6, "EUR", "EURIBOR6m", "Cap")),
    "FxEuropeanOption": (fxm, "SOFR", lambda: M.FxOption("FXO", "2026-01-29", 1.1, "Call", "EUR", "USD")),
    "EquityEuropeanOption": (fxm, "SOFR", lambda: M.EquityOption("EQO", {"Equity": "ACME"}, "2026-01-29", 100.0,
                                                                 "Put")),
}
UNREAD = [("HullWhiteClosedForm", HW), ("HullWhiteClosedForm", LGM), ("BlackMonteCarlo", None)]


def configuration(instrument_type, pricer, model, index):
    return M.PricerConfiguration.from_dict({"instrument_type": instrument_type, "pricer": pricer,
                                            "models": [{"market_index": index, "model": model}] if model else []})


def roads(ctx, trade):
    """Each road that values the trade: the requests one by one and together, and a portfolio holding it."""
    for requests in (["Value"], ["Value", "Sensitivities"], ["Cashflows"], ["Value", "Sensitivities", "Cashflows"]):
        yield requests, lambda r=requests: ctx.evaluate(trade, r)
    yield "portfolio", lambda: ctx.evaluate(M.Portfolio("BOOK", [trade]), ["Value", "Sensitivities"])


@pytest.mark.parametrize("instrument_type", list(PRODUCTS))
@pytest.mark.parametrize("pricer, model", UNREAD, ids=["hull-white", "lgm", "monte-carlo"])
def test_a_configuration_these_products_do_not_read_is_refused_on_every_road(instrument_type, pricer, model):
    market, index, make = PRODUCTS[instrument_type]
    given = configuration(instrument_type, pricer, model, index)
    ctx = market.context(pricer_configurations=[given])
    trade = market.trade(make())
    with ctx:
        for road, value in roads(ctx, trade):
            with pytest.raises(M.MarivelValueError) as refused:
                value()
            message = str(refused.value)
            assert (f"the context's pricer configuration for {instrument_type} names the pricer {pricer}, which does "
                    f"not value it: a {instrument_type} is valued by BlackClosedForm, Black's formula on its volatility "
                    f"surface, whatever models the configuration assigns; give that configuration \"pricer\": "
                    f"\"BlackClosedForm\", or leave {instrument_type} out of pricer_configurations: Invalid value "
                    f"error: {instrument_type} requires BlackClosedForm") in message, (road, message)
            assert f"trade {make().identifier}" in message, (road, message)


@pytest.mark.parametrize("instrument_type", list(PRODUCTS))
def test_black_closed_form_or_no_configuration_values_with_the_same_bits(instrument_type):
    market, index, make = PRODUCTS[instrument_type]
    trade = market.trade(make())

    def figures(ctx):
        with ctx:
            r = ctx.evaluate(trade, ["Value", "Sensitivities"])
            return r.price.hex(), [v.hex() for v in r.sensitivities.value]
    none = figures(market.context())
    for model in (None, HW):
        black = configuration(instrument_type, "BlackClosedForm", model, index)
        assert figures(market.context(pricer_configurations=[black])) == none
    # The configuration's own checks are kept: each of the refused ones is accepted where it is made.
    for pricer, model in UNREAD:
        assert configuration(instrument_type, pricer, model, index).to_dict()["instrument_type"] == instrument_type
