/*
 * Maps the date layer's enumerators to their names and back, through one constant table per
 * enumeration. The name functions scan a table by value, the parse functions scan it by text with
 * ASCII case folded and turn a miss into an error, and the from_name lookups want the exact text.
 * A new enumerator needs a row in its table: without one it prints as "?" and no text reads as it.
 */
#include "time/enums.hpp"

#include "utils/format.hpp"

namespace marivel::time::enums {

namespace {

// N must equal the number of rows given: too small does not compile, and too large leaves rows
// with value zero and an empty name.
template <class E, std::size_t N>
struct NameTable {
    std::array<std::pair<E, std::string_view>, N> rows;

    // Scans instead of indexing by value because values can be negative and have gaps: Frequency
    // runs from -1 to 999 with 13 members.
    std::string_view name_of(E e) const {
        for (const auto& [v, n] : rows)
            if (v == e) return n;
        // Reached by a value with no row, such as a Frequency cast from 5.
        return "?";
    }
    std::optional<E> exact(std::string_view text) const {
        for (const auto& [v, n] : rows)
            if (n == text) return v;
        return std::nullopt;
    }
    // Only ASCII A-Z fold; every other byte (non-ASCII included) must match as it is.
    std::optional<E> folded(std::string_view text) const {
        for (const auto& [v, n] : rows) {
            // Equal lengths keep text[i] in bounds below and rule out prefixes: "Week" does not
            // match "Weeks".
            if (n.size() != text.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < n.size() && same; ++i) same = fold(n[i]) == fold(text[i]);
            if (same) return v;
        }
        return std::nullopt;
    }
    // Independent of the locale: 'Q' is 81, and 81 - 65 + 97 gives 113, which is 'q'.
    static char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
};

constexpr NameTable<TimeUnit, 4> kUnitNames{{{
    {TimeUnit::Days, "Days"}, {TimeUnit::Weeks, "Weeks"}, {TimeUnit::Months, "Months"},
    {TimeUnit::Years, "Years"}}}};

constexpr NameTable<Weekday, 7> kWeekdayNames{{{
    {Weekday::Sunday, "Sunday"}, {Weekday::Monday, "Monday"}, {Weekday::Tuesday, "Tuesday"},
    {Weekday::Wednesday, "Wednesday"}, {Weekday::Thursday, "Thursday"}, {Weekday::Friday, "Friday"},
    {Weekday::Saturday, "Saturday"}}}};

constexpr NameTable<Frequency, 13> kFrequencyNames{{{
    {Frequency::NoFrequency, "NoFrequency"}, {Frequency::Once, "Once"}, {Frequency::Annual, "Annual"},
    {Frequency::Semiannual, "Semiannual"}, {Frequency::EveryFourthMonth, "EveryFourthMonth"},
    {Frequency::Quarterly, "Quarterly"}, {Frequency::Bimonthly, "Bimonthly"}, {Frequency::Monthly, "Monthly"},
    {Frequency::EveryFourthWeek, "EveryFourthWeek"}, {Frequency::Biweekly, "Biweekly"},
    {Frequency::Weekly, "Weekly"}, {Frequency::Daily, "Daily"}, {Frequency::OtherFrequency, "OtherFrequency"}}}};

constexpr NameTable<BusinessDayConvention, 7> kConventionNames{{{
    {BusinessDayConvention::Following, "Following"},
    {BusinessDayConvention::ModifiedFollowing, "ModifiedFollowing"},
    {BusinessDayConvention::Preceding, "Preceding"},
    {BusinessDayConvention::ModifiedPreceding, "ModifiedPreceding"},
    {BusinessDayConvention::Unadjusted, "Unadjusted"},
    {BusinessDayConvention::HalfMonthModifiedFollowing, "HalfMonthModifiedFollowing"},
    {BusinessDayConvention::Nearest, "Nearest"}}}};

constexpr NameTable<DateGenerationRule, 10> kRuleNames{{{
    {DateGenerationRule::Backward, "Backward"}, {DateGenerationRule::Forward, "Forward"},
    {DateGenerationRule::Zero, "Zero"}, {DateGenerationRule::ThirdWednesday, "ThirdWednesday"},
    {DateGenerationRule::ThirdWednesdayInclusive, "ThirdWednesdayInclusive"},
    {DateGenerationRule::Twentieth, "Twentieth"}, {DateGenerationRule::TwentiethIMM, "TwentiethIMM"},
    {DateGenerationRule::OldCDS, "OldCDS"}, {DateGenerationRule::CDS, "CDS"},
    {DateGenerationRule::CDS2015, "CDS2015"}}}};

}  // namespace

// The views point at string literals, so they stay valid after the call.
std::string_view name(TimeUnit u) { return kUnitNames.name_of(u); }
std::string_view name(Weekday w) { return kWeekdayNames.name_of(w); }
std::string_view name(Frequency f) { return kFrequencyNames.name_of(f); }
std::string_view name(BusinessDayConvention c) { return kConventionNames.name_of(c); }
std::string_view name(DateGenerationRule r) { return kRuleNames.name_of(r); }

char letter(TimeUnit u) {
    switch (u) {
        case TimeUnit::Days: return 'D';
        case TimeUnit::Weeks: return 'W';
        case TimeUnit::Months: return 'M';
        case TimeUnit::Years: return 'Y';
    }
    // Reached only by a value cast from outside the four units.
    return '?';
}

// "SEMIANNUAL" gives Semiannual, while "semi-annual" is one character longer than the name and
// fails.
Result<Frequency> parse_frequency(std::string_view text) {
    if (auto f = kFrequencyNames.folded(text)) return *f;
    return MVError::invalid_value(format("Invalid frequency: {}", text));
}

Result<BusinessDayConvention> parse_business_day_convention(std::string_view text) {
    if (auto c = kConventionNames.folded(text)) return *c;
    return MVError::invalid_value(format("Invalid business day convention: {}", text));
}

Result<DateGenerationRule> parse_date_generation_rule(std::string_view text) {
    if (auto r = kRuleNames.folded(text)) return *r;
    return MVError::invalid_value(format("Invalid date generation rule: {}", text));
}

// A miss is nullopt with no error text, so the caller words its own; "annual" finds nothing here,
// though parse_frequency takes it.
std::optional<Frequency> frequency_from_name(std::string_view t) { return kFrequencyNames.exact(t); }
std::optional<BusinessDayConvention> business_day_convention_from_name(std::string_view t) {
    return kConventionNames.exact(t);
}
std::optional<DateGenerationRule> date_generation_rule_from_name(std::string_view t) {
    return kRuleNames.exact(t);
}
std::optional<TimeUnit> time_unit_from_name(std::string_view t) { return kUnitNames.exact(t); }
std::optional<Weekday> weekday_from_name(std::string_view t) { return kWeekdayNames.exact(t); }

}  // namespace marivel::time::enums
