#pragma once
// How each C++ type reads and writes. One declaration per type drives both directions:
//   - a record or a tagged union declares itself with a static `describe(V& v)` template (see below);
//   - an enumeration declares `serial_members(E)` (every member, declaration order) beside `name(E)`, both
//     found by argument-dependent lookup, and reads and writes as its member names;
//   - a value written as text (dates, periods) has `to_string()` and an ADL
//     `serial_parse(const T*, std::string_view) -> Result<T>`, optionally `serial_expecting(const T*)`;
//   - anything else specialises Codec<T>.
// Records are written as objects in field order into a Tree (an ordered JSON value keeping non-finite
// numbers); json.hpp turns that into sorted or ordered JSON values and the binding layer into Python data.
#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/cancellation.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "utils/serialization/error.hpp"
#include "utils/serialization/input.hpp"
#include "utils/serialization/treerelease.hpp"

namespace marivel::utils::serialization {

template <class T>
concept Serializable = requires { sizeof(Codec<T>); };

// A JSON value copied into a tree, keeping its (sorted) member order and any non-finite number.
Tree tree_of(const nlohmann::json& v);

// Data of several unnamed items (tuples, pairs, tuple variants) is an array in JSON but a tuple in a Python
// dict, so a tree marks it: a one-member object under a key no form uses. JSON outputs and readers see an
// array; the Python writer makes a tuple. Custom codecs write such data with tuple_tree.
inline constexpr std::string_view kTupleMarker{"\0tuple", 6};
inline Tree tuple_tree(Tree items) {
    const Dismantled<Tree> items_freed(items);
    Tree t = Tree::object();
    // The member is made before the value moves into it (see set_member).
    Tree& slot = t[std::string(kTupleMarker)];
    slot = std::move(items);
    return t;
}
// The items of a marked tuple, or null.
template <class J>
const J* tuple_items(const J& t) {
    if (!t.is_object() || t.size() != 1) return nullptr;
    auto it = t.begin();
    if (it.key() != kTupleMarker || !it.value().is_array()) return nullptr;
    return &it.value();
}

// Lists and maps are as long as the caller makes them: their writers and readers look for a stop once per
// element (a thread-local read when no stoppable run is going on).
inline bool stop_due() { return cancellation::stop_requested(); }
inline WriteError write_stopped() { return WriteError{cancellation::cancelled().to_string()}; }

template <class T>
ReadStatus read_value(In& in, T& out, ReadCtx& ctx) {
    return Codec<T>::read(in, out, ctx);
}
template <class T>
WriteStatus write_value(const T& v, Tree& out) {
    return Codec<T>::write(v, out);
}

// ---- scalars -----------------------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static ReadStatus read(In& in, bool& out, ReadCtx& ctx) { return in.read_bool(out, ctx); }
    static WriteStatus write(bool v, Tree& out) {
        out = v;
        return {};
    }
};

template <class F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static ReadStatus read(In& in, F& out, ReadCtx& ctx) {
        double d = 0.0;
        MV_SERIAL_TRY(in.read_f64(d, sizeof(F) == 4 ? "f32" : "f64", ctx));
        out = static_cast<F>(d);
        return {};
    }
    static WriteStatus write(F v, Tree& out) {
        out = static_cast<double>(v);
        return {};
    }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::size_t> && !std::is_same_v<std::size_t, std::uint64_t>) return "usize";
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}
}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
    static ReadStatus read(In& in, I& out, ReadCtx& ctx) {
        if constexpr (std::is_signed_v<I>) {
            std::int64_t v = 0;
            MV_SERIAL_TRY(in.read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                      detail::int_name<I>(), ctx));
            out = static_cast<I>(v);
        } else {
            std::uint64_t v = 0;
            MV_SERIAL_TRY(in.read_u64(v, std::numeric_limits<I>::max(), detail::int_name<I>(), ctx));
            out = static_cast<I>(v);
        }
        return {};
    }
    static WriteStatus write(I v, Tree& out) {
        out = v;
        return {};
    }
    static WriteResult<std::string> key(I v) { return std::to_string(v); }
};

