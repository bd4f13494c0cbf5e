"""Calendar, Schedule and IMM classes."""
import datetime

import pytest

import marivel as mv
from marivel import Calendar, Date, IMM, Schedule

FIXED = {"TARGET": "TARGET", "NullCalendar": "NullCalendar", "WeekendsOnly": "WeekendsOnly", "Norway": "Norway",
         "Sweden": "Sweden", "Denmark": "Denmark", "Switzerland": "Switzerland", "SouthAfrica": "SouthAfrica",
         "Japan": "Japan", "Chile": "Chile(SSE)", "UnitedKingdom": "UnitedKingdom(Settlement)"}
MARKET_CALENDARS = {"UnitedStates": ("UnitedStatesMarket", "Sofr"), "Brazil": ("BrazilMarket", "Settlement"),
                    "Canada": ("CanadaMarket", "Settlement"), "Australia": ("AustraliaMarket", "Settlement"),
                    "NewZealand": ("NewZealandMarket", "Wellington"), "SouthKorea": ("SouthKoreaMarket", "Settlement"),
                    "China": ("ChinaMarket", "SSE")}


def every_calendar():
    cals = [getattr(Calendar, n) for n in FIXED]
    for ctor, (enum_name, _) in MARKET_CALENDARS.items():
        enum = getattr(mv, enum_name)
        cals += [getattr(Calendar, ctor)(getattr(enum, n)) for n in vars(enum) if isinstance(getattr(enum, n), enum)]
    cals.append(Calendar.JointCalendar([Calendar.TARGET, Calendar.UnitedKingdom]))
    cals.append(Calendar.JointCalendar([Calendar.TARGET, Calendar.Japan], mv.JointCalendarRule.JoinBusinessDays))
    return cals


# --- Calendar ---------------------------------------------------------------------------------------------

def test_fixed_calendars_are_class_attributes():
    for attr, name in FIXED.items():
        cal = getattr(Calendar, attr)
        assert cal is getattr(Calendar, attr)
        assert cal.name() == name and repr(cal) == f"Calendar('{name}')" and str(cal) == repr(cal)
    assert repr(Calendar.UnitedKingdom) == "Calendar('UnitedKingdom(Settlement)')"


def test_calendars_compare_by_identity():
    made = Calendar("target")
    assert made.name() == "TARGET"
    assert made is not Calendar.TARGET and made != Calendar.TARGET and made == made
    assert len({made, Calendar.TARGET, made}) == 2


def test_every_name_reads_back_in_any_case():
    for cal in every_calendar():
        name = cal.name()
        for text in (name, name.upper(), name.lower()):
            assert Calendar(text).name() == name


def test_market_constructors():
    for ctor, (enum_name, default) in MARKET_CALENDARS.items():
        make = getattr(Calendar, ctor)
        assert make().name() == f"{ctor}({default})"
        assert make(None).name() == f"{ctor}({default})"
        assert make() is not make()
    assert Calendar.UnitedStates(mv.UnitedStatesMarket.Nyse).name() == "UnitedStates(Nyse)"
    assert Calendar.Australia(mv.AustraliaMarket.ASX).name() == "Australia(ASX)"
    for bad in ("Nyse", mv.BrazilMarket.Exchange, 2):
        with pytest.raises(TypeError):
            Calendar.UnitedStates(bad)


def test_calendar_constructor_errors():
    with pytest.raises(mv.MarivelValueError) as info:
        Calendar("Mars")
    assert info.value.message.startswith("Invalid value error: Invalid calendar: ")
    with pytest.raises(mv.MarivelValueError) as info:
        Calendar("JointCalendar(TARGET)")
    assert "Invalid joint calendar: " in info.value.message or "Invalid calendar: " in info.value.message
    with pytest.raises(TypeError):
        Calendar(3)


