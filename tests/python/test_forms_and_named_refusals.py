"""Dict forms and refusals that must say exactly what they hold: a zero curve's labels key, comparisons the smoothed
script road cannot value, a pilot path's result that is not a number, a spot-starting cap without its fixing, a
product a netting set does not take."""
import pytest

import marivel as M
import readme_market as mk

REF = "2025-01-01"
KEYS = ["reference_date", "dates", "rates", "rate_definition", "interpolator", "enable_extrapolation", "pillar_labels"]
CSA = M.CsaTerms("ESTR", "EUR", credit_spread=0.01, recovery=0.4)
LGM = {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}


class Says:
    """The call fails with a marivel error whose message holds every fragment (and ends with `last` when given)."""

    def __init__(self, *fragments, last=None):
        self.fragments, self.last = fragments, last

    def check(self, call):
        with pytest.raises(M.MarivelError) as info:
            call()
        message = info.value.message
        for fragment in self.fragments:
            assert fragment in message, message
        if self.last:
            assert message.endswith(self.last), message


def dated():
    return M.ZeroRateTermStructure(REF, ["2025-07-01", "2026-01-01"], [0.02, 0.03])


def tenor_based():
    return M.TenorBasedZeroRateTermStructure(REF, ["6M", "1Y"], [0.02, 0.03], day_counter="Actual360")


def keys_and_labels(curve):
    d = curve.to_dict()
    return list(d), d["pillar_labels"], curve["pillar_labels"]


def read_with_empty_labels(curve):
    back = M.ZeroRateTermStructure.from_dict(curve.to_dict() | {"pillar_labels": []})
    return back.to_dict() == curve.to_dict(), back.discount_factor("2025-10-01") == curve.discount_factor("2025-10-01")


def run_script(code, **product):
    ctx = mk.context()
    events = [{"date": mk.REFERENCE_DATE, "code": "x = 0; " + code}, {"date": "2027-01-29", "code": "x pays 1;"}]
    script = {"name": "S1", "events": events, "currency": "EUR",
              "models": [{"market_index": "ESTR", "model": LGM}], **product}
    with ctx:
        return ctx.evaluate_script(script, 32, 7)


# A cap or caplet whose first caplet fixes on the reference date, which is also its trade date, in two currencies.
MARKETS = {"AUD": ("AONIA", "BBSW6m"), "EUR": ("ESTR", "EURIBOR6m")}
START, END = "2025-01-31", "2025-07-31"


def spot_start(ccy, kind, fixing=None, anchor=True, booked=START):
    disc, index = MARKETS[ccy]
    zeros = {f"ZeroRate_{ccy}_{disc}_1Y": 0.027, f"ZeroRate_{ccy}_{disc}_5Y": 0.025,
             f"ZeroRate_{ccy}_{index}_1Y": 0.029, f"ZeroRate_{ccy}_{index}_5Y": 0.028}
    vols = {f"capletfloorlet_{ccy}_{index}_6M_{expiry}_Absolute_0.03_Straddle_Black": 0.3 for expiry in ("1Y", "3Y")}
    fixings = M.FixingStore()
    if fixing is not None:
        fixings.add(index, START, fixing)
    store = M.QuoteStore.from_dict({"reference_date": START,
                                    "quotes": [{"identifier": k, "mid": v} for k, v in {**zeros, **vols}.items()]})
    ctx = M.PricingContext(
        store, [M.CurveConfiguration(disc, list(zeros)[:2]), M.CurveConfiguration(index, list(zeros)[2:])],
        volatility_surfaces=[M.VolatilitySurfaceConfiguration.from_dict(
            {"market_index": index, "quotes": list(vols), "extrapolation_policy": "Flat"})],
        csa_policy=M.SingleCurveCSADiscountPolicy(ccy, disc), fixings=fixings, anchor_fixings=anchor)
    if kind == "cap":
        product = M.CapFloor("SPOTCAP", START, "2027-01-31", 0.025, 1e6, ccy, index, "Cap", frequency="Semiannual")
    else:
        product = M.CapletFloorlet("SPOTCAP", START, START, END, END, 0.025, ccy, index, "Caplet")
    with ctx:
        price = ctx.evaluate(M.Trade(product, trade_date=booked, notional=1e6)).price
        if kind == "cap":
            return price
        # the caplet pays N x tau x (rate - K) x P(end), tau on the index's days: fixing on the reference date, the
        # rate is the curve's forward for the period, whatever is stored for that day
        tau = 181 / (365 if ccy == "AUD" else 360)
        curve = ctx.curve(index)
        rate = (curve.discount_factor(START) / curve.discount_factor(END) - 1) / tau
        hand = 1e6 * tau * (rate - 0.025) * ctx.curve(disc).discount_factor(END)
        return abs(price / hand - 1) < 1e-12


