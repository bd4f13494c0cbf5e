"""A first look at marivel: dates, FX rates, and how failures reach Python."""
import pprint

import marivel

print("marivel exports:", ", ".join(marivel.__all__))

start = marivel.Date(2024, 1, 31)
print("start", start, "+ 1M ->", start.add_period(marivel.Period.parse("1M")))

fx = marivel.FxStore()
fx.add("EUR", "USD", 1.10)
fx.add("USD", "JPY", 150.0)
print("EUR/JPY through USD:", fx.rate("EUR", "JPY"))

# Every failure of the library is an exception of one family rooted in MarivelError. Its class follows
# the error's code, so ordinary except clauses work too: an invalid date is also a ValueError.
try:
    marivel.Date(2024, 2, 30)
except ValueError as error:
    print(type(error).__name__, "caught as ValueError:", error)

try:
    marivel.Date.parse("2024-01")
except marivel.MarivelError as error:
    print(repr(error))
    pprint.pprint(error.to_dict(), sort_dicts=False)

# An error names the operation that failed; lookups that find nothing are not LookupErrors.
try:
    fx.rate("EUR", "GBP")
except marivel.MarivelError as error:
    print(error)
