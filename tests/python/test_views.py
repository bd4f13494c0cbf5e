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


SIM_DATES = ["2025-02-03", "2025-03-03", "2025-04-03"]
PATHS = [[0.01, 0.02, 0.03], [0.04, 0.05, 0.06]]


def test_simulation_members_and_paths():
    s = probe.simulation("SOFR", SIM_DATES, PATHS, 1 / 12)
    assert type(s) is M.Simulation and repr(s) == "Simulation(market_index='SOFR', n_paths=2)"
    assert s.market_index == M.MarketIndex.SOFR and s.n_paths == 2 and s.dt == pytest.approx(1 / 12)
    assert s.dates() == [M.Date(2025, 2, 3), M.Date(2025, 3, 3), M.Date(2025, 4, 3)]
    frame = s.paths()
    assert frame.shape == (2, 3) and list(frame.columns) == SIM_DATES
    assert frame["2025-03-03"].tolist() == [0.02, 0.05]  # column j holds every path's value at date j
    assert frame.iloc[1].tolist() == [0.04, 0.05, 0.06]
    assert s.calibration_diagnostics() is None
    with pytest.raises(TypeError):
        M.Simulation()


def test_calibration_diagnostics():
    records = [("capfloor_USD_SOFR_1Y", "1Y", 1.0, 1.25, 0.2, 0.010, 0.012, 0.011, 0.04, 0.045),
               ("swaption_USD_SOFR_2Y_5Y", "2Y", 2.0, 7.0, 0.3, 0.050, 0.047, 0.009, 0.041, 0.041)]
    s = probe.simulation("SOFR", SIM_DATES, PATHS, 1 / 12, records)
    frame = s.calibration_diagnostics()
    assert list(frame.columns) == ["identifier", "expiry", "t", "big_t", "market_vol", "market_price",
                                   "model_price", "calibrated_sigma", "forward_rate", "effective_strike",
                                   "price_error"]
    assert frame["identifier"].tolist() == [r[0] for r in records] and frame["expiry"].tolist() == ["1Y", "2Y"]
    assert frame["calibrated_sigma"].tolist() == [0.011, 0.009]
    # model minus market, sign included
    assert frame["price_error"].tolist() == pytest.approx([0.002, -0.003], abs=1e-15)
    assert probe.simulation("SOFR", SIM_DATES, PATHS, 1 / 12, []).calibration_diagnostics().shape == (0, 11)
