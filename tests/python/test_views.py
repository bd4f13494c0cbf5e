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


def test_surface_lookups_by_date_or_period():
    s = probe.surface("SOFR", [0.2, 0.3, 0.25, 0.35])
    assert repr(s) == "VolatilitySurface(market_index='SOFR')" and s.market_index == M.MarketIndex.SOFR
    assert (s.volatility_type, s.smile_type) == (M.VolatilityType.Black, M.SmileType.Strike)
    assert s.reference_date == M.Date(2025, 1, 2)
    for expiry, key, vol in [("1Y", 0.01, 0.2), (M.Period.parse("10Y"), 0.08, 0.35),
                             ("2026-01-02", 0.01, 0.2), (M.Date(2035, 1, 2), 0.08, 0.35), ("10Y", 1, 0.35)]:
        assert s.volatility(expiry, key) == pytest.approx(vol, abs=1e-15), (expiry, key)
    # a text that reads as a date uses the date lookup; "2Y" the period lookup; they agree on the same instant
    assert s.volatility("2Y", 0.045) == pytest.approx(s.volatility("2027-01-02", 0.045), rel=1e-12)
    assert 0.2 < s.volatility("2026-06-30", 0.045) < 0.35
    assert s.pillars()["label"].tolist() == ["VOL 1Y 0.01", "VOL 1Y 0.08", "VOL 10Y 0.01", "VOL 10Y 0.08"]
    assert s.pillars()["value"].tolist() == [0.2, 0.3, 0.25, 0.35]


@pytest.mark.parametrize("args,error,fragment", [
    (("xx", 0.01), M.MarivelValueError, "invalid period 'xx'"),  # neither: the period's error
    ((3, 0.01), M.MarivelTypeError, "Period or string like '5Y'"),
    (("1Y", "0.01"), M.MarivelTypeError, "key"),
    (("1Y", None), M.MarivelTypeError, "key"),
])
def test_surface_refusals(args, error, fragment):
    with pytest.raises(error) as info:
        probe.surface("SOFR", [0.2, 0.3, 0.25, 0.35]).volatility(*args)
    e = info.value
    assert fragment in e.message + (e.path or "") + str(getattr(e, "expected", "") or "")
    assert e.operation == "VolatilitySurface.volatility"


def test_cube_lookups():
    c = probe.cube("EURIBOR6m", 0.01)
    assert repr(c) == "VolatilityCube(market_index='EURIBOR6m')"
    assert (c.volatility_type, c.smile_type) == (M.VolatilityType.Normal, M.SmileType.Strike)
    assert c.volatility("1Y", "5Y", 0.01) == pytest.approx(0.01)
    assert c.volatility("2Y", "10Y", 0.08) == pytest.approx(0.017)
    assert c.volatility("2027-01-02", "10Y", 0.08) == pytest.approx(0.017)
    assert list(c.pillars().columns) == ["label", "value"]
    with pytest.raises(M.MarivelValueError) as info:
        c.volatility("1Y", "2025-01-01", 0.01)  # the maturity is a period only
    assert "invalid period '2025-01-01'" in info.value.message
    with pytest.raises(TypeError):
        M.VolatilityCube()
