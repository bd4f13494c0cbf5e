"""Enumeration classes: members, interned objects, text forms, comparison, hashing and parsing."""
import subprocess
import sys
import threading

import pytest

import marivel as mv

MEMBERS = {
    "Level": ["Mid", "Bid", "Ask"],
    "Interpolator": ["Linear", "LogLinear", "CubicSpline"],
    "UnitedStatesMarket": ["Settlement", "LiborImpact", "Nyse", "GovernmentBond", "Nerc", "FederalReserve", "Sofr"],
    "BrazilMarket": ["Settlement", "Exchange"],
    "AustraliaMarket": ["Settlement", "ASX"],
    "CanadaMarket": ["Settlement", "TSX"],
    "NewZealandMarket": ["Wellington", "Auckland"],
    "SouthKoreaMarket": ["Settlement", "KRX"],
    "ChinaMarket": ["SSE", "IB"],
    "JointCalendarRule": ["JoinHolidays", "JoinBusinessDays"],
    "Currency": ["USD", "EUR", "JPY", "ZAR", "CLP", "CLF", "CHF", "BRL", "COP", "MXN", "AUD", "CAD", "CNY", "GBP",
                 "NZD", "NOK", "SEK", "PEN", "CNH", "INR", "TWD", "HKD", "KRW", "DKK", "IDR"],
    "Side": ["LongReceive", "PayShort"],
    "Compounding": ["Simple", "Compounded", "Continuous", "SimpleThenCompounded", "CompoundedThenSimple"],
    "Frequency": ["NoFrequency", "Once", "Annual", "Semiannual", "EveryFourthMonth", "Quarterly", "Bimonthly",
                  "Monthly", "EveryFourthWeek", "Biweekly", "Weekly", "Daily", "OtherFrequency"],
    "DayCounter": ["Actual360", "Actual365", "Thirty360", "Thirty360US", "ActualActual", "Business252"],
    "TimeUnit": ["Days", "Weeks", "Months", "Years"],
    "BusinessDayConvention": ["Following", "ModifiedFollowing", "HalfMonthModifiedFollowing", "Preceding",
                              "ModifiedPreceding", "Unadjusted", "Nearest"],
    "DateGenerationRule": ["Backward", "Forward", "Zero", "ThirdWednesday", "ThirdWednesdayInclusive", "Twentieth",
                           "TwentiethIMM", "OldCDS", "CDS", "CDS2015"],
    "VolatilityType": ["Black", "Normal"],
    "SmileType": ["Strike", "Delta", "LogMoneyness"],
    "ScenarioType": ["Absolute", "Relative"],
    "OptionType": ["Call", "Put"],
    "CapFloorType": ["Cap", "Floor"],
    "CapletFloorletType": ["Caplet", "Floorlet"],
    "PaymentStructure": ["Bullet", "EqualPayments", "EqualRedemptions", "Zero", "Other"],
    "SwaptionType": ["Payer", "Receiver"],
}

POSITION_HASHES = [-4800647303603446203, 2206609067086327257, -6569889354672326634]


def all_members():
    for cls_name, names in MEMBERS.items():
        cls = getattr(mv, cls_name)
        for pos, name in enumerate(names):
            yield cls_name, cls, pos, name


def test_every_member_text_position_and_round_trip():
    for cls_name, cls, pos, name in all_members():
        member = getattr(cls, name)
        assert type(member) is cls
        assert str(member) == name
        assert repr(member) == f"{cls_name}.{name}"
        assert int(member) == pos
        # parse of the text form gives the interned member back, in any ASCII case
        assert cls.parse(name) is member
        assert cls.parse(name.lower()) is member or cls_name == "Side"
        assert cls.parse(s=name.upper()) is member or cls_name == "Side"


def test_classes_are_native_without_constructor():
    for cls_name in MEMBERS:
        cls = getattr(mv, cls_name)
        assert cls.__module__ == "marivel"
        assert cls.__name__ == cls_name
        assert cls.__doc__
        with pytest.raises(TypeError) as info:
            cls()
        assert not isinstance(info.value, mv.MarivelError)


