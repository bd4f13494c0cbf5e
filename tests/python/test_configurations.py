"""The configuration classes: list shapes, the typed constructor and named constructors, mapping access."""
import pytest

import marivel

M = marivel
HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
SAMPLES = [
    (M.CurveConfiguration, "curve configuration", {"market_index": "SOFR", "quotes": ["b", "a"]}),
    (M.CreditCurveConfiguration, "credit curve configuration",
     {"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4}),
    (M.VolatilitySurfaceConfiguration, "volatility surface configuration", {"market_index": "SOFR", "quotes": ["q"]}),
    (M.VolatilityCubeConfiguration, "volatility cube configuration", {"market_index": "SOFR", "quotes": ["q"]}),
    (M.PricerConfiguration, "pricer configuration", {"instrument_type": "Loan", "pricer": {"Loan": {}}}),
    (M.SimulationConfiguration, "simulation configuration",
     {"market_index": "SOFR", "model": HW, "horizon": "5Y"}),
]
IDS = [cls.__name__ for cls, _, _ in SAMPLES]


def sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


@pytest.mark.parametrize("cls,label,sample", SAMPLES, ids=IDS)
def test_from_dict_list_shapes(cls, label, sample):
    other = dict(sample)
    shapes = [
        ([sample, other], 2),
        ((sample, other), 2),
        ({"any key at all": [sample, other]}, 2),
        ({"curves": []}, 0),
        ([], 0),
        (sample, 1),
    ]
    for value, count in shapes:
        got = cls.from_dict_list(value)
        assert isinstance(got, list) and len(got) == count, value
        assert all(type(o) is cls and o.to_dict() == cls.from_dict(sample).to_dict() for o in got)
    # two list-valued keys read as one configuration, which does not fit
    with pytest.raises(marivel.MarivelValueError) as info:
        cls.from_dict_list({"a": [sample], "b": [sample]})
    assert info.value.code == "deserialization"
    assert info.value.message.startswith(f"Deserialization error: invalid {label}: ")
    assert info.value.operation == f"{cls.__name__}.from_dict_list"
    # a misfit element in a list fails the whole call, naming the label
    with pytest.raises(marivel.MarivelValueError) as info:
        cls.from_dict_list([sample, {"nonsense": 1}])
    assert f"invalid {label}: " in info.value.message


@pytest.mark.parametrize("cls,label,sample", SAMPLES, ids=IDS)
def test_mapping_access_and_repr(cls, label, sample):
    obj = cls.from_dict(sample)
    d = obj.to_dict()
    assert sorted_everywhere(d)
    assert obj.keys() == sorted(d) and obj.keys() == list(d)
    assert dict(obj) == d
    assert all(obj[k] == d[k] for k in d)
    with pytest.raises(KeyError):
        obj["no such key"]
    assert repr(obj) == f"{cls.__name__}(" + ", ".join(f"{k}={v!r}" for k, v in d.items()) + ")"
    assert cls.from_dict(d).to_dict() == d  # the written form reads back
    assert f"Mv{cls.__name__}" in cls.__doc__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        obj.extra = 1


@pytest.mark.parametrize("cls", [c for c, _, _ in SAMPLES if c is not M.CurveConfiguration])
def test_only_curve_configuration_has_a_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_reader_errors_carry_label_and_field_path():
    with pytest.raises(marivel.MarivelValueError) as info:
        M.CurveConfiguration.from_dict({"market_index": "SOFR", "quotes": ["a", 1]})
    e = info.value
    assert e.code == "deserialization" and e.path == "quotes[1]"
    assert "invalid curve configuration: " in e.message
    assert e.operation == "CurveConfiguration.from_dict"
    with pytest.raises(marivel.MarivelValueError) as info:
        M.SimulationConfiguration.from_dict({"market_index": "SOFR", "model": HW, "horizon": "5Y", "seed": "x"})
    assert info.value.path == "seed"
    # None reaches the reader, which refuses it as a value of the wrong kind
    with pytest.raises(marivel.MarivelValueError) as info:
        M.PricerConfiguration.from_dict(None)
    assert "'None' is not an instance of 'Mapping'" in info.value.message
    with pytest.raises(marivel.MarivelValueError) as info:
        M.PricerConfiguration.from_dict_list(None)
    assert "invalid pricer configuration: " in info.value.message


def test_curve_configuration_constructor_defaults_and_arguments():
    d = M.CurveConfiguration("SOFR").to_dict()
    assert d == {"day_counter": "Actual360", "enable_extrapolation": True, "interpolator": "LogLinear",
                 "market_index": "SOFR", "quotes": []}
    full = M.CurveConfiguration(M.MarketIndex.ESTR, quotes=("z", "a"), day_counter=M.DayCounter.Actual365,
                                interpolator="linear", enable_extrapolation=False).to_dict()
    assert full == {"day_counter": "Actual365", "enable_extrapolation": False, "interpolator": "Linear",
                    "market_index": "ESTR", "quotes": ["z", "a"]}  # quotes kept as given, not parsed
    assert "base_index" not in full and "spread_index" not in full


@pytest.mark.parametrize("kwargs,error,path", [
    ({"quotes": "swap_USD_SOFR_5Y"}, M.MarivelTypeError, "quotes"),
    ({"quotes": ["a", 3]}, M.MarivelTypeError, "quotes"),
    ({"enable_extrapolation": 1}, M.MarivelTypeError, "enable_extrapolation"),
    ({"enable_extrapolation": None}, M.MarivelTypeError, "enable_extrapolation"),
    ({"day_counter": "Actual999"}, M.MarivelError, None),
    ({"interpolator": 7}, M.MarivelTypeError, "interpolator"),
])
def test_curve_configuration_constructor_refusals(kwargs, error, path):
    with pytest.raises(error) as info:
        M.CurveConfiguration("SOFR", **kwargs)
    assert info.value.operation == "CurveConfiguration"
    if path:
        assert path in (info.value.path or "") + info.value.message


def test_constructor_checks_quotes_and_flag_before_the_index():
    # the quotes are refused even though the index would fail too
    with pytest.raises(M.MarivelTypeError) as info:
        M.CurveConfiguration(object(), quotes="x")
    assert "quotes" in (info.value.path or "") + info.value.message


def test_composite():
    c = M.CurveConfiguration.composite("ESTR", M.MarketIndex.ESTR, "EURIBOR3m")
    d = c.to_dict()
    assert (d["market_index"], d["base_index"], d["spread_index"]) == ("ESTR", "ESTR", "EURIBOR3m")
    assert d["quotes"] == [] and d["day_counter"] == "Actual360" and d["interpolator"] == "LogLinear"
    assert d["enable_extrapolation"] is True
    with pytest.raises(M.MarivelError) as info:
        M.CurveConfiguration.composite("ESTR", "ESTR", 5)
    assert info.value.operation == "CurveConfiguration.composite"


def test_loan():
    assert M.PricerConfiguration.loan().to_dict() == {
        "instrument_type": "Loan", "models": [],
        "pricer": {"Loan": {"rebuild_amortization_for_fair_rate": False, "refinancing_benchmark_index": None}}}
    d = M.PricerConfiguration.loan("SOFR", True).to_dict()
    assert d["pricer"]["Loan"] == {"rebuild_amortization_for_fair_rate": True, "refinancing_benchmark_index": "SOFR"}
    with pytest.raises(M.MarivelTypeError) as info:
        M.PricerConfiguration.loan(refinancing_benchmark_index=object(), rebuild_amortization_for_fair_rate=1)
    # the flag is read first
    assert "rebuild_amortization_for_fair_rate" in (info.value.path or "") + info.value.message
    assert info.value.operation == "PricerConfiguration.loan"


def test_contexts_take_configuration_objects_only():
    # the stand-in context extracts its curve configurations as the pricing context does
    store = M.QuoteStore.from_dict({"reference_date": "2025-01-02", "quotes": []})
    stand_in = marivel._scenario_probe.StandInContext
    stand_in(store, [M.CurveConfiguration("SOFR")])
    for other in ({"market_index": "SOFR"}, M.CreditCurveConfiguration.from_dict(SAMPLES[1][2])):
        with pytest.raises(M.MarivelTypeError) as info:
            stand_in(store, [other])
        assert "CurveConfiguration" in info.value.message
