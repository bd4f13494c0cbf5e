"""Refusals that say what was given and how to write it: each case names the input, keeps the library's own text
innermost and its class, and, where the text proposes a form, that form is tried and must work."""
import json
import re

import pytest

import marivel as M
import readme_market as mk

REF = mk.REFERENCE_DATE


def refusal(call):
    with pytest.raises(M.MarivelError) as info:
        call()
    return info.value


def example(text, start):
    """The call the refusal proposes, from `start` to its closing parenthesis."""
    at = text.index(start)
    depth = 0
    for i in range(at, len(text)):
        depth += text[i] == "("
        depth -= text[i] == ")"
        if text[i] == ")" and depth == 0:
            return text[at:i + 1]
    raise AssertionError(f"no whole call from {start!r} in {text!r}")


def loan(coupons):
    return M.Loan("L", "2025-01-31", "2030-01-31", 1e6, coupons, "EUR")


def stepped(coupons):
    return M.SteppedCouponBond("B", "2025-01-31", "2030-01-31", 1e6, "EUR", coupons, [1.0])


def cds(credit_index):
    return M.CreditDefaultSwap("C", "2025-01-31", "2030-01-31", 0.01, "USD", credit_index, "SOFR")


# (label, call, class, texts the refusal must name, a call doing what it says)
CASES = [
    ("Trade of None", lambda: M.Trade(None, trade_date=REF), M.MarivelTypeError,
     ["instrument", "NoneType", "Swap(...)", "register_pricer", "Portfolio"],
     lambda: M.Trade(mk.swap(), trade_date=REF)),
    ("Trade of a dict", lambda: M.Trade({}, trade_date=REF), M.MarivelTypeError,
     ["instrument", "got dict", "Swap(...)"], None),
    ("Trade of a list", lambda: M.Trade([mk.swap()], trade_date=REF), M.MarivelTypeError,
     ["got list", "several trades together are a Portfolio"],
     lambda: M.Portfolio("BOOK", [M.Trade(mk.swap(), trade_date=REF)])),
    ("rate as percent text", lambda: M.FixedRateCoupon("3%"), M.MarivelValueError,
     ["rate '3%'", "0.03 for 3%", "InterestRate(0.03", "not an instance of 'Mapping'"],
     lambda: M.FixedRateCoupon(0.03)),
    ("one coupon to a Loan", lambda: loan(M.FixedRateCoupon(0.05)), M.MarivelTypeError,
     ["[FixedRateCoupon(0.05)]", "one FixedRateCoupon goes in a list", "got FixedRateCoupon"],
     lambda: loan([M.FixedRateCoupon(0.05)])),
    ("one floating coupon to a SteppedCouponBond", lambda: stepped(M.FloatingRateCoupon("EURIBOR6m")),
     M.MarivelTypeError, ["[FixedRateCoupon(0.05)]", "one FloatingRateCoupon goes in a list"],
     lambda: stepped([M.FloatingRateCoupon("EURIBOR6m")])),
    ("credit index in its display text", lambda: cds("CREDIT:ACME"), M.MarivelValueError,
     ["'CREDIT:ACME'", "display text", '{"Credit": "ACME"}', "invalid market index 'CREDIT:ACME'"],
     lambda: cds({"Credit": "ACME"})),
    ("equity index in its display text", lambda: M.CurveConfiguration("EQ:ACME"), M.MarivelValueError,
     ['{"Equity": "ACME"}'], lambda: M.CurveConfiguration({"Equity": "ACME"})),
    ("schedule ending where it starts", lambda: M.Schedule("2025-01-31", "2025-01-31"), M.MarivelValueError,
     ["effective_date 2025-01-31 is not before termination_date 2025-01-31",
      "effective_date must precede termination_date"],
     lambda: M.Schedule("2025-01-31", "2026-01-31", frequency=M.Frequency.Annual)),
    ("a day February lacks", lambda: M.Date.parse("2025-02-30"), M.MarivelValueError,
     ["'2025-02-30' is not a date", "February 2025 has 28 days", "out of range"], lambda: M.Date.parse("2025-02-28")),
    ("a leap year's February", lambda: M.Date.parse("2024-02-30"), M.MarivelValueError,
     ["February 2024 has 29 days"], lambda: M.Date.parse("2024-02-29")),
    ("month 13", lambda: M.Date.parse("2025-13-01"), M.MarivelValueError, ["there is no month 13"], None),
    ("another format's impossible day", lambda: M.Date.parse("30/02/2025", "%d/%m/%Y"), M.MarivelValueError,
     ["has the format '%d/%m/%Y', but names no day"], lambda: M.Date.parse("28/02/2025", "%d/%m/%Y")),
    ("a trade's impossible date", lambda: M.Swap("S", "2025-02-30", "2030-01-31", 1e6, 0.03, "EUR", "ESTR"),
     M.MarivelValueError, ["argument 'start_date'", "February 2025 has 28 days"], None),
    ("a dict form's impossible date",
     lambda: M.QuoteStore.from_dict({"reference_date": "2025-04-31", "quotes": []}), M.MarivelValueError,
     ["April 2025 has 30 days"], None),
]


@pytest.mark.parametrize("label,call,cls,texts,fix", CASES, ids=[c[0] for c in CASES])
def test_a_refusal_names_the_input_and_the_form_that_works(label, call, cls, texts, fix):
    error = refusal(call)
    assert type(error) is cls, repr(error)
    for text in texts:
        assert text in str(error), f"{text!r} not in {str(error)!r}"
    assert len(str(error)) < 1200
    if fix is not None:
        fix()


