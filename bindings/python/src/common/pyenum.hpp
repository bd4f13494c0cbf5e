#pragma once
// The machinery of the plain enumeration classes: heap types whose members are interned, one Python
// object per member for the whole process, made when the class is created.
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/errors.hpp"
#include "utils/format.hpp"
#include "utils/siphash.hpp"

namespace marivel::python::common::enums {

// Raises an engine error as the matching exception of the library's family; returns nullptr.
PyObject* raise(const MVError& e);

// Reads a Python text as UTF-8 bytes; characters that UTF-8 cannot carry (lone surrogates) come out
// backslash-escaped, so they never match a name. nullopt with an error set when obj is no text.
std::optional<std::string> text_of(PyObject* obj);
// text_of for an argument: a TypeError naming the function and parameter when obj is no text.
std::optional<std::string> text_arg(PyObject* obj, const char* func, const char* param);

namespace detail {

// The Python error of the C++ exception being handled: an allocation that failed is the library's out-of-memory error
// (Python's MemoryError where not even that can be made), a Python error thrown is restored, anything else is a
// SystemError.
void set_failure() noexcept;

// The interpreter calls these classes' slots, methods and getters as C functions, through which nothing may unwind:
// caught<&f> is f with whatever it throws set as the Python error and the failure value returned (nullptr, or -1).
template <auto F>
struct CaughtCall;
template <class R, class... A, R (*F)(A...)>
struct CaughtCall<F> {
    static R call(A... a) noexcept {
        try {
            return F(a...);
        } catch (...) {
            set_failure();
        }
        if constexpr (std::is_pointer_v<R>) return nullptr;
        else return static_cast<R>(-1);
    }
};
template <auto F>
inline constexpr auto caught = &CaughtCall<F>::call;

struct PlainEnumObject {
    PyObject_HEAD
    std::uint8_t position;
};

// One once-only cell per member. Set once, never released.
struct MemberCell {
    std::atomic<PyObject*> object{nullptr};
    std::mutex mutex;
};

// Runs `make` once under `mutex` for `slot`, never waiting for the mutex while holding the
// interpreter lock, and making the object with the lock held. Returns a new reference or nullptr.
// A child of fork() has only the thread that forked: a lock another thread held while making its object would
// stay held there for ever. Each lock once() takes is noted and made anew in a child (what it was making is
// simply made again there).
void made_anew_in_child(std::mutex& mutex);

template <class T, class Make>
T* once(std::atomic<T*>& slot, std::mutex& mutex, Make&& make) {
    if (T* p = slot.load(std::memory_order_acquire)) return p;
    made_anew_in_child(mutex);
    PyThreadState* ts = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(mutex);
    if (T* p = slot.load(std::memory_order_acquire)) {
        lock.unlock();
        PyEval_RestoreThread(ts);
        return p;
    }
    PyEval_RestoreThread(ts);
    T* made = make();  // a failure leaves the slot empty for the next caller
    if (made) slot.store(made, std::memory_order_release);
    return made;
}

inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

template <std::size_t N>
std::optional<std::uint8_t> find_folded(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (equal_folded(names[i], text)) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

// The parse failure shared by the plain classes and MarketIndex.
template <std::size_t N>
MVError unknown_name(std::string_view cls, std::string_view text, const std::array<std::string_view, N>& names) {
    return MVError::invalid_value(format("invalid {} '{}' (expected one of: {})", cls, text, joined(names)));
}

// Equality between two objects of one class, compared by `key`; ordering and other classes give
// NotImplemented.
template <class Key>
PyObject* equality_only(PyObject* self, PyObject* other, int op, Key&& key) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    const bool eq = key(self) == key(other);
    return PyBool_FromLong((op == Py_EQ) == eq);
}

// The body of a class's parse(s): the one text argument is read by `parse`, whose error is raised and
// whose value `make` turns into the member object.
template <class Parse, class Make>
PyObject* parse_method(PyObject* args, PyObject* kwargs, Parse&& parse, Make&& make) {
    static const char* kwlist[] = {"s", nullptr};
    PyObject* s = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:parse", const_cast<char**>(kwlist), &s)) return nullptr;
    auto text = text_arg(s, "parse", "s");
    if (!text) return nullptr;
    auto r = parse(*text);
    if (!r) return raise(r.error());
    return make(*r);
}

// Sets `member` (a new reference, taken; nullptr for a failed make) as a class constant; false with the
// Python error set.
inline bool add_class_constant(PyTypeObject* t, std::string_view name, PyObject* member) {
    if (!member) return false;
    const std::string n(name);
    const int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), n.c_str(), member);
    Py_DECREF(member);
    return rc >= 0;
}

}  // namespace detail

// Base of each plain enumeration class. D provides:
//   static constexpr const char* kName, kDoc;  static constexpr std::array<std::string_view, N> kNames;
//   optionally: using Engine = ...; static constexpr std::array<Engine, N> kEngineMembers (any order) and
//   an ADL-visible name(Engine); static PyMethodDef* methods(); static PyGetSetDef* getset();
//   static Result<std::uint8_t> read_name(std::string_view) for a parse rule of its own.
template <class D>
class PlainEnum {
public:
    // The class object, created on first use (borrowed; nullptr with the Python error set).
    static PyTypeObject* type_object() {
        return detail::once(type_, type_mutex_, [] { return create_type(); });
    }

    // The interned object of the member at `position` (new reference), the one way a member becomes a
    // Python object.
    static PyObject* member_object(std::uint8_t position) {
        PyTypeObject* t = type_object();
        if (!t) return nullptr;
        return make_member(t, position);
    }