def test_joint_calendar():
    joint = Calendar.JointCalendar([Calendar.TARGET, Calendar.UnitedKingdom])
    assert not joint.is_business_day("2024-05-27")  # a UK bank holiday
    either = Calendar.JointCalendar((Calendar.TARGET, Calendar.UnitedKingdom), mv.JointCalendarRule.JoinBusinessDays)
    assert either.is_business_day("2024-05-27")
    assert Calendar(joint.name()).name() == joint.name()
    # overrides of a member are copied into the joint calendar
    quiet = Calendar.TARGET.with_added_holiday("2024-03-13")
    assert not Calendar.JointCalendar([quiet, Calendar.UnitedKingdom]).is_business_day("2024-03-13")
    with pytest.raises(mv.MarivelValueError) as info:
        Calendar.JointCalendar([Calendar.TARGET])
    assert info.value.message == "Invalid value error: JointCalendar requires at least two calendars"
    for bad in ("TARGET", [Calendar.TARGET, "TARGET"], 5):
        with pytest.raises(TypeError):
            Calendar.JointCalendar(bad)
    with pytest.raises(TypeError):
        Calendar.JointCalendar([Calendar.TARGET, Calendar.Japan], "JoinHolidays")


@pytest.mark.parametrize("frm,to,first,last,want", [
    ("2024-03-04", "2024-03-04", True, False, 0),
    ("2024-03-04", "2024-03-04", True, True, 1),
    ("2024-03-09", "2024-03-09", True, True, 0),
    ("2024-03-04", "2024-03-08", True, False, 4),
    ("2024-03-04", "2024-03-08", True, True, 5),
    ("2024-03-04", "2024-03-08", False, False, 3),
    ("2024-03-08", "2024-03-04", True, False, -4),
    ("2024-03-08", "2024-03-04", True, True, -5),
    ("2024-03-28", "2024-04-02", True, True, 2),  # Good Friday and Easter Monday
])
def test_business_days_between(frm, to, first, last, want):
    assert Calendar.TARGET.business_days_between(frm, to, first, last) == want


def test_holiday_overrides_make_new_calendars():
    base = Calendar.TARGET
    quiet = base.with_added_holiday(Date(2024, 3, 10)).with_added_holiday("2024-03-05")
    assert not quiet.is_business_day("2024-03-05") and base.is_business_day("2024-03-05")
    assert quiet.added_holidays == [Date(2024, 3, 5), Date(2024, 3, 10)] and base.added_holidays == []
    opened = base.with_removed_holiday("2024-12-25")
    assert opened.is_business_day("2024-12-25") and opened.removed_holidays == [Date(2024, 12, 25)]
    both = opened.with_added_holiday("2024-12-25")
    assert not both.is_business_day("2024-12-25")
    listed = quiet.added_holidays
    listed.append(Date(2030, 1, 1))
    assert len(quiet.added_holidays) == 2


@pytest.mark.parametrize("method", ["with_added_holiday", "with_removed_holiday", "end_of_month", "is_end_of_month"])
@pytest.mark.parametrize("date", [Date(0, 12, 31), Date.parse("+10000-01-01", "%Y-%m-%d"), Date(-5, 6, 3)])
def test_calendar_range_check(method, date):
    with pytest.raises(mv.MarivelValueError) as info:
        getattr(Calendar.TARGET, method)(date)
    assert info.value.message == "Invalid value error: calendar dates must be in 1..9999"


@pytest.mark.parametrize("method", ["with_added_holiday", "with_removed_holiday", "end_of_month", "is_end_of_month"])
@pytest.mark.parametrize("date", ["0001-01-31", "1901-06-03", "2199-06-03", "2225-03-31", "9999-12-31"])
def test_calendar_range_is_years_one_to_9999(method, date):
    getattr(Calendar.TARGET, method)(date)


