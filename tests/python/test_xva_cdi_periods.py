"""XVA claims of CDI coupons grow over the days CDI accrues, as evaluate projects them: a period starting or ending
on a day Business/252 does not count (a holiday, a weekend) grows from or to the index's next business day. On
paths that stay on today's curve (calendar days, the default), the first exposure of a CDI trade is its evaluate
value on every reference date: before the period, while it runs on its stored fixings and on the holiday itself."""
import datetime as dt
import time

import pytest

import marivel as M
from test_cdi_periods_and_fixings import AROUND_CARNIVAL, BRAZIL, N, context, next_business_day

CONFIG = M.XvaConfig.from_dict({"model_configs": [{"market_index": "CDI", "lambda": 0.03,
                                                   "parameter_source": {"Fixed": {"sigma": 1e-12}}}],
                                "n_paths": 2, "seed": 5, "frequency": "Quarterly"})


@pytest.fixture(scope="module")
def fixings():
    """A fixing for every business day from 2024-11-01 to the last reference date, the rate the curve projects for
    its day (no market move between reference dates)."""
    days = [(dt.date(2024, 11, 1) + dt.timedelta(days=i)).isoformat() for i in range(130)]
    with context("2024-11-01", None) as ctx:
        p = {d: ctx.curve("CDI").discount_factor(d) for d in days}
    store = M.FixingStore()
    for d in days:
        if d < AROUND_CARNIVAL[-1] and BRAZIL.is_business_day(d):
            store.add("CDI", d, (p[d] / p[next_business_day(dt.date.fromisoformat(d)).isoformat()]) ** 252 - 1)
    return store


def note(start, end):
    return M.Trade(M.FloatingRateNote("F", start, end, N, 0.0, "BRL", "CDI", payment_frequency="Quarterly"),
                   trade_date="2024-11-01")


# A note's last period keeps its end date as given, a holiday or a weekend; its start and payments roll.
CASES = [
    ("from 2025-01-03 to Carnival Monday 2026", note("2025-01-03", "2026-02-16"), ["2024-11-01", "2024-12-02"]),
    ("to Carnival Monday 2025, running", note("2024-12-03", "2025-03-03"), AROUND_CARNIVAL[:5]),
    ("to a Saturday, running", note("2024-12-03", "2025-03-01"), AROUND_CARNIVAL[:3]),
    ("to Christmas", note("2025-01-03", "2025-12-25"), ["2024-11-01", "2025-02-28"]),
]


@pytest.mark.parametrize("trade, references", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_first_exposure_of_a_cdi_note_ending_on_a_day_cdi_does_not_count_is_its_value(fixings, trade,
                                                                                          references):
    for reference in references:
        with context(reference, None, fixings) as ctx:
            value = ctx.evaluate(trade).price
            netting = M.NettingSet("A", [trade], M.CsaTerms("CDI", "BRL", 0.0, 0.4))
            first = ctx.run_xva(CONFIG, [netting]).exposures[0].to_dataframe().ee.iloc[0]
        assert first == pytest.approx(value, rel=1e-12, abs=1e-12 * N), reference


def test_xva_of_a_cdi_note_on_a_business252_curve_takes_about_as_long_as_on_calendar_days(fixings, alarm):
    # The XVA engine reads a Business/252 curve's time on every day of a century; each read once walked the
    # calendar from the reference date, minutes for this note. The same run on the calendar-day curve in this
    # process sets the bound, with a floor of seconds no busy machine reaches for a run of a tenth of a second.
    trade = note("2024-12-03", "2025-03-03")
    netting = [M.NettingSet("A", [trade], M.CsaTerms("CDI", "BRL", 0.0, 0.4))]
    with context("2025-02-27", None, fixings) as ctx:
        started = time.perf_counter()
        ctx.run_xva(CONFIG, netting)
        calendar_days = time.perf_counter() - started
    bound = max(10.0, 20 * calendar_days)
    with context("2025-02-27", "Business252", fixings) as ctx:
        ctx.evaluate(trade)
        alarm(bound)
        started = time.perf_counter()
        try:
            ctx.run_xva(CONFIG, netting)
        except KeyboardInterrupt:
            pytest.fail(f"run_xva on the Business/252 curve still running after {bound:.1f} s "
                        f"(calendar days: {calendar_days:.3f} s)")
        business252 = time.perf_counter() - started
    assert business252 < bound, (business252, calendar_days)
