#include "common/conversion.hpp"

#include "indices/indexspelling.hpp"

#include "common/pyrelease.hpp"
#include "common/floatread.hpp"
#include "common/namedargs.hpp"

#include <datetime.h>

#include <cstdio>

#include "utils/memorybudget.hpp"
#include "utils/stackroom.hpp"

namespace marivel::python::common::conversion {

namespace {

struct NormalRow {
    PyObject* type;  // strong reference, kept for the process
    std::function<nb::object(nb::handle)> fn;
    bool skips_plain_data = false;  // no value of plain_data() is an instance of `type`
};

// A value of exactly one of the built-in data types: its class is its type, and it cannot be changed.
bool plain_data(PyObject* v) {
    const PyTypeObject* t = Py_TYPE(v);
    return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
           t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || v == Py_None;
}

// Whether isinstance(x, type) is false for every plain_data() x: `type` is a class whose metatype keeps type's own
// __instancecheck__ (so only the types are asked) and none of those built-in types derives from it. Asking the
// interpreter for each value of a large dict form made and dropped a bound __instancecheck__ every time.
bool skips_plain_data(PyObject* type) {
    if (!PyType_Check(type)) return false;
    PyObject* own = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__instancecheck__");
    PyObject* its = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(type)), "__instancecheck__");
    const bool plain_check = own && its && own == its;
    Py_XDECREF(own);
    Py_XDECREF(its);
    PyErr_Clear();
    if (!plain_check) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    for (PyTypeObject* data : {&PyUnicode_Type, &PyFloat_Type, &PyLong_Type, &PyBool_Type, &PyDict_Type, &PyList_Type,
                               &PyTuple_Type, Py_TYPE(Py_None)})
        if (PyType_IsSubtype(data, t)) return false;
    return true;
}
std::vector<NormalRow>& normal_rows() {
    static std::vector<NormalRow> rows;
    return rows;
}

nb::object str_object(std::string_view s) { return errors::text(s); }

// A new exception of a built-in class with one message argument.
nb::object make_exception(PyObject* cls, std::string_view message) {
    nb::object msg = str_object(message);
    return errors::owned(PyObject_CallOneArg(cls, msg.ptr()));
}

// The object at `path` inside the normalised tree; null once a step cannot be taken.
nb::object walk(nb::handle root, const ser::Path& path) {
    nb::object cur = nb::borrow(root);
    for (const auto& step : path) {
        PyObject* next = nullptr;
        switch (step.kind) {
            case ser::PathStep::Kind::Index: {
                nb::object i = nb::steal(PyLong_FromSize_t(step.index));
                if (i) next = PyObject_GetItem(cur.ptr(), i.ptr());
                break;
            }
            case ser::PathStep::Kind::Key:
            case ser::PathStep::Kind::Variant: {
                nb::object k = nb::steal(
                    PyUnicode_FromStringAndSize(step.name.data(), static_cast<Py_ssize_t>(step.name.size())));
                if (k) next = PyObject_GetItem(cur.ptr(), k.ptr());
                break;
            }
            case ser::PathStep::Kind::Unknown: break;
        }
        if (!next) {
            errors::discard_error();
            return nb::object();
        }
        cur = nb::steal(next);
    }
    return cur;
}

// A short account of a value a refusal quotes: its type, and its text where it is a short scalar.
std::string given_value(PyObject* o) {
    std::string out = given_type_name(o);
    if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o)) {
        PyObject* r = PyObject_Repr(o);
        if (!r) {
            errors::discard_error();
            return out;
        }
        auto t = utf8(r);
        Py_DECREF(r);
        if (!t) {
            errors::discard_error();
            return out;
        }
        if (t->size() > 40) *t = t->substr(0, 37) + "...";
        out += " " + *t;
    } else if (o == Py_None) {
        out = "None";
    }
    return out;
}

