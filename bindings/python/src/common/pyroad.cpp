/*
 * Turns Python objects into the values the serializer reads, and turns its trees back into Python
 * objects. On the way in, a container is copied into a list first, and its elements are wrapped in
 * further PyIn objects that share one state, `st_`, so reading recurses through the callbacks. A
 * failing Python call leaves its exception pending, and foreign() moves that exception into the
 * shared state and returns a ReadError in its place. On the way out, tree_py recurses over the
 * tree and signals failure by a null result with the exception still pending. Both directions
 * touch Python objects throughout, so the caller must hold the interpreter lock.
 */
#include "common/pyroad.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "common/pyrelease.hpp"
#include "utils/cancellation.hpp"
#include "utils/stackroom.hpp"

namespace marivel::python::common::conversion {

// Both halves are needed: callers answer true by returning foreign(ctx) or null, and either one
// relies on a Python exception being pending. A stop that has set no Python exception therefore
// does not end a loop here.
bool interrupted() { return utils::cancellation::stop_requested() && PyErr_Occurred(); }

namespace {

// collections.abc.Sequence / Mapping and dataclasses.fields, looked up once and kept for the process.
PyObject* cached_attr(PyObject*& slot, const char* module, const char* name) {
    // The result is borrowed from the slot, so callers must not release it. When the import or the
    // lookup fails, the slot stays null and the Python error stays pending, and the next call
    // tries again.
    if (slot) return slot;
    PyRef mod(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    slot = PyObject_GetAttrString(mod.get(), name);
    return slot;
}
PyObject* abc_sequence() {
    static PyObject* s = nullptr;
    return cached_attr(s, "collections.abc", "Sequence");
}
PyObject* abc_mapping() {
    static PyObject* s = nullptr;
    return cached_attr(s, "collections.abc", "Mapping");
}
PyObject* dataclass_fields() {
    static PyObject* s = nullptr;
    return cached_attr(s, "dataclasses", "fields");
}

// 1 yes, 0 no, -1 Python error.
int is_instance_of_abc(PyObject* obj, PyObject* (*abc)()) {
    // The class is passed as a getter, not as an object, so the import happens on the first object
    // that needs it. Built-in lists, tuples and dicts are settled by their callers and never get
    // this far.
    PyObject* cls = abc();
    if (!cls) return -1;
    return PyObject_IsInstance(obj, cls);
}

bool is_text_like(PyObject* o) { return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o); }

// Gives 1, 0 or -1 like is_instance_of_abc, so a caller must test for a negative result before
// using it as a truth value: -1 would count as yes. Sets give 0 here, and readers that accept them
// ask is_set as well.
int is_sequence(PyObject* o) {
    if (PyList_Check(o) || PyTuple_Check(o)) return 1;
    // A text is a sequence of characters to Python, never a list of values here.
    if (is_text_like(o)) return 0;
    return is_instance_of_abc(o, abc_sequence);
}
int is_mapping(PyObject* o) {
    if (PyDict_Check(o)) return 1;
    return is_instance_of_abc(o, abc_mapping);
}
bool is_set(PyObject* o) { return PyAnySet_Check(o); }
// The attribute is looked up on the type, not on the object, so an instance whose own __getattr__
// answers to any name is not mistaken for a dataclass.
bool is_dataclass_instance(PyObject* o) {
    if (PyType_Check(o)) return false;
    // A built-in dict's type takes no attributes; the miss below builds and drops an AttributeError per record.
    if (PyDict_CheckExact(o)) return false;
    return PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__") == 1;
}

// A list of (key, value) tuples; a mapping whose items() yields anything else is refused.
PyObject* mapping_items(PyObject* o) {
    // A dict, subclasses included, is listed by PyDict_Items, which makes the pairs itself and
    // does not call an overridden items(). Other mappings run their own Python items(), which can
    // return anything, so their pairs are checked below.
    PyObject* items = PyDict_Check(o) ? PyDict_Items(o) : PyMapping_Items(o);
    if (!items || PyDict_Check(o)) return items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        PyObject* pair = PyList_GET_ITEM(items, i);
        // Callers take both halves of a pair with PyTuple_GET_ITEM, which checks neither type nor
        // size. Without this test, an items() that yields lists or 3-tuples would be read as
        // memory of the wrong shape.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            Py_DECREF(items);
            PyErr_SetString(PyExc_ValueError, "mapping items must be (key, value) pairs");
            return nullptr;
        }
    }
    return items;
}

