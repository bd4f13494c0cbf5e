#pragma once
// IMM dates: third Wednesdays of a month, named by codes such as "H4" (March of a year ending in 4).
#include <cstdint>
#include <string>
#include <string_view>

#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::time::imm {

using date::Date;

// Static operations only. None reports an error; their preconditions are noted on each.
class IMM {
public:
    IMM() = delete;

    // A Wednesday between the 15th and the 21st.
    static bool is_imm_date(Date d);
    // Two characters: a month letter (F G H J K M N Q U V X Z, either case; only H M U Z on the main cycle)
    // and a decimal digit.
    static bool is_imm_code(std::string_view code, bool main_cycle);
    // The upper-case month letter and the last digit of the year. Precondition: d is an IMM date.
    static std::string code(Date d);
    // The first IMM date on or after the reference date matching the code, up to ten years ahead.
    // Preconditions: the reference date is not null; the code starts with a month letter and a digit.
    static Date date(std::string_view code, Date reference);
    // The first IMM date strictly after d (March, June, September and December only on the main cycle).
    // Precondition: d is not null and the result lies in the range.
    static Date next_date(Date d, bool main_cycle);
    // The first IMM date strictly after the date the code names relative to the reference date.
    static Date next_date_with_code(std::string_view code, bool main_cycle, Date reference);
    static std::string next_code(Date d, bool main_cycle);

    // The same operations for inputs nobody checked (user input): a broken precondition is an invalid-value
    // error with the messages below, and a result beyond the last representable year fails with "Date
    // advancement is outside the supported date range". The forms above stop the process instead.
    static Result<std::string> checked_code(Date d);
    static Result<Date> checked_date(std::string_view code, Date reference);
    static Result<Date> checked_next_date(Date d, bool main_cycle);
    static Result<Date> checked_next_date_with_code(std::string_view code, bool main_cycle, Date reference);
    static Result<std::string> checked_next_code(Date d, bool main_cycle);

    // The messages that go with a broken precondition.
    static std::string not_imm_date_message(Date d);
    static constexpr std::string_view kNoReferenceDate = "No reference date provided";
    static constexpr std::string_view kInvalidMonthLetter = "Invalid IMM month letter";
};

}  // namespace marivel::time::imm
