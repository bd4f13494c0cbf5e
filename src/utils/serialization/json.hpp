#pragma once
// The JSON road: reading records from JSON values and writing them as JSON values, either with sorted keys
// (nlohmann::json) or in field order (nlohmann::ordered_json, the form of indented JSON documents). Non-finite
// numbers become null in both; the Python dict form (to_dict_json) keeps them, as Python floats hold them.
#include <nlohmann/json.hpp>

#include "utils/serialization/codec.hpp"

namespace marivel::utils::serialization {

// Reads from one JSON value. Records may be objects (by key) or arrays (by position).
template <class J>
class JsonIn final : public In {
public:
    // A marked tuple of a written tree reads as its array.
    explicit JsonIn(const J& v) : v_(tuple_items(v) ? tuple_items(v) : &v) {}

    bool is_null() override { return v_->is_null(); }
    ReadStatus read_bool(bool& out, ReadCtx& ctx) override;
    ReadStatus read_f64(double& out, std::string_view expecting, ReadCtx& ctx) override;
    ReadStatus read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view expecting,
                        ReadCtx& ctx) override;
    ReadStatus read_u64(std::uint64_t& out, std::uint64_t hi, std::string_view expecting, ReadCtx& ctx) override;
    ReadStatus read_string(std::string& out, std::string_view expecting, ReadCtx& ctx) override;
    ReadStatus read_any(nlohmann::json& out, ReadCtx& ctx) override;
    ReadStatus read_seq(std::string_view expecting, ReadCtx& ctx, ItemFn item) override;
    ReadStatus read_tuple(std::size_t n, std::string_view expecting, std::string_view length_expecting, ReadCtx& ctx,
                          ItemFn item) override;
    ReadStatus read_map(std::string_view expecting, ReadCtx& ctx, EntryFn entry) override;
    ReadStatus read_record(RecordVisit& visit, ReadCtx& ctx) override;
    // A JSON value holds a struct variant's data as an object only, and an empty array given for a tuple
    // variant's data is taken as a unit value.
    ReadStatus read_struct_variant(RecordVisit& visit, ReadCtx& ctx) override;
    ReadStatus read_tuple_variant(std::size_t n, std::string_view name, std::string_view length_expecting,
                                  ReadCtx& ctx, ItemFn item) override;
    ReadStatus read_enum(ReadCtx& ctx, EnumFn fn) override;
    ReadStatus read_unit_content(ReadCtx& ctx) override;
    std::optional<std::string> key_text() override {
        if (v_->is_string()) return v_->template get<std::string>();
        return std::nullopt;
    }

private:
    const J* v_;
};
extern template class JsonIn<nlohmann::json>;
extern template class JsonIn<nlohmann::ordered_json>;

// How a reader names a JSON value it did not expect: string "abc", integer `5`, floating point `2.5`,
// boolean `true`, unit value, sequence, map.
std::string describe_unexpected(const nlohmann::json& v);
std::string describe_unexpected(const nlohmann::ordered_json& v);
// A string as the reader quotes it: in double quotes with backslash escapes.
std::string quoted(std::string_view s);

// Copies a written tree into a JSON value, non-finite numbers becoming null and marked tuples arrays.
nlohmann::json to_sorted(const Tree& t);
// As to_sorted, but non-finite numbers stay what they are: for Python data only, never for JSON text.
nlohmann::json to_sorted_kept(const Tree& t);
nlohmann::ordered_json to_ordered(const Tree& t);

// The written tree itself, for the Python writer (non-finite numbers kept, tuples marked).
template <class T>
WriteResult<Tree> to_tree(const T& v) {
    Tree t;
    const Dismantled<Tree> t_freed(t);
    auto st = Codec<T>::write(v, t);
    if (!st) return std::move(st).error();
    return t;
}

// Keys of every object in ascending byte order.
template <class T>
WriteResult<nlohmann::json> to_json(const T& v) {
    auto t = to_tree(v);
    if (!t) return std::move(t).error();
    const Dismantled<Tree> t_freed(*t);
    return to_sorted(*t);
}

// Keys of every object in ascending byte order, non-finite numbers kept: the value a Python dict form is
// made from, so that a non-finite float reads back as itself.
template <class T>
WriteResult<nlohmann::json> to_dict_json(const T& v) {
    auto t = to_tree(v);
    if (!t) return std::move(t).error();
    const Dismantled<Tree> t_freed(*t);
    return to_sorted_kept(*t);
}

// Keys in field order.
template <class T>
WriteResult<nlohmann::ordered_json> to_ordered_json(const T& v) {
    auto t = to_tree(v);
    if (!t) return std::move(t).error();
    const Dismantled<Tree> t_freed(*t);
    return to_ordered(*t);
}

template <class T, class J>
    requires(std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>)
ReadResult<T> from_json(const J& j) {
    JsonIn<J> in(j);
    ReadCtx ctx;
    T out{};
    auto st = Codec<T>::read(in, out, ctx);
    if (!st) return std::move(st).error();
    return out;
}

}  // namespace marivel::utils::serialization
