"""A first look at marivel: import the module and see how failures reach Python."""
import pprint

import marivel

print("marivel exports:", ", ".join(marivel.__all__))

# Every failure of the library is an exception of one family rooted in MarivelError. Its class follows
# the error's code, so ordinary except clauses work too: an invalid value is also a ValueError.
try:
    raise marivel._make_error(
        "bootstrapping discount curves: Invalid value error: curve USD-SOFR has no pillars",
        code="invalid_value",
        operation="PricingContext.initialize",
        contexts=("bootstrapping discount curves",),
        native_type="InvalidValueErr",
    )
except ValueError as error:
    print(type(error).__name__, "caught as ValueError")
    print(str(error))
    pprint.pprint(error.to_dict(), sort_dicts=False)

# A plain Python failure inside an operation is reported in the family too, with its Python type kept.
try:
    {}["EUR"]
except KeyError as plain:
    error = marivel._with_context(plain, "FxStore.rate")
    error.__cause__ = plain
    print(repr(error))
    pprint.pprint(error.to_dict(), sort_dicts=False)