// One level of nesting, counted against the interpreter's recursion limit and refused first where the thread's
// stack is too short for it (a raised limit, or a thread started with a small stack).
thread_local std::size_t nesting_depth = 0;
// Held as a local for as long as the level is being read or written. When `ok` is false a
// RecursionError is pending, so a reader returns foreign(ctx) and a writer returns null. The
// destructor undoes just what succeeded: leaving a recursive call that was never entered would
// unbalance the interpreter's counter.
struct Nesting {
    bool ok = false;
    explicit Nesting(bool writing = false) {
        if (!utils::stackroom::room()) [[unlikely]] {
            // The depth plays no part in the decision, which room() has already made; it is passed
            // for the text of the refusal.
            const std::string text = utils::stackroom::refusal(writing ? "writing a dict form" : "reading a dict form",
                                                               nesting_depth);
            PyErr_SetString(PyExc_RecursionError, text.c_str());
            return;
        }
        ok = Py_EnterRecursiveCall(writing ? " while writing a dict form" : " while reading a dict form") == 0;
        if (ok) ++nesting_depth;
    }
    ~Nesting() {
        if (!ok) return;
        --nesting_depth;
        Py_LeaveRecursiveCall();
    }
};

}  // namespace

namespace {
// A name wanted for a message must not become an error of its own: a failure is cleared and gives
// an empty string.
std::string type_text(PyObject* obj, PyObject* (*get)(PyTypeObject*)) {
    PyRef n(get(Py_TYPE(obj)));
    if (!n) {
        PyErr_Clear();
        return {};
    }
    auto s = utf8(n.get());
    if (!s) PyErr_Clear();
    return s.value_or(std::string());
}
}  // namespace

std::string type_qualname(PyObject* obj) { return type_text(obj, PyType_GetQualName); }
std::string type_name(PyObject* obj) { return type_text(obj, PyType_GetName); }

// For the object 5 this gives "int"; for the class int itself it gives "the class int", where the
// type's name alone would be "type" and tell the user nothing.
std::string given_type_name(PyObject* obj) {
    if (!PyType_Check(obj)) return type_name(obj);
    PyRef n(PyType_GetName(reinterpret_cast<PyTypeObject*>(obj)));
    std::optional<std::string> s;
    if (n) s = utf8(n.get());
    if (!s) PyErr_Clear();
    return s ? "the class " + *s : std::string("a class");
}

// On failure a Python error is left pending, for the caller to pass to foreign() or to clear. A
// str can fail too: one with a lone surrogate has no UTF-8 form.
std::optional<std::string> utf8(PyObject* str) {
    if (!PyUnicode_Check(str)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(str)->tp_name);
        return std::nullopt;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (!p) return std::nullopt;
    // The bytes belong to the str object, so they are copied out. The length is given explicitly,
    // which keeps text after an embedded null character.
    return std::string(p, static_cast<std::size_t>(n));
}

// Takes the pending exception, leaving none behind, and keeps the object in the shared state with
// its traceback attached, while its str() becomes the error text. Anything that depends on the
// kind of exception must be asked before this call. With no exception pending the result is a
// plain Message error.
ser::ReadError PyIn::foreign(ser::ReadCtx& ctx) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return ctx.fail("unknown Python error", ser::ReadErrorKind::Message);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    st_->exception = PyRef(value);
    std::string text = "<exception str() failed>";
    if (value) {
        PyRef s(PyObject_Str(value));
        if (s) {
            if (auto t = utf8(s.get())) text = std::move(*t);
        }
        // str() runs Python code and can raise. That second error is dropped, so the exception
        // already stored remains the one reported.
        PyErr_Clear();
    }
    return ctx.fail(std::move(text), ser::ReadErrorKind::Foreign);
}

