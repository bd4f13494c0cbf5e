"""SteppedCouponBond and CallScheduleEntry: construction, dict forms and valuation under the callable pricers."""
import pytest

import marivel as M
import readme_market as mk

HW = {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}
E = M.CallScheduleEntry


def bond(coupons=None, percentages=(1.0,), calls=None, **kw):
    coupons = [M.FixedRateCoupon(0.03)] if coupons is None else coupons
    return M.SteppedCouponBond("SCB", "2025-01-31", "2030-01-31", 1_000_000.0, "EUR", coupons, list(percentages),
                               calls, **kw)


def configured(pricer):
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "SteppedCouponBond", "pricer": pricer,
                                           "models": [{"market_index": "ESTR", "model": HW}]})
    return mk.context(pricer_configurations=[cfg])


# ---- CallScheduleEntry ----------------------------------------------------------------------------------

def test_dated_call_and_window():
    e = E("2027-06-15")
    assert e.strike == 100.0 and str(e.date) == str(e.start_date) == str(e.end_date) == "2027-06-15"
    assert e.to_dict() == {"start_date": "2027-06-15", "end_date": None, "strike": 100.0}
    assert list(e.to_dict()) == ["start_date", "end_date", "strike"]
    assert [e.contains(d) for d in ("2027-06-14", "2027-06-15", "2027-06-16")] == [False, True, False]
    w = E.window("2027-01-01", "2027-12-31", 101.0)
    assert [w.contains(d) for d in ("2026-12-31", "2027-01-01", "2027-12-31", "2028-01-01")] == [
        False, True, True, False]
    assert repr(w) == "CallScheduleEntry(start_date='2027-01-01', end_date='2027-12-31', strike=101.0)"
    assert E(start_date="2027-01-01", end_date="2027-01-01").contains("2027-01-01")


@pytest.mark.parametrize("make, text", [
    (lambda: E("2027-01-01", strike=0.0), "Bond call strike must be finite and positive, got 0"),
    (lambda: E("2027-01-01", strike=float("nan")), "Bond call strike must be finite and positive, got NaN"),
    (lambda: E("2027-01-02", end_date="2027-01-01"), "Bond call window end date must not precede its start date"),
    (lambda: E(), "date or start_date is required"),
    (lambda: E("2027-01-01", start_date="2027-01-01"), "specify date or start_date, not both"),
    (lambda: E.from_dict({"date": "2027-01-01", "strike": -1.0}), "got -1"),
])
def test_entry_checks(make, text):
    with pytest.raises(M.MarivelValueError) as info:
        make()
    assert text in str(info.value)


@pytest.mark.parametrize("value, text", [
    ({"date": "2027-01-01"}, "missing field `strike`"),
    ({"date": "2027-01-01", "start_date": "2027-01-01", "strike": 100}, "duplicate field `start_date`"),
    ({"date": "2027-01-01", "strike": 100, "when": 1}, "unknown field `when`"),
])
def test_entry_dict_reader(value, text):
    with pytest.raises(M.MarivelError) as info:
        E.from_dict(value)
    assert info.value.code == "deserialization" and "invalid call schedule entry" in str(info.value)
    assert text in str(info.value)


def test_entry_from_dict_through_a_subclass_gives_the_base_class():
    class Sub(E):
        pass
    got = Sub.from_dict({"date": "2027-01-01", "strike": 99})
    assert type(got) is E and got.strike == 99.0
    with pytest.raises(M.MarivelTypeError):
        E("2027-01-01", strike=None)
    with pytest.raises(M.MarivelError):
        E.window("2027-01-01", None, 100.0)


# ---- the bond ---------------------------------------------------------------------------------------------

def test_defaults_and_dict_form():
    b = bond()
    assert b.call_schedule == [] and b.units == 100.0
    assert b.payment_frequency == M.Frequency.Semiannual and b.coupon_day_counter == M.DayCounter.Actual365
    for name in ("calendar", "business_day_convention", "date_generation_rule", "end_of_month", "first_coupon_date",
                 "next_to_last_coupon_date", "termination_date_convention"):
        assert getattr(b, name) is None, name
    assert b.keys() == ["business_day_convention", "calendar", "call_schedule", "coupon_day_counter", "coupons",
                        "currency", "date_generation_rule", "end_of_month", "first_coupon_date", "identifier",
                        "maturity_date", "next_to_last_coupon_date", "notional", "notional_percentages",
                        "payment_frequency", "start_date", "termination_date_convention", "units"]


