/*
 * Reads JSON values through the In interface and copies whole trees between sorted and
 * insertion-ordered JSON. Each container reader checks the shape, wraps a child in a JsonIn of its
 * own and hands it to a callback or visitor, which may read deeper the same way; the first failed
 * status ends the walk. List readers push the index step themselves, while mapping and record
 * entries arrive without a key step. A failure copies the path at the moment it is made, so a step
 * must still be alive then. The tree copies all go through convert, which can stop early.
 */
#include "utils/serialization/json.hpp"

#include <cmath>
#include <type_traits>

#include "utils/format.hpp"

namespace marivel::utils::serialization {

namespace {

// Words the value actually found, for the first half of an invalid_type or invalid_value text.
// Scalars show their content, as in integer `7`, while containers give only their shape.
template <class J>
std::string describe_any(const J& v) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
        case T::null: return "unit value";
        case T::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_integer: return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
        case T::number_unsigned: return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
        case T::number_float: {
            double d = v.template get<double>();
            std::string s = fmt::display(d);
            // Keeps a whole float distinct from an integer: a display text of 3 becomes 3.0.
            // Infinities and NaN are left without the suffix.
            if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        case T::string: return "string " + serialization::quoted(v.template get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: return "unit value";
    }
    return "unit value";
}

// Keep false: a non-finite number becomes null (JSON values bound for text); true: it stays the number it is.
template <class From, class To, bool Keep = false>
To convert(const From& t) {
    using T = nlohmann::detail::value_t;
    // Where tuple_items yields an inner value, that value is converted in place of t, so the
    // wrapper does not reach the result.
    if (const From* items = tuple_items(t)) return convert<From, To, Keep>(*items);
    switch (t.type()) {
        case T::number_float: {
            double d = t.template get<double>();
            // The condition groups as (Keep || finite): with Keep false, 1.5 stays 1.5 and NaN
            // becomes null; with Keep true both stay numbers.
            return Keep || std::isfinite(d) ? To(d) : To(nullptr);
        }
        case T::array: {
            To out = To::array();
            // Declared outside the try so that the handler can still reach a child that was made
            // but not yet moved into out.
            To item;
            try {
                for (const auto& x : t) {
                    // A stopped run's value is never used: it is left part made.
                    if (stop_due()) break;
                    item = convert<From, To, Keep>(x);
                    out.push_back(std::move(item));
                }
            } catch (...) {
                // Out of memory: what was made is freed without taking more.
                dismantle(item);
                dismantle(out);
                throw;
            }
            return out;
        }
        case T::object: {
            To out = To::object();
            To item;
            try {
                if constexpr (std::is_same_v<To, nlohmann::ordered_json>) {
                    // The source's keys are unique already: append rather than search the ordered object per key.
                    auto& members =
                        static_cast<typename To::object_t::Container&>(out.template get_ref<typename To::object_t&>());
                    // Room for all members at once: the pairs have const keys, so every regrowth
                    // of the vector would copy each key text again.
                    members.reserve(t.size());
                    for (auto it = t.begin(); it != t.end() && !stop_due(); ++it) {
                        item = convert<From, To, Keep>(it.value());
                        // The pair copies its key before it takes the item, so if that copy
                        // throws, item is still whole for the handler to dismantle.
                        members.emplace_back(it.key(), std::move(item));
                    }
                } else {
                    for (auto it = t.begin(); it != t.end() && !stop_due(); ++it) {
                        item = convert<From, To, Keep>(it.value());
                        // The member first: assigning to out[key] would move the value into the assignment's
                        // argument before the member is made, and a failure making it would free the value there.
                        To& slot = out[it.key()];
                        slot = std::move(item);
                    }
                }
            } catch (...) {
                dismantle(item);
                dismantle(out);
                throw;
            }
            return out;
        }
        case T::null: return To(nullptr);
        case T::boolean: return To(t.template get<bool>());
        case T::number_integer: return To(t.template get<std::int64_t>());
        case T::number_unsigned: return To(t.template get<std::uint64_t>());
        case T::string: return To(t.template get_ref<const std::string&>());
        // Binary and discarded values end here and become null.
        default: return To(nullptr);
    }
}

}  // namespace

std::string describe_unexpected(const nlohmann::json& v) { return describe_any(v); }
std::string describe_unexpected(const nlohmann::ordered_json& v) { return describe_any(v); }

// Puts s in double quotes with control characters escaped, for use in error texts. Bytes from 0x80
// up are copied unchanged, so UTF-8 text stays readable.
std::string quoted(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        // Unsigned, because where char is signed a UTF-8 byte would be negative and pass the c <
        // 0x20 test below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xf];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Keeps non-finite numbers as numbers, as to_sorted_kept does; to_sorted and to_ordered turn them
// into null.
Tree tree_of(const nlohmann::json& v) { return convert<nlohmann::json, Tree, true>(v); }
nlohmann::json to_sorted(const Tree& t) { return convert<Tree, nlohmann::json>(t); }
nlohmann::json to_sorted_kept(const Tree& t) { return convert<Tree, nlohmann::json, true>(t); }
nlohmann::ordered_json to_ordered(const Tree& t) { return convert<Tree, nlohmann::ordered_json>(t); }

template <class J>
ReadStatus JsonIn<J>::read_bool(bool& out, ReadCtx& ctx) {
    if (!v_->is_boolean()) return ctx.fail(invalid_type(describe_any(*v_), "a boolean"));
    out = v_->template get<bool>();
    return {};
}

template <class J>
ReadStatus JsonIn<J>::read_f64(double& out, std::string_view expecting, ReadCtx& ctx) {
    // Integers are accepted too, so 3 reads as 3.0; one too large for a double's 53-bit precision
    // is rounded.
    if (!v_->is_number()) return ctx.fail(invalid_type(describe_any(*v_), expecting));
    out = v_->template get<double>();
    return {};
}

template <class J>
ReadStatus JsonIn<J>::read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view expecting,
                               ReadCtx& ctx) {
    // Must come before the is_number_integer test, which is also true for unsigned values: read as
    // signed, 18446744073709551615 would turn into -1 and could pass the range check.
    if (v_->is_number_unsigned()) {
        auto u = v_->template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi)) return ctx.fail(invalid_value(describe_any(*v_), expecting));
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (v_->is_number_integer()) {
        auto i = v_->template get<std::int64_t>();
        if (i < lo || i > hi) return ctx.fail(invalid_value(describe_any(*v_), expecting));
        out = i;
        return {};
    }
    return ctx.fail(invalid_type(describe_any(*v_), expecting));
}

