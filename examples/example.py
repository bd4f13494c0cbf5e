"""Cashflows of a fixed-rate leg: schedule, calendar, day count and FX conversion, then how failures look."""
import marivel

notional = 10_000_000.0
rate = 0.0325

# A two-year quarterly fixed leg on the TARGET calendar, modified following, accruing Actual/360.
calendar = marivel.Calendar("TARGET")
schedule = marivel.Schedule(
    "2025-01-31", "2027-01-31",
    tenor="3M",
    calendar=calendar,
    convention=marivel.BusinessDayConvention.ModifiedFollowing,
    termination_date_convention=marivel.BusinessDayConvention.ModifiedFollowing,
    rule=marivel.DateGenerationRule.Backward,
    end_of_month=True,
)
day_counter = marivel.DayCounter.Actual360

fx = marivel.FxStore()
fx.add("EUR", "USD", 1.0850)
fx.add("USD", "JPY", 151.20)
eur_jpy = fx.rate("EUR", "JPY")  # triangulated through USD

print(f"Fixed leg: EUR {notional:,.0f} at {rate:.2%}, {day_counter}, {calendar.name()}")
print(f"{'start':>12} {'end':>12} {'accrual':>10} {'coupon EUR':>14} {'coupon JPY':>16}")
dates = schedule.dates
total = 0.0
for start, end in zip(dates, dates[1:]):
    accrual = day_counter.year_fraction(start, end)
    coupon = notional * rate * accrual
    total += coupon
    print(f"{str(start):>12} {str(end):>12} {accrual:>10.6f} {coupon:>14,.2f} {coupon * eur_jpy:>16,.0f}")
print(f"{'total':>36} {total:>14,.2f} {total * eur_jpy:>16,.0f}   (EUR/JPY {eur_jpy:.4f})")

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
