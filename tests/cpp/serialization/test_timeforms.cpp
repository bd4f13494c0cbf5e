/*
 * Checks how dates, periods, optional date-times, enumerations and date-keyed maps travel through
 * the JSON layer as text. A small struct registers its fields in describe, and both tests parse
 * JSON into it with from_json. One test writes the parsed value back and compares the text, and
 * the other feeds in bad values and compares the message and field path of each error.
 */
#include <gtest/gtest.h>

#include "utils/serialization/serialization.hpp"
#include "time/date.hpp"
#include "time/datetime.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"

namespace ser = marivel::utils::serialization;
using marivel::time::date::Date;
using marivel::time::datetime::DateTime;
using marivel::time::enums::Frequency;
using marivel::time::period::Period;
using nlohmann::json;

namespace {
struct Fixing {
    Date date;
    Period tenor;
    // The failure inputs below leave this out and still expect the complaint to be about another
    // field, so an absent optional must not be an error of its own.
    std::optional<DateTime> stamp;
    Frequency frequency = Frequency::Quarterly;
    std::map<Date, double> history;
    template <class V>
    static void describe(V& v) {
        v.record("Fixing");
        v.field("date", &Fixing::date);
        v.field("tenor", &Fixing::tenor);
        v.field("stamp", &Fixing::stamp);
        v.field("frequency", &Fixing::frequency, {.defaulted = true});
        v.field("history", &Fixing::history, {.defaulted = true});
    }
};
}  // namespace

TEST(SerializationTimeForms, DatesPeriodsAndEnumerationsAsText) {
    auto r = ser::from_json<Fixing>(json::parse(
        R"({"date": "2024-02-29", "tenor": "1Y6M", "stamp": "2024-03-01T10:00:00+00:00", "frequency": "Monthly",
            "history": {"2024-01-02": 0.5}})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->date, Date::ymd(2024, 2, 29));
    EXPECT_EQ(r->frequency, Frequency::Monthly);
    auto j = ser::to_json(*r);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["date"], "2024-02-29");
    // Text is not kept as typed: 1Y6M is 12 + 6 months, so it comes back in the single unit form
    // 18M.
    EXPECT_EQ((*j)["tenor"], "18M");
    EXPECT_EQ((*j)["stamp"], "2024-03-01T10:00:00+00:00");
    EXPECT_EQ((*j)["frequency"], "Monthly");
    EXPECT_EQ((*j)["history"].dump(), R"({"2024-01-02":0.5})");
}

TEST(SerializationTimeForms, FailuresAtTheFieldPath) {
    struct Case {
        const char* input;
        const char* message;
        const char* path;
    };
    // Each row spoils one value and keeps the required date and tenor present, so the expected
    // path is unambiguous. A bad map key is reported at the map's field, history, not at the key.
    const Case cases[] = {
        // A date that does not read is told back with the form it needs, or why it names no day.
        {R"({"date": "2024-02-30", "tenor": "1Y"})",
         "'2024-02-30' is not a date (February 2024 has 29 days): Date parsing error: input is out of range", "date"},
        {R"({"date": "2024-02", "tenor": "1Y"})",
         "'2024-02' is not a date (expected YYYY-MM-DD, such as 2025-01-31): Date parsing error: premature end of "
         "input",
         "date"},
        {R"({"date": 20240201, "tenor": "1Y"})", "invalid type: integer `20240201`, expected a string", "date"},
        {R"({"date": "2024-02-01", "tenor": 5})",
         "invalid type: integer `5`, expected a string in the format like 1Y or 1Y6M", "tenor"},
        {R"({"date": "2024-02-01", "tenor": "1Y", "frequency": "quarterly"})",
         "unknown variant `quarterly`, expected one of `NoFrequency`, `Once`, `Annual`, `Semiannual`, "
         "`EveryFourthMonth`, `Quarterly`, `Bimonthly`, `Monthly`, `EveryFourthWeek`, `Biweekly`, `Weekly`, "
         "`Daily`, `OtherFrequency`",
         "frequency"},
        {R"({"date": "2024-02-01", "tenor": "1Y", "history": {"2024-13-01": 1}})",
         "'2024-13-01' is not a date (there is no month 13: months run from 1 to 12): Date parsing error: input is "
         "out of range",
         "history"},
    };
    for (const auto& c : cases) {
        auto r = ser::from_json<Fixing>(json::parse(c.input));
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().message(), c.message) << c.input;
        EXPECT_EQ(r.error().path_text(), c.path) << c.input;
    }
    auto bad_period = ser::from_json<Fixing>(json::parse(R"({"date": "2024-02-01", "tenor": "5X"})"));
    ASSERT_FALSE(bad_period.ok());
    // rfind with start position 0 can match at the beginning alone, which makes this a starts-with
    // check that leaves the rest of the message free.
    EXPECT_EQ(bad_period.error().message().rfind("Period operation error: ", 0), 0u) << bad_period.error().message();
}