// Where a read failed, in words, where the road told the form the value should take: the field and, where its
// record has one, the record's identifier, then the form and what was given. Empty where the form is not known.
std::string failure_place(nb::handle normalized, const ser::ReadError& error, nb::handle found) {
    const ser::Path& path = error.path();
    if (error.hint().empty()) return {};
    std::string where;
    if (path.empty()) {
        where = "the value";
    } else if (path.back().kind == ser::PathStep::Kind::Key) {
        const ser::Path parent(path.begin(), path.end() - 1);
        where = format("field `{}`", path.back().name);
        nb::object record = walk(normalized, parent);
        if (record.is_valid() && PyDict_Check(record.ptr())) {
            for (const char* key : {"identifier", "name"}) {
                PyObject* id = PyDict_GetItemString(record.ptr(), key);
                if (!id || !PyUnicode_Check(id)) continue;
                if (auto t = utf8(id)) {
                    where += format(" of the record whose {} is '{}'", key, *t);
                    break;
                }
                errors::discard_error();
            }
        }
        if (!parent.empty()) where += format(" at {}", ser::path_text(parent));
    } else if (path.back().kind == ser::PathStep::Kind::Variant) {
        where = format("the data of `{}`", path.back().name);
    } else {
        where = format("{}", ser::path_text(path));
    }
    return format("{} takes {}; got {}", where, error.hint(),
                  found.is_valid() ? given_value(found.ptr()) : std::string("another kind of value"));
}

// The reader's error as the Python exception that stands behind the deserialization error.
nb::object cause_of(const ser::ReadError& error, PyReadState& state) {
    using K = ser::ReadErrorKind;
    switch (error.kind()) {
        case K::Foreign:
            if (state.exception) return nb::steal(state.exception.release());
            return make_exception(PyExc_Exception, error.message());
        case K::Message: return make_exception(PyExc_Exception, error.message());
        case K::UnsupportedType:
        case K::UnexpectedType:
        case K::DictKeyNotString:
        case K::InvalidEnumType: return make_exception(PyExc_TypeError, error.message());
        case K::InvalidLengthSequence:
        case K::InvalidLengthEnum:
        case K::InvalidLengthChar: return make_exception(PyExc_ValueError, error.message());
    }
    return make_exception(PyExc_Exception, error.message());
}

}  // namespace

nb::object mv_err(const ser::WriteError& error) { return errors::native(MVError::serialization(error.message)); }
nb::object mv_err(const ser::ReadError& error) { return errors::native(MVError::serialization(error.message())); }

void raise_dict_conversion_failure() {
    // A Python object that could not be made for want of memory: its MemoryError carries no text.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        nb::object cause = errors::take_pending_exception();
        nb::object exc = errors::native(utils::memorybudget::allocation_failed("making the Python objects of a dict form"));
        if (cause.is_valid()) PyException_SetCause(exc.ptr(), cause.release().ptr());
        errors::raise(exc);
    }
    std::string text = "Python conversion failed";
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) {
        PyObject* s = PyObject_Str(value);
        if (s) {
            if (auto t = utf8(s)) text = *t;
            Py_DECREF(s);
        }
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    errors::raise(errors::native(MVError::serialization(text)));
}

std::string text_arg(nb::handle str) {
    if (auto t = utf8(str.ptr())) return std::move(*t);
    // A str the codec refuses (a lone surrogate): the extraction fails as a family error, like any other.
    nb::object failure = errors::take_pending_exception();
    if (!failure.is_valid()) throw nb::python_error();
    errors::raise(errors::context(failure, std::nullopt));
}

std::string shown(nb::handle value, std::size_t limit) {
    nb::object text = nb::steal(PyObject_CallFunction(errors::support("_shown").ptr(), "On", value.ptr(),
                                                      static_cast<Py_ssize_t>(limit)));
    if (text.is_valid() && PyUnicode_Check(text.ptr()))
        if (auto t = utf8(text.ptr())) return std::move(*t);
    errors::discard_error();
    return given_type_name(value.ptr());
}

nb::object sequence_snapshot(nb::handle obj, const char* message) {
    nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), message));
    // PySequence_Fast hands a list back as itself: the caller's list, which user code may change.
    if (!fast || fast.ptr() != obj.ptr() || !PyList_Check(fast.ptr())) return fast;
    return nb::steal(PyList_GetSlice(fast.ptr(), 0, PyList_GET_SIZE(fast.ptr())));
}

