#pragma once
// Errors of the record reader and writer, the field path of a read, and the value-or-error carrier the
// facility returns.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/expected.hpp"

namespace marivel::utils::serialization {

// One step of the path a reader had taken when it failed.
struct PathStep {
    enum class Kind : std::uint8_t { Index, Key, Variant, Unknown };
    Kind kind = Kind::Unknown;
    std::size_t index = 0;  // Index steps
    std::string name;       // Key and Variant steps

    static PathStep at_index(std::size_t i) { return {Kind::Index, i, {}}; }
    static PathStep key(std::string_view k) { return {Kind::Key, 0, std::string(k)}; }
    static PathStep variant(std::string_view v) { return {Kind::Variant, 0, std::string(v)}; }
    static PathStep unknown() { return {Kind::Unknown, 0, {}}; }
    friend bool operator==(const PathStep&, const PathStep&) = default;
};
using Path = std::vector<PathStep>;

// curves[0].quotes, [2].rate, Relative; "." for the empty path.
std::string path_text(const Path& path);

// What went wrong, which decides the Python exception class a failure of the Python road becomes.
enum class ReadErrorKind : std::uint8_t {
    Message,                // the reader's own texts and the texts of the types read
    Foreign,                // an error raised by the value source itself (kept by that source)
    UnsupportedType,        // the rest are shape errors of the Python road
    UnexpectedType,
    DictKeyNotString,
    InvalidEnumType,
    InvalidLengthSequence,
    InvalidLengthEnum,
    InvalidLengthChar,
};

class ReadError {
public:
    explicit ReadError(std::string message, ReadErrorKind kind = ReadErrorKind::Message, Path path = {})
        : kind_(kind), message_(std::move(message)), path_(std::move(path)) {}

    ReadErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const Path& path() const { return path_; }
    std::string path_text() const { return serialization::path_text(path_); }
    void set_path(Path p) { path_ = std::move(p); }
    // The form the value read should have taken ("a number, such as 0.03"), where the road knows it; a reader
    // names it beside the field.
    const std::string& hint() const { return hint_; }
    ReadError&& with_hint(std::string h) && {
        hint_ = std::move(h);
        return std::move(*this);
    }
    // The message alone; the path travels beside it.
    const std::string& to_string() const { return message_; }

private:
    ReadErrorKind kind_;
    std::string message_;
    Path path_;
    std::string hint_;
};

struct WriteError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// The reader's texts.
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);

using expected::Expected;

template <class T>
using ReadResult = Expected<T, ReadError>;
using ReadStatus = Expected<void, ReadError>;
template <class T>
using WriteResult = Expected<T, WriteError>;
using WriteStatus = Expected<void, WriteError>;

}  // namespace marivel::utils::serialization

// Returns a failed status from the enclosing function.
#define MV_SERIAL_TRY(expr)                                      \
    do {                                                         \
        auto mv_serial_status_ = (expr);                         \
        if (!mv_serial_status_.ok()) return mv_serial_status_;   \
    } while (0)
