#pragma once
// The engine's one error type and the Result carrier every fallible operation returns.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/expected.hpp"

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
    // Every text an error holds is valid UTF-8: bytes of a character cut by a slice of user input are
    // written as \xNN escapes, so the message always reaches Python intact.
    MVError(ErrorKind k, std::string text);

    ErrorKind kind_;
    std::string text_;
    std::string actual_;
    DateParseReason reason_ = DateParseReason::Invalid;
    std::unique_ptr<MVError> source_;
};

// Value-or-error carrier. Engine operations never throw; they return one of these.
template <class T>
using Result = expected::Expected<T, MVError>;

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
