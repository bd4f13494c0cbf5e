/*
 * Gives Python classes to the engine's enum-like values: Currency properties, Side and DayCounter
 * methods, and the hand-written types MarketIndex and Request. A type object is made on first
 * request through detail::once. Python objects are then built from engine values by the new_*
 * helpers and read back by extract. registered<D>() also tells the argument conversions, once per
 * class, how to read members and texts, and the macro lines at the end list those functions.
 * Failures travel as C++ exceptions or MVError values and become a pending Python exception with a
 * null return. A separate part renews noted mutexes in a forked child.
 */
#include "common/enums.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "common/conversion.hpp"
#include "common/errors.hpp"
#include "indices/fxpair.hpp"
#include "lib/registry.hpp"
#include "utils/memorybudget.hpp"
#include "utils/unicode_trim.hpp"

namespace marivel::python::common::enums {

namespace detail {

namespace {
// The table has a fixed size, so the handler that runs in a forked child only walks it and
// allocates nothing.
constexpr std::size_t kLocks = 4096;  // 28 classes of up to 32 members each, and the other types
std::atomic<std::mutex*> locks[kLocks];
// Slots below this count are filled. The count is raised after the slot is stored, so a reader
// that sees n also finds n slots written.
std::atomic<std::size_t> lock_count{0};
// Serialises additions to the table. It is not in the table itself, so make_locks_anew renews it
// separately.
std::mutex noting;

// Runs in the child after fork. Only the forking thread exists there, so a mutex held by some
// other thread of the parent would stay locked for good. Each noted mutex is constructed afresh in
// place instead of unlocked, since only the owning thread may unlock a std::mutex.
void make_locks_anew() {
    const std::size_t n = std::min(lock_count.load(), kLocks);
    for (std::size_t k = 0; k < n; ++k)
        if (std::mutex* m = locks[k].load()) new (m) std::mutex();
    // Another thread of the parent may have been inside made_anew_in_child at the moment of the
    // fork, so this one needs the same treatment, or the child's next call there would block.
    new (&noting) std::mutex();
}
}  // namespace

// Notes a mutex for renewal in forked children. The table keeps only the address, so the mutex has
// to live as long as the process. Noting the same mutex again changes nothing, because the scan
// finds it and returns.
void made_anew_in_child(std::mutex& mutex) {
    // A function-local static makes the registration happen once, however many mutexes are noted;
    // a forked child inherits the handler, so its own children are covered too. The prepare and
    // parent handlers are null because the parent's locks need no change.
    static const bool registered = pthread_atfork(nullptr, nullptr, &make_locks_anew) == 0;
    (void)registered;
    const std::lock_guard<std::mutex> lock(noting);
    const std::size_t n = std::min(lock_count.load(), kLocks);
    for (std::size_t k = 0; k < n; ++k)
        if (locks[k].load() == &mutex) return;
    if (n < kLocks) {
        // The slot is written before the count. In the other order, a fork between the two stores
        // would let the handler count a slot that is still null.
        locks[n].store(&mutex);
        lock_count.store(n + 1);
    }
}

}  // namespace detail

namespace nb = nanobind;

namespace detail {

void set_failure() noexcept { errors::set_current_failure(); }

}  // namespace detail

// Turns an engine error into the pending Python exception and returns nullptr, so that a
// CPython-level function can write "return raise(e)". The exception is set as an instance under
// its own type.
PyObject* raise(const MVError& e) {
    try {
        nb::object exc = conversion::mv_err(e);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } catch (nb::python_error& err) {
        // Building the exception object can itself fail in Python; that newer error is then left
        // pending, so the null return still comes with an exception.
        err.restore();
    }
    return nullptr;
}

// Reads a str as UTF-8 bytes. For an object that is not a str the result is nullopt with no
// exception set; if the fallback encoding fails, it is nullopt with Python's exception pending.
// Callers that need an exception in both cases use text_arg.
std::optional<std::string> text_of(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return std::nullopt;
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(obj, &size)) return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(obj, "utf-8", "backslashreplace");
    if (!bytes) return std::nullopt;
    // The bytes are copied with their explicit size, so embedded null characters survive, and the
    // copy must be made before the reference is given up.
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// As text_of, but with a TypeError naming the function and parameter when the object is not a str.
// Every nullopt from here therefore has an exception pending, and the caller can return nullptr at
// once.
std::optional<std::string> text_arg(PyObject* obj, const char* func, const char* param) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s(): argument '%s' must be str, not %s", func, param, common::conversion::given_type_name(obj).c_str());
        return std::nullopt;
    }
    return text_of(obj);
}