// For 5 where a str is expected: "'int' object is not an instance of 'str'". None is named by
// itself, not by its type NoneType, and a class passed in place of an instance is named as a
// class.
std::string cast_failure(PyObject* obj, std::string_view expected) {
    std::string target = "'" + std::string(expected) + "'";
    if (obj == Py_None) return "'None' is not an instance of " + target;
    if (PyType_Check(obj)) return given_type_name(obj) + " is not an instance of " + target;
    return "'" + type_qualname(obj) + "' object is not an instance of " + target;
}

ser::ReadError PyIn::unexpected(std::string_view target, ser::ReadCtx& ctx) {
    return ctx.fail("unexpected type: " + cast_failure(o_, target), ser::ReadErrorKind::UnexpectedType);
}

// Goes by Python truth, not by type: 0, "" and an empty list read as false, and the text "false"
// reads as true. An error comes solely from an object whose truth test raises.
ser::ReadStatus PyIn::read_bool(bool& out, ser::ReadCtx& ctx) {
    int t = PyObject_IsTrue(o_);
    if (t < 0) return foreign(ctx);
    out = t == 1;
    return {};
}

namespace {
// What a number field takes, told beside a value that is none: a text is not read as one.
std::string number_hint(PyObject* o, bool whole, bool unsigned_ = false) {
    std::string form = !whole ? "a number, such as 0.03"
                       : unsigned_ ? "a whole number of 0 or more, such as 64"
                                   : "a whole number, such as 64";
    if (PyUnicode_Check(o)) form += " (a text is not read as a number: write the number itself)";
    return form;
}
// Whether a Python error pending is one of a value of the wrong kind, not an interrupt or a lack of memory.
bool wrong_kind_pending() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
           PyErr_ExceptionMatches(PyExc_OverflowError);
}
}  // namespace

ser::ReadStatus PyIn::read_f64(double& out, std::string_view, ser::ReadCtx& ctx) {
    double d = PyFloat_AsDouble(o_);
    // -1.0 is both a legal value and the failure mark of PyFloat_AsDouble, so the pending error
    // tells them apart: a field holding -1.0 is read normally.
    if (d == -1.0 && PyErr_Occurred()) {
        // The hint is for a value of the wrong kind. An interrupt or a lack of memory that
        // surfaced during the conversion is passed on without advice about numbers.
        if (!wrong_kind_pending()) return foreign(ctx);
        return foreign(ctx).with_hint(number_hint(o_, false));
    }
    out = d;
    return {};
}

ser::ReadStatus PyIn::read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view,
                               ser::ReadCtx& ctx) {
    // __index__ accepts integers and refuses floats, so 64.0 is an error here and not 64. True is
    // an integer to Python and reads as 1.
    PyRef idx(PyNumber_Index(o_));
    if (!idx) return whole_failure(ctx);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return whole_failure(ctx);
    // With limits -128 and 127, the value 200 fits a long long but is above `hi`. An OverflowError
    // is set by hand, so that it takes the same path, hint included, as an error raised by Python.
    if (overflow != 0 || v < lo || v > hi) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return whole_failure(ctx);
    }
    out = v;
    return {};
}

ser::ReadStatus PyIn::read_u64(std::uint64_t& out, std::uint64_t hi, std::string_view, ser::ReadCtx& ctx) {
    PyRef idx(PyNumber_Index(o_));
    if (!idx) return whole_failure(ctx, true);
    // With `hi` at 255, the value -1 converts without error and is refused by v < 0 below, giving
    // the same message as 256. At the full 64 bits a signed read would lose the upper half of the
    // range, so the unsigned call is used, and it raises for negatives itself.
    if (hi < std::numeric_limits<std::uint64_t>::max()) {
        // Narrower than 64 bits: read as a signed value and range-check, as for the signed widths.
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) return whole_failure(ctx, true);
        if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > hi) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return whole_failure(ctx, true);
        }
        out = static_cast<std::uint64_t>(v);
        return {};
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return whole_failure(ctx, true);
    out = v;
    return {};
}

ser::ReadError PyIn::whole_failure(ser::ReadCtx& ctx, bool unsigned_) {
    if (!wrong_kind_pending()) return foreign(ctx);
    return foreign(ctx).with_hint(number_hint(o_, true, unsigned_));
}

