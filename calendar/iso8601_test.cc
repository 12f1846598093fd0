#include "calendar/iso8601.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "calendar/testing/instants.h"

namespace kivo {
namespace {

using namespace std::string_view_literals;

using calendartest::kMay1At0800Z;

// Which attempt reads a text, and the instant (seconds since 1970) it gives.
struct ParseCase {
  std::string_view text;
  bool first;   // the attempt with a fraction reads it
  bool second;  // the attempt without one reads it
  double seconds = 0;
};

// Both attempts, the instant parseISO gives, and that it gives one exactly
// when an attempt reads the text.
TEST(ParseISO, ReadsTheTwoFormsAndNothingElse) {
  const ParseCase cases[] = {
      // The form with a fraction, any number of digits, kept to the digit.
      {"2024-05-01T08:00:00.250Z", true, false, kMay1At0800Z + 0.25},
      {"2024-05-01T08:00:00.000Z", true, false, kMay1At0800Z},
      {"2024-05-01T10:00:00.5+02:00", true, false, kMay1At0800Z + 0.5},
      {"2024-05-01T08:00:00.1Z", true, false, kMay1At0800Z + 0.1},
      {"2024-05-01T08:00:00.123456789Z", true, false, kMay1At0800Z + 0.123456789},
      {"2024-05-01T08:00:00.1234567891234Z", true, false, kMay1At0800Z + 0.123456789},
      // The form without.
      {"2024-05-01T08:00:00Z", false, true, kMay1At0800Z},
      {"2024-05-01T03:00:00-05:00", false, true, kMay1At0800Z},
      {"2024-05-01T13:45:00+05:45", false, true, kMay1At0800Z},
      {"2024-05-01T08:00:00+00:00", false, true, kMay1At0800Z},
      {"2024-05-01T08:00:00-00:00", false, true, kMay1At0800Z},
      {"2024-05-02T07:59:00+23:59", false, true, kMay1At0800Z},
      {"2024-04-30T08:01:00-23:59", false, true, kMay1At0800Z},
      // The lenient points chosen: lower-case t and z.
      {"2024-05-01t08:00:00z", false, true, kMay1At0800Z},
      {"2024-05-01t08:00:00.5z", true, false, kMay1At0800Z + 0.5},
      // Calendar edges: leap days, the day changing with the offset, the
      // first and last years, before 1970.
      {"2024-02-29T00:00:00Z", false, true, 1709164800.0},
      {"2000-02-29T12:00:00Z", false, true, 951825600.0},
      {"2024-12-31T23:30:00-01:00", false, true, 1735691400.0},
      {"0001-01-01T00:00:00Z", false, true, -62135596800.0},
      {"0000-01-01T00:00:00Z", false, true, -62167219200.0},
      {"9999-12-31T23:59:59Z", false, true, 253402300799.0},
      {"9999-12-31T23:59:59.999-23:59", true, false, 253402300799.0 + 86340 + 0.999},
      {"1969-12-31T23:59:59.5Z", true, false, -0.5},
      // Neither: a date alone, no zone, a space for the T, offsets without
      // a colon or minutes, an empty fraction, a comma, basic forms.
      {"2024-05-01", false, false},
      {"2024-05-01T08:00:00", false, false},
      {"2024-05-01T08:00:00.250", false, false},
      {"2024-05-01 08:00:00Z", false, false},
      {"2024-05-01T08:00Z", false, false},
      {"2024-05-01T08:00:00+0200", false, false},
      {"2024-05-01T08:00:00+02", false, false},
      {"2024-05-01T08:00:00.Z", false, false},
      {"2024-05-01T08:00:00,5Z", false, false},
      {"20240501T080000Z", false, false},
      {"", false, false},
      {"Z", false, false},
      // Blanks and text around it.
      {" 2024-05-01T08:00:00Z", false, false},
      {"2024-05-01T08:00:00Z ", false, false},
      {"2024-05-01T08:00:00Z\n", false, false},
      {"2024-05-01T08:00:00ZZ", false, false},
      {"2024-05-01T08:00:00.5Z.5", false, false},
      // Field widths and signs.
      {"24-05-01T08:00:00Z", false, false},
      {"+2024-05-01T08:00:00Z", false, false},
      {"-2024-05-01T08:00:00Z", false, false},
      {"12024-05-01T08:00:00Z", false, false},
      {"2024-5-01T08:00:00Z", false, false},
      {"2024-05-01T8:00:00Z", false, false},
      {"2024-05-01T08:00:00+2:00", false, false},
      // Fields out of range.
      {"2024-00-01T08:00:00Z", false, false},
      {"2024-13-01T08:00:00Z", false, false},
      {"2024-05-00T08:00:00Z", false, false},
      {"2024-04-31T08:00:00Z", false, false},
      {"2023-02-29T08:00:00Z", false, false},
      {"1900-02-29T08:00:00Z", false, false},
      {"2024-05-01T24:00:00Z", false, false},
      {"2024-05-01T08:60:00Z", false, false},
      {"2024-05-01T23:59:60Z", false, false},
      {"2024-05-01T08:00:00+24:00", false, false},
      {"2024-05-01T08:00:00+02:60", false, false},
      // Digits that are not ASCII (Arabic-Indic zero) and a NUL inside.
      {"2024-05-01T08:00:0\xd9\xa0Z", false, false},
      {"2024-05-01T08:00:00Z\0"sv, false, false},
      {"2024-05-01T08:00\0:00Z"sv, false, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Instant> first = parseInternetDateTime(c.text, FractionalSeconds::Required);
    std::optional<Instant> second = parseInternetDateTime(c.text, FractionalSeconds::Absent);
    EXPECT_EQ(first.has_value(), c.first);
    EXPECT_EQ(second.has_value(), c.second);
    std::optional<Instant> parsed = parseISO(c.text);
    ASSERT_EQ(parsed.has_value(), c.first || c.second);
    if (parsed) {
      EXPECT_NEAR(parsed->time_since_epoch().count(), c.seconds, 1e-6);
    }
  }
}

// The sub-second part survives in full, not just to the millisecond.
TEST(ParseISO, KeepsTheFractionToTheMicrosecond) {
  std::optional<Instant> parsed = parseISO("2024-05-01T08:00:00.000250Z");
  ASSERT_TRUE(parsed);
  EXPECT_NEAR(parsed->time_since_epoch().count() - kMay1At0800Z, 0.00025, 5e-7);
  EXPECT_GT(*parsed, *parseISO("2024-05-01T08:00:00Z"));
}

TEST(FormatUtcSeconds, WritesWholeSecondsInUtc) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    const char* text;  // nullptr: no text
  } cases[] = {
      {kMay1At0800Z - 7200, "2024-05-01T06:00:00Z"},
      // The fraction is cut off towards the past, before 1970 too.
      {kMay1At0800Z + 0.999, "2024-05-01T08:00:00Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {0, "1970-01-01T00:00:00Z"},
      {1709164800.0 + 86399, "2024-02-29T23:59:59Z"},
      // The first and last writable seconds, and the ones just outside.
      {-62135596800.0, "0001-01-01T00:00:00Z"},
      {253402300799.9, "9999-12-31T23:59:59Z"},
      {-62135596800.5, nullptr},
      {253402300800.0, nullptr},
      {-62167219200.0, nullptr},  // year 0
      {1e300, nullptr},
      {-1e300, nullptr},
      {nan, nullptr},
      {infinity, nullptr},
      {-infinity, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::optional<std::string> text = formatUtcSeconds(Instant(Seconds(c.seconds)));
    if (c.text) {
      EXPECT_EQ(text, std::optional<std::string>(c.text));
    } else {
      EXPECT_EQ(text, std::nullopt);
    }
  }
}

// What the window reads back as is what the records write, to the second.
TEST(FormatUtcSeconds, WritesWhatParseISOReads) {
  for (const char* text : {"2024-05-01T08:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                           "1900-03-01T00:00:00Z", "2100-02-28T23:59:59Z", "1969-07-20T20:17:40Z"}) {
    std::optional<Instant> parsed = parseISO(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(formatUtcSeconds(*parsed), std::optional<std::string>(text));
  }
}

}  // namespace
}  // namespace kivo
