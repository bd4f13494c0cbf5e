#include "common/dataframe.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/pyrelease.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::python::common::conversion {

namespace nb = nanobind;

namespace {

// Rows handed to pandas at once: a few milliseconds of its work on texts.
constexpr Py_ssize_t kPiece = Py_ssize_t{1} << 16;

// Ctrl-C seen after `units` rows of work (the clock read as soon as they are due); the KeyboardInterrupt is
// pending when true.
bool stop_after(std::size_t units) { return utils::cancellation::stop_requested_after(units) && PyErr_Occurred(); }

[[noreturn]] void abandon(nb::object& made) {
    pyrelease::release_elsewhere(made.release().ptr());
    throw nb::python_error();
}

nb::object owned(PyObject* made) {
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// Whether every item of the list is a str or None, and whether a None is among them.
bool texts_or_none(PyObject* list, bool& any_none) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    any_none = false;
    for (Py_ssize_t from = 0; from < n; from += kPiece) {
        const Py_ssize_t to = std::min(n, from + kPiece);
        for (Py_ssize_t i = from; i < to; ++i) {
            PyObject* x = PyList_GET_ITEM(list, i);
            if (x == Py_None) any_none = true;
            else if (!PyUnicode_Check(x)) return false;
        }
        if (stop_after(static_cast<std::size_t>(to - from))) throw nb::python_error();
    }
    return true;
}

// A long list of texts (or None) as the pandas Series pandas would make of it whole: the dtype pandas infers
// for one text and one None (or for what there is) is the dtype of the whole, so each piece is made with it
// and the pieces joined. Any other list is left to pandas whole.
nb::object text_series(nb::handle pandas, nb::handle list) {
    bool any_none = false;
    if (!texts_or_none(list.ptr(), any_none)) return nb::borrow(list);
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    nb::list sample;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list.ptr(), i) != Py_None) {
            sample.append(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
            break;
        }
    if (any_none) sample.append(nb::none());
    nb::object series_type = owned(PyObject_GetAttrString(pandas.ptr(), "Series"));
    nb::object dtype = owned(PyObject_GetAttrString(
        interrupt::with_interrupt_held([&] { return PyObject_CallOneArg(series_type.ptr(), sample.ptr()); }).ptr(),
        "dtype"));
    nb::object kwargs = owned(Py_BuildValue("{s:O}", "dtype", dtype.ptr()));
    nb::object pieces = owned(PyList_New(0));
    for (Py_ssize_t from = 0; from < n; from += kPiece) {
        const Py_ssize_t to = std::min(n, from + kPiece);
        nb::object slice = owned(PyList_GetSlice(list.ptr(), from, to));
        nb::object args = owned(PyTuple_Pack(1, slice.ptr()));
        nb::object piece = interrupt::with_interrupt_held(
            [&] { return PyObject_Call(series_type.ptr(), args.ptr(), kwargs.ptr()); });
        if (PyList_Append(pieces.ptr(), piece.ptr()) < 0) throw nb::python_error();
        if (stop_after(static_cast<std::size_t>(to - from))) abandon(pieces);
    }
    nb::object concat = owned(PyObject_GetAttrString(pandas.ptr(), "concat"));
    nb::object join_kwargs = owned(Py_BuildValue("{s:O}", "ignore_index", Py_True));
    nb::object args = owned(PyTuple_Pack(1, pieces.ptr()));
    return interrupt::with_interrupt_held(
        [&] { return PyObject_Call(concat.ptr(), args.ptr(), join_kwargs.ptr()); });
}

}  // namespace

