/*
 * Checks that reminders survive the way from iCalendar text to fields and back. The reading tests
 * feed hand-written files to readTodo() and compare single fields; the writing tests take the
 * fields as read, change a Reminder made from them, render it with renderNewTodo() or
 * renderUpdatedTodo() and read the result again. Where bytes must be preserved, the rendered text
 * itself is compared too. The fixture prepares libical before each test, which the reading
 * functions require.
 */
#include "eventstore/ical/vtodo.h"

#include <gtest/gtest.h>

#include "eventstore/ical/libical.h"
#include "eventstore/ical/todo_editor.h"
#include "eventstore/testing/calendar_text.h"

namespace kivo {
namespace {

using testing::todoFile;

// The values follow the order year, month, day, hour, minute, second, zone. Parts that were not
// given are nullopt and not 0, because the comparison tells the two apart.
DateComponents date(int y, int m, int d) { return {y, m, d, std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }
// The shape of a floating time on a full minute, where the second is left unset.
DateComponents minute(int y, int m, int d, int h, int min) { return {y, m, d, h, min, std::nullopt, std::nullopt}; }
// For UTC and zoned times, which carry their second even when it is 0.
DateComponents zoned(int y, int m, int d, int h, int min, int s, std::string zone) { return {y, m, d, h, min, s, zone}; }

// 2024-05-01T08:00:00Z
const Instant kMay1At8Utc = Instant(Seconds(1714550400));

// Gives the tests a prepared libical and the two steps they share: text to fields, and fields to a
// reminder that can be edited.
class VtodoTest : public ::testing::Test {
 protected:
  void SetUp() override { prepareLibical(); }

  static TodoFields read(const std::string& text) {
    std::optional<TodoFields> fields = readTodo(text);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read is recorded
    // with its text and the test goes on with empty fields.
    EXPECT_TRUE(fields.has_value()) << text;
    return fields.value_or(TodoFields{});
  }

  static ReminderRef reminderFrom(const TodoFields& fields) {
    return std::make_shared<Reminder>(reminderWithFields(fields));
  }
};

TEST_F(VtodoTest, ReadsPeerFilesWithCrLfLfFoldingAndAnyPropertyOrder) {
  // The title is folded inside a word: the line break and the one space after it are removed, so
  // "lo" and "ng" join to "long". DESCRIPTION and DUE come before UID to show that the order is
  // free.
  std::string crlf = "BEGIN:VCALENDAR\r\nPRODID:-//peer//EN\r\nVERSION:2.0\r\nBEGIN:VTODO\r\n"
                     "DESCRIPTION:first line\\nsecond\\, with comma\r\nDUE:20240501T080000\r\n"
                     "SUMMARY:A long title that a peer folded over more than one line because it is lo\r\n ng\r\n"
                     "UID:peer-1\r\nDTSTAMP:20240101T000000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  TodoFields fields = read(crlf);
  EXPECT_EQ(fields.uid, "peer-1");
  EXPECT_EQ(fields.title, "A long title that a peer folded over more than one line because it is long");
  EXPECT_EQ(fields.notes, "first line\nsecond, with comma");
  EXPECT_EQ(fields.due, minute(2024, 5, 1, 8, 0));
  EXPECT_FALSE(fields.completed);

  std::string lf = crlf;
  // Each round erases the CR of the first CR LF left, until the text has bare LF endings; the
  // fields must not depend on the line ending.
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  TodoFields fromLf = read(lf);
  EXPECT_EQ(fromLf.title, fields.title);
  EXPECT_EQ(fromLf.notes, fields.notes);
  EXPECT_EQ(fromLf.due, fields.due);
}

TEST_F(VtodoTest, ReadsEveryFormOfCompletion) {
  struct Case {
    std::vector<std::string> lines;
    bool completed;
  };
  // Each of the first three lines is enough by itself. The percentages 50 and 10 stay under the
  // limit of 100, and a file with none of these properties is open.
  const Case cases[] = {
      {{"STATUS:COMPLETED"}, true},
      {{"COMPLETED:20240502T100000Z"}, true},
      {{"PERCENT-COMPLETE:100"}, true},
      {{"PERCENT-COMPLETE:50"}, false},
      {{"STATUS:NEEDS-ACTION"}, false},
      {{"STATUS:IN-PROCESS", "PERCENT-COMPLETE:10"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"UID:x", "SUMMARY:t"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(read(todoFile(lines)).completed, c.completed) << (c.lines.empty() ? "nothing" : c.lines[0]);
  }
}

TEST_F(VtodoTest, ReadsDueDatesInEveryForm) {
  // The zone name is unknown to the system and has a fixed offset of +0300, so 11:00 local time
  // must come back as 08:00 UTC.
  const std::string customZone =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Custom Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTODO\r\nUID:z\r\nDUE;TZID=Custom Standard Time:20240501T110000\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  struct Case {
    std::string text;
    std::optional<DateComponents> due;
  };
  // The floating times show the rule for seconds: 080000 gives none, 080030 gives 30. A TZID that
  // nothing defines keeps its name and its local time.
  const Case cases[] = {
      {todoFile({"UID:a", "DUE:20240501T080000"}), minute(2024, 5, 1, 8, 0)},
      {todoFile({"UID:a", "DUE:20240501T080030"}), DateComponents{2024, 5, 1, 8, 0, 30, std::nullopt}},
      {todoFile({"UID:a", "DUE:20240501T080000Z"}), zoned(2024, 5, 1, 8, 0, 0, "UTC")},
      {todoFile({"UID:a", "DUE;TZID=Europe/Berlin:20240501T080000"}), zoned(2024, 5, 1, 8, 0, 0, "Europe/Berlin")},
      // As Evolution writes the zones libical has built in.
      {todoFile({"UID:a", "DUE;TZID=/freeassociation.sourceforge.net/Europe/Berlin:20240501T080000"}),
       zoned(2024, 5, 1, 8, 0, 0, "Europe/Berlin")},
      {todoFile({"UID:a", "DUE;VALUE=DATE:20240501"}), date(2024, 5, 1)},
      {todoFile({"UID:a", "DUE;TZID=Nowhere/Unknown:20240501T080000"}),
       zoned(2024, 5, 1, 8, 0, 0, "Nowhere/Unknown")},
      // A zone only the file defines is resolved through its VTIMEZONE.
      {customZone, zoned(2024, 5, 1, 8, 0, 0, "UTC")},
      {todoFile({"UID:a"}), std::nullopt},
      // A zone whose definition libical could not expand in bounded time
      // (every minute a change) is not used: the due keeps its TZID, as an
      // unknown zone's does, and the read ends at once.
      {std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n"
                   "BEGIN:VTIMEZONE\r\nTZID:Hostile\r\nBEGIN:STANDARD\r\nDTSTART:20200101T000000\r\n"
                   "RRULE:FREQ=MINUTELY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\n"
                   "END:VTIMEZONE\r\nBEGIN:VTODO\r\nUID:h\r\nDUE;TZID=Hostile:20240501T110000\r\nEND:VTODO\r\n"
                   "END:VCALENDAR\r\n"),
       zoned(2024, 5, 1, 11, 0, 0, "Hostile")},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text).due, c.due) << c.text;
}

TEST_F(VtodoTest, ReadsRelativeAndAbsoluteAlarms) {
  // The first trigger is relative to the DUE and therefore gets no instant, although the due is
  // known; the second names its instant directly.
  TodoFields fields = read(todoFile({"UID:a", "SUMMARY:t", "DUE:20240501T080000Z",
                                     "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:soon", "TRIGGER:-PT15M",
                                     "END:VALARM", "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:at",
                                     "TRIGGER;VALUE=DATE-TIME:20240501T080000Z", "END:VALARM"}));
  ASSERT_EQ(fields.alarms.size(), 2u);
  EXPECT_FALSE(fields.alarms[0].absoluteDate.has_value());
  // The alarm's whole text is kept, not only what the store reads.
  for (const char* line : {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:soon", "TRIGGER:-PT15M", "END:VALARM"}) {
    EXPECT_NE(fields.alarms[0].storeData.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(fields.alarms[1].absoluteDate, kMay1At8Utc);
  EXPECT_FALSE(fields.alarms[1].storeData.empty());
}

TEST_F(VtodoTest, FilesWithoutAReminderAreNotReminders) {
  const std::string cases[] = {
      "",
      "this is not iCalendar at all\n",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240501T080000Z\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n",
  };
  // Calls readTodo() directly, because read() would report the missing reminder as a failure. A
  // calendar with only a VEVENT counts as having none.
  for (const std::string& text : cases) EXPECT_FALSE(readTodo(text).has_value()) << text;
}

TEST_F(VtodoTest, PicksTheMasterOfAFileWithOverrides) {
  // The override stands first in the file, so simply taking the first VTODO would give the title
  // "override".
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:r\r\nRECURRENCE-ID:20240508T080000Z\r\nSUMMARY:override\r\n"
      "END:VTODO\r\nBEGIN:VTODO\r\nUID:r\r\nSUMMARY:master\r\nRRULE:FREQ=WEEKLY\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(read(text).title, "master");
}

TEST_F(VtodoTest, NewFilesReadBackIntoTheSameFields) {
  struct Case {
    std::optional<DateComponents> due;
  };
  // One due for each shape the writer has to tell apart: floating with and without seconds, UTC,
  // zoned, a leap day without a time, and none.
  const Case cases[] = {
      {minute(2024, 5, 1, 8, 0)},
      {DateComponents{2024, 5, 1, 8, 0, 45, std::nullopt}},
      {zoned(2024, 5, 1, 8, 0, 0, "UTC")},
      {zoned(2024, 12, 31, 23, 59, 59, "Europe/Berlin")},
      {date(2024, 2, 29)},
      {std::nullopt},
  };
  for (const Case& c : cases) {
    Reminder reminder;
    // The accented letters take more than one byte each, so a fold counted in bytes could land
    // inside one; the equal title after reading shows that it stays whole.
    reminder.title = "Réunion — a title long enough to be folded by the writer: ünïcödé ünïcödé ünïcödé ünïcödé";
    // Newline, semicolon, comma and backslash all have to be escaped in a TEXT value and restored
    // on reading.
    reminder.notes = "line one\nline two; with, punctuation \\ and a backslash";
    reminder.dueDate = c.due;
    // The empty storeData marks an alarm that has no text of its own yet, so the writer has to
    // build the whole VALARM.
    reminder.alarms.push_back({kMay1At8Utc, ""});
    Result<std::string> text = renderNewTodo(reminder, "uid-1", 1700000000);
    ASSERT_TRUE(text.isOk()) << text.status().message();
    EXPECT_NE(text.value().find("\r\n"), std::string::npos);
    EXPECT_EQ(text.value().find("\n\n"), std::string::npos);
    TodoFields back = read(text.value());
    EXPECT_EQ(back.uid, "uid-1");
    EXPECT_EQ(back.title, reminder.title);
    EXPECT_EQ(back.notes, reminder.notes);
    EXPECT_EQ(back.due, c.due);
    EXPECT_FALSE(back.completed);
    ASSERT_EQ(back.alarms.size(), 1u);
    EXPECT_EQ(back.alarms[0].absoluteDate, kMay1At8Utc);
    // The notes start with "line one", so DESCRIPTION:Réunion can only be the alarm's description,
    // which is filled from the title.
    for (const char* required : {"DTSTAMP:", "CREATED:", "PRODID:", "VERSION:2.0", "ACTION:DISPLAY",
                                 "TRIGGER;VALUE=DATE-TIME:20240501T080000Z", "DESCRIPTION:Réunion"}) {
      EXPECT_NE(text.value().find(required), std::string::npos) << required << " missing in\n" << text.value();
    }
  }
}

TEST_F(VtodoTest, ZonedDueGetsItsZoneDefinitionAndUnknownZonesFail) {
  Reminder reminder;
  // A file that uses a TZID must also define it, so the writer has to add a VTIMEZONE of the same
  // name.
  reminder.dueDate = zoned(2024, 5, 1, 8, 0, 0, "Europe/Berlin");
  Result<std::string> text = renderNewTodo(reminder, "u", 0);
  ASSERT_TRUE(text.isOk());
  EXPECT_NE(text.value().find("DUE;TZID=Europe/Berlin:20240501T080000"), std::string::npos) << text.value();
  size_t zone = text.value().find("BEGIN:VTIMEZONE\r\n");
  ASSERT_NE(zone, std::string::npos) << text.value();
  EXPECT_NE(text.value().find("TZID:Europe/Berlin\r\n", zone), std::string::npos) << text.value();

  // In turn: a zone nobody knows, 30 February, a date without a year, and hour 24. Each must make
  // the rendering fail.
  const std::optional<DateComponents> invalid[] = {
      zoned(2024, 5, 1, 8, 0, 0, "Nowhere/Unknown"),
      DateComponents{2024, 2, 30, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      DateComponents{std::nullopt, 5, 1, 8, 0, std::nullopt, std::nullopt},
      minute(2024, 5, 1, 24, 0),
  };
  for (const auto& due : invalid) {
    reminder.dueDate = due;
    EXPECT_FALSE(renderNewTodo(reminder, "u", 0).isOk());
  }
}

TEST_F(VtodoTest, UpdateKeepsWhatItDoesNotOwn) {
  // Mixes what an update owns with what it must leave alone: calendar properties, a VTIMEZONE,
  // unknown and unowned properties, a relative and an absolute alarm, and a second VTODO with
  // another UID.
  std::string original =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//peer//EN\r\nX-WR-CALNAME:peer list\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTODO\r\nUID:keep-1\r\nDTSTAMP:20200101T000000Z\r\nSEQUENCE:4\r\nSUMMARY:Old title\r\n"
      "X-PEER-FLAG;X-PARAM=yes:some value\r\nCATEGORIES:work,home\r\nPRIORITY:1\r\n"
      "DUE;TZID=Europe/Berlin:20240501T080000\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:fifteen before\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:20240501T050000Z\r\nEND:VALARM\r\n"
      "END:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:other-in-same-file\r\nSUMMARY:Other\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  TodoFields asRead = read(original);
  ReminderRef reminder = reminderFrom(asRead);
  reminder->title = "New title";
  reminder->alarms.pop_back();  // drop the absolute alarm, keep the relative one
  reminder->alarms.push_back({kMay1At8Utc, ""});
  // The time 1700000000 is 2023-11-14 22:13:20 UTC, the stamp expected in DTSTAMP and
  // LAST-MODIFIED; SEQUENCE goes from 4 to 5.
  Result<std::string> updated = renderUpdatedTodo(original, asRead, *reminder, "keep-1", 1700000000);
  ASSERT_TRUE(updated.isOk()) << updated.status().message();
  // Only the owned lines change; new properties go before the alarms.
  std::string expected =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//peer//EN\r\nX-WR-CALNAME:peer list\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTODO\r\nUID:keep-1\r\nDTSTAMP:20231114T221320Z\r\nSEQUENCE:5\r\nSUMMARY:New title\r\n"
      "X-PEER-FLAG;X-PARAM=yes:some value\r\nCATEGORIES:work,home\r\nPRIORITY:1\r\n"
      "DUE;TZID=Europe/Berlin:20240501T080000\r\nLAST-MODIFIED:20231114T221320Z\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:fifteen before\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240501T080000Z\r\nDESCRIPTION:New title\r\n"
      "END:VALARM\r\n"
      "END:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:other-in-same-file\r\nSUMMARY:Other\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  // Comparing the whole text catches a change anywhere in the file. The relative alarm keeps its
  // own description, while the new one takes the new title.
  EXPECT_EQ(updated.value(), expected);
  TodoFields back = read(updated.value());
  EXPECT_EQ(back.title, "New title");
  EXPECT_EQ(back.due, asRead.due);
  ASSERT_EQ(back.alarms.size(), 2u);
  EXPECT_FALSE(back.alarms[0].absoluteDate.has_value());
  EXPECT_EQ(back.alarms[1].absoluteDate, kMay1At8Utc);
}

TEST_F(VtodoTest, UpdateWritesNewDueAndRemovesCleared) {
  std::string original = todoFile({"UID:d", "SUMMARY:t", "DESCRIPTION:notes", "DUE;VALUE=DATE:20240501"});
  TodoFields asRead = read(original);
  ReminderRef reminder = reminderFrom(asRead);
  // Goes from a date to a floating date-time, so the old VALUE=DATE parameter has to disappear
  // with the old value; the search for "DUE:" directly before the digits checks that.
  reminder->dueDate = minute(2024, 6, 2, 9, 30);
  // Unsetting the notes, as opposed to making them empty, removes the DESCRIPTION line, so reading
  // finds no notes.
  reminder->notes.reset();
  Result<std::string> updated = renderUpdatedTodo(original, asRead, *reminder, "d", 0);
  ASSERT_TRUE(updated.isOk());
  EXPECT_NE(updated.value().find("DUE:20240602T093000\r\n"), std::string::npos) << updated.value();
  TodoFields back = read(updated.value());
  EXPECT_EQ(back.due, minute(2024, 6, 2, 9, 30));
  EXPECT_FALSE(back.notes.has_value());
}

TEST_F(VtodoTest, UpdateGivesAFileWithoutUidTheStoreIdentifier) {
  std::string original = todoFile({"SUMMARY:no uid"});
  TodoFields asRead = read(original);
  EXPECT_FALSE(asRead.uid.has_value());
  ReminderRef reminder = reminderFrom(asRead);
  reminder->title = "renamed";
  // The identifier passed here is used only because the file has no UID.
  Result<std::string> updated = renderUpdatedTodo(original, asRead, *reminder, "derived-id", 0);
  ASSERT_TRUE(updated.isOk());
  EXPECT_EQ(read(updated.value()).uid, "derived-id");
}

TEST_F(VtodoTest, ContentLibicalCannotReadNeverBlocksAnUpdateAndIsKept) {
  // Each line is one libical reports as an error or drops; none may stop
  // the update, and each stays byte for byte.
  const char* unreadable[] = {"DTSTART:not-a-date", "SUMMARY:", "DESCRIPTION:", "X-MOZ-GENERATION:",
                              "X-UNKNOWN-THING;X-P=\"a:b\":v", "GEO:not;numbers", "UNKNOWN-PROP:x"};
  for (const char* line : unreadable) {
    // The line under test comes after SUMMARY:t. For the repeated "SUMMARY:" this means the first
    // one is read and rewritten, and the empty second one has to stay.
    std::string original = todoFile({"UID:bad", "SUMMARY:t", line});
    TodoFields asRead = read(original);
    ReminderRef reminder = reminderFrom(asRead);
    reminder->title = "changed";
    Result<std::string> updated = renderUpdatedTodo(original, asRead, *reminder, "bad", 0);
    ASSERT_TRUE(updated.isOk()) << line << ": " << updated.status().message();
    // The line breaks on both sides make sure the line survives whole and not just as part of a
    // longer one.
    EXPECT_NE(updated.value().find(std::string("\r\n") + line + "\r\n"), std::string::npos) << updated.value();
    EXPECT_EQ(read(updated.value()).title, "changed") << line;
  }
}

TEST_F(VtodoTest, SameFieldsNoticesEveryOwnedField) {
  TodoFields asRead = read(todoFile({"UID:s", "SUMMARY:t", "DUE:20240501T080000",
                                     "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:x",
                                     "TRIGGER;VALUE=DATE-TIME:20240501T080000Z", "END:VALARM"}));
  // The baseline: an untouched reminder shows no difference, so each failure below comes from the
  // single edit before it. The reminder is made afresh every time.
  EXPECT_TRUE(sameFields(asRead, *reminderFrom(asRead)));
  ReminderRef changed = reminderFrom(asRead);
  // The file has no DESCRIPTION, and empty notes are not the same as no notes.
  changed->notes = "";
  EXPECT_FALSE(sameFields(asRead, *changed));
  changed = reminderFrom(asRead);
  // The floating DUE was read without a second, so even an explicit 0 counts as a change.
  changed->dueDate->second = 0;
  EXPECT_FALSE(sameFields(asRead, *changed));
  changed = reminderFrom(asRead);
  // The alarm's text stays the same and only its instant moves by a minute, so the dates have to
  // be compared besides storeData.
  changed->alarms[0].absoluteDate = kMay1At8Utc + Seconds(60);
  EXPECT_FALSE(sameFields(asRead, *changed));
}

}  // namespace
}  // namespace kivo