template <>
struct Codec<std::string> {
    static ReadStatus read(In& in, std::string& out, ReadCtx& ctx) { return in.read_string(out, "a string", ctx); }
    static WriteStatus write(const std::string& v, Tree& out) {
        out = v;
        return {};
    }
    static WriteResult<std::string> key(const std::string& v) { return v; }
};

// A free-form JSON value.
template <>
struct Codec<nlohmann::json> {
    static ReadStatus read(In& in, nlohmann::json& out, ReadCtx& ctx) { return in.read_any(out, ctx); }
    static WriteStatus write(const nlohmann::json& v, Tree& out) {
        out = tree_of(v);
        return {};
    }
};

// ---- containers --------------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
    static ReadStatus read(In& in, std::optional<T>& out, ReadCtx& ctx) {
        if (in.is_null()) {
            out.reset();
            return {};
        }
        T v{};
        MV_SERIAL_TRY(Codec<T>::read(in, v, ctx));
        out = std::move(v);
        return {};
    }
    static WriteStatus write(const std::optional<T>& v, Tree& out) {
        if (!v) {
            out = nullptr;
            return {};
        }
        return Codec<T>::write(*v, out);
    }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static ReadStatus read(In& in, std::vector<T, A>& out, ReadCtx& ctx) {
        out.clear();
        return in.read_seq("a sequence", ctx, [&](std::size_t, In& item) -> ReadStatus {
            T v{};
            MV_SERIAL_TRY(Codec<T>::read(item, v, ctx));
            out.push_back(std::move(v));
            return {};
        });
    }
    static WriteStatus write(const std::vector<T, A>& v, Tree& out) {
        out = Tree::array();
        for (const auto& x : v) {
            if (stop_due()) return write_stopped();
            Tree t;
            // An item left part made by a failure (an error, or memory running out) is freed without allocating:
            // a failed allocation is often followed by others. Once moved into `out` there is nothing left here.
            const Dismantled<Tree> t_freed(t);
            MV_SERIAL_TRY(Codec<T>::write(x, t));
            out.push_back(std::move(t));
        }
        return {};
    }
};

namespace detail {
template <class M>
ReadStatus read_map(In& in, M& out, ReadCtx& ctx) {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    out.clear();
    return in.read_map("a map", ctx, [&](In& key_in, In& value_in) -> ReadStatus {
        K k{};
        MV_SERIAL_TRY(Codec<K>::read(key_in, k, ctx));
        V v{};
        auto text = key_in.key_text();
        if (text) {
            auto step = ctx.key(*text);
            MV_SERIAL_TRY(Codec<V>::read(value_in, v, ctx));
        } else {
            auto step = ctx.unknown();
            MV_SERIAL_TRY(Codec<V>::read(value_in, v, ctx));
        }
        out.insert_or_assign(std::move(k), std::move(v));
        return {};
    });
}
template <class M>
WriteStatus write_map(const M& m, Tree& out) {
    using K = typename M::key_type;
    out = Tree::object();
    // Room first, so the members' list never copies its values as it grows.
    static_cast<Tree::object_t::Container&>(out.get_ref<Tree::object_t&>()).reserve(m.size());
    for (const auto& [k, v] : m) {
        if (stop_due()) return write_stopped();
        std::string key;
        if constexpr (requires { Codec<K>::key(k); }) {
            auto r = Codec<K>::key(k);
            if (!r) return std::move(r).error();
            key = std::move(r).value();
        } else {
            return WriteError{"key must be a string"};
        }
        Tree t;
        const Dismantled<Tree> t_freed(t);
        MV_SERIAL_TRY(Codec<typename M::mapped_type>::write(v, t));
        Tree& slot = out[key];
        slot = std::move(t);
    }
    return {};
}
}  // namespace detail

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
    static ReadStatus read(In& in, std::map<K, V, C, A>& out, ReadCtx& ctx) { return detail::read_map(in, out, ctx); }
    static WriteStatus write(const std::map<K, V, C, A>& m, Tree& out) { return detail::write_map(m, out); }
};

// Written in the map's own visiting order, which is unspecified for hash maps.
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> {
    static ReadStatus read(In& in, std::unordered_map<K, V, H, E, A>& out, ReadCtx& ctx) {
        return detail::read_map(in, out, ctx);
    }
    static WriteStatus write(const std::unordered_map<K, V, H, E, A>& m, Tree& out) {
        return detail::write_map(m, out);
    }
};