@pytest.mark.parametrize("cls_name,name,value", [
    ("Frequency", "NoFrequency", 0), ("Frequency", "Annual", 2), ("Frequency", "OtherFrequency", 12),
    ("BusinessDayConvention", "HalfMonthModifiedFollowing", 2), ("BusinessDayConvention", "Nearest", 6),
    ("Side", "LongReceive", 0), ("Currency", "IDR", 24),
])
def test_integer_values_are_python_positions(cls_name, name, value):
    assert int(getattr(getattr(mv, cls_name), name)) == value


def test_members_are_one_object_per_member():
    assert mv.Level.Mid is mv.Level.Mid
    assert mv.Level.parse("mid") is mv.Level.Mid
    assert mv.Level.Mid.parse("ask") is mv.Level.Ask  # parse called on a member
    members = {mv.Level.Mid, mv.Level.parse("mid"), mv.Level.parse("MID")}
    assert len(members) == 1
    assert {mv.Level.Bid: 1}[mv.Level.parse("bid")] == 1


def test_members_made_concurrently_are_the_same_object():
    results = []
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        results.append([mv.Currency.parse(n) for n in MEMBERS["Currency"]])

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for row in results:
        assert all(a is b for a, b in zip(row, results[0]))


@pytest.mark.parametrize("cls_name,text,member", [
    ("Level", "mid", "Mid"), ("Level", "MID", "Mid"), ("Level", "mId", "Mid"),
    ("Frequency", "EVERYFOURTHMONTH", "EveryFourthMonth"),
    ("DateGenerationRule", "cds2015", "CDS2015"), ("DateGenerationRule", "cds", "CDS"),
    ("DayCounter", "thirty360us", "Thirty360US"), ("Currency", "usd", "USD"),
    ("Side", "Long", "LongReceive"), ("Side", "RECEIVE", "LongReceive"), ("Side", "longreceive", "LongReceive"),
    ("Side", "PayShort", "PayShort"), ("Side", "short", "PayShort"), ("Side", "PAY", "PayShort"),
])
def test_parse_accepts(cls_name, text, member):
    cls = getattr(mv, cls_name)
    assert cls.parse(text) is getattr(cls, member)


@pytest.mark.parametrize("cls_name,text,detail", [
    ("Level", "ask2", "invalid Level 'ask2' (expected one of: Mid, Bid, Ask)"),
    ("Level", "", "invalid Level '' (expected one of: Mid, Bid, Ask)"),
    ("Level", " mid", "invalid Level ' mid' (expected one of: Mid, Bid, Ask)"),
    ("Level", "mid ", "invalid Level 'mid ' (expected one of: Mid, Bid, Ask)"),
    ("Compounding", "simple_then_compounded",
     "invalid Compounding 'simple_then_compounded' (expected one of: Simple, Compounded, Continuous, "
     "SimpleThenCompounded, CompoundedThenSimple)"),
    ("BusinessDayConvention", "Follow",
     "invalid BusinessDayConvention 'Follow' (expected one of: Following, ModifiedFollowing, "
     "HalfMonthModifiedFollowing, Preceding, ModifiedPreceding, Unadjusted, Nearest)"),
    ("ChinaMarket", "sse2", "invalid ChinaMarket 'sse2' (expected one of: SSE, IB)"),
    ("Side", "long_receive", "invalid Side 'long_receive' (expected 'LongReceive' or 'PayShort'; the spellings accepted, in any "
     "letter case: Long, Receive, LongReceive, Pay, Short, PayShort)"),
    ("Side", "Long Receive", "invalid Side 'Long Receive' (expected 'LongReceive' or 'PayShort'; the spellings accepted, in any "
     "letter case: Long, Receive, LongReceive, Pay, Short, PayShort)"),
    ("Side", "buy", "invalid Side 'buy' (expected 'LongReceive' or 'PayShort'; the spellings accepted, in any "
     "letter case: Long, Receive, LongReceive, Pay, Short, PayShort)"),
    ("Currency", "US$", "invalid Currency 'US$' (expected one of: " + ", ".join(MEMBERS["Currency"]) + ")"),
    # non-ASCII letters are not folded
    ("Level", "MİD", "invalid Level 'MİD' (expected one of: Mid, Bid, Ask)"),
])
def test_parse_refuses_with_exact_detail(cls_name, text, detail):
    with pytest.raises(mv.MarivelValueError) as info:
        getattr(mv, cls_name).parse(text)
    assert info.value.code == "invalid_value"
    assert info.value.message == "Invalid value error: " + detail
    assert info.value.operation == f"{cls_name}.parse"


