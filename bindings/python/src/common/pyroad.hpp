#pragma once
// The Python road of the record serialisation facility: reading engine values from Python objects and
// writing them as Python objects. Reading follows the same record, union and enumeration rules as the JSON
// road; what differs is what each shape accepts:
//   - a record is any mapping (dict or collections.abc.Mapping) with str keys, or a dataclass instance whose
//     fields are read as keys; a list is any sequence (texts excluded) or a set; a tuple must have exactly
//     the expected length;
//   - a boolean is the truth value of whatever is given; numbers go through the interpreter's own
//     conversions, whose errors are kept as they are;
//   - a variant without data given as a one-key mapping ignores the mapping's value.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/backgroundrelease.hpp"
#include "utils/serialization/serialization.hpp"

namespace marivel::python::common::conversion {

namespace ser = utils::serialization;

// An owned reference.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* p) : p_(p) {}  // steals
    static PyRef borrow(PyObject* p) {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// The qualified name of an object's type ("int", "OrderedDict"); empty when it cannot be read.
std::string type_qualname(PyObject* obj);
// The __name__ of an object's type.
std::string type_name(PyObject* obj);
// The kind of a value a refusal names as given: its type's __name__, or "the class Swap" for a class passed
// itself, whose own type (a metatype) tells the caller nothing.
std::string given_type_name(PyObject* obj);
// The UTF-8 text of a str; nullopt with the Python error set otherwise.
std::optional<std::string> utf8(PyObject* str);
// The binding layer's refusal of an object that is not of the expected kind:
// "'list' object is not an instance of 'Mapping'"; for None "'None' is not an instance of 'Mapping'".
std::string cast_failure(PyObject* obj, std::string_view expected);

// Whether a read running under a stop scope (common/interrupt.hpp) was stopped by Ctrl-C, whose
// KeyboardInterrupt is then pending; looked at once per element of a list or a dict.
bool interrupted();

// Holds the Python exception met during one read, so the reader's error can hand it on unchanged.
struct PyReadState {
    PyRef exception;
};

class PyIn final : public ser::In {
public:
    PyIn(PyObject* obj, PyReadState& state) : o_(obj), st_(&state) {}

    bool is_null() override { return o_ == Py_None; }
    ser::ReadStatus read_bool(bool& out, ser::ReadCtx& ctx) override;
    ser::ReadStatus read_f64(double& out, std::string_view expecting, ser::ReadCtx& ctx) override;
    ser::ReadStatus read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view expecting,
                             ser::ReadCtx& ctx) override;
    ser::ReadStatus read_u64(std::uint64_t& out, std::uint64_t hi, std::string_view expecting,
                             ser::ReadCtx& ctx) override;
    ser::ReadStatus read_string(std::string& out, std::string_view expecting, ser::ReadCtx& ctx) override;
    ser::ReadStatus read_any(nlohmann::json& out, ser::ReadCtx& ctx) override;
    ser::ReadStatus read_seq(std::string_view expecting, ser::ReadCtx& ctx, ItemFn item) override;
    ser::ReadStatus read_tuple(std::size_t n, std::string_view expecting, std::string_view length_expecting,
                               ser::ReadCtx& ctx, ItemFn item) override;
    ser::ReadStatus read_map(std::string_view expecting, ser::ReadCtx& ctx, EntryFn entry) override;
    ser::ReadStatus read_record(ser::RecordVisit& visit, ser::ReadCtx& ctx) override;
    ser::ReadStatus read_enum(ser::ReadCtx& ctx, EnumFn fn) override;
    ser::ReadStatus read_unit_content(ser::ReadCtx&) override { return {}; }
    std::optional<std::string> key_text() override;

private:
    // Takes the pending Python error into the read state.
    ser::ReadError foreign(ser::ReadCtx& ctx);
    ser::ReadError unexpected(std::string_view target, ser::ReadCtx& ctx);
    // A whole number that could not be read: the interpreter's error, with the form taken where the value was of
    // the wrong kind.
    ser::ReadError whole_failure(ser::ReadCtx& ctx, bool unsigned_ = false);
    // Reads each item of a list (a snapshot taken by the caller) under its index step.
    ser::ReadStatus read_list_items(PyObject* list, ser::ReadCtx& ctx, ItemFn item);
    // The text of a mapping key; a key that is not a str is refused.
    ser::ReadStatus key_string(PyObject* key, std::string& out, ser::ReadCtx& ctx);
    // Calls entry(key text, value) for each pair of a mapping's items list, refusing keys that are not str.
    ser::ReadStatus read_str_entries(PyObject* items, ser::ReadCtx& ctx,
                                     ser::FunctionRef<ser::ReadStatus(const std::string&, PyObject*)> entry);

    PyObject* o_;  // borrowed
    PyReadState* st_;
};

// Reads T from a Python object as it is (no normalisation). On failure the error carries the path, and a
// Foreign error's exception is left in `state`.
template <class T>
struct FreedOnThrow {
    explicit FreedOnThrow(T&) noexcept {}
};
template <class T>
    requires nlohmann::detail::is_basic_json<T>::value
struct FreedOnThrow<T> : ser::DismantledOnThrow<T> {
    using ser::DismantledOnThrow<T>::DismantledOnThrow;
};

template <class T>
ser::ReadResult<T> read_py(PyObject* obj, PyReadState& state) {
    PyIn in(obj, state);
    ser::ReadCtx ctx;
    T out{};
    // A JSON value left part-made by an allocation that failed is emptied from its leaves up as the failure unwinds:
    // its destructor would allocate.
    [[maybe_unused]] const FreedOnThrow<T> out_freed(out);
    auto st = ser::Codec<T>::read(in, out, ctx);
    if (!st) {
        // What a stopped read had made is freed elsewhere, so the stop is not held up.
        if constexpr (std::is_move_constructible_v<T>) utils::cancellation::release_after_stop(out);
        return std::move(st).error();
    }
    return out;
}

// A written tree as Python objects: objects become dicts in their member order, arrays lists, marked tuples
// (pairs, tuple variants) tuples; numbers that are not finite stay floats. New reference, or nullptr with the Python error set.
PyObject* tree_to_py(const ser::Tree& t);
// A JSON value as Python objects (its keys come sorted).
PyObject* json_to_py(const nlohmann::json& j);

}  // namespace marivel::python::common::conversion