def test_the_rate_dict_form_a_refusal_proposes_reads():
    text = str(refusal(lambda: M.FixedRateCoupon("3%")))
    form = json.loads(re.search(r"dict form (\{.*\}\})", text).group(1))
    assert M.FixedRateCoupon(form).rate.to_dict() == M.InterestRate(0.03).to_dict()


def test_the_credit_index_from_its_display_text_names_the_entity_once():
    text = str(refusal(lambda: cds("CREDIT:ACME")))
    assert '{"Credit": "CREDIT:ACME"}' not in text
    assert str(cds({"Credit": "ACME"}).credit_index) == "CREDIT:ACME"


# Classes whose objects something else makes: (class, what the refusal proposes, the class that call returns)
MADE_ELSEWHERE = [
    ("QuoteStore", "QuoteStore.from_dict(", M.QuoteStore),
    ("CreditCurveConfiguration", "CreditCurveConfiguration.from_dict(", M.CreditCurveConfiguration),
    ("VolatilitySurfaceConfiguration", "VolatilitySurfaceConfiguration.from_dict(", M.VolatilitySurfaceConfiguration),
    ("VolatilityCubeConfiguration", "VolatilityCubeConfiguration.from_dict(", M.VolatilityCubeConfiguration),
    ("PricerConfiguration", "PricerConfiguration.from_dict(", M.PricerConfiguration),
    ("PricerConfiguration", "PricerConfiguration.loan(", M.PricerConfiguration),
    ("SimulationConfiguration", "SimulationConfiguration.from_dict(", M.SimulationConfiguration),
    ("XvaConfig", "XvaConfig.from_dict(", M.XvaConfig),
    ("ScriptedProduct", "ScriptedProduct.from_dict(", M.ScriptedProduct),
    ("BondPricingAnchor", "BondPricingAnchor.from_dict(", M.BondPricingAnchor),
    ("BondPricingAnchor", "BondPricingAnchor.clean_price(", M.BondPricingAnchor),
    ("LoanRepaymentStructure", "LoanRepaymentStructure.french(", M.LoanRepaymentStructure),
    ("PrepaymentModelConfiguration", "PrepaymentModelConfiguration.no_prepayment(", M.PrepaymentModelConfiguration),
    ("PayoffOps", "PayoffOps.Max(", M.PayoffOps),
    ("IMM", "IMM.next_date(", M.Date),
    ("MarketSnapshot", "MarketSnapshot.from_context(", M.MarketSnapshot),
    ("DiscountCurve", "context.curve(", M.DiscountCurve),
    ("SnapshotSelectionRule", "SnapshotSelectionRule.Previous", M.SnapshotSelectionRule),
    ("VolatilitySurface", "context.volatility_surface(", None),
    ("VolatilityCube", "context.volatility_cube(", None),
    ("Simulation", "context.simulation(", None),
    ("XvaResult", "context.run_xva(config, netting_sets)", None),
    ("ExposureProfile", "context.run_xva(config, netting_sets).exposures", None),
]


@pytest.mark.parametrize("name,proposed,made", MADE_ELSEWHERE, ids=[f"{n}:{p}" for n, p, _ in MADE_ELSEWHERE])
def test_a_class_made_elsewhere_names_what_makes_one(name, proposed, made):
    cls = getattr(M, name)
    for call in (lambda: cls(), lambda: cls({}), lambda: cls.__new__(cls)):
        error = refusal(call)
        assert type(error) is M.MarivelTypeError and error.code == "invalid_type"
        assert error.message.endswith(f"cannot create '{name}' instances")
        assert error.operation == name and proposed in error.message
    if made is None:
        # made by a context method: the method it names exists
        assert callable(getattr(M.PricingContext, proposed.split(".")[1].split("(")[0]))
        return
    context = mk.context()
    namespace = {**vars(M), "context": context}
    with context:
        if proposed.endswith("("):
            value = eval(example(error.message, proposed), namespace)
        else:
            value = eval(proposed, namespace)
            assert M.SnapshotSelector("2025-01-29T17:00:00Z", "Previous").rule is value
    assert isinstance(value, made)


def test_a_portfolio_nested_too_deep_is_one_short_refusal_naming_depth_and_limit():
    trade = M.Trade(mk.swap(), trade_date=REF)
    nested = M.Portfolio("leaf", [trade])
    for i in range(1000):
        nested = M.Portfolio(f"P{i}", [nested])
    with mk.context() as context:
        error = refusal(lambda: context.evaluate(nested))
        assert type(error) is M.MarivelStateError and error.code == "evaluation"
        assert len(str(error)) < 600, len(str(error))
        for text in ("levels deep inside other portfolios", "sys.getrecursionlimit() = ",
                     "Portfolio(\"BOOK\", trades)", "maximum recursion depth exceeded"):
            assert text in error.message
        depth = int(re.search(r"is nested (\d+) levels deep", error.message).group(1))
        named = re.search(r"portfolio '(P\d+)'", error.message).group(1)
        assert 1 < depth < 1000 and named == f"P{1000 - depth}"
        assert isinstance(error.__cause__.__cause__, RecursionError)
        # what it proposes: the trades in one level
        assert context.evaluate(M.Portfolio("BOOK", [trade])).price == context.evaluate(trade).price
