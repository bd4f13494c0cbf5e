/*
 * Supplies starting conventions for an overnight-index swap and overlays them with the text fields
 * of a quote identifier. A caller would normally take the index's defaults first and pass them to
 * the overlay, which walks the fields in order and hands each non-empty one to a switch on its
 * position. The switch parses the text with the reader for that position and stores the value in
 * the matching member. The first failure ends the walk, and its error goes back in place of the
 * conventions. Printing and hashing of the coupon conventions sit here as well.
 */
#include "instruments/rates/oisconventions.hpp"

#include "utils/format.hpp"
#include "utils/siphash.hpp"
#include "utils/textnum.hpp"

namespace marivel::instruments::rates::oisconventions {

namespace {
using utils::textnum::ascii_lower;
using utils::textnum::ascii_upper;

// Equals the highest case in apply. A new position needs a new case, a larger limit here and a new
// number in the error text of with_quote_fields, which spells it out.
constexpr std::size_t kMaxFields = 24;

MVError field_error(std::size_t position, const std::string& token) {
    return MVError::invalid_value(format("Invalid OIS optional field {}: {}", position, token));
}

// Zero is accepted; a negative number fails with the same error as text that is not a number.
Result<std::int32_t> non_negative_int(std::size_t position, const std::string& token) {
    auto n = utils::textnum::parse_i32(token);
    if (!n.ok || n.value < 0) return field_error(position, token);
    return n.value;
}

Result<bool> yes_no(std::size_t position, const std::string& token) {
    const std::string word = ascii_lower(token);
    if (word == "true") return true;
    if (word == "false") return false;
    return field_error(position, token);
}

Result<Date> iso_date(std::string_view text) { return Date::from_str(text, "%Y-%m-%d"); }

// The keywords match in any letter case because they are compared with a lower-cased copy, while
// errors quote the token as it was written.
Result<OisPillar> pillar_choice(std::size_t position, const std::string& token) {
    const std::string word = ascii_lower(token);
    if (word == "maturitydate") return OisPillar::maturity_date();
    if (word == "lastrelevantdate") return OisPillar::last_relevant_date();
    constexpr std::string_view prefix = "customdate(";
    // The prefix has 11 characters, so 12 is the least length that also holds the closing bracket.
    // Testing the size first keeps the subtraction below from wrapping. A ten-character date gives
    // a token of 22, and the substring then starts at 11 and runs for 22 - 11 - 1 = 10.
    if (word.size() < 12 || word.compare(0, prefix.size(), prefix) != 0 || word.back() != ')')
        return field_error(position, token);
    // The date is read from the token as written: the prefix and suffix are ASCII, so offsets agree.
    MV_TRY(Date d, iso_date(std::string_view(token).substr(prefix.size(), token.size() - prefix.size() - 1)));
    return OisPillar::custom_date(d);
}

// Positions count from 1 and are the quote format itself: renumbering a case changes the meaning
// of existing identifiers. Text is stored in the member for its position and nowhere else.
Status apply(OisConventions& c, std::size_t position, const std::string& token) {
    switch (position) {
        case 1: { MV_TRY(c.fixed_frequency, time::enums::parse_frequency(token)); break; }
        case 2: { MV_TRY(c.floating_frequency, time::enums::parse_frequency(token)); break; }
        case 3: { MV_TRY(c.settlement_days, non_negative_int(position, token)); break; }
        case 4: { MV_TRY(c.payment_lag, non_negative_int(position, token)); break; }
        case 5: { MV_TRY(c.fixed_day_counter, time::daycounter::parse_day_counter(token)); break; }
        case 6: { MV_TRY(c.settlement_calendar, Calendar::try_from(token)); break; }
        case 7: { MV_TRY(c.fixed_calendar, Calendar::try_from(token)); break; }
        case 8: { MV_TRY(c.floating_calendar, Calendar::try_from(token)); break; }
        case 9: { MV_TRY(c.payment_calendar, Calendar::try_from(token)); break; }
        case 10: { MV_TRY(c.business_day_convention, time::enums::parse_business_day_convention(token)); break; }
        case 11: {
            MV_TRY(c.termination_date_convention, time::enums::parse_business_day_convention(token));
            break;
        }
        case 12: { MV_TRY(c.payment_convention, time::enums::parse_business_day_convention(token)); break; }
        case 13: { MV_TRY(c.date_generation_rule, time::enums::parse_date_generation_rule(token)); break; }
        case 14: { MV_TRY(c.end_of_month, yes_no(position, token)); break; }
        // Upper-cased before parsing, so a period written 1m is read as 1M.
        case 15: { MV_TRY(c.forward_start, Period::from_str(ascii_upper(token))); break; }
        case 16: { MV_TRY(c.first_date, iso_date(token)); break; }
        case 17: { MV_TRY(c.next_to_last_date, iso_date(token)); break; }
        case 18: {
            const std::string word = ascii_lower(token);
            if (word == "compound") c.coupon_conventions.averaging = OvernightAveraging::Compound;
            else if (word == "simple") c.coupon_conventions.averaging = OvernightAveraging::Simple;
            else return field_error(position, token);
            break;
        }
        case 19: { MV_TRY(c.coupon_conventions.lookback_days, non_negative_int(position, token)); break; }
        // Parsed separately because the member is an unsigned 64-bit number; non_negative_int
        // would refuse values above the 32-bit signed range.
        case 20: {
            auto n = utils::textnum::parse_u64(token);
            if (!n.ok) return field_error(position, token);
            c.coupon_conventions.lockout_days = n.value;
            break;
        }
        case 21: { MV_TRY(c.coupon_conventions.observation_shift, yes_no(position, token)); break; }
        case 22: { MV_TRY(c.coupon_conventions.compound_spread_daily, yes_no(position, token)); break; }
        case 23: { MV_TRY(c.pillar, pillar_choice(position, token)); break; }
        case 24: { MV_TRY(c.floating_day_counter, time::daycounter::parse_day_counter(token)); break; }
        default: break;
    }
    return {};
}
}  // namespace

std::string_view name(OvernightAveraging a) { return a == OvernightAveraging::Compound ? "Compound" : "Simple"; }

std::string OvernightCouponConventions::to_string() const {
    return format(
        "OvernightCouponConventions { averaging: {}, lookback_days: {}, lockout_days: {}, observation_shift: {}, "
        "compound_spread_daily: {} }",
        name(averaging), lookback_days, lockout_days, observation_shift, compound_spread_daily);
}

// Covers the same five members that equality compares, so equal conventions hash alike. A member
// that equality ignored must not be added here, or that would break.
std::size_t OvernightCouponConventions::hash() const {
    utils::siphash::SipHasher13 h;
    h.write_u8(static_cast<std::uint8_t>(averaging));
    // Widened with its sign, so -1 is written as 64 one bits and not as a 32-bit pattern padded
    // with zeros.
    h.write_u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(lookback_days)));
    h.write_u64(lockout_days);
    h.write_u8(observation_shift ? 1 : 0);
    h.write_u8(compound_spread_daily ? 1 : 0);
    return static_cast<std::size_t>(h.finish());
}

