/*
 * Puts one Calendar type over the separate market calendars, joins several calendars into one, and
 * reads a calendar from its name. Each Calendar method passes its call to whichever calendar the
 * variant v_ holds. A JointCalendar owns a list of Calendars and answers by asking them in turn,
 * so joint calendars can nest. Parsing starts in try_from, which folds the case; parse_folded
 * looks in the name table and hands joint texts to parse_joint, which calls parse_folded again for
 * each member.
 */
#include "time/calendar.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "utils/format.hpp"

namespace marivel::time::calendar {

using date::Date;

std::string Calendar::impl_name() const {
    // std::visit needs the same return type from every alternative, so the text is turned into a
    // std::string inside the lambda.
    return std::visit([](const auto& c) { return std::string(c.impl_name()); }, v_);
}
bool Calendar::impl_is_business_day(Date d) const {
    return std::visit([d](const auto& c) { return c.impl_is_business_day(d); }, v_);
}
bool Calendar::is_weekend(enums::Weekday w) const {
    return std::visit([w](const auto& c) { return c.is_weekend(w); }, v_);
}
std::vector<Date> Calendar::holiday_list(Date from, Date to, bool include_weekends) const {
    return std::visit([&](const auto& c) { return c.holiday_list(from, to, include_weekends); }, v_);
}
std::vector<Date> Calendar::business_day_list(Date from, Date to) const {
    return std::visit([&](const auto& c) { return c.business_day_list(from, to); }, v_);
}
void Calendar::add_holiday(Date d) {
    // Taken by non-const reference so that the change reaches the held calendar itself and not a
    // copy of it.
    std::visit([d](auto& c) { c.add_holiday(d); }, v_);
}
void Calendar::remove_holiday(Date d) {
    std::visit([d](auto& c) { c.remove_holiday(d); }, v_);
}
DateSet Calendar::added_holidays() const {
    return std::visit([](const auto& c) { return c.added_holidays(); }, v_);
}
DateSet Calendar::removed_holidays() const {
    return std::visit([](const auto& c) { return c.removed_holidays(); }, v_);
}
bool Calendar::is_business_day(Date d) const {
    return std::visit([d](const auto& c) { return c.is_business_day(d); }, v_);
}
bool Calendar::is_end_of_month(Date d) const {
    return std::visit([d](const auto& c) { return c.is_end_of_month(d); }, v_);
}
Date Calendar::adjust(Date d, enums::BusinessDayConvention conv) const {
    return std::visit([&](const auto& c) { return c.adjust(d, conv); }, v_);
}
// The one forwarded call here that can fail; the held calendar's error reaches the caller
// unchanged.
Result<Date> Calendar::advance(Date d, std::int32_t n, enums::TimeUnit unit, enums::BusinessDayConvention conv,
                               bool end_of_month) const {
    return std::visit([&](const auto& c) { return c.advance(d, n, unit, conv, end_of_month); }, v_);
}
std::int64_t Calendar::business_days_between(Date from, Date to, bool include_first, bool include_last) const {
    return std::visit([&](const auto& c) { return c.business_days_between(from, to, include_first, include_last); },
                      v_);
}

// ---- Joint calendars (their members are calendars, so they live beside the union) ----

namespace {
using calendars::jointcalendar::JointCalendarRule;
}

}  // namespace marivel::time::calendar

