#pragma once
// The Python Period class and the frequency <-> tenor mapping it shares with Schedule.
#include <nanobind/nanobind.h>

#include <optional>

#include "time/enums.hpp"
#include "time/period.hpp"

namespace marivel::python::pytime {

struct PyPeriod {
    marivel::time::period::Period value;
};

namespace period {
nanobind::handle type_object();
}

nanobind::object period_object(const marivel::time::period::Period& p);

// The tenor of a frequency; nullopt for OtherFrequency, which has none.
std::optional<marivel::time::period::Period> frequency_tenor(marivel::time::enums::Frequency f);
// The frequency a period stands for (the sign of the length is ignored).
marivel::time::enums::Frequency period_frequency(const marivel::time::period::Period& p);

}  // namespace marivel::python::pytime
