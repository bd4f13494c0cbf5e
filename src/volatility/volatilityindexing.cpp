/*
 * Converts between text, strike rules, periods and the numbers that volatilities are keyed by. The
 * parsers and printers handle the names of the conventions, while smile_key gives the coordinate a
 * quote is stored at and reading_key the one an option is looked up at.
 */
#include "volatility/volatilityindexing.hpp"

#include <charconv>
#include <cmath>

#include "utils/format.hpp"

namespace marivel::volatility::volatilityindexing {

Result<VolatilityType> volatility_type_from_str(std::string_view text) {
    std::string lower(text);
    // Folds a copy, so the error below can show the text as it was given.
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "black") return VolatilityType::Black;
    if (lower == "normal") return VolatilityType::Normal;
    return MVError::invalid_value(format("Unknown volatility type: {}", text));
}

Result<Strike> Strike::from_str(std::string_view text) {
    std::string lower(text);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "atm") return Strike::atm();
    if (lower == "absolute") return Strike::absolute(0.0);
    if (lower == "relative") return Strike::relative(0.0);
    return MVError::invalid_value(format("Unknown strike type: {}", text));
}

namespace {
// Shortest round-trip text: exponent form for tiny and huge magnitudes, else at least one fraction digit.
std::string number_text(double x) {
    const double a = std::fabs(x);
    if (!std::isfinite(x) || x == 0.0 || (a >= 1e-4 && a < 1e16)) return utils::fmt::debug(x);
    // A double's shortest scientific form is far shorter than 64 characters, so to_chars cannot
    // run out of room here.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // to_chars writes "1e-05" or "2.5e+16": drop the plus sign and the exponent's leading zeros.
    const auto e = s.find('e');
    // Scientific format always writes an exponent, so 'e' is found. For 0.00001 the text "1e-05"
    // splits into "1" and "-05", and the result is "1e-5".
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    const bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
}
}  // namespace

std::string Strike::to_string() const {
    if (kind_ == Kind::Atm) return "Atm";
    return format("{}({})", name(kind_), number_text(value_));
}

std::string optional_strike_text(const std::optional<Strike>& strike) {
    return strike ? format("Some({})", *strike) : std::string("None");
}

// F64Key tells -0 from +0 by their bits, hence the comparison with 0.0, which holds for both and
// picks +0.
F64Key smile_key(const Strike& strike) {
    const double x = strike.kind() == Strike::Kind::Atm ? 0.0 : strike.value();
    return F64Key(x == 0.0 ? 0.0 : x);
}

double reading_key(KeyKind kind, const Strike& rule, double strike, double atm, OffsetRule offsets) {
    if (kind == KeyKind::Level) return strike;
    switch (rule.kind()) {
        case Strike::Kind::Atm: return 0.0;
        case Strike::Kind::Relative: return offsets == OffsetRule::Additive ? rule.value() : atm * rule.value();
        case Strike::Kind::Absolute: break;
    }
    return strike - atm;
}

// Uses fixed divisors and no calendar, so 365 days, 52 weeks, 12 months and 1 year all give
// exactly 1.0 and count as one coordinate.
double period_in_years(const time::period::Period& p) {
    const auto n = static_cast<double>(p.length());
    switch (p.units()) {
        case time::period::TimeUnit::Days: return n / 365.0;
        case time::period::TimeUnit::Weeks: return n / 52.0;
        case time::period::TimeUnit::Months: return n / 12.0;
        case time::period::TimeUnit::Years: return n;
    }
    return n;
}

}  // namespace marivel::volatility::volatilityindexing