namespace marivel::time::calendars::jointcalendar {

using calendar::Calendar;
using date::Date;

// In lower case these are the two words parse_joint accepts as a rule, so a renamed or added rule
// has to change in both places.
std::string_view rule_name(JointCalendarRule r) {
    return r == JointCalendarRule::JoinBusinessDays ? "JoinBusinessDays" : "JoinHolidays";
}

// Checks nothing and does not work out the nesting depth; create() does both.
JointCalendar::JointCalendar(std::vector<Calendar> calendars, JointCalendarRule rule)
    : calendars_(std::move(calendars)), rule_(rule) {}
// The copy, move and destroy members are defined here, where Calendar is a complete type. They act
// on a vector of Calendars, while Calendar in turn can hold a JointCalendar.
JointCalendar::JointCalendar(const JointCalendar&) = default;
JointCalendar::JointCalendar(JointCalendar&&) noexcept = default;
JointCalendar& JointCalendar::operator=(const JointCalendar&) = default;
JointCalendar& JointCalendar::operator=(JointCalendar&&) noexcept = default;
JointCalendar::~JointCalendar() = default;

// Refuses fewer than two members, then sets the depth to one more than that of the deepest joint
// member. Two plain calendars give depth 1; joining that result with a third plain calendar gives
// depth 2. The limit is tested before the object is made, so no result of create() is deeper than
// kMaxDepth.
Result<JointCalendar> JointCalendar::create(std::vector<Calendar> calendars, JointCalendarRule rule) {
    if (calendars.size() < 2) return MVError::invalid_value("JointCalendar requires at least two calendars");
    std::size_t depth = 1;
    for (const Calendar& c : calendars)
        if (const auto* joint = c.get_if<JointCalendar>()) depth = std::max(depth, joint->depth() + 1);
    if (depth > kMaxDepth) return depth_error();
    JointCalendar joint(std::move(calendars), rule);
    joint.depth_ = depth;
    return joint;
}

// Shared by create() and parse_joint, so both refusals read the same.
MVError JointCalendar::depth_error() {
    return MVError::invalid_value(format("Joint calendars nest at most {} levels deep", kMaxDepth));
}

// Writes the rule, then each member after a comma and without blanks, which is the layout
// parse_joint splits. A joint member writes its own parentheses in the same way.
std::string JointCalendar::impl_name() const {
    std::string out = "JointCalendar(";
    out += rule_name(rule_);
    for (const Calendar& c : calendars_) {
        out += ',';
        out += c.impl_name();
    }
    out += ')';
    return out;
}

// Under JoinHolidays a day is a business day only if every member is open; under JoinBusinessDays
// one open member is enough. A day on which one of two members is closed is therefore a holiday
// under the first rule and a business day under the second.
bool JointCalendar::impl_is_business_day(Date d) const {
    if (rule_ == JointCalendarRule::JoinHolidays) {
        for (const Calendar& c : calendars_)
            if (!c.is_business_day(d)) return false;
        return true;
    }
    for (const Calendar& c : calendars_)
        if (c.is_business_day(d)) return true;
    return false;
}

// The mirror image of the business day test: one member's weekend is enough under JoinHolidays,
// while JoinBusinessDays needs all members to agree. If one member rests on Friday and Saturday
// and another on Saturday and Sunday, the first rule gives all three days and the second gives
// Saturday alone.
bool JointCalendar::is_weekend(enums::Weekday w) const {
    if (rule_ == JointCalendarRule::JoinHolidays) {
        for (const Calendar& c : calendars_)
            if (c.is_weekend(w)) return true;
        return false;
    }
    for (const Calendar& c : calendars_)
        if (!c.is_weekend(w)) return false;
    return true;
}

}  // namespace marivel::time::calendars::jointcalendar