long long int_arg(nb::handle obj, const char* name, const char* expected, long long lo, long long hi) {
    auto refuse = [&]() {
        errors::raise(make_exception(PyExc_TypeError,
                                     format("argument '{}': expected {}, got {}", name, expected, given_type_name(obj.ptr()))));
    };
    nb::object value;
    if (PyLong_Check(obj.ptr())) {
        value = nb::borrow(obj);
    } else if (Py_TYPE(obj.ptr())->tp_as_number && Py_TYPE(obj.ptr())->tp_as_number->nb_index) {
        value = nb::steal(PyNumber_Index(obj.ptr()));
        if (!value) {
            errors::discard_error();  // an interrupt stays pending and is thrown here
            refuse();
        }
    } else {
        refuse();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        errors::discard_error();
        refuse();
    }
    if (overflow != 0 || v < lo || v > hi) refuse();
    return v;
}

void add_normalizer(nb::handle type, std::function<nb::object(nb::handle)> fn) {
    auto& rows = normal_rows();
    for (auto& row : rows) {
        if (row.type == type.ptr()) {
            row.fn = std::move(fn);
            return;
        }
    }
    Py_INCREF(type.ptr());
    rows.push_back({type.ptr(), std::move(fn), skips_plain_data(type.ptr())});
}

namespace {
// Refused first where the thread's stack is too short for another level, whatever the interpreter's limit.
thread_local std::size_t normal_depth = 0;
struct NormalNesting {
    NormalNesting() {
        if (!utils::stackroom::room()) [[unlikely]] {
            PyErr_SetString(PyExc_RecursionError, utils::stackroom::refusal("normalising input", normal_depth).c_str());
            throw nb::python_error();
        }
        if (Py_EnterRecursiveCall(" while normalising input") != 0) throw nb::python_error();
        ++normal_depth;
    }
    ~NormalNesting() {
        --normal_depth;
        Py_LeaveRecursiveCall();
    }
};
}  // namespace

namespace {
// The containers copied are counted, so the caller can tell a large copy (freed elsewhere when done with).
// A stop leaves the copies part made; they are freed on the release thread (pyrelease::Partial).
nb::object normalize(nb::handle value, std::size_t& containers) {
    NormalNesting nesting;
    PyObject* v = value.ptr();
    const bool plain = plain_data(v);
    for (const auto& row : normal_rows()) {
        if (plain && row.skips_plain_data) continue;
        int is = PyObject_IsInstance(v, row.type);
        if (is < 0) throw nb::python_error();
        if (is) {
            nb::object out = row.fn(value);
            if (!out.is_valid()) throw nb::python_error();
            return out;
        }
    }
    if (PyDict_Check(v)) {
        ++containers;
        pyrelease::Partial out(PyDict_New());
        if (!out) throw nb::python_error();
        // Entries are taken from a snapshot, so code run by a normaliser cannot disturb the walk.
        pyrelease::Partial items(PyDict_Items(v));
        if (!items) throw nb::python_error();
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            if (interrupted()) throw nb::python_error();
            nb::object k = normalize(PyTuple_GET_ITEM(pair, 0), containers);
            nb::object x = normalize(PyTuple_GET_ITEM(pair, 1), containers);
            if (PyDict_SetItem(out.get(), k.ptr(), x.ptr()) < 0) throw nb::python_error();
        }
        return nb::steal(out.take());
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        ++containers;
        pyrelease::Partial items(PySequence_List(v));
        if (!items) throw nb::python_error();
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        pyrelease::Partial out(PyList_New(n));
        if (!out) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (interrupted()) throw nb::python_error();
            nb::object x = normalize(PyList_GET_ITEM(items.get(), i), containers);
            PyList_SET_ITEM(out.get(), i, x.release().ptr());
        }
        return nb::steal(out.take());
    }
    return nb::borrow(value);
}
}  // namespace

nb::object normalize_input(nb::handle value, std::size_t* containers) {
    std::size_t count = 0;
    nb::object out = normalize(value, count);
    if (containers) *containers = count;
    return out;
}

