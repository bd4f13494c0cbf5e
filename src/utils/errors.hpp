#pragma once
// The engine's one error type and the Result carrier every fallible operation returns.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace marivel::utils::serialization {
class ReadError;
}

namespace marivel::utils::errors {

// Order matches the variant order of the error model; codes and native names are fixed.
enum class ErrorKind : std::uint8_t {
    InvalidType, Io, NotFound, DateParsing, PeriodParsing, Parsing, PeriodOperation, MakeSchedule,
    Evaluation, Serialization, Deserialization, ValueNotSet, InvalidValue, Solver, NotImplemented,
    Interpolation, Node, Tape, DualFwd, NodeNotIndexedInTape, Unexpected, QuoteParsing,
    UnresolvedProduct, InstrumentResolution, Context
};

// Reasons the date facility gives for a failed parse.
enum class DateParseReason : std::uint8_t {
    OutOfRange, Impossible, NotEnough, Invalid, TooShort, TooLong, BadFormat
};
std::string_view describe(DateParseReason r);

struct KindInfo {
    std::string_view code;
    std::string_view native_type;
};

class MVError {
public:
    // One named constructor per kind; the argument is the detail text.
    static MVError invalid_type(std::string expected, std::string actual);
    static MVError io(std::string description);
    static MVError not_found(std::string d) { return {ErrorKind::NotFound, std::move(d)}; }
    static MVError date_parsing(DateParseReason r);
    static MVError period_parsing(std::string d) { return {ErrorKind::PeriodParsing, std::move(d)}; }
    static MVError parsing(std::string d) { return {ErrorKind::Parsing, std::move(d)}; }
    static MVError period_operation(std::string d) { return {ErrorKind::PeriodOperation, std::move(d)}; }
    static MVError make_schedule(std::string d) { return {ErrorKind::MakeSchedule, std::move(d)}; }
    static MVError evaluation(std::string d) { return {ErrorKind::Evaluation, std::move(d)}; }
    static MVError serialization(std::string d) { return {ErrorKind::Serialization, std::move(d)}; }
    static MVError deserialization(std::string d) { return {ErrorKind::Deserialization, std::move(d)}; }
    static MVError value_not_set(std::string d) { return {ErrorKind::ValueNotSet, std::move(d)}; }
    static MVError invalid_value(std::string d) { return {ErrorKind::InvalidValue, std::move(d)}; }
    static MVError solver(std::string d) { return {ErrorKind::Solver, std::move(d)}; }
    static MVError not_implemented(std::string d) { return {ErrorKind::NotImplemented, std::move(d)}; }
    static MVError interpolation(std::string d) { return {ErrorKind::Interpolation, std::move(d)}; }
    static MVError node(std::string d) { return {ErrorKind::Node, std::move(d)}; }
    static MVError tape(std::string d) { return {ErrorKind::Tape, std::move(d)}; }
    static MVError dual_fwd(std::string d) { return {ErrorKind::DualFwd, std::move(d)}; }
    static MVError node_not_indexed() { return {ErrorKind::NodeNotIndexedInTape, {}}; }
    static MVError unexpected(std::string d) { return {ErrorKind::Unexpected, std::move(d)}; }
    static MVError quote_parsing(std::string d) { return {ErrorKind::QuoteParsing, std::move(d)}; }
    static MVError unresolved_product(std::string d) { return {ErrorKind::UnresolvedProduct, std::move(d)}; }
    static MVError instrument_resolution(std::string d) {
        return {ErrorKind::InstrumentResolution, std::move(d)};
    }

    MVError(const MVError& other);
    MVError& operator=(const MVError& other);
    MVError(MVError&&) noexcept = default;
    MVError& operator=(MVError&&) noexcept = default;
    ~MVError() = default;

    // Wraps this error under a context text; the code stays that of the innermost error.
    [[nodiscard]] MVError context(std::string text) &&;
    [[nodiscard]] MVError context(std::string text) const&;

    // The variant of this level (Context for a wrapper).
    ErrorKind variant() const { return kind_; }
    // Code and native type name of the innermost kind.
    KindInfo kind() const;
    // The innermost, non-context error of the chain.
    const MVError& innermost() const;
    // Context texts, outermost first.
    std::vector<std::string_view> contexts() const;
    // The whole display text.
    std::string to_string() const;

    // The error as a failure of the JSON reader or of the Python dict reader, with the whole text as message,
    // so a value parsed from a text inside a document fails at the path of that text (utils/serialization).
    serialization::ReadError to_json_read_error() &&;
    serialization::ReadError to_dict_read_error() &&;

    // Payload accessors of this level.
    const std::string& detail() const { return text_; }        // detail, expected, or context text
    const std::string& actual() const { return actual_; }      // InvalidType only
    DateParseReason date_reason() const { return reason_; }    // DateParsing only
    const MVError* source() const { return source_.get(); }    // Context only

    static KindInfo info(ErrorKind k);

private:
    MVError(ErrorKind k, std::string text) : kind_(k), text_(std::move(text)) {}

    ErrorKind kind_;
    std::string text_;
    std::string actual_;
    DateParseReason reason_ = DateParseReason::Invalid;
    std::unique_ptr<MVError> source_;
};

// Value-or-error carrier. Engine operations never throw; they return one of these.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
    Result(MVError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, MVError> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT(implicit)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    MVError& error() & { return std::get<1>(v_); }
    const MVError& error() const& { return std::get<1>(v_); }
    MVError&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, MVError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(MVError error) : e_(std::make_unique<MVError>(std::move(error))) {}  // NOLINT(implicit)
    Result(const Result& o) : e_(o.e_ ? std::make_unique<MVError>(*o.e_) : nullptr) {}
    Result& operator=(const Result& o) {
        e_ = o.e_ ? std::make_unique<MVError>(*o.e_) : nullptr;
        return *this;
    }
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;

    bool ok() const { return !e_; }
    explicit operator bool() const { return ok(); }
    MVError& error() & { return *e_; }
    const MVError& error() const& { return *e_; }
    MVError&& error() && { return std::move(*e_); }

private:
    std::unique_ptr<MVError> e_;
};

using Status = Result<void>;

}  // namespace marivel::utils::errors

namespace marivel {
using utils::errors::MVError;
using utils::errors::Result;
using utils::errors::Status;
}  // namespace marivel

#define MV_CONCAT_INNER(a, b) a##b
#define MV_CONCAT(a, b) MV_CONCAT_INNER(a, b)

// MV_TRY(auto x, expr): binds the value of a Result or returns its error from the enclosing function.
#define MV_TRY(decl, expr) MV_TRY_IMPL(decl, expr, MV_CONCAT(mv_try_, __LINE__))
#define MV_TRY_IMPL(decl, expr, tmp)        \
    auto tmp = (expr);                      \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()

// MV_CHECK(expr): returns the error of a Result<void> (or any Result) from the enclosing function.
#define MV_CHECK(expr) MV_CHECK_IMPL(expr, MV_CONCAT(mv_chk_, __LINE__))
#define MV_CHECK_IMPL(expr, tmp)            \
    do {                                    \
        auto tmp = (expr);                  \
        if (!tmp.ok()) return std::move(tmp).error(); \
    } while (0)
