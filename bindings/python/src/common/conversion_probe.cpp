// A private module attribute, `_conversion_probe`, present only in builds with the test hooks
// (MARIVEL_TEST_HOOKS): it lets the Python tests drive the conversion helpers on small records of their own.
// Not part of __all__.
#include "common/conversion_probe.hpp"

#ifdef MARIVEL_TEST_HOOKS

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/conversion.hpp"
#include "common/dataframe.hpp"
#include "common/representation.hpp"

namespace marivel::python::common::conversion::probe {

namespace nb = nanobind;
using time::date::Date;
using time::period::Period;

// A small enumeration with the three companions the conversion helpers are given to work with:
// `serial_members`, `name` and `parse_colour`. A new enumerator must be added to `kColours`, to
// the switch in `name` and to the message in `parse_colour`.
enum class Colour { Red, Green, DarkBlue };
constexpr std::array<Colour, 3> kColours = {Colour::Red, Colour::Green, Colour::DarkBlue};
// The argument's value is ignored; its type alone selects the overload. The reference stays good
// because the array has static storage.
constexpr const std::array<Colour, 3>& serial_members(Colour) { return kColours; }
std::string_view name(Colour c) {
    switch (c) {
        case Colour::Red: return "Red";
        case Colour::Green: return "Green";
        case Colour::DarkBlue: return "DarkBlue";
    }
    // Reached only by a value cast from outside the three enumerators; each named case has
    // returned by then.
    return "?";
}
// Matches the whole name without regard to ASCII case: "DARKBLUE" gives DarkBlue, while
// "dark_blue" has nine characters against eight and fails. Empty text matches no member and
// returns the error.
Result<Colour> parse_colour(std::string_view text) {
    // Folds by arithmetic rather than by locale: 'D' is 'A' + 3 and becomes 'd', and bytes outside
    // A to Z pass unchanged.
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (Colour c : kColours) {
        auto n = name(c);
        // Equal lengths are what keep `text[i]` in range in the loop below.
        if (n.size() != text.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size(); ++i) same = same && fold(n[i]) == fold(text[i]);
        if (same) return c;
    }
    return MVError::invalid_value(format("invalid Colour '{}' (expected one of: Red, Green, DarkBlue)", text));
}

// The keys in `describe` are tied to the members by hand, so renaming a member leaves its Python
// key as it was. `start` is optional without being marked defaulted, unlike the last four fields.
struct Leg {
    std::string name;
    double rate = 0.0;
    std::optional<Date> start;
    Period tenor;
    std::uint32_t count = 1;
    Colour colour = Colour::Red;
    bool flag = false;
    template <class V>
    static void describe(V& v) {
        v.record("Leg");
        v.field("name", &Leg::name);
        v.field("rate", &Leg::rate);
        v.field("start", &Leg::start);
        v.field("tenor", &Leg::tenor, {.defaulted = true});
        v.field("count", &Leg::count, {.defaulted = true});
        v.field("colour", &Leg::colour, {.defaulted = true});
        v.field("flag", &Leg::flag, {.defaulted = true});
    }
};

struct Strike {
    // Two alternatives are double, so the index tells them apart and access by type, such as
    // `std::get<double>`, does not compile. A default Strike holds index 0 with 0.0.
    std::variant<double, std::monostate, double> value;
    template <class V>
    static void describe(V& v) {
        // The tags follow the order of the alternatives: index 0 is Absolute, 1 is Atm with no
        // payload, 2 is Relative. Swapping the first and last would still compile and exchange
        // their meanings.
        v.tagged("Strike", &Strike::value, {"Absolute", "Atm", "Relative"});
    }
};

struct Book {
    std::vector<Leg> legs;
    std::map<std::string, double> weights;
    // Keys are ordered by enumerator value, so iteration gives Red, Green, DarkBlue and not
    // alphabetical order.
    std::map<Colour, double> by_colour;
    std::optional<Strike> strike;
    std::optional<std::pair<std::string, double>> pair;
    // Default construction makes this a JSON null, not an empty object.
    nlohmann::json extra;
    template <class V>
    static void describe(V& v) {
        v.record("Book");
        v.deny_unknown_fields();
        v.field("legs", &Book::legs);
        v.field("weights", &Book::weights, {.defaulted = true});
        v.field("by_colour", &Book::by_colour, {.defaulted = true});
        v.field("strike", &Book::strike);
        v.field("pair", &Book::pair);
        v.field("extra", &Book::extra, {.defaulted = true});
    }
};

// Declared name, curve, base, level.
struct Config {
    // `config_to_dict` fills this aggregate by position, and three neighbouring strings can be
    // reordered without a compile error. The declared order also differs from the alphabetical
    // one: base, curve, level, name.
    std::string name, curve, base;
    double level = 0.0;
    template <class V>
    static void describe(V& v) {
        v.record("Config");
        v.field("name", &Config::name);
        v.field("curve", &Config::curve);
        v.field("base", &Config::base);
        v.field("level", &Config::level);
    }
};

// A record of real engine types, for reading inputs that hold library objects.
struct Terms {
    // The initialiser matters: a default-initialised Terms would otherwise hold an indeterminate
    // enum value.
    time::enums::Frequency frequency = time::enums::Frequency::Annual;
    currencies::currency::Currency currency;
    std::optional<indices::marketindex::MarketIndex> index;
    std::unordered_map<currencies::currency::Currency, double> amounts;
    std::vector<time::date::Date> dates;
    template <class V>
    static void describe(V& v) {
        v.record("Terms");
        v.field("frequency", &Terms::frequency, {.defaulted = true});
        v.field("currency", &Terms::currency);
        v.field("index", &Terms::index);
        v.field("amounts", &Terms::amounts, {.defaulted = true});
        v.field("dates", &Terms::dates, {.defaulted = true});
    }
};

// Every enumeration extractor by the name of its argument; the result is the member's name.
std::string extract_named(const std::string& kind, nb::handle v) {
    using std::string;
    // The unqualified call finds the `name` overload beside each engine enum through
    // argument-dependent lookup, so one generic lambda serves them all.
    auto named = [](auto e) { return string(name(e)); };
    if (kind == "side") return named(extract_side(v));
    if (kind == "level") return named(extract_level(v));
    if (kind == "currency") return extract_currency(v).to_string();
    if (kind == "frequency") return named(extract_frequency(v));
    if (kind == "time_unit") return named(extract_time_unit(v));
    if (kind == "compounding") return named(extract_compounding(v));
    if (kind == "day_counter") return named(extract_day_counter(v));
    if (kind == "option_type") return named(extract_option_type(v));
    if (kind == "interpolator") return named(extract_interpolator(v));
    if (kind == "swaption_type") return named(extract_swaption_type(v));
    if (kind == "cap_floor_type") return named(extract_cap_floor_type(v));
    if (kind == "payment_structure") return named(extract_payment_structure(v));
    if (kind == "caplet_floorlet_type") return named(extract_caplet_floorlet_type(v));
    if (kind == "date_generation_rule") return named(extract_date_generation_rule(v));
    if (kind == "business_day_convention") return named(extract_business_day_convention(v));
    // An unknown kind raises KeyError before `v` is looked at; `python_error` picks up the
    // exception set here, so the two lines belong together.
    PyErr_SetString(PyExc_KeyError, kind.c_str());
    throw nb::python_error();
}

// Returns an owned copy, so the text outlives the Python object. A failed conversion must leave a
// Python exception pending, since `python_error` carries it on.
std::string text_of(nb::handle o) {
    auto t = utf8(o.ptr());
    if (!t) throw nb::python_error();
    return *t;
}

}  // namespace marivel::python::common::conversion::probe