def test_business_day_questions():
    saturday = "2024-03-09"
    assert Calendar.TARGET.is_holiday(saturday) and Calendar.TARGET.is_weekend(saturday)
    assert not Calendar.NullCalendar.is_holiday(saturday) and not Calendar.NullCalendar.is_weekend(saturday)
    # answered outside the check range
    assert Calendar.TARGET.is_business_day(Date.parse("+10000-06-03", "%Y-%m-%d")) in (True, False)
    assert Calendar.TARGET.end_of_month("2024-03-05") == Date(2024, 3, 28)  # Good Friday, then a weekend
    assert Calendar.NullCalendar.end_of_month(datetime.date(2024, 3, 5)) == Date(2024, 3, 31)
    assert Calendar.WeekendsOnly.end_of_month("2024-06-10") == Date(2024, 6, 28)  # 30 June is a Sunday
    assert Calendar.TARGET.is_end_of_month("2024-03-28") and not Calendar.TARGET.is_end_of_month("2024-03-27")
    assert Calendar.TARGET.holiday_list("2024-03-25", "2024-04-07") == [Date(2024, 3, 29), Date(2024, 4, 1)]
    assert len(Calendar.TARGET.holiday_list("2024-03-25", "2024-04-07", include_weekends=True)) == 6
    assert Calendar.TARGET.holiday_list("2024-04-07", "2024-03-25") == []
    assert Calendar.TARGET.business_day_list("2024-03-27", "2024-04-02") == [
        Date(2024, 3, 27), Date(2024, 3, 28), Date(2024, 4, 2)]


def test_adjust_and_advance():
    t = Calendar.TARGET
    assert t.adjust("2024-03-09") == Date(2024, 3, 11)
    assert t.adjust("2024-03-09", "Preceding") == Date(2024, 3, 8)
    assert t.adjust("2024-03-30", mv.BusinessDayConvention.ModifiedFollowing) == Date(2024, 3, 28)
    assert t.advance("2024-01-31", "1M") == Date(2024, 2, 29)
    assert t.advance("2024-02-29", "1M", end_of_month=True) == Date(2024, 3, 28)
    assert t.advance("2024-03-27", mv.Period(2, "Days")) == Date(2024, 4, 2)
    with pytest.raises(mv.MarivelTypeError) as info:
        t.adjust("2024-03-09", 3)
    assert info.value.expected == "business day convention enum or string"
    with pytest.raises(mv.MarivelTypeError) as info:
        t.advance("2024-03-09", 3)
    assert info.value.expected == "Period or string like '5Y'"
    with pytest.raises(mv.MarivelTypeError):
        t.advance("2024-03-09", "1M", end_of_month=1)
    with pytest.raises(mv.MarivelTypeError) as info:
        t.is_business_day(20240309)
    assert info.value.expected == "Date, 'YYYY-MM-DD' string or datetime.date"


@pytest.mark.parametrize("date,unit,convention,expected", [
    ("2018-09-02", "D", "Following", Date(2018, 9, 3)),       # Sunday
    ("2018-09-02", "D", "Preceding", Date(2018, 8, 31)),
    ("2018-09-02", "D", None, Date(2018, 9, 3)),
    ("2025-12-25", "D", "Following", Date(2025, 12, 29)),     # Christmas, then Boxing Day and a weekend
    ("2018-09-03", "D", "Preceding", Date(2018, 9, 3)),       # a business day stays
])
def test_advance_by_zero_adjusts_whatever_the_unit(date, unit, convention, expected):
    for period in (f"0{unit}", "0W", "0M", mv.Period(0, "Days")):
        assert Calendar.TARGET.advance(date, period, convention) == expected


