"""Loan: construction and resolution of the amortisation rate, dict form, attribute access, fixing requests and
valuation through a Trade."""
import subprocess
import sys
import textwrap

import pytest

import marivel as M
import readme_market as mk

KEYS = ["amortization_rate", "business_day_convention", "calendar", "coupons", "credit_index", "currency",
        "fixing_frequency", "fixing_lag", "identifier", "index_tenor", "maturity_date", "notional",
        "payment_frequency", "prepayment", "recovery", "repayment", "start_date"]
UNRESOLVED = ("Loan needs an initial floating coupon observation for amortization. Supply amortization_rate, set "
              "the first coupon fixing, or use MakeLoan(...).build_using(context) with an active PricingContext")


def loan(coupons=None, cls=M.Loan, **kw):
    coupons = [M.FixedRateCoupon(0.05)] if coupons is None else coupons
    return cls("LOAN", "2025-01-31", "2030-01-31", 1_000_000.0, coupons, "EUR", **kw)


def floating(**kw):
    return M.FloatingRateCoupon("ESTR", 0.01, **kw)


def test_fixed_loan_dict_form_holds_the_used_rate_and_rebuilds():
    l = loan()
    d = l.to_dict()
    assert list(d) == KEYS == l.keys()
    assert d["amortization_rate"] == 0.05
    assert [k for k, v in d.items() if v is None] == [k for k in KEYS if k not in (
        "amortization_rate", "coupons", "currency", "identifier", "maturity_date", "notional", "start_date")]
    again = M.Loan.from_dict(d)
    assert again.to_dict() == d


@pytest.mark.parametrize("kwargs, rate", [
    (dict(coupons=[floating(fixing=0.02)]), 0.03),  # fixing plus spread
    (dict(coupons=[floating()], amortization_rate=0.04), 0.04),
    (dict(coupons=[floating()], repayment="Bullet"), 0.0),
    (dict(coupons=[floating()], repayment=M.LoanRepaymentStructure.bullet()), 0.0),
])
def test_floating_amortisation_rate_resolution(kwargs, rate):
    assert loan(**kwargs).to_dict()["amortization_rate"] == rate


def test_floating_loan_without_an_initial_rate():
    with pytest.raises(M.UnresolvedProductErr) as info:
        loan([floating()])
    assert UNRESOLVED in str(info.value) and info.value.code == "unresolved_product"
    ctx = mk.context()
    # an uninitialised context is reported before the missing rate
    with pytest.raises(M.MarivelStateError, match="PricingContext is not initialized"):
        loan([floating()], context=ctx)
    with ctx:
        built = loan([floating()], context=ctx)
        used = built.to_dict()["amortization_rate"]
        assert 0.0 < used < 0.1
        # the stored rate rebuilds the same schedule without a context
        assert M.Loan.from_dict(built.to_dict()).to_dict() == built.to_dict()
    with pytest.raises(M.MarivelTypeError, match="context"):
        loan(context="ctx")


def test_attribute_access_falls_back_to_the_dict_form():
    l = loan(payment_frequency="Quarterly", fixing_lag=2)
    assert l.start_date == "2025-01-31" and l.payment_frequency == "Quarterly" and l.fixing_lag == 2
    assert l.notional == 1_000_000.0 and l.currency == M.Currency.EUR
    with pytest.raises(AttributeError, match="Loan has no attribute 'nope'"):
        l.nope
    assert "context" not in l.keys()


@pytest.mark.parametrize("kwargs, error, path", [
    (dict(coupons=[M.FixedRateCoupon(0.05), {"Fixed": {"rate": 0.05}}, 5]), M.MarivelTypeError, "coupons[2]"),
    (dict(coupons={"Fixed": {"rate": 0.05}}), M.MarivelTypeError, "coupons"),
    (dict(fixing_lag=2**31), M.MarivelTypeError, None),
    (dict(fixing_lag=1.5), M.MarivelTypeError, None),
    (dict(recovery="x"), M.MarivelTypeError, None),
    (dict(repayment="french"), M.MarivelError, None),
    (dict(prepayment={"Cpr": "x"}), M.MarivelError, None),
])
def test_argument_failures(kwargs, error, path):
    with pytest.raises(error) as info:
        loan(**kwargs)
    if path:
        assert (info.value.operation, info.value.path) == ("Loan", path)


def test_engine_term_checks_reach_python():
    with pytest.raises(M.MarivelValueError):
        loan(repayment=M.LoanRepaymentStructure.balloon(1.5))
    with pytest.raises(M.MarivelValueError):
        loan(prepayment=M.PrepaymentModelConfiguration.constant_annual_cpr(2.0))
    with pytest.raises(M.MarivelError, match="from_dict"):
        M.Loan.from_dict([1])


def test_subclass_survives_from_dict():
    class MyLoan(M.Loan):
        pass
    got = MyLoan.from_dict(loan().to_dict())
    assert type(got) is MyLoan and got.to_dict() == loan().to_dict()


def test_fixing_requests_are_distinct_in_reset_order():
    fixed = loan().coupon_fixing_requests()
    assert list(fixed.columns) == ["market_index", "fixing_date", "start_date", "end_date"] and len(fixed) == 0
    monthly = loan([floating()], amortization_rate=0.03, payment_frequency="Monthly", fixing_frequency="Quarterly")
    table = monthly.coupon_fixing_requests()
    pairs = list(zip(table["market_index"], table["fixing_date"]))
    assert len(pairs) == len(set(pairs)) and pairs == sorted(pairs, key=lambda p: p[1])
    assert set(table["market_index"]) == {"ESTR"}
    quarterly = loan([floating()], amortization_rate=0.03, payment_frequency="Quarterly")
    assert len(table) == len(quarterly.coupon_fixing_requests()) < 60


