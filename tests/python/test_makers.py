"""Makers: construction checks, resolution state, build from explicit inputs and build_using against a pricing
context (tenors, calendars, call, prepayment and event lists)."""
import inspect
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import marivel as M
import readme_market as mk

# (maker, product class), in installation order.
MAKERS = [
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
]

STEERING = ("calendar", "business_day_convention", "end_of_month", "reference_date")
UNRESOLVED_TAIL = ". Supply these inputs explicitly or call maker.build_using(context) with an active PricingContext"
NOT_INITIALIZED = "PricingContext is not initialized; use it inside a `with` block or call initialize() first"


def bare_context(reference_date="2024-07-03"):
    """A context with no curves: enough for every date resolution."""
    return M.PricingContext(M.QuoteStore.from_dict({"reference_date": reference_date, "quotes": []}), [])


@pytest.fixture
def ctx():
    c = bare_context()
    with c:
        yield c


def swap_terms(**kw):
    terms = dict(identifier="S", notional=1e6, fixed_rate=0.03, currency="USD", market_index="SOFR")
    terms.update(kw)
    return terms


def bond_terms(**kw):
    terms = dict(identifier="B", notional=100.0, rate=0.04, currency="EUR")
    terms.update(kw)
    return terms


def stepped_terms(**kw):
    terms = dict(identifier="SCB", notional=100.0, currency="EUR", coupons=[M.FixedRateCoupon(0.04)],
                 notional_percentages=[1.0])
    terms.update(kw)
    return terms


def loan_terms(**kw):
    terms = dict(identifier="L", notional=1e6, coupons=[M.FixedRateCoupon(0.05)], currency="EUR")
    terms.update(kw)
    return terms


# ---- module ---------------------------------------------------------------------------------------------

def test_named_makers_are_installed_in_order_with_their_doc():
    installed = [name for name, value in vars(M).items()
                 if isinstance(value, type) and issubclass(value, M.MakeInstrument) and value is not M.MakeInstrument]
    assert len(MAKERS) == 24 and installed == [name for name, _ in MAKERS]
    for name, product in MAKERS:
        cls = getattr(M, name)
        assert cls.__module__ == "marivel" and cls.__bases__ == (M.MakeInstrument,)
        assert cls.__doc__ == (f"Reusable maker for {product}; check is_resolved(), then call build() or "
                               "build_using(context).")
    assert "MakeInstrument" in M.__all__ and "MakeSwap" not in M.__all__
    with pytest.raises(TypeError):
        M.MakeSwap("positional")


def test_template_functions_live_in_the_module_namespace():
    made = M._instrument_maker("MakeThing", M.Swap, M.MakeInstrument)
    assert made.__name__ == "MakeThing" and made._marivel_constructor is True
    assert made(start_tenor="1D").to_dict() == {"start_tenor": "1D"}
    with pytest.raises(KeyError):
        M._initialize_makers({"MakeInstrument": M.MakeInstrument})


# ---- construction -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("maker, kwargs, error, text", [
    ("MakeSwap", dict(start_date="2024-07-05", start_tenor="2D"), M.MarivelValueError,
     "supply start_date or start_tenor, not both"),
    ("MakeSwap", dict(tenor="5Y", maturity_tenor=None), M.MarivelValueError,
     "supply tenor or maturity_tenor, not both"),
    ("MakeSwap", dict(context=None), M.MarivelValueError,
     "Supply the context to build_using, not as a maker parameter"),
    ("MakeSteppedCouponBond", dict(call_schedule=[], call_schedule_tenors=None), M.MarivelValueError,
     "supply call_schedule or call_schedule_tenors, not both"),
    ("MakeLoan", dict(prepayment="None", prepayment_tenors=[]), M.MarivelValueError,
     "supply prepayment or prepayment_tenors, not both"),
    ("MakeScriptedProduct", dict(events=[], event_tenors=[]), M.MarivelValueError,
     "supply events or event_tenors, not both"),
    ("MakeTrade", dict(trade_date="2024-07-03", trade_tenor="0D"), M.MarivelValueError,
     "supply trade_date or trade_tenor, not both"),
    ("MakeSwap", dict(start_date=M.Date(-262143, 1, 1)), M.MarivelValueError, "start_date must not be empty"),
    ("MakeSwap", dict(start_tenor="2X"), M.MarivelError, "2X"),
    ("MakeSwap", dict(maturity_date="2024-13-01"), M.MarivelError, "Date parsing error"),
])
def test_constructor_refusals(maker, kwargs, error, text):
    with pytest.raises(error) as info:
        getattr(M, maker)(**kwargs)
    assert text in str(info.value)


