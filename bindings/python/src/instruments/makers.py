"""Named maker factories installed in the native module during initialization."""

# (maker class, product class), in the order the makers are installed.
_MAKER_TABLE = (
    ("MakeSwap", "Swap"),
    ("MakeFloatFloatCrossCurrencySwap", "CrossCurrencySwap"),
    ("MakeCrossCurrencySwap", "CrossCurrencySwap"),
    ("MakeBasisSwap", "BasisSwap"),
    ("MakeFixFloatCrossCurrencySwap", "FixFloatCrossCurrencySwap"),
    ("MakeFixedRateBond", "FixedRateBond"),
    ("MakeSteppedCouponBond", "SteppedCouponBond"),
    ("MakeFloatingRateNote", "FloatingRateNote"),
    ("MakeFixedRateDeposit", "FixedRateDeposit"),
    ("MakeLoan", "Loan"),
    ("MakeFxForward", "FxForward"),
    ("MakeFxEuropeanOption", "FxOption"),
    ("MakeFxOption", "FxOption"),
    ("MakeEquityEuropeanOption", "EquityOption"),
    ("MakeEquityOption", "EquityOption"),
    ("MakeCreditDefaultSwap", "CreditDefaultSwap"),
    ("MakeCapFloor", "CapFloor"),
    ("MakeCapletFloorlet", "CapletFloorlet"),
    ("MakeRateFutures", "RateFutures"),
    ("MakeSwaption", "EuropeanSwaption"),
    ("MakeEuropeanSwaption", "EuropeanSwaption"),
    ("MakeEquityForward", "EquityForward"),
    ("MakeScriptedProduct", "ScriptedProduct"),
    ("MakeTrade", "Trade"),
)


def _keywords_only():
    import inspect
    return inspect.Signature([inspect.Parameter("parameters", inspect.Parameter.VAR_KEYWORD)])


def _instrument_maker(name, product, make_instrument):
    def __new__(cls, *values, **parameters):
        if values:
            # Terms by position would be matched to names by guess: the refusal shows the keyword form.
            import inspect
            try:
                inputs = ", ".join(inspect.signature(product).parameters)
            except (TypeError, ValueError):
                inputs = "the product's arguments"
            shown = ", ".join(globals()["MarivelError"]._short_repr(v, 30) or type(v).__name__ for v in values)
            raise globals()["MarivelTypeError"](
                f"{name} takes the terms of {product.__name__} as keywords, not by position: {name}({shown}) "
                f"gave {len(values)} without their names; write {name}(identifier=..., tenor=..., ...) with "
                f"the names among {inputs}, a tenor in place of a date, then build() or build_using(context)",
                "invalid_type", name)
        return make_instrument.__new__(cls, product, parameters)

    def __init__(self, *values, **parameters):
        # Runs once, as the maker is made; called again it is refused, as every class's is.
        make_instrument.__init__(self, product, parameters)

    def from_dict(cls, parameters):
        return cls(**parameters)

    return type(name, (make_instrument,), {
        "__new__": __new__,
        "__init__": __init__,
        "from_dict": classmethod(from_dict),
        "__module__": "marivel",
        "_marivel_constructor": True,
        "__signature__": _keywords_only(),
        "__doc__": "Reusable maker for {}; check is_resolved(), then call build() or build_using(context).".format(
            product.__name__),
    })


def _initialize_makers(namespace):
    """Create named makers from the registered native product types."""
    make_instrument = namespace["MakeInstrument"]
    return {name: _instrument_maker(name, namespace[product], make_instrument) for name, product in _MAKER_TABLE}
