"""Module entry: registration order, the export list, and module objects made more than once."""
import importlib
import sys
import types

import pytest

import marivel

CLASS_ORDER = """
Level Interpolator UnitedStatesMarket BrazilMarket AustraliaMarket CanadaMarket NewZealandMarket
SouthKoreaMarket ChinaMarket JointCalendarRule Currency MarketIndex Side Compounding Frequency DayCounter
TimeUnit BusinessDayConvention DateGenerationRule Request VolatilityType SmileType ScenarioType OptionType
CapFloorType CapletFloorletType PaymentStructure
Date DateTime Period Calendar Schedule IMM
QuoteStore FixingStore FxStore SnapshotSelectionRule SnapshotSelector MarketSnapshot MarketSnapshotStore
CurveConfiguration CreditCurveConfiguration VolatilitySurfaceConfiguration VolatilityCubeConfiguration
PricerConfiguration SimulationConfiguration Shock Scenario ZeroRateTermStructure
TenorBasedZeroRateTermStructure DiscountCurve VolatilitySurface VolatilityCube Simulation
SingleCurveCSADiscountPolicy FixedIncomeDiscountPolicy BondPricingAnchor PricingContext
Instrument Trade Pricer MarketDataProvider Evaluator
SwaptionType
EquityForward EuropeanSwaption Swap Loan LoanRepaymentStructure PrepaymentModelConfiguration
CrossCurrencySwap BasisSwap FixFloatCrossCurrencySwap FixedRateBond InterestRate PayoffOps FixedRateCoupon
FloatingRateCoupon OptionEmbeddedCoupon CallScheduleEntry SteppedCouponBond FloatingRateNote
FixedRateDeposit FxForward FxOption EquityOption CreditDefaultSwap CapFloor CapletFloorlet RateFutures
ScriptedProduct
EvaluationResults Portfolio
XvaConfig CsaTerms NettingSet XvaResult ExposureProfile
""".split()

SUBCLASS_NAMES = ["UnresolvedProductErr", "MarivelTypeError", "MarivelValueError", "MarivelStateError",
                  "MarivelIOError", "MarivelNotImplementedError"]
SUPPORT_NAMES = ["_functools", "_inspect", "_types", "_initialize", "_make_error", "_with_context",
                 "_constructor_signature", "_constructor", "_install_error_boundaries"]


def registered(table):
    return [name for name, implemented in table if implemented]


def test_class_table_order(hooks):
    table = hooks.class_table()
    assert len(CLASS_ORDER) == 98
    assert [name for name, _ in table] == CLASS_ORDER


def test_all_lists_registered_classes_in_order(hooks):
    names = registered(hooks.class_table())
    expected = names + (["MakeInstrument"] if hasattr(marivel, "MakeInstrument") else []) + ["MarivelError"]
    assert marivel.__all__ == expected
    for name in names:
        cls = getattr(marivel, name)
        assert isinstance(cls, type)
        assert cls.__name__ == name and cls.__module__ == "marivel"


def test_namespace_contents(hooks):
    public = {name for name in vars(marivel) if not name.startswith("_")}
    classes = set(registered(hooks.class_table())) | {"MarivelError", *SUBCLASS_NAMES}
    makers = {name for name in public - classes if hasattr(marivel, "MakeInstrument")
              and isinstance(getattr(marivel, name), type)
              and issubclass(getattr(marivel, name), marivel.MakeInstrument)}
    assert public - makers == classes
    for name in SUPPORT_NAMES:
        assert name in vars(marivel)
    assert not [name for name in public if callable(getattr(marivel, name))
                and not isinstance(getattr(marivel, name), type)], "no public module-level functions"
    assert set(marivel.__all__).isdisjoint(SUBCLASS_NAMES + SUPPORT_NAMES)
    assert marivel.__doc__ == "", "the module's documentation text is empty, not absent"


@pytest.fixture
def fresh_import():
    """Imports a second module object of marivel and puts the first one back afterwards."""
    first = sys.modules["marivel"]
    made = []

    def load():
        sys.modules.pop("marivel", None)
        module = importlib.import_module("marivel")
        made.append(module)
        return module

    yield load
    sys.modules["marivel"] = first


def test_second_module_object_shares_classes(fresh_import):
    first = marivel
    second = fresh_import()
    assert second is not first
    assert second.MarivelError is first.MarivelError
    for name in SUBCLASS_NAMES:
        assert getattr(second, name) is getattr(first, name)
    for name in first.__all__:
        assert getattr(second, name) is getattr(first, name)
    # the support functions are those of the first run, read from the base class
    assert "_make_error" not in vars(second)
    assert second.MarivelError._support_namespace is vars(first)
    assert second.__all__ == first.__all__ + SUBCLASS_NAMES

    with pytest.raises(first.MarivelValueError):
        raise second.MarivelValueError("from the second module")
    with pytest.raises(second.MarivelValueError):
        raise first._make_error("from the first module", "invalid_value")


def test_second_module_object_does_not_wrap_twice(fresh_import):
    probe = marivel._testing.Probe
    new_before = vars(probe)["__new__"]
    fresh_import()
    assert vars(probe)["__new__"] is new_before


def test_failing_error_step_fails_the_import(fresh_import, monkeypatch):
    failure = LookupError("boundaries refused")

    def refuse(namespace):
        raise failure

    recorded = dict(marivel.MarivelError._support_namespace)
    recorded["_install_error_boundaries"] = refuse
    monkeypatch.setattr(marivel.MarivelError, "_support_namespace", recorded)
    with pytest.raises(LookupError) as info:
        fresh_import()
    assert info.value is failure, "the import raises the step's exception unchanged"
    assert "marivel" not in sys.modules or sys.modules["marivel"] is not marivel


def test_missing_recorded_class_fails_the_import(fresh_import, monkeypatch):
    monkeypatch.setattr(marivel.MarivelError, "_support_namespace", {})
    with pytest.raises(KeyError):
        fresh_import()


def test_registration_adds_in_order_and_skips_missing(hooks):
    module = types.ModuleType("target")
    hooks.add_classes(module, [("Probe", "probe"), ("Missing", "none"), ("ProbeKind", "kind")])
    assert module.__all__ == ["Probe", "ProbeKind"]
    assert module.Probe is hooks.Probe and module.ProbeKind is hooks.ProbeKind
    assert not hasattr(module, "Missing")


def test_registration_stops_at_first_failure(hooks):
    module = types.ModuleType("target")
    with pytest.raises(marivel.MarivelStateError):
        hooks.add_classes(module, [("Probe", "probe"), ("Broken", "fail"), ("ProbeKind", "kind")])
    assert module.__all__ == ["Probe"], "classes before the failure stay, later ones are not added"
    assert not hasattr(module, "ProbeKind")