namespace marivel::python::common::conversion {

// The first call builds the module and later calls return the same one. The handle is borrowed:
// the static pointer keeps the reference, so callers must not release it.
nanobind::handle conversion_probe() {
    namespace nb = nanobind;
    using namespace probe;
    static nb::module_* made = nullptr;
    if (made) return *made;
    // `PyModule_New` returns a new reference, hence the steal, and does not enter the module in
    // `sys.modules`.
    nb::module_ m = nb::steal<nb::module_>(PyModule_New("marivel._conversion_probe"));
    if (!m.is_valid()) throw nb::python_error();
    // `.none()` lets None through to the lambdas, so the helpers decide what to do with it instead
    // of nanobind refusing the call.
    auto value = nb::arg("value").none();
    m.def("read_book", [](nb::handle v) { return to_py(from_py<Book>(v, "book")); }, value);
    m.def("book_to_dict", [](nb::handle v) { return representation::to_dict(from_py<Book>(v, "book")); }, value);
    m.def("config_to_dict", [](std::string n, std::string c, std::string b, double level) {
        return representation::to_dict(Config{std::move(n), std::move(c), std::move(b), level});
    });
    // An engine text that is not UTF-8 cannot become a Python str.
    m.def("bad_text", [](bool sorted) {
        // The byte 0xFF occurs nowhere in valid UTF-8, and only `name` holds it, so the other
        // fields cannot be the cause of an error.
        Config c{"\xff", "c", "b", 0.0};
        return sorted ? representation::to_dict(c) : to_py(c);
    });
    m.def(
        "strike_to_dict", [](nb::handle v) { return representation::to_dict(from_py<Strike>(v, "strike")); }, value);
    m.def("normalize", [](nb::handle v) { return normalize_input(v); }, value);
    m.def("bind_colour", [](nb::handle cls) {
        bind_enum<Colour>(
            cls,
            [](nb::handle o) {
                // `PyObject_Str` may run the object's own `__str__`, so an exception from there
                // has to be passed on.
                nb::object s = nb::steal(PyObject_Str(o.ptr()));
                if (!s.is_valid()) throw nb::python_error();
                // `parse_colour` takes a view of the temporary string from `text_of`, which lives
                // until the end of this full expression; keep the calls nested or store the string
                // first.
                return errors::unwrap(parse_colour(text_of(s)));
            },
            parse_colour);
    });
    m.def("extract_colour", [](nb::handle v) {
        return std::string(name(extract_enum<Colour>(v, "colour enum or string", "colour")));
    }, value);
    m.def("extract_date", [](nb::handle v) { return extract_date(v).to_string(); }, value);
    m.def("extract_period", [](nb::handle v) { return extract_period(v).to_string(); }, value);
    m.def("read_terms", [](nb::handle v) { return to_py(from_py<Terms>(v, "terms")); }, value);
    m.def("extract_named", [](std::string kind, nb::handle v) { return extract_named(kind, v); }, nb::arg("kind"),
          value);
    m.def("extract_strike", [](nb::handle v) { return extract_strike(v).to_string(); }, value);
    m.def("extract_market_index", [](nb::handle v) { return to_py(extract_market_index(v)); }, value);
    m.def("extract_calendar", [](nb::handle v) { return to_py(extract_calendar(v)); }, value);
    m.def("extract_requests", [](nb::handle v) {
        std::vector<std::string> out;
        for (const auto& r : extract_requests(v)) out.push_back(r.to_string());
        return out;
    });
    m.def("expect_dict", [](nb::handle v, std::string op) { return expect_dict(v, op); }, value, nb::arg("operation"));
    m.def("at_path", [](std::string text, nb::handle e) { return at_path(text, e); });
    m.def("class_repr", [](nb::handle o) { return representation::class_repr(o); });
    m.def("dataframe", [](std::vector<std::string> names, std::vector<nb::object> columns) {
        std::vector<Column> cols;
        // Pairing stops at the shorter list: three names with two columns give two columns. To
        // reach the piecewise path in `dataframe`, a test needs columns of one length and an exact
        // list of over 65536 items.
        for (std::size_t i = 0; i < names.size() && i < columns.size(); ++i) cols.emplace_back(names[i], columns[i]);
        return dataframe(cols);
    });
    // Stored only once every definition has succeeded: if one throws, `made` stays null and the
    // next call builds afresh. The heap object is not destroyed at exit, when the interpreter may
    // already be gone.
    made = new nb::module_(std::move(m));
    return *made;
}

}  // namespace marivel::python::common::conversion

#endif
