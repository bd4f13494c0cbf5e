"""Read-only views of constructed market data, over hand-built elements."""
import math
import threading

import pytest

import marivel

M = marivel
probe = marivel._views_probe
DATES = ["2025-01-02", "2026-01-02", "2030-01-02"]
DFS = [1.0, 0.96, 0.82]
LABELS = ["DiscountFactor_USD_SOFR_" + d for d in DATES]


def sofr():
    return probe.discount_curve("SOFR", DATES, DFS, LABELS)


def test_discount_curve_members():
    c = sofr()
    assert type(c) is M.DiscountCurve and repr(c) == "DiscountCurve(market_index='SOFR')"
    assert c.market_index == M.MarketIndex.SOFR and c.market_index is not c.market_index
    assert c.reference_date == M.Date(2025, 1, 2) and c.day_counter is M.DayCounter.Actual365
    assert c.discount_factor("2026-01-02") == pytest.approx(0.96, abs=1e-15)
    assert c.discount_factor(M.Date(2025, 1, 2)) == 1.0
    simple = (0.96 / 0.82 - 1) / (1461 / 365)
    for args in [(), (None, None), ("Simple", "Annual"), (M.Compounding.Simple, M.Frequency.Annual)]:
        assert c.forward_rate("2026-01-02", "2030-01-02", *args) == pytest.approx(simple, rel=1e-12), args
    cont = c.forward_rate("2026-01-02", "2030-01-02", "Continuous")
    assert cont == pytest.approx(math.log(0.96 / 0.82) / (1461 / 365), rel=1e-12)
    with pytest.raises(TypeError):
        M.DiscountCurve()


def test_tables():
    c = sofr()
    nodes = c.nodes()
    assert list(nodes.columns) == ["date", "discount_factor"]
    assert nodes["date"].tolist() == DATES and nodes["discount_factor"].tolist() == pytest.approx(DFS)
    pillars = c.pillars()
    assert list(pillars.columns) == ["label", "value"] and pillars["label"].tolist() == LABELS
    composite = probe.composite_curve("ESTR", sofr(), probe.discount_curve("SOFR", DATES, [1.0, 0.99, 0.95], []))
    empty = composite.nodes()
    assert list(empty.columns) == ["date", "discount_factor"] and len(empty) == 0
    assert composite.discount_factor("2026-01-02") == pytest.approx(0.96 * 0.99, abs=1e-15)
    assert repr(composite) == "DiscountCurve(market_index='ESTR')"


@pytest.mark.parametrize("call,error,fragment", [
    (lambda c: c.discount_factor(3), M.MarivelTypeError, "Date, 'YYYY-MM-DD' string or datetime.date"),
    (lambda c: c.discount_factor("2025-13-01"), M.MarivelError, ""),
    (lambda c: c.forward_rate("2026-01-02", "2030-01-02", "Weekly"), M.MarivelError, ""),
    (lambda c: c.forward_rate(1, 2, 7), M.MarivelTypeError, "compounding"),  # compounding converted first
    (lambda c: c.discount_factor("2020-01-02"), M.MarivelError, ""),  # before the reference date
])
def test_refusals(call, error, fragment):
    with pytest.raises(error) as info:
        call(sofr())
    assert fragment in info.value.message + (info.value.path or "") + str(info.value.expected or "")


def test_views_are_bound_to_their_thread():
    c = sofr()
    seen = {}

    def other():
        try:
            c.discount_factor("2026-01-02")
        except BaseException as error:  # noqa: BLE001 - recorded for the assertion below
            seen["error"] = error

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert isinstance(seen["error"], RuntimeError) and not isinstance(seen["error"], M.MarivelError)
    assert c.discount_factor("2026-01-02") == pytest.approx(0.96)