def test_constructor_accepts_none_as_absent_and_keeps_values_as_given():
    m = M.MakeSwap(start_date=None, start_tenor="2D", maturity_tenor=M.Period.parse("5Y"))
    assert m.to_dict() == {"start_date": None, "start_tenor": "2D", "tenor": M.Period.parse("5Y")}
    assert m.keys() == ["start_date", "start_tenor", "tenor"], "the moved tenor goes to the end"
    assert list(M.MakeSwap(maturity_tenor="5Y", start_tenor="2D").to_dict()) == ["start_tenor", "tenor"]
    # an explicit list of None beside its tenor list is no conflict
    M.MakeSteppedCouponBond(call_schedule=None, call_schedule_tenors=[("1Y", 100.0)])


def test_native_constructor_argument_types():
    with pytest.raises(M.MarivelTypeError, match="product_type"):
        M.MakeInstrument("Swap", {})
    with pytest.raises(M.MarivelTypeError, match="parameters"):
        M.MakeInstrument(M.Swap, [("start_tenor", "1D")])


def test_parameters_are_copied_deeply_but_leaves_are_shared():
    coupon = M.FixedRateCoupon(0.05)
    start = M.Date(2025, 1, 31)

    class Params(dict):
        pass

    source = Params(start_date=start, coupons=[coupon], nested={"list": [1, (2, [3])]})
    m = M.MakeLoan(**source)
    source["coupons"].append("changed")
    out = m.to_dict()
    assert type(out) is dict and out["coupons"] == [coupon] and out["coupons"][0] is coupon
    assert out["start_date"] is start
    out["nested"]["list"][1][1].append(4)
    assert m.to_dict()["nested"] == {"list": [1, (2, [3])]}
    assert m.keys() == ["start_date", "coupons", "nested"]
    raw = M.MakeInstrument(M.Swap, Params(a=[1]))
    assert type(raw).__name__ == "MakeInstrument" and raw.to_dict() == {"a": [1]}


