/*
 * Supplies the value types that the serialization tests read and write. Each record or union names
 * its members once in a templated `describe`, and whichever visitor is passed in, reader or
 * writer, works from that one list. The enumeration and the text leaf are described by free
 * functions instead, which are found through the namespace of their argument. The order and
 * options given in `describe` decide the positional form, the error texts and which keys may be
 * absent, so changing them changes what the tests expect.
 */
#pragma once
// Small records, unions, an enumeration and a text leaf, declared the way engine types declare themselves.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "utils/errors.hpp"
#include "utils/serialization/serialization.hpp"

namespace fixture {

using marivel::MVError;
using marivel::Result;

enum class Colour { Red, Green, DarkBlue };
// The argument only selects the overload. The order here is the order in which error messages list
// the names.
inline constexpr std::array<Colour, 3> serial_members(Colour) { return {Colour::Red, Colour::Green, Colour::DarkBlue}; }
// These texts are the written form and must match in case when read.
inline std::string_view name(Colour c) {
    switch (c) {
        case Colour::Red: return "Red";
        case Colour::Green: return "Green";
        case Colour::DarkBlue: return "DarkBlue";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// A value written as text, such as a tenor: "3M".
struct Tenor {
    int months = 0;
    // Months are not turned into years: 12 gives "12M".
    std::string to_string() const { return std::to_string(months) + "M"; }
    friend bool operator==(const Tenor&, const Tenor&) = default;
};
// The pointer is a type tag and is not read. At least one digit and a final M are needed: "12M"
// gives 1, then 1 * 10 + 2 = 12, while "3X" fails for its unit and "-3M" for its number.
inline Result<Tenor> serial_parse(const Tenor*, std::string_view s) {
    if (s.size() < 2 || s.back() != 'M') return MVError::period_operation("Missing period unit");
    int m = 0;
    for (char c : s.substr(0, s.size() - 1)) {
        if (c < '0' || c > '9') return MVError::period_operation("Invalid number");
        m = m * 10 + (c - '0');
    }
    return Tenor{m};
}
// Completes the "invalid type" message when the value is not text.
inline std::string_view serial_expecting(const Tenor*) { return "a string in the format like 1Y or 1Y6M"; }

// Read from an object or from an array in the order of `describe`.
struct Leg {
    std::string name;
    double rate = 0.0;
    std::optional<Tenor> tenor;
    std::uint32_t count = 1;
    Colour colour = Colour::Red;
    template <class V>
    static void describe(V& v) {
        v.record("Leg");
        v.field("name", &Leg::name, {.aliases = {"identifier"}});
        v.field("rate", &Leg::rate);
        // Optional but not defaulted: an absent key reads as empty, yet an array must hold null in
        // this place.
        v.field("tenor", &Leg::tenor);
        // A defaulted field keeps its initializer when absent, but an explicit null is an error.
        v.field("count", &Leg::count, {.defaulted = true});
        v.field("colour", &Leg::colour, {.defaulted = true});
    }
    friend bool operator==(const Leg&, const Leg&) = default;
};

// Refuses unknown keys and leaves out an empty `c` on writing.
struct Strict {
    std::string a;
    int b = 0;
    std::optional<double> c;
    template <class V>
    static void describe(V& v) {
        v.record("Strict");
        v.deny_unknown_fields();
        v.field("a", &Strict::a);
        v.field("b", &Strict::b);
        v.field("c", &Strict::c, {.skip_if_none = true});
    }
    friend bool operator==(const Strict&, const Strict&) = default;
};

// Refuses unknown keys and takes other spellings of two of them.
struct Event {
    std::string date, code;
    template <class V>
    static void describe(V& v) {
        v.record("Event");
        v.deny_unknown_fields();
        v.field("date", &Event::date, {.aliases = {"event_date"}});
        v.field("code", &Event::code, {.aliases = {"script"}});
    }
};
struct Script {
    // The value a script without a name ends up with.
    std::string name = "script";
    std::vector<Event> events;
    template <class V>
    static void describe(V& v) {
        v.record("Script");
        v.deny_unknown_fields();
        v.field("name", &Script::name, {.defaulted = true, .aliases = {"identifier"}});
        v.field("events", &Script::events);
    }
};

// Declared name, curve, base: written sorted by the JSON value, in this order by the ordered form.
struct Config {
    std::string name, curve, base;
    template <class V>
    static void describe(V& v) {
        v.record("Config");
        v.field("name", &Config::name);
        v.field("curve", &Config::curve);
        v.field("base", &Config::base);
    }
};

// Two alternatives are double, so the index, not the type, tells Absolute from Relative. Values
// must be built with `std::in_place_index`.
struct Strike {
    std::variant<double, std::monostate, double> value;
    template <class V>
    static void describe(V& v) {
        // Names are paired with the alternatives by position.
        v.tagged("Strike", &Strike::value, {"Absolute", "Atm", "Relative"});
    }
    friend bool operator==(const Strike&, const Strike&) = default;
};

struct Balloon {
    double residual_fraction = 0.0;
    template <class V>
    static void describe(V& v) {
        v.record("Balloon");
        v.field("residual_fraction", &Balloon::residual_fraction);
    }
    friend bool operator==(const Balloon&, const Balloon&) = default;
};

// One variant for each form of data: none, a record and a tuple.
struct Shape {
    std::variant<std::monostate, Balloon, std::tuple<std::string, std::string>> value;
    template <class V>
    static void describe(V& v) {
        v.tagged("Shape", &Shape::value, {"Bullet", "Balloon", "Pair"});
    }
    friend bool operator==(const Shape&, const Shape&) = default;
};

// Combines lists, maps, unions and a pair; `legs` is the only key that must be present.
struct Book {
    std::vector<Leg> legs;
    std::map<Colour, double> weights;
    std::map<std::string, Strike> strikes;
    std::vector<Shape> shapes;
    std::optional<std::pair<int, double>> pair;
    double level = 0.0;
    template <class V>
    static void describe(V& v) {
        v.record("Book");
        v.field("legs", &Book::legs);
        v.field("weights", &Book::weights, {.defaulted = true});
        v.field("strikes", &Book::strikes, {.defaulted = true});
        v.field("shapes", &Book::shapes, {.defaulted = true});
        v.field("pair", &Book::pair);
        v.field("level", &Book::level, {.defaulted = true});
    }
    friend bool operator==(const Book&, const Book&) = default;
};

}  // namespace fixture