template <class J>
ReadStatus JsonIn<J>::read_u64(std::uint64_t& out, std::uint64_t hi, std::string_view expecting, ReadCtx& ctx) {
    if (v_->is_number_unsigned()) {
        auto u = v_->template get<std::uint64_t>();
        if (u > hi) return ctx.fail(invalid_value(describe_any(*v_), expecting));
        out = u;
        return {};
    }
    if (v_->is_number_integer()) {
        auto i = v_->template get<std::int64_t>();
        // The sign is tested before the cast, since -1 cast to unsigned would be the largest value
        // and pass when hi is the maximum.
        if (i < 0 || static_cast<std::uint64_t>(i) > hi) return ctx.fail(invalid_value(describe_any(*v_), expecting));
        out = static_cast<std::uint64_t>(i);
        return {};
    }
    return ctx.fail(invalid_type(describe_any(*v_), expecting));
}

template <class J>
ReadStatus JsonIn<J>::read_string(std::string& out, std::string_view expecting, ReadCtx& ctx) {
    if (!v_->is_string()) return ctx.fail(invalid_type(describe_any(*v_), expecting));
    out = v_->template get<std::string>();
    return {};
}

template <class J>
ReadStatus JsonIn<J>::read_any(nlohmann::json& out, ReadCtx&) {
    // A sorted value is copied as it stands; an ordered one is rebuilt with sorted keys, and its
    // non-finite numbers become null.
    if constexpr (std::is_same_v<J, nlohmann::json>)
        out = *v_;
    else
        out = convert<J, nlohmann::json>(*v_);
    return {};
}

template <class J>
ReadStatus JsonIn<J>::read_seq(std::string_view expecting, ReadCtx& ctx, ItemFn item) {
    // Depth is the length of the path, and each nested item adds a step to it, so a list met when
    // 512 steps are already taken is refused.
    if (ctx.too_deep()) return ctx.fail("recursion limit exceeded");
    if (!v_->is_array()) return ctx.fail(invalid_type(describe_any(*v_), expecting));
    std::size_t i = 0;
    for (const auto& x : *v_) {
        // Checked before the index step is pushed, so a cancelled read reports the path of the
        // list and not of an item.
        if (stop_due()) return ctx.fail(cancellation::cancelled().to_string());
        // Lives to the end of the loop body, so failures inside the callback carry [i]; leaving
        // the body, by return too, pops it.
        auto step = ctx.index(i);
        JsonIn child(x);
        MV_SERIAL_TRY(item(i, child));
        ++i;
    }
    return {};
}

template <class J>
ReadStatus JsonIn<J>::read_tuple(std::size_t n, std::string_view expecting, std::string_view length_expecting,
                                 ReadCtx& ctx, ItemFn item) {
    if (!v_->is_array()) return ctx.fail(invalid_type(describe_any(*v_), expecting));
    const std::size_t len = v_->size();
    // Items are read before the length is judged, so a bad item is reported ahead of a wrong
    // length. For n = 2, a list of one reads item 0 and then fails with length 1; a list of three
    // reads two items and then fails with length 3. The caller's target may thus be partly filled
    // on failure.
    for (std::size_t i = 0; i < n && i < len; ++i) {
        auto step = ctx.index(i);
        JsonIn child((*v_)[i]);
        MV_SERIAL_TRY(item(i, child));
    }
    if (len < n) return ctx.fail(invalid_length(len, length_expecting));
    if (len > n) return ctx.fail(invalid_length(len, "fewer elements in array"));
    return {};
}