    // The member position of obj when it is a member of this class.
    static std::optional<std::uint8_t> position(PyObject* obj) {
        PyTypeObject* t = type_.load(std::memory_order_acquire);
        if (!t || Py_TYPE(obj) != t) return std::nullopt;
        return reinterpret_cast<detail::PlainEnumObject*>(obj)->position;
    }

    static constexpr std::size_t count() { return D::kNames.size(); }
    static std::string_view member_name(std::uint8_t position) { return D::kNames[position]; }

    // The class's reading of a name: the whole name, ASCII case folded, nothing trimmed.
    static Result<std::uint8_t> read_name(std::string_view text) {
        if (auto p = detail::find_folded(D::kNames, text)) return *p;
        return detail::unknown_name(D::kName, text, D::kNames);
    }

protected:
    static PyObject* make_member(PyTypeObject* t, std::uint8_t position) {
        PyObject* obj = detail::once(cells_[position].object, cells_[position].mutex, [t, position]() -> PyObject* {
            PyObject* o = t->tp_alloc(t, 0);
            if (o) reinterpret_cast<detail::PlainEnumObject*>(o)->position = position;
            return o;
        });
        Py_XINCREF(obj);
        return obj;
    }

private:
    static std::uint8_t pos_of(PyObject* self) { return reinterpret_cast<detail::PlainEnumObject*>(self)->position; }

    static PyObject* repr(PyObject* self) {
        std::string s = format("{}.{}", D::kName, D::kNames[pos_of(self)]);
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    static PyObject* str(PyObject* self) {
        auto n = D::kNames[pos_of(self)];
        return PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    }
    static Py_hash_t hash(PyObject* self) {
        return static_cast<Py_hash_t>(utils::siphash::python_hash_u64(pos_of(self)));
    }
    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        return detail::equality_only(self, other, op, pos_of);
    }
    static PyObject* to_int(PyObject* self) { return PyLong_FromLong(pos_of(self)); }

    static PyObject* parse(PyObject*, PyObject* args, PyObject* kwargs) {
        return detail::parse_method(args, kwargs, D::read_name, member_object);
    }

    static PyTypeObject* create_type() {
        static_assert(D::kNames.size() <= kMaxMembers);
        static std::vector<PyMethodDef> methods;
        if (methods.empty()) {
        methods.push_back({"parse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(detail::caught<&parse>)),
                           METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                           "parse(s)\n--\n\nReads a member from its name, without regard to ASCII case."});
        if constexpr (requires { D::methods(); })
            for (PyMethodDef* m = D::methods(); m->ml_name; ++m) methods.push_back(*m);
        methods.push_back({nullptr, nullptr, 0, nullptr});
        }

        static std::string qualified = std::string("marivel.") + D::kName;
        std::vector<PyType_Slot> slots = {
            {Py_tp_doc, const_cast<char*>(D::kDoc)},
            {Py_tp_repr, reinterpret_cast<void*>(detail::caught<&repr>)},
            {Py_tp_str, reinterpret_cast<void*>(detail::caught<&str>)},
            {Py_tp_hash, reinterpret_cast<void*>(&hash)},
            {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
            {Py_nb_int, reinterpret_cast<void*>(&to_int)},
            {Py_tp_methods, methods.data()},
        };
        if constexpr (requires { D::getset(); }) slots.push_back({Py_tp_getset, D::getset()});
        slots.push_back({0, nullptr});
        PyType_Spec spec = {qualified.c_str(), static_cast<int>(sizeof(detail::PlainEnumObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots.data()};
        auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!t) return nullptr;
        // Class constants: the interned members, in member order.
        for (std::size_t i = 0; i < D::kNames.size(); ++i) {
            // On failure the half-built type is dropped; the next use tries again.
            if (!detail::add_class_constant(t, D::kNames[i], make_member(t, static_cast<std::uint8_t>(i))))
                return nullptr;
        }
        return t;
    }

    static inline std::atomic<PyTypeObject*> type_{nullptr};
    static inline std::mutex type_mutex_;
    static constexpr std::size_t kMaxMembers = 32;  // the largest plain class, Currency, has 25
    static inline std::array<detail::MemberCell, kMaxMembers> cells_{};
};

// Adds the conversions between Python members and engine values, matched by name (positions may differ
// from the engine's order and values).
template <class D, class E>
class EngineEnum : public PlainEnum<D> {
public:
    using Engine = E;

    static Engine to_engine(std::uint8_t position) { return table()[position]; }
    static std::uint8_t from_engine(Engine e) {
        const auto& t = table();
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t[i] == e) return static_cast<std::uint8_t>(i);
        return 0;  // unreachable: every engine member has a Python member of its name
    }
    // The interned object of an engine value (new reference).
    static PyObject* from_engine_object(Engine e) { return PlainEnum<D>::member_object(from_engine(e)); }
    // The engine value of a member object; nullopt for anything else.
    static std::optional<Engine> extract(PyObject* obj) {
        auto p = PlainEnum<D>::position(obj);
        if (!p) return std::nullopt;
        return to_engine(*p);
    }
    // The class's parse rule, yielding the engine value.
    static Result<Engine> parse(std::string_view text) {
        MV_TRY(auto p, D::read_name(text));
        return to_engine(p);
    }

private:
    static std::string_view engine_name_of(Engine e) {
        if constexpr (requires { D::engine_name(e); }) return D::engine_name(e);
        else return name(e);
    }
    static const auto& table() {
        static const auto t = [] {
            std::array<Engine, D::kNames.size()> out{};
            for (std::size_t i = 0; i < D::kNames.size(); ++i)
                for (Engine e : D::kEngineMembers)
                    if (engine_name_of(e) == D::kNames[i]) out[i] = e;
            return out;
        }();
        return t;
    }
};

}  // namespace marivel::python::common::enums
