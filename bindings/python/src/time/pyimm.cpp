// The IMM class: static IMM date and code functions with the range and format checks that keep every
// input inside what the engine functions handle.
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "lib/registry.hpp"
#include "time/imm.hpp"
#include "time/pydate.hpp"

namespace marivel::python::pytime::imm {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using marivel::time::date::Date;
using marivel::time::imm::IMM;
using namespace nb::literals;

namespace {

// Tests for the quarterly months. The bound is_imm_date passes the engine only the date, so this
// test supplies the main-cycle restriction there.
bool main_cycle_month(std::uint32_t m) { return m == 3 || m == 6 || m == 9 || m == 12; }

// A code argument: a TypeError naming the parameter when it is no text; nullopt for a text holding any
// character outside ASCII (lone surrogates included), which no code can be.
std::optional<std::string> code_text(nb::handle value, const char* func, const char* param) {
    // PyUnicode_Check also accepts subclasses of str. The bound functions let None through their
    // argument matching, so None ends here too and gets an error that names the function and
    // parameter.
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s(): argument '%s' must be str, not %s", func, param,
                     common::conversion::given_type_name(value.ptr()).c_str());
        throw nb::python_error();
    }
    // This test must come before the copy below. For an ASCII string Python stores one byte per
    // character, so the character count is also the byte count; wider strings use more bytes per
    // character. No encoding step runs, so a lone surrogate cannot raise here.
    if (!PyUnicode_IS_ASCII(value.ptr())) return std::nullopt;
    // The explicit length keeps an embedded NUL as part of the text, so two good characters
    // followed by a NUL still count as three.
    return std::string(reinterpret_cast<const char*>(PyUnicode_DATA(value.ptr())),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr())));
}

// Returns a code that has already passed the engine's format test, for callers that go on to
// resolve it. A text with non-ASCII characters and a malformed ASCII text end in the same error.
std::string checked_code_text(nb::handle value, const char* func) {
    auto code = code_text(value, func, "imm_code");
    // The false turns off the main-cycle restriction, so codes of all twelve months pass; a
    // caller's main_cycle flag affects only the search for the following date.
    if (!code || !IMM::is_imm_code(*code, false))
        errors::raise(errors::invalid_value("invalid IMM code: expected a month letter and one ASCII year digit"));
    return *code;
}

// The limit is the last year from which the caller's search still ends by 9999. Code resolution
// passes 9989: a code with digit 9 whose date in 9989 has already gone by resolves to 9999, ten
// years on. A plain next-date search passes 9998.
Date reference(nb::handle value, int limit) {
    const Date d = conversion::extract_date(value);
    // The null test comes first, so the year is read only from a real date.
    if (d.is_null() || d.year() < 1 || d.year() > limit)
        errors::raise(errors::invalid_value(
            "reference_date must be nonempty and have a year in 1.." + std::to_string(limit)));
    return d;
}

// Encodes a date once it is known to be an IMM date in range. It serves dates handed in from
// Python as well as dates that the next-date searches have just produced.
std::string checked_code(Date d) {
    if (d.is_null() || d.year() < 1 || d.year() > 9999 || !IMM::is_imm_date(d))
        errors::raise(errors::invalid_value("expected an IMM date with year in 1..9999"));
    return errors::unwrap(IMM::checked_code(d));
}

}  // namespace

// The next IMM date after the date a code names against a reference date, kept inside years up to 9999.
Date checked_next_with_code(nb::handle imm_code, nb::handle reference_date, bool main_cycle, const char* func) {
    // The code is checked before the reference date is read, so when both are bad the error is
    // about the code. The func argument serves the TypeError text only, letting two bound methods
    // share this path under their own names.
    const std::string code = checked_code_text(imm_code, func);
    const Date ref = reference(reference_date, 9989);
    const Date next = errors::unwrap(IMM::checked_next_date_with_code(code, main_cycle, ref));
    // The limit of 9989 covers only the resolving step. A December code can resolve to December
    // 9999, and the IMM date after that would fall in the next year.
    if (next.year() > 9999) errors::raise(errors::invalid_value("next IMM date exceeds year 9999"));
    return next;
}