ser::ReadStatus PyIn::read_string(std::string& out, std::string_view, ser::ReadCtx& ctx) {
    if (!PyUnicode_Check(o_)) {
        // A date object in a dict form: the forms read dates as their text.
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o_));
        // Any type with year, month and day counts as a date, without importing datetime, so date,
        // datetime and similar classes get the hint about isoformat().
        const bool dated = PyObject_HasAttrString(type, "year") && PyObject_HasAttrString(type, "month") &&
                           PyObject_HasAttrString(type, "day");
        return unexpected("str", ctx).with_hint(
            dated ? "a date as a 'YYYY-MM-DD' text or a Date (a dict form reads dates as text: write "
                    "date.isoformat())"
                  : "a text");
    }
    auto s = utf8(o_);
    if (!s) return foreign(ctx);
    out = std::move(*s);
    return {};
}

// The order of the tests matters: True is also an int to Python and would be read as 1 if integers
// came first, and bytes would pass as a sequence of numbers. Exact built-in kinds are tried first,
// the slower abstract class lookups last.
ser::ReadStatus PyIn::read_any(nlohmann::json& out, ser::ReadCtx& ctx) {
    Nesting nesting;
    if (!nesting.ok) return foreign(ctx);
    PyObject* o = o_;
    if (o == Py_None) {
        out = nullptr;
        return {};
    }
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return {};
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) return foreign(ctx);
        if (overflow == 0) {
            out = static_cast<std::int64_t>(v);
            return {};
        }
        // Reached when the value does not fit a signed 64-bit integer. 2**63 is stored unsigned;
        // 2**64, or anything below -2**63, makes this call raise an OverflowError, which is
        // reported and not rounded.
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return foreign(ctx);
        out = static_cast<std::uint64_t>(u);
        return {};
    }
    auto read_items = [&](PyObject* seq) -> ser::ReadStatus {
        PyRef list(PySequence_List(seq));
        if (!list) return foreign(ctx);
        out = nlohmann::json::array();
        return read_list_items(list.get(), ctx, [&](std::size_t, ser::In& child) -> ser::ReadStatus {
            nlohmann::json item;
            // Declared after `item`, so its destructor runs first, while `item` still exists. On
            // success the value has been moved out by then and `item` is null; on a failed read it
            // holds whatever was built so far.
            const ser::Dismantled<nlohmann::json> item_freed(item);
            MV_SERIAL_TRY(child.read_any(item, ctx));
            out.push_back(std::move(item));
            return {};
        });
    };
    auto read_entries = [&](PyObject* map) -> ser::ReadStatus {
        PyRef items(mapping_items(map));
        if (!items) return foreign(ctx);
        out = nlohmann::json::object();
        return read_str_entries(items.get(), ctx, [&](const std::string& key, PyObject* v) -> ser::ReadStatus {
            auto step = ctx.key(key);
            nlohmann::json value;
            const ser::Dismantled<nlohmann::json> value_freed(value);
            PyIn child(v, *st_);
            MV_SERIAL_TRY(child.read_any(value, ctx));
            // The slot is made once the value has been read, so a failed read adds no null entry
            // under the key. If a mapping yields a key twice, the later value replaces the
            // earlier.
            nlohmann::json& slot = out[key];
            slot = std::move(value);
            return {};
        });
    };
    if (PyList_Check(o) || PyTuple_Check(o)) return read_items(o);
    if (PyDict_Check(o)) return read_entries(o);
    if (PyUnicode_Check(o)) {
        auto s = utf8(o);
        if (!s) return foreign(ctx);
        out = std::move(*s);
        return {};
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o))
        return ctx.fail(ser::invalid_type("byte array", "any valid JSON value"));
    if (PyFloat_Check(o)) {
        // A non-finite float stays itself, as in the dict forms; JSON text writes it as null.
        out = PyFloat_AS_DOUBLE(o);
        return {};
    }
    if (is_set(o)) return read_items(o);
    int seq = is_sequence(o);
    if (seq < 0) return foreign(ctx);
    if (seq) return read_items(o);
    int map = is_mapping(o);
    if (map < 0) return foreign(ctx);
    if (map) return read_entries(o);
    return ctx.fail("unsupported type " + type_qualname(o), ser::ReadErrorKind::UnsupportedType);
}