def test_round_trip_with_every_term():
    b = bond([M.FixedRateCoupon(0.03), {"Floating": {"index": "ESTR", "spread": 0.01, "cap": 0.05}}],
             [1.0, 0.8], [E("2027-01-31"), {"date": "2028-01-31", "strike": 100.5}, E.window("2028-06-01",
                                                                                            "2028-12-01", 101)],
             units=1000.0, payment_frequency="Annual", coupon_day_counter="Actual360", calendar="TARGET",
             business_day_convention="ModifiedFollowing", date_generation_rule="Backward", end_of_month=False,
             first_coupon_date="2026-01-31", next_to_last_coupon_date="2029-01-31",
             termination_date_convention="Unadjusted")
    d = b.to_dict()
    assert [c["start_date"] for c in d["call_schedule"]] == ["2027-01-31", "2028-01-31", "2028-06-01"]
    assert list(d["call_schedule"][0]) == ["end_date", "start_date", "strike"]
    assert list(d["coupons"][1]) == ["OptionEmbeddedCoupon"]
    assert d["calendar"] == "TARGET" and d["end_of_month"] is False
    again = M.SteppedCouponBond.from_dict(d)
    assert again.to_dict() == d
    # getters hand out new objects
    assert isinstance(b.coupons[1], M.OptionEmbeddedCoupon) and b.coupons[0] is not b.coupons[0]
    assert [e.strike for e in b.call_schedule] == [100.0, 100.5, 101.0]
    assert b.notional_percentages == [1.0, 0.8]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(coupons=[], percentages=[]), M.MarivelValueError, "coupons cannot be empty"),
    (dict(percentages=[]), M.MarivelValueError, "notional_percentages cannot be empty"),
    (dict(percentages="1.0"), M.MarivelTypeError, "notional_percentages"),
    (dict(calls="2027-01-01"), M.MarivelTypeError, "call_schedule"),
    (dict(calls=[{"date": "2027-01-01"}]), M.MarivelError, "missing field `strike`"),
    (dict(calls=[E("2027-01-01"), {"date": "2027-01-01", "strike": 0}]), M.MarivelValueError, "got 0"),
    (dict(units=None), M.MarivelTypeError, "units"),
    (dict(end_of_month=1), M.MarivelTypeError, "end_of_month"),
])
def test_construction_failures(kwargs, error, text):
    with pytest.raises(error) as info:
        bond(**kwargs)
    assert text in str(info.value)


def test_coupon_errors_are_placed_under_the_bond():
    with pytest.raises(M.MarivelError) as info:
        bond([M.FixedRateCoupon(0.03), 5])
    assert info.value.path == "coupons[1]" and "SteppedCouponBond" in info.value.operation


# ---- valuation --------------------------------------------------------------------------------------------

def callable_bond(percentages=(1.0,)):
    return bond(percentages=percentages, calls=[E.window("2027-01-31", "2029-01-31", 100.0)])


@pytest.mark.parametrize("pricer", [{"TreeBased": {}}, {"BackwardFourierEvolution": {}}])
def test_valuation_under_both_callable_pricers(pricer):
    ctx = configured(pricer)
    with ctx:
        price_anchor = M.Trade(callable_bond(), trade_date=mk.REFERENCE_DATE,
                               pricing_anchor=M.BondPricingAnchor.clean_price(99.0))
        r = ctx.evaluate(price_anchor, ["Value", "Sensitivities"])
        assert r.price == pytest.approx(990_000.0, rel=1e-9)
        assert r.raw_sensitivities
        oas = ctx.evaluate(M.Trade(callable_bond(), trade_date=mk.REFERENCE_DATE,
                                   pricing_anchor=M.BondPricingAnchor.OAS(0.004)))
        wider = ctx.evaluate(M.Trade(callable_bond(), trade_date=mk.REFERENCE_DATE,
                                     pricing_anchor=M.BondPricingAnchor.OAS(0.01)))
        assert 900_000 < wider.price < oas.price < 1_100_000
        # a Trade notional replaces the bond's
        double = ctx.evaluate(M.Trade(callable_bond(), trade_date=mk.REFERENCE_DATE, notional=2_000_000.0,
                                      pricing_anchor=M.BondPricingAnchor.OAS(0.004)))
        assert double.price == pytest.approx(2 * oas.price, rel=1e-9)


def test_valuation_failures():
    plain = mk.context()
    with plain:
        with pytest.raises(M.MarivelError) as info:
            plain.evaluate(M.Trade(callable_bond(), trade_date=mk.REFERENCE_DATE,
                                   pricing_anchor=M.BondPricingAnchor.OAS(0.004)))
        assert info.value.code == "not_found" and "SteppedCouponBond requires a pricer configuration" in str(
            info.value)
    ctx = configured({"TreeBased": {}})
    with ctx:
        # the builder's error comes before the missing anchor
        with pytest.raises(M.MarivelValueError, match="The first outstanding-notional percentage must be 1.0"):
            ctx.evaluate(M.Trade(callable_bond((0.9,)), trade_date=mk.REFERENCE_DATE))
        with pytest.raises(M.MarivelValueError, match="bond Trade requires pricing_anchor"):
            ctx.evaluate(M.Trade(callable_bond(), trade_date=mk.REFERENCE_DATE))
        with pytest.raises(M.MarivelValueError, match="non-increasing"):
            ctx.evaluate(M.Trade(callable_bond((1.0, 1.2)), trade_date=mk.REFERENCE_DATE,
                                 pricing_anchor=M.BondPricingAnchor.OAS(0.004)))


def test_fixed_coupons_accrue_on_the_bonds_day_counter():
    ctx = configured({"TreeBased": {}})
    own = M.FixedRateCoupon(M.InterestRate(0.03, "Actual360", "Continuous", "Quarterly"))

    def price(coupons, **kw):
        b = bond(coupons, calls=[E("2028-01-31")], **kw)
        return ctx.evaluate(M.Trade(b, trade_date=mk.REFERENCE_DATE, pricing_anchor=M.BondPricingAnchor.OAS(0.004)))

    with ctx:
        plain = price([M.FixedRateCoupon(0.03)]).price
        assert price([own]).price == plain
        assert price([own], coupon_day_counter="Actual360").price > plain