@pytest.mark.parametrize("arg", [1, None, b"mid"])
def test_parse_needs_a_text(arg):
    with pytest.raises(TypeError) as info:
        mv.Level.parse(arg)
    assert not isinstance(info.value, mv.MarivelValueError)


def test_parse_with_a_member_is_a_type_error():
    with pytest.raises(TypeError):
        mv.Level.parse(mv.Level.Mid)
    with pytest.raises(TypeError):
        mv.Level.parse()
    with pytest.raises(TypeError):
        mv.Level.parse("mid", "bid")


def test_parse_of_a_text_with_lone_surrogate_fails_cleanly():
    with pytest.raises(mv.MarivelValueError):
        mv.Level.parse("mid\udc80")


def test_equality_is_within_one_class_only():
    annual = mv.Frequency.Annual
    assert int(annual) == 2
    assert not (annual == 2)
    assert annual != 2
    assert annual != "Annual"
    assert mv.Side.LongReceive != mv.OptionType.Call
    assert hash(mv.Side.LongReceive) == hash(mv.OptionType.Call)
    assert mv.Level.Mid == mv.Level.parse("MID")
    assert mv.Level.Mid != mv.Level.Bid


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_members_are_not_ordered(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": mv.Level.Mid, "b": mv.Level.Bid})


def test_hashes_are_fixed_values_of_the_position():
    for _, cls, pos, name in all_members():
        if pos < 3:
            assert hash(getattr(cls, name)) == POSITION_HASHES[pos]
    assert hash(mv.Level.Bid) == hash(mv.Side.PayShort) == hash(mv.Currency.EUR) == 2206609067086327257


def test_hashes_do_not_depend_on_the_process():
    code = "import marivel as m; print(hash(m.Currency.IDR), hash(m.MarketIndex.equity('ACME')), " \
           "hash(m.Request.FairRate(7)))"
    runs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env={"PYTHONPATH": ":".join(sys.path), "PYTHONHASHSEED": seed}).stdout
            for seed in ("1", "2")}
    assert len(runs) == 1
    here = f"{hash(mv.Currency.IDR)} {hash(mv.MarketIndex.equity('ACME'))} {hash(mv.Request.FairRate(7))}\n"
    assert runs == {here}


