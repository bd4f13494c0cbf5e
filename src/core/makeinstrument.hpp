#pragma once
// The builder interface of instruments: a maker checks its inputs and builds, or says why it cannot.
#include <optional>
#include <string_view>

#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::core::makeinstrument {

template <class Instrument>
class MakeInstrument {
public:
    virtual ~MakeInstrument() = default;
    // Builds from explicit inputs and leaves the maker as it was; a maker still holding date tenors
    // fails with its own unresolved-dates message.
    virtual Result<Instrument> build() const = 0;

protected:
    MakeInstrument() = default;
    MakeInstrument(const MakeInstrument&) = default;
    MakeInstrument& operator=(const MakeInstrument&) = default;
};

// One date input of a maker, given as a date or as a tenor from the reference date (advanced on the calendar
// with the convention and end-of-month rule). Both given, neither given, or the null date are refused with the
// field's name.
Result<time::date::Date> resolve_date(std::optional<time::date::Date> date, std::optional<time::period::Period> tenor,
                                      time::date::Date reference, std::string_view field,
                                      const time::calendar::Calendar& calendar,
                                      time::enums::BusinessDayConvention convention, bool end_of_month);

}  // namespace marivel::core::makeinstrument
