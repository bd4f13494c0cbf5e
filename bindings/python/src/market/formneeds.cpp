#include "market/formneeds.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "utils/serialization/codec.hpp"

namespace marivel::python::market::formneeds {

namespace ser = utils::serialization;
using utils::memorybudget::heap_block;
using utils::memorybudget::kAllocatorSlack;

namespace {

// The interpreter's own sizes, read once from sys.getsizeof: an empty str, float, list, tuple and dict, and the
// header of a dict's key table.
struct Sizes {
    double str = 49.0, wide_str = 76.0, float_ = 24.0, list = 56.0, tuple = 40.0, dict = 64.0, keys_header = 32.0;
};

double size_of(nb::handle getsizeof, nb::handle o, double fallback) {
    nb::object r = nb::steal(PyObject_CallOneArg(getsizeof.ptr(), o.ptr()));
    if (!r) {
        PyErr_Clear();
        return fallback;
    }
    const double v = PyFloat_AsDouble(r.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return fallback;
    }
    return v;
}

const Sizes& sizes() {
    static const Sizes s = [] {
        Sizes out;
        nb::object sys = nb::steal(PyImport_ImportModule("sys"));
        nb::object getsizeof = sys ? nb::steal(PyObject_GetAttrString(sys.ptr(), "getsizeof")) : nb::object();
        if (!getsizeof) {
            PyErr_Clear();
            return out;
        }
        out.str = size_of(getsizeof, nb::steal(PyUnicode_FromString("")), out.str);
        out.wide_str = size_of(getsizeof, nb::steal(PyUnicode_FromOrdinal(0x1F600)), out.wide_str + 4.0) - 4.0;
        out.float_ = size_of(getsizeof, nb::steal(PyFloat_FromDouble(0.5)), out.float_);
        out.list = size_of(getsizeof, nb::steal(PyList_New(0)), out.list);
        out.tuple = size_of(getsizeof, nb::steal(PyTuple_New(0)), out.tuple);
        nb::object empty = nb::steal(PyDict_New());
        out.dict = size_of(getsizeof, empty, out.dict);
        nb::object one = nb::steal(PyDict_New());
        if (one && PyDict_SetItemString(one.ptr(), "k", Py_None) == 0) {
            // One str key: the smallest table, 8 one-byte indices and 5 entries of 16 bytes.
            out.keys_header = size_of(getsizeof, one, out.dict + 120.0) - out.dict - 8.0 - 5.0 * 16.0;
        }
        PyErr_Clear();
        return out;
    }();
    return s;
}

// An object of `bytes` as the interpreter allocates it: its small-object allocator rounds to 16 bytes, larger
// ones go to the C library's.
double object(double bytes) { return bytes <= 512.0 ? std::ceil(bytes / 16.0) * 16.0 : heap_block(bytes); }

// The key table of a dict after `k` insertions: it grows to the power of two at or above three times what it
// holds whenever its usable two thirds are full.
double keys_bytes(double k) {
    int log2 = 3;
    double usable = 5.0;
    // Each growth happens at `usable` items; a few dozen steps reach any count.
    while (usable < k) {
        log2 = std::max(3, static_cast<int>(std::ceil(std::log2(usable * 3.0))));
        usable = std::floor(std::ldexp(2.0, log2) / 3.0);
    }
    const double slots = std::ldexp(1.0, log2);
    const double index = log2 < 8 ? 1.0 : log2 < 16 ? 2.0 : log2 < 32 ? 4.0 : 8.0;
    return sizes().keys_header + index * slots + usable * 16.0;
}


// Items sampled evenly from a container of `n`: every one of a small container.
constexpr Py_ssize_t kSampled = 64;

void add(InputCopy& into, const InputCopy& part, double times) {
    into.kept += part.kept * times;
    into.listing = std::max(into.listing, part.listing);
    into.containers += part.containers * times;
}

InputCopy copy_of(PyObject* v, int depth) {
    InputCopy out;
    // Deeper than a dict form goes: the reader refuses it before it copies much.
    if (depth > 64) return out;
    if (PyDict_Check(v)) {
        const Py_ssize_t k = PyDict_GET_SIZE(v);
        out.kept = dict_bytes(static_cast<double>(k));
        // The reader lists the items as (key, value) pairs while it reads them.
        out.listing = list_bytes(static_cast<double>(k)) + static_cast<double>(k) * tuple_bytes(2.0);
        out.containers = 1.0;
        const Py_ssize_t step = std::max<Py_ssize_t>(1, k / kSampled);
        Py_ssize_t pos = 0, index = 0, sampled = 0;
        PyObject *key, *value;
        InputCopy items;
        while (PyDict_Next(v, &pos, &key, &value)) {
            if (index++ % step != 0) continue;
            add(items, copy_of(value, depth + 1), 1.0);
            ++sampled;
        }
        if (sampled > 0) add(out, items, static_cast<double>(k) / static_cast<double>(sampled));
        return out;
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        const Py_ssize_t n = PyList_Check(v) ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
        // The copy, and the reader's own listing of the items while it reads them.
        out.kept = list_bytes(static_cast<double>(n));
        out.listing = list_bytes(static_cast<double>(n));
        out.containers = 1.0;
        const Py_ssize_t step = std::max<Py_ssize_t>(1, n / kSampled);
        InputCopy items;
        Py_ssize_t sampled = 0;
        for (Py_ssize_t i = 0; i < n; i += step, ++sampled)
            add(items, copy_of(PyList_Check(v) ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), depth + 1), 1.0);
        if (sampled > 0) add(out, items, static_cast<double>(n) / static_cast<double>(sampled));
        return out;
    }
    return out;
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

double str_bytes(double length, bool ascii) {
    return ascii ? object(sizes().str + length) : object(sizes().wide_str + 4.0 * length);
}

double float_bytes() { return object(sizes().float_); }

double tuple_bytes(double n) { return object(sizes().tuple + 8.0 * n); }

double list_bytes(double n) { return object(sizes().list) + (n > 0.0 ? object(8.0 * n) : 0.0); }

double dict_bytes(double k) { return object(sizes().dict) + (k > 0.0 ? object(keys_bytes(k)) : 0.0); }

double table_bytes(double n, std::initializer_list<double> text_lengths, double numbers) {
    double bytes = 0.0;
    // A list grown one item at a time keeps some eighth more room than it holds.
    for (const double length : text_lengths) bytes += n * str_bytes(length) + 1.125 * list_bytes(n) + 2.0 * 8.0 * n;
    return bytes + 2.0 * numbers * 8.0 * n;
}

double python_bytes(const ser::Tree& t) {
    using T = nlohmann::detail::value_t;
    switch (t.type()) {
        case T::number_float: return float_bytes();
        // Small integers are the interpreter's own; others a small object.
        case T::number_integer:
        case T::number_unsigned: {
            const double x = t.get<double>();
            return x >= -5.0 && x <= 256.0 ? 0.0 : object(32.0);
        }
        case T::string: {
            const auto& s = t.get_ref<const std::string&>();
            return str_bytes(static_cast<double>(s.size()), is_ascii(s));
        }
        case T::array: {
            double bytes = list_bytes(static_cast<double>(t.size()));
            for (const auto& x : t) bytes += python_bytes(x);
            return bytes;
        }
        case T::object: {
            if (const ser::Tree* items = ser::tuple_items(t)) {
                double bytes = tuple_bytes(static_cast<double>(items->size()));
                for (const auto& x : *items) bytes += python_bytes(x);
                return bytes;
            }
            double bytes = dict_bytes(static_cast<double>(t.size()));
            for (auto it = t.begin(); it != t.end(); ++it)
                bytes += str_bytes(static_cast<double>(it.key().size()), is_ascii(it.key())) + python_bytes(it.value());
            return bytes;
        }
        default: return 0.0;
    }
}

double python_bytes(const core::marketsnapshotneeds::WrittenSample& w) {
    double quotes = 0.0;
    for (std::size_t k = 0; k < w.quotes.size(); ++k)
        quotes += python_bytes(w.quotes[k]) + str_bytes(w.identifier_lengths[k]);
    if (!w.quotes.empty()) quotes *= w.n_quotes / static_cast<double>(w.quotes.size());
    return kAllocatorSlack * (python_bytes(w.rest) + quotes + dict_bytes(w.n_quotes));
}

InputCopy input_copy(nb::handle value) {
    InputCopy copy = copy_of(value.ptr(), 0);
    copy.kept *= kAllocatorSlack;
    copy.listing *= kAllocatorSlack;
    return copy;
}

double release_thread_mapping(const InputCopy& copy) {
    // The copy is freed on a thread of its own from this many containers on (conversion::kReleasedElsewhere).
    if (copy.containers < static_cast<double>(std::size_t{1} << 16)) return 0.0;
    rlimit stack{};
    const double size = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                            ? static_cast<double>(stack.rlim_cur)
                            : 8.0 * 1024 * 1024;
    return utils::memorybudget::thread_set_up_bytes(size);
}

double mean_key_length(nb::handle dict) {
    if (!PyDict_Check(dict.ptr())) return 0.0;
    Py_ssize_t pos = 0, seen = 0;
    PyObject *key, *value;
    double sum = 0.0;
    while (seen < kSampled && PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        sum += static_cast<double>(PyUnicode_GET_LENGTH(key));
        ++seen;
    }
    return seen ? sum / static_cast<double>(seen) : 0.0;
}

}  // namespace marivel::python::market::formneeds