namespace {

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so str() and repr() of a value
// do not fail on its text.
PyObject* text_object(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Runs a body that reports failures by throwing nb::python_error (the conversion helpers) inside a
// CPython-level function: the error becomes the pending exception and the function returns nullptr.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        // nanobind's own exception types derive from std::runtime_error, so they must be caught
        // ahead of the catch-all below to keep their message. They are reported as TypeError.
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (...) {
        // The failure is turned into a Python error while still inside the handler, where the
        // exception being handled can still be reached.
        detail::set_failure();
    }
    return nullptr;
}

// --- Currency properties -------------------------------------------------------------------------

currencies::currency::Currency currency_of(PyObject* self) {
    // The dereference relies on self being a Currency member. The property table below belongs to
    // that class, and Python checks the instance's type before it calls a getter.
    return currencies::currency::Currency(*Currency::extract(self));
}
PyObject* currency_code(PyObject* self, void*) { return text_object(currency_of(self).as_str()); }
PyObject* currency_name(PyObject* self, void*) { return text_object(currency_of(self).name()); }
PyObject* currency_symbol(PyObject* self, void*) { return text_object(currency_of(self).symbol()); }
PyObject* currency_precision(PyObject* self, void*) { return PyLong_FromLong(currency_of(self).precision()); }
PyObject* currency_numeric(PyObject* self, void*) { return PyLong_FromLong(currency_of(self).numeric_code()); }

PyGetSetDef kCurrencyGetSet[] = {
    {"code", detail::caught<&currency_code>, nullptr, "The alphabetic ISO 4217 code.", nullptr},
    {"name", detail::caught<&currency_name>, nullptr, "The display name.", nullptr},
    {"symbol", detail::caught<&currency_symbol>, nullptr, "The currency symbol.", nullptr},
    {"precision", detail::caught<&currency_precision>, nullptr, "The decimal precision.", nullptr},
    {"numeric_code", detail::caught<&currency_numeric>, nullptr, "The numeric ISO 4217 code.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- Side ----------------------------------------------------------------------------------------

PyObject* side_sign(PyObject* self, PyObject*) { return PyFloat_FromDouble(core::trade::sign(*Side::extract(self))); }

PyMethodDef kSideMethods[] = {
    {"sign", detail::caught<&side_sign>, METH_NOARGS, "sign()\n--\n\nThe cashflow sign, +1 for LongReceive and -1 for PayShort."},
    {nullptr, nullptr, 0, nullptr},
};

// --- DayCounter ----------------------------------------------------------------------------------

PyObject* day_counter_call(PyObject* self, PyObject* args, PyObject* kwargs, const char* func, bool fraction) {
    // Shared body of day_count and year_fraction. They differ in the name shown in argument
    // errors, in the function called and in the result type, an int for the count and a float for
    // the fraction.
    static const char* kwlist[] = {"start", "end", nullptr};
    PyObject *a = nullptr, *b = nullptr;
    // The text after the colon is the function name Python puts in argument errors, as in
    // "OO:day_count". The string is a named local so that its characters outlive the parsing call.
    const std::string format_text = std::string("OO:") + func;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format_text.c_str(), const_cast<char**>(kwlist), &a, &b))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // The conversions throw nb::python_error on a bad date, which is why this part runs inside
        // guarded. When both arguments are bad, the error is about start, as it is converted
        // first.
        const auto start = conversion::extract_date(a);
        const auto end = conversion::extract_date(b);
        const auto dc = *DayCounter::extract(self);
        if (fraction) return PyFloat_FromDouble(time::daycounter::year_fraction(dc, start, end));
        return PyLong_FromLongLong(time::daycounter::day_count(dc, start, end));
    });
}
PyObject* day_counter_day_count(PyObject* self, PyObject* args, PyObject* kwargs) {
    return day_counter_call(self, args, kwargs, "day_count", false);
}
PyObject* day_counter_year_fraction(PyObject* self, PyObject* args, PyObject* kwargs) {
    return day_counter_call(self, args, kwargs, "year_fraction", true);
}

