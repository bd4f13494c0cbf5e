/*
 * Checks how dates, periods, date-times and the related enums travel through JSON when they sit
 * inside a larger record. A sample record is read, compared, written and read again, then spoiled
 * one field at a time to check the error message and the path that locates it. Reading accepts
 * looser spellings than writing produces, so the written JSON is compared with a separate
 * normalised text and not with the input. Frequency names and date-time texts are also converted
 * on their own, outside the record.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "time/date.hpp"
#include "time/datetime.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/serialization/serialization.hpp"

namespace ser = marivel::utils::serialization;
using marivel::time::date::Date;
using marivel::time::datetime::DateTime;
using marivel::time::enums::BusinessDayConvention;
using marivel::time::enums::DateGenerationRule;
using marivel::time::enums::Frequency;
using marivel::time::enums::kFrequencies;
using marivel::time::enums::TimeUnit;
using marivel::time::period::Period;
using nlohmann::json;

namespace {

// A record of every shape the date types take inside dicts.
struct Terms {
    Date start;
    // An empty optional is null in JSON, both when read and when written.
    std::optional<Date> end;
    std::vector<Date> dates;
    // Becomes a JSON object whose keys are date texts, so dates must also convert as keys, not
    // just as values.
    std::map<Date, double> fixings;
    // Becomes an array of two-element arrays, keeping the order given and allowing a date to
    // repeat, unlike the map above.
    std::vector<std::pair<Date, double>> flows;
    Period tenor;
    std::optional<Period> stub;
    DateTime stamp;
    // The enum members have initialisers because, without them, a default-initialised Terms would
    // hold indeterminate values.
    Frequency frequency = Frequency::Annual;
    BusinessDayConvention convention = BusinessDayConvention::Following;
    DateGenerationRule rule = DateGenerationRule::Backward;
    // Pairs each JSON key with a member pointer. The keys must match those in sample_json and the
    // paths expected in error rows, so a new field has to be added in these places too.
    template <class V>
    static void describe(V& v) {
        v.record("Terms");
        v.field("start", &Terms::start);
        v.field("end", &Terms::end);
        v.field("dates", &Terms::dates);
        v.field("fixings", &Terms::fixings);
        v.field("flows", &Terms::flows);
        v.field("tenor", &Terms::tenor);
        v.field("stub", &Terms::stub);
        v.field("stamp", &Terms::stamp);
        v.field("frequency", &Terms::frequency);
        v.field("convention", &Terms::convention);
        v.field("rule", &Terms::rule);
    }
    // Compares member by member, so the round-trip check below also covers fields that have no
    // assertion of their own.
    friend bool operator==(const Terms&, const Terms&) = default;
};

// Several spellings differ from what writing gives: the unpadded key "2024-3-1", the tenor "1Y6M"
// and a stamp with a +02:00 offset. "0024-01-02" means the year 24, not 2024.
json sample_json() {
    return json::parse(R"({
        "start": "2024-03-15", "end": null, "dates": ["2024-06-17", "0024-01-02"],
        "fixings": {"2024-03-14": 0.031, "2024-3-1": 0.03}, "flows": [["2024-09-16", 1.5]],
        "tenor": "1Y6M", "stub": null, "stamp": "2024-03-15T12:30:00.25+02:00",
        "frequency": "Quarterly", "convention": "ModifiedFollowing", "rule": "CDS2015"})");
}

// Returns the message and path of the failure. A successful read gives the marker "<read>", so
// that a bad value wrongly accepted can be told apart from an error.
std::pair<std::string, std::string> read_error(const json& j) {
    auto r = ser::from_json<Terms>(j);
    if (r) return {"<read>", ""};
    return {r.error().message(), r.error().path_text()};
}

}  // namespace

TEST(DateDictForms, ReadAndWriteTexts) {
    auto r = ser::from_json<Terms>(sample_json());
    ASSERT_TRUE(r.ok()) << r.error().message() << " at " << r.error().path_text();
    const Terms& t = *r;
    EXPECT_EQ(t.start, Date::ymd(2024, 3, 15));
    EXPECT_FALSE(t.end.has_value());
    EXPECT_EQ(t.dates[1], Date::ymd(24, 1, 2));
    // Order comes from the dates, not the key texts: as strings "2024-3-1" would sort after
    // "2024-03-14", but 1 March comes first.
    EXPECT_EQ(t.fixings.begin()->first, Date::ymd(2024, 3, 1));
    // 1Y6M is folded into one unit: 12 + 6 = 18 months, which is also why it is written back as
    // "18M".
    EXPECT_EQ(t.tenor, Period(18, TimeUnit::Months));
    EXPECT_EQ(t.stamp.hour(), 10u);
    EXPECT_EQ(t.frequency, Frequency::Quarterly);
    EXPECT_EQ(t.rule, DateGenerationRule::CDS2015);

    auto written = ser::to_json(t);
    ASSERT_TRUE(written.ok());
    // The normalised form of the sample: padded date keys, the tenor in months, and the stamp
    // moved to UTC with .25 widened to .250.
    const json expected = json::parse(R"({
        "start": "2024-03-15", "end": null, "dates": ["2024-06-17", "0024-01-02"],
        "fixings": {"2024-03-01": 0.03, "2024-03-14": 0.031}, "flows": [["2024-09-16", 1.5]],
        "tenor": "18M", "stub": null, "stamp": "2024-03-15T10:30:00.250+00:00",
        "frequency": "Quarterly", "convention": "ModifiedFollowing", "rule": "CDS2015"})");
    EXPECT_EQ(*written, expected);
    // Normalising must lose nothing, so reading the written form has to give a record equal to the
    // first one.
    auto again = ser::from_json<Terms>(*written);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, t);
}

TEST(DateDictForms, FailuresNameTheFieldAndTheEngineError) {
    struct Row { const char* key; json value; const char* message; const char* path; };
    // The date hint depends on the fault: a well-formed text naming no real day gets the calendar
    // reason, while "2024-1" gets the expected format. A bad list element is located by its
    // zero-based index, dates[1]. An empty message means only the path is checked here; the
    // frequency texts are compared in full in the next test.
    const Row rows[] = {
        // Written YYYY-MM-DD but naming no day: told why.
        {"start", "2024-02-30",
         "'2024-02-30' is not a date (February 2024 has 29 days): Date parsing error: input is out of range", "start"},
        {"start", 20240315, "invalid type: integer `20240315`, expected a string", "start"},
        {"dates", json::array({"2024-01-01", "2024-1"}),
         "'2024-1' is not a date (expected YYYY-MM-DD, such as 2025-01-31): Date parsing error: premature end of input",
         "dates[1]"},
        {"tenor", "6", "Period operation error: Missing period unit", "tenor"},
        {"tenor", 6, "invalid type: integer `6`, expected a string in the format like 1Y or 1Y6M", "tenor"},
        {"stamp", "2024-03-15T10:30:00",
         "'2024-03-15T10:30:00' is not a date-time (expected RFC 3339 with an offset, such as 2025-03-10T10:00:00Z): "
         "Date parsing error: premature end of input",
         "stamp"},
        {"frequency", "quarterly", "", "frequency"},
        {"frequency", 4, "", "frequency"},
    };
    for (const auto& r : rows) {
        // Each row starts from a fresh sample, so the replaced field is the only fault and the
        // reported path can't come from an earlier row.
        json j = sample_json();
        j[r.key] = r.value;
        auto [message, path] = read_error(j);
        if (*r.message) EXPECT_EQ(message, r.message) << r.key;
        // Needed for the rows with an empty message, which would otherwise not state outright that
        // the read must fail.
        EXPECT_NE(message, "<read>") << r.key;
        EXPECT_EQ(path, r.path) << r.key;
    }
    json bad_key = sample_json();
    // The first key is valid, so the error has to come from the second, whose month is 14.
    bad_key["fixings"] = json::parse(R"({"2024-03-14": 1.0, "2024-14-01": 2.0})");
    auto [message, path] = read_error(bad_key);
    EXPECT_EQ(message,
              "'2024-14-01' is not a date (there is no month 14: months run from 1 to 12): Date parsing error: input "
              "is out of range");
    // Only the field name is required to appear; how the path shows a faulty key is left open.
    EXPECT_NE(path.find("fixings"), std::string::npos);
}

TEST(DateDictForms, FrequencyNamesExactCaseAndOneKeyMaps) {
    // Writes and rereads each value listed in kFrequencies, so a name that the writer and reader
    // spell differently fails here.
    for (Frequency f : kFrequencies) {
        auto written = ser::to_json(f);
        ASSERT_TRUE(written.ok());
        auto back = ser::from_json<Frequency>(*written);
        ASSERT_TRUE(back.ok()) << written->dump();
        EXPECT_EQ(*back, f);
    }
    // A variant may also be given as an object with the name as its one key and null as its value.
    EXPECT_EQ(*ser::from_json<Frequency>(json::parse(R"({"Monthly": null})")), Frequency::Monthly);
    // Names match by exact case, so "quarterly" is unknown although "Quarterly" is valid.
    auto lower = ser::from_json<Frequency>(json("quarterly"));
    ASSERT_FALSE(lower.ok());
    // The unknown-name error lists all thirteen names in declaration order.
    EXPECT_EQ(lower.error().message(),
              "unknown variant `quarterly`, expected one of `NoFrequency`, `Once`, `Annual`, `Semiannual`, "
              "`EveryFourthMonth`, `Quarterly`, `Bimonthly`, `Monthly`, `EveryFourthWeek`, `Biweekly`, `Weekly`, "
              "`Daily`, `OtherFrequency`");
    auto wrong_type = ser::from_json<Frequency>(json(4));
    ASSERT_FALSE(wrong_type.ok());
    // "string or map" reflects the two accepted shapes, a plain name or a one-key object.
    EXPECT_EQ(wrong_type.error().message(), "invalid type: integer `4`, expected string or map");
}

TEST(DateDictForms, DateTimesOfYearsZeroToNineThousandRoundTrip) {
    // These texts are already in the form the writer produces: a +00:00 offset and 0, 3 or 9
    // fraction digits. They include the first and last instants that four-digit years can express,
    // and a leap second.
    const char* texts[] = {"0000-01-01T00:00:00+00:00", "1999-12-31T23:59:59.999+00:00",
                           "9999-12-31T23:59:59.999999999+00:00", "2016-12-31T23:59:60+00:00"};
    for (const char* t : texts) {
        auto v = ser::from_json<DateTime>(json(t));
        ASSERT_TRUE(v.ok()) << t;
        // Compares JSON text and not date-time values, so a change of spelling fails even when the
        // instant stays the same.
        EXPECT_EQ(*ser::to_json(*v), json(t));
    }
}
