// QuoteStore, FixingStore and FxStore: read from dicts, queried from Python, handed to pricing contexts.
#include "market/stores.hpp"

#include "common/interrupt.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "common/conversion.hpp"
#include "common/dataframe.hpp"
#include "common/errors.hpp"
#include "common/floatread.hpp"
#include "common/pyrelease.hpp"
#include "lib/registry.hpp"
#include "market/formneeds.hpp"
#include "time/pydate.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/stoppablesort.hpp"
#include "utils/textnum.hpp"

namespace marivel::python::market::stores {

namespace errors = common::errors;
namespace conversion = common::conversion;
namespace registry = lib::registry;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using quotes::quote::Level;
using quotes::quote::Quote;
using time::date::Date;

namespace {

// The table lists one index: say so, with the indices the store holds as they are typed.
[[noreturn]] void refuse_table_without_index(const quotes::fixingstore::FixingStore& store) {
    std::vector<std::string> held;
    for (const auto& [index, series] : store.values()) held.push_back(index.dict_form_text());
    std::sort(held.begin(), held.end());
    std::string text = format("FixingStore.to_dataframe(index) lists the fixings of one index: give it, such as "
                              "to_dataframe({})",
                              held.empty() ? std::string("\"SOFR\"") : held.front());
    if (held.empty()) {
        text += "; this store holds no fixings yet";
    } else {
        text += "; this store holds fixings of ";
        for (std::size_t k = 0; k < held.size(); ++k) text += (k == 0 ? "" : ", ") + held[k];
    }
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

nb::object optional_float(const std::optional<double>& v) {
    if (!v) return nb::none();
    return nb::float_(*v);
}

// One float, as float() would read it; called before any other argument is read.
double float_arg(nb::handle obj, std::string_view name) { return common::floatread::named(obj, name); }

// Texts are taken as views (nanobind's caster of std::string allocates where it may not throw), copied here if ever.
const quotes::quote::QuoteLevels& find_levels(const PyQuoteStore& self, std::string_view identifier) {
    const auto* e = self.store.entry(identifier);
    if (!e) errors::raise(errors::not_found(format("quote '{}' was not found", identifier)));
    return e->second.levels();
}

nb::object quote_value(const PyQuoteStore& self, std::string_view identifier, std::string_view level) {
    const quotes::quote::QuoteLevels& levels = find_levels(self, identifier);
    const std::string word = utils::textnum::ascii_lower(level);
    Level which;
    if (word == "mid") which = Level::Mid;
    else if (word == "bid") which = Level::Bid;
    else if (word == "ask") which = Level::Ask;
    else
        errors::raise(
            errors::invalid_value(format("invalid quote level '{}' (expected 'mid', 'bid', or 'ask')", level)));
    auto v = levels.value(which);
    if (!v) errors::raise(errors::not_found(format("quote '{}' has no {} level", identifier, level)));
    return nb::float_(*v);
}

using Entry = const quotes::quotestore::Entry*;

// The entries by identifier in byte order (upper-case letters before lower-case ones). Called under a stop
// scope: a store of millions takes tenths of a second to order, and Ctrl-C raises meanwhile.
std::vector<Entry> sorted_entries(const PyQuoteStore& self) {
    // Walking the hash map alone takes tenths of a second for millions (a cache miss an entry): a look for a
    // stop after every block of them.
    constexpr std::size_t kBlock = 4096;
    std::vector<Entry> entries;
    entries.reserve(self.store.size());
    std::size_t since = 0;
    for (const auto& e : self.store.quotes()) {
        entries.push_back(&e);
        if (++since == kBlock) {
            since = 0;
            if (utils::cancellation::stop_requested_after(kBlock) && PyErr_Occurred()) throw nb::python_error();
        }
    }
    if (!utils::cancellation::stable_sort_stoppably(entries, [](Entry a, Entry b) { return a->first < b->first; }))
        throw nb::python_error();
    return entries;
}

// Python objects for every entry, a column each; Ctrl-C raises between entries.
template <std::size_t N>
[[noreturn]] void stop_filling(std::array<nb::list, N>& columns) {
    for (auto& c : columns) common::pyrelease::release_elsewhere(c.release().ptr());
    throw nb::python_error();
}

template <class... Make>
void fill_columns(const std::vector<Entry>& entries, std::array<nb::list, sizeof...(Make)>& columns, Make... make) {
    const common::pyrelease::CollectorPause pause;
    for (Entry e : entries) {
        if (conversion::interrupted()) stop_filling(columns);
        std::size_t k = 0;
        ((columns[k++].append(make(*e))), ...);
    }
}

nb::object quote_table(const PyQuoteStore& self) {
    const common::interrupt::StopScope scope;
    const common::pyrelease::CollectorPause pause;
    const std::vector<Entry> entries = sorted_entries(self);
    std::array<nb::list, 1> ids;
    conversion::FloatColumn mid(entries.size()), bid(entries.size()), ask(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (conversion::interrupted()) stop_filling(ids);
        const auto& [id, q] = *entries[i];
        ids[0].append(nb::str(id.data(), id.size()));
        mid.set(i, q.levels().mid);
        bid.set(i, q.levels().bid);
        ask.set(i, q.levels().ask);
    }
    return conversion::dataframe(
        {{"identifier", ids[0]}, {"mid", mid.finish()}, {"bid", bid.finish()}, {"ask", ask.finish()}});
}

// A read's whole need, known before any of it is made: the reader's copy of the input, what the engine builds
// from it, and what a thread freeing the copy maps; and what the read is named by.
struct ReadNeed {
    double need = 0.0;
    double mapped_only = 0.0;
    std::string what;
};

// The text is made once the need is stated: an allocation failing while it is made names the need.
template <class Describe>
ReadNeed input_read(nb::handle obj, double engine, const Describe& describe) {
    const formneeds::InputCopy copy = formneeds::input_copy(obj);
    const double need = copy.bytes() + engine;
    utils::memorybudget::state_for_call(need);
    return {need, formneeds::release_thread_mapping(copy), describe()};
}

// A dict of quotes: their count, and the mean length of identifiers sampled evenly over them. Anything not of the
// usual form is sized by its copy alone, and left to the reader.
ReadNeed quotes_read(nb::handle obj) {
    PyObject* quotes = PyDict_Check(obj.ptr()) ? PyDict_GetItemString(obj.ptr(), "quotes") : nullptr;
    if (!quotes || !(PyList_Check(quotes) || PyTuple_Check(quotes)) || PySequence_Fast_GET_SIZE(quotes) == 0)
        return input_read(obj, 0.0, [] { return std::string("the quotes given"); });
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(quotes);
    PyObject** items = PySequence_Fast_ITEMS(quotes);
    constexpr Py_ssize_t kSample = 256;
    double length = 0.0;
    Py_ssize_t sampled = 0;
    for (Py_ssize_t k = 0; k < std::min(n, kSample); ++k) {
        PyObject* item = items[k * n / std::min(n, kSample)];
        PyObject* id = PyDict_Check(item) ? PyDict_GetItemString(item, "identifier") : nullptr;
        if (!id || !PyUnicode_Check(id)) continue;
        length += static_cast<double>(PyUnicode_GET_LENGTH(id));
        ++sampled;
    }
    const double count = static_cast<double>(n);
    return input_read(obj,
                      quotes::quotestore::QuoteStore::bytes_to_read(count, sampled ? length / static_cast<double>(sampled) : 0.0),
                      [&] { return format("a quote store of {} quotes", utils::fmt::display(count)); });
}

// A dict of fixings, {"values": {index: {date: value}}}: the fixings read into one ordered map per index.
ReadNeed fixings_read(nb::handle obj) {
    PyObject* values = PyDict_Check(obj.ptr()) ? PyDict_GetItemString(obj.ptr(), "values") : nullptr;
    double n = 0.0;
    if (values && PyDict_Check(values)) {
        Py_ssize_t pos = 0;
        PyObject *key, *series;
        while (PyDict_Next(values, &pos, &key, &series))
            if (PyDict_Check(series)) n += static_cast<double>(PyDict_GET_SIZE(series));
    }
    const double node = utils::memorybudget::heap_block(32.0 + sizeof(std::pair<const Date, double>));
    return input_read(obj, n * node, [&] { return format("a fixing store of {} fixings", utils::fmt::display(n)); });
}

// A list of FX rate records: the records as read, and the store's entry of each.
ReadNeed fx_rates_read(nb::handle obj) {
    const double n = PyList_Check(obj.ptr())    ? static_cast<double>(PyList_GET_SIZE(obj.ptr()))
                     : PyTuple_Check(obj.ptr()) ? static_cast<double>(PyTuple_GET_SIZE(obj.ptr()))
                                                : 0.0;
    // The records are added one at a time (the list ends at twice its length at most, and held its old room beside
    // the new as it last grew); each pair the store holds takes an entry and an index node.
    const double records = n > 0.0 ? 1.5 * std::exp2(std::ceil(std::log2(n))) * sizeof(quotes::fxstore::FxRateRecord) : 0.0;
    return input_read(obj, records + n * 64.0, [&] { return format("an FX store of {} rates", utils::fmt::display(n)); });
}

// A table of `n` rows with one text column (of `length` characters on average) and `floats` columns of numbers.
double table_bytes(double n, double length, double floats) { return formneeds::table_bytes(n, {length}, floats); }

// The identifiers of a quote store: the entries ordered (a list of them and the ordering's second list), and their
// mean length from the first few.
struct Identifiers {
    double n = 0.0;
    double length = 0.0;
    double ordering() const { return 2.0 * n * sizeof(void*); }
};
Identifiers identifiers_of(const PyQuoteStore& self) {
    Identifiers out;
    out.n = static_cast<double>(self.store.size());
    double sum = 0.0, seen = 0.0;
    for (const auto& [id, q] : self.store.quotes()) {
        if (seen >= 64.0) break;
        sum += static_cast<double>(id.size());
        seen += 1.0;
    }
    out.length = seen > 0.0 ? sum / seen : 0.0;
    return out;
}

nb::object quote_frame(const PyQuoteStore& self) {
    const Identifiers ids = identifiers_of(self);
    return formneeds::within(ids.ordering() + table_bytes(ids.n, ids.length, 3.0), 0.0,
                             [&] { return format("the table of {} quotes", utils::fmt::display(ids.n)); },
                             [&] { return quote_table(self); });
}

}  // namespace

nb::handle quote_store_type() {
    static nb::handle type = [] {
        nb::class_<PyQuoteStore> c(
            registry::scope(), "QuoteStore",
            "Market quotes with a reference date.\n\nBuilt with QuoteStore.from_dict({\"reference_date\": "
            "\"2025-01-02\", \"quotes\": [{\"identifier\": \"swap_USD_SOFR_5Y\", \"mid\": 0.04}]}); each record may "
            "also carry \"bid\" and \"ask\". Identifiers are found without regard to ASCII letter case. "
            "Guide: docs/guide/quotes.md.",
            nb::is_final());
        c.def_static(
            "from_dict",
            [](nb::handle obj) {
                // A store of millions of quotes: Ctrl-C stops the read and the parse of the identifiers.
                return common::interrupt::stoppable([&] {
                    const ReadNeed read = quotes_read(obj);
                    return formneeds::within(read.need, read.mapped_only, read.what, [&] {
                        auto records = conversion::from_py<quotes::quotestore::QuoteStoreRecords>(obj, "quotes");
                        return PyQuoteStore{errors::unwrap(quotes::quotestore::QuoteStore::try_from(std::move(records)))};
                    });
                });
            },
            nb::arg("obj"), "Builds a quote store from a dict.");
        c.def_prop_ro(
            "reference_date", [](const PyQuoteStore& self) { return pytime::date_object(self.store.reference_date()); },
            "Reference date.");
        c.def("value", &quote_value, nb::arg("identifier"), nb::arg("level") = "mid",
              "One level (\"mid\", \"bid\" or \"ask\") of one quote.");
        c.def(
            "levels",
            [](const PyQuoteStore& self, std::string_view identifier) {
                const quotes::quote::QuoteLevels& levels = find_levels(self, identifier);
                return nb::make_tuple(optional_float(levels.mid), optional_float(levels.bid),
                                      optional_float(levels.ask));
            },
            nb::arg("identifier"), "The (mid, bid, ask) levels of one quote, None where absent.");
        c.def(
            "identifiers",
            [](const PyQuoteStore& self) {
                const common::interrupt::StopScope scope;
                const Identifiers ids = identifiers_of(self);
                const double need = ids.ordering() + ids.n * formneeds::str_bytes(ids.length) + 1.125 * formneeds::list_bytes(ids.n);
                return formneeds::within(need, 0.0, [&] { return format("the identifiers of {} quotes", utils::fmt::display(ids.n)); }, [&] {
                    std::array<nb::list, 1> out;
                    fill_columns(sorted_entries(self), out,
                                 [](const auto& e) { return nb::str(e.first.data(), e.first.size()); });
                    return out[0];
                });
            },
            "Sorted quote identifiers.");
        c.def("to_dataframe", &quote_frame, "All quotes as a DataFrame: identifier, mid, bid, ask.");
        c.def("__len__", [](const PyQuoteStore& self) { return self.store.size(); });
        c.def("__repr__", [](const PyQuoteStore& self) {
            return format("QuoteStore(reference_date='{}', quotes={})", self.store.reference_date().to_string(),
                          self.store.size());
        });
        return registry::finish_made_elsewhere(
            c, "a QuoteStore is made from its dict form, such as QuoteStore.from_dict({\"reference_date\": "
               "\"2025-01-29\", \"quotes\": [{\"identifier\": \"OIS_EUR_ESTR_1Y\", \"mid\": 0.0268}]})");
    }();
    return type;
}

nb::handle fixing_store_type() {
    static nb::handle type = [] {
        nb::class_<PyFixingStore> c(
            registry::scope(), "FixingStore", "FixingStore()\n--\n\nHistorical index fixings.", nb::is_final());
        c.def(nb::new_([]() { return PyFixingStore{}; }));
        c.def_static(
            "from_dict",
            [](nb::handle obj) {
                return common::interrupt::stoppable([&] {
                    const ReadNeed read = fixings_read(obj);
                    return formneeds::within(read.need, read.mapped_only, read.what, [&] {
                        // The series read straight into the store's own pages.
                        utils::heaprelease::Owner pages;
                        auto records = [&] {
                            const utils::heaprelease::Within in(pages);
                            return conversion::from_py<quotes::fixingstore::FixingStoreRecords>(obj, "fixings");
                        }();
                        records.pages = std::move(pages);
                        return PyFixingStore{errors::unwrap(quotes::fixingstore::FixingStore::try_from(std::move(records)))};
                    });
                });
            },
            nb::arg("obj"), "Builds a fixing store from a dict.");
        c.def(
            "add",
            [](PyFixingStore& self, nb::handle index, nb::handle date, nb::handle value) {
                const double x = float_arg(value, "value");
                const MarketIndex i = conversion::extract_market_index(index);
                const Date d = conversion::extract_date(date);
                errors::unwrap(self.store.add_fixing(i, d, x));
            },
            nb::arg("index"), nb::arg("date"), nb::arg("value"), "Adds or replaces a fixing.");
        c.def(
            "fixing",
            [](const PyFixingStore& self, nb::handle index, nb::handle date) {
                const MarketIndex i = conversion::extract_market_index(index);
                const Date d = conversion::extract_date(date);
                return errors::unwrap(self.store.fixing(i, d));
            },
            nb::arg("index"), nb::arg("date"), "Returns one historical fixing.");
        c.def(
            "to_dataframe",
            [](const PyFixingStore& self, nb::handle index) {
                if (index.is_none()) refuse_table_without_index(self.store);
                const MarketIndex i = conversion::extract_market_index(index);
                // The walk makes Python objects and looks for a stop, where a signal handler may add a fixing (the
                // store then copies its map) or drop the other holders of the map walked: it holds the map.
                const std::shared_ptr<const quotes::fixingstore::FixingMap> held = self.store.shared_values();
                const auto& series = errors::unwrap(self.store.fixings(i)).get();
                const common::interrupt::StopScope scope;
                const common::pyrelease::CollectorPause pause;
                const double n = static_cast<double>(series.size());
                // Dates as ISO texts: ten characters each.
                return formneeds::within(table_bytes(n, 10.0, 1.0), 0.0,
                                         [&] { return format("the table of {} fixings", utils::fmt::display(n)); }, [&] {
                    std::array<nb::list, 1> dates;
                    conversion::FloatColumn values(series.size());
                    std::size_t row = 0;
                    for (const auto& [d, v] : series) {
                        if (conversion::interrupted()) stop_filling(dates);
                        const std::string text = d.to_string();
                        dates[0].append(nb::str(text.data(), text.size()));
                        values.set(row++, v);
                    }
                    return conversion::dataframe({{"date", dates[0]}, {"value", values.finish()}});
                });
            },
            nb::arg("index").none() = nb::none(), "All fixings of one index as a DataFrame: date (ISO text), value.");
        c.def("__repr__", [](const PyFixingStore&) { return std::string("FixingStore(...)"); });
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

nb::handle fx_store_type() {
    static nb::handle type = [] {
        nb::class_<PyFxStore> c(
            registry::scope(), "FxStore",
            "FxStore()\n--\n\nFX spot rates. A record {\"base\": \"CLP\", \"quote\": \"USD\", \"rate\": 0.00111} means "
            "1 CLP = 0.00111 USD; other pairs are answered through the inverse or a chain of stored pairs. "
            "Guide: docs/guide/markets.md.",
            nb::is_final());
        c.def(nb::new_([]() { return PyFxStore{}; }));
        c.def_static(
            "from_dict",
            [](nb::handle obj) {
                // A long list of rates: Ctrl-C stops the read and the store's making.
                return common::interrupt::stoppable([&] {
                    const ReadNeed read = fx_rates_read(obj);
                    return formneeds::within(read.need, read.mapped_only, read.what, [&] {
                        auto records = conversion::from_py<std::vector<quotes::fxstore::FxRateRecord>>(obj, "fx rates");
                        return PyFxStore{errors::unwrap(quotes::fxstore::FxStore::from_records(records))};
                    });
                });
            },
            nb::arg("obj"), "Builds an FX store from a list of rate records.");
        c.def(
            "add",
            [](PyFxStore& self, nb::handle base, nb::handle quote, nb::handle rate) {
                const double x = float_arg(rate, "rate");
                const Currency b = conversion::extract_currency(base);
                const Currency q = conversion::extract_currency(quote);
                errors::unwrap(self.store.add_fx_rate(b, q, ad::dual::Dual::make(x)));
            },
            nb::arg("base"), nb::arg("quote"), nb::arg("rate"), "Stores 1 base = rate quote.");
        c.def(
            "rate",
            [](const PyFxStore& self, nb::handle base, nb::handle quote) {
                const Currency b = conversion::extract_currency(base);
                const Currency q = conversion::extract_currency(quote);
                return errors::unwrap(self.store.get_fx_rate(b, q)).value();
            },
            nb::arg("base"), nb::arg("quote"), "Returns a direct, inverse, or triangulated FX rate.");
        c.def("__repr__", [](const PyFxStore&) { return std::string("FxStore(...)"); });
        return registry::finish(c, registry::Construction::New);
    }();
    return type;
}

nb::object make_quote_store(quotes::quotestore::QuoteStore store) {
    quote_store_type();
    return nb::cast(PyQuoteStore{std::move(store)});
}
nb::object make_fixing_store(quotes::fixingstore::FixingStore store) {
    fixing_store_type();
    return nb::cast(PyFixingStore{std::move(store)});
}
nb::object make_fx_store(quotes::fxstore::FxStore store) {
    fx_store_type();
    return nb::cast(PyFxStore{std::move(store)});
}

namespace {
template <class Py>
const Py& held(nb::handle obj, nb::handle type, const char* name) {
    if (!nb::isinstance(obj, type)) errors::raise(errors::invalid_type(obj, name));
    return nb::cast<const Py&>(obj);
}
}  // namespace

quotes::quotestore::QuoteStore extract_quote_store(nb::handle obj) {
    return held<PyQuoteStore>(obj, quote_store_type(), "QuoteStore").store;
}
quotes::fixingstore::FixingStore extract_fixing_store(nb::handle obj) {
    return held<PyFixingStore>(obj, fixing_store_type(), "FixingStore").store;
}
quotes::fxstore::FxStore extract_fx_store(nb::handle obj) {
    return held<PyFxStore>(obj, fx_store_type(), "FxStore").store;
}

MARIVEL_REGISTER_CLASS(QuoteStore, quote_store_type);
MARIVEL_REGISTER_CLASS(FixingStore, fixing_store_type);
MARIVEL_REGISTER_CLASS(FxStore, fx_store_type);

}  // namespace marivel::python::market::stores
