// Holidays and business days of every market, by sub-market and year.
#include <utility>
#include <vector>

#include "helpers.hpp"

using namespace calendars_test;

namespace {

struct Case {
    const char* calendar;
    const char* date;
    bool business;
};

void check(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        const Calendar k = cal(c->calendar);
        EXPECT_EQ(k.is_business_day(D(c->date)), c->business) << c->calendar << " " << c->date;
        // With no edits the composed test and the market's own rule agree.
        EXPECT_EQ(k.impl_is_business_day(D(c->date)), c->business) << c->calendar << " " << c->date;
    }
}

constexpr bool H = false;  // holiday
constexpr bool B = true;   // business day

}  // namespace

TEST(MarketCalendars, Europe) {
    const Case cases[] = {
        // TARGET: the modern holidays start in 2000; the 31 December closings of 1998, 1999 and 2001.
        {"TARGET", "1999-12-31", H}, {"TARGET", "2001-12-31", H}, {"TARGET", "2002-12-31", B},
        {"TARGET", "1998-12-31", H}, {"TARGET", "1998-05-01", B}, {"TARGET", "1999-04-02", B},
        {"TARGET", "2000-04-21", H}, {"TARGET", "2000-04-24", H}, {"TARGET", "1997-12-26", B},
        {"TARGET", "2000-12-26", H}, {"TARGET", "2024-03-29", H}, {"TARGET", "2024-04-01", H},
        {"TARGET", "2024-05-01", H}, {"TARGET", "2024-12-24", B}, {"TARGET", "2024-12-25", H},
        {"TARGET", "1990-01-01", H}, {"TARGET", "2024-06-01", H}, {"TARGET", "2024-06-03", B},
        {"TARGET", "2024-05-09", B},
        // United Kingdom: moved and jubilee bank holidays, Christmas and New Year substitutes.
        {"UnitedKingdom(Settlement)", "2020-05-08", H}, {"UnitedKingdom(Settlement)", "2020-05-04", B},
        {"UnitedKingdom(Settlement)", "1995-05-01", B}, {"UnitedKingdom(Settlement)", "1995-05-08", H},
        {"UnitedKingdom(Settlement)", "2022-06-02", H}, {"UnitedKingdom(Settlement)", "2022-06-03", H},
        {"UnitedKingdom(Settlement)", "2022-05-30", B}, {"UnitedKingdom(Settlement)", "2012-06-04", H},
        {"UnitedKingdom(Settlement)", "2012-06-05", H}, {"UnitedKingdom(Settlement)", "2012-05-28", B},
        {"UnitedKingdom(Settlement)", "2002-06-03", H}, {"UnitedKingdom(Settlement)", "2002-06-04", H},
        {"UnitedKingdom(Settlement)", "2021-12-27", H}, {"UnitedKingdom(Settlement)", "2021-12-28", H},
        {"UnitedKingdom(Settlement)", "2024-12-27", B}, {"UnitedKingdom(Settlement)", "2022-01-03", H},
        {"UnitedKingdom(Settlement)", "2022-09-19", H}, {"UnitedKingdom(Settlement)", "2023-05-08", H},
        {"UnitedKingdom(Settlement)", "2011-04-29", H}, {"UnitedKingdom(Settlement)", "1999-12-31", H},
        {"UnitedKingdom(Settlement)", "2024-05-06", H}, {"UnitedKingdom(Settlement)", "2024-05-27", H},
        {"UnitedKingdom(Settlement)", "2024-08-26", H}, {"UnitedKingdom(Settlement)", "2024-03-29", H},
        {"UnitedKingdom(Settlement)", "2024-04-01", H}, {"UnitedKingdom(Settlement)", "2024-08-19", B},
        // Sweden: Whit Monday gave way to the National Day in 2005; Midsummer Eve.
        {"Sweden", "2004-05-31", H}, {"Sweden", "2005-05-16", B}, {"Sweden", "2005-06-06", H},
        {"Sweden", "2004-06-07", B}, {"Sweden", "2024-06-21", H}, {"Sweden", "2024-06-20", B},
        {"Sweden", "2023-01-06", H}, {"Sweden", "2024-05-09", H}, {"Sweden", "2024-12-31", H},
        // Denmark: General Prayer Day until 2023, Friday after Ascension from 2009.
        {"Denmark", "2023-05-05", H}, {"Denmark", "2024-04-26", B}, {"Denmark", "2008-05-02", B},
        {"Denmark", "2009-05-22", H}, {"Denmark", "2024-05-10", H}, {"Denmark", "2024-03-28", H},
        {"Denmark", "2024-06-05", H},
        // Norway: Christmas Eve from 2002.
        {"Norway", "2001-12-24", B}, {"Norway", "2002-12-24", H}, {"Norway", "2024-05-17", H},
        {"Norway", "2024-03-28", H}, {"Norway", "2024-12-31", B},
        // Switzerland.
        {"Switzerland", "2024-01-02", H}, {"Switzerland", "2024-08-01", H}, {"Switzerland", "2024-05-20", H},
        {"Switzerland", "2024-05-09", H}, {"Switzerland", "2024-12-24", B},
        // South Africa: a Sunday holiday moves to Monday, a Saturday one does not; one-off days.
        {"SouthAfrica", "2024-06-17", H}, {"SouthAfrica", "2024-04-29", B}, {"SouthAfrica", "2023-12-15", H},
        {"SouthAfrica", "2022-12-27", H}, {"SouthAfrica", "2000-01-03", B}, {"SouthAfrica", "2024-05-29", H},
        {"SouthAfrica", "2024-04-01", H}, {"SouthAfrica", "2026-11-04", H}, {"SouthAfrica", "2026-11-05", B},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(MarketCalendars, Americas) {
    const Case cases[] = {
        // Good Friday closes the exchange and the bond market, not the federal calendar.
        {"UnitedStates(Sofr)", "2024-01-01", H}, {"UnitedStates(Nyse)", "2024-01-01", H},
        {"UnitedStates(Sofr)", "2024-03-29", H}, {"UnitedStates(Settlement)", "2024-03-29", B},
        {"UnitedStates(Sofr)", "2024-01-15", H}, {"UnitedStates(GovernmentBond)", "2024-01-15", H},
        {"UnitedStates(Sofr)", "1982-01-18", B},
        {"UnitedStates(Sofr)", "2022-06-20", H}, {"UnitedStates(Sofr)", "2021-06-18", B},
        {"UnitedStates(Sofr)", "2023-06-19", H}, {"UnitedStates(Nerc)", "2023-06-19", B},
        {"UnitedStates(Sofr)", "2012-10-30", H}, {"UnitedStates(Sofr)", "2012-10-29", B},
        {"UnitedStates(Sofr)", "2004-06-11", H}, {"UnitedStates(Sofr)", "2018-12-05", H},
        {"UnitedStates(Sofr)", "1975-10-27", H}, {"UnitedStates(Sofr)", "1975-11-11", B},
        {"UnitedStates(Sofr)", "2023-11-10", B}, {"UnitedStates(Sofr)", "2018-11-12", H},
        {"UnitedStates(Sofr)", "2024-09-02", H}, {"UnitedStates(Sofr)", "2024-10-14", H},
        {"UnitedStates(LiborImpact)", "2024-10-14", H}, {"UnitedStates(Sofr)", "2022-01-03", B},
        {"UnitedStates(Settlement)", "1969-02-21", H}, {"UnitedStates(Settlement)", "1970-05-29", H},
        {"UnitedStates(Settlement)", "2024-02-19", H}, {"UnitedStates(Settlement)", "2024-05-27", H},
        {"UnitedStates(FederalReserve)", "2020-07-03", B}, {"UnitedStates(Nyse)", "2021-07-05", H},
        {"UnitedStates(Nyse)", "2024-11-28", H}, {"UnitedStates(Nyse)", "2024-11-29", B},
        // 1 January 2022 fell on a Saturday: no Friday observance anywhere.
        {"UnitedStates(Settlement)", "2021-12-31", B}, {"UnitedStates(LiborImpact)", "2021-12-31", B},
        {"UnitedStates(Nyse)", "2021-12-31", B}, {"UnitedStates(GovernmentBond)", "2021-12-31", B},
        {"UnitedStates(Nerc)", "2021-12-31", B}, {"UnitedStates(FederalReserve)", "2021-12-31", B},
        {"UnitedStates(Sofr)", "2021-12-31", B},
        {"UnitedStates(Settlement)", "2021-12-24", H}, {"UnitedStates(Sofr)", "2021-12-24", H},
        {"UnitedStates(Nyse)", "2022-12-26", H}, {"UnitedStates(Sofr)", "2022-12-26", H},
        // Canada: Settlement-only days, Family Day from 2008, Christmas pair on a weekend.
        {"Canada(Settlement)", "2024-09-30", H}, {"Canada(TSX)", "2024-09-30", B},
        {"Canada(Settlement)", "2020-09-30", B}, {"Canada(Settlement)", "2024-11-11", H},
        {"Canada(TSX)", "2024-11-11", B}, {"Canada(Settlement)", "2023-11-13", H},
        {"Canada(TSX)", "2008-02-18", H}, {"Canada(TSX)", "2007-02-19", B},
        {"Canada(TSX)", "2022-12-26", H}, {"Canada(TSX)", "2022-12-27", H},
        {"Canada(TSX)", "2024-03-29", H}, {"Canada(TSX)", "2024-04-01", B}, {"Canada(TSX)", "2024-05-20", H},
        {"Canada(TSX)", "2024-10-14", H}, {"Canada(TSX)", "2024-08-05", H}, {"Canada(TSX)", "2023-01-02", H},
        // Brazil: Carnival, Corpus Christi, exchange-only days and the exchange's year end.
        {"Brazil(Settlement)", "2023-02-20", H}, {"Brazil(Exchange)", "2023-02-20", H},
        {"Brazil(Settlement)", "2023-02-21", H}, {"Brazil(Exchange)", "2023-02-21", H},
        {"Brazil(Settlement)", "2023-06-08", H}, {"Brazil(Exchange)", "2023-06-08", H},
        {"Brazil(Settlement)", "2023-04-07", H}, {"Brazil(Settlement)", "2023-02-22", B},
        {"Brazil(Exchange)", "2024-01-25", H}, {"Brazil(Settlement)", "2024-01-25", B},
        {"Brazil(Exchange)", "2023-11-20", H}, {"Brazil(Settlement)", "2023-11-20", B},
        {"Brazil(Exchange)", "2006-11-20", B}, {"Brazil(Exchange)", "2024-11-20", H},
        {"Brazil(Settlement)", "2024-11-20", H}, {"Brazil(Exchange)", "2023-12-29", H},
        {"Brazil(Settlement)", "2023-12-29", B}, {"Brazil(Exchange)", "2025-12-31", H},
        {"Brazil(Settlement)", "2025-12-31", B}, {"Brazil(Exchange)", "2025-12-24", H},
        {"Brazil(Exchange)", "2025-12-30", B}, {"Brazil(Exchange)", "2022-12-30", H},
        // Chile: movable holidays by weekday and year.
        {"Chile(SSE)", "2024-02-29", B}, {"Chile(SSE)", "2018-09-17", H}, {"Chile(SSE)", "2021-09-17", H},
        {"Chile(SSE)", "2015-09-17", B}, {"Chile(SSE)", "2019-09-20", H}, {"Chile(SSE)", "2023-10-09", H},
        {"Chile(SSE)", "2024-10-14", B}, {"Chile(SSE)", "2023-06-26", H}, {"Chile(SSE)", "2018-07-02", H},
        {"Chile(SSE)", "2024-07-01", B}, {"Chile(SSE)", "2023-10-27", H}, {"Chile(SSE)", "2023-10-31", B},
        {"Chile(SSE)", "2018-11-02", H}, {"Chile(SSE)", "2007-10-31", B}, {"Chile(SSE)", "2008-10-31", H},
        {"Chile(SSE)", "2015-01-02", B}, {"Chile(SSE)", "2017-01-02", H}, {"Chile(SSE)", "2021-06-21", H},
        {"Chile(SSE)", "2020-06-22", B}, {"Chile(SSE)", "2024-03-29", H}, {"Chile(SSE)", "2024-12-31", H},
    };
    check(std::begin(cases), std::end(cases));
}

// Each US sub-market's weekday holidays of 2025, as its market published them, list for list.
TEST(MarketCalendars, UnitedStatesHolidaysOf2025) {
    const std::vector<const char*> federal = {"2025-01-01", "2025-01-20", "2025-02-17", "2025-05-26",
                                              "2025-06-19", "2025-07-04", "2025-09-01", "2025-10-13",
                                              "2025-11-11", "2025-11-27", "2025-12-25"};
    // The exchange adds Good Friday and the day of mourning for President Carter, and trades on Columbus
    // and Veterans Day.
    const std::vector<const char*> nyse = {"2025-01-01", "2025-01-09", "2025-01-20", "2025-02-17",
                                           "2025-04-18", "2025-05-26", "2025-06-19", "2025-07-04",
                                           "2025-09-01", "2025-11-27", "2025-12-25"};
    const std::vector<const char*> bonds = {"2025-01-01", "2025-01-20", "2025-02-17", "2025-04-18",
                                            "2025-05-26", "2025-06-19", "2025-07-04", "2025-09-01",
                                            "2025-10-13", "2025-11-11", "2025-11-27", "2025-12-25"};
    const std::vector<const char*> nerc = {"2025-01-01", "2025-05-26", "2025-07-04",
                                           "2025-09-01", "2025-11-27", "2025-12-25"};
    const std::pair<const char*, const std::vector<const char*>*> markets[] = {
        {"UnitedStates(Settlement)", &federal}, {"UnitedStates(LiborImpact)", &federal},
        {"UnitedStates(FederalReserve)", &federal}, {"UnitedStates(Nyse)", &nyse},
        {"UnitedStates(GovernmentBond)", &bonds}, {"UnitedStates(Sofr)", &bonds},
        {"UnitedStates(Nerc)", &nerc},
    };
    for (const auto& [name, dates] : markets) {
        std::vector<Date> expected;
        for (const char* d : *dates) expected.push_back(D(d));
        EXPECT_EQ(cal(name).holiday_list(D("2025-01-01"), D("2025-12-31"), false), expected) << name;
    }
}

// The years each rule starts or changes, and where each market keeps a weekend holiday.
TEST(MarketCalendars, UnitedStatesRuleYearsAndWeekendObservance) {
    constexpr const char* S = "UnitedStates(Settlement)";
    constexpr const char* L = "UnitedStates(LiborImpact)";
    constexpr const char* F = "UnitedStates(FederalReserve)";
    constexpr const char* N = "UnitedStates(Nyse)";
    constexpr const char* G = "UnitedStates(GovernmentBond)";
    constexpr const char* E = "UnitedStates(Nerc)";
    const Case cases[] = {
        // Martin Luther King Day: first kept in 1986; by the exchange from 1998.
        {S, "1985-01-21", B}, {S, "1986-01-20", H}, {F, "1985-01-21", B}, {F, "1986-01-20", H},
        {G, "1985-01-21", B}, {G, "1986-01-20", H}, {N, "1997-01-20", B}, {N, "1998-01-19", H},
        {E, "2025-01-20", B},
        // Juneteenth from 2022 (19 June 2021 a Saturday, 2022 a Sunday, 2027 a Saturday).
        {S, "2021-06-18", B}, {N, "2021-06-18", B}, {G, "2021-06-18", B}, {S, "2022-06-20", H},
        {L, "2022-06-20", H}, {F, "2022-06-20", H}, {N, "2022-06-20", H}, {G, "2022-06-20", H},
        {E, "2022-06-20", B}, {S, "2027-06-18", H}, {N, "2027-06-18", H}, {G, "2027-06-18", H},
        {F, "2027-06-18", B},
        // Columbus Day from 1971; Veterans Day on the fourth Monday of October from 1971 to 1977.
        {S, "1970-10-12", B}, {S, "1971-10-11", H}, {G, "1971-10-11", H}, {N, "1971-10-11", B},
        {S, "1970-11-11", H}, {S, "1971-10-25", H}, {S, "1971-11-11", B}, {G, "1971-10-25", H},
        {S, "1977-10-24", H}, {S, "1977-11-11", B}, {S, "1978-11-10", H}, {G, "1978-11-10", B},
        {F, "1978-11-10", B}, {N, "1977-10-24", B},
        // Saturday holidays: the federal calendar and the exchange close the Friday before, the Reserve
        // Banks and the power market do not; the bond market does so except on Veterans Day.
        {S, "2020-07-03", H}, {N, "2020-07-03", H}, {G, "2020-07-03", H}, {F, "2020-07-03", B},
        {E, "2020-07-03", B}, {S, "2021-12-24", H}, {N, "2021-12-24", H}, {G, "2021-12-24", H},
        {F, "2021-12-24", B}, {E, "2021-12-24", B}, {S, "2023-11-10", H}, {F, "2023-11-10", B},
        {G, "2023-11-10", B}, {G, "2017-11-10", B},
        // Sunday holidays move to Monday everywhere; New Year's Day on a Saturday moves nowhere.
        {S, "2023-01-02", H}, {F, "2023-01-02", H}, {N, "2023-01-02", H}, {E, "2023-01-02", H},
        {E, "2022-12-26", H}, {F, "2022-12-26", H}, {S, "2021-12-31", B}, {N, "2021-12-31", B},
        {E, "2010-12-31", B}, {E, "2025-02-17", B}, {E, "2024-11-11", B},
        // Good Friday: the exchange every year; the bond market except when it opened for the jobs report.
        {N, "2021-04-02", H}, {N, "2023-04-07", H}, {G, "2021-04-02", B}, {G, "2023-04-07", B},
        {G, "2012-04-06", B}, {G, "2015-04-03", B}, {G, "2024-03-29", H}, {G, "2022-04-15", H},
        {S, "2025-04-18", B}, {F, "2025-04-18", B},
        // One-off closings of the exchange and of the bond market.
        {N, "1972-11-07", H}, {N, "1980-11-04", H}, {N, "1984-11-06", B}, {N, "1977-07-14", H},
        {N, "1985-09-27", H}, {N, "2001-09-11", H}, {N, "2001-09-14", H}, {N, "2001-09-17", B},
        {G, "2001-09-12", H}, {G, "2001-09-13", B}, {N, "2012-10-29", H}, {G, "2012-10-29", B},
        {G, "2012-10-30", H}, {N, "2018-12-05", H}, {G, "2018-12-05", H}, {N, "2025-01-09", H},
        {G, "2025-01-09", B}, {S, "2025-01-09", B}, {S, "2001-09-11", B}, {N, "2007-01-02", H},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(MarketCalendars, Japan) {
    const Case cases[] = {
        // Equinox days by formula.
        {"Japan", "2024-03-20", H}, {"Japan", "1979-03-21", H}, {"Japan", "2101-03-21", H},
        {"Japan", "2024-09-23", H}, {"Japan", "2009-09-23", H}, {"Japan", "1979-09-24", H},
        // Citizens' holidays between two national holidays.
        {"Japan", "2009-09-22", H}, {"Japan", "2015-09-22", H}, {"Japan", "2019-04-30", H},
        {"Japan", "2019-05-02", H}, {"Japan", "1984-05-04", B},
        // Substitute holidays.
        {"Japan", "2019-05-06", H}, {"Japan", "2008-05-06", H}, {"Japan", "2003-05-06", B},
        {"Japan", "1973-04-30", H}, {"Japan", "1973-02-12", B}, {"Japan", "2018-12-24", H},
        {"Japan", "2019-12-23", B},
        // Olympic moves of 2020 and 2021.
        {"Japan", "2020-07-23", H}, {"Japan", "2020-07-24", H}, {"Japan", "2020-07-20", B},
        {"Japan", "2021-10-11", B}, {"Japan", "2019-10-22", H}, {"Japan", "2020-08-10", H},
        {"Japan", "2021-08-09", H}, {"Japan", "2024-08-12", H},
        // Bank holidays and the start of the law.
        {"Japan", "2024-01-02", H}, {"Japan", "2024-01-03", H}, {"Japan", "2024-12-31", H},
        {"Japan", "1948-07-19", B}, {"Japan", "2024-01-08", H}, {"Japan", "1999-01-15", H},
        {"Japan", "2024-02-23", H}, {"Japan", "2019-02-22", B}, {"Japan", "2024-07-15", H},
        {"Japan", "2024-10-14", H}, {"Japan", "2024-11-04", H}, {"Japan", "2024-12-23", B},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(MarketCalendars, AsiaPacific) {
    const Case cases[] = {
        // China: interbank working weekends, exchange-only closings, table span and its fallback.
        {"China(SSE)", "2024-02-09", H}, {"China(IB)", "2024-02-09", B}, {"China(IB)", "2024-02-04", B},
        {"China(SSE)", "2024-02-04", H}, {"China(SSE)", "2024-10-07", H}, {"China(IB)", "2024-10-07", H},
        {"China(SSE)", "2027-02-08", B}, {"China(SSE)", "2030-01-01", H}, {"China(IB)", "2030-01-01", H},
        {"China(IB)", "2024-02-03", H}, {"China(SSE)", "2004-01-19", H}, {"China(IB)", "2004-01-19", B},
        {"China(IB)", "2004-01-17", B}, {"China(SSE)", "2026-10-07", H}, {"China(SSE)", "2026-10-09", B},
        // South Korea: table, fallback outside it, and the exchange's year-end closing.
        {"SouthKorea(KRX)", "2024-12-31", H}, {"SouthKorea(Settlement)", "2024-12-31", B},
        {"SouthKorea(KRX)", "2022-12-30", H}, {"SouthKorea(Settlement)", "2022-12-30", B},
        {"SouthKorea(KRX)", "2022-12-29", B}, {"SouthKorea(Settlement)", "2024-10-01", H},
        {"SouthKorea(Settlement)", "2051-05-05", H}, {"SouthKorea(Settlement)", "2003-06-06", H},
        {"SouthKorea(Settlement)", "2051-05-04", B}, {"SouthKorea(Settlement)", "2024-04-10", H},
        {"SouthKorea(Settlement)", "2050-12-26", H}, {"SouthKorea(KRX)", "2051-12-29", H},
        // Australia.
        {"Australia(Settlement)", "2022-09-22", H}, {"Australia(ASX)", "2022-09-22", H},
        {"Australia(Settlement)", "2024-08-05", H}, {"Australia(ASX)", "2024-08-05", B},
        {"Australia(Settlement)", "2024-10-07", H}, {"Australia(ASX)", "2024-10-07", B},
        {"Australia(ASX)", "2021-01-26", H}, {"Australia(ASX)", "2020-04-27", B},
        {"Australia(ASX)", "2024-06-10", H}, {"Australia(ASX)", "2022-12-27", H},
        // New Zealand.
        {"NewZealand(Wellington)", "2022-01-03", H}, {"NewZealand(Wellington)", "2022-01-04", H},
        {"NewZealand(Wellington)", "2023-01-02", H}, {"NewZealand(Wellington)", "2023-01-03", H},
        {"NewZealand(Wellington)", "2015-04-27", H}, {"NewZealand(Wellington)", "2009-04-27", B},
        {"NewZealand(Wellington)", "2010-02-08", B}, {"NewZealand(Wellington)", "2016-02-08", H},
        {"NewZealand(Wellington)", "2024-01-22", H}, {"NewZealand(Auckland)", "2024-01-22", B},
        {"NewZealand(Auckland)", "2024-01-29", H}, {"NewZealand(Wellington)", "2024-01-29", B},
        {"NewZealand(Auckland)", "2021-02-01", H}, {"NewZealand(Wellington)", "2024-06-28", H},
        {"NewZealand(Wellington)", "2024-06-03", H}, {"NewZealand(Wellington)", "2024-10-28", H},
        {"NewZealand(Wellington)", "2022-09-26", H}, {"NewZealand(Auckland)", "2052-06-21", H},
    };
    check(std::begin(cases), std::end(cases));
}

// Weekend observances that move a holiday onto the next weekdays, and the first years of changed rules.
TEST(MarketCalendars, ObservedDaysAndRuleChangesAcrossYears) {
    const Case cases[] = {
        // Juneteenth on a Saturday is kept on the Friday before, except by the Reserve Banks.
        {"UnitedStates(Sofr)", "2027-06-18", H}, {"UnitedStates(Settlement)", "2027-06-18", H},
        {"UnitedStates(Sofr)", "2022-06-17", B},
        // Canada: Canada Day on a Saturday, the Christmas pair on a weekend, New Year on a Saturday.
        {"Canada(TSX)", "2023-07-03", H}, {"Canada(TSX)", "2021-12-27", H}, {"Canada(TSX)", "2021-12-28", H},
        {"Canada(TSX)", "2022-01-03", H}, {"Canada(Settlement)", "2021-09-30", H},
        // Australia: New Year on a Sunday, the Christmas pair on a weekend; ANZAC Day is never moved.
        {"Australia(ASX)", "2023-01-02", H}, {"Australia(ASX)", "2021-12-27", H},
        {"Australia(ASX)", "2021-12-28", H}, {"Australia(ASX)", "2015-04-27", B},
        // New Zealand: the Christmas pair on a weekend; ANZAC Day on a Sunday moves from 2014.
        {"NewZealand(Wellington)", "2021-12-27", H}, {"NewZealand(Wellington)", "2021-12-28", H},
        {"NewZealand(Wellington)", "2013-02-06", H}, {"NewZealand(Wellington)", "2021-04-26", H},
        // Europe: Midsummer Eve, no shift in Switzerland, the United Kingdom's Christmas and New Year substitutes.
        {"Sweden", "2021-06-25", H}, {"Switzerland", "2022-01-03", B},
        {"UnitedKingdom(Settlement)", "2016-12-27", H}, {"UnitedKingdom(Settlement)", "2010-12-27", H},
        {"UnitedKingdom(Settlement)", "2010-12-28", H}, {"UnitedKingdom(Settlement)", "2017-01-02", H},
        {"SouthAfrica", "2023-01-02", H}, {"SouthAfrica", "2022-12-26", H},
        {"TARGET", "2011-04-22", H}, {"TARGET", "2011-04-25", H}, {"Denmark", "2024-05-09", H},
        // Japan: substitute after a Sunday holiday, 4 May as a citizens' holiday before it became a national one.
        {"Japan", "2013-05-06", H}, {"Japan", "2006-05-04", H}, {"Japan", "1988-05-04", H},
        // The exchange's year-end closing on the Friday when 31 December falls on a weekend.
        {"Brazil(Exchange)", "2021-12-31", H}, {"Brazil(Exchange)", "2022-12-30", H},
        {"Chile(SSE)", "2023-01-02", H}, {"Chile(SSE)", "2012-09-17", H},
    };
    check(std::begin(cases), std::end(cases));
}

// Good Friday and Easter Monday from Easter Sundays known by date (the earliest and latest possible, and Easter
// across March and April), with the Thursday before and the Tuesday after open.
TEST(MarketCalendars, GoodFridayAndEasterMondayAcrossYears) {
    struct Easter {
        const char* thursday;
        const char* good_friday;
        const char* easter_monday;
        const char* tuesday;
    };
    const Easter years[] = {
        {"2000-04-20", "2000-04-21", "2000-04-24", "2000-04-25"},  // Easter Sunday 23 April
        {"2008-03-20", "2008-03-21", "2008-03-24", "2008-03-25"},  // 23 March
        {"2011-04-21", "2011-04-22", "2011-04-25", "2011-04-26"},  // 24 April
        {"2016-03-24", "2016-03-25", "2016-03-28", "2016-03-29"},  // 27 March
        {"2019-04-18", "2019-04-19", "2019-04-22", "2019-04-23"},  // 21 April
        {"2024-03-28", "2024-03-29", "2024-04-01", "2024-04-02"},  // 31 March
        {"2025-04-17", "2025-04-18", "2025-04-21", "2025-04-22"},  // 20 April
        {"2038-04-22", "2038-04-23", "2038-04-26", "2038-04-27"},  // 25 April, the latest
        {"2285-03-19", "2285-03-20", "2285-03-23", "2285-03-24"},  // 22 March, the earliest
    };
    for (const char* name : {"TARGET", "UnitedKingdom(Settlement)"}) {
        for (const auto& y : years) {
            const Case cases[] = {{name, y.thursday, B}, {name, y.good_friday, H}, {name, y.easter_monday, H},
                                  {name, y.tuesday, B}};
            check(std::begin(cases), std::end(cases));
        }
    }
}