PyMethodDef kDayCounterMethods[] = {
    {"day_count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(detail::caught<&day_counter_day_count>)),
     METH_VARARGS | METH_KEYWORDS, "day_count(start, end)\n--\n\nNumber of days between two dates under this convention."},
    {"year_fraction", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(detail::caught<&day_counter_year_fraction>)),
     METH_VARARGS | METH_KEYWORDS, "year_fraction(start, end)\n--\n\nYear fraction between two dates under this convention."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* DayCounter::methods() { return kDayCounterMethods; }

PyGetSetDef* Currency::getset() { return kCurrencyGetSet; }
PyMethodDef* Side::methods() { return kSideMethods; }

// Gives the member's position: 0 for LongReceive, 1 for PayShort. "PAY" folds to "pay" and gives
// 1. Folding goes character by character and removes nothing, so "long receive" with a space
// inside is refused with the list of accepted spellings.
Result<std::uint8_t> Side::read_name(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = detail::fold(c);
    if (lower == "long" || lower == "receive" || lower == "longreceive") return std::uint8_t{0};
    if (lower == "pay" || lower == "short" || lower == "payshort") return std::uint8_t{1};
    return MVError::invalid_value(format("invalid Side '{}' (expected 'LongReceive' or 'PayShort'; the spellings "
                                         "accepted, in any letter case: Long, Receive, LongReceive, Pay, Short, "
                                         "PayShort)",
                                         text));
}

// === MarketIndex =================================================================================

namespace {

using EngineIndex = indices::marketindex::MarketIndex;

// The engine value lives inside the Python object. tp_alloc hands out raw zeroed memory and runs
// no C++ constructor, so new_index constructs the value in place and index_dealloc destroys it
// explicitly.
struct MarketIndexObject {
    PyObject_HEAD
    EngineIndex value;
};

constexpr std::size_t kPlainIndices = EngineIndex::plain_count;

// Names of the plain kinds, where the position is the kind's number. Both the class constants and
// MarketIndex::parse turn a position back into a Kind, so the plain kinds must be numbered from 0
// without gaps, ahead of the kinds that carry a name or currencies.
const std::array<std::string_view, kPlainIndices>& index_names() {
    static const auto names = [] {
        std::array<std::string_view, kPlainIndices> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = EngineIndex::kind_name(static_cast<EngineIndex::Kind>(i));
        return a;
    }();
    return names;
}

std::atomic<PyTypeObject*> g_index_type{nullptr};
std::mutex g_index_mutex;

PyObject* new_index(PyTypeObject* t, const EngineIndex& v) {
    PyObject* o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    new (&reinterpret_cast<MarketIndexObject*>(o)->value) EngineIndex(v);
    return o;
}

const EngineIndex& index_of(PyObject* self) { return reinterpret_cast<MarketIndexObject*>(self)->value; }

void index_dealloc(PyObject* self) {
    // The type is made by PyType_FromSpec, so each instance holds a reference to it. The type
    // pointer is read first, because self is gone after tp_free, and the reference is released
    // last, because tp_free is reached through the type.
    PyTypeObject* t = Py_TYPE(self);
    reinterpret_cast<MarketIndexObject*>(self)->value.~EngineIndex();
    t->tp_free(self);
    Py_DECREF(t);
}

PyObject* index_str(PyObject* self) { return text_object(index_of(self).to_string()); }
PyObject* index_repr(PyObject* self) { return text_object(format("MarketIndex('{}')", index_of(self).to_string())); }

// Feeds the hash with the kind and then only the data that this kind carries. Equal indices must
// hash alike, so a field that starts to count in equality may be added here, but nothing that
// equality ignores.
Py_hash_t index_hash(PyObject* self) {
    const EngineIndex& v = index_of(self);
    utils::siphash::SipHasher13 h;
    h.write_u64(static_cast<std::uint64_t>(v.kind()));
    switch (v.kind()) {
        case EngineIndex::Equity:
        case EngineIndex::Credit:
        case EngineIndex::Other:
            h.write_str(v.text());
            // An end marker after the text. The byte 0xFF does not occur in valid UTF-8, so it
            // cannot be mistaken for a part of the name.
            h.write_u8(0xFF);
            break;
        case EngineIndex::FxPair:
        case EngineIndex::Collateral:
            // The two currencies are written in a fixed order, so a pair and its reverse give the
            // hasher different input.
            h.write_u64(v.currency().index());
            h.write_u64(v.collateral_currency().index());
            break;
        // Plain rate indices carry nothing beyond their kind.
        default: break;
    }
    // Python reads -1 from a hash slot as "an exception was raised", so the digest is passed
    // through as_python_hash and not simply cast.
    return static_cast<Py_hash_t>(utils::siphash::as_python_hash(h.finish()));
}

PyObject* index_richcompare(PyObject* self, PyObject* other, int op) {
    return detail::equality_only(self, other, op, index_of);
}

PyObject* index_new_object(const EngineIndex& v) {
    PyTypeObject* t = MarketIndex::type_object();
    return t ? new_index(t, v) : nullptr;
}

PyObject* index_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return detail::parse_method(args, kwargs, MarketIndex::parse, index_new_object);
}

// One body for equity, credit and other; the engine constructor and the name shown in errors are
// template arguments. Each use is thus a separate function with the plain signature a method table
// needs.
template <EngineIndex (*Make)(std::string), const char* Func>
PyObject* index_named(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"name", nullptr};
    PyObject* s = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &s)) return nullptr;
    auto text = text_arg(s, Func, "name");
    if (!text) return nullptr;
    return index_new_object(Make(std::move(*text)));
}