def test_calendar_methods_take_any_date_without_stopping_the_process():
    null = Date.parse("-262143-01-01", "%Y-%m-%d")
    first = Date.parse("-262143-01-02", "%Y-%m-%d")
    last = Date.parse("+262142-12-31", "%Y-%m-%d")
    for cal in every_calendar():
        for d in (null, first, last, last - 3, first + 3, Date(0, 1, 1), Date(1900, 6, 1), Date(2250, 6, 1)):
            cal.is_business_day(d)
            cal.is_weekend(d)
            for conv in ("Following", "Preceding", "Nearest", "ModifiedFollowing", "HalfMonthModifiedFollowing"):
                try:
                    cal.adjust(d, conv)
                except mv.MarivelValueError:
                    pass
            for p in ("1D", "-1D", "10D", "1M", "-1M", "1Y", "-1Y"):
                try:
                    cal.advance(d, p, "Following", True)
                except mv.MarivelValueError:
                    pass
        cal.holiday_list(last - 10, last, True)
        cal.business_day_list(first, first + 10)
        assert cal.business_days_between(null, null, True, True) in (0, 1)
    with pytest.raises(mv.MarivelValueError) as info:
        Calendar.TARGET.advance(null, "1D")
    assert info.value.message.endswith("Invalid value error: Cannot advance an empty date; supply a valid anchor date")
    with pytest.raises(mv.MarivelValueError):
        Calendar.TARGET.adjust(null)
    with pytest.raises(mv.MarivelValueError) as info:
        Calendar.TARGET.advance(last, "1Y")
    assert info.value.message == "Invalid value error: Date advancement is outside the supported date range"


DATE_EXPECTED = "Date, 'YYYY-MM-DD' string or datetime.date"


@pytest.mark.parametrize("call,expected", [
    (lambda: Calendar.TARGET.is_business_day(None), DATE_EXPECTED),
    (lambda: Calendar.TARGET.is_weekend(None), DATE_EXPECTED),
    (lambda: Calendar.TARGET.adjust(None), DATE_EXPECTED),
    (lambda: Calendar.TARGET.advance(None, "1M"), DATE_EXPECTED),
    (lambda: Calendar.TARGET.advance("2024-03-08", None), "Period or string like '5Y'"),
    (lambda: Calendar.TARGET.with_added_holiday(None), DATE_EXPECTED),
    (lambda: Calendar.TARGET.end_of_month(None), DATE_EXPECTED),
    (lambda: Calendar.TARGET.business_days_between("2024-03-08", None), DATE_EXPECTED),
    (lambda: Calendar.TARGET.holiday_list(None, "2024-03-08"), DATE_EXPECTED),
    (lambda: Calendar.TARGET.business_day_list("2024-03-08", None), DATE_EXPECTED),
    (lambda: Schedule(None, "2025-01-15"), DATE_EXPECTED),
    (lambda: Schedule("2024-01-15", None), DATE_EXPECTED),
    (lambda: IMM.is_imm_date(None), DATE_EXPECTED),
    (lambda: IMM.code(None), DATE_EXPECTED),
    (lambda: IMM.date("H4", None), DATE_EXPECTED),
    (lambda: IMM.next_date(None), DATE_EXPECTED),
    (lambda: IMM.next_code_with_code("H4", None), DATE_EXPECTED),
])
def test_none_is_refused_as_a_value_of_the_wrong_kind(call, expected):
    with pytest.raises(mv.MarivelTypeError) as info:
        call()
    assert info.value.expected == expected


# --- Schedule ---------------------------------------------------------------------------------------------

def test_schedule_without_tenor():
    s = Schedule("2024-01-15", "2025-01-15")
    assert s.dates == [Date(2024, 1, 15), Date(2025, 1, 15)] and len(s) == 2
    assert s.rule is mv.DateGenerationRule.Zero and s.tenor == mv.Period(0, "Years")
    assert s.convention is mv.BusinessDayConvention.Unadjusted and s.first_date is None
    assert s.calendar.name() == "NullCalendar" and repr(s) == "Schedule()" and str(s) == "Schedule()"