// Accepts sets besides sequences; their items arrive in the set's iteration order, so the indexes
// are positions in the snapshot and not a property of the set.
ser::ReadStatus PyIn::read_seq(std::string_view, ser::ReadCtx& ctx, ItemFn item) {
    Nesting nesting;
    if (!nesting.ok) return foreign(ctx);
    int seq = is_sequence(o_);
    if (seq < 0) return foreign(ctx);
    if (!seq && !is_set(o_)) return unexpected("Sequence", ctx);
    // A snapshot, so reading cannot be disturbed by code that changes the container meanwhile.
    PyRef list(PySequence_List(o_));
    if (!list) return foreign(ctx);
    return read_list_items(list.get(), ctx, item);
}

// Unlike read_seq, this refuses sets: the position of an item decides its meaning, and a set has
// no order. The length is taken from the snapshot, so the items read are exactly those counted; a
// list of three for n = 2 fails before any item is read.
ser::ReadStatus PyIn::read_tuple(std::size_t n, std::string_view, std::string_view, ser::ReadCtx& ctx, ItemFn item) {
    Nesting nesting;
    if (!nesting.ok) return foreign(ctx);
    int seq = is_sequence(o_);
    if (seq < 0) return foreign(ctx);
    if (!seq) return unexpected("Sequence", ctx);
    PyRef list(PySequence_List(o_));
    if (!list) return foreign(ctx);
    const auto len = static_cast<std::size_t>(PyList_GET_SIZE(list.get()));
    if (len != n)
        return ctx.fail("expected sequence of length " + std::to_string(n) + ", got " + std::to_string(len),
                        ser::ReadErrorKind::InvalidLengthSequence);
    return read_list_items(list.get(), ctx, item);
}

// Keys are handed over as PyIn objects and may be of any type, unlike read_str_entries, which
// insists on str. What a key may be is left to `entry`.
ser::ReadStatus PyIn::read_map(std::string_view, ser::ReadCtx& ctx, EntryFn entry) {
    Nesting nesting;
    if (!nesting.ok) return foreign(ctx);
    int map = is_mapping(o_);
    if (map < 0) return foreign(ctx);
    if (!map) return unexpected("Mapping", ctx);
    PyRef items(mapping_items(o_));
    if (!items) return foreign(ctx);
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (interrupted()) return foreign(ctx);
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyIn key(PyTuple_GET_ITEM(pair, 0), *st_);
        PyIn value(PyTuple_GET_ITEM(pair, 1), *st_);
        MV_SERIAL_TRY(entry(key, value));
    }
    return {};
}

ser::ReadStatus PyIn::read_record(ser::RecordVisit& visit, ser::ReadCtx& ctx) {
    Nesting nesting;
    if (!nesting.ok) return foreign(ctx);
    // A dataclass is read by its fields even when it is also a mapping.
    if (is_dataclass_instance(o_)) {
        // Values are fetched by attribute for the names that dataclasses.fields() gives, so
        // attributes that are not fields are passed over. `value` owns its object until the child
        // has been read, since a property may have made it just for this call.
        PyObject* fields_fn = dataclass_fields();
        if (!fields_fn) return foreign(ctx);
        PyRef fields(PyObject_CallOneArg(fields_fn, o_));
        if (!fields) return foreign(ctx);
        PyRef list(PySequence_List(fields.get()));
        if (!list) return foreign(ctx);
        const Py_ssize_t n = PyList_GET_SIZE(list.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyRef name(PyObject_GetAttrString(PyList_GET_ITEM(list.get(), i), "name"));
            if (!name) return foreign(ctx);
            auto key = utf8(name.get());
            if (!key) return foreign(ctx);
            PyRef value(PyObject_GetAttr(o_, name.get()));
            if (!value) return foreign(ctx);
            PyIn child(value.get(), *st_);
            MV_SERIAL_TRY(visit.key(*key, child, ctx));
        }
        return visit.end_keys(ctx);
    }
    int map = is_mapping(o_);
    if (map < 0) return foreign(ctx);
    if (map) {
        PyRef items(mapping_items(o_));
        if (!items) return foreign(ctx);
        MV_SERIAL_TRY(read_str_entries(items.get(), ctx, [&](const std::string& key, PyObject* v) {
            PyIn value(v, *st_);
            return visit.key(key, value, ctx);
        }));
        // Reached once all keys have been visited without error; a failed key returns before
        // end_keys is called.
        return visit.end_keys(ctx);
    }
    const std::string keys = visit.field_names();
    return unexpected("Mapping", ctx).with_hint(keys.empty() ? "a dict of its fields"
                                                             : "a dict of its fields by name: " + keys);
}

