/*
 * Checks the conventions that each rate index reports: currency, calendar, day count, fixing lag,
 * and the swap terms it gives for a tenor. A table with one row per rate index is walked in the
 * order of the index kinds, and each row is compared with the details object looked up from the
 * index. The remaining tests cover what a table cannot hold: the tenor rule of the BBSW family,
 * the error for kinds that are not rates, likeness between related indices, and calendars that do
 * not share changes. Most comparisons are made on formatted text, so the wording of the formatters
 * matters too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indices/marketindex.hpp"
#include "indices/rateindex.hpp"
#include "indices/rateindices/bbsw.hpp"
#include "indices/rateindices/sofr.hpp"
#include "time/date.hpp"
#include "utils/format.hpp"

using marivel::indices::fxpair::FxPair;
using marivel::indices::marketindex::MarketIndex;
using marivel::indices::marketindex::QuoteType;
using marivel::indices::rateindex::RateDefinition;
using marivel::indices::rateindex::SwapConventions;
using marivel::currencies::currency::Currency;
using marivel::time::enums::BusinessDayConvention;
using marivel::time::enums::Frequency;
using marivel::time::enums::TimeUnit;
using marivel::time::period::Period;

namespace {

// Joins the three parts into the form used in the table, such as "Actual360, Simple, Annual", so
// that a mismatch prints something readable.
std::string text(const RateDefinition& r) {
    return marivel::format("{}, {}, {}", r.day_counter, r.compounding, r.frequency);
}

// The conventions of every rate index, transcribed from the market conventions they follow.
struct Row {
    // Must equal the display text of the index kind at the same position; the row test relies on
    // it to prove the order.
    const char* name;
    const char* currency;
    const char* calendar;
    // How the index's own rate accrues. CDI is the one row that compounds; the others are simple.
    const char* rate_definition;
    // How often the index itself is set, which is separate from the frequency inside
    // rate_definition: TIBOR3m is Quarterly here while its definition says Semiannual.
    const char* frequency;
    // Not the same as settlement_days: SOFR has a fixing lag of 1 and settles after 2, while BBSW
    // has 0 and 1.
    long fixing_lag;
    // True for the daily rows except SHIBOR1d, and false for the term rows. Daily frequency alone
    // therefore does not decide it.
    bool in_arrears;
    // The fixed leg can count days differently from the index. NIBOR and EURIBOR accrue on
    // Actual360 but pay fixed on Thirty360, and SHIBOR pays fixed on Actual365.
    const char* fixed_rate_definition;
    int settlement_days;
    const char* fixed_leg_frequency;  // for BBSW: the frequency of tenors below four years
    // Equals the index's own frequency where in_arrears is false. The in-arrears rows pay Annual
    // instead, apart from CDI, which pays Once.
    const char* floating_leg_frequency;
    // Repeats the day counter of rate_definition in every row, so the floating leg counts days as
    // the index does, whatever the fixed leg uses.
    const char* floating_day_counter;
};
// The row order is part of the data, because the position is cast to an index kind. A new rate
// index needs its row at the matching position; adding it at the end would shift the names against
// the kinds.
const Row kRows[] = {
    {"FedFunds", "USD", "UnitedStates(FederalReserve)", "Actual360, Simple, Annual", "Daily", 0, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"CDI", "BRL", "Brazil(Settlement)", "Business252, Compounded, Annual", "Daily", 0, true, "Business252, Compounded, Annual", 0, "Once", "Once", "Business252"},
    {"DESTR", "DKK", "Denmark", "Actual360, Simple, Annual", "Daily", 0, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"KOFR", "KRW", "SouthKorea(Settlement)", "Actual365, Simple, Annual", "Daily", 0, true, "Actual365, Simple, Annual", 2, "Annual", "Annual", "Actual365"},
    {"ZARONIA", "ZAR", "SouthAfrica", "Actual365, Simple, Annual", "Daily", 0, true, "Actual365, Simple, Annual", 0, "Annual", "Annual", "Actual365"},
    {"BBSW1m", "AUD", "Australia(Settlement)", "Actual365, Simple, Annual", "Monthly", 0, false, "Actual365, Simple, Annual", 1, "Quarterly", "Monthly", "Actual365"},
    {"BBSW2m", "AUD", "Australia(Settlement)", "Actual365, Simple, Annual", "Bimonthly", 0, false, "Actual365, Simple, Annual", 1, "Quarterly", "Bimonthly", "Actual365"},
    {"BBSW3m", "AUD", "Australia(Settlement)", "Actual365, Simple, Annual", "Quarterly", 0, false, "Actual365, Simple, Annual", 1, "Quarterly", "Quarterly", "Actual365"},
    {"BBSW4m", "AUD", "Australia(Settlement)", "Actual365, Simple, Annual", "EveryFourthMonth", 0, false, "Actual365, Simple, Annual", 1, "Quarterly", "EveryFourthMonth", "Actual365"},
    {"BBSW6m", "AUD", "Australia(Settlement)", "Actual365, Simple, Annual", "Semiannual", 0, false, "Actual365, Simple, Annual", 1, "Quarterly", "Semiannual", "Actual365"},
    {"BKBM1m", "NZD", "NewZealand(Wellington)", "Actual365, Simple, Annual", "Monthly", 0, false, "Actual365, Simple, Annual", 0, "Semiannual", "Monthly", "Actual365"},
    {"BKBM2m", "NZD", "NewZealand(Wellington)", "Actual365, Simple, Annual", "Bimonthly", 0, false, "Actual365, Simple, Annual", 0, "Semiannual", "Bimonthly", "Actual365"},
    {"BKBM3m", "NZD", "NewZealand(Wellington)", "Actual365, Simple, Annual", "Quarterly", 0, false, "Actual365, Simple, Annual", 0, "Semiannual", "Quarterly", "Actual365"},
    {"BKBM4m", "NZD", "NewZealand(Wellington)", "Actual365, Simple, Annual", "EveryFourthMonth", 0, false, "Actual365, Simple, Annual", 0, "Semiannual", "EveryFourthMonth", "Actual365"},
    {"BKBM6m", "NZD", "NewZealand(Wellington)", "Actual365, Simple, Annual", "Semiannual", 0, false, "Actual365, Simple, Annual", 0, "Semiannual", "Semiannual", "Actual365"},
    {"NIBOR1m", "NOK", "Norway", "Actual360, Simple, Annual", "Monthly", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Monthly", "Actual360"},
    {"NIBOR3m", "NOK", "Norway", "Actual360, Simple, Annual", "Quarterly", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Quarterly", "Actual360"},
    {"NIBOR6m", "NOK", "Norway", "Actual360, Simple, Annual", "Semiannual", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Semiannual", "Actual360"},
    {"NIBOR12m", "NOK", "Norway", "Actual360, Simple, Annual", "Annual", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"SHIBOR1d", "CNY", "China(IB)", "Actual360, Simple, Annual", "Daily", 0, false, "Actual365, Simple, Annual", 0, "Quarterly", "Daily", "Actual360"},
    {"SHIBOR1w", "CNY", "China(IB)", "Actual360, Simple, Annual", "Weekly", 1, false, "Actual365, Simple, Annual", 1, "Quarterly", "Weekly", "Actual360"},
    {"SHIBOR2w", "CNY", "China(IB)", "Actual360, Simple, Annual", "Biweekly", 1, false, "Actual365, Simple, Annual", 1, "Quarterly", "Biweekly", "Actual360"},
    {"SHIBOR1m", "CNY", "China(IB)", "Actual360, Simple, Annual", "Monthly", 1, false, "Actual365, Simple, Annual", 1, "Quarterly", "Monthly", "Actual360"},
    {"SHIBOR3m", "CNY", "China(IB)", "Actual360, Simple, Annual", "Quarterly", 1, false, "Actual365, Simple, Annual", 1, "Quarterly", "Quarterly", "Actual360"},
    {"SHIBOR6m", "CNY", "China(IB)", "Actual360, Simple, Annual", "Semiannual", 1, false, "Actual365, Simple, Annual", 1, "Quarterly", "Semiannual", "Actual360"},
    {"SHIBOR12m", "CNY", "China(IB)", "Actual360, Simple, Annual", "Annual", 1, false, "Actual365, Simple, Annual", 1, "Quarterly", "Annual", "Actual360"},
    {"EURIBOR1w", "EUR", "TARGET", "Actual360, Simple, Annual", "Weekly", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Weekly", "Actual360"},
    {"SOFR", "USD", "UnitedStates(Sofr)", "Actual360, Simple, Annual", "Daily", 1, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"SOFRCompounded", "USD", "UnitedStates(Sofr)", "Actual360, Simple, Annual", "Daily", 1, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"TermSOFR1m", "USD", "UnitedStates(Sofr)", "Actual360, Simple, Annual", "Monthly", 1, false, "Actual360, Simple, Annual", 2, "Semiannual", "Monthly", "Actual360"},
    {"TermSOFR3m", "USD", "UnitedStates(Sofr)", "Actual360, Simple, Annual", "Quarterly", 1, false, "Actual360, Simple, Annual", 2, "Semiannual", "Quarterly", "Actual360"},
    {"TermSOFR6m", "USD", "UnitedStates(Sofr)", "Actual360, Simple, Annual", "Semiannual", 1, false, "Actual360, Simple, Annual", 2, "Semiannual", "Semiannual", "Actual360"},
    {"TermSOFR12m", "USD", "UnitedStates(Sofr)", "Actual360, Simple, Annual", "Annual", 1, false, "Actual360, Simple, Annual", 2, "Semiannual", "Annual", "Actual360"},
    {"ESTR", "EUR", "TARGET", "Actual360, Simple, Annual", "Daily", 1, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"EURIBOR1m", "EUR", "TARGET", "Actual360, Simple, Annual", "Monthly", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Monthly", "Actual360"},
    {"EURIBOR3m", "EUR", "TARGET", "Actual360, Simple, Annual", "Quarterly", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Quarterly", "Actual360"},
    {"EURIBOR6m", "EUR", "TARGET", "Actual360, Simple, Annual", "Semiannual", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Semiannual", "Actual360"},
    {"EURIBOR12m", "EUR", "TARGET", "Actual360, Simple, Annual", "Annual", 2, false, "Thirty360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"SONIA", "GBP", "UnitedKingdom(Settlement)", "Actual365, Simple, Annual", "Daily", 0, true, "Actual365, Simple, Annual", 0, "Annual", "Annual", "Actual365"},
    {"TONAR", "JPY", "Japan", "Actual365, Simple, Annual", "Daily", 1, true, "Actual365, Simple, Annual", 2, "Annual", "Annual", "Actual365"},
    {"TIBOR3m", "JPY", "Japan", "Actual365, Simple, Semiannual", "Quarterly", 2, false, "Actual365, Simple, Annual", 2, "Semiannual", "Quarterly", "Actual365"},
    {"TIBOR6m", "JPY", "Japan", "Actual365, Simple, Semiannual", "Semiannual", 2, false, "Actual365, Simple, Annual", 2, "Semiannual", "Semiannual", "Actual365"},
    {"SARON", "CHF", "Switzerland", "Actual360, Simple, Annual", "Daily", 0, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"CORRA", "CAD", "Canada(Settlement)", "Actual365, Simple, Annual", "Daily", 0, true, "Actual365, Simple, Annual", 1, "Annual", "Annual", "Actual365"},
    {"AONIA", "AUD", "Australia(Settlement)", "Actual365, Simple, Annual", "Daily", 0, true, "Actual365, Simple, Annual", 2, "Annual", "Annual", "Actual365"},
    {"NZONIA", "NZD", "NewZealand(Wellington)", "Actual365, Simple, Annual", "Daily", 0, true, "Actual365, Simple, Annual", 2, "Annual", "Annual", "Actual365"},
    {"NOWA", "NOK", "Norway", "Actual360, Simple, Annual", "Daily", 1, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"SWESTR", "SEK", "Sweden", "Actual360, Simple, Annual", "Daily", 1, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
    {"ICP", "CLP", "NullCalendar", "Actual360, Simple, Annual", "Daily", 1, true, "Actual360, Simple, Annual", 2, "Annual", "Annual", "Actual360"},
};

// Mixes units and sizes so that a hidden dependence on the tenor would show up. The set has
// entries on both sides of the BBSW rule, for instance 3 days and 10 years, which is why one
// expected fixed-leg frequency cannot serve that family.
const Period kTenors[] = {Period(3, TimeUnit::Days), Period(2, TimeUnit::Weeks), Period(6, TimeUnit::Months),
                          Period(1, TimeUnit::Years), Period(10, TimeUnit::Years), Period(730, TimeUnit::Days)};

// True when the name starts with BBSW, since rfind from position 0 can match only there. Names
// such as BKBM3m do not pass.
bool is_bbsw(const std::string& name) { return name.rfind("BBSW", 0) == 0; }

}  // namespace

// Looks each index up through MarketIndex and not through its concrete class, so the lookup is
// tested along with the values.
TEST(RateIndexConventions, EveryIndexRowByRow) {
    // A missing or extra row ends the test here, before positions are turned into kinds.
    ASSERT_EQ(std::size(kRows), MarketIndex::rate_index_count);
    for (std::size_t k = 0; k < std::size(kRows); ++k) {
        const Row& r = kRows[k];
        SCOPED_TRACE(r.name);
        const MarketIndex index(static_cast<MarketIndex::Kind>(k));
        // Fatal on purpose: once the order is off, each comparison below would be made against the
        // wrong row.
        ASSERT_EQ(index.to_string(), r.name);  // row k is variant k
        auto h = index.rate_index_details();
        ASSERT_TRUE(h.ok()) << h.error().to_string();
        // The first star opens the result and the second reaches the details object behind it. The
        // reference stays usable because h lives until the end of the loop body.
        const auto& d = **h;
        EXPECT_EQ(d.name(), r.name);
        EXPECT_EQ(d.quote_type(), QuoteType::Rate);
        // Pins the number behind the enumerator as well as its name, so reordering the quote types
        // makes this fail.
        EXPECT_EQ(static_cast<int>(d.quote_type()), 2);
        EXPECT_EQ(d.market_index(), index);
        EXPECT_EQ(d.currency().as_str(), r.currency);
        EXPECT_EQ(d.calendar().to_string(), r.calendar);
        EXPECT_EQ(text(d.rate_definition()), r.rate_definition);
        EXPECT_EQ(marivel::format("{}", d.frequency()), r.frequency);
        EXPECT_EQ(d.fixing_lag(), r.fixing_lag);
        EXPECT_EQ(d.is_in_arrears(), r.in_arrears);
        // Apart from the BBSW fixed leg, the swap terms must come out the same for each tenor, so
        // one row is compared with all six.
        for (const Period& tenor : kTenors) {
            SCOPED_TRACE(tenor.to_string());
            const SwapConventions s = d.swap_conventions(tenor);
            EXPECT_EQ(text(s.fixed_rate_definition), r.fixed_rate_definition);
            EXPECT_EQ(s.settlement_days, r.settlement_days);
            EXPECT_EQ(marivel::format("{}", s.floating_leg_frequency), r.floating_leg_frequency);
            EXPECT_EQ(marivel::format("{}", s.floating_day_counter), r.floating_day_counter);
            // Has no column in the table because the same convention is expected for each index
            // and tenor.
            EXPECT_EQ(s.business_day_convention, BusinessDayConvention::ModifiedFollowing);
            // BBSW changes its fixed-leg frequency with the tenor, so the single value in the row
            // would fail for some of them. The next test covers that family.
            if (!is_bbsw(r.name)) {
                EXPECT_EQ(marivel::format("{}", s.fixed_leg_frequency), r.fixed_leg_frequency);
            }
        }
    }
}

// The rule looks at the number in the tenor without converting its unit. Four years or more gives
// Semiannual, and so does a count of five or more in any of the units tried, even 5 days. Three
// years stays Quarterly, as do 4 months, 4 weeks and 4 days.
TEST(RateIndexConventions, BbswFixedLegFrequencyReadsTenorAsWritten) {
    struct Case { Period tenor; Frequency expected; };
    // The cases sit close to the limits: 3 and 4 years, 4 and 5 months, 4 and 5 days. Zero and
    // negative tenors fall on the Quarterly side, so -5 years is not read by its size.
    const Case cases[] = {
        {Period(1, TimeUnit::Years), Frequency::Quarterly},   {Period(3, TimeUnit::Years), Frequency::Quarterly},
        {Period(4, TimeUnit::Months), Frequency::Quarterly},  {Period(2, TimeUnit::Weeks), Frequency::Quarterly},
        {Period(3, TimeUnit::Days), Frequency::Quarterly},    {Period(4, TimeUnit::Days), Frequency::Quarterly},
        {Period(4, TimeUnit::Weeks), Frequency::Quarterly},   {Period(0, TimeUnit::Years), Frequency::Quarterly},
        {Period(-5, TimeUnit::Years), Frequency::Quarterly},  {Period(4, TimeUnit::Years), Frequency::Semiannual},
        {Period(5, TimeUnit::Years), Frequency::Semiannual},  {Period(10, TimeUnit::Years), Frequency::Semiannual},
        {Period(5, TimeUnit::Months), Frequency::Semiannual}, {Period(6, TimeUnit::Months), Frequency::Semiannual},
        {Period(18, TimeUnit::Months), Frequency::Semiannual}, {Period(5, TimeUnit::Days), Frequency::Semiannual},
        {Period(730, TimeUnit::Days), Frequency::Semiannual},
    };
    // The rule belongs to the whole family, so each of the five fixing tenors must answer alike;
    // the index's own tenor plays no part.
    for (MarketIndex::Kind k : {MarketIndex::BBSW1m, MarketIndex::BBSW2m, MarketIndex::BBSW3m, MarketIndex::BBSW4m,
                                MarketIndex::BBSW6m}) {
        auto d = MarketIndex(k).rate_index_details();
        ASSERT_TRUE(d.ok());
        for (const auto& c : cases) {
            EXPECT_EQ((*d)->swap_conventions(c.tenor).fixed_leg_frequency, c.expected)
                << MarketIndex(k).to_string() << " " << c.tenor.to_string();
        }
    }
    // BKBM has no tenor rule.
    auto bkbm = MarketIndex(MarketIndex::BKBM3m).rate_index_details();
    // BKBM is quoted for the same fixing tenors as BBSW, so it serves as the contrast: the same
    // cases all give Semiannual, 3 years and 3 days included.
    ASSERT_TRUE(bkbm.ok());
    for (const auto& c : cases) {
        EXPECT_EQ((*bkbm)->swap_conventions(c.tenor).fixed_leg_frequency, Frequency::Semiannual);
    }
    // The implementing types answer the same as the lookup.
    marivel::indices::rateindices::bbsw::BBSW3mIndex direct;
    // One tenor on each side of the limit is enough here, as the full set of cases has already run
    // through the lookup.
    EXPECT_EQ(direct.swap_conventions(Period(10, TimeUnit::Years)).fixed_leg_frequency, Frequency::Semiannual);
    EXPECT_EQ(direct.swap_conventions(Period(3, TimeUnit::Years)).fixed_leg_frequency, Frequency::Quarterly);
}

// A kind that is not a rate gives an error and not an empty details object, so callers have to
// check the result before using it.
TEST(RateIndexConventions, OtherKindsHaveNone) {
    // The last entry is free text that happens to spell a rate index. It stays an Other index, so
    // having the right name is not enough to get the conventions.
    const MarketIndex others[] = {
        MarketIndex::VIX,
        MarketIndex::equity("ACME"),
        MarketIndex::fx_pair(FxPair{Currency::EUR, Currency::USD}),
        MarketIndex::collateral(Currency::USD, Currency::EUR),
        MarketIndex::credit("ACME"),
        MarketIndex::other("SOFR"),
    };
    for (const auto& m : others) {
        auto d = m.rate_index_details();
        // Must be fatal, because the next line reads the error and there is none in a successful
        // result.
        ASSERT_FALSE(d.ok()) << m.debug_string();
        EXPECT_EQ(d.error().to_string(), "Invalid value error: Index is not rate index");
    }
}

// Uses the concrete classes side by side. Everything that affects pricing terms must agree, while
// the name and the market index must stay different so that the two are not mixed up when used as
// keys.
TEST(RateIndexConventions, SofrAndSofrCompoundedDifferOnlyByIdentity) {
    marivel::indices::rateindices::sofr::SOFRIndex sofr;
    marivel::indices::rateindices::sofr::SOFRCompoundedIndex compounded;
    EXPECT_EQ(sofr.currency(), compounded.currency());
    EXPECT_EQ(sofr.calendar().to_string(), compounded.calendar().to_string());
    EXPECT_EQ(sofr.rate_definition(), compounded.rate_definition());
    EXPECT_EQ(sofr.fixing_lag(), compounded.fixing_lag());
    EXPECT_EQ(sofr.frequency(), compounded.frequency());
    EXPECT_EQ(sofr.is_in_arrears(), compounded.is_in_arrears());
    // Compares the whole set of swap terms at once, so a field added to its equality is covered
    // here without a change.
    for (const Period& t : kTenors) EXPECT_EQ(sofr.swap_conventions(t), compounded.swap_conventions(t));
    EXPECT_NE(sofr.name(), compounded.name());
    EXPECT_NE(sofr.market_index(), compounded.market_index());
}

// The currencies and calendars of the two families differ, so the comparison is limited to the
// swap terms. Both pay fixed annually on Thirty360, settle after 2 days, and pay floating at the
// index's own frequency.
TEST(RateIndexConventions, EuriborAndNiborSwapsMatchTenorForTenor) {
    // Paired by fixing tenor, since the floating frequency follows it: EURIBOR3m set against
    // NIBOR6m would compare Quarterly with Semiannual and fail. EURIBOR1w is left out because the
    // table has no one-week NIBOR.
    const std::pair<MarketIndex::Kind, MarketIndex::Kind> pairs[] = {
        {MarketIndex::EURIBOR1m, MarketIndex::NIBOR1m}, {MarketIndex::EURIBOR3m, MarketIndex::NIBOR3m},
        {MarketIndex::EURIBOR6m, MarketIndex::NIBOR6m}, {MarketIndex::EURIBOR12m, MarketIndex::NIBOR12m}};
    for (auto [e, n] : pairs) {
        auto de = MarketIndex(e).rate_index_details();
        auto dn = MarketIndex(n).rate_index_details();
        ASSERT_TRUE(de.ok() && dn.ok());
        EXPECT_EQ((*de)->swap_conventions(Period(5, TimeUnit::Years)),
                  (*dn)->swap_conventions(Period(5, TimeUnit::Years)));
    }
}

// A holiday added to one returned calendar must not reach another one, or a caller adjusting its
// own copy would change the business days of the index for everybody.
TEST(RateIndexConventions, EachCalendarCallIsIndependent) {
    using marivel::time::date::Date;
    auto d = MarketIndex(MarketIndex::EURIBOR3m).rate_index_details();
    ASSERT_TRUE(d.ok());
    auto first = (*d)->calendar();
    // Taken before the holiday is added, so it would reveal state shared between calendars that
    // already exist. The calls at the end of the test look for changes leaking into later ones.
    auto second = (*d)->calendar();
    EXPECT_TRUE(first.added_holidays().empty());
    EXPECT_TRUE(first.removed_holidays().empty());
    auto day = Date::from_ymd(2024, 3, 13);  // a Wednesday, a TARGET business day
    ASSERT_TRUE(day.ok());
    // The day has to be a business day to begin with; otherwise the check after add_holiday would
    // hold without the addition having any effect.
    ASSERT_TRUE(first.is_business_day(*day));
    first.add_holiday(*day);
    EXPECT_FALSE(first.is_business_day(*day));
    EXPECT_TRUE(second.is_business_day(*day));
    EXPECT_TRUE((*d)->calendar().is_business_day(*day));
    // Looks at the list of added holidays as well as the day itself, so a leftover entry would be
    // noticed on a fresh calendar.
    EXPECT_TRUE((*d)->calendar().added_holidays().empty());
}