// Named arrays are needed because a string literal cannot be a template argument for a const char*
// parameter.
constexpr char kEquity[] = "equity";
constexpr char kCredit[] = "credit";
constexpr char kOther[] = "other";

PyObject* index_fx_pair(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"base", "quote", nullptr};
    PyObject *b = nullptr, *q = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:fx_pair", const_cast<char**>(kwlist), &b, &q)) return nullptr;
    return guarded([&]() -> PyObject* {
        const auto base = conversion::extract_currency(b);
        const auto quote = conversion::extract_currency(q);
        auto pair = indices::fxpair::FxPair::new_(base, quote);
        // FxPair::new_ may refuse the pair. Its error comes back as a value, not as an exception,
        // so it is raised by hand here.
        if (!pair) return raise(pair.error());
        return index_new_object(EngineIndex::fx_pair(*pair));
    });
}

PyObject* index_collateral(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"currency", "collateral_currency", nullptr};
    PyObject *a = nullptr, *b = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:collateral", const_cast<char**>(kwlist), &a, &b)) return nullptr;
    return guarded([&]() -> PyObject* {
        const auto ccy = conversion::extract_currency(a);
        const auto coll = conversion::extract_currency(b);
        return index_new_object(EngineIndex::collateral(ccy, coll));
    });
}

