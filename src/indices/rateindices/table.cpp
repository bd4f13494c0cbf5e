/*
 * Keeps the conventions of the rate indices as constant rows, one per variant, and builds their
 * holiday calendars on request. A variant's number is the position of its row, so a compile-time
 * check ties the order of the rows to the order of the variants. A row names its calendar by id,
 * and make_calendar turns that id into a calendar object. The data is constexpr, so no setup has
 * to run before the first lookup. The innermost group closing each row follows the member order of
 * SwapConventions: in the SOFR row, 2 is the settlement days, followed by the fixed and then the
 * floating leg frequency.
 */
#include "indices/rateindices/table.hpp"

#include <array>

namespace marivel::indices::rateindices::table {
namespace {

using C = rates::compounding::Compounding;
using DC = time::daycounter::DayCounter;
using F = Frequency;
// Each row's swap ends with this convention, so a change here reaches all of them. Modified
// following moves a date on a holiday to the next business day, unless that lies in the next
// month, when it goes back instead: Saturday the 14th becomes Monday the 16th, but Saturday the
// 31st becomes Friday the 30th.
constexpr auto MF = time::enums::BusinessDayConvention::ModifiedFollowing;
namespace calendars = time::calendars;

// Row k belongs to variant k. The BBSW fixed-leg frequency here is the short-tenor one; the BBSW
// indices choose it by tenor.
constexpr std::array<Row, MarketIndex::rate_index_count> kRows{{
    {MarketIndex::FedFunds, "FedFunds", Currency::USD, CalendarId::UnitedStatesFederalReserve,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::CDI, "CDI", Currency::BRL, CalendarId::BrazilSettlement,
     {DC::Business252, C::Compounded, F::Annual}, F::Daily, 0, true,
     {{DC::Business252, C::Compounded, F::Annual}, 0, F::Once, F::Once, DC::Business252, MF}},
    {MarketIndex::DESTR, "DESTR", Currency::DKK, CalendarId::Denmark,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::KOFR, "KOFR", Currency::KRW, CalendarId::SouthKoreaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual365, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual365, MF}},
    {MarketIndex::ZARONIA, "ZARONIA", Currency::ZAR, CalendarId::SouthAfrica,
     {DC::Actual365, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Annual, F::Annual, DC::Actual365, MF}},
    {MarketIndex::BBSW1m, "BBSW1m", Currency::AUD, CalendarId::AustraliaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Monthly, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Monthly, DC::Actual365, MF}},
    {MarketIndex::BBSW2m, "BBSW2m", Currency::AUD, CalendarId::AustraliaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Bimonthly, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Bimonthly, DC::Actual365, MF}},
    {MarketIndex::BBSW3m, "BBSW3m", Currency::AUD, CalendarId::AustraliaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Quarterly, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Quarterly, DC::Actual365, MF}},
    {MarketIndex::BBSW4m, "BBSW4m", Currency::AUD, CalendarId::AustraliaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::EveryFourthMonth, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::EveryFourthMonth, DC::Actual365, MF}},
    {MarketIndex::BBSW6m, "BBSW6m", Currency::AUD, CalendarId::AustraliaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Semiannual, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Semiannual, DC::Actual365, MF}},
    {MarketIndex::BKBM1m, "BKBM1m", Currency::NZD, CalendarId::NewZealandWellington,
     {DC::Actual365, C::Simple, F::Annual}, F::Monthly, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Semiannual, F::Monthly, DC::Actual365, MF}},
    {MarketIndex::BKBM2m, "BKBM2m", Currency::NZD, CalendarId::NewZealandWellington,
     {DC::Actual365, C::Simple, F::Annual}, F::Bimonthly, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Semiannual, F::Bimonthly, DC::Actual365, MF}},
    {MarketIndex::BKBM3m, "BKBM3m", Currency::NZD, CalendarId::NewZealandWellington,
     {DC::Actual365, C::Simple, F::Annual}, F::Quarterly, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Semiannual, F::Quarterly, DC::Actual365, MF}},
    {MarketIndex::BKBM4m, "BKBM4m", Currency::NZD, CalendarId::NewZealandWellington,
     {DC::Actual365, C::Simple, F::Annual}, F::EveryFourthMonth, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Semiannual, F::EveryFourthMonth, DC::Actual365, MF}},
    {MarketIndex::BKBM6m, "BKBM6m", Currency::NZD, CalendarId::NewZealandWellington,
     {DC::Actual365, C::Simple, F::Annual}, F::Semiannual, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Semiannual, F::Semiannual, DC::Actual365, MF}},
    {MarketIndex::NIBOR1m, "NIBOR1m", Currency::NOK, CalendarId::Norway,
     {DC::Actual360, C::Simple, F::Annual}, F::Monthly, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Monthly, DC::Actual360, MF}},
    {MarketIndex::NIBOR3m, "NIBOR3m", Currency::NOK, CalendarId::Norway,
     {DC::Actual360, C::Simple, F::Annual}, F::Quarterly, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Quarterly, DC::Actual360, MF}},
    {MarketIndex::NIBOR6m, "NIBOR6m", Currency::NOK, CalendarId::Norway,
     {DC::Actual360, C::Simple, F::Annual}, F::Semiannual, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Semiannual, DC::Actual360, MF}},
    {MarketIndex::NIBOR12m, "NIBOR12m", Currency::NOK, CalendarId::Norway,
     {DC::Actual360, C::Simple, F::Annual}, F::Annual, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::SHIBOR1d, "SHIBOR1d", Currency::CNY, CalendarId::ChinaIB,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 0, false,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Quarterly, F::Daily, DC::Actual360, MF}},
    {MarketIndex::SHIBOR1w, "SHIBOR1w", Currency::CNY, CalendarId::ChinaIB,
     {DC::Actual360, C::Simple, F::Annual}, F::Weekly, 1, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Weekly, DC::Actual360, MF}},
    {MarketIndex::SHIBOR2w, "SHIBOR2w", Currency::CNY, CalendarId::ChinaIB,
     {DC::Actual360, C::Simple, F::Annual}, F::Biweekly, 1, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Biweekly, DC::Actual360, MF}},
    {MarketIndex::SHIBOR1m, "SHIBOR1m", Currency::CNY, CalendarId::ChinaIB,
     {DC::Actual360, C::Simple, F::Annual}, F::Monthly, 1, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Monthly, DC::Actual360, MF}},
    {MarketIndex::SHIBOR3m, "SHIBOR3m", Currency::CNY, CalendarId::ChinaIB,
     {DC::Actual360, C::Simple, F::Annual}, F::Quarterly, 1, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Quarterly, DC::Actual360, MF}},
    {MarketIndex::SHIBOR6m, "SHIBOR6m", Currency::CNY, CalendarId::ChinaIB,
     {DC::Actual360, C::Simple, F::Annual}, F::Semiannual, 1, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Semiannual, DC::Actual360, MF}},
    {MarketIndex::SHIBOR12m, "SHIBOR12m", Currency::CNY, CalendarId::ChinaIB,
     {DC::Actual360, C::Simple, F::Annual}, F::Annual, 1, false,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Quarterly, F::Annual, DC::Actual360, MF}},
    {MarketIndex::EURIBOR1w, "EURIBOR1w", Currency::EUR, CalendarId::TARGET,
     {DC::Actual360, C::Simple, F::Annual}, F::Weekly, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Weekly, DC::Actual360, MF}},
    {MarketIndex::SOFR, "SOFR", Currency::USD, CalendarId::UnitedStatesSofr,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 1, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::SOFRCompounded, "SOFRCompounded", Currency::USD, CalendarId::UnitedStatesSofr,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 1, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::TermSOFR1m, "TermSOFR1m", Currency::USD, CalendarId::UnitedStatesSofr,
     {DC::Actual360, C::Simple, F::Annual}, F::Monthly, 1, false,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Semiannual, F::Monthly, DC::Actual360, MF}},
    {MarketIndex::TermSOFR3m, "TermSOFR3m", Currency::USD, CalendarId::UnitedStatesSofr,
     {DC::Actual360, C::Simple, F::Annual}, F::Quarterly, 1, false,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Semiannual, F::Quarterly, DC::Actual360, MF}},
    {MarketIndex::TermSOFR6m, "TermSOFR6m", Currency::USD, CalendarId::UnitedStatesSofr,
     {DC::Actual360, C::Simple, F::Annual}, F::Semiannual, 1, false,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Semiannual, F::Semiannual, DC::Actual360, MF}},
    {MarketIndex::TermSOFR12m, "TermSOFR12m", Currency::USD, CalendarId::UnitedStatesSofr,
     {DC::Actual360, C::Simple, F::Annual}, F::Annual, 1, false,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Semiannual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::ESTR, "ESTR", Currency::EUR, CalendarId::TARGET,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 1, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::EURIBOR1m, "EURIBOR1m", Currency::EUR, CalendarId::TARGET,
     {DC::Actual360, C::Simple, F::Annual}, F::Monthly, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Monthly, DC::Actual360, MF}},
    {MarketIndex::EURIBOR3m, "EURIBOR3m", Currency::EUR, CalendarId::TARGET,
     {DC::Actual360, C::Simple, F::Annual}, F::Quarterly, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Quarterly, DC::Actual360, MF}},
    {MarketIndex::EURIBOR6m, "EURIBOR6m", Currency::EUR, CalendarId::TARGET,
     {DC::Actual360, C::Simple, F::Annual}, F::Semiannual, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Semiannual, DC::Actual360, MF}},
    {MarketIndex::EURIBOR12m, "EURIBOR12m", Currency::EUR, CalendarId::TARGET,
     {DC::Actual360, C::Simple, F::Annual}, F::Annual, 2, false,
     {{DC::Thirty360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::SONIA, "SONIA", Currency::GBP, CalendarId::UnitedKingdomSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual365, C::Simple, F::Annual}, 0, F::Annual, F::Annual, DC::Actual365, MF}},
    {MarketIndex::TONAR, "TONAR", Currency::JPY, CalendarId::Japan,
     {DC::Actual365, C::Simple, F::Annual}, F::Daily, 1, true,
     {{DC::Actual365, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual365, MF}},
    {MarketIndex::TIBOR3m, "TIBOR3m", Currency::JPY, CalendarId::Japan,
     {DC::Actual365, C::Simple, F::Semiannual}, F::Quarterly, 2, false,
     {{DC::Actual365, C::Simple, F::Annual}, 2, F::Semiannual, F::Quarterly, DC::Actual365, MF}},
    {MarketIndex::TIBOR6m, "TIBOR6m", Currency::JPY, CalendarId::Japan,
     {DC::Actual365, C::Simple, F::Semiannual}, F::Semiannual, 2, false,
     {{DC::Actual365, C::Simple, F::Annual}, 2, F::Semiannual, F::Semiannual, DC::Actual365, MF}},
    {MarketIndex::SARON, "SARON", Currency::CHF, CalendarId::Switzerland,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::CORRA, "CORRA", Currency::CAD, CalendarId::CanadaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual365, C::Simple, F::Annual}, 1, F::Annual, F::Annual, DC::Actual365, MF}},
    {MarketIndex::AONIA, "AONIA", Currency::AUD, CalendarId::AustraliaSettlement,
     {DC::Actual365, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual365, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual365, MF}},
    {MarketIndex::NZONIA, "NZONIA", Currency::NZD, CalendarId::NewZealandWellington,
     {DC::Actual365, C::Simple, F::Annual}, F::Daily, 0, true,
     {{DC::Actual365, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual365, MF}},
    {MarketIndex::NOWA, "NOWA", Currency::NOK, CalendarId::Norway,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 1, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::SWESTR, "SWESTR", Currency::SEK, CalendarId::Sweden,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 1, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
    {MarketIndex::ICP, "ICP", Currency::CLP, CalendarId::NullCalendar,
     {DC::Actual360, C::Simple, F::Annual}, F::Daily, 1, true,
     {{DC::Actual360, C::Simple, F::Annual}, 2, F::Annual, F::Annual, DC::Actual360, MF}},
}};

