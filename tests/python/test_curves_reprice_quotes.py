"""A bootstrapped curve reprices each of its quotes in the quote's own terms, or it is refused naming them."""
import datetime as dt

import pytest

import marivel as M

REFERENCE = "2025-01-15"
SIMPLE_3_10 = "__________________simple_3_10"  # simple averaging, lookback 3, lockout 10


def sofr_fixings():
    store = M.FixingStore()
    day = dt.date(2024, 12, 1)
    while day < dt.date.fromisoformat(REFERENCE):
        if day.weekday() < 5:
            store.add("SOFR", day.isoformat(), 0.031)
        day += dt.timedelta(days=1)
    return store


def build(quotes):
    context = M.PricingContext(
        M.QuoteStore.from_dict({"reference_date": REFERENCE,
                                "quotes": [{"identifier": k, "mid": v} for k, v in quotes.items()]}),
        [M.CurveConfiguration("SOFR", list(quotes))], fixings=sofr_fixings(),
        csa_policy=M.SingleCurveCSADiscountPolicy("USD", "SOFR"))
    context.initialize()
    return context


DEGENERATE = [
    # The 5W coupon's last ten days are locked to a rate observed inside the 4W interval: no curve gives it 3.6%.
    ({f"OIS_USD_SOFR_4W{SIMPLE_3_10}": 0.031, f"OIS_USD_SOFR_5W{SIMPLE_3_10}": 0.036},
     [f"OIS_USD_SOFR_5W{SIMPLE_3_10}"]),
    # Settling a million days out, the swap's discount factors vanish with its pillar's.
    ({"OIS_USD_SOFR_1Y": 0.04, "OIS_USD_SOFR_2Y___1000000": 0.04}, ["OIS_USD_SOFR_2Y___1000000"]),
]


@pytest.mark.parametrize("quotes, named", DEGENERATE, ids=["lockout inside the previous period", "settlement lag"])
def test_a_quote_set_no_curve_reprices_is_refused_naming_the_quotes(quotes, named):
    with pytest.raises(M.MarivelError) as info:
        build(quotes)
    message = info.value.message
    assert "Curve SOFR does not reprice its quotes" in message, message
    for identifier in quotes:
        assert (identifier + " (off by") in message if identifier in named else identifier + " (" not in message, \
            message