def test_schedule_quarterly_with_calendar():
    s = Schedule(Date(2024, 1, 31), "2025-01-31", frequency=mv.Frequency.Quarterly, calendar=Calendar.TARGET,
                 convention=mv.BusinessDayConvention.ModifiedFollowing, end_of_month=True)
    assert s.dates == [Date(2024, 1, 31), Date(2024, 4, 30), Date(2024, 7, 31), Date(2024, 10, 31),
                       Date(2025, 1, 31)]
    assert s.tenor == mv.Period(3, "Months") and s.rule is mv.DateGenerationRule.Backward
    assert s.convention is mv.BusinessDayConvention.ModifiedFollowing
    assert s.termination_date_convention is mv.BusinessDayConvention.Unadjusted
    assert s.end_of_month is True and s.is_regular == [True] * 4
    assert s[-1] == Date(2025, 1, 31) and s[0] == Date(2024, 1, 31) and list(s) == s.dates
    with pytest.raises(IndexError, match="schedule index out of range"):
        s[len(s)]
    for index in (-len(s) - 1, 2 ** 70, -2 ** 70):
        with pytest.raises(IndexError, match="schedule index out of range"):
            s[index]
    for index in (slice(1, 2), None, 1.0):
        with pytest.raises(TypeError):
            s[index]


def test_schedule_stub_and_views_are_copies():
    s = Schedule("2024-01-15", "2025-01-15", tenor="3M", first_date="2024-02-10")
    assert s.first_date == Date(2024, 2, 10) and s.next_to_last_date is None
    assert s.dates[:3] == [Date(2024, 1, 15), Date(2024, 2, 10), Date(2024, 4, 15)]
    assert s.is_regular[0] is False
    dates = s.dates
    dates.append(Date(2030, 1, 1))
    assert len(s) == len(dates) - 1
    assert s.calendar is not s.calendar and s.dates[0] is not s.dates[0]


def test_schedule_copies_the_calendar_with_its_overrides():
    cal = Calendar.TARGET.with_added_holiday("2024-04-15")
    s = Schedule("2024-01-15", "2024-07-15", tenor="3M", calendar=cal, convention=mv.BusinessDayConvention.Following)
    assert s.dates[1] == Date(2024, 4, 16)
    assert s.calendar.added_holidays == [Date(2024, 4, 15)]


def test_schedule_round_trip():
    cal = Calendar.JointCalendar([Calendar.TARGET, Calendar.UnitedKingdom])
    s = Schedule("2024-03-20", "2027-03-20", tenor="6M", calendar=cal,
                 convention=mv.BusinessDayConvention.ModifiedFollowing,
                 termination_date_convention=mv.BusinessDayConvention.Following, rule=mv.DateGenerationRule.Forward)
    again = Schedule(s.dates[0], s.dates[-1], tenor=s.tenor, calendar=Calendar(s.calendar.name()),
                     convention=s.convention, termination_date_convention=s.termination_date_convention, rule=s.rule)
    assert again.dates == s.dates and again.is_regular == s.is_regular
    for d in s.dates:
        assert cal.is_business_day(d)