namespace detail {
// Item i of a tuple.
template <class Tup, std::size_t... I>
ReadStatus read_tuple_item(In& item, Tup& out, std::size_t i, ReadCtx& ctx, std::index_sequence<I...>) {
    ReadStatus st;
    ((i == I ? (void)(st = Codec<std::remove_cvref_t<std::tuple_element_t<I, Tup>>>::read(item, std::get<I>(out), ctx))
             : (void)0),
     ...);
    return st;
}
template <class Tup, std::size_t... I>
ReadStatus read_tuple_items(In& in, Tup& out, std::string_view expecting, std::string_view length_expecting,
                            ReadCtx& ctx, std::index_sequence<I...> seq) {
    return in.read_tuple(sizeof...(I), expecting, length_expecting, ctx,
                         [&](std::size_t i, In& item) -> ReadStatus { return read_tuple_item(item, out, i, ctx, seq); });
}
template <class Tup, std::size_t... I>
WriteStatus write_tuple_items(const Tup& v, Tree& out, std::index_sequence<I...>) {
    Tree items = Tree::array();
    const Dismantled<Tree> items_freed(items);
    WriteStatus st;
    auto one = [&](const auto& x) {
        if (!st.ok()) return;
        Tree t;
        const Dismantled<Tree> t_freed(t);
        auto s = Codec<std::remove_cvref_t<decltype(x)>>::write(x, t);
        if (!s.ok()) {
            st = std::move(s);
            return;
        }
        items.push_back(std::move(t));
    };
    (one(std::get<I>(v)), ...);
    if (st.ok()) out = tuple_tree(std::move(items));
    return st;
}
inline std::string tuple_expecting(std::size_t n) { return "a tuple of size " + std::to_string(n); }
}  // namespace detail

template <class... T>
struct Codec<std::tuple<T...>> {
    static ReadStatus read(In& in, std::tuple<T...>& out, ReadCtx& ctx) {
        auto e = detail::tuple_expecting(sizeof...(T));
        return detail::read_tuple_items(in, out, e, e, ctx, std::index_sequence_for<T...>{});
    }
    static WriteStatus write(const std::tuple<T...>& v, Tree& out) {
        return detail::write_tuple_items(v, out, std::index_sequence_for<T...>{});
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static ReadStatus read(In& in, std::pair<A, B>& out, ReadCtx& ctx) {
        auto e = detail::tuple_expecting(2);
        return detail::read_tuple_items(in, out, e, e, ctx, std::index_sequence<0, 1>{});
    }
    static WriteStatus write(const std::pair<A, B>& v, Tree& out) {
        return detail::write_tuple_items(v, out, std::index_sequence<0, 1>{});
    }
};

// Owned and shared boxes (recursive unions) read and write their content; they are never null.
template <class T>
struct Codec<std::unique_ptr<T>> {
    static ReadStatus read(In& in, std::unique_ptr<T>& out, ReadCtx& ctx) {
        auto v = std::make_unique<T>();
        MV_SERIAL_TRY(Codec<T>::read(in, *v, ctx));
        out = std::move(v);
        return {};
    }
    static WriteStatus write(const std::unique_ptr<T>& v, Tree& out) {
        if (!v) return WriteError{"cannot write an empty box"};
        return Codec<T>::write(*v, out);
    }
};
template <class T>
struct Codec<std::shared_ptr<T>> {
    using U = std::remove_const_t<T>;
    static ReadStatus read(In& in, std::shared_ptr<T>& out, ReadCtx& ctx) {
        auto v = std::make_shared<U>();
        MV_SERIAL_TRY(Codec<U>::read(in, *v, ctx));
        out = std::move(v);
        return {};
    }
    static WriteStatus write(const std::shared_ptr<T>& v, Tree& out) {
        if (!v) return WriteError{"cannot write an empty box"};
        return Codec<U>::write(*v, out);
    }
};

// ---- enumerations by name ----------------------------------------------------------------------------

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { serial_members(e) };
    { name(e) } -> std::convertible_to<std::string_view>;
};

namespace detail {
template <class E>
const std::vector<std::string_view>& enum_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (E e : serial_members(E{})) out.emplace_back(name(e));
        return out;
    }();
    return names;
}
}  // namespace detail

