#pragma once
// The check order every product maker runs before it assembles anything: tenor terms first (a maker never
// resolves them), then date terms holding the null date, then the required terms in the maker's own order.
// Lookups of defaults come after, in the maker, so a missing term is always reported before a failed lookup.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/makeinstrument.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::makerchecks {

using time::date::Date;

// One required term: whether it is set, and the label its absence is reported with.
struct Required {
    bool present;
    std::string_view label;
};

template <class T>
Required required(const std::optional<T>& term, std::string_view label) {
    return {term.has_value(), label};
}

template <class... O>
bool any_set(const O&... terms) {
    return (terms.has_value() || ...);
}

// "<maker> has unresolved date tenors. Supply the corresponding absolute dates or call maker.build_using(&context)"
std::string unresolved_tenors_text(std::string_view maker);

struct MakerChecks {
    std::string_view maker;            // "MakeSwap": the stem of the tenor and null-date messages
    std::string_view unresolved = {};  // replaces the common tenor message when not empty

    // The first failure of: a tenor set; a set date equal to the null date; an unset required term.
    Status run(bool tenor_set, std::initializer_list<std::optional<Date>> dates,
               std::initializer_list<Required> terms) const;
};

}  // namespace marivel::instruments::makerchecks

// Declares one term of a maker held as FieldType and set from SetType: the field, its `with_` setter on a
// temporary (moves the maker) and on a named maker (copies it, so the original can build again), and its
// reader. Leaves the class in private access.
#define MV_MAKER_MEMBER(Maker, SetType, FieldType, name)  \
public:                                                    \
    Maker with_##name(SetType value)&& {                   \
        name##_ = std::move(value);                        \
        return std::move(*this);                           \
    }                                                      \
    Maker with_##name(SetType value) const& {              \
        Maker copy(*this);                                 \
        copy.name##_ = std::move(value);                   \
        return copy;                                       \
    }                                                      \
    const FieldType& name() const { return name##_; }      \
                                                           \
private:                                                   \
    FieldType name##_;

// An optional term: unset until its setter runs.
#define MV_MAKER_TERM(Maker, Type, name) MV_MAKER_MEMBER(Maker, Type, std::optional<Type>, name)
// A term that always holds a value (the maker's constructor gives it).
#define MV_MAKER_FIELD(Maker, Type, name) MV_MAKER_MEMBER(Maker, Type, Type, name)

// The schedule terms the swap makers share: identifier, calendar, start and maturity as tenors (refused, a
// maker never resolves them) or dates, end of month, business-day convention and date-generation rule.
#define MV_MAKER_SCHEDULE_TERMS(Maker)                                                     \
    MV_MAKER_TERM(Maker, std::string, identifier)                                          \
    MV_MAKER_TERM(Maker, ::marivel::time::calendar::Calendar, calendar)                    \
    MV_MAKER_TERM(Maker, ::marivel::time::period::Period, start_tenor)                     \
    MV_MAKER_TERM(Maker, ::marivel::time::period::Period, maturity_tenor)                  \
    MV_MAKER_TERM(Maker, ::marivel::time::date::Date, start_date)                          \
    MV_MAKER_TERM(Maker, ::marivel::time::date::Date, maturity_date)                       \
    MV_MAKER_TERM(Maker, bool, end_of_month)                                               \
    MV_MAKER_TERM(Maker, ::marivel::time::enums::BusinessDayConvention, business_day_convention) \
    MV_MAKER_TERM(Maker, ::marivel::time::enums::DateGenerationRule, date_generation_rule)