@pytest.mark.parametrize("args,kwargs,message", [
    (("2024-01-15", "2024-01-15"), {}, "effective_date 2024-01-15 is not before termination_date 2024-01-15: give a "
     "termination_date after the effective_date: Invalid value error: effective_date must precede termination_date"),
    ((Date(0, 1, 15), "1899-01-15"), {}, "calendar dates must be in 1..9999"),
    (("2024-01-15", Date.parse("+10000-01-15", "%Y-%m-%d")), {}, "calendar dates must be in 1..9999"),
    (("2024-01-15", "2025-01-15"), {"tenor": "3M", "frequency": mv.Frequency.Quarterly},
     "supply tenor or frequency, not both"),
    (("2024-01-15", "2025-01-15"), {"tenor": "-3M"}, "tenor must be nonnegative"),
    (("2024-01-15", "2025-01-15"), {"frequency": mv.Frequency.OtherFrequency}, "frequency has no period equivalent"),
    (("0001-06-01", "0010-01-01"), {"tenor": "13M"}, "tenor trial dates exceed the calendar range 1..9999"),
    (("0001-06-01", "0010-01-01"), {"tenor": "2Y"}, "tenor trial dates exceed the calendar range 1..9999"),
    (("0001-06-01", "0010-01-01"), {"tenor": "366D"}, "tenor trial dates exceed the calendar range 1..9999"),
    (("9990-06-01", "9999-01-01"), {"tenor": "13M"}, "tenor trial dates exceed the calendar range 1..9999"),
    (("2024-01-15", "2025-01-15"), {"end_of_month": True}, "end_of_month requires a nonzero, non-Zero schedule"),
    (("2024-01-15", "2025-01-15"), {"frequency": mv.Frequency.Once, "end_of_month": True},
     "end_of_month requires a nonzero, non-Zero schedule"),
    (("2024-01-15", "2025-01-15"), {"tenor": "3M", "rule": mv.DateGenerationRule.Zero, "end_of_month": True},
     "end_of_month requires a nonzero, non-Zero schedule"),
    (("2024-01-15", "2025-01-15"), {"tenor": "3M", "first_date": "2024-01-15"},
     "stub dates must be strictly inside the schedule range"),
    (("2024-01-15", "2025-01-15"), {"tenor": "3M", "next_to_last_date": "2025-01-15"},
     "stub dates must be strictly inside the schedule range"),
    (("2024-01-15", "2025-01-15"), {"tenor": "3M", "first_date": "2024-09-01", "next_to_last_date": "2024-05-01"},
     "first_date must precede next_to_last_date"),
    (("2024-01-15", "2025-01-15"), {"tenor": "3M", "first_date": Date(0, 1, 1)},
     "calendar dates must be in 1..9999"),
    # a Saturday and a Sunday: the effective date rolls to Monday, past the unadjusted termination date
    (("2024-01-13", "2024-01-14"), {"tenor": "1D", "calendar": Calendar.TARGET,
                                    "convention": mv.BusinessDayConvention.Following},
     "schedule must contain at least two increasing dates after adjustment"),
])
def test_schedule_checks(args, kwargs, message):
    with pytest.raises(mv.MarivelValueError) as info:
        Schedule(*args, **kwargs)
    expected = message if "Invalid value error: " in message else "Invalid value error: " + message
    assert info.value.message == expected
    assert info.value.operation == "Schedule"


def test_schedule_hands_back_the_members_it_was_given():
    # The engine orders conventions differently; both directions of the mapping go by name.
    for name in ("Following", "ModifiedFollowing", "HalfMonthModifiedFollowing", "Preceding", "ModifiedPreceding",
                 "Unadjusted", "Nearest"):
        conv = getattr(mv.BusinessDayConvention, name)
        s = Schedule("2024-01-15", "2025-01-15", tenor="3M", calendar=Calendar.TARGET, convention=conv,
                     termination_date_convention=conv)
        assert s.convention is conv and s.termination_date_convention is conv
    for name in ("Backward", "Forward", "ThirdWednesday", "ThirdWednesdayInclusive", "Twentieth", "TwentiethIMM",
                 "OldCDS", "CDS", "CDS2015"):
        rule = getattr(mv.DateGenerationRule, name)
        assert Schedule("2024-01-15", "2025-01-15", tenor="3M", rule=rule).rule is rule


def test_schedule_builder_refusals_keep_their_code():
    with pytest.raises(mv.MarivelValueError) as info:
        Schedule("2024-01-15", "2025-01-15", tenor="1Y", rule=mv.DateGenerationRule.CDS, first_date="2024-03-20")
    assert info.value.code == "schedule" and info.value.message.startswith("MakeSchedule error: ")


def test_schedule_trial_range_edges_pass():
    Schedule("0002-06-01", "0010-01-01", tenor="12M")
    Schedule("9990-06-01", "9998-01-01", tenor="1Y")