// Compares the variant stored in each row with the row's position. It is constexpr so that the
// assertion below can run it during compilation; a row in the wrong place would otherwise give one
// index the conventions of another without any error.
constexpr bool rows_in_variant_order() {
    // The first mismatch settles the result. If the DESTR and KOFR rows changed places, position 2
    // would hold variant 3 and the check would fail there. A row left out in the middle fails too,
    // as each later row moves up by one.
    for (std::size_t k = 0; k < kRows.size(); ++k)
        if (static_cast<std::size_t>(kRows[k].kind) != k) return false;
    // Reached only when each position matched, which also rules out duplicates, since one variant
    // cannot equal two positions.
    return true;
}
// Stops the build when a variant is added, removed or moved without the same change to the rows.
// Rows beyond the array's size are already rejected by its initializer, so this check has to cover
// only order and gaps.
static_assert(rows_in_variant_order());

}  // namespace

// Finds the row by position, without a search: SOFR is variant 27 and reads entry 27. The index is
// not range-checked, so the kind must be a rate index variant, below rate_index_count. The
// reference points into constant storage that lasts for the whole program, so callers may keep it;
// one that needs different values changes a copy, as the BBSW indices do with the swap
// conventions.
const Row& row(MarketIndex::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

// Builds a new calendar on each call and keeps none, which is what lets RateIndexDetails promise a
// fresh value without added or removed holidays. Caching the result here would put that promise at
// risk. The settlement days of a row's swap are business days on this calendar, so choosing
// another market for an id can move swap start dates for all indices that share the id.
Calendar make_calendar(CalendarId id) {
    // There is no default label, so compilers that check switches over enums can warn when a new
    // id has no case. An id used in a new row needs a case here as well.
    switch (id) {
        // Used by FedFunds alone. The SOFR family has its own id further down, so the two dollar
        // calendars can differ on single days.
        case CalendarId::UnitedStatesFederalReserve:
            return Calendar(calendars::unitedstates::UnitedStates(calendars::unitedstates::Market::FederalReserve));
        // Used by CDI, whose swap has 0 settlement days and pays once on both legs.
        case CalendarId::BrazilSettlement:
            return Calendar(calendars::brazil::Brazil(calendars::brazil::Market::Settlement));
        case CalendarId::Denmark:
            return Calendar(calendars::denmark::Denmark());
        // Used by KOFR, on the settlement market rather than any other market of the same class.
        case CalendarId::SouthKoreaSettlement:
            return Calendar(calendars::southkorea::SouthKorea(calendars::southkorea::Market::Settlement));
        case CalendarId::SouthAfrica:
            return Calendar(calendars::southafrica::SouthAfrica());
        // Shared by the five BBSW tenors and AONIA, though their swaps settle after 1 and 2 days
        // respectively.
        case CalendarId::AustraliaSettlement:
            return Calendar(calendars::australia::Australia(calendars::australia::Market::Settlement));
        // Shared by the five BKBM tenors, which settle in 0 days, and NZONIA, which settles in 2.
        case CalendarId::NewZealandWellington:
            return Calendar(calendars::newzealand::NewZealand(calendars::newzealand::Market::Wellington));
        // Shared by the four NIBOR tenors and NOWA.
        case CalendarId::Norway:
            return Calendar(calendars::norway::Norway());
        // Used by the seven SHIBOR tenors; the market argument selects the IB calendar of the
        // China class.
        case CalendarId::ChinaIB:
            return Calendar(calendars::china::China(calendars::china::Market::IB));
        // Shared by the five EURIBOR tenors and ESTR, so the euro indices here agree on business
        // days.
        case CalendarId::TARGET:
            return Calendar(calendars::target::TARGET());
        // Same class as the FedFunds calendar but a different market. All six SOFR rows use it,
        // the term tenors included.
        case CalendarId::UnitedStatesSofr:
            return Calendar(calendars::unitedstates::UnitedStates(calendars::unitedstates::Market::Sofr));
        // Used by SONIA. No market is passed, so the result is whatever the class picks by
        // default; a change to that default would reach this index.
        case CalendarId::UnitedKingdomSettlement:
            return Calendar(calendars::unitedkingdom::UnitedKingdom());
        // Shared by TONAR and the two TIBOR tenors.
        case CalendarId::Japan:
            return Calendar(calendars::japan::Japan());
        case CalendarId::Switzerland:
            return Calendar(calendars::switzerland::Switzerland());
        // Used by CORRA, whose 1 settlement day is counted on the settlement market's calendar.
        case CalendarId::CanadaSettlement:
            return Calendar(calendars::canada::Canada(calendars::canada::Market::Settlement));
        case CalendarId::Sweden:
            return Calendar(calendars::sweden::Sweden());
        // Used by ICP, so the 2 settlement days of its swap are counted on this calendar and not
        // on one for a country.
        case CalendarId::NullCalendar:
            return Calendar(calendars::nullcalendar::NullCalendar());
    }
    // Reached only by an id that no case names, and it gives the function a return value on that
    // path. Each id in kRows has a case, so lookups that start from a row do not get here.
    return Calendar();
}

}  // namespace marivel::indices::rateindices::table