namespace {
// The module `name` as imported already, or imported now with Ctrl-C held (a package's first import runs its
// own Python code for tenths of a second): a new reference, or null with the exception set, the
// KeyboardInterrupt of a signal that came meanwhile in place of any other.
PyObject* imported(const char* name) {
    nb::object key = nb::steal(PyUnicode_FromString(name));
    if (!key) return nullptr;
    if (PyObject* m = PyImport_GetModule(key.ptr())) {
        if (m != Py_None) return m;
        Py_DECREF(m);  // a module blocked by None: the import says so
    }
    if (PyErr_Occurred()) return nullptr;
    try {
        return interrupt::with_interrupt_held([&] { return PyImport_ImportModule(name); }).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}
}  // namespace

namespace {
// "Type: text" of an exception, or its type's name alone when it has no text.
std::string described(nb::handle exception) {
    std::string out = Py_TYPE(exception.ptr())->tp_name;
    if (PyObject* s = PyObject_Str(exception.ptr())) {
        Py_ssize_t n = 0;
        if (const char* t = PyUnicode_AsUTF8AndSize(s, &n); t && n > 0) out += ": " + std::string(t, n);
        Py_DECREF(s);
    }
    PyErr_Clear();
    return out;
}

// What importing pandas (and numpy, and numpy's linear-algebra library) takes, measured once with a margin: some
// 96 MiB mapped besides 40 MiB for each thread the linear-algebra library starts (a buffer of 32 MiB and a stack),
// one per core the process may run on unless its thread variables say how many; some 54 MiB of it filled. The
// library ends the process when it cannot map its buffers, so the room is checked before the import.
constexpr double kPandasMappedBytes = 112.0 * 1024 * 1024;
constexpr double kBlasThreadBytes = 40.0 * 1024 * 1024;
constexpr double kPandasResidentBytes = 64.0 * 1024 * 1024;
// The linear-algebra library's own cap on its threads.
constexpr long kBlasMostThreads = 64;
// The variable the library reads its thread count from first.
constexpr const char* kBlasThreadsVariable = "OPENBLAS_NUM_THREADS";

// The threads the linear-algebra library starts as it loads; `asked`: whether one of its variables set them.
long blas_threads(bool& asked) {
    asked = false;
    for (const char* name : {kBlasThreadsVariable, "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
        const char* given = std::getenv(name);
        if (!given || !*given) continue;
        const long n = std::strtol(given, nullptr, 10);
        if (n > 0) {
            asked = true;
            return std::min(n, kBlasMostThreads);
        }
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    long n = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : sysconf(_SC_NPROCESSORS_ONLN);
    return std::clamp(n, 1L, kBlasMostThreads);
}

utils::memorybudget::Need pandas_need(long threads) {
    return {kPandasResidentBytes, kPandasMappedBytes + kBlasThreadBytes * static_cast<double>(threads)};
}

// Of `threads`, as many as the address-space limit leaves room for beside the rest of the import (at least one):
// one per core on a machine of many cores could be refused under a limit where the import with fewer fits.
long threads_that_fit(long threads) {
    for (const auto& limit : utils::memorybudget::limits()) {
        if (limit.source != "the address-space limit") continue;
        while (threads > 1) {
            const double mapped = pandas_need(threads).mapped;
            if (mapped <= utils::memorybudget::room_for(limit, mapped)) break;
            --threads;
        }
    }
    return threads;
}

// The linear-algebra library's thread count asked for the import only, as the user's environment was after it.
class ThreadsForImport {
public:
    explicit ThreadsForImport(long threads) {
        if (const char* before = std::getenv(kBlasThreadsVariable)) before_ = before;
        setenv(kBlasThreadsVariable, std::to_string(threads).c_str(), 1);
    }
    ~ThreadsForImport() {
        if (before_) {
            setenv(kBlasThreadsVariable, before_->c_str(), 1);
        } else {
            unsetenv(kBlasThreadsVariable);
        }
    }
    ThreadsForImport(const ThreadsForImport&) = delete;
    ThreadsForImport& operator=(const ThreadsForImport&) = delete;

private:
    std::optional<std::string> before_;
};

constexpr const char* kImporting = "importing pandas for DataFrame results";

// Whether an import failed for want of memory: Python's MemoryError, or a shared library that could not be mapped.
bool memory_failure(nb::handle exception) {
    if (PyErr_GivenExceptionMatches(exception.ptr(), PyExc_MemoryError)) return true;
    if (!PyErr_GivenExceptionMatches(exception.ptr(), PyExc_ImportError)) return false;
    nb::object text = nb::steal(PyObject_Str(exception.ptr()));
    if (!text) {
        PyErr_Clear();
        return false;
    }
    const char* utf8 = PyUnicode_AsUTF8(text.ptr());
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    std::string lower(utf8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("failed to map segment") != std::string::npos ||
           lower.find("cannot allocate memory") != std::string::npos;
}

// Why pandas could not be imported, as the library's error. Only pandas missing itself is told to install it: an
// installed pandas whose import failed (for want of memory, a library of its own that did not load) says what
// failed.
MVError pandas_failure(nb::handle exception, const utils::memorybudget::Need& need) {
    if (PyErr_GivenExceptionMatches(exception.ptr(), PyExc_ModuleNotFoundError)) {
        nb::object name = nb::steal(PyObject_GetAttrString(exception.ptr(), "name"));
        PyErr_Clear();
        if (name && PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "pandas") == 0)
            return MVError::not_found("pandas is required for DataFrame results (pip install pandas)");
    }
    if (memory_failure(exception))
        return utils::memorybudget::allocation_failed(format("{} ({})", kImporting, described(exception)),
                                                      need.larger());
    return MVError::not_found(
        format("pandas is installed but could not be imported for DataFrame results: {}", described(exception)));
}
}  // namespace

nb::object pandas_module() {
    utils::memorybudget::Need need = pandas_need(0);
    std::optional<ThreadsForImport> capped;
    {
        nb::object key = owned(PyUnicode_FromString("pandas"));
        nb::object loaded = nb::steal(PyImport_GetModule(key.ptr()));
        if (!loaded && PyErr_Occurred()) throw nb::python_error();
        if (!loaded) {
            // With numpy loaded, its linear-algebra library's threads are running already: mapped, not needed.
            nb::object numpy_key = owned(PyUnicode_FromString("numpy"));
            nb::object numpy = nb::steal(PyImport_GetModule(numpy_key.ptr()));
            if (!numpy && PyErr_Occurred()) throw nb::python_error();
            long threads = 0;
            if (!numpy) {
                bool asked = false;
                threads = blas_threads(asked);
                // Threads the user did not ask for are fewer where only fewer fit.
                if (!asked) {
                    const long fitting = threads_that_fit(threads);
                    if (fitting < threads) {
                        threads = fitting;
                        capped.emplace(threads);
                    }
                }
            }
            need = pandas_need(threads);
            const Status room = utils::memorybudget::check(need, kImporting);
            if (!room) errors::raise(errors::native(room.error()));
        }
    }
    nb::object pandas = nb::steal(imported("pandas"));
    capped.reset();
    if (pandas) return pandas;
    nb::object failure = errors::take_pending_exception();
    if (!failure.is_valid()) errors::raise(errors::native(MVError::unexpected("importing pandas failed without an error")));
    // A KeyboardInterrupt (or another exit) met during the import goes on as itself.
    if (!errors::is_exception(failure)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
        throw nb::python_error();
    }
    nb::object error = errors::native(pandas_failure(failure, need));
    PyException_SetCause(error.ptr(), failure.release().ptr());
    errors::raise(error);
}

namespace {
nb::object empty_array(nb::handle shape, double*& data) {
    nb::object numpy = owned(imported("numpy"));
    nb::object array = owned(PyObject_CallMethod(numpy.ptr(), "empty", "Os", shape.ptr(), "float64"));
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    data = static_cast<double*>(view.buf);
    // The array owns its storage and is never resized: the pointer stays good while it lives.
    PyBuffer_Release(&view);
    return array;
}
}  // namespace

nb::object float_array(std::size_t rows, double*& data) {
    return empty_array(owned(Py_BuildValue("(n)", static_cast<Py_ssize_t>(rows))), data);
}

nb::object float_array(std::size_t rows, std::size_t cols, double*& data) {
    return empty_array(owned(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols))), data);
}

FloatColumn::FloatColumn(std::size_t rows) : rows_(rows) {
    pandas_module();
    array_ = float_array(rows, data_);
}

void FloatColumn::set(std::size_t row, const std::optional<double>& x) {
    if (x) {
        data_[row] = *x;
        any_value_ = true;
    } else {
        data_[row] = std::numeric_limits<double>::quiet_NaN();
    }
}

nb::object FloatColumn::finish() {
    if (rows_ == 0) return owned(PyList_New(0));
    if (any_value_) return std::move(array_);
    nb::object nones = owned(PyList_New(static_cast<Py_ssize_t>(rows_)));
    for (std::size_t i = 0; i < rows_; ++i) {
        PyList_SET_ITEM(nones.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
        if (i % kPiece == kPiece - 1 && stop_after(kPiece)) abandon(nones);
    }
    return nones;
}

nb::object IntColumn::finish() const {
    if (values_.empty()) return owned(PyList_New(0));
    bool wide = false;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        wide = wide || values_[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (i % kPiece == kPiece - 1 && stop_after(kPiece)) throw nb::python_error();
    }
    nb::object numpy = owned(imported("numpy"));
    nb::object array = owned(PyObject_CallMethod(numpy.ptr(), "empty", "ns", static_cast<Py_ssize_t>(values_.size()),
                                                 wide ? "uint64" : "int64"));
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    auto* out = static_cast<unsigned char*>(view.buf);
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (wide) reinterpret_cast<std::uint64_t*>(out)[i] = values_[i];
        else reinterpret_cast<std::int64_t*>(out)[i] = static_cast<std::int64_t>(values_[i]);
        if (i % kPiece == kPiece - 1 && stop_after(kPiece)) {
            PyBuffer_Release(&view);
            abandon(array);
        }
    }
    PyBuffer_Release(&view);
    return array;
}

void abandon_lists(std::initializer_list<nb::object*> lists) {
    for (nb::object* l : lists) pyrelease::release_elsewhere(l->release().ptr());
    throw nb::python_error();
}

nb::object dataframe(const std::vector<Column>& columns) {
    nb::object pandas = pandas_module();
    const interrupt::StopScope scope;
    const pyrelease::CollectorPause pause;
    // Long lists go to pandas in pieces only when all columns have one length: pandas refuses unequal lists
    // itself, where Series of unequal length would be aligned instead.
    Py_ssize_t rows = -1;
    bool equal = true;
    for (const auto& [name, values] : columns) {
        const Py_ssize_t n = PyObject_Length(values.ptr());
        if (n < 0) {
            PyErr_Clear();
            equal = false;
        } else if (rows >= 0 && n != rows) {
            equal = false;
        }
        rows = n;
    }
    nb::object data = owned(PyDict_New());
    for (const auto& [name, values] : columns) {
        nb::object value = values;
        if (equal && PyList_CheckExact(values.ptr()) && PyList_GET_SIZE(values.ptr()) > kPiece) {
            value = text_series(pandas, values);
            if (stop_after(1)) abandon(data);
        }
        if (PyDict_SetItemString(data.ptr(), name.c_str(), value.ptr()) < 0) throw nb::python_error();
    }
    // The columns are new and nobody else holds them: pandas' copy of each (every text touched) would be a
    // tenth of a second more that no look for a stop can cut short.
    nb::object frame_type = owned(PyObject_GetAttrString(pandas.ptr(), "DataFrame"));
    nb::object args = owned(PyTuple_Pack(1, data.ptr()));
    nb::object kwargs = owned(Py_BuildValue("{s:O}", "copy", Py_False));
    return interrupt::with_interrupt_held(
        [&] { return PyObject_Call(frame_type.ptr(), args.ptr(), kwargs.ptr()); });
}

}  // namespace marivel::python::common::conversion
