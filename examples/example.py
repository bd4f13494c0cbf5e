"""Values a three-year EUR interest-rate swap on a zero curve: cashflows, present value, par rate and the
sensitivity to a parallel shift of the curve, reported in EUR and in JPY. Then shows how failures look."""
import marivel

valuation_date = "2025-01-29"
notional = 10_000_000.0
fixed_rate = 0.0325

tenors = ["1M", "6M", "1Y", "2Y", "3Y", "5Y"]
zero_rates = [0.0290, 0.0295, 0.0300, 0.0310, 0.0320, 0.0330]


def make_curve(shift=0.0):
    return marivel.TenorBasedZeroRateTermStructure(
        valuation_date, tenors, [r + shift for r in zero_rates],
        day_counter=marivel.DayCounter.Actual365, compounding="Continuous", interpolator="Linear",
        enable_extrapolation=True)


# Quarterly periods on the TARGET calendar, modified following.
schedule = marivel.Schedule(
    "2025-01-31", "2028-01-31", tenor="3M", calendar=marivel.Calendar("TARGET"),
    convention=marivel.BusinessDayConvention.ModifiedFollowing,
    termination_date_convention=marivel.BusinessDayConvention.ModifiedFollowing,
    rule=marivel.DateGenerationRule.Backward, end_of_month=True)
periods = list(zip(schedule.dates, schedule.dates[1:]))
day_counter = marivel.DayCounter.Actual360


def value(curve, rate=fixed_rate, verbose=False):
    """PV of receiving the fixed leg and paying the floating leg projected on the same curve."""
    fixed = floating = annuity = 0.0
    for start, end in periods:
        accrual = day_counter.year_fraction(start, end)
        df = curve.discount_factor(end)
        forward = curve.forward_rate(start, end, compounding="Simple")
        fixed += notional * rate * accrual * df
        floating += notional * forward * accrual * df
        annuity += notional * accrual * df
        if verbose:
            print(f"{str(start):>12} {str(end):>12} {accrual:>8.5f} {df:>9.6f} {forward:>9.4%}"
                  f" {notional * rate * accrual:>13,.2f} {notional * forward * accrual:>13,.2f}")
    return fixed - floating, floating / annuity


curve = make_curve()
print(f"Receive fixed {fixed_rate:.2%} against the projected floating rate, EUR {notional:,.0f}, "
      f"valued {valuation_date}")
print(f"{'start':>12} {'end':>12} {'accrual':>8} {'discount':>9} {'forward':>9} {'fixed':>13} {'floating':>13}")
pv, par_rate = value(curve, verbose=True)

bp = 0.0001
pv_up, _ = value(make_curve(+bp))
pv_down, _ = value(make_curve(-bp))
dv01 = (pv_up - pv_down) / 2.0

fx = marivel.FxStore()
fx.add("EUR", "USD", 1.0850)
fx.add("USD", "JPY", 151.20)
eur_jpy = fx.rate("EUR", "JPY")  # triangulated through USD

print(f"\npresent value   EUR {pv:>14,.2f}   JPY {pv * eur_jpy:>16,.0f}   (EUR/JPY {eur_jpy:.4f})")
print(f"par fixed rate  {par_rate:.4%}")
print(f"PV of +1bp      EUR {dv01:>14,.2f}")

# Every failure is an exception of the MarivelError family; its class follows the error's code, so an
# invalid date is also a ValueError, and it names the operation that failed.
try:
    marivel.Date(2025, 2, 29)
except ValueError as error:
    print(f"\n{type(error).__name__}: {error}")
try:
    fx.rate("EUR", "GBP")
except marivel.MarivelError as error:
    print(f"{type(error).__name__}: {error}")