// A str gives fn(name, nullptr); a mapping with one key gives fn(key, &content). So "none" has no
// content, while {"limit": 5} passes "limit" and a reader over 5. `content` and the pair it points
// into live just until fn returns.
ser::ReadStatus PyIn::read_enum(ser::ReadCtx& ctx, EnumFn fn) {
    Nesting nesting;
    if (!nesting.ok) return foreign(ctx);
    if (PyUnicode_Check(o_)) {
        auto s = utf8(o_);
        if (!s) return foreign(ctx);
        return fn(*s, nullptr);
    }
    int map = is_mapping(o_);
    if (map < 0) return foreign(ctx);
    if (map) {
        Py_ssize_t len = PyObject_Size(o_);
        if (len < 0) return foreign(ctx);
        // Checked before the items are listed, so a large dict given by mistake is refused without
        // copying it.
        if (len != 1)
            return ctx.fail("expected tagged enum dict to have exactly 1 key", ser::ReadErrorKind::InvalidLengthEnum);
        PyRef items(mapping_items(o_));
        if (!items) return foreign(ctx);
        // A mapping class of the user's can report a length of 1 and still yield no items or
        // several. Item 0 is taken unchecked below, so the list itself is counted too.
        if (PyList_GET_SIZE(items.get()) != 1)
            return ctx.fail("expected tagged enum dict to have exactly 1 key", ser::ReadErrorKind::InvalidLengthEnum);
        PyObject* pair = PyList_GET_ITEM(items.get(), 0);
        std::string key;
        MV_SERIAL_TRY(key_string(PyTuple_GET_ITEM(pair, 0), key, ctx));
        PyIn content(PyTuple_GET_ITEM(pair, 1), *st_);
        return fn(key, &content);
    }
    return ctx.fail("expected either a str or dict for enum", ser::ReadErrorKind::InvalidEnumType);
}

// `list` must be a real list that the caller keeps alive and nobody else changes: the length is
// read once, and the items are borrowed without a bounds check.
ser::ReadStatus PyIn::read_list_items(PyObject* list, ser::ReadCtx& ctx, ItemFn item) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (interrupted()) return foreign(ctx);
        // Named so that it lasts to the end of this pass; an unnamed temporary would be gone
        // before item() runs.
        auto step = ctx.index(static_cast<std::size_t>(i));
        PyIn child(PyList_GET_ITEM(list, i), *st_);
        MV_SERIAL_TRY(item(static_cast<std::size_t>(i), child));
    }
    return {};
}

ser::ReadStatus PyIn::key_string(PyObject* key, std::string& out, ser::ReadCtx& ctx) {
    if (!PyUnicode_Check(key)) return ctx.fail("dict keys must have type str", ser::ReadErrorKind::DictKeyNotString);
    auto s = utf8(key);
    if (!s) return foreign(ctx);
    out = std::move(*s);
    return {};
}

// `items` must come from mapping_items, which has made sure that its elements are 2-tuples. The
// object passed to `entry` is borrowed from the pair, valid while the caller holds the list.
ser::ReadStatus PyIn::read_str_entries(PyObject* items, ser::ReadCtx& ctx,
                                       ser::FunctionRef<ser::ReadStatus(const std::string&, PyObject*)> entry) {
    const Py_ssize_t n = PyList_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (interrupted()) return foreign(ctx);
        PyObject* pair = PyList_GET_ITEM(items, i);
        std::string key;
        MV_SERIAL_TRY(key_string(PyTuple_GET_ITEM(pair, 0), key, ctx));
        MV_SERIAL_TRY(entry(key, PyTuple_GET_ITEM(pair, 1)));
    }
    return {};
}