nb::object read_failure(nb::handle normalized, const ser::ReadError& error, PyReadState& state,
                        std::string_view label) {
    // An interrupt raised by the value being read ends the read as itself, not as a read failure.
    if (error.kind() == ser::ReadErrorKind::Foreign && state.exception &&
        !errors::is_exception(state.exception.get()))
        return nb::steal(state.exception.release());
    const std::string path = error.path_text();
    nb::object found = walk(normalized, error.path());
    const std::string place = failure_place(normalized, error, found);
    nb::object cause = cause_of(error, state);
    // A value that could not be read for want of memory (Python's MemoryError carries no text) is the library's
    // out-of-memory error, never a malformed input.
    if (PyErr_GivenExceptionMatches(cause.ptr(), PyExc_MemoryError)) {
        nb::object exc = errors::native(utils::memorybudget::allocation_failed(format("reading {}", label)));
        PyException_SetCause(exc.ptr(), cause.release().ptr());
        return exc;
    }

    // The reader's own texts stand alone; a Python exception raised by the value keeps its type name.
    const bool own_text = Py_TYPE(cause.ptr()) == reinterpret_cast<PyTypeObject*>(PyExc_Exception);
    std::string cause_text = own_text ? std::string() : type_qualname(cause.ptr());
    PyObject* s = PyObject_Str(cause.ptr());
    if (s) {
        auto t = utf8(s);
        Py_DECREF(s);
        if (t) {
            if (!own_text) cause_text += ": ";
            cause_text += *t;
        } else {
            errors::discard_error();
            cause_text += ": <exception str() failed>";
        }
    } else {
        errors::discard_error();
        cause_text += ": <exception str() failed>";
    }

    MVError read = MVError::deserialization(format("invalid {}: {}", label, cause_text));
    // The field, its record and the form it takes, before the reader's own text.
    if (!place.empty()) read = std::move(read).context(place);
    nb::object exc = errors::native(read);
    if (found.is_valid()) {
        std::string actual = type_name(found.ptr());
        nb::object a = nb::steal(PyUnicode_FromStringAndSize(actual.data(), static_cast<Py_ssize_t>(actual.size())));
        if (a) errors::set_attr_quietly(exc, "actual", a);
        else PyErr_Clear();
    }
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    // A failure of the top-level record is placed at ".", as the reader names it.
    if (path.empty() || path == ".") {
        errors::set_attr_quietly(exc, "path", errors::text("."));
        return exc;
    }
    return errors::context(exc, std::nullopt, path);
}

nb::object expect_dict(nb::handle value, std::string_view operation) {
    if (PyDict_Check(value.ptr())) return nb::borrow(value);
    nb::object exc = errors::invalid_type(value, "dict");
    nb::object cause = make_exception(PyExc_TypeError, cast_failure(value.ptr(), "dict"));
    PyException_SetCause(exc.ptr(), cause.release().ptr());
    errors::raise(errors::context(exc, operation));
}

nb::object at_path(std::string_view text, nb::handle error) {
    std::optional<std::string_view> operation;
    std::string_view prefix = text;
    if (auto dot = text.find('.'); dot != std::string_view::npos) {
        operation = text.substr(0, dot);
        prefix = text.substr(dot + 1);
    }
    std::string path(prefix);
    PyObject* existing = PyObject_GetAttrString(error.ptr(), "path");
    if (!existing) {
        PyErr_Clear();
    } else {
        if (PyUnicode_Check(existing)) {
            auto t = utf8(existing);
            if (!t) PyErr_Clear();
            else if (!t->empty() && *t != ".") path = (*t)[0] == '[' ? path + *t : path + "." + *t;
        }
        Py_DECREF(existing);
    }
    return errors::context(error, operation, path);
}

namespace {
// Reads an integer attribute within [lo, hi]; nullopt (error cleared) when absent or not such an integer.
std::optional<long long> int_attr(nb::handle obj, const char* name, long long lo, long long hi) {
    nb::object a = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
    if (!a) {
        errors::discard_error();
        return std::nullopt;
    }
    nb::object i = nb::steal(PyNumber_Index(a.ptr()));
    if (!i) {
        errors::discard_error();
        return std::nullopt;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        errors::discard_error();
        return std::nullopt;
    }
    if (overflow || v < lo || v > hi) return std::nullopt;
    return v;
}
}  // namespace

namespace {
// The interpreter's datetime interface, loaded once the first date-like object comes by.
bool datetime_api() {
    static const bool loaded = [] {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) errors::discard_error();
        return PyDateTimeAPI != nullptr;
    }();
    return loaded;
}
}  // namespace