CASES = [
    # the dict form always has its seven keys; a curve built without labels writes None
    ("dated curve", lambda: keys_and_labels(dated()), (KEYS, None, None)),
    ("tenor-based curve", lambda: keys_and_labels(tenor_based()), (KEYS, None, None)),
    # an empty label list is no labels: the same curve, written back with None
    ("empty labels, dated", lambda: read_with_empty_labels(dated()), (True, True)),
    ("empty labels, tenor-based", lambda: read_with_empty_labels(tenor_based()), (True, True)),
    # beside an if, "<" and "<=" outside a condition are refused, not valued into a variable no result reports
    ("less than beside an if", lambda: run_script("if 1 > 0 { z = 1; } y = 1 < 2;"),
     Says("script event 0 dated 2025-01-29", last="Evaluation error: Node not implemented")),
    ("at most beside an if", lambda: run_script("z = 0; if z > 0 { z = 1; } y = 2 <= 1;"),
     Says("script event 0 dated 2025-01-29", last="Evaluation error: Node not implemented")),
    # the pilot paths of a result with control variates name the variable and what it holds
    ("pilot, truth value", lambda: run_script("flag = true;", result_variable="flag"),
     Says("result variable 'flag' holds a truth value, not a number, on script pilot path 32")),
    ("pilot, text", lambda: run_script('label = "A";', result_variable="label"),
     Says("result variable 'label' holds a text, not a number, on script pilot path 32")),
    ("pilot, array", lambda: run_script("a = [1, 2];", result_variable="a"),
     Says("result variable 'a' holds an array, not a number, on script pilot path 32")),
    # a spot-starting cap or caplet booked that day is worth what it is booked the day before: its first period
    # pays the payoff on the curve's forward, a fixing stored for the day not read
    ("spot-starting AUD cap", lambda: spot_start("AUD", "cap") == spot_start("AUD", "cap", booked="2025-01-30") > 0,
     True),
    ("spot-starting EUR caplet", lambda: spot_start("EUR", "caplet"), True),
    ("spot-starting AUD caplet, fixing stored", lambda: spot_start("AUD", "caplet", fixing=0.0291), True),
    # nor with fixings not anchored
    ("spot-starting AUD caplet, fixings not anchored",
     lambda: spot_start("AUD", "caplet", fixing=0.0291, anchor=False), True),
    # a netting set names what it refuses and every kind it takes
    ("netting set and an FX forward", lambda: M.NettingSet("A", [M.Trade(M.FxForward(
        "FX1", "2026-01-29", "EUR", "USD", forward_price=1.1), trade_date=mk.REFERENCE_DATE)], CSA),
     Says("unsupported instrument type in netting set: FxForward; a netting set accepts trades of Swap, "
          "CrossCurrencySwap, BasisSwap, FixFloatCrossCurrencySwap, FixedRateBond, FloatingRateNote, "
          "FixedRateDeposit")),
]


@pytest.mark.parametrize("run, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_forms_and_refusals_say_what_they_hold(run, expected):
    if isinstance(expected, Says):
        expected.check(run)
    else:
        assert run() == expected
