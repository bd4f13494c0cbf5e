/*
 * Finds the third Wednesdays of months and converts them to and from two-character codes, a month
 * letter and the last digit of the year. The checked functions return errors as a Result, and the
 * plain ones call them and abort the process on an error. A code does not hold its decade, so
 * reading one needs a reference date.
 */
#include "time/imm.hpp"

#include <cstdio>
#include <cstdlib>

#include "utils/format.hpp"

namespace marivel::time::imm {

namespace {

// The position is the month minus one: H at index 2 is March, Z at index 11 is December.
constexpr std::string_view kMonthLetters = "FGHJKMNQUVXZ";
// Both cases are listed because is_imm_code searches without folding.
constexpr std::string_view kAllLetters = "fghjkmnquvxzFGHJKMNQUVXZ";
constexpr std::string_view kMainCycleLetters = "hmzuHMZU";

[[noreturn]] void precondition_failed(const std::string& message) {
    std::fprintf(stderr, "marivel: %s\n", message.c_str());
    std::abort();
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Fails only for a year outside the range, which is where a code or a step has led beyond the last date.
Result<Date> third_wednesday(std::uint32_t month, std::int32_t year) {
    if (year < Date::kMinYear || year > Date::kMaxYear)
        return MVError::invalid_value("Date advancement is outside the supported date range");
    // The third Wednesday falls on day 15 to 21, so every month has one.
    return Date::checked_nth_weekday(3, enums::Weekday::Wednesday, month, year);
}

template <class T>
T unwrap(Result<T> r) {
    if (!r) precondition_failed(r.error().to_string());
    return std::move(r).value();
}

bool in_cycle(std::uint32_t month, bool main_cycle) { return !main_cycle || month % 3 == 0; }

}  // namespace

std::string IMM::not_imm_date_message(Date d) { return format("{} is not an IMM date", d); }

bool IMM::is_imm_date(Date d) {
    const std::uint32_t day = d.day();
    return d.weekday() == enums::Weekday::Wednesday && day >= 15 && day <= 21;
}

// Tests the form alone, without a date: "F5" passes only when main_cycle is false, "H5" passes
// either way.
bool IMM::is_imm_code(std::string_view code, bool main_cycle) {
    if (code.size() != 2) return false;
    if (code[1] < '0' || code[1] > '9') return false;
    const std::string_view letters = main_cycle ? kMainCycleLetters : kAllLetters;
    return letters.find(code[0]) != std::string_view::npos;
}

// 19 March 2025 gives "H5", as would the third Wednesday of March 2015.
Result<std::string> IMM::checked_code(Date d) {
    if (!is_imm_date(d)) return MVError::invalid_value(not_imm_date_message(d));
    std::string out(1, kMonthLetters[d.month() - 1]);
    out += static_cast<char>('0' + civil::floor_mod(d.year(), 10));
    return out;
}

Result<Date> IMM::checked_date(std::string_view code, Date reference) {
    if (reference.is_null()) return MVError::invalid_value(std::string(kNoReferenceDate));
    // The empty test comes first so that code[0] is not read from an empty code.
    const auto letter = code.empty() ? std::string_view::npos : kMonthLetters.find(upper(code[0]));
    if (letter == std::string_view::npos) return MVError::invalid_value(std::string(kInvalidMonthLetter));
    if (code.size() < 2 || code[1] < '0' || code[1] > '9')
        return MVError::invalid_value(
            format("Invalid IMM year number: {}", code.size() < 2 ? "missing digit" : "invalid digit"));
    const auto month = static_cast<std::uint32_t>(letter + 1);
    std::int32_t digit = code[1] - '0';
    const std::int32_t ref_year = reference.year();
    // With a reference in 1905 the decade is 1900, so digit 0 leads straight to 1910 instead of
    // trying 1900.
    if (digit == 0 && ref_year <= 1909) digit = 10;
    // Rounded toward zero, as the decade of the reference year.
    const std::int32_t decade = ref_year - ref_year % 10;
    MV_TRY(const Date candidate, third_wednesday(month, decade + digit));
    // With reference 1 June 2025, "H5" first gives 19 March 2025, which is past, so the result is
    // in March 2035. A candidate equal to the reference is kept.
    if (candidate < reference) return third_wednesday(month, decade + digit + 10);
    return candidate;
}

// The result is strictly after d. Two rounds are enough: the second starts from day 22 and so
// moves on to a later month.
Result<Date> IMM::checked_next_date(Date d, bool main_cycle) {
    if (d.is_null()) return MVError::invalid_value(std::string(kNoReferenceDate));
    const std::int32_t step = main_cycle ? 3 : 1;
    Date from = d;
    for (;;) {
        std::int32_t year = from.year();
        std::int32_t month = static_cast<std::int32_t>(from.month());
        const bool cycle = in_cycle(static_cast<std::uint32_t>(month), main_cycle);
        if (!cycle) {
            // May becomes June: 5 + 3 - 2 = 6.
            month += step - month % step;  // next cycle month (only reached on the main cycle)
        } else if (from.day() >= 22) {
            // By day 22 this month's third Wednesday has passed.
            month += step;
        }
        if (month > 12) {
            month -= 12;
            year += 1;
        }
        MV_TRY(const Date g, third_wednesday(static_cast<std::uint32_t>(month), year));
        // Fails when d is on or after this month's date: 19 March 2025 goes round again and gives
        // 18 June on the main cycle.
        if (g > d) return g;
        from = Date::ymd(year, static_cast<std::uint32_t>(month), 22);
    }
}

// main_cycle limits the result, not the code passed in.
Result<Date> IMM::checked_next_date_with_code(std::string_view code, bool main_cycle, Date reference) {
    MV_TRY(const Date named, checked_date(code, reference));
    // A third Wednesday is never the last day of the range, so the next day exists.
    return checked_next_date(named + 1, main_cycle);
}

Result<std::string> IMM::checked_next_code(Date d, bool main_cycle) {
    MV_TRY(const Date next, checked_next_date(d, main_cycle));
    // next is a third Wednesday, so the IMM date check in checked_code holds.
    return checked_code(next);
}

// For arguments already known to be valid: an error here ends the process with its message on
// stderr.
std::string IMM::code(Date d) { return unwrap(checked_code(d)); }
Date IMM::date(std::string_view code, Date reference) { return unwrap(checked_date(code, reference)); }
Date IMM::next_date(Date d, bool main_cycle) { return unwrap(checked_next_date(d, main_cycle)); }
Date IMM::next_date_with_code(std::string_view code, bool main_cycle, Date reference) {
    return unwrap(checked_next_date_with_code(code, main_cycle, reference));
}
std::string IMM::next_code(Date d, bool main_cycle) { return unwrap(checked_next_code(d, main_cycle)); }

}  // namespace marivel::time::imm