@pytest.mark.parametrize("start,end,tenor", [
    ("1850-03-15", "1860-03-15", "6M"), ("2195-01-31", "2225-01-31", "1Y"), ("2220-01-31", "2225-01-31", "3M")])
def test_schedules_take_the_calendars_range(start, end, tenor):
    modified = mv.BusinessDayConvention.ModifiedFollowing
    s = Schedule(start, end, tenor=tenor, calendar=Calendar.TARGET, convention=modified,
                 termination_date_convention=modified)
    assert all(Calendar.TARGET.is_business_day(d) for d in s.dates)
    assert s.dates[-1] == Calendar.TARGET.adjust(end, "ModifiedFollowing")
    eom, month = Calendar.TARGET.end_of_month(end), Date.parse(end).month
    assert Calendar.TARGET.is_business_day(eom) and eom.month == month
    assert not any(Calendar.TARGET.is_business_day(eom + k) for k in range(1, 4) if (eom + k).month == month)


@pytest.mark.parametrize("kwargs", [
    {"convention": "Following"}, {"termination_date_convention": "Following"}, {"calendar": "TARGET"},
    {"frequency": "Quarterly"}, {"rule": "Backward"}, {"end_of_month": 1}, {"rule": mv.BusinessDayConvention.Following},
])
def test_schedule_takes_member_objects_only(kwargs):
    with pytest.raises(TypeError) as info:
        Schedule("2024-01-15", "2025-01-15", **kwargs)
    assert not isinstance(info.value, mv.MarivelValueError)


def test_schedule_argument_kinds():
    with pytest.raises(mv.MarivelTypeError) as info:
        Schedule(1.5, "2025-01-15")
    assert info.value.expected == "Date, 'YYYY-MM-DD' string or datetime.date"
    with pytest.raises(mv.MarivelValueError) as info:
        Schedule("2024-02-30", "2025-01-15")
    assert info.value.code == "date_parsing"
    with pytest.raises(mv.MarivelTypeError) as info:
        Schedule("2024-01-15", "2025-01-15", tenor=3)
    assert info.value.expected == "Period or string like '5Y'"


# --- IMM --------------------------------------------------------------------------------------------------

def test_imm_dates_and_codes():
    assert IMM.is_imm_date("2024-03-20") and IMM.is_imm_date(Date(2024, 3, 20), main_cycle=False)
    assert not IMM.is_imm_date("2024-04-17") and IMM.is_imm_date("2024-04-17", False)
    assert not IMM.is_imm_date("2024-03-13", False)
    assert IMM.code("2024-03-20") == "H4" and IMM.code("2024-04-17") == "J4"
    assert IMM.next_date("2024-03-20") == Date(2024, 6, 19)
    assert IMM.next_date("2024-03-20", False) == Date(2024, 4, 17)
    assert IMM.next_code("2024-03-20") == "M4"
    assert IMM.next_date_with_code("H4", "2024-01-01") == Date(2024, 6, 19)
    assert IMM.next_date_with_code("J4", "2024-01-01", True) == Date(2024, 6, 19)
    assert IMM.next_code_with_code("H4", "2024-01-01", False) == "J4"


@pytest.mark.parametrize("code,main,want", [
    ("h4", True, True), ("H4", True, True), ("J4", True, False), ("J4", False, True), ("H", True, False),
    ("H44", True, False), ("A4", False, False), ("Ĥ4", False, False), ("4H", False, False),
    ("\ud8004", False, False), ("H\udc00", False, False),
])
def test_imm_is_imm_code(code, main, want):
    assert IMM.is_imm_code(code, main) is want


@pytest.mark.parametrize("code,ref,want", [
    ("H5", "2024-01-01", Date(2025, 3, 19)), ("H4", "2024-04-01", Date(2034, 3, 15)),
    ("h4", "2024-01-01", Date(2024, 3, 20)), ("Z3", "2024-01-01", Date(2033, 12, 21)),
])
def test_imm_date(code, ref, want):
    assert IMM.date(code, ref) == want