// Just two members depend on the index; the rest keep the struct's defaults. SOFR gets settlement
// 2 and payment lag 2, SONIA 0 and 0, CORRA 1 and 0, and an index not named here 2 and 0.
OisConventions OisConventions::for_index(const MarketIndex& index) {
    OisConventions c;
    c.settlement_days = index.kind() == MarketIndex::SONIA ? 0 : index.kind() == MarketIndex::CORRA ? 1 : 2;
    c.payment_lag = (index.kind() == MarketIndex::SOFR || index.kind() == MarketIndex::SOFRCompounded) ? 2 : 0;
    return c;
}

// Works on its own copy of the conventions, so a failure part way through leaves the caller's
// object as it was.
Result<OisConventions> OisConventions::with_quote_fields(OisConventions conventions,
                                                         const std::vector<std::string>& fields) {
    if (fields.size() > kMaxFields)
        return MVError::invalid_value("OIS identifier has more than 24 optional fields");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // An empty field still uses up its position: two empty fields followed by 1 set
        // settlement_days to 1 and leave both frequencies alone. Empty fields also count towards
        // the limit.
        if (fields[i].empty()) continue;
        MV_CHECK(apply(conventions, i + 1, fields[i]));
    }
    return conventions;
}

}  // namespace marivel::instruments::rates::oisconventions
