#pragma once
// The closed enumerations of the date layer, their member names and their text parsers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::time::enums {

// The unit of a period; the letter is the one of period texts (D, W, M, Y).
enum class TimeUnit : std::uint8_t { Days = 0, Weeks = 1, Months = 2, Years = 3 };

// Numbered from Sunday: the n-th weekday computation and the holiday rules count with these values.
enum class Weekday : std::uint8_t {
    Sunday = 1, Monday = 2, Tuesday = 3, Wednesday = 4, Thursday = 5, Friday = 6, Saturday = 7
};

// The value is the number of periods per year, except for the markers NoFrequency (-1), Once (0) and
// OtherFrequency (999).
enum class Frequency : std::int16_t {
    NoFrequency = -1,
    Once = 0,
    Annual = 1,
    Semiannual = 2,
    EveryFourthMonth = 3,
    Quarterly = 4,
    Bimonthly = 6,
    Monthly = 12,
    EveryFourthWeek = 13,
    Biweekly = 26,
    Weekly = 52,
    Daily = 365,
    OtherFrequency = 999,
};

enum class BusinessDayConvention : std::uint8_t {
    Following = 0,
    ModifiedFollowing = 1,
    Preceding = 2,
    ModifiedPreceding = 3,
    Unadjusted = 4,
    HalfMonthModifiedFollowing = 5,
    Nearest = 6,
};

enum class DateGenerationRule : std::uint8_t {
    Backward = 0,
    Forward = 1,
    Zero = 2,
    ThirdWednesday = 3,
    ThirdWednesdayInclusive = 4,
    Twentieth = 5,
    TwentiethIMM = 6,
    OldCDS = 7,
    CDS = 8,
    CDS2015 = 9,
};

// Every member in declaration order (the order unknown-name errors list them in).
inline constexpr std::array<TimeUnit, 4> kTimeUnits = {TimeUnit::Days, TimeUnit::Weeks, TimeUnit::Months,
                                                       TimeUnit::Years};
inline constexpr std::array<Weekday, 7> kWeekdays = {Weekday::Sunday,    Weekday::Monday,   Weekday::Tuesday,
                                                     Weekday::Wednesday, Weekday::Thursday, Weekday::Friday,
                                                     Weekday::Saturday};
inline constexpr std::array<Frequency, 13> kFrequencies = {
    Frequency::NoFrequency,     Frequency::Once,      Frequency::Annual,          Frequency::Semiannual,
    Frequency::EveryFourthMonth, Frequency::Quarterly, Frequency::Bimonthly,       Frequency::Monthly,
    Frequency::EveryFourthWeek, Frequency::Biweekly,  Frequency::Weekly,          Frequency::Daily,
    Frequency::OtherFrequency};
inline constexpr std::array<BusinessDayConvention, 7> kBusinessDayConventions = {
    BusinessDayConvention::Following,         BusinessDayConvention::ModifiedFollowing,
    BusinessDayConvention::Preceding,         BusinessDayConvention::ModifiedPreceding,
    BusinessDayConvention::Unadjusted,        BusinessDayConvention::HalfMonthModifiedFollowing,
    BusinessDayConvention::Nearest};
inline constexpr std::array<DateGenerationRule, 10> kDateGenerationRules = {
    DateGenerationRule::Backward,   DateGenerationRule::Forward,        DateGenerationRule::Zero,
    DateGenerationRule::ThirdWednesday, DateGenerationRule::ThirdWednesdayInclusive,
    DateGenerationRule::Twentieth,  DateGenerationRule::TwentiethIMM,   DateGenerationRule::OldCDS,
    DateGenerationRule::CDS,        DateGenerationRule::CDS2015};

// Member names exactly as declared ("Days", "Wednesday", "EveryFourthMonth", "CDS2015").
std::string_view name(TimeUnit u);
std::string_view name(Weekday w);
std::string_view name(Frequency f);
std::string_view name(BusinessDayConvention c);
std::string_view name(DateGenerationRule r);

// The unit letter of period texts.
char letter(TimeUnit u);

// The stored value (periods per year for Frequency, 1..7 for Weekday).
constexpr int value(Frequency f) { return static_cast<int>(f); }
constexpr int value(Weekday w) { return static_cast<int>(w); }

// Whole-name parsers that fold ASCII case ("annual", "ANNUAL"); no trimming, no abbreviations. They fail
// with an invalid-value error quoting the text as given.
Result<Frequency> parse_frequency(std::string_view text);
Result<BusinessDayConvention> parse_business_day_convention(std::string_view text);
Result<DateGenerationRule> parse_date_generation_rule(std::string_view text);

// Exact-case name lookups, for readers that demand the member name as written.
std::optional<Frequency> frequency_from_name(std::string_view text);
std::optional<BusinessDayConvention> business_day_convention_from_name(std::string_view text);
std::optional<DateGenerationRule> date_generation_rule_from_name(std::string_view text);
std::optional<TimeUnit> time_unit_from_name(std::string_view text);
std::optional<Weekday> weekday_from_name(std::string_view text);

// Dict and JSON forms: the member name. TimeUnit and Weekday have none of their own.
inline constexpr const std::array<Frequency, 13>& serial_members(Frequency) { return kFrequencies; }
inline constexpr const std::array<BusinessDayConvention, 7>& serial_members(BusinessDayConvention) {
    return kBusinessDayConventions;
}
inline constexpr const std::array<DateGenerationRule, 10>& serial_members(DateGenerationRule) {
    return kDateGenerationRules;
}

// Members print as their names through marivel::format.
inline void append(std::string& out, TimeUnit v) { out += name(v); }
inline void append(std::string& out, Weekday v) { out += name(v); }
inline void append(std::string& out, Frequency v) { out += name(v); }
inline void append(std::string& out, BusinessDayConvention v) { out += name(v); }
inline void append(std::string& out, DateGenerationRule v) { out += name(v); }

}  // namespace marivel::time::enums
