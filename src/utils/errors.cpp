/*
 * Builds, wraps and prints error values. Adding context puts the existing error inside a new outer
 * one that owns it, so an error is a chain running from the latest context to the original
 * failure. The kind and the message prefix come from the innermost error, looked up in one table,
 * while the contexts only add text in front.
 */
#include "utils/errors.hpp"

#include "utils/format.hpp"
#include "utils/utf8.hpp"

namespace marivel::utils::errors {

namespace {
struct KindRow {
    KindInfo info;
    std::string_view prefix;  // template text before the payload
};

// Indexed by the numeric value of ErrorKind, so the rows must stand in the order of its
// enumerators; a row added or moved on one side alone would give errors another kind's names and
// prefix.
constexpr KindRow kRows[] = {
    {{"invalid_type", "InvalidTypeErr"}, "Invalid type error: "},
    {{"io", "IoErr"}, "I/O error: "},
    {{"not_found", "NotFoundErr"}, "Not found error: "},
    {{"date_parsing", "DateParsingErr"}, "Date parsing error: "},
    {{"period_parsing", "PeriodParsingErr"}, "Period parsing error: "},
    {{"parsing", "ParsingErr"}, "Parsing error: "},
    {{"period_operation", "PeriodOperationErr"}, "Period operation error: "},
    {{"schedule", "MakeScheduleErr"}, "MakeSchedule error: "},
    {{"evaluation", "EvaluationErr"}, "Evaluation error: "},
    {{"serialization", "SerializationErr"}, "Serialization error: "},
    {{"deserialization", "DeserializationErr"}, "Deserialization error: "},
    {{"missing_value", "ValueNotSetErr"}, "Value not set error: "},
    {{"invalid_value", "InvalidValueErr"}, "Invalid value error: "},
    {{"solver", "SolverErr"}, "Solver error: "},
    {{"not_implemented", "NotImplementedErr"}, "Not implemented: "},
    {{"interpolation", "InterpolationErr"}, "Interpolation error: "},
    {{"node", "NodeError"}, "Node error: "},
    {{"tape", "TapeError"}, "Tape error: "},
    {{"dual_forward", "DualFwdError"}, "AD Real error: "},
    {{"node_not_indexed", "NodeNotIndexedInTapeErr"}, "Node not indexed in tape"},
    {{"unexpected", "UnexpectedErr"}, "Unexpected error: "},
    {{"quote_parsing", "QuoteParsingErr"}, "Quote parsing error: "},
    {{"unresolved_product", "UnresolvedProductErr"}, "Unresolved product: "},
    {{"instrument_resolution", "InstrumentResolutionErr"}, "Instrument resolution error: "},
};
}  // namespace

std::string_view describe(DateParseReason r) {
    switch (r) {
        case DateParseReason::OutOfRange: return "input is out of range";
        case DateParseReason::Impossible: return "no possible date and time matching input";
        case DateParseReason::NotEnough: return "input is not enough for unique date and time";
        case DateParseReason::Invalid: return "input contains invalid characters";
        case DateParseReason::TooShort: return "premature end of input";
        case DateParseReason::TooLong: return "trailing input";
        case DateParseReason::BadFormat: return "bad or unsupported format string";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about an unhandled one.
    return "input contains invalid characters";
}

MVError::MVError(ErrorKind k, std::string text) : kind_(k), text_(utf8::escape_invalid(std::move(text))) {}

MVError MVError::invalid_type(std::string expected, std::string actual) {
    MVError e(ErrorKind::InvalidType, std::move(expected));
    // The constructor escapes only text_, so the second payload needs its own pass.
    e.actual_ = utf8::escape_invalid(std::move(actual));
    return e;
}

MVError MVError::io(std::string description) { return {ErrorKind::Io, std::move(description)}; }

MVError MVError::date_parsing(DateParseReason r) {
    MVError e(ErrorKind::DateParsing, std::string(describe(r)));
    e.reason_ = r;
    return e;
}

// Copies the whole chain, each level calling this constructor for its source, so the two errors
// share no nodes.
MVError::MVError(const MVError& o)
    : kind_(o.kind_), text_(o.text_), actual_(o.actual_), reason_(o.reason_),
      source_(o.source_ ? std::make_unique<MVError>(*o.source_) : nullptr) {}

// The copy is finished before this object changes: if it throws, the old value stays, and `o` may
// even be an error inside this one's own chain.
MVError& MVError::operator=(const MVError& o) {
    if (this != &o) {
        MVError copy(o);
        *this = std::move(copy);
    }
    return *this;
}

// Moves this error into the wrapper, leaving the object it was called on moved-from. An io error
// "x" given context "a" and then "b" prints as "b: a: I/O error: x".
MVError MVError::context(std::string text) && {
    MVError wrapper(ErrorKind::Context, std::move(text));
    wrapper.source_ = std::make_unique<MVError>(std::move(*this));
    return wrapper;
}

// Works on a copy, so the original stays usable at the price of duplicating its chain.
MVError MVError::context(std::string text) const& { return MVError(*this).context(std::move(text)); }

KindInfo MVError::info(ErrorKind k) {
    auto i = static_cast<std::size_t>(k);
    if (i >= std::size(kRows)) return {"unexpected", "UnexpectedErr"};
    return kRows[i].info;
}

const MVError& MVError::innermost() const {
    const MVError* e = this;
    while (e->kind_ == ErrorKind::Context && e->source_) e = e->source_.get();
    return *e;
}

KindInfo MVError::kind() const { return info(innermost().kind_); }

// Outermost context first. The views point into the texts of this chain, so they must not outlive
// the error or a change to it.
std::vector<std::string_view> MVError::contexts() const {
    std::vector<std::string_view> out;
    for (const MVError* e = this; e->kind_ == ErrorKind::Context && e->source_; e = e->source_.get())
        out.emplace_back(e->text_);
    return out;
}

std::string MVError::to_string() const {
    std::string out;
    const MVError* e = this;
    while (e->kind_ == ErrorKind::Context && e->source_) {
        out += e->text_;
        out += ": ";
        e = e->source_.get();
    }
    // Only a moved-from wrapper lacks its source: print what is left rather than read past the table.
    if (e->kind_ == ErrorKind::Context) return out + e->text_;
    const auto& row = kRows[static_cast<std::size_t>(e->kind_)];
    out += row.prefix;
    switch (e->kind_) {
        // The prefix is already the whole message for this kind, so any text it holds is not
        // printed.
        case ErrorKind::NodeNotIndexedInTape: break;
        case ErrorKind::InvalidType:
            out += "expected ";
            out += e->text_;
            out += ", got ";
            out += e->actual_;
            break;
        default: out += e->text_;
    }
    return out;
}

}  // namespace marivel::utils::errors