def test_self_holding_or_deep_parameters_are_refused_without_a_crash():
    code = textwrap.dedent("""
        import marivel as M
        cyclic = {}
        cyclic["again"] = cyclic
        deep = []
        for _ in range(200000):
            deep = [deep]
        for value in (cyclic, deep):
            try:
                M.MakeSwap(terms=value)
            except M.MarivelError as e:
                if isinstance(e.__cause__, RecursionError):
                    print("refused")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.stdout == "refused\nrefused\n", out.stderr


def test_from_dict_rebuilds_an_equal_maker():
    m = M.MakeSwap(**swap_terms(start_tenor="2D", maturity_tenor="5Y"))
    again = M.MakeSwap.from_dict(m.to_dict())
    assert type(again) is M.MakeSwap and again.to_dict() == m.to_dict()


def test_makers_are_bound_to_their_thread():
    m = M.MakeSwap(start_tenor="2D")
    seen = []

    def use():
        try:
            m.to_dict()
        except Exception as e:  # noqa: BLE001
            seen.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(seen) == 1 and not isinstance(seen[0], M.MarivelError)
    assert "thread that created them" in str(seen[0])


# ---- resolution state and build -------------------------------------------------------------------------

def test_build_with_tenors_names_every_unresolved_input():
    m = M.MakeSwap(**swap_terms(start_tenor="2D", tenor="5Y"))
    assert m.is_resolved() is False
    with pytest.raises(M.UnresolvedProductErr) as info:
        m.build()
    assert info.value.code == "unresolved_product"
    assert ("Swap requires an explicit start_date instead of start_tenor and an explicit maturity_date instead of "
            "tenor" + UNRESOLVED_TAIL) in str(info.value)


@pytest.mark.parametrize("maker, kwargs, resolved", [
    ("MakeSteppedCouponBond", dict(call_schedule_tenors=[]), True),
    ("MakeSteppedCouponBond", dict(call_schedule_tenors=[("2Y", 100.0)]), False),
    ("MakeSteppedCouponBond", dict(call_schedule_tenors=iter([])), False),  # no length: counted
    ("MakeLoan", dict(prepayment_tenors=[("1Y", 0.05)]), False),
    ("MakeScriptedProduct", dict(event_tenors=[("1Y", "pays(1);")]), False),
    ("MakeLoan", dict(coupons=[M.FloatingRateCoupon("ESTR", 0.01)]), False),
    ("MakeLoan", dict(coupons=[M.FloatingRateCoupon("ESTR", 0.01)], repayment="Bullet"), True),
    ("MakeLoan", dict(coupons=[M.FloatingRateCoupon("ESTR", 0.01)], repayment=M.LoanRepaymentStructure.bullet()),
     True),
    ("MakeLoan", dict(coupons=[M.FloatingRateCoupon("ESTR", 0.01)], amortization_rate=0.03), True),
    ("MakeLoan", dict(coupons=[M.FloatingRateCoupon("ESTR", 0.01, fixing=0.02)]), True),
    ("MakeLoan", dict(coupons=[{"Floating": {"index": "ESTR", "spread": 0.0, "cap": 0.05}}]), False),
    ("MakeLoan", dict(coupons=[M.FixedRateCoupon(0.05), M.FloatingRateCoupon("ESTR", 0.01)]), True),
    ("MakeLoan", dict(coupons=[]), True),
])
def test_is_resolved_table(maker, kwargs, resolved):
    assert getattr(M, maker)(**kwargs).is_resolved() is resolved


def test_loan_initial_observation_text_and_read_failures():
    m = M.MakeLoan(**loan_terms(coupons=[M.FloatingRateCoupon("ESTR", 0.01)], start_tenor="2D",
                                maturity_date="2030-01-31"))
    with pytest.raises(M.UnresolvedProductErr) as info:
        m.build()
    assert ("Loan requires an explicit start_date instead of start_tenor and an initial floating coupon observation "
            "(or an explicit amortization_rate or first coupon fixing)" + UNRESOLVED_TAIL) in str(info.value)
    bad = M.MakeLoan(coupons=[M.FixedRateCoupon(0.05), 5])
    with pytest.raises(M.MarivelTypeError) as info:
        bad.is_resolved()
    assert "coupons[1]" in str(info.value)
    with pytest.raises(M.MarivelError):
        M.MakeLoan(coupons=[M.FloatingRateCoupon("ESTR", 0.0)], repayment="Sideways").is_resolved()


def test_build_from_explicit_inputs_refuses_what_only_build_using_reads():
    # calendar, convention, month-end rule and reference date only count tenors into dates: build() would drop them
    steering = dict(calendar="TARGET", business_day_convention="Following", end_of_month=True,
                    reference_date="2024-07-03")
    terms = swap_terms(start_date="2024-07-08", maturity_date="2029-07-09", start_tenor=None)
    with pytest.raises(M.MarivelTypeError) as info:
        M.MakeSwap(**terms, **steering).build()
    assert ("MakeSwap was given calendar='TARGET', business_day_convention='Following', end_of_month=True, "
            "reference_date='2024-07-03', which build() does not read") in str(info.value)
    s = M.MakeSwap(**terms, calendar=None).build()  # None stands for not given
    assert type(s) is M.Swap and s.to_dict()["start_date"] == "2024-07-08"
    # the bond takes calendar and convention itself, so they reach it; the reference date it does not take
    bond = bond_terms(start_date="2024-01-15", maturity_date="2027-01-15", calendar="TARGET",
                      business_day_convention="Following")
    b = M.MakeFixedRateBond(**bond).build()
    assert b.to_dict()["calendar"] == "TARGET" and b.to_dict()["business_day_convention"] == "Following"
    with pytest.raises(M.MarivelTypeError, match=r"given reference_date='2024-01-01', which build\(\) does not read.*"
                                                  r"FixedRateBond takes no such input"):
        M.MakeFixedRateBond(**bond, reference_date="2024-01-01").build()
    # a product's own refusal passes unchanged
    with pytest.raises(M.MarivelError) as info:
        M.MakeSwap(**swap_terms(start_date="2024-07-08")).build()
    assert "maturity_date" in str(info.value)


def test_maker_of_a_subclass_uses_the_base_date_fields_and_builds_the_subclass():
    class MyBond(M.FixedRateBond):
        pass

    m = M.MakeInstrument(MyBond, bond_terms(start_date="2024-01-15", first_coupon_tenor="6M",
                                            maturity_date="2027-01-15"))
    with pytest.raises(M.UnresolvedProductErr, match="FixedRateBond requires an explicit first_coupon_date"):
        m.build()
    built = M.MakeInstrument(MyBond, bond_terms(start_date="2024-01-15", maturity_date="2027-01-15")).build()
    assert type(built) is MyBond
    # a class outside the native names keeps the start/maturity fields under its own name
    Thing = type("Thing", (), {"__init__": lambda self, **kw: setattr(self, "kw", kw)})
    with pytest.raises(M.UnresolvedProductErr, match="Thing requires an explicit start_date"):
        M.MakeInstrument(Thing, {"start_tenor": "1M"}).build()
    with pytest.raises(M.MarivelTypeError, match="given calendar='TARGET', which build.. does not read"):
        M.MakeInstrument(Thing, {"start_date": "2024-01-01", "calendar": "TARGET"}).build()
    assert M.MakeInstrument(Thing, {"start_date": "2024-01-01"}).build().kw == {"start_date": "2024-01-01"}


def test_scripted_product_build_refuses_every_context_only_key():
    events = [{"date": "2025-06-30", "code": "pays(1.0);"}]
    m = M.MakeScriptedProduct(name="note", events=events, currency="USD", calendar="TARGET",
                              business_day_convention="Following", end_of_month=False, reference_date="2024-07-03")
    with pytest.raises(M.MarivelTypeError) as info:
        m.build()
    assert ("given calendar='TARGET', business_day_convention='Following', end_of_month=False, "
            "reference_date='2024-07-03', which build() does not read") in str(info.value)
    assert "ScriptedProduct takes none of them; leave them out for build()" in str(info.value)
    p = M.MakeScriptedProduct(name="note", events=events, currency="USD").build()
    assert type(p) is M.ScriptedProduct and p.to_dict()["events"] == events


# ---- Trade -------------------------------------------------------------------------------------------------

def test_trade_refuses_an_unbuilt_maker():
    m = M.MakeSwap(**swap_terms(start_tenor="2D", tenor="5Y"))
    with pytest.raises(M.UnresolvedProductErr) as info:
        M.Trade(m, trade_date="2024-07-03")
    assert ("Build the instrument first with instrument_maker.build() or instrument_maker.build_using(context), "
            "then pass the concrete instrument to Trade") in str(info.value)
    with pytest.raises(M.UnresolvedProductErr, match="Trade requires an execution date"):
        M.Trade(m)
    with pytest.raises(M.UnresolvedProductErr, match="Build the instrument first"):
        M.Trade(M.MakeInstrument(M.Swap, {}), trade_date="2024-07-03")


# ---- build_using -----------------------------------------------------------------------------------------

def test_swap_tenors_resolve_on_the_index_calendar(ctx):
    # Wednesday 2024-07-03: two business days skip the US holiday and the weekend
    m = M.MakeSwap(**swap_terms(start_tenor="2D", tenor="5Y"))
    s = m.build_using(ctx)
    d = s.to_dict()
    assert (d["start_date"], d["maturity_date"]) == ("2024-07-08", "2029-07-09")
    assert not {"start_tenor", "tenor"} & set(d)
    assert m.to_dict() == swap_terms(start_tenor="2D", tenor="5Y"), "the maker itself does not change"


def test_swap_calendar_needs_the_index_or_an_explicit_calendar(ctx):
    terms = swap_terms(start_tenor="2D", tenor="5Y")
    del terms["market_index"]
    with pytest.raises(M.MarivelValueError, match="market_index is required"):
        M.MakeSwap(**terms).build_using(ctx)
    with pytest.raises(M.MarivelError, match="Index is not rate index"):
        M.MakeSwap(**swap_terms(start_tenor="2D", tenor="5Y", market_index="VIX")).build_using(ctx)
    # on an explicit calendar the index is not consulted and the product's own check reports it missing
    with pytest.raises(M.MarivelError) as info:
        M.MakeSwap(**terms, calendar="TARGET").build_using(ctx)
    assert "market_index" in str(info.value) and "required" not in str(info.value)
    s = M.MakeSwap(**swap_terms(start_tenor="2D", tenor="5Y", calendar="TARGET")).build_using(ctx)
    assert s.to_dict()["start_date"] == "2024-07-05"  # 4 July is a TARGET business day


@pytest.mark.parametrize("extra, start, maturity", [
    # three TARGET business days reach Monday 2024-07-08; five years on is a Sunday, rolled or not
    (dict(calendar="TARGET", start_tenor="3D"), "2024-07-08", "2029-07-09"),
    (dict(calendar="TARGET", start_tenor="3D", business_day_convention="Unadjusted"), "2024-07-08", "2029-07-08"),
    (dict(reference_date="2024-01-31", calendar="TARGET", start_tenor="0D", tenor="1M", end_of_month=True),
     "2024-01-31", "2024-02-29"),
    (dict(start_tenor=None, start_date="2024-07-10"), "2024-07-10", "2029-07-10"),
    (dict(tenor=None, maturity_date="2030-01-01"), "2024-07-08", "2030-01-01"),  # explicit date unchanged
])
def test_swap_resolution_steers(ctx, extra, start, maturity):
    terms = swap_terms(start_tenor="2D", tenor="5Y")
    terms.update(extra)
    d = M.MakeSwap(**terms).build_using(ctx).to_dict()
    assert (d["start_date"], d["maturity_date"]) == (start, maturity)


def test_build_using_context_checks():
    m = M.MakeSwap(**swap_terms(start_tenor="2D", tenor="5Y"))
    c = bare_context()
    with pytest.raises(M.MarivelStateError, match=re.escape(NOT_INITIALIZED)):
        m.build_using(c)
    with pytest.raises(M.MarivelTypeError, match="context"):
        m.build_using("context")
    with c:
        assert m.build_using(c).to_dict()["start_date"] == "2024-07-08"
    c.initialize()
    assert m.build_using(c).to_dict()["start_date"] == "2024-07-08"


@pytest.mark.parametrize("extra, error, code, text", [
    (dict(tenor=None), M.MarivelValueError, "missing_value", "Value not set error: maturity_date"),
    (dict(end_of_month=1), M.MarivelTypeError, "invalid_type", "argument 'end_of_month': expected bool, got int"),
    (dict(calendar="Atlantis"), M.MarivelValueError, "invalid_value", "Invalid calendar: Atlantis"),
    (dict(business_day_convention="Sideways"), M.MarivelError, None, "Sideways"),
])
def test_missing_required_date_and_conversion_failures(ctx, extra, error, code, text):
    terms = swap_terms(start_tenor="2D", tenor="5Y")
    terms.update(extra)
    with pytest.raises(error) as info:
        M.MakeSwap(**terms).build_using(ctx)
    assert text in str(info.value) and (code is None or info.value.code == code)


def test_fixed_rate_bond_first_coupon_from_the_start(ctx):
    m = M.MakeFixedRateBond(**bond_terms(start_tenor="0D", tenor="3Y", first_coupon_tenor="3M",
                                         calendar="TARGET", payment_frequency="Annual"))
    d = m.build_using(ctx).to_dict()
    # no business-day shift: the default convention of a bond maker is Unadjusted
    assert (d["start_date"], d["maturity_date"], d["first_coupon_date"]) == ("2024-07-03", "2027-07-03",
                                                                              "2024-10-03")


def test_stepped_bond_call_tenors_count_from_the_start(ctx):
    m = M.MakeSteppedCouponBond(**stepped_terms(start_tenor="1M", tenor="5Y",
                                                call_schedule_tenors=[("2Y", 101.0), ["3Y", "4Y", 100.0]],
                                                next_to_last_coupon_tenor="-6M"))
    b = m.build_using(ctx)
    calls = b.call_schedule
    assert [c.to_dict() for c in calls] == [
        {"start_date": "2026-08-03", "end_date": None, "strike": 101.0},
        {"start_date": "2027-08-03", "end_date": "2028-08-03", "strike": 100.0}]
    assert all(type(c) is M.CallScheduleEntry for c in calls)
    d = b.to_dict()
    assert (d["start_date"], d["maturity_date"], d["next_to_last_coupon_date"]) == (
        "2024-08-03", "2029-08-03", "2029-02-03")


@pytest.mark.parametrize("entries, error, text", [
    ([("2Y",)], M.MarivelValueError, "call entries require (tenor, strike) or (start_tenor, end_tenor, strike)"),
    (["2Y1"], M.MarivelValueError, "call entries require"),
    ([5], M.MarivelValueError, "call entries require"),
    ([("1Y", "2Y", "3Y", 100.0)], M.MarivelValueError, "call entries require"),
    ([("2Y", 0.0)], M.MarivelValueError, "got 0"),
    ([("3Y", "2Y", 100.0)], M.MarivelValueError, None),
    (None, M.MarivelTypeError, None),
])
def test_call_tenor_refusals(ctx, entries, error, text):
    m = M.MakeSteppedCouponBond(**stepped_terms(start_tenor="0D", tenor="5Y", call_schedule_tenors=entries))
    with pytest.raises(error) as info:
        m.build_using(ctx)
    if text:
        assert text in str(info.value)


def test_loan_prepayment_tenors_and_context():
    c = mk.context()
    m = M.MakeLoan(**loan_terms(coupons=[M.FloatingRateCoupon("ESTR", 0.01)], start_tenor="2D", tenor="3Y",
                                prepayment_tenors=[("1Y", 0.05), ("2Y", 0.07)]))
    with c:
        loan = m.build_using(c)
    d = loan.to_dict()
    # reference 2025-01-29, unadjusted on the null calendar
    assert (d["start_date"], d["maturity_date"]) == ("2025-01-31", "2028-01-31")
    assert d["prepayment"] == {"CprCurve": [["2026-01-31", 0.05], ["2027-01-31", 0.07]]}
    assert 0.0 < d["amortization_rate"] < 0.1, "the initial observation came from the context"
    assert "context" not in d


def test_list_tenors_without_a_start_date_have_no_anchor(ctx):
    swap = M.MakeSwap(**swap_terms(start_date="2024-07-08", maturity_date="2029-07-09")).build()
    for key in ("call_schedule_tenors", "prepayment_tenors"):
        m = M.MakeTrade(instrument=swap, trade_tenor="0D", **{key: []})
        with pytest.raises(M.MarivelValueError, match="missing date anchor start_date"):
            m.build_using(ctx)


def test_scripted_events_count_from_the_reference_and_drop_context_keys(ctx):
    m = M.MakeScriptedProduct(name="note", currency="USD", calendar="TARGET", business_day_convention="Following",
                              end_of_month=False, reference_date="2024-06-01",
                              event_tenors=[("1M", "x = 1;"), ("3M", "pays(x);")])
    p = m.build_using(ctx)
    # 2024-07-01 is a Monday, 2024-09-01 a Sunday (rolled to Monday)
    assert p.to_dict()["events"] == [{"date": "2024-07-01", "code": "x = 1;"},
                                      {"date": "2024-09-02", "code": "pays(x);"}]
    with pytest.raises(M.MarivelTypeError):
        M.MakeScriptedProduct(name="n", currency="USD", event_tenors=[("1M", 5)]).build_using(ctx)
    with pytest.raises(M.MarivelTypeError):
        M.MakeScriptedProduct(name="n", currency="USD", event_tenors=["1M"]).build_using(ctx)


def test_trade_tenor_resolves_from_the_reference(ctx):
    swap = M.MakeSwap(**swap_terms(start_tenor="2D", tenor="5Y")).build_using(ctx)
    t = M.MakeTrade(instrument=swap, trade_tenor="1D", notional=5.0, calendar="TARGET").build_using(ctx)
    assert type(t) is M.Trade and t.trade_date == M.Date(2024, 7, 4) and t.notional == 5.0
    assert t.instrument is swap


# Every installed maker resolved against one context (reference Wednesday 2024-07-03): its parameters with
# tenors, and the date texts the product must hold.
def _swap():
    return M.Swap("S", "2024-07-08", "2029-07-09", 1e6, 0.03, "USD", "SOFR")


_NULL_CALENDAR_DATES = {"start_date": "2024-08-03", "maturity_date": "2026-08-03"}


def _xccy(**kw):
    return dict(identifier="X", domestic_notional=1e6, foreign_notional=1.1e6, domestic_currency="EUR",
                foreign_currency="USD", domestic_market_index="ESTR", foreign_market_index="SOFR", **kw)


def _fx_option(**kw):
    return dict(identifier="OPT", strike=1.1, option_type="Call", base_currency="EUR", quote_currency="USD", **kw)


def _equity_option(**kw):
    return dict(identifier="EQO", market_index={"Equity": "ACME"}, strike=100.0, option_type="Put", **kw)


def _swaption(**kw):
    return dict(identifier="SWPN", strike=0.03, notional=1e6, currency="USD", market_index="SOFR", **kw)


EVERY_MAKER = {
    "MakeSwap": (lambda: swap_terms(start_tenor="2D", tenor="5Y"),
                 {"start_date": "2024-07-08", "maturity_date": "2029-07-09"}),
    "MakeFloatFloatCrossCurrencySwap": (lambda: _xccy(start_tenor="1M", tenor="2Y"), _NULL_CALENDAR_DATES),
    "MakeCrossCurrencySwap": (lambda: _xccy(start_tenor="1M", tenor="2Y"), _NULL_CALENDAR_DATES),
    "MakeBasisSwap": (lambda: dict(identifier="BS", notional=1e6, currency="EUR", pay_market_index="ESTR",
                                   receive_market_index="EURIBOR6m", start_tenor="1M", tenor="2Y"),
                      _NULL_CALENDAR_DATES),
    "MakeFixFloatCrossCurrencySwap": (lambda: dict(identifier="FX", domestic_notional=1e6, foreign_notional=1.1e6,
                                                   fixed_rate=0.03, domestic_currency="EUR", foreign_currency="USD",
                                                   floating_index="SOFR", start_tenor="1M", tenor="2Y"),
                                      _NULL_CALENDAR_DATES),
    "MakeFloatingRateNote": (lambda: dict(identifier="FRN", notional=100.0, spread=0.001, currency="EUR",
                                          forward_index="EURIBOR6m", start_tenor="1M", tenor="2Y"),
                             _NULL_CALENDAR_DATES),
    "MakeFixedRateDeposit": (lambda: dict(identifier="D", notional=1e6, rate=0.03, currency="EUR",
                                          start_tenor="1M", tenor="2Y"), _NULL_CALENDAR_DATES),
    # ModifiedFollowing on the TARGET calendar: 2024-11-03 and 2026-11-04 are Sundays
    "MakeCapFloor": (lambda: dict(identifier="CF", strike=0.03, notional=1e6, currency="EUR",
                                  market_index="EURIBOR6m", cap_floor_type="Cap", calendar="TARGET",
                                  start_tenor="4M", tenor="2Y"),
                     {"start_date": "2024-11-04", "maturity_date": "2026-11-04"}),
    "MakeCapletFloorlet": (lambda: dict(identifier="CL", strike=0.03, currency="EUR", market_index="EURIBOR6m",
                                        payoff_type="Caplet", start_tenor="3M", tenor="6M"),
                           {"fixing_date": "2024-10-03", "start_accrual_date": "2024-10-03",
                            "end_accrual_date": "2025-04-03", "payment_date": "2025-04-03"}),
    "MakeRateFutures": (lambda: dict(identifier="RF", futures_price=96.5, market_index="SOFR", start_tenor="3M",
                                     tenor="3M"), {"start_date": "2024-10-03", "end_date": "2025-01-03"}),
    "MakeFxForward": (lambda: dict(identifier="FWD", base_currency="EUR", quote_currency="USD", forward_price=1.1,
                                   delivery_tenor="1M", fixing_tenor="1W"),
                      {"delivery_date": "2024-08-03", "fixing_date": "2024-07-10"}),
    "MakeFxEuropeanOption": (lambda: _fx_option(expiry_tenor="6M"), {"expiry_date": "2025-01-03"}),
    "MakeFxOption": (lambda: _fx_option(expiry_tenor="6M"), {"expiry_date": "2025-01-03"}),
    "MakeEquityEuropeanOption": (lambda: _equity_option(expiry_tenor="1Y"), {"expiry_date": "2025-07-03"}),
    "MakeEquityOption": (lambda: _equity_option(expiry_tenor="1Y"), {"expiry_date": "2025-07-03"}),
    "MakeCreditDefaultSwap": (lambda: dict(identifier="CDS", spread=0.01, currency="USD",
                                           credit_index={"Credit": "ACME"}, discount_index="SOFR",
                                           start_tenor="1M", tenor="2Y"), _NULL_CALENDAR_DATES),
    "MakeSwaption": (lambda: _swaption(expiry_tenor="1Y", tenor="4Y"),
                     {"expiry_date": "2025-07-03", "maturity_date": "2029-07-03"}),
    # SOFR's calendar, ModifiedFollowing, the tenor from the expiry: 2024-08-03 is a Saturday, 2029-08-05 a Sunday
    "MakeEuropeanSwaption": (lambda: _swaption(expiry_tenor="1M", tenor="5Y"),
                             {"expiry_date": "2024-08-05", "maturity_date": "2029-08-06"}),
    "MakeEquityForward": (lambda: dict(identifier="EQF", market_index={"Equity": "ACME"}, strike=100.0,
                                       currency="USD", delivery_tenor="3M"), {"delivery_date": "2024-10-03"}),
    "MakeFixedRateBond": (lambda: bond_terms(start_tenor="1M", maturity_tenor="2Y"),
                          {"start_date": "2024-08-03", "maturity_date": "2026-08-03"}),
    "MakeSteppedCouponBond": (lambda: stepped_terms(start_tenor="1M", tenor="2Y"),
                              {"start_date": "2024-08-03", "maturity_date": "2026-08-03"}),
    "MakeLoan": (lambda: loan_terms(start_tenor="1M", tenor="2Y"),
                 {"start_date": "2024-08-03", "maturity_date": "2026-08-03"}),
    "MakeScriptedProduct": (lambda: dict(name="n", currency="USD", event_tenors=[("1Y", "pays(1);")]),
                            {"events": [{"date": "2025-07-03", "code": "pays(1);"}]}),
    "MakeTrade": (lambda: dict(instrument=_swap(), trade_tenor="1D"), {"trade_date": "2024-07-04"}),
}


def _resolved_fields(product, keys):
    if isinstance(product, M.Trade):
        return {k: str(getattr(product, k)) for k in keys}
    d = product.to_dict()
    return {k: d[k] for k in keys}


def test_every_installed_maker_has_a_build_using_case():
    assert sorted(EVERY_MAKER) == sorted(name for name, _ in MAKERS)


@pytest.mark.parametrize("maker, product", MAKERS)
def test_build_using_of_every_maker(ctx, maker, product):
    parameters, expected = EVERY_MAKER[maker]
    m = getattr(M, maker)(**parameters())
    assert m.is_resolved() is False
    built = m.build_using(ctx)
    assert type(built) is getattr(M, product)
    assert _resolved_fields(built, expected) == expected
    # resolved dates make an equivalent maker that builds without a context
    explicit = parameters()
    taken = inspect.signature(getattr(M, product)).parameters
    for key in list(explicit):
        # tenors, and what steers their resolution unless the product takes it itself
        if key.endswith("tenor") or key.endswith("_tenors") or (key in STEERING and key not in taken):
            del explicit[key]
    explicit.update(expected)
    again = getattr(M, maker)(**explicit)
    assert again.is_resolved() is True
    assert _resolved_fields(again.build(), expected) == expected


# ---- date fields by product name ----------------------------------------------------------------------------
# A Python class whose name is a native product name takes that product's date fields; a recording class shows
# exactly what the maker hands to the constructor.
def recording(name, signature="**kw"):
    namespace = {}
    exec(f"def __init__(self, {signature}):\n    self.kw = dict(locals())\n    del self.kw['self']\n"
         "    self.kw.update(self.kw.pop('kw', {}))", namespace)
    return type(name, (), {"__init__": namespace["__init__"]})


@pytest.mark.parametrize("name, parameters, expected", [
    # delivery on the null calendar, unadjusted: one month from 31 January is 29 February
    ("FxForward", dict(delivery_tenor="1M", reference_date="2024-01-31"), {"delivery_date": "2024-02-29"}),
    ("FxForward", dict(delivery_tenor="1M", fixing_tenor="1W"),
     {"delivery_date": "2024-08-03", "fixing_date": "2024-07-10"}),
    ("EquityForward", dict(delivery_tenor="3M"), {"delivery_date": "2024-10-03"}),
    ("FxOption", dict(expiry_tenor="6M"), {"expiry_date": "2025-01-03"}),
    ("EquityOption", dict(expiry_date="2025-01-02"), {"expiry_date": "2025-01-02"}),
    # the swap's tenor counts from the expiry, on the index calendar with ModifiedFollowing
    ("EuropeanSwaption", dict(expiry_tenor="1Y", tenor="5Y", market_index="SOFR"),
     {"expiry_date": "2025-07-03", "maturity_date": "2030-07-03", "market_index": "SOFR"}),
    ("RateFutures", dict(start_tenor="3M", tenor="3M"), {"start_date": "2024-10-03", "end_date": "2025-01-03"}),
    # ModifiedFollowing by default for a cap, Unadjusted for a CDS: 2024-11-03 and 2029-11-04 are Sundays
    ("CapFloor", dict(start_tenor="4M", tenor="5Y", calendar="TARGET"),
     {"start_date": "2024-11-04", "maturity_date": "2029-11-05"}),
    ("CreditDefaultSwap", dict(start_tenor="4M", tenor="5Y", calendar="TARGET"),
     {"start_date": "2024-11-03", "maturity_date": "2029-11-03"}),
    ("CapletFloorlet", dict(start_tenor="3M", tenor="3M"),
     {"start_accrual_date": "2024-10-03", "end_accrual_date": "2025-01-03", "fixing_date": "2024-10-03",
      "payment_date": "2025-01-03"}),
    ("CapletFloorlet", dict(start_tenor="3M", tenor="3M", fixing_tenor="-2D", payment_tenor="2D"),
     {"start_accrual_date": "2024-10-03", "end_accrual_date": "2025-01-03", "fixing_date": "2024-10-01",
      "payment_date": "2025-01-05"}),
])
def test_date_fields_by_product_name(ctx, name, parameters, expected):
    made = M.MakeInstrument(recording(name), parameters).build_using(ctx)
    assert made.kw == expected


def test_optional_dates_stay_unset_and_caplet_dates_default_in_build():
    fx = M.MakeInstrument(recording("FxForward"), {"delivery_date": "2024-02-29", "fixing_date": None}).build()
    assert fx.kw == {"delivery_date": "2024-02-29", "fixing_date": None}
    caplet = M.MakeInstrument(recording("CapletFloorlet"), {"start_accrual_date": "2024-10-03",
                                                           "end_accrual_date": "2025-01-03"}).build()
    assert caplet.kw == {"start_accrual_date": "2024-10-03", "end_accrual_date": "2025-01-03",
                         "fixing_date": "2024-10-03", "payment_date": "2025-01-03"}
    with pytest.raises(M.MarivelValueError, match="Value not set error: end_accrual_date"):
        M.MakeInstrument(recording("CapletFloorlet"), {"start_accrual_date": "2024-10-03"}).build()


def test_context_only_keys_reach_a_product_that_takes_them(ctx):
    cls = recording("Swap", "start_date, maturity_date, market_index, calendar=None")
    m = M.MakeInstrument(cls, dict(start_tenor="2D", tenor="5Y", market_index="SOFR", calendar="TARGET",
                                   business_day_convention="Following", end_of_month=False,
                                   reference_date="2024-07-03"))
    assert m.build_using(ctx).kw == {"start_date": "2024-07-05", "maturity_date": "2029-07-05",
                                     "market_index": "SOFR", "calendar": "TARGET"}


def test_swaption_needs_its_index_for_the_calendar(ctx):
    with pytest.raises(M.MarivelValueError, match="market_index is required"):
        M.MakeInstrument(recording("EuropeanSwaption"), {"expiry_tenor": "1Y", "tenor": "5Y"}).build_using(ctx)
    # other products resolve on the null calendar without one: every day is a business day
    assert M.MakeInstrument(recording("CapFloor"), {"start_tenor": "2D", "tenor": "1Y"}).build_using(ctx).kw == {
        "start_date": "2024-07-05", "maturity_date": "2025-07-05"}


def test_caplet_dates_default_to_its_accrual_period():
    caplet = M.MakeCapletFloorlet(identifier="CL", strike=0.03, currency="EUR", market_index="EURIBOR6m",
                                  payoff_type="Caplet", start_accrual_date="2024-10-03",
                                  end_accrual_date="2025-04-03").build()
    d = caplet.to_dict()
    assert type(caplet) is M.CapletFloorlet
    assert (d["fixing_date"], d["payment_date"]) == ("2024-10-03", "2025-04-03")


def test_fx_delivery_of_one_month_from_the_end_of_january():
    c = bare_context("2024-01-31")
    m = M.MakeFxForward(identifier="FWD", base_currency="EUR", quote_currency="USD", forward_price=1.1,
                        delivery_tenor="1M")
    with c:
        fwd = m.build_using(c)
    d = fwd.to_dict()
    assert type(fwd) is M.FxForward
    assert (d["delivery_date"], d["fixing_date"]) == ("2024-02-29", None)
