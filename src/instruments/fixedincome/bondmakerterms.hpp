#pragma once
// Date terms of the bond makers: setting a date drops the tenor given for the same date, so the last
// word on a date wins whichever form it came in.
#include <optional>
#include <utility>

#include "instruments/makerchecks.hpp"
#include "time/date.hpp"

// A date term whose setter drops the tenor of the same date.
#define MV_MAKER_DATE_TERM(Maker, name, tenor)        \
public:                                              \
    Maker with_##name(::marivel::time::date::Date value)&& {                \
        name##_ = value;                             \
        tenor##_.reset();                            \
        return std::move(*this);                     \
    }                                                \
    Maker with_##name(::marivel::time::date::Date value) const& {           \
        Maker copy(*this);                           \
        return std::move(copy).with_##name(value);   \
    }                                                \
    const std::optional<::marivel::time::date::Date>& name() const { return name##_; } \
                                                     \
private:                                             \
    std::optional<::marivel::time::date::Date> name##_;