namespace {
// A date or period text that does not read is told back with the argument it came in and the form it needs.
std::string text_argument_context(std::string_view argument, std::string_view text, std::string_view what,
                                  std::string_view form) {
    std::string out = argument.empty() ? std::string() : format("argument '{}': ", argument);
    return out + format("'{}' is not a {} (expected {})", text, what, form);
}
}  // namespace

time::date::Date extract_date(nb::handle obj) { return extract_date(obj, {}); }

time::date::Date extract_date(nb::handle obj, std::string_view argument) {
    using time::date::Date;
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o)) {
        auto text = text_arg(obj);
        auto date = Date::from_str(text, "%Y-%m-%d");
        if (!date) {
            // A well-formed text naming no day is told why, not the form it already has.
            std::string told = text_argument_context(argument, text, "date", "YYYY-MM-DD, such as 2025-01-31");
            if (time::date::nonexistent_day(text))
                told = (argument.empty() ? std::string() : format("argument '{}': ", argument)) +
                       time::date::date_text_refusal(text);
            errors::raise(errors::native(std::move(date).error().context(std::move(told))));
        }
        return *date;
    }
    // datetime.date and datetime.datetime themselves (not subclasses, which may redefine the attributes)
    // are read through the interpreter's datetime interface; their fields always name a valid date.
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) != BoundClass<Date>::type && datetime_api() &&
        (PyDate_CheckExact(o) || PyDateTime_CheckExact(o))) {
        if (auto d = Date::from_ymd(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o))) return *d;
    }
    if (auto d = bound_value<Date>(obj)) return *d;
    auto y = int_attr(obj, "year", INT32_MIN, INT32_MAX);
    auto m = y ? int_attr(obj, "month", 0, UINT32_MAX) : std::nullopt;
    auto d = m ? int_attr(obj, "day", 0, UINT32_MAX) : std::nullopt;
    if (!d) errors::raise(errors::invalid_type(obj, "Date, 'YYYY-MM-DD' string or datetime.date"));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", *y, *m, *d);
    return errors::unwrap(Date::from_str(buf, "%Y-%m-%d"));
}

time::period::Period extract_period(nb::handle obj) { return extract_period(obj, {}); }

time::period::Period extract_period(nb::handle obj, std::string_view argument) {
    using time::period::Period;
    if (auto p = bound_value<Period>(obj)) return *p;
    if (PyUnicode_Check(obj.ptr())) {
        auto text = text_arg(obj);
        auto period = Period::from_str(text);
        if (!period)
            errors::raise(errors::native(
                MVError::parsing(format("invalid period '{}': {}", text, period.error().to_string()))
                    .context(text_argument_context(argument, text, "period",
                                                   "a count and a unit D, W, M or Y, such as 6M or 1Y6M"))));
        return *period;
    }
    errors::raise(errors::invalid_type(obj, "Period or string like '5Y'"));
}

volatility::volatilityindexing::Strike extract_strike(nb::handle obj) {
    using volatility::volatilityindexing::Strike;
    double x = PyFloat_AsDouble(obj.ptr());
    if (!(x == -1.0 && PyErr_Occurred())) return Strike::absolute(x);
    floatread::refuse_overflow("strike");
    errors::discard_error();
    // Compared by code point, so a text that cannot be encoded is simply not ATM.
    if (PyUnicode_Check(obj.ptr()) && PyUnicode_GET_LENGTH(obj.ptr()) == 3) {
        auto lower = [&](Py_ssize_t i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(obj.ptr(), i);
            return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
        };
        if (lower(0) == 'a' && lower(1) == 't' && lower(2) == 'm') return Strike::atm();
    }
    if (!PyDict_Check(obj.ptr()))
        errors::raise(errors::invalid_type(obj, "float, 'ATM', or native tagged dict", "strike"));
    return from_py<Strike>(obj, "strike");
}