template <NamedEnum E>
struct Codec<E> {
    static ReadStatus read(In& in, E& out, ReadCtx& ctx) {
        return in.read_enum(ctx, [&](std::string_view variant, In* content) -> ReadStatus {
            for (E e : serial_members(E{})) {
                if (name(e) == variant) {
                    if (content) {
                        auto step = ctx.variant(variant);
                        MV_SERIAL_TRY(content->read_unit_content(ctx));
                    }
                    out = e;
                    return {};
                }
            }
            return ctx.fail(unknown_variant(variant, detail::enum_names<E>()));
        });
    }
    static WriteStatus write(E v, Tree& out) {
        out = std::string(name(v));
        return {};
    }
    static WriteResult<std::string> key(E v) { return std::string(name(v)); }
};

// ---- values written as text ---------------------------------------------------------------------------

template <class T>
concept TextLeaf = requires(const T& t, std::string_view s) {
    { t.to_string() } -> std::convertible_to<std::string>;
    { serial_parse(static_cast<const T*>(nullptr), s) } -> std::same_as<Result<T>>;
};

template <TextLeaf T>
    requires(!std::is_enum_v<T>)
struct Codec<T> {
    static std::string_view expecting() {
        if constexpr (requires { serial_expecting(static_cast<const T*>(nullptr)); })
            return serial_expecting(static_cast<const T*>(nullptr));
        else
            return "a string";
    }
    static ReadStatus read(In& in, T& out, ReadCtx& ctx) {
        std::string text;
        MV_SERIAL_TRY(in.read_string(text, expecting(), ctx));
        auto r = serial_parse(static_cast<const T*>(nullptr), std::string_view(text));
        if (!r) return ctx.stamp(std::move(r).error().to_dict_read_error());
        out = std::move(r).value();
        return {};
    }
    static WriteStatus write(const T& v, Tree& out) {
        out = v.to_string();
        return {};
    }
    static WriteResult<std::string> key(const T& v) { return v.to_string(); }
};

// ---- records and tagged unions -------------------------------------------------------------------------
//
//   struct Pillar {
//       std::string label;
//       double rate = 0.0;
//       std::optional<Date> fixing;          // optional: absent or null reads as none
//       int weight = 1;
//       template <class V> static void describe(V& v) {
//           v.record("Pillar");               // "struct Pillar" in shape errors
//           v.deny_unknown_fields();          // only where a form refuses keys it does not define
//           v.field("label", &Pillar::label); // required
//           v.field("rate", &Pillar::rate);
//           v.field("fixing", &Pillar::fixing, {.skip_if_none = true});
//           v.field("weight", &Pillar::weight, {.defaulted = true});  // absent keeps the initialiser
//       }
//   };
//
//   struct Strike {
//       std::variant<double, std::monostate, double> value;   // alternatives in variant order
//       template <class V> static void describe(V& v) {
//           v.tagged("Strike", &Strike::value, {"Absolute", "Atm", "Relative"});
//       }
//   };
// A union alternative is a unit variant when it is std::monostate or an empty type without describe, a
// struct variant when it is a record (unless it declares `static constexpr bool serial_newtype = true`),
// a tuple variant when it is a std::tuple, and a newtype variant holding the alternative otherwise.
// Unit variants are written as their name, the others as a one-key object {name: data}.

struct FieldOptions {
    // May be absent: keeps the value the record was initialised with. An optional member may be absent
    // from a mapping without it, but in the positional (array) form only defaulted fields may be left off.
    bool defaulted = false;
    bool skip_if_none = false;  // an empty optional is left out when written
    std::array<std::string_view, 2> aliases{};  // other keys read as this field (a second one is a duplicate)
};

enum class VariantKind : std::uint8_t { Unit, Newtype, Tuple, Struct };