@pytest.mark.skipif(sys.hash_info.algorithm != "siphash13", reason="needs the interpreter's SipHash-1-3")
def test_value_hashes_cover_exactly_their_byte_streams():
    # With PYTHONHASHSEED=0 the interpreter hashes bytes with SipHash-1-3 under zero keys, the same function
    # over the same bytes: a wrong kind position, a missing terminator or swapped currencies shows here.
    code = r"""
import struct, marivel as m
u = lambda *v: struct.pack("<" + "Q" * len(v), *v)
I, R = m.MarketIndex, m.Request
cases = [
    (I.SOFR, u(27)), (I.FedFunds, u(0)), (I.VIX, u(49)),
    (I.equity("ACME"), u(50) + b"ACME\xff"), (I.equity(""), u(50) + b"\xff"),
    (I.fx_pair("EUR", "USD"), u(51, 1, 0)), (I.collateral("USD", "EUR"), u(52, 0, 1)),
    (I.credit("a name longer than one block"), u(53) + b"a name longer than one block\xff"),
    (I.other("\u00e9"), u(54) + "\u00e9".encode() + b"\xff"),
    (R.Value, u(0)), (R.Cashflows, u(6)), (R.FairRate(), u(7, 0)), (R.FairRate(2 ** 64 - 1), u(7, 2 ** 64 - 1)),
    (m.Currency.IDR, u(24)), (m.DateGenerationRule.CDS2015, u(9)),
]
print([str(obj) for obj, raw in cases if hash(obj) != hash(raw)])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": ":".join(sys.path), "PYTHONHASHSEED": "0"}).stdout
    assert out == "[]\n"


# --- class-specific members ----------------------------------------------------------------------------

@pytest.mark.parametrize("code,name,symbol,precision,numeric", [
    ("USD", "US Dollar", "$", 2, 840),
    ("EUR", None, "€", 2, 978),
    ("JPY", None, None, 0, None), ("CLP", None, None, 0, None), ("KRW", None, None, 0, None),
    ("CLF", None, None, 4, None),
    ("CNH", None, None, None, 156), ("CNY", None, None, None, 156),
])
def test_currency_properties(code, name, symbol, precision, numeric):
    c = getattr(mv.Currency, code)
    assert c.code == code
    for attr, want in (("name", name), ("symbol", symbol), ("precision", precision), ("numeric_code", numeric)):
        if want is not None:
            assert getattr(c, attr) == want


def test_side_sign():
    assert mv.Side.LongReceive.sign() == 1.0 and isinstance(mv.Side.LongReceive.sign(), float)
    assert mv.Side.PayShort.sign() == -1.0


def test_day_counter_methods_read_any_date_form():
    import datetime
    assert mv.DayCounter.Actual360.year_fraction("2024-01-01", "2024-07-01") == 182 / 360
    n = mv.DayCounter.Actual365.day_count(datetime.date(2024, 1, 1), "2024-03-01")
    assert n == 60 and isinstance(n, int)
    assert mv.DayCounter.Actual365.day_count("2024-03-01", datetime.date(2024, 1, 1)) == -60
    assert mv.DayCounter.Actual360.year_fraction("2024-07-01", "2024-01-01") == -182 / 360
    with pytest.raises(mv.MarivelTypeError) as info:
        mv.DayCounter.Actual360.day_count(1.5, "2024-01-01")
    assert info.value.expected == "Date, 'YYYY-MM-DD' string or datetime.date"
    with pytest.raises(mv.MarivelValueError) as info:
        mv.DayCounter.Actual360.day_count("2024-13-01", "2024-01-01")
    assert info.value.code == "date_parsing"


# --- MarketIndex -------------------------------------------------------------------------------------------

INDEX_NAMES = ("FedFunds CDI DESTR KOFR ZARONIA BBSW1m BBSW2m BBSW3m BBSW4m BBSW6m BKBM1m BKBM2m BKBM3m BKBM4m "
               "BKBM6m NIBOR1m NIBOR3m NIBOR6m NIBOR12m SHIBOR1d SHIBOR1w SHIBOR2w SHIBOR1m SHIBOR3m SHIBOR6m "
               "SHIBOR12m EURIBOR1w SOFR SOFRCompounded TermSOFR1m TermSOFR3m TermSOFR6m TermSOFR12m ESTR EURIBOR1m "
               "EURIBOR3m EURIBOR6m EURIBOR12m SONIA TONAR TIBOR3m TIBOR6m SARON CORRA AONIA NZONIA NOWA SWESTR ICP "
               "VIX").split()


def test_market_index_constants_and_parse():
    assert len(INDEX_NAMES) == 50
    for name in INDEX_NAMES:
        constant = getattr(mv.MarketIndex, name)
        assert str(constant) == name and repr(constant) == f"MarketIndex('{name}')"
        parsed = mv.MarketIndex.parse(name.upper())
        assert parsed == constant and parsed is not constant
    assert mv.MarketIndex.SOFR is mv.MarketIndex.SOFR
    for kind in ("Equity", "FxPair", "Collateral", "Credit", "Other"):
        assert not hasattr(mv.MarketIndex, kind)
    assert mv.MarketIndex.parse("EURIBOR3M") == mv.MarketIndex.EURIBOR3m
    with pytest.raises(TypeError):
        int(mv.MarketIndex.SOFR)
    with pytest.raises(TypeError):
        mv.MarketIndex()


@pytest.mark.parametrize("text", [" SOFR", "FxPair(EURUSD)", "Credit(ACME)", "EQ:ACME", "SOFR3m", ""])
def test_market_index_parse_refuses(text):
    with pytest.raises(mv.MarivelValueError) as info:
        mv.MarketIndex.parse(text)
    assert info.value.message == (f"Invalid value error: invalid MarketIndex '{text}' (expected one of: "
                                  + ", ".join(INDEX_NAMES) + ")")


def test_market_index_data_kinds():
    cases = [
        (mv.MarketIndex.equity("ACME"), "EQ:ACME"),
        (mv.MarketIndex.credit("ACME"), "CREDIT:ACME"),
        (mv.MarketIndex.other("ACME"), "ACME"),
        (mv.MarketIndex.fx_pair("eur", mv.Currency.USD), "FxPair(EURUSD)"),
        (mv.MarketIndex.fx_pair(base="EUR", quote="USD"), "FxPair(EURUSD)"),
        (mv.MarketIndex.collateral(mv.Currency.USD, mv.Currency.EUR), "COLL:USD/EUR"),
        (mv.MarketIndex.collateral(mv.Currency.USD, mv.Currency.USD), "COLL:USD/USD"),
        (mv.MarketIndex.equity(""), "EQ:"),
        (mv.MarketIndex.other("it's"), "it's"),
    ]
    for obj, text in cases:
        assert str(obj) == text
        assert repr(obj) == f"MarketIndex('{text}')"


def test_market_index_equality_and_hash_cover_the_data():
    eq = mv.MarketIndex.equity
    assert eq("ACME") == eq("ACME") and hash(eq("ACME")) == hash(eq("ACME"))
    assert eq("ACME") is not eq("ACME")
    assert eq("ACME") != eq("acme")
    assert eq("ACME") != mv.MarketIndex.credit("ACME")
    assert mv.MarketIndex.other("SOFR") != mv.MarketIndex.SOFR
    assert mv.MarketIndex.fx_pair("EUR", "USD") != mv.MarketIndex.fx_pair("USD", "EUR")
    assert hash(mv.MarketIndex.fx_pair("EUR", "USD")) != hash(mv.MarketIndex.fx_pair("USD", "EUR"))
    assert mv.MarketIndex.SOFR != "SOFR"
    assert len({mv.MarketIndex.SOFR, mv.MarketIndex.parse("sofr"), eq("A"), eq("A")}) == 2
    with pytest.raises(TypeError):
        mv.MarketIndex.SOFR < mv.MarketIndex.ESTR


def test_market_index_argument_errors():
    with pytest.raises(mv.MarivelValueError) as info:
        mv.MarketIndex.fx_pair(mv.Currency.USD, "usd")
    assert info.value.message == "Invalid value error: FxPair: base and quote must differ, got USD/USD"
    with pytest.raises(mv.MarivelTypeError) as info:
        mv.MarketIndex.collateral(1, "USD")
    assert info.value.expected == "currency enum or string"
    with pytest.raises(mv.MarivelValueError) as info:
        mv.MarketIndex.fx_pair("EUX", "USD")
    assert "invalid Currency 'EUX'" in info.value.message
    for bad in (lambda: mv.MarketIndex.equity(3), lambda: mv.MarketIndex.credit(None),
                lambda: mv.MarketIndex.other(), lambda: mv.MarketIndex.parse(1)):
        with pytest.raises(TypeError):
            bad()


# --- Request ---------------------------------------------------------------------------------------------

def test_request_constants():
    kinds = ["Value", "YieldToMaturity", "ModifiedDuration", "ZSpread", "OAS", "Sensitivities", "Cashflows"]
    for k in kinds:
        r = getattr(mv.Request, k)
        assert str(r) == k and repr(r) == f"Request.{k}" and r.index is None
        assert mv.Request.parse(k) == r and mv.Request.parse(k) is not r
    assert repr(mv.Request.OAS) == "Request.OAS"
    assert hash(mv.Request.Value) == hash(mv.Level.Mid)
    with pytest.raises(TypeError):
        int(mv.Request.Value)
    with pytest.raises(TypeError):
        mv.Request()


@pytest.mark.parametrize("text,want", [
    ("NPV", "Value"), ("  value \t", "Value"), ("v_a_l_u_e", "Value"), ("Value", "Value"),
    ("yield_to_maturity", "YieldToMaturity"), ("YTM", "YieldToMaturity"), ("Z_SPREAD", "ZSpread"),
    ("modifiedDuration", "ModifiedDuration"), ("oas", "OAS"), ("sensitivities", "Sensitivities"),
    ("cash_flows", "Cashflows"),
])
def test_request_parse_plain(text, want):
    assert mv.Request.parse(text) == getattr(mv.Request, want)


@pytest.mark.parametrize("text,target", [
    ("FairRate", 0), ("fair_rate", 0), ("FairRate( 2 )", 2), ("fairrate(+2)", 2), ("FAIR_RATE(002)", 2),
    ("FairRate(18446744073709551615)", 18446744073709551615),
])
def test_request_parse_fair_rate(text, target):
    r = mv.Request.parse(text)
    assert r == mv.Request.FairRate(target)
    assert r.index == target


@pytest.mark.parametrize("text", [
    "FairRate(-1)", "FairRate()", "FairRate(1.0)", "fairrate(3", "FairRate(18446744073709551616)", "FairRate(+)",
    "", "_", "price",
])
def test_request_parse_refuses(text):
    with pytest.raises(mv.MarivelValueError) as info:
        mv.Request.parse(text)
    # the requests there are, then the text that was given
    assert info.value.message == ("the requests are Value or NPV, YieldToMaturity or YTM, ModifiedDuration, ZSpread, "
                                  "OAS, Sensitivities, Cashflows, FairRate and FairRate(n) for the n-th quote: "
                                  f"Invalid value error: invalid Request '{text}'; "
                                  "use FairRate(nonnegative_index) for a targeted quote")


def test_request_fair_rate():
    assert mv.Request.FairRate() == mv.Request.FairRate(0) == mv.Request.FairRate(index=0)
    assert mv.Request.FairRate(1) == mv.Request.FairRate(1)
    assert mv.Request.FairRate(1) is not mv.Request.FairRate(1)
    assert mv.Request.FairRate(1) != mv.Request.FairRate(2)
    assert mv.Request.FairRate() != mv.Request.Value
    assert str(mv.Request.FairRate(3)) == "FairRate(3)" and repr(mv.Request.FairRate(2)) == "Request.FairRate(2)"
    assert mv.Request.FairRate(4).index == 4
    assert "FairRate" not in [k for k, v in vars(mv.Request).items() if isinstance(v, mv.Request)]
    for r in [mv.Request.FairRate(3), mv.Request.FairRate(0), mv.Request.Cashflows]:
        assert mv.Request.parse(str(r)) == r
    assert len({mv.Request.FairRate(1), mv.Request.FairRate(1), mv.Request.FairRate(2)}) == 2
    for bad in (-1, 1.0, "1", 2 ** 64):
        with pytest.raises(TypeError):
            mv.Request.FairRate(bad)


# --- the classes as the argument conversions see them ------------------------------------------------------

@pytest.fixture
def probe():
    p = getattr(mv, "_conversion_probe", None)
    if p is None:
        pytest.fail("marivel was built without test hooks; build with -DMARIVEL_BUILD_TESTS=ON")
    return p


def test_members_normalise_to_their_names(probe):
    value = {"a": [mv.Level.Mid, mv.DayCounter.Thirty360US, mv.Side.PayShort, mv.Currency.EUR,
                   mv.MarketIndex.SOFR, mv.MarketIndex.equity("X"), mv.Request.FairRate(2), mv.SmileType.Delta]}
    assert probe.normalize(value) == {"a": ["Mid", "Thirty360US", "PayShort", "EUR", "SOFR", {"Equity": "X"},
                                            "FairRate(2)", "Delta"]}


def test_requests_and_indices_reach_the_engine(probe):
    assert probe.extract_requests([mv.Request.Value, "npv", mv.Request.FairRate(3), " y_t_m "]) == [
        "Value", "Value", "FairRate(3)", "YieldToMaturity"]
    with pytest.raises(mv.MarivelValueError):
        probe.extract_requests([mv.Request.FairRate(0), "FairRate(1)"])
    assert probe.extract_market_index(mv.MarketIndex.collateral("USD", "EUR")) == {"Collateral": ("USD", "EUR")}


ENGINE_KINDS = {"Side": "side", "Level": "level", "Currency": "currency", "Frequency": "frequency",
                "TimeUnit": "time_unit", "Compounding": "compounding", "DayCounter": "day_counter",
                "OptionType": "option_type", "Interpolator": "interpolator", "SwaptionType": "swaption_type",
                "CapFloorType": "cap_floor_type", "PaymentStructure": "payment_structure",
                "CapletFloorletType": "caplet_floorlet_type", "DateGenerationRule": "date_generation_rule",
                "BusinessDayConvention": "business_day_convention"}


def test_every_member_reaches_the_engine_as_the_variant_of_its_name(probe):
    # Positions differ from the engine's order for some classes; the mapping must go by name for each member.
    wrong = [(cls_name, name, probe.extract_named(ENGINE_KINDS[cls_name], getattr(cls, name)))
             for cls_name, cls, _, name in all_members() if cls_name in ENGINE_KINDS
             if probe.extract_named(ENGINE_KINDS[cls_name], getattr(cls, name)) != name]
    assert wrong == []