indices::marketindex::MarketIndex extract_market_index(nb::handle obj) {
    using indices::marketindex::MarketIndex;
    if (auto m = bound_value<MarketIndex>(obj)) return *m;
    if (PyUnicode_Check(obj.ptr())) {
        auto text = text_arg(obj);
        nb::object exact = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!exact) throw nb::python_error();
        PyReadState state;
        auto r = read_py<MarketIndex>(exact.ptr(), state);
        if (r) return std::move(r).value();
        if (PyErr_Occurred()) throw nb::python_error();
        // A catalogue name in another case is told its spelling first, the reader's own text after it.
        if (std::string hint = indices::marketindex::exact_spelling_hint(text); !hint.empty()) {
            std::string_view own = r.error().message();
            if (own.starts_with(hint + ": ")) own.remove_prefix(hint.size() + 2);
            errors::raise(errors::native(
                MVError::parsing(format("invalid market index '{}': {}", text, own)).context(std::move(hint))));
        }
        MVError refused = MVError::parsing(format("invalid market index '{}': {}", text, r.error().message()));
        // A kind's name alone is told so by the reader itself.
        if (r.error().message().find("unknown variant") == std::string::npos) errors::raise(errors::native(refused));
        // The library's own display text of a data-carrying index ("CREDIT:ACME") does not read back: name the
        // form that does, with the name inside it.
        auto display = [&](std::string_view prefix) {
            return text.size() > prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
        };
        std::string form;
        if (display("CREDIT:")) form = format("{{\"Credit\": \"{}\"}}", text.substr(7));
        else if (display("EQ:")) form = format("{{\"Equity\": \"{}\"}}", text.substr(3));
        else if (display("COLL:") && text.find('/') != std::string::npos)
            form = format("{{\"Collateral\": [\"{}\", \"{}\"]}}", text.substr(5, text.find('/') - 5),
                          text.substr(text.find('/') + 1));
        if (!form.empty())
            errors::raise(errors::native(std::move(refused).context(
                format("'{}' is the library's display text of an index, which as an argument and in dict forms is "
                       "written {}",
                       text, form))));
        // A bare name that is no catalogue index is most often an equity or a reference entity: show their form.
        errors::raise(errors::native(
            std::move(refused)
                .context(format("'{}' is no index name of the catalogue; an equity is written {{\"Equity\": \"{}\"}} and "
                                "a credit reference entity {{\"Credit\": \"{}\"}}",
                                text, text, text))));
    }
    if (!PyDict_Check(obj.ptr()))
        errors::raise(errors::invalid_type(obj, "MarketIndex, string, or native tagged dict", "market_index"));
    return from_py<MarketIndex>(obj, "market index");
}

time::calendar::Calendar extract_calendar(nb::handle obj) {
    using time::calendar::Calendar;
    if (auto c = bound_value<Calendar>(obj)) return *c;
    if (PyUnicode_Check(obj.ptr())) {
        auto text = text_arg(obj);
        return errors::unwrap(Calendar::try_from(std::move(text)));
    }
    // Not a library error: the binding layer's own refusal, which a guarded method turns into the family.
    PyErr_Format(PyExc_TypeError, "expected a Calendar or a calendar name, got %s", given_type_name(obj.ptr()).c_str());
    throw nb::python_error();
}

std::vector<core::request::Request> extract_requests(nb::handle items) {
    using core::request::Request;
    nb::object list = nb::steal(PySequence_List(items.ptr()));
    if (!list) throw nb::python_error();
    std::vector<Request> out;
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PyList_GET_ITEM(list.ptr(), i);
        if (auto r = bound_value<Request>(item)) {
            out.push_back(*r);
        } else if (PyUnicode_Check(item.ptr()) && BoundEnum<Request>::parse) {
            auto text = text_arg(item);
            out.push_back(errors::unwrap(BoundEnum<Request>::parse(text)));
        } else {
            // Request.FairRate given uncalled reads as a function object: say what a request is.
            MVError error = MVError::invalid_type("Request enum or string", given_type_name(item.ptr()))
                                .context("a request is a text such as \"Value\" or \"FairRate(1)\", or a Request value "
                                         "such as Request.Value or Request.FairRate(1): Request.FairRate is the function "
                                         "that makes one, so call it");
            errors::raise(errors::context(errors::native(error), std::nullopt, "requests"));
        }
    }
    errors::unwrap(Request::validate(out));
    return out;
}

}  // namespace marivel::python::common::conversion