template <class J>
ReadStatus JsonIn<J>::read_map(std::string_view expecting, ReadCtx& ctx, EntryFn entry) {
    if (ctx.too_deep()) return ctx.fail("recursion limit exceeded");
    if (!v_->is_object()) return ctx.fail(invalid_type(describe_any(*v_), expecting));
    for (auto it = v_->begin(); it != v_->end(); ++it) {
        if (stop_due()) return ctx.fail(cancellation::cancelled().to_string());
        // The key is wrapped as a JSON string so that the callback reads it through the same
        // interface as a value. It lives only for this entry, so the callback must not hold on to
        // key_in.
        J key(it.key());
        JsonIn key_in(key);
        JsonIn value_in(it.value());
        MV_SERIAL_TRY(entry(key_in, value_in));
    }
    return {};
}

template <class J>
ReadStatus JsonIn<J>::read_record(RecordVisit& visit, ReadCtx& ctx) {
    // Takes an object by key or an array by position. Both ways finish with the visitor's end
    // call, which runs only if every entry before it succeeded.
    if (ctx.too_deep()) return ctx.fail("recursion limit exceeded");
    if (v_->is_object()) {
        for (auto it = v_->begin(); it != v_->end(); ++it) {
            JsonIn value_in(it.value());
            MV_SERIAL_TRY(visit.key(it.key(), value_in, ctx));
        }
        return visit.end_keys(ctx);
    }
    if (v_->is_array()) {
        const std::size_t len = v_->size();
        const std::size_t n = visit.field_count();
        // Never asks the visitor for an element past its last field. With 3 fields, a list of 5
        // gives m = 3 and is refused for its length after end_elements; a list of 2 gives m = 2
        // and end_elements judges what is lacking.
        const std::size_t m = len < n ? len : n;
        for (std::size_t i = 0; i < m; ++i) {
            auto step = ctx.index(i);
            JsonIn child((*v_)[i]);
            MV_SERIAL_TRY(visit.element(i, child, ctx));
        }
        MV_SERIAL_TRY(visit.end_elements(m, ctx));
        if (len > n) return ctx.fail(invalid_length(len, "fewer elements in array"));
        return {};
    }
    return ctx.fail(invalid_type(describe_any(*v_), visit.expecting()));
}

template <class J>
ReadStatus JsonIn<J>::read_struct_variant(RecordVisit& visit, ReadCtx& ctx) {
    // Arrays are turned away here, so read_record only ever takes its by-key branch for a struct
    // variant.
    if (!v_->is_object()) return ctx.fail(invalid_type(describe_any(*v_), visit.expecting()));
    return read_record(visit, ctx);
}

template <class J>
ReadStatus JsonIn<J>::read_tuple_variant(std::size_t n, std::string_view name, std::string_view length_expecting,
                                         ReadCtx& ctx, ItemFn item) {
    // An empty list counts as a variant given without data and is named by its full name;
    // read_tuple would report length 0 instead.
    if (v_->is_array() && v_->empty()) return ctx.fail(invalid_type("unit value", name));
    return read_tuple(n, "tuple variant", length_expecting, ctx, item);
}

template <class J>
ReadStatus JsonIn<J>::read_enum(ReadCtx& ctx, EnumFn fn) {
    if (ctx.too_deep()) return ctx.fail("recursion limit exceeded");
    // A bare string such as "A" calls fn with null content, while {"A": 1} below passes a reader
    // over the 1. The name is a view into the tree and content is a local, so fn must use them
    // during the call or copy them.
    if (v_->is_string()) return fn(v_->template get_ref<const std::string&>(), nullptr);
    if (v_->is_object()) {
        // Both {} and a map of two keys are refused, since begin() below needs an entry and one
        // key must name the variant.
        if (v_->size() != 1) return ctx.fail(invalid_value("map", "map with a single key"));
        auto it = v_->begin();
        JsonIn content(it.value());
        return fn(it.key(), &content);
    }
    return ctx.fail(invalid_type(describe_any(*v_), "string or map"));
}

template <class J>
ReadStatus JsonIn<J>::read_unit_content(ReadCtx& ctx) {
    // Null is the sole content accepted, so {"A": null} can stand for the bare name.
    if (!v_->is_null()) return ctx.fail(invalid_type(describe_any(*v_), "unit"));
    return {};
}

// The members are defined in this source, so other sources link against these two instantiations;
// another JSON type needs its own line here.
template class JsonIn<nlohmann::json>;
template class JsonIn<nlohmann::ordered_json>;

}  // namespace marivel::utils::serialization
