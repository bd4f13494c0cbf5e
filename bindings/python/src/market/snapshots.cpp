// SnapshotSelectionRule, MarketSnapshot, SnapshotSelector and MarketSnapshotStore: archived markets by
// observation instant, selection by rule, the dict forms and the JSON archive file.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/dictaccess.hpp"
#include "common/conversion.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "core/marketsnapshot.hpp"
#include "core/marketsnapshotneeds.hpp"
#include "core/marketsnapshotstore.hpp"
#include "core/snapshotselector.hpp"
#include "lib/registry.hpp"
#include "market/formneeds.hpp"
#include "market/stores.hpp"
#include "pricing/collateral.hpp"
#include "pricing/context.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"

namespace marivel::python::market::snapshots {

namespace nb = nanobind;
namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using core::marketsnapshot::MarketSnapshot;
using core::marketsnapshotstore::MarketSnapshotStore;
using core::snapshotselector::SnapshotSelectionRule;
using core::snapshotselector::SnapshotSelector;

namespace {

// A rule as Python holds it. The instances made in this code are the class attributes set in
// rule_type, and rule_object hands those same objects out again.
struct PyRule {
    SnapshotSelectionRule rule;
};
// Holds its snapshot by value, so one taken from a store by select does not change when that store
// does. No member bound in snapshot_type alters it.
struct PySnapshot {
    MarketSnapshot snapshot;
};
// Holds the selector by value. It is filled once in the constructor bound below and offers Python
// read-only properties.
struct PySelector {
    SnapshotSelector selector;
};
// Held shared: an archive write that a stop abandoned may still be reading the store on a thread of its own,
// so a change then goes to a copy.
struct PyStore {
    // Never null: a new store starts with an empty one and from_dict passes a made one. store()
    // and to_change() dereference it unchecked, so any new way to build a PyStore must keep to
    // that.
    std::shared_ptr<MarketSnapshotStore> held = std::make_shared<MarketSnapshotStore>();
    const MarketSnapshotStore& store() const { return *held; }
    // Copy on write. If to_dict holds the store while a signal handler inserts, use_count is 2:
    // the insert clones the store, held moves to the clone with a count of 1, and to_dict goes on
    // walking the old one. A further insert then works in place. Every change must come through
    // here, and the reference returned should be used at once, as a later call may replace the
    // store behind it.
    MarketSnapshotStore& to_change() {
        if (held.use_count() > 1) held = std::make_shared<MarketSnapshotStore>(*held);
        return *held;
    }
};

// ---- what the dict forms take, before they are read or made ----------------------------------------------------

using core::marketsnapshotneeds::WrittenSample;

// The singular is used at exactly 1, so 0 gives "quotes". The count is a double because it comes
// from the memory sums, which are kept in doubles.
std::string quotes_text(double n) { return format("{} quote{}", utils::fmt::display(n), n == 1.0 ? "" : "s"); }

// A snapshot's dict form as the reader sees it: the count of its quotes and their identifiers' mean length.
struct ReadQuotes {
    double n = 0.0;
    double length = 0.0;
};
ReadQuotes read_quotes(nb::handle snapshot) {
    // The quotes lie two levels down, at snapshot["quotes"]["quotes"], in a dict keyed by
    // identifier. Both lookups give borrowed references, and null without a pending exception when
    // the key is missing.
    PyObject* store = PyDict_Check(snapshot.ptr()) ? PyDict_GetItemString(snapshot.ptr(), "quotes") : nullptr;
    PyObject* quotes = store && PyDict_Check(store) ? PyDict_GetItemString(store, "quotes") : nullptr;
    // An unexpected shape is not refused here. It counts as no quotes, so the read is sized by the
    // input's copy alone, and from_py is left to judge the form.
    if (!quotes || !PyDict_Check(quotes)) return {};
    return {static_cast<double>(PyDict_GET_SIZE(quotes)), formneeds::mean_key_length(quotes)};
}

// Reading snapshots' dict forms: each snapshot's store, and the quotes of the largest as read beside it; counted
// as they are found, before anything is made.
struct ReadStores {
    double held = 0.0;
    double reading = 0.0;
    // Finished stores pile up while the extra room of reading is needed for one snapshot at a
    // time, so the first is summed and the second is a maximum. With illustrative sizes of 100
    // held and 130 to read, then 80 and 120, held becomes 180 and reading max(30, 40) = 40, a
    // total of 220.
    void add(const ReadQuotes& q) {
        const double h = quotes::quotestore::QuoteStore::bytes_held(q.n, q.length);
        held += h;
        // The size to read includes the finished store, which held already counts, so h is taken
        // off. Starting from 0 keeps the term from going negative.
        reading = std::max(reading, quotes::quotestore::QuoteStore::bytes_to_read_stored(q.n, q.length) - h);
    }
};

// With the reader's copy of the input beside the stores; `describe` makes the text once the need is stated.
template <class Describe, class F>
auto read_within(nb::handle value, const ReadStores& stores, const Describe& describe, F&& read) {
    // Sizes the input only; the copy itself is made later, when `read` runs.
    const formneeds::InputCopy copy = formneeds::input_copy(value);
    // Three parts exist side by side at the peak: the copy, the finished stores and the working
    // room of the largest. What a thread freeing the copy maps is passed apart from that sum.
    return formneeds::within(copy.bytes() + stores.held + stores.reading, formneeds::release_thread_mapping(copy),
                             describe, std::forward<F>(read));
}

// Writing snapshots' dict forms: the written trees, and the Python objects made of them, side by side.
template <class Describe, class F>
nb::object write_within(const std::vector<const MarketSnapshot*>& snapshots, const Describe& describe, F&& write) {
    // Starts from the number of snapshots, so that a long list of small snapshots also sets the
    // reserve. 1000 snapshots of 5 quotes give 1000, while 3 snapshots of at most 500 quotes give
    // 500.
    double need = 0.0, largest = static_cast<double>(snapshots.size());
    for (const MarketSnapshot* s : snapshots) {
        // A snapshot that cannot be sampled raises here, before any output is made. The pointers
        // are borrowed, so the caller must keep the snapshots alive until the write returns.
        const WrittenSample w = errors::unwrap(core::marketsnapshotneeds::written_sample(*s));
        need += core::marketsnapshotneeds::written_bytes(w) + formneeds::python_bytes(w);
        largest = std::max(largest, w.n_quotes);
    }
    // Taken from the largest count, not from a sum. The reserve is part of the need and is also
    // named to `within` on its own, so both uses must stay in step.
    const double reserve = core::marketsnapshotneeds::freeing_bytes(largest);
    need += formneeds::list_bytes(static_cast<double>(snapshots.size())) + reserve;
    return formneeds::within(need, 0.0, describe, std::forward<F>(write), reserve);
}

// Walks every snapshot but reads only sizes; the total serves the description of a write, not its
// memory need.
double quotes_in(const MarketSnapshotStore& store) {
    double n = 0.0;
    for (const auto& [t, s] : store.snapshots()) n += static_cast<double>(s.quotes.size());
    return n;
}

// Applied to the three classes that have a to_dict, once their own members are defined. The rule
// class has none and goes without.
template <class Py>
void def_dict_protocol(nb::class_<Py>& c) {
    common::dictaccess::define(c);
}

// Declared ahead because rule_object, defined next, needs the class that rule_type builds further
// down.
nb::handle rule_type();

// The interned member: the class attribute of that name.
nb::object rule_object(SnapshotSelectionRule r) {
    // The name is a string_view, which need not end in a null character, so it is copied to a
    // std::string before c_str() is taken. Calling rule_type() also builds the class if nothing
    // has needed it yet.
    const std::string_view n = core::snapshotselector::name(r);
    return nb::getattr(rule_type(), std::string(n).c_str());
}

nb::handle rule_type() {
    // Built by the first call and kept for later ones. The lambda must not call rule_type() or
    // rule_object() itself: re-entering the initialisation of a local static is undefined
    // behaviour, which is why the members below are set through `t` and cast from PyRule directly.
    static nb::handle type = [] {
        nb::class_<PyRule> c(registry::scope(), "SnapshotSelectionRule",
                             "How a requested instant picks a stored snapshot: Exact (that instant), Previous (the "
                             "latest at or before it) or Closest (the nearest, the earlier on a tie).",
                             nb::is_final());
        c.def("__int__", [](const PyRule& r) { return static_cast<int>(r.rule); });
        // Lets a member stand wherever Python asks for an integer index, with the same number as
        // __int__.
        c.def("__index__", [](const PyRule& r) { return static_cast<int>(r.rule); });
        // Equal to the same rule or to its integer. Other types, strings included, get
        // NotImplemented, so Python tries the other operand and then falls back to identity:
        // Previous == "Previous" is False, although extract_rule accepts that text.
        c.def("__eq__", [](const PyRule& r, nb::handle other) -> nb::object {
            if (nb::isinstance<PyRule>(other)) return nb::bool_(nb::cast<const PyRule&>(other).rule == r.rule);
            if (PyLong_Check(other.ptr())) {
                const long v = PyLong_AsLong(other.ptr());
                // PyLong_AsLong returns -1 both for the number -1 and for a failure, and only the
                // pending exception tells them apart. An integer too large for a long, such as
                // 2**100, is thus unequal and its OverflowError is dropped, while a true -1 goes
                // on to the comparison below.
                if (v == -1 && PyErr_Occurred()) {
                    errors::discard_error();
                    return nb::bool_(false);
                }
                return nb::bool_(v == static_cast<long>(r.rule));
            }
            return nb::borrow(Py_NotImplemented);
        });
        c.def("__ne__", [](nb::handle self, nb::handle other) -> nb::object {
            // Derived from __eq__ so that the two cannot disagree. NotImplemented is passed on as
            // it is, since it is not a bool that could be negated.
            nb::object eq = self.attr("__eq__")(other);
            if (eq.ptr() == Py_NotImplemented) return eq;
            return nb::bool_(!nb::cast<bool>(eq));
        });
        auto text = [](const PyRule& r) {
            return std::string("SnapshotSelectionRule.") + std::string(core::snapshotselector::name(r.rule));
        };
        c.def("__repr__", text);
        c.def("__str__", text);
        nb::handle t = registry::finish_made_elsewhere(
            c, "the rules are the members SnapshotSelectionRule.Exact, SnapshotSelectionRule.Previous and "
               "SnapshotSelectionRule.Closest, also given by name, such as \"Previous\"");
        nb::setattr(t, "__hash__", nb::none());  // equality with integers: members are not hashable
        // One object per rule is stored under the rule's name. As rule_object looks it up there,
        // selector.rule is the very object SnapshotSelectionRule.Previous, and `is` works where
        // hashing does not.
        for (SnapshotSelectionRule r : core::snapshotselector::kSnapshotSelectionRules)
            nb::setattr(t, std::string(core::snapshotselector::name(r)).c_str(), nb::cast(PyRule{r}));
        return t;
    }();
    return type;
}

// Takes a member or its name in any letter case. Integers are refused although a member compares
// equal to one, so a bare number cannot pass for a rule.
SnapshotSelectionRule extract_rule(nb::handle obj) {
    if (nb::isinstance<PyRule>(obj)) return nb::cast<const PyRule&>(obj).rule;
    if (!PyUnicode_Check(obj.ptr()))
        errors::raise(errors::invalid_type(obj, "SnapshotSelectionRule or str", "rule"));
    // Python lowers the given text and the loop below lowers each name, so "PREVIOUS" and
    // "Previous" both meet as "previous".
    nb::object lower = nb::steal(PyObject_CallMethod(obj.ptr(), "lower", nullptr));
    if (!lower) throw nb::python_error();
    const std::string text = conversion::text_arg(lower);
    for (SnapshotSelectionRule r : core::snapshotselector::kSnapshotSelectionRules) {
        std::string n(core::snapshotselector::name(r));
        // Plain ASCII arithmetic, independent of the C locale: 'P' - 'A' + 'a' is 'p', and
        // characters outside A to Z stay as they are.
        for (char& ch : n) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (text == n) return r;
    }
    errors::raise(errors::invalid_value("Expected Exact, Closest, or Previous"));
}

nb::handle snapshot_type() {
    static nb::handle type = [] {
        nb::class_<PySnapshot> c(registry::scope(), "MarketSnapshot",
                                 "The base market inputs and construction configurations of one pricing context "
                                 "at one instant. Guide: docs/guide/scenarios.md.",
                                 nb::is_final());
        c.def_static(
            "from_dict",
            [](nb::handle value) {
                // Counted before the read so that its memory need can be stated first. The same
                // count names the snapshot in the description.
                const ReadQuotes quotes = read_quotes(value);
                ReadStores stores;
                // With a single snapshot, held plus reading comes to the larger of the two sizes:
                // the finished store, or the store while it is read.
                stores.add(quotes);
                const auto describe = [&] { return format("a market snapshot of {}", quotes_text(quotes.n)); };
                return read_within(value, stores, describe, [&] {
                    return PySnapshot{conversion::from_py<MarketSnapshot>(value, "market snapshot")};
                });
            },
            nb::arg("value").none(), "Reads a snapshot from its dict form.");
        c.def_static(
            "from_context",
            [](nb::handle timestamp, nb::handle context) {
                // Read before the context is looked at, so when both arguments are bad the error
                // is about the timestamp.
                auto t = pytime::datetime::extract_datetime(timestamp);
                // Null means the object is not a pricing context, and must be ruled out before
                // engine(*held) dereferences it.
                const auto* held = pricing::context::held_context(context);
                if (!held) errors::raise(errors::invalid_type(context, "PricingContext", "context"));
                // The engine context's own inputs: a scenario entered on the context never reaches them.
                return PySnapshot{errors::unwrap(MarketSnapshot::from_context(t, pricing::context::engine(*held)))};
            },
            nb::arg("timestamp").none(), nb::arg("context").none(),
            "Captures the base inputs and construction configurations of a pricing context at an instant.");
        c.def("to_dict",
              [](const PySnapshot& s) {
                  const double n = static_cast<double>(s.snapshot.quotes.size());
                  // The snapshot is passed by address and needs no extra holder, unlike the
                  // store's to_dict: no method bound here changes a MarketSnapshot, and the call
                  // keeps its Python object alive.
                  return write_within(
                      {&s.snapshot}, [&] { return format("the dict form of a market snapshot of {}", quotes_text(n)); },
                      [&] { return conversion::to_py(s.snapshot); });
              },
              "The snapshot's dict form, keys in field order.");
        c.def_prop_ro("timestamp", [](const PySnapshot& s) { return pytime::datetime_object(s.snapshot.timestamp); },
                      "The observation instant.");
        c.def_prop_ro("reference_date",
                      [](const PySnapshot& s) { return pytime::date_object(s.snapshot.reference_date()); },
                      "The quote store's reference date: the business date of this market.");
        // Each access builds a new QuoteStore object. A caller reading many quotes should keep the
        // result rather than go through the property each time.
        c.def_prop_ro("quotes", [](const PySnapshot& s) { return stores::make_quote_store(s.snapshot.quote_store()); },
                      "A copy of the snapshot's quotes.");
        def_dict_protocol(c);
        return registry::finish_made_elsewhere(
            c, "a MarketSnapshot freezes a pricing context's market: "
               "MarketSnapshot.from_context(\"2025-01-29T17:00:00Z\", context), or is read from its dict form with "
               "MarketSnapshot.from_dict");
    }();
    return type;
}

nb::handle selector_type() {
    static nb::handle type = [] {
        nb::class_<PySelector> c(registry::scope(), "SnapshotSelector",
                                 "SnapshotSelector(timestamp, rule=None, level=None)\n--\n\nAn instant, a selection "
                                 "rule (Previous when None) and a quote level (Mid when None). Guide: docs/guide/scenarios.md.",
                                 nb::is_final());
        c.def(nb::new_([](nb::handle timestamp, nb::handle rule, nb::handle level) {
                  // Starts with the engine's own defaults, and a None argument leaves them in
                  // place. The docstring above states those defaults, so it must follow if
                  // SnapshotSelector changes them.
                  SnapshotSelector s;
                  s.timestamp = pytime::datetime::extract_datetime(timestamp);
                  if (!rule.is_none()) s.rule = extract_rule(rule);
                  if (!level.is_none()) s.level = conversion::extract_level(level);
                  return PySelector{s};
              }),
              nb::arg("timestamp").none(), nb::arg("rule").none() = nb::none(), nb::arg("level").none() = nb::none());
        c.def_prop_ro("timestamp", [](const PySelector& s) { return pytime::datetime_object(s.selector.timestamp); },
                      "The requested instant.");
        // Goes through rule_object rather than casting a fresh PyRule, so the caller receives the
        // shared member.
        c.def_prop_ro("rule", [](const PySelector& s) { return rule_object(s.selector.rule); }, "The selection rule.");
        c.def_prop_ro(
            "level",
            [](const PySelector& s) {
                // Takes over a new reference. Null means a Python exception is already pending,
                // and the throw below carries it on.
                nb::object m = nb::steal(common::enums::Level::from_engine_object(s.selector.level));
                if (!m) throw nb::python_error();
                return m;
            },
            "The quote level of contexts made from the selected snapshot.");
        c.def("to_dict", [](const PySelector& s) { return conversion::to_py(s.selector); },
              "The selector's dict form.");
        def_dict_protocol(c);
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

// The reference points into the Python object, so it is good only while the caller keeps `obj`
// alive. Calling snapshot_type() builds the class if needed before the check.
const MarketSnapshot& held_snapshot(nb::handle obj) {
    if (!nb::isinstance(obj, snapshot_type())) errors::raise(errors::invalid_type(obj, "MarketSnapshot", "snapshot"));
    return nb::cast<const PySnapshot&>(obj).snapshot;
}

// As held_snapshot: a borrowed view into `obj`, to be used within the call that received it.
const SnapshotSelector& held_selector(nb::handle obj) {
    if (!nb::isinstance(obj, selector_type())) errors::raise(errors::invalid_type(obj, "SnapshotSelector", "selector"));
    return nb::cast<const PySelector&>(obj).selector;
}

// The item "snapshots" when the value answers that lookup, otherwise the value itself (the bare list of an
// archive file).
MarketSnapshotStore read_store(nb::handle value) {
    nb::object key = nb::steal(PyUnicode_FromString("snapshots"));
    if (!key) throw nb::python_error();
    // A general item lookup, so mappings other than dict work too. A bare list refuses a string
    // key with TypeError, which is the expected way into the branch below.
    nb::object list = nb::steal(PyObject_GetItem(value.ptr(), key.ptr()));
    if (!list) {
        // The exception must be cleared before more of the Python API is used. A dict without the
        // key also comes this way and is then handed whole to from_py.
        errors::discard_error();
        list = nb::borrow(value);
    }
    ReadStores stores;
    Py_ssize_t count = 0;
    double n = 0.0;
    // The PySequence_Fast macros below are valid for lists and tuples only. Anything else keeps a
    // count of 0, is sized by its copy alone and is left to the reader.
    if (PyList_Check(list.ptr()) || PyTuple_Check(list.ptr())) {
        count = PySequence_Fast_GET_SIZE(list.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            // The item is a borrowed reference, read at once and not kept. An item of the wrong
            // shape adds nothing to the quote count, but still counts as a snapshot.
            const ReadQuotes q = read_quotes(PySequence_Fast_GET_ITEM(list.ptr(), i));
            stores.add(q);
            n += q.n;
        }
    }
    const auto describe = [&] {
        return format("a snapshot archive of {} snapshot{} holding {}", count, count == 1 ? "" : "s", quotes_text(n));
    };
    return read_within(list, stores, describe,
                       [&] { return conversion::from_py<MarketSnapshotStore>(list, "market snapshot archive"); });
}

nb::handle store_type() {
    static nb::handle type = [] {
        nb::class_<PyStore> c(registry::scope(), "MarketSnapshotStore",
                              "MarketSnapshotStore()\n--\n\nMarket snapshots by observation instant, at most one per "
                              "instant. Guide: docs/guide/scenarios.md.",
                              nb::is_final());
        c.def(nb::new_([]() { return PyStore{}; }));
        c.def(
            "insert",
            [](PyStore& self, nb::handle snapshot) {
                // Goes through to_change(), so a to_dict or an archive write still holding the
                // store does not see the insertion.
                errors::unwrap(self.to_change().insert(held_snapshot(snapshot)));
            },
            nb::arg("snapshot").none(), "Stores a copy of the snapshot under its timestamp.");
        c.def(
            "select",
            [](const PyStore& self, nb::handle selector) {
                // The pointer leads into the store, where a later insert could change what it
                // points at, so the snapshot is copied out before the call returns. A failed
                // selection raises through unwrap.
                const MarketSnapshot* chosen = errors::unwrap(self.store().select(held_selector(selector)));
                return PySnapshot{*chosen};
            },
            nb::arg("selector").none(), "A copy of the snapshot the selector's rule picks.");
        c.def(
            "pricing_context",
            [](const PyStore& self, nb::handle selector, nb::handle fixings, nb::handle fixed_income_policy,
               nb::handle anchor_fixings) {
                const SnapshotSelector& sel = held_selector(selector);
                // Stays an empty store when no fixings are given.
                quotes::fixingstore::FixingStore fix;
                if (!fixings.is_none()) {
                    // Checked here although extract_fixing_store checks again, because this error
                    // names the argument "fixings" and the one raised there does not.
                    if (!nb::isinstance(fixings, stores::fixing_store_type()))
                        errors::raise(errors::invalid_type(fixings, "FixingStore", "fixings"));
                    fix = stores::extract_fixing_store(fixings);
                }
                std::optional<pricing::collateral::PyFixedIncomePolicy> policy;
                if (!fixed_income_policy.is_none()) {
                    // Null for an object of another class. A valid policy is copied into the
                    // optional, which stays empty when the argument is None.
                    const auto* p = pricing::collateral::held_fixed_income(fixed_income_policy);
                    if (!p) errors::raise(errors::invalid_type(fixed_income_policy, "FixedIncomeDiscountPolicy",
                                                               "fixed_income_policy"));
                    policy = *p;
                }
                // Only True and False pass: 0, 1 and None are refused. None gets this far because
                // the argument is declared with none(), so the refusal is worded here.
                if (!PyBool_Check(anchor_fixings.ptr()))
                    errors::raise(errors::invalid_type(anchor_fixings, "bool", "anchor_fixings"));
                // Made only after every argument has been checked. The engine call takes just the
                // selector and the fixings, so anchor_fixings is set on the result before it is
                // wrapped.
                auto engine = errors::unwrap(self.store().pricing_context(sel, std::move(fix)));
                engine.anchor_fixings = anchor_fixings.ptr() == Py_True;
                return pricing::context::make_context(std::move(engine), std::move(policy));
            },
            nb::arg("selector").none(), nb::arg("fixings").none() = nb::none(),
            nb::arg("fixed_income_policy").none() = nb::none(), nb::arg("anchor_fixings").none() = nb::bool_(true),
            "A new, independent PricingContext for the selected snapshot.");
        c.def_prop_ro(
            "timestamps",
            [](const PyStore& self) {
                // Held while Python objects are made (code run meanwhile may insert into the store, which then
                // copies what it holds first).
                const std::shared_ptr<const MarketSnapshotStore> held = self.held;
                nb::list out;
                for (const auto& t : held->timestamps()) out.append(pytime::datetime_object(t));
                return out;
            },
            "The stored instants, ascending.");
        c.def(
            "to_dict",
            [](const PyStore& self) {
                // The writer makes Python objects and looks for a stop, where a signal handler may insert a snapshot
                // (replacing the one being written): the store walked is held, an insertion meanwhile copying it.
                const std::shared_ptr<const MarketSnapshotStore> held = self.held;
                // Addresses of snapshots inside the held store. They stay good because `held`
                // outlives both this list and the write.
                std::vector<const MarketSnapshot*> all;
                for (const auto& [t, snapshot] : held->snapshots()) all.push_back(&snapshot);
                const auto describe = [&] {
                    return format("the dict form of {} snapshot{} holding {}", all.size(), all.size() == 1 ? "" : "s",
                                  quotes_text(quotes_in(self.store())));
                };
                return write_within(all, describe, [&] {
                    // The wrapping dict is the form read_store looks for first, so from_dict takes
                    // this output back.
                    nb::dict out;
                    // As each snapshot's own to_dict: a non-finite level stays the float it is and reads back.
                    out["snapshots"] = conversion::to_py(*held);
                    return nb::object(out);
                });
            },
            "{\"snapshots\": [...]}, the snapshots in timestamp order.");
        c.def(
            "to_json",
            [](const PyStore& self, nb::handle path) {
                // Only str is accepted, so a pathlib.Path must be converted by the caller.
                if (!PyUnicode_Check(path.ptr())) errors::raise(errors::invalid_type(path, "str", "path"));
                // Filled by the writer with the place of a number it refuses. If it is still empty
                // after a failure, the exception gets no path attribute.
                std::string refused_at;
                const std::string target = conversion::text_arg(path);
                // Ctrl-C stops the write until the new archive replaces the old one; the old file then stays.
                auto written = common::interrupt::interruptible([&] {
                    // The write gets a share of its own in the store. That raises use_count, so an
                    // insert made while the share lasts goes to a copy through to_change().
                    return core::marketsnapshotstore::write_archive(
                        std::shared_ptr<const MarketSnapshotStore>(self.held), target, nullptr, &refused_at);
                });
                if (!written) {
                    // An I/O error gains the target path only when its detail does not contain it,
                    // so the file is not named twice. Errors of other kinds keep their text.
                    MVError error = std::move(written).error();
                    // The system's own text says what failed, not where: name the file asked for.
                    if (error.innermost().variant() == utils::errors::ErrorKind::Io &&
                        error.innermost().detail().find(target) == std::string::npos)
                        error = std::move(error).context(format("writing the snapshot archive to '{}'", target));
                    // The exception object is made first and raised last, so that the path can be
                    // attached in between.
                    nb::object e = conversion::mv_err(std::move(error));
                    // A number the archive cannot hold is placed where it stands, as a read failure would be.
                    if (!refused_at.empty()) errors::set_attr_quietly(e, "path", errors::text(refused_at));
                    errors::raise(e);
                }
            },
            nb::arg("path").none(),
            "Writes the archive: a JSON array of the snapshots in timestamp order. An existing file is replaced "
            "only once the new one is complete; Ctrl-C before then leaves it as it was and raises "
            "KeyboardInterrupt.");
        c.def_static(
            "from_dict",
            [](nb::handle value) { return PyStore{std::make_shared<MarketSnapshotStore>(read_store(value))}; },
            nb::arg("value").none(), "Reads a store from {\"snapshots\": [...]} or from the bare list of an archive.");
        def_dict_protocol(c);
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

}  // namespace

// The type functions build their class once and call one another when needed, so a class may
// already exist when its own registration is reached. A new class here needs both such a function
// and a line in this list.
MARIVEL_REGISTER_CLASS(SnapshotSelectionRule, rule_type);
MARIVEL_REGISTER_CLASS(SnapshotSelector, selector_type);
MARIVEL_REGISTER_CLASS(MarketSnapshot, snapshot_type);
MARIVEL_REGISTER_CLASS(MarketSnapshotStore, store_type);

}  // namespace marivel::python::market::snapshots