// Functions taking keywords have three parameters while PyCFunction has two. Going through void
// (*)(void) keeps compilers from warning about the cast; METH_KEYWORDS in the same row makes
// Python call with three arguments, so the flag and the signature must agree.
#define MV_STATIC(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// The type's method objects keep pointing into this table, so it has static storage, unlike the
// slots array in create_index_type, which is read only while the type is made. The all-null row
// ends the table.
PyMethodDef kIndexMethods[] = {
    {"parse", MV_STATIC(detail::caught<&index_parse>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "parse(s)\n--\n\nReads a plain rate index from its name, case-insensitively."},
    {"equity", MV_STATIC((detail::caught<&index_named<&EngineIndex::equity, kEquity>>)), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "equity(name)\n--\n\nAn equity underlying identified by name."},
    {"fx_pair", MV_STATIC(detail::caught<&index_fx_pair>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "fx_pair(base, quote)\n--\n\nA directed FX spot pair, one unit of base worth a number of units of quote."},
    {"collateral", MV_STATIC(detail::caught<&index_collateral>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "collateral(currency, collateral_currency)\n--\n\nThe collateral discount curve for cashflows in `currency` "
     "posted under a CSA denominated in `collateral_currency`."},
    {"credit", MV_STATIC((detail::caught<&index_named<&EngineIndex::credit, kCredit>>)), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "credit(name)\n--\n\nThe credit curve of a reference entity identified by name."},
    {"other", MV_STATIC((detail::caught<&index_named<&EngineIndex::other, kOther>>)), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "other(name)\n--\n\nA custom index identified by name."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_index_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(
             "A market index: interest-rate indices, equity underlyings, FX pairs, collateral curves and custom "
             "indices; the plain rate indices are class constants, the parameterised kinds come from the class's "
             "static constructors.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(&index_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(detail::caught<&index_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(detail::caught<&index_str>)},
        {Py_tp_hash, reinterpret_cast<void*>(detail::caught<&index_hash>)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&index_richcompare)},
        {Py_tp_methods, kIndexMethods},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed in Python, which lets extract
    // compare the exact type. Direct instantiation is disallowed too, since an object made that
    // way would hold a value that was never constructed.
    PyType_Spec spec = {"marivel.MarketIndex", static_cast<int>(sizeof(MarketIndexObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!t) return nullptr;
    const auto& names = index_names();
    // The loop index is at once the position of the name and the number of the kind.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!detail::add_class_constant(t, names[i], new_index(t, EngineIndex(static_cast<EngineIndex::Kind>(i)))))
            return nullptr;
    return t;
}

}  // namespace

PyTypeObject* MarketIndex::type_object() {
    return detail::once(g_index_type, g_index_mutex, [] { return create_index_type(); });
}

PyObject* MarketIndex::from_engine_object(const Engine& value) { return index_new_object(value); }

std::optional<MarketIndex::Engine> MarketIndex::extract(PyObject* obj) {
    // A null pointer means that the type has not been made yet, so no object can be an instance of
    // it. The answer is then nullopt, without creating the type and without setting an exception.
    PyTypeObject* t = g_index_type.load(std::memory_order_acquire);
    if (!t || Py_TYPE(obj) != t) return std::nullopt;
    return index_of(obj);
}

// Reads plain rate indices only. Names of equities, credits and custom indices, and the currency
// kinds, come from the static constructors, since a bare text would not say which kind is meant.
Result<MarketIndex::Engine> MarketIndex::parse(std::string_view text) {
    const auto& names = index_names();
    if (auto p = detail::find_folded(names, text)) return Engine(static_cast<EngineIndex::Kind>(*p));
    return detail::unknown_name("MarketIndex", text, names);
}

// === Request =====================================================================================

namespace {

using EngineRequest = core::request::Request;
using core::request::RequestKind;

// Holds two plain integers, so nothing needs destroying and the type has no dealloc slot of its
// own, unlike MarketIndex.
struct RequestObject {
    PyObject_HEAD
    std::uint64_t kind;
    // Has a meaning only for FairRate; the hash leaves it out and the index property gives None
    // for the other kinds.
    std::uint64_t target;
};

std::atomic<PyTypeObject*> g_request_type{nullptr};
std::mutex g_request_mutex;

PyObject* new_request(PyTypeObject* t, const EngineRequest& r) {
    PyObject* o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    auto* ro = reinterpret_cast<RequestObject*>(o);
    ro->kind = static_cast<std::uint64_t>(r.kind());
    ro->target = r.target();
    return o;
}

EngineRequest request_of(PyObject* self) {
    auto* ro = reinterpret_cast<RequestObject*>(self);
    return EngineRequest(static_cast<RequestKind>(ro->kind), ro->target);
}

PyObject* request_str(PyObject* self) { return text_object(request_of(self).to_string()); }
PyObject* request_repr(PyObject* self) { return text_object("Request." + request_of(self).to_string()); }

Py_hash_t request_hash(PyObject* self) {
    auto* ro = reinterpret_cast<RequestObject*>(self);
    utils::siphash::SipHasher13 h;
    h.write_u64(ro->kind);
    if (ro->kind == static_cast<std::uint64_t>(RequestKind::FairRate)) h.write_u64(ro->target);
    return static_cast<Py_hash_t>(utils::siphash::as_python_hash(h.finish()));
}

PyObject* request_richcompare(PyObject* self, PyObject* other, int op) {
    return detail::equality_only(self, other, op, request_of);
}

PyObject* request_index(PyObject* self, void*) {
    auto* ro = reinterpret_cast<RequestObject*>(self);
    if (ro->kind != static_cast<std::uint64_t>(RequestKind::FairRate)) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(ro->target);
}

PyObject* request_new_object(const EngineRequest& r) {
    PyTypeObject* t = Request::type_object();
    return t ? new_request(t, r) : nullptr;
}

PyObject* request_fair_rate(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"index", nullptr};
    PyObject* index = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:FairRate", const_cast<char**>(kwlist), &index)) return nullptr;
    std::uint64_t target = 0;
    if (index) {
        // The value -1 cast to unsigned is both the error mark of PyLong_AsUnsignedLongLong and
        // the valid number 18446744073709551615, so PyErr_Occurred has to decide between them. A
        // non-int never reaches the conversion. A negative int or one of 2**64 and above sets an
        // error there.
        const unsigned long long v = PyLong_Check(index) ? PyLong_AsUnsignedLongLong(index) : static_cast<unsigned long long>(-1);
        if (!PyLong_Check(index) || (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            // Python's own error, if there is one, is cleared first, because the offending value
            // is turned into text next and one message is to cover wrong types and wrong ranges
            // alike.
            PyErr_Clear();
            const std::string shown = conversion::shown(index, 40);
            PyErr_Format(PyExc_TypeError,
                         "FairRate(): argument 'index' must be a non-negative int of at most 64 bits, not %s",
                         shown.c_str());
            return nullptr;
        }
        target = v;
    }
    return request_new_object(EngineRequest::fair_rate(target));
}

PyObject* request_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    return detail::parse_method(args, kwargs, Request::parse, request_new_object);
}

PyMethodDef kRequestMethods[] = {
    {"FairRate", MV_STATIC(detail::caught<&request_fair_rate>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "FairRate(index=0)\n--\n\nSelects a zero-based swap leg or loan coupon/spread segment."},
    {"parse", MV_STATIC(detail::caught<&request_parse>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "parse(s)\n--\n\nReads a request, including FairRate(1); bare FairRate selects target zero."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kRequestGetSet[] = {
    {"index", detail::caught<&request_index>, nullptr, "The zero-based contractual target for FairRate, None otherwise.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_request_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(
             "What an evaluation asks for, with a zero-based contractual target where the kind takes one.")},
        {Py_tp_repr, reinterpret_cast<void*>(detail::caught<&request_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(detail::caught<&request_str>)},
        {Py_tp_hash, reinterpret_cast<void*>(&request_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&request_richcompare)},
        {Py_tp_methods, kRequestMethods},
        {Py_tp_getset, kRequestGetSet},
        {0, nullptr},
    };
    PyType_Spec spec = {"marivel.Request", static_cast<int>(sizeof(RequestObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!t) return nullptr;
    // These kinds become class constants, so the order of kRequestKindNames must follow the
    // numbers of RequestKind. FairRate takes a target and is offered as the static method of that
    // name.
    for (std::size_t k = 0; k < 7; ++k)
        if (!detail::add_class_constant(t, core::request::kRequestKindNames[k],
                                        new_request(t, EngineRequest(static_cast<RequestKind>(k)))))
            return nullptr;
    return t;
}

// Reads the optional "+" and the decimal digits of a FairRate target.
std::optional<std::uint64_t> read_target(std::string_view s) {
    s = utils::text::trim_unicode(s);
    // One plus sign may lead, and digits must follow directly: "+3" gives 3, while "+", "++3" and
    // "+ 3" give nullopt, as does a minus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that v * 10 + d still fits in 64 bits. With v =
        // 1844674407370955161, the digit 5 passes and gives the largest value,
        // 18446744073709551615; with the digit 6 the bound drops to 1844674407370955160 and the
        // text is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

PyTypeObject* Request::type_object() {
    return detail::once(g_request_type, g_request_mutex, [] { return create_request_type(); });
}

PyObject* Request::from_engine_object(const Engine& value) { return request_new_object(value); }

PyObject* Request::from_engine_list(const std::vector<Engine>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* o = request_new_object(values[i]);
        if (!o) {
            // Releasing the list also releases the items stored so far; the slots not yet filled
            // are null, which a list accepts when it is freed.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference, so o is not released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), o);
    }
    return list;
}

std::optional<Request::Engine> Request::extract(PyObject* obj) {
    PyTypeObject* t = g_request_type.load(std::memory_order_acquire);
    if (!t || Py_TYPE(obj) != t) return std::nullopt;
    return request_of(obj);
}

// What a request that does not read is told, beside the text it gave.
constexpr std::string_view kRequestNames =
    "the requests are Value or NPV, YieldToMaturity or YTM, ModifiedDuration, ZSpread, OAS, Sensitivities, "
    "Cashflows, FairRate and FairRate(n) for the n-th quote";

Result<Request::Engine> Request::parse(std::string_view text) {
    std::string s(utils::text::trim_unicode(text));
    std::string key;
    key.reserve(s.size());
    // Case and underscores are ignored throughout, so "Yield_To_Maturity" reads as
    // "yieldtomaturity". Underscores go inside the parentheses too: "FairRate(1_0)" selects target
    // 10.
    for (char c : s)
        if (c != '_') key += detail::fold(c);
    struct Alias { std::string_view word; RequestKind kind; };
    static constexpr Alias kAliases[] = {
        {"value", RequestKind::Value},       {"npv", RequestKind::Value},
        {"yieldtomaturity", RequestKind::YieldToMaturity}, {"ytm", RequestKind::YieldToMaturity},
        {"modifiedduration", RequestKind::ModifiedDuration}, {"zspread", RequestKind::ZSpread},
        {"oas", RequestKind::OAS},           {"sensitivities", RequestKind::Sensitivities},
        {"cashflows", RequestKind::Cashflows}, {"fairrate", RequestKind::FairRate},
    };
    // Whole words are tried first. A bare "fairrate" is among them and selects target 0.
    for (const auto& a : kAliases)
        if (key == a.word) return Engine(a.kind, 0);
    constexpr std::string_view kOpen = "fairrate(";
    // For "fairrate(2)" the key has 11 characters and the opening 9, so inner is the 11 - 9 - 1 =
    // 1 character "2". The length test comes first and keeps that subtraction from wrapping below
    // zero. Empty parentheses pass this test, but read_target refuses them and the error below is
    // returned.
    if (key.size() > kOpen.size() && key.compare(0, kOpen.size(), kOpen) == 0 && key.back() == ')') {
        const std::string_view inner = std::string_view(key).substr(kOpen.size(), key.size() - kOpen.size() - 1);
        if (auto target = read_target(inner)) return Engine::fair_rate(*target);
    }
    return MVError::invalid_value(
               format("invalid Request '{}'; use FairRate(nonnegative_index) for a targeted quote", text))
        .context(std::string(kRequestNames));
}

// === Registration ================================================================================

namespace {

// Passes a failed type creation on as a C++ exception. nb::python_error takes over the pending
// Python error, so a null pointer must come with one set.
nb::handle checked(PyTypeObject* t) {
    if (!t) throw nb::python_error();
    return nb::handle(reinterpret_cast<PyObject*>(t));
}

// Makes the class known to the argument conversions: its members are accepted as engine values of E,
// texts are read by the class's parse, and (when `by_name`) the input normalisation writes members as
// their names.
template <class E>
void bind_members(nb::handle type, std::function<E(nb::handle)> value,
                  std::function<Result<E>(std::string_view)> parse, bool by_name = true) {
    // BoundClass owns a reference to the type. The new one is taken before the old one is
    // released, so binding the same type again cannot drop its last reference.
    Py_INCREF(type.ptr());
    Py_XDECREF(conversion::BoundClass<E>::type);
    conversion::BoundClass<E>::type = type.ptr();
    conversion::BoundClass<E>::value = std::move(value);
    conversion::BoundEnum<E>::parse = std::move(parse);
    if (by_name) conversion::add_normalizer(type, [](nb::handle o) { return nb::steal(PyObject_Str(o.ptr())); });
}

// The market classes and JointCalendarRule are read only by the calendar constructors, from members;
// no argument conversion or input normalisation knows them.
template <class D>
constexpr bool kCalendarOnly =
    std::is_same_v<D, UnitedStatesMarket> || std::is_same_v<D, BrazilMarket> || std::is_same_v<D, AustraliaMarket> ||
    std::is_same_v<D, CanadaMarket> || std::is_same_v<D, NewZealandMarket> || std::is_same_v<D, SouthKoreaMarket> ||
    std::is_same_v<D, ChinaMarket> || std::is_same_v<D, JointCalendarRule>;

// Members of these classes stay objects in normalised dict inputs: no dict form reads them by name.
template <class D>
constexpr bool kept_in_dict_inputs = kCalendarOnly<D> || std::is_same_v<D, SwaptionType>;

// The dereference in the reader holds only for objects of exactly this class; extract gives
// nullopt for anything else.
template <class D>
void bind_engine(nb::handle type) {
    using E = typename D::Engine;
    bind_members<E>(type, [](nb::handle o) { return *D::extract(o.ptr()); },
                    [](std::string_view text) { return D::parse(text); }, !kept_in_dict_inputs<D>);
}

// The class's type object, made known to the argument conversions by `bind` the first time it is asked for.
template <class D, class Bind>
nb::handle registered_once(Bind bind) {
    nb::handle type = checked(D::type_object());
    // There is one flag per class, as each instantiation has its own static. It is set only after
    // bind returns, so a bind that throws is tried again at the next call.
    static bool bound = false;
    if (!bound) {
        bind(type);
        bound = true;
    }
    return type;
}

}  // namespace

// The calendar-only classes still get their type object made, but are not bound to the
// conversions.
template <class D>
nb::handle registered() {
    return registered_once<D>([](nb::handle type) {
        if constexpr (!kCalendarOnly<D>) bind_engine<D>(type);
    });
}

// Currency needs its own version because its members stand for a currency code while the
// conversions want the engine's Currency. Both readers therefore wrap the code, and MV_TRY hands a
// parse error back unchanged.
template <>
nb::handle registered<Currency>() {
    using Engine = currencies::currency::Currency;
    return registered_once<Currency>([](nb::handle type) {
        bind_members<Engine>(
            type, [](nb::handle o) { return Engine(*Currency::extract(o.ptr())); },
            [](std::string_view text) -> Result<Engine> {
                MV_TRY(auto code, Currency::parse(text));
                return Engine(code);
            });
    });
}

// MarketIndex is bound through bind_class with a member reader and no parse function, and it asks
// for the AsDict normal form where the enum classes are written by name.
template <>
nb::handle registered<MarketIndex>() {
    return registered_once<MarketIndex>([](nb::handle type) {
        conversion::bind_class<MarketIndex::Engine>(
            type, [](nb::handle o) { return *MarketIndex::extract(o.ptr()); }, conversion::Normal::AsDict);
    });
}

// The template is defined in this file only, so other files can link only against the
// instantiations listed here. Currency and MarketIndex are absent because their full
// specialisations above are already definitions.
template nb::handle registered<Request>();
template nb::handle registered<Level>();
template nb::handle registered<Interpolator>();
template nb::handle registered<UnitedStatesMarket>();
template nb::handle registered<BrazilMarket>();
template nb::handle registered<AustraliaMarket>();
template nb::handle registered<CanadaMarket>();
template nb::handle registered<NewZealandMarket>();
template nb::handle registered<SouthKoreaMarket>();
template nb::handle registered<ChinaMarket>();
template nb::handle registered<JointCalendarRule>();
template nb::handle registered<Side>();
template nb::handle registered<Compounding>();
template nb::handle registered<Frequency>();
template nb::handle registered<DayCounter>();
template nb::handle registered<TimeUnit>();
template nb::handle registered<BusinessDayConvention>();
template nb::handle registered<DateGenerationRule>();
template nb::handle registered<VolatilityType>();
template nb::handle registered<SmileType>();
template nb::handle registered<ScenarioType>();
template nb::handle registered<OptionType>();
template nb::handle registered<CapFloorType>();
template nb::handle registered<CapletFloorletType>();
template nb::handle registered<PaymentStructure>();
template nb::handle registered<SwaptionType>();

}  // namespace marivel::python::common::enums

namespace marivel::python::common::enums {

// A new class needs a line here as well as an instantiation or a specialisation above. The
// specialisations have to stay above these uses, because a template may not be specialised after
// it has been instantiated for the same class.
MARIVEL_REGISTER_CLASS(Level, registered<Level>);
MARIVEL_REGISTER_CLASS(Interpolator, registered<Interpolator>);
MARIVEL_REGISTER_CLASS(UnitedStatesMarket, registered<UnitedStatesMarket>);
MARIVEL_REGISTER_CLASS(BrazilMarket, registered<BrazilMarket>);
MARIVEL_REGISTER_CLASS(AustraliaMarket, registered<AustraliaMarket>);
MARIVEL_REGISTER_CLASS(CanadaMarket, registered<CanadaMarket>);
MARIVEL_REGISTER_CLASS(NewZealandMarket, registered<NewZealandMarket>);
MARIVEL_REGISTER_CLASS(SouthKoreaMarket, registered<SouthKoreaMarket>);
MARIVEL_REGISTER_CLASS(ChinaMarket, registered<ChinaMarket>);
MARIVEL_REGISTER_CLASS(JointCalendarRule, registered<JointCalendarRule>);
MARIVEL_REGISTER_CLASS(Currency, registered<Currency>);
MARIVEL_REGISTER_CLASS(MarketIndex, registered<MarketIndex>);
MARIVEL_REGISTER_CLASS(Side, registered<Side>);
MARIVEL_REGISTER_CLASS(Compounding, registered<Compounding>);
MARIVEL_REGISTER_CLASS(Frequency, registered<Frequency>);
MARIVEL_REGISTER_CLASS(DayCounter, registered<DayCounter>);
MARIVEL_REGISTER_CLASS(TimeUnit, registered<TimeUnit>);
MARIVEL_REGISTER_CLASS(BusinessDayConvention, registered<BusinessDayConvention>);
MARIVEL_REGISTER_CLASS(DateGenerationRule, registered<DateGenerationRule>);
MARIVEL_REGISTER_CLASS(Request, registered<Request>);
MARIVEL_REGISTER_CLASS(VolatilityType, registered<VolatilityType>);
MARIVEL_REGISTER_CLASS(SmileType, registered<SmileType>);
MARIVEL_REGISTER_CLASS(ScenarioType, registered<ScenarioType>);
MARIVEL_REGISTER_CLASS(OptionType, registered<OptionType>);
MARIVEL_REGISTER_CLASS(CapFloorType, registered<CapFloorType>);
MARIVEL_REGISTER_CLASS(CapletFloorletType, registered<CapletFloorletType>);
MARIVEL_REGISTER_CLASS(PaymentStructure, registered<PaymentStructure>);
MARIVEL_REGISTER_CLASS(SwaptionType, registered<SwaptionType>);

}  // namespace marivel::python::common::enums