namespace detail {
template <class T>
struct is_tuple : std::false_type {};
template <class... A>
struct is_tuple<std::tuple<A...>> : std::true_type {};

template <class A>
constexpr VariantKind variant_kind() {
    if constexpr (std::is_same_v<A, std::monostate>) return VariantKind::Unit;
    else if constexpr (HasDescribe<A>) {
        if constexpr (requires { A::serial_newtype; }) return A::serial_newtype ? VariantKind::Newtype : VariantKind::Struct;
        else return VariantKind::Struct;
    } else if constexpr (is_tuple<A>::value) return VariantKind::Tuple;
    else if constexpr (std::is_empty_v<A> && !Serializable<A>) return VariantKind::Unit;
    else return VariantKind::Newtype;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
struct Descriptor {
    struct Field {
        std::string_view name;
        std::array<std::string_view, 2> aliases{};
        bool required = true;              // by key
        bool required_by_position = true;  // in the positional (array) form
        bool skip_if_none = false;
        std::function<ReadStatus(In&, T&, ReadCtx&)> read;
        std::function<WriteStatus(const T&, Tree&)> write;
        std::function<bool(const T&)> is_none;  // set for optional members
    };
    struct Alternative {
        std::string_view name;
        VariantKind kind = VariantKind::Unit;
        std::function<ReadStatus(In*, T&, ReadCtx&)> read;  // content null when given as a bare name
        std::function<WriteStatus(const T&, Tree&)> write;
    };

    // Record
    void record(std::string_view name) { name_ = name; }
    void deny_unknown_fields() { deny_unknown_ = true; }
    // Refused keys are reported at the key's own path rather than at the record's.
    void report_unknown_field_at_key() { unknown_at_key_ = true; }
    template <class M>
    void field(std::string_view key, M T::*member, FieldOptions opts = {}) {
        Field f;
        f.name = key;
        f.aliases = opts.aliases;
        f.required = !opts.defaulted && !detail::is_optional<M>::value;
        // By position only a defaulted field may be left off: an optional one is still expected there.
        f.required_by_position = !opts.defaulted;
        f.skip_if_none = opts.skip_if_none;
        f.read = [member](In& in, T& obj, ReadCtx& ctx) { return Codec<M>::read(in, obj.*member, ctx); };
        f.write = [member](const T& obj, Tree& out) { return Codec<M>::write(obj.*member, out); };
        if constexpr (detail::is_optional<M>::value) f.is_none = [member](const T& obj) { return !(obj.*member); };
        fields_.push_back(std::move(f));
        names_.push_back(key);
        // Unknown-key messages list every accepted key: each field's names in byte order, fields in order.
        std::vector<std::string_view> keys{key};
        for (std::string_view a : opts.aliases)
            if (!a.empty()) keys.push_back(a);
        std::sort(keys.begin(), keys.end());
        accepted_keys_.insert(accepted_keys_.end(), keys.begin(), keys.end());
    }

    // Tagged union stored in a std::variant member; one name per alternative, in order.
    template <class... A, std::size_t N>
    void tagged(std::string_view name, std::variant<A...> T::*storage, const char* const (&names)[N]) {
        static_assert(N == sizeof...(A), "one variant name per alternative");
        is_union_ = true;
        name_ = name;
        add_alternatives<std::variant<A...>>(storage, names, std::index_sequence_for<A...>{});
        index_of_ = [storage](const T& obj) { return (obj.*storage).index(); };
    }

    bool is_union() const { return is_union_; }
    std::string_view name() const { return name_; }
    bool denies_unknown() const { return deny_unknown_; }
    bool unknown_at_key() const { return unknown_at_key_; }
    const std::vector<Field>& fields() const { return fields_; }
    const std::vector<std::string_view>& names() const { return names_; }
    const std::vector<std::string_view>& accepted_keys() const { return accepted_keys_; }
    const std::vector<Alternative>& alternatives() const { return alternatives_; }
    std::size_t index_of(const T& v) const { return index_of_(v); }

    static const Descriptor& get() {
        static const Descriptor d = [] {
            Descriptor x;
            T::describe(x);
            return x;
        }();
        return d;
    }

private:
    template <class Var, std::size_t... I>
    void add_alternatives(Var T::*storage, const char* const* names, std::index_sequence<I...>) {
        (add_alternative<Var, I>(storage, names[I]), ...);
    }
    template <class Var, std::size_t I>
    void add_alternative(Var T::*storage, std::string_view vname);

    std::string_view name_;
    bool deny_unknown_ = false;
    bool unknown_at_key_ = false;
    bool is_union_ = false;
    std::vector<Field> fields_;
    std::vector<std::string_view> names_;  // field or variant names in order
    std::vector<std::string_view> accepted_keys_;  // field names with their aliases
    std::vector<Alternative> alternatives_;
    std::function<std::size_t(const T&)> index_of_;
};

namespace detail {

// The shared record logic behind every road.
template <class T>
class RecordReader final : public RecordVisit {
public:
    RecordReader(const Descriptor<T>& d, T& obj, std::string expecting, std::string length_prefix)
        : d_(d), obj_(obj), expecting_(std::move(expecting)), length_prefix_(std::move(length_prefix)),
          seen_(d.fields().size(), false) {}

    std::string_view expecting() const override { return expecting_; }
    std::string length_expecting() const override {
        return length_prefix_ + " with " + std::to_string(d_.fields().size()) + " elements";
    }
    std::size_t field_count() const override { return d_.fields().size(); }
    std::string field_names() const override {
        std::string out;
        for (const auto& f : d_.fields()) {
            if (!out.empty()) out += ", ";
            out += "`" + std::string(f.name) + "`";
        }
        return out;
    }

    ReadStatus key(std::string_view key, In& value, ReadCtx& ctx) override {
        const auto& fs = d_.fields();
        for (std::size_t i = 0; i < fs.size(); ++i) {
            const auto& f = fs[i];
            bool match = f.name == key || (!f.aliases[0].empty() && f.aliases[0] == key) ||
                         (!f.aliases[1].empty() && f.aliases[1] == key);
            if (!match) continue;
            if (seen_[i]) return ctx.fail(duplicate_field(f.name));
            seen_[i] = true;
            auto step = ctx.key(key);
            return f.read(value, obj_, ctx);
        }
        if (d_.denies_unknown()) {
            if (d_.unknown_at_key()) {
                auto step = ctx.key(key);
                return ctx.fail(unknown_field(key, d_.accepted_keys()));
            }
            return ctx.fail(unknown_field(key, d_.accepted_keys()));
        }
        return {};
    }
    ReadStatus end_keys(ReadCtx& ctx) override {
        const auto& fs = d_.fields();
        for (std::size_t i = 0; i < fs.size(); ++i)
            if (fs[i].required && !seen_[i]) return ctx.fail(missing_field(fs[i].name));
        return {};
    }
    ReadStatus element(std::size_t i, In& value, ReadCtx& ctx) override { return d_.fields()[i].read(value, obj_, ctx); }
    ReadStatus end_elements(std::size_t count, ReadCtx& ctx) override {
        const auto& fs = d_.fields();
        for (std::size_t i = count; i < fs.size(); ++i)
            if (fs[i].required_by_position) return ctx.fail(invalid_length(i, length_expecting()));
        return {};
    }

private:
    const Descriptor<T>& d_;
    T& obj_;
    std::string expecting_;
    std::string length_prefix_;
    std::vector<bool> seen_;
};

template <class T>
WriteStatus write_record(const Descriptor<T>& d, const T& v, Tree& out) {
    out = Tree::object();
    // Room for every field first: the members' list copies what it holds when it grows (its entries' keys are
    // const), and a field may hold millions of values. Field names are unique, so each is appended.
    auto& members = static_cast<Tree::object_t::Container&>(out.get_ref<Tree::object_t&>());
    members.reserve(d.fields().size());
    for (const auto& f : d.fields()) {
        if (f.skip_if_none && f.is_none && f.is_none(v)) continue;
        Tree t;
        const Dismantled<Tree> t_freed(t);
        MV_SERIAL_TRY(f.write(v, t));
        members.emplace_back(std::string(f.name), std::move(t));
    }
    return {};
}

}  // namespace detail

template <class T>
template <class Var, std::size_t I>
void Descriptor<T>::add_alternative(Var T::*storage, std::string_view vname) {
    using A = std::variant_alternative_t<I, Var>;
    constexpr VariantKind kind = detail::variant_kind<A>();
    Alternative alt;
    alt.name = vname;
    alt.kind = kind;
    std::string union_name(name_);
    alt.read = [storage, vname, union_name](In* content, T& obj, ReadCtx& ctx) -> ReadStatus {
        constexpr std::string_view kind_word = kind == VariantKind::Unit      ? "unit"
                                               : kind == VariantKind::Newtype ? "newtype variant"
                                               : kind == VariantKind::Tuple   ? "tuple variant"
                                                                              : "struct variant";
        if constexpr (kind == VariantKind::Unit) {
            if (content) {
                auto step = ctx.variant(vname);
                MV_SERIAL_TRY(content->read_unit_content(ctx));
            }
            (obj.*storage).template emplace<I>();
            return {};
        } else {
            if (!content) return ctx.fail(invalid_type("unit variant", kind_word));
            auto step = ctx.variant(vname);
            A value{};
            if constexpr (kind == VariantKind::Newtype) {
                MV_SERIAL_TRY(Codec<A>::read(*content, value, ctx));
            } else if constexpr (kind == VariantKind::Tuple) {
                const std::string full = "tuple variant " + union_name + "::" + std::string(vname);
                const std::string len = full + " with " + std::to_string(std::tuple_size_v<A>) + " elements";
                MV_SERIAL_TRY(content->read_tuple_variant(
                    std::tuple_size_v<A>, full, len, ctx, [&](std::size_t i, In& item) -> ReadStatus {
                        return detail::read_tuple_item(item, value, i, ctx,
                                                       std::make_index_sequence<std::tuple_size_v<A>>{});
                    }));
            } else {
                // Through Codec<A>, so that a codec declared extern is not compiled again here.
                MV_SERIAL_TRY(Codec<A>::read_struct_variant(*content, value, ctx, std::string(kind_word),
                                                            "struct variant " + union_name + "::" + std::string(vname)));
            }
            (obj.*storage).template emplace<I>(std::move(value));
            return {};
        }
    };
    alt.write = [storage, vname](const T& obj, Tree& out) -> WriteStatus {
        const A& a = std::get<I>(obj.*storage);
        if constexpr (kind == VariantKind::Unit) {
            (void)a;
            out = std::string(vname);
            return {};
        } else {
            Tree t;
            const Dismantled<Tree> t_freed(t);
            if constexpr (kind == VariantKind::Newtype) {
                MV_SERIAL_TRY(Codec<A>::write(a, t));
            } else if constexpr (kind == VariantKind::Tuple) {
                MV_SERIAL_TRY(detail::write_tuple_items(a, t, std::make_index_sequence<std::tuple_size_v<A>>{}));
            } else {
                MV_SERIAL_TRY(Codec<A>::write_struct_variant(a, t));
            }
            out = Tree::object();
            Tree& slot = out[std::string(vname)];
            slot = std::move(t);
            return {};
        }
    };
    alternatives_.push_back(std::move(alt));
    names_.push_back(vname);
}

template <class T>
    requires detail::HasDescribe<T>
ReadStatus Codec<T>::read(In& in, T& out, ReadCtx& ctx) {
    const auto& d = Descriptor<T>::get();
    if (!d.is_union()) {
        std::string n(d.name());
        detail::RecordReader<T> rr(d, out, "struct " + n, "struct " + n);
        return in.read_record(rr, ctx);
    }
    return in.read_enum(ctx, [&](std::string_view variant, In* content) -> ReadStatus {
        for (const auto& alt : d.alternatives())
            if (alt.name == variant) return alt.read(content, out, ctx);
        return ctx.fail(unknown_variant(variant, d.names()));
    });
}

template <class T>
    requires detail::HasDescribe<T>
WriteStatus Codec<T>::write(const T& v, Tree& out) {
    const auto& d = Descriptor<T>::get();
    if (!d.is_union()) return detail::write_record(d, v, out);
    return d.alternatives()[d.index_of(v)].write(v, out);
}

template <class T>
    requires detail::HasDescribe<T>
ReadStatus Codec<T>::read_struct_variant(In& content, T& out, ReadCtx& ctx, std::string expecting,
                                         std::string length_prefix) {
    detail::RecordReader<T> rr(Descriptor<T>::get(), out, std::move(expecting), std::move(length_prefix));
    return content.read_struct_variant(rr, ctx);
}

template <class T>
    requires detail::HasDescribe<T>
WriteStatus Codec<T>::write_struct_variant(const T& v, Tree& out) {
    return detail::write_record(Descriptor<T>::get(), v, out);
}

}  // namespace marivel::utils::serialization