@pytest.mark.parametrize("call,message", [
    (lambda: IMM.code("2024-03-13"), "expected an IMM date with year in 1..9999"),
    (lambda: IMM.code("0000-03-15"), "expected an IMM date with year in 1..9999"),
    (lambda: IMM.date("H4", "9990-01-01"), "reference_date must be nonempty and have a year in 1..9989"),
    (lambda: IMM.date("H4", "0000-06-01"), "reference_date must be nonempty and have a year in 1..9989"),
    (lambda: IMM.next_date("9999-01-01"), "reference_date must be nonempty and have a year in 1..9998"),
    (lambda: IMM.next_code("9999-01-01"), "reference_date must be nonempty and have a year in 1..9998"),
    (lambda: IMM.next_date_with_code("Z9", "9989-12-31"), "next IMM date exceeds year 9999"),
    (lambda: IMM.date("A4", "2024-01-01"), "invalid IMM code: expected a month letter and one ASCII year digit"),
    (lambda: IMM.date("Ĥ4", "2024-01-01"), "invalid IMM code: expected a month letter and one ASCII year digit"),
    (lambda: IMM.date("\ud800" "4", "2024-01-01"),
     "invalid IMM code: expected a month letter and one ASCII year digit"),
    (lambda: IMM.next_code_with_code("H\udc00", "2024-01-01"),
     "invalid IMM code: expected a month letter and one ASCII year digit"),
    (lambda: IMM.next_date_with_code("H", "2024-01-01"),
     "invalid IMM code: expected a month letter and one ASCII year digit"),
    (lambda: IMM.next_date(Date(0, 12, 31)), "reference_date must be nonempty and have a year in 1..9998"),
    (lambda: IMM.next_date(Date.parse("-262143-01-01", "%Y-%m-%d")),
     "reference_date must be nonempty and have a year in 1..9998"),
])
def test_imm_checks(call, message):
    with pytest.raises(mv.MarivelValueError) as info:
        call()
    assert info.value.message == "Invalid value error: " + message


def test_imm_code_check_comes_before_reading_the_date():
    with pytest.raises(mv.MarivelValueError, match="invalid IMM code"):
        IMM.date("A4", 1.5)
    with pytest.raises(mv.MarivelTypeError):
        IMM.date("H4", 1.5)


def test_imm_argument_kinds():
    with pytest.raises(TypeError):
        IMM()
    for bad in (lambda: IMM.is_imm_code(4), lambda: IMM.is_imm_date("2024-03-20", 1), lambda: IMM.date(None, "2024-01-01")):
        with pytest.raises(TypeError):
            bad()
    assert IMM.__doc__ == ("Static IMM date/code utilities. Main-cycle months are March, June, September and "
                           "December.")


@pytest.mark.parametrize("market, closed, open_", [
    ("Settlement", ["2025-01-01", "2025-09-01", "2025-10-13", "2025-11-11"], ["2025-04-18"]),
    ("FederalReserve", ["2025-01-01", "2025-06-19", "2025-01-20"], ["2025-04-18"]),
    ("Nyse", ["2025-01-01", "2025-04-18", "2025-01-09"], ["2025-10-13", "2025-11-11"]),
    ("GovernmentBond", ["2025-04-18", "2025-10-13", "2025-11-11"], ["2025-01-09"]),
    ("Nerc", ["2025-01-01", "2025-09-01"], ["2025-02-17", "2025-06-19"]),
])
def test_us_markets_close_on_their_published_holidays(market, closed, open_):
    cal = Calendar(f"UnitedStates({market})")
    assert [d for d in closed if cal.is_business_day(d)] == []
    assert [d for d in open_ if not cal.is_business_day(d)] == []