namespace marivel::time::calendar {

namespace {

using namespace calendars;

// Changes only the letters A to Z; other bytes stay as they are, and the locale plays no part.
std::string fold(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// Every calendar name, as written in the list an unknown name is answered with; `listed` false marks the short
// aliases that stand for a market's settlement calendar.
struct NamedCalendar {
    std::string_view name;
    // A plain function pointer, which a lambda without captures converts to. The table can then be
    // constexpr, and a calendar is built only when its name is matched.
    Calendar (*make)();
    bool listed = true;
};

using US = unitedstates::Market;
// A row is all that parsing and the error text need for a new calendar. Names are written without
// blanks, and none may hold a comma outside parentheses, since parse_joint splits there. Among the
// short aliases, China gives the SSE calendar and NewZealand gives Wellington.
constexpr NamedCalendar kNamedCalendars[] = {
    {"TARGET", []() -> Calendar { return TARGET(); }},
    {"NullCalendar", []() -> Calendar { return NullCalendar(); }},
    {"WeekendsOnly", []() -> Calendar { return WeekendsOnly(); }},
    {"Japan", []() -> Calendar { return Japan(); }},
    {"Norway", []() -> Calendar { return Norway(); }},
    {"Sweden", []() -> Calendar { return Sweden(); }},
    {"Denmark", []() -> Calendar { return Denmark(); }},
    {"Switzerland", []() -> Calendar { return Switzerland(); }},
    {"SouthAfrica", []() -> Calendar { return SouthAfrica(); }},
    {"UnitedKingdom(Settlement)", []() -> Calendar { return UnitedKingdom(); }},
    {"Australia", []() -> Calendar { return Australia(australia::Market::Settlement); }, false},
    {"Australia(Settlement)", []() -> Calendar { return Australia(australia::Market::Settlement); }},
    {"Australia(ASX)", []() -> Calendar { return Australia(australia::Market::ASX); }},
    {"Brazil(Settlement)", []() -> Calendar { return Brazil(brazil::Market::Settlement); }},
    {"Brazil(Exchange)", []() -> Calendar { return Brazil(brazil::Market::Exchange); }},
    {"Canada", []() -> Calendar { return Canada(canada::Market::Settlement); }, false},
    {"Canada(Settlement)", []() -> Calendar { return Canada(canada::Market::Settlement); }},
    {"Canada(TSX)", []() -> Calendar { return Canada(canada::Market::TSX); }},
    {"Chile(SSE)", []() -> Calendar { return Chile(); }},
    {"China", []() -> Calendar { return China(china::Market::SSE); }, false},
    {"China(SSE)", []() -> Calendar { return China(china::Market::SSE); }},
    {"China(IB)", []() -> Calendar { return China(china::Market::IB); }},
    {"NewZealand", []() -> Calendar { return NewZealand(newzealand::Market::Wellington); }, false},
    {"NewZealand(Wellington)", []() -> Calendar { return NewZealand(newzealand::Market::Wellington); }},
    {"NewZealand(Auckland)", []() -> Calendar { return NewZealand(newzealand::Market::Auckland); }},
    {"SouthKorea", []() -> Calendar { return SouthKorea(southkorea::Market::Settlement); }, false},
    {"SouthKorea(Settlement)", []() -> Calendar { return SouthKorea(southkorea::Market::Settlement); }},
    {"SouthKorea(KRX)", []() -> Calendar { return SouthKorea(southkorea::Market::KRX); }},
    {"UnitedStates(Settlement)", []() -> Calendar { return UnitedStates(US::Settlement); }},
    {"UnitedStates(LiborImpact)", []() -> Calendar { return UnitedStates(US::LiborImpact); }},
    {"UnitedStates(Nyse)", []() -> Calendar { return UnitedStates(US::Nyse); }},
    {"UnitedStates(GovernmentBond)", []() -> Calendar { return UnitedStates(US::GovernmentBond); }},
    {"UnitedStates(Nerc)", []() -> Calendar { return UnitedStates(US::Nerc); }},
    {"UnitedStates(FederalReserve)", []() -> Calendar { return UnitedStates(US::FederalReserve); }},
    {"UnitedStates(Sofr)", []() -> Calendar { return UnitedStates(US::Sofr); }},
};

// `folded` is already in lower case.
bool names(std::string_view name, std::string_view folded) {
    // Comparing the lengths first keeps folded[i] within range in the loop.
    if (name.size() != folded.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char ch = name[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != folded[i]) return false;
    }
    return true;
}

// found carries the answer, because the Calendar() returned on a miss is a filler that cannot be
// told from a real result. Callers must test found before using the value.
Calendar by_name(std::string_view t, bool& found) {
    for (const auto& named : kNamedCalendars)
        if (names(named.name, t)) {
            found = true;
            return named.make();
        }
    found = false;
    return Calendar();
}

std::string listed_names() {
    std::string out;
    for (const auto& named : kNamedCalendars) {
        if (!named.listed) continue;
        if (!out.empty()) out += ", ";
        out += named.name;
    }
    return out;
}

// In folded form and with its opening parenthesis, so the bare word without one is treated as an
// unknown name.
constexpr std::string_view kJointPrefix = "jointcalendar(";

// Declared ahead because parse_joint and parse_folded call each other.
Result<Calendar> parse_folded(const std::string& t, const std::string& original, std::size_t nesting);

// t is folded and begins with the joint prefix; nesting counts the joint calendars around it, itself included.
Result<Calendar> parse_joint(const std::string& t, std::size_t nesting) {
    // Refused before its members are parsed, so a deeply nested text never recurses further.
    if (nesting > JointCalendar::kMaxDepth) return JointCalendar::depth_error();
    auto invalid = [&t] { return MVError::invalid_value(format("Invalid joint calendar: {}", t)); };
    // Both tests guard the subtraction below: for the bare prefix, the length of the inner text
    // would wrap round to a huge value.
    if (t.size() == kJointPrefix.size() || t.back() != ')') return invalid();
    const std::string_view inner(t.data() + kJointPrefix.size(), t.size() - kJointPrefix.size() - 1);
    std::vector<std::string> pieces;
    std::string current;
    int depth = 0;
    // Splits at commas outside any parentheses, so a nested joint calendar stays in one piece. The
    // inner text "joinholidays,target,jointcalendar(joinbusinessdays,japan,norway)" gives three
    // pieces, the last of them parsed by a further call.
    for (char ch : inner) {
        if (ch == '(') {
            ++depth;
        } else if (ch == ')') {
            if (depth == 0) return invalid();
            --depth;
        } else if (ch == ',' && depth == 0) {
            pieces.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is cleared before the next piece
            // is collected.
            current.clear();
            continue;
        }
        current += ch;
    }
    if (depth > 0) return invalid();
    // The last piece has no comma after it and is added here. pieces is therefore never empty, and
    // front() below is valid even for "jointcalendar()", whose single empty piece is then refused
    // as a rule.
    pieces.push_back(std::move(current));

    JointCalendarRule rule;
    if (pieces.front() == "joinholidays") {
        rule = JointCalendarRule::JoinHolidays;
    } else if (pieces.front() == "joinbusinessdays") {
        rule = JointCalendarRule::JoinBusinessDays;
    } else {
        return invalid();
    }
    std::vector<Calendar> members;
    members.reserve(pieces.size() - 1);
    // Starts at 1 because piece 0 is the rule. An empty piece, as left by a trailing comma,
    // matches no name and fails as an invalid calendar; the error quotes the member in lower case
    // and not the whole text.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        MV_TRY(Calendar member, parse_folded(pieces[i], pieces[i], nesting + 1));
        members.push_back(std::move(member));
    }
    // create() refuses a text with fewer than two members, so the count is not tested here.
    MV_TRY(JointCalendar joint, JointCalendar::create(std::move(members), rule));
    return Calendar(std::move(joint));
}

// t is used for matching, while original appears only in the error text. The table is tried first,
// and a joint text falls through to the prefix test.
Result<Calendar> parse_folded(const std::string& t, const std::string& original, std::size_t nesting) {
    bool found = false;
    Calendar c = by_name(t, found);
    if (found) return c;
    if (t.starts_with(kJointPrefix)) return parse_joint(t, nesting);
    // Names that stand for several markets (UnitedStates, Brazil) take the market in parentheses: list them all.
    return MVError::invalid_value(format(
        "Invalid calendar: {}; a calendar name is one of {} (in any case, without blanks), or "
        "JointCalendar(JoinHolidays or JoinBusinessDays, then two or more of these)",
        original, listed_names()));
}

}  // namespace

Result<Calendar> Calendar::try_from(std::string text) {
    const std::string folded = fold(text);
    // Nesting starts at 1, so an outermost joint calendar counts as level 1, just as
    // JointCalendar::create counts it.
    return parse_folded(folded, text, 1);
}

// The unnamed pointer is never read; its type alone picks this overload.
Result<Calendar> serial_parse(const Calendar*, std::string_view text) { return Calendar::try_from(std::string(text)); }

}  // namespace marivel::time::calendar