namespace {
struct PyIMM {};  // no instances: the class only carries the static methods
}  // namespace

nb::handle type_object() {
    // The static initialiser builds the class on the first call; later calls return the same
    // handle and register nothing again.
    static nb::handle type = [] {
        nb::class_<PyIMM> c(registry::scope(), "IMM",
                            "Static IMM date/code utilities. Main-cycle months are March, June, September and "
                            "December.");
        c.def_static(
            "is_imm_date",
            [](nb::handle date, bool main_cycle) {
                const Date d = conversion::extract_date(date);
                // With main_cycle left at its default, 19 March 2025 gives True and 16 April 2025
                // gives False, although both are third Wednesdays; main_cycle=False accepts both.
                return IMM::is_imm_date(d) && (!main_cycle || main_cycle_month(d.month()));
            },
            "date"_a.none(), "main_cycle"_a = true,
            "Whether the date is a third Wednesday, main_cycle restricting to quarterly months.");
        c.def_static(
            "is_imm_code",
            [](nb::handle code, bool main_cycle) {
                const auto text = code_text(code, "is_imm_code", "code");
                // A str with non-ASCII characters answers False, while a value that is no str has
                // already raised TypeError in code_text.
                return text && IMM::is_imm_code(*text, main_cycle);
            },
            "code"_a.none(), "main_cycle"_a = true, "Whether the code is a case-insensitive two-character ASCII IMM code.");
        c.def_static(
            "code", [](nb::handle imm_date) { return checked_code(conversion::extract_date(imm_date)); }, "imm_date"_a.none(),
            "Encodes any monthly IMM date, refusing non-IMM dates and years outside 1 to 9999.");
        c.def_static(
            "date",
            [](nb::handle imm_code, nb::handle reference_date) {
                // Kept as its own statement so that the code is checked before the reference date
                // is extracted.
                const std::string code = checked_code_text(imm_code, "date");
                return date_object(errors::unwrap(IMM::checked_date(code, reference(reference_date, 9989))));
            },
            "imm_code"_a.none(), "reference_date"_a.none(),
            "Resolves a code to the first matching IMM date on or after the reference date.");
        c.def_static(
            "next_date",
            [](nb::handle reference_date, bool main_cycle) {
                // An IMM date comes round at least once a quarter, so a search starting in 9998
                // ends in 9999 at the latest.
                return date_object(errors::unwrap(IMM::checked_next_date(reference(reference_date, 9998), main_cycle)));
            },
            "reference_date"_a.none(), "main_cycle"_a = true, "The first IMM date strictly after the reference date.");
        c.def_static(
            "next_code",
            [](nb::handle reference_date, bool main_cycle) {
                return checked_code(errors::unwrap(IMM::checked_next_date(reference(reference_date, 9998), main_cycle)));
            },
            "reference_date"_a.none(), "main_cycle"_a = true, "The code of the first IMM date after the reference date.");
        c.def_static(
            "next_date_with_code",
            [](nb::handle imm_code, nb::handle reference_date, bool main_cycle) {
                return date_object(checked_next_with_code(imm_code, reference_date, main_cycle, "next_date_with_code"));
            },
            "imm_code"_a.none(), "reference_date"_a.none(), "main_cycle"_a = true,
            "The next IMM date after resolving the code against the reference date.");
        c.def_static(
            "next_code_with_code",
            [](nb::handle imm_code, nb::handle reference_date, bool main_cycle) {
                return checked_code(checked_next_with_code(imm_code, reference_date, main_cycle, "next_code_with_code"));
            },
            "imm_code"_a.none(), "reference_date"_a.none(), "main_cycle"_a = true,
            "The code of the next IMM date after resolving the code against the reference date.");
        return registry::finish_made_elsewhere(
            c, "IMM holds static methods only, called on the class, such as IMM.next_date(\"2025-01-31\")");
    }();
    return type;
}

MARIVEL_REGISTER_CLASS(IMM, type_object);

}  // namespace marivel::python::pytime::imm
