#pragma once
// The value a reader reads from: one interface over every road (JSON values here, Python objects in the
// binding layer). Each road decides what it accepts for each shape and words its own shape errors; the
// record, union and enumeration logic above it (codec.hpp) is shared, so every road reports missing,
// unknown and duplicate fields and unknown variants alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "utils/serialization/error.hpp"

namespace marivel::utils::serialization {

// A non-owning reference to a callable, for the per-item callbacks of the readers.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
    FunctionRef(F&& f)  // NOLINT(implicit)
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// The path of the read so far; failures are stamped with it when they are made.
class ReadCtx {
public:
    class [[nodiscard]] Step {
    public:
        explicit Step(ReadCtx& c) : c_(&c) {}
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;
        ~Step() { c_->path_.pop_back(); }

    private:
        ReadCtx* c_;
    };

    Step index(std::size_t i) { return push(PathStep::at_index(i)); }
    Step key(std::string_view k) { return push(PathStep::key(k)); }
    Step variant(std::string_view v) { return push(PathStep::variant(v)); }
    Step unknown() { return push(PathStep::unknown()); }

    ReadError fail(std::string message, ReadErrorKind kind = ReadErrorKind::Message) const {
        return ReadError(std::move(message), kind, path_);
    }
    // An error made elsewhere (a type's own parser), placed at the current path.
    ReadError stamp(ReadError e) const {
        e.set_path(path_);
        return e;
    }
    const Path& path() const { return path_; }
    // Nesting deeper than this is refused rather than risking the native stack.
    static constexpr std::size_t kMaxDepth = 512;
    bool too_deep() const { return path_.size() >= kMaxDepth; }

private:
    Step push(PathStep s) {
        path_.push_back(std::move(s));
        return Step(*this);
    }
    Path path_;
};

class In;

// Fed by a road with the entries (or, for positional forms, the elements) of a record.
class RecordVisit {
public:
    virtual ~RecordVisit() = default;
    // "struct CurveConfiguration" or "struct variant": the expectation of shape errors.
    virtual std::string_view expecting() const = 0;
    // "struct CurveConfiguration with 7 elements": the expectation of a positional form that is too short.
    virtual std::string length_expecting() const = 0;
    virtual std::size_t field_count() const = 0;
    // Its field names in order, as a refusal of another shape lists them: "`identifier`, `mid`".
    virtual std::string field_names() const { return {}; }
    // One entry by key; the road has checked that the key is a text.
    virtual ReadStatus key(std::string_view key, In& value, ReadCtx& ctx) = 0;
    virtual ReadStatus end_keys(ReadCtx& ctx) = 0;
    // Element i of a positional form (i < field_count()); `count` elements were present in all.
    virtual ReadStatus element(std::size_t i, In& value, ReadCtx& ctx) = 0;
    virtual ReadStatus end_elements(std::size_t count, ReadCtx& ctx) = 0;
};

class In {
public:
    using ItemFn = FunctionRef<ReadStatus(std::size_t, In&)>;
    using EntryFn = FunctionRef<ReadStatus(In& key, In& value)>;
    using EnumFn = FunctionRef<ReadStatus(std::string_view variant, In* content)>;

    virtual ~In() = default;

    // JSON null, Python None: an absent optional value.
    virtual bool is_null() = 0;
    virtual ReadStatus read_bool(bool& out, ReadCtx& ctx) = 0;
    virtual ReadStatus read_f64(double& out, std::string_view expecting, ReadCtx& ctx) = 0;
    virtual ReadStatus read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view expecting,
                                ReadCtx& ctx) = 0;
    virtual ReadStatus read_u64(std::uint64_t& out, std::uint64_t hi, std::string_view expecting, ReadCtx& ctx) = 0;
    virtual ReadStatus read_string(std::string& out, std::string_view expecting, ReadCtx& ctx) = 0;
    // Any value as a free-form JSON value.
    virtual ReadStatus read_any(nlohmann::json& out, ReadCtx& ctx) = 0;
    // A list of any length; the callback reads item i (the road has pushed its index step).
    virtual ReadStatus read_seq(std::string_view expecting, ReadCtx& ctx, ItemFn item) = 0;
    // A list of exactly n items. `length_expecting` names what a short list lacks ("a tuple of size 2").
    virtual ReadStatus read_tuple(std::size_t n, std::string_view expecting, std::string_view length_expecting,
                                  ReadCtx& ctx, ItemFn item) = 0;
    // A mapping; the callback reads one entry.
    virtual ReadStatus read_map(std::string_view expecting, ReadCtx& ctx, EntryFn entry) = 0;
    // A record: by key, or positionally where the road allows it.
    virtual ReadStatus read_record(RecordVisit& visit, ReadCtx& ctx) = 0;
    // The data of a struct variant and of a tuple variant (`name` "tuple variant Shape::Pair"); as a record
    // and a tuple unless a road says otherwise.
    virtual ReadStatus read_struct_variant(RecordVisit& visit, ReadCtx& ctx) { return read_record(visit, ctx); }
    virtual ReadStatus read_tuple_variant(std::size_t n, std::string_view name, std::string_view length_expecting,
                                          ReadCtx& ctx, ItemFn item) {
        (void)name;
        return read_tuple(n, "tuple variant", length_expecting, ctx, item);
    }
    // A tagged union: a bare variant name (content null) or a one-key mapping {variant: content}.
    virtual ReadStatus read_enum(ReadCtx& ctx, EnumFn fn) = 0;
    // The content given with a variant that carries no data.
    virtual ReadStatus read_unit_content(ReadCtx& ctx) = 0;
    // The text of a map key, for the path of its value; none when the key is not a text.
    virtual std::optional<std::string> key_text() = 0;
};

}  // namespace marivel::utils::serialization
