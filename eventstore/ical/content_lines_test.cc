/*
 * Checks the content line functions and the iCalendar date functions, largely through tables of
 * inputs and expected results. Where a function has a counterpart, its output is fed back:
 * escapeText through unescapeText, foldLine through unfold, and absoluteTriggerLine through
 * parseDateText and instantOfUtc. The lines from dueLine are compared as text alone. The tests
 * share no state, so they can run in any order.
 */
#include "eventstore/ical/content_lines.h"

#include <gtest/gtest.h>

#include <cmath>

#include "eventstore/ical/ical_dates.h"

namespace kivo {
namespace {

TEST(ContentLinesTest, SplitsFoldedLinesAndNestsComponents) {
  std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY;LANGUAGE=en:a folded\r\n  value\r\n\tand more\r\n"
      "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nUID:u\r\nEND:VTODO\r\nBEGIN:X-THING\r\nEND:VCALENDAR";
  ContentLines content = splitContentLines(text);
  // Twelve physical lines make ten content lines, because the two that start with a space or a tab
  // continue SUMMARY at index 2. The count is asserted since the checks below index into the list.
  ASSERT_EQ(content.lines.size(), 10u);
  EXPECT_EQ(content.lines[2].name, "SUMMARY");
  // Unfolding drops the line end and one whitespace character after it. The second space before
  // "value" therefore survives, while the single tab before "and more" vanishes.
  EXPECT_EQ(unfold(content.raw(2)), "SUMMARY;LANGUAGE=en:a folded valueand more");
  EXPECT_EQ(content.raw(9), "END:VCALENDAR");
  ASSERT_EQ(content.components.size(), 4u);
  EXPECT_EQ(content.components[1].name, "VTODO");
  EXPECT_EQ(content.components[1].parent, 0);
  EXPECT_EQ(content.components[2].parent, 1);
  EXPECT_EQ(content.ownLines(1), (std::vector<size_t>{2, 6}));
  EXPECT_EQ(content.children(1), (std::vector<size_t>{2}));
  // An unclosed block inside the calendar ends with the calendar's END.
  EXPECT_EQ(content.components[3].name, "X-THING");
  EXPECT_EQ(content.components[3].end, 9u);
  EXPECT_FALSE(content.components[3].closed);
  EXPECT_EQ(content.rawComponent(3), "BEGIN:X-THING\r\n");
  EXPECT_EQ(content.components[0].end, 9u);
  EXPECT_TRUE(content.components[0].closed);
  EXPECT_EQ(content.rawComponent(2), "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n");
}

TEST(ContentLinesTest, ValuesAndParameters) {
  struct Case {
    std::string line;
    std::string value;
    std::string tzid;
  };
  const Case cases[] = {
      {"DUE;TZID=Europe/Berlin:20240501T080000", "20240501T080000", "Europe/Berlin"},
      {"DUE;TZID=\"odd:zone;name\";VALUE=DATE-TIME:20240501T080000", "20240501T080000", "odd:zone;name"},
      {"SUMMARY:a: b", "a: b", ""},
      {"X-EMPTY:", "", ""},
      {"NO-VALUE", "", ""},
  };
  for (const Case& c : cases) {
    // For "NO-VALUE" valueStart gives the line's size, where substr is still valid and returns an
    // empty string.
    EXPECT_EQ(c.line.substr(valueStart(c.line)), c.value) << c.line;
    // The lower-case name also pins that parameter names match without regard to case.
    EXPECT_EQ(parameter(c.line, "tzid"), c.tzid) << c.line;
  }
}

TEST(ContentLinesTest, TextEscapingRoundTripsAndCrNulAreNormalised) {
  // "\\n literal" holds a backslash and an n, which must not come back as a line break, so the
  // backslash itself has to be escaped.
  const std::string texts[] = {"plain", "a;b,c\\d", "line\nbreak", "  spaces at both ends  ", "\ttab", "\\n literal",
                               "ends in backslash\\"};
  for (const std::string& text : texts) EXPECT_EQ(unescapeText(escapeText(text)), text) << text;
  EXPECT_EQ(escapeText("a;b,c\\d\ne"), "a\\;b\\,c\\\\d\\ne");
  EXPECT_EQ(unescapeText("x\\Ny\\:z"), "x\ny\\:z");  // unknown escapes stay as written

  struct Normal {
    std::string in, out;
  };
  // The NUL case passes its length because a string built from the bare literal would stop at the
  // NUL. In "a\r\r\nb" the first CR stands alone and the second pairs with the LF, which gives two
  // line breaks; "a\n\rb" has no CR LF pair and also gives two.
  const Normal normals[] = {
      {std::string("a\0b", 3), "ab"}, {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"}, {"a\n\rb", "a\n\nb"},
  };
  for (const Normal& n : normals) EXPECT_EQ(normalizeText(n.in), n.out);
}

TEST(ContentLinesTest, FoldsAt75OctetsWithoutSplittingUtf8) {
  const std::string texts[] = {
      "SUMMARY:" + std::string(200, 'x'),
      "SUMMARY:" + std::string(66, 'x') + "ééééééééé€€€€€€€€😀😀😀😀😀",
      "SUMMARY:short",
      "SUMMARY:" + std::string(67, 'y'),  // exactly 75
      "SUMMARY:" + std::string(90, '\x80'),  // not UTF-8: still folded
  };
  for (const std::string& text : texts) {
    for (std::string_view eol : {"\r\n", "\n"}) {
      std::string folded = foldLine(text, eol);
      EXPECT_TRUE(folded.ends_with(eol));
      EXPECT_EQ(unfold(folded), text);
      size_t at = 0;
      while (at < folded.size()) {
        size_t end = folded.find(eol, at);
        std::string_view line = std::string_view(folded).substr(at, end - at);
        // The limit is in octets and leaves out the line end, but it includes the whitespace that
        // starts a continuation line.
        EXPECT_LE(line.size(), 75u) << line;
        if (text.find('\x80') == std::string::npos && end + eol.size() < folded.size()) {
          // The next line does not start inside a UTF-8 sequence.
          EXPECT_NE(static_cast<unsigned char>(folded[end + eol.size() + 1]) & 0xC0, 0x80) << text;
        }
        at = end + eol.size();
      }
    }
  }
  // The name and colon take 8 octets, and 67 more make exactly 75, which still fits on one
  // physical line.
  EXPECT_EQ(foldLine("SUMMARY:" + std::string(67, 'y'), "\r\n").find("\r\n "), std::string::npos);
}

TEST(ContentLinesTest, LineEndingsOfTheFile) {
  EXPECT_EQ(lineEndingOf("A\r\nB\n"), "\r\n");
  // The first line end decides, even when later ones differ.
  EXPECT_EQ(lineEndingOf("A\nB\r\n"), "\n");
  EXPECT_EQ(lineEndingOf("no end"), "\r\n");
  // A last line without a line end does not gain one.
  EXPECT_EQ(withLineEnding("a\r\nb\nc", "\n"), "a\nb\nc");
  EXPECT_EQ(withLineEnding("a\nb\n", "\r\n"), "a\r\nb\r\n");
}

// A date with hour, minute, second and zone all unset, the form that dueLine writes as VALUE=DATE.
DateComponents day(int y, int m, int d) { return {y, m, d, std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }
// The second stays optional so that a case can give a time without one; dueLine then writes 00.
DateComponents at(int y, int m, int d, int h, int min, std::optional<int> s, std::optional<std::string> zone) {
  DateComponents result = day(y, m, d);
  result.hour = h;
  result.minute = min;
  result.second = s;
  result.timeZone = std::move(zone);
  return result;
}

TEST(IcalDatesTest, DueLinesForEveryYearAndRefusals) {
  struct Case {
    DateComponents due;
    std::string line;  // empty: refused
  };
  DateComponents zonedDate = day(2024, 5, 1);
  zonedDate.timeZone = "UTC";
  // The accepted cases cover both ends of the year range and the date-only, floating, UTC and TZID
  // forms, with quotes around a zone name that holds a colon. Each refused case breaks one rule,
  // such as 29 February in 2023, which is no leap year, or minute 60.
  const std::vector<Case> cases = {
      {day(2024, 5, 1), "DUE;VALUE=DATE:20240501"},
      {at(1, 1, 1, 0, 0, std::nullopt, std::nullopt), "DUE:00010101T000000"},
      {at(9999, 12, 31, 23, 59, 59, "UTC"), "DUE:99991231T235959Z"},
      {at(3001, 2, 28, 8, 30, 0, "Europe/Berlin"), "DUE;TZID=Europe/Berlin:30010228T083000"},
      {at(2024, 5, 1, 8, 0, 0, "A:B"), "DUE;TZID=\"A:B\":20240501T080000"},
      {at(0, 12, 31, 8, 0, 0, "UTC"), ""},
      {at(10000, 1, 1, 8, 0, 0, "UTC"), ""},
      {day(-5, 1, 1), ""},
      {day(2023, 2, 29), ""},
      {day(2024, 13, 1), ""},
      {zonedDate, ""},
      {at(2024, 5, 1, 8, 60, 0, std::nullopt), ""},
  };
  for (const Case& c : cases) {
    Result<std::string> line = dueLine(c.due);
    EXPECT_EQ(line.isOk(), !c.line.empty()) << c.line;
    if (line.isOk()) {
      EXPECT_EQ(line.value(), c.line);
    }
  }
  // The refusal must name the offending year, so that whoever reads the message can find the bad
  // date.
  EXPECT_NE(dueLine(at(10000, 1, 1, 8, 0, 0, "UTC")).status().message().find("10000"), std::string::npos);
}

TEST(IcalDatesTest, TriggersAndDatesReadBackForEveryYear) {
  struct Case {
    double seconds;
    std::string text;  // empty: refused
  };
  // The bounds are tested from both sides: 253402300799.5 still falls in the last second of 9999,
  // and 253402300800 is refused. Fractions round down, so -1.5 becomes second -2, which is
  // 23:59:58 on the day before the epoch.
  const Case cases[] = {
      {0, "TRIGGER;VALUE=DATE-TIME:19700101T000000Z"},
      {-62135596800, "TRIGGER;VALUE=DATE-TIME:00010101T000000Z"},
      {253402300799.5, "TRIGGER;VALUE=DATE-TIME:99991231T235959Z"},
      {-1.5, "TRIGGER;VALUE=DATE-TIME:19691231T235958Z"},
      {32535216000.246, "TRIGGER;VALUE=DATE-TIME:30010101T000000Z"},
      {-62135596801, ""},
      {253402300800, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> line = absoluteTriggerLine(Instant(Seconds(c.seconds)));
    ASSERT_EQ(line.isOk(), !c.text.empty()) << c.seconds;
    if (!line.isOk()) continue;
    EXPECT_EQ(line.value(), c.text);
    std::optional<DateText> date = parseDateText(c.text.substr(c.text.find(':') + 1));
    ASSERT_TRUE(date && date->isUtc);
    // The text carries whole seconds, so the instant read back equals the floor of the input and
    // not the input itself.
    EXPECT_EQ(instantOfUtc(date->components).time_since_epoch().count(), std::floor(c.seconds));
  }
  // "20240501T2400" lacks its seconds, "20240501T240000" has hour 24, and "00000101" has year 0.
  // With "ZZ" the text is 17 characters long, so no Z is taken off and the length check fails.
  const char* invalid[] = {"2024050", "20240230", "20240501T2400", "20240501T240000", "20240501X080000", "00000101",
                           "2024-05-01", "20240501T080000ZZ"};
  for (const char* text : invalid) EXPECT_FALSE(parseDateText(text)) << text;
}

}  // namespace
}  // namespace kivo