// An empty result means the key has no text, either because it is no str or because it cannot be
// encoded; in both cases no Python error is left pending.
std::optional<std::string> PyIn::key_text() {
    if (!PyUnicode_Check(o_)) return std::nullopt;
    auto s = utf8(o_);
    if (!s) PyErr_Clear();
    return s;
}

namespace {
// Returns a new reference, or null with a Python error pending. A child's null is passed straight
// up without setting another error, so the first one, a KeyboardInterrupt included, reaches the
// caller.
template <class J>
PyObject* tree_py(const J& t) {
    using T = nlohmann::detail::value_t;
    Nesting nesting(true);
    if (!nesting.ok) return nullptr;
    switch (t.type()) {
        case T::null: Py_RETURN_NONE;
        case T::boolean:
            if (t.template get<bool>()) Py_RETURN_TRUE;
            Py_RETURN_FALSE;
        case T::number_integer: return PyLong_FromLongLong(t.template get<std::int64_t>());
        case T::number_unsigned: return PyLong_FromUnsignedLongLong(t.template get<std::uint64_t>());
        case T::number_float: return PyFloat_FromDouble(t.template get<double>());
        case T::string: {
            const auto& s = t.template get_ref<const std::string&>();
            // Strict decoding raises a UnicodeDecodeError for bytes that are not valid UTF-8,
            // where a lenient mode would silently change the text.
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
        }
        // A stop leaves the containers part filled: they are freed on the release thread.
        case T::array: {
            pyrelease::Partial list(PyList_New(static_cast<Py_ssize_t>(t.size())));
            if (!list) return nullptr;
            Py_ssize_t i = 0;
            for (const auto& x : t) {
                if (interrupted()) return nullptr;
                PyObject* item = tree_py(x);
                if (!item) return nullptr;
                // Takes over the reference to `item`, which is why it is a bare pointer here.
                // Slots not yet filled are null, which a list allows when it is freed early.
                // take() below then empties the holder, so the finished list is not released with
                // it.
                PyList_SET_ITEM(list.get(), i++, item);
            }
            return list.take();
        }
        case T::object: {
            // Trees have no tuple type of their own: an object for which tuple_items gives a list
            // of items becomes a Python tuple, and any other object becomes a dict.
            if (const J* items = ser::tuple_items(t)) {
                pyrelease::Partial tuple(PyTuple_New(static_cast<Py_ssize_t>(items->size())));
                if (!tuple) return nullptr;
                Py_ssize_t i = 0;
                for (const auto& x : *items) {
                    if (interrupted()) return nullptr;
                    PyObject* item = tree_py(x);
                    if (!item) return nullptr;
                    PyTuple_SET_ITEM(tuple.get(), i++, item);
                }
                return tuple.take();
            }
            pyrelease::Partial dict(PyDict_New());
            if (!dict) return nullptr;
            for (auto it = t.begin(); it != t.end(); ++it) {
                if (interrupted()) return nullptr;
                const auto& k = it.key();
                PyRef key(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "strict"));
                if (!key) return nullptr;
                PyRef value(tree_py(it.value()));
                if (!value) return nullptr;
                // PyDict_SetItem takes references of its own, unlike the list and tuple macros
                // above, so `key` and `value` stay owned here and are released at the end of the
                // pass.
                if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
            }
            return dict.take();
        }
        default:
            PyErr_SetString(PyExc_TypeError, "value has no Python form");
            return nullptr;
    }
}
}  // namespace

// Both entry points share tree_py, so a tree and a JSON value follow the same rules for types,
// nesting and stops.
PyObject* tree_to_py(const ser::Tree& t) { return tree_py(t); }
PyObject* json_to_py(const nlohmann::json& j) { return tree_py(j); }

}  // namespace marivel::python::common::conversion