def test_fixing_requests_without_pandas():
    code = textwrap.dedent("""
        import sys
        sys.modules["pandas"] = None
        import marivel as M
        l = M.Loan("L", "2025-01-31", "2030-01-31", 1e6, [M.FixedRateCoupon(0.05)], "EUR")
        try:
            l.coupon_fixing_requests()
        except M.MarivelError as e:
            assert e.code == "not_found" and "pandas is required for DataFrame results (pip install pandas)" in str(e)
            print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.stdout == "ok\n", out.stderr


def test_monthly_modified_following_loan_builds_and_values():
    # 29 November 2025 is a Saturday: Modified Following pays on Friday the 28th, before the accrual end.
    l = M.Loan("L", "2025-03-29", "2027-03-29", 1e6, [M.FixedRateCoupon(0.06)], "EUR", calendar="TARGET",
               business_day_convention="ModifiedFollowing")
    assert l.business_day_convention == "ModifiedFollowing"
    with mk.context() as ctx:
        assert ctx.evaluate(M.Trade(l, trade_date=mk.REFERENCE_DATE)).price > 0


def test_a_preceding_loan_pays_its_one_day_stub_before_it_accrues_and_values_it():
    # Quarterly from 2025-05-28 the schedule ends on Saturday 2032-02-28 and Sunday 2032-02-29, a one-day stub;
    # Preceding pays both last periods on Friday 2032-02-27, each with its own principal.
    l = M.Loan("L", "2025-05-28", "2032-02-29", 1e6, [M.FixedRateCoupon(0.05)], "EUR", payment_frequency="Quarterly",
               calendar="UnitedKingdom(Settlement)", business_day_convention="Preceding")
    with mk.context() as ctx:
        got = ctx.evaluate(M.Trade(l, trade_date=mk.REFERENCE_DATE), ["Value", "Cashflows"])
        estr = ctx.curve("ESTR")
        rows = got.coupons
        # the advance is listed, as a bond lists its purchase, and is not part of the value
        discounted = sum(a * estr.discount_factor(str(p)[:10])
                         for a, p, kind in zip(rows.amount, rows.payment_date, rows.type) if kind != "Disbursement")
    coupons = rows[rows.type == "FixedRateCoupon"]
    principal = list(rows[rows.type == "Redemption"].amount)
    assert len(coupons) == len(principal) == 28
    last = [tuple(str(c)[:10] for c in (r.accrual_start, r.accrual_end, r.payment_date)) for r in
            coupons.tail(2).itertuples()]
    assert last == [("2031-11-28", "2032-02-28", "2032-02-27"), ("2032-02-28", "2032-02-29", "2032-02-27")]
    # each coupon is 5% Actual/360 on what earlier redemptions left outstanding; they repay the whole loan
    outstanding = 1e6
    for c, repaid in zip(coupons.itertuples(), principal):
        days = (M.Date.parse(str(c.accrual_end)[:10]) - M.Date.parse(str(c.accrual_start)[:10]))
        assert c.notional == pytest.approx(outstanding, rel=1e-12)
        assert c.amount == pytest.approx(outstanding * 0.05 * days / 360, rel=1e-12)
        outstanding -= repaid
    assert outstanding == pytest.approx(0.0, abs=1e-6)
    assert got.price == pytest.approx(discounted, rel=1e-12)


def test_valuation_and_rebuild_on_another_trade_notional():
    ctx = mk.context()
    with ctx:
        l = loan([floating()], context=ctx)
        own = ctx.evaluate(M.Trade(l, trade_date=mk.REFERENCE_DATE), ["Value", "Sensitivities"])
        same = ctx.evaluate(M.Trade(l, trade_date=mk.REFERENCE_DATE, notional=1_000_000.0))
        double = ctx.evaluate(M.Trade(l, trade_date=mk.REFERENCE_DATE, notional=2_000_000.0))
        assert same.price == own.price and own.raw_sensitivities
        # the rebuild keeps the first build's amortisation rate, so the schedule scales
        assert double.price == pytest.approx(2 * own.price, rel=1e-12)


def test_loan_pricer_configuration_is_used():
    cfg = M.PricerConfiguration.from_dict({"instrument_type": "Loan", "pricer": {"Loan": {
        "refinancing_benchmark_index": "ESTR", "rebuild_amortization_for_fair_rate": False}}})
    refinancing = M.PrepaymentModelConfiguration.refinancing_incentive(0.02, 5.0, 0.5)
    with_cfg, without = mk.context(pricer_configurations=[cfg]), mk.context()
    with with_cfg:
        l = loan([M.FixedRateCoupon(0.08)], prepayment=refinancing)
        priced = with_cfg.evaluate(M.Trade(l, trade_date=mk.REFERENCE_DATE)).price
        plain = with_cfg.evaluate(M.Trade(loan([M.FixedRateCoupon(0.08)]), trade_date=mk.REFERENCE_DATE)).price
        assert priced < plain  # the incentive prepays an above-market coupon
    with without:
        with pytest.raises(M.MarivelError):
            without.evaluate(M.Trade(l, trade_date=mk.REFERENCE_DATE))
