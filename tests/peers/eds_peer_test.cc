/*
 * Writes VTODOs into task lists on a private session through libecal, has the peer read a list by
 * its title, and compares the result with what was written. The session starts only when the peer
 * can run; otherwise every test is skipped with the reason. In a test, calendar text goes through
 * makeTaskList into the service and returns as a PeerReading, which is either flattened by
 * describe for one comparison or searched with findTask. Tests run in one process share the
 * session and its lists, so a title may repeat only where the test is about duplicates.
 */
#include "tests/peers/eds_peer.h"

#include <gtest/gtest.h>

#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_errors.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/private_session.h"
#include "eventstore/eds/testing/session_suite.h"

namespace kivo::edstest {
namespace {

// One private session per test process (ctest runs each test in its own).
class EdsPeerTest : public SessionSuite {
 protected:
  // Runs once, before any fixture object exists. The reason is kept in unavailable_ so that SetUp
  // can report it for each test.
  static void SetUpTestSuite() {
    unavailable_ = edsPeerUnavailable();
    if (unavailable_.empty()) startSession();
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base class is not set up without a session, and
    // googletest then leaves out the test body.
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
    SessionSuite::SetUp();
  }

  // A new task list holding the VTODOs of `calendar` (a VCALENDAR text),
  // written through libecal as another application would.
  static void makeTaskList(const std::string& title, const std::string& calendar) {
    std::string error;
    const std::string uid = createLocalSource(registry_, E_SOURCE_EXTENSION_TASK_LIST, title, "", error);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_FALSE(uid.empty()) << error;
    ESource* source = e_source_registry_ref_source(registry_, uid.c_str());
    ASSERT_TRUE(source);
    GError* failure = nullptr;
    // release() takes the reference out of its owner, so the unref after the load has to give it
    // back. The source is dropped before the client is checked, so a failed connection does not
    // leak it.
    EClient* client = connectCalendarClient(source, E_CAL_CLIENT_SOURCE_TYPE_TASKS, &failure).release();
    g_object_unref(source);
    ASSERT_TRUE(client) << takeErrorMessage(failure);
    ICalComponent* components = i_cal_component_new_from_string(calendar.c_str());
    ASSERT_TRUE(components) << calendar;
    // Takes the whole VCALENDAR in one call, so time zones, a recurring master and its detached
    // instance arrive together. The result is kept in a variable to let both objects be released
    // before the assertion can return.
    const gboolean received = e_cal_client_receive_objects_sync(E_CAL_CLIENT(client), components,
                                                                E_CAL_OPERATION_FLAG_NONE, nullptr, &failure);
    g_object_unref(components);
    g_object_unref(client);
    ASSERT_TRUE(received) << takeErrorMessage(failure);
  }

  // Static because SetUpTestSuite has no instance to store it in. Empty means that the peer can
  // run.
  static std::string unavailable_;
};
std::string EdsPeerTest::unavailable_;

std::string calendarOf(const std::string& todos) {
  return "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Kivo//Peer test//EN\n" + todos + "END:VCALENDAR\n";
}

// `lines` holds complete lines, each with its own newline, because END:VTODO follows directly.
// Nothing is escaped here: a comma or semicolon in `summary` must already carry its backslash.
std::string todo(const std::string& uid, const std::string& summary, const std::string& lines) {
  return "BEGIN:VTODO\nUID:" + uid + "\nDTSTAMP:20261201T090000Z\nSUMMARY:" + summary + "\n" + lines + "END:VTODO\n";
}

// Puts a task on one line in a fixed order. A missing field adds nothing, so comparing the text
// also proves that no unexpected due date, status or alarm was read.
std::string describe(const PeerTask& task) {
  std::string text = task.uid + " \"" + task.summary + "\"";
  if (task.recurrenceId) text += " recurrence " + *task.recurrenceId;
  if (task.due) {
    // The parentheses are needed because + binds tighter than ?:. A due date of 20261220 without a
    // time or zone becomes " due 20261220 (date)".
    text += " due " + task.due->value + (task.due->tzid ? " in " + *task.due->tzid : "") +
            (task.due->date ? " (date)" : "");
  }
  if (task.status) text += " " + *task.status;
  if (task.completed) text += " completed " + *task.completed;
  for (const PeerAlarm& alarm : task.alarms) {
    text += " alarm " + alarm.trigger + (alarm.related ? "/" + *alarm.related : "") +
            (alarm.action ? "/" + *alarm.action : "");
  }
  return text;
}

TEST_F(EdsPeerTest, ReadsTitlesDueDatesAlarmsAndCompletionAsWritten) {
  // The two "weekly" components share a uid: the first is the master, due on 7 December, and the
  // second replaces its occurrence one week later, on the 14th, moving the due date to the 15th.
  // "plain" covers UTF-8 and the escaped characters.
  makeTaskList(
      "Errands",
      calendarOf(
          todo("zoned", "Call the bank",
               "DUE;TZID=Europe/Berlin:20261218T090000\n"
               "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Call\nTRIGGER;RELATED=END:-PT15M\nEND:VALARM\n"
               "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Call\nTRIGGER;VALUE=DATE-TIME:20261218T070000Z\n"
               "END:VALARM\n") +
          todo("dated", "Pay rent", "DUE;VALUE=DATE:20261220\n") +
          todo("done", "Buy milk", "DUE:20261219T120000Z\nSTATUS:COMPLETED\nCOMPLETED:20261218T100000Z\n") +
          todo("plain", "Caf\xC3\xA9 \xE2\x98\x95 \\, \"quoted\"\\; back\\\\slash", "") +
          todo("weekly", "Water plants", "DUE:20261207T080000Z\nRRULE:FREQ=WEEKLY;COUNT=3\n") +
          todo("weekly", "Water plants later", "RECURRENCE-ID:20261214T080000Z\nDUE:20261215T080000Z\n")));
  // A list of another title is not read.
  makeTaskList("Other", calendarOf(todo("elsewhere", "Not this one", "")));

  PeerReading reading = readTasksAsPeer(session_->environment(), "Errands");
  ASSERT_TRUE(reading.ok()) << reading.error;
  std::vector<std::string> read;
  for (const PeerTask& task : reading.tasks) read.push_back(describe(task));
  // The order is by uid, not as written: "zoned" went in first and comes out last. The weekly rule
  // with COUNT=3 gives one master, not three tasks, and the master precedes its detached instance.
  // The second alarm was written without RELATED, so its text has none.
  EXPECT_EQ(read, (std::vector<std::string>{
                      "dated \"Pay rent\" due 20261220 (date)",
                      "done \"Buy milk\" due 20261219T120000Z COMPLETED completed 20261218T100000Z",
                      "plain \"Caf\xC3\xA9 \xE2\x98\x95 , \"quoted\"; back\\slash\"",
                      "weekly \"Water plants\" due 20261207T080000Z",
                      "weekly \"Water plants later\" recurrence 20261214T080000Z due 20261215T080000Z",
                      "zoned \"Call the bank\" due 20261218T090000 in /freeassociation.sourceforge.net/Europe/Berlin "
                      "alarm -PT15M/END/DISPLAY "
                      "alarm 20261218T070000Z/DISPLAY",
                  }));
  // Without a VTIMEZONE of its own, the service names the zone after
  // libical's built-in definition.
  const PeerTask* zoned = findTask(reading, "zoned");
  ASSERT_TRUE(zoned && zoned->due);
  EXPECT_EQ(zoneName(*zoned->due), "Europe/Berlin");

  // Both weekly entries have this uid, so the summary is what shows that findTask chose the
  // master.
  const PeerTask* weekly = findTask(reading, "weekly");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->summary, "Water plants");
  EXPECT_FALSE(findTask(reading, "elsewhere"));
}

// The service names a zone that libical knows after libical's built-in
// definition, even when the calendar brings its own; a zone only the
// calendar defines keeps its name.
TEST_F(EdsPeerTest, ReadsEachDueZoneAsTheServiceStoresIt) {
  const std::string berlin =
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19701025T030000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nTZOFFSETFROM:+0100\n"
      "TZOFFSETTO:+0200\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
  // A single observance with equal offsets before and after makes a constant UTC+5.
  const std::string plusFive =
      "BEGIN:VTIMEZONE\nTZID:Kivo/Plus Five\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0500\n"
      "TZOFFSETTO:+0500\nTZNAME:P5\nEND:STANDARD\nEND:VTIMEZONE\n";
  makeTaskList("Zoned", calendarOf(berlin + plusFive +
                                   todo("berlin", "Meet", "DUE;TZID=Europe/Berlin:20261218T090000\n") +
                                   todo("private", "Call", "DUE;TZID=Kivo/Plus Five:20261219T100000\n")));
  PeerReading reading = readTasksAsPeer(session_->environment(), "Zoned");
  ASSERT_TRUE(reading.ok()) << reading.error;
  // `tzid` is what the peer reports and `zone` what zoneName makes of it. The first row needs the
  // prefix removed; the second has no prefix and must pass through unchanged.
  struct Case {
    const char* uid;
    const char* value;
    const char* tzid;
    const char* zone;
  } cases[] = {{"berlin", "20261218T090000", "/freeassociation.sourceforge.net/Europe/Berlin", "Europe/Berlin"},
               {"private", "20261219T100000", "Kivo/Plus Five", "Kivo/Plus Five"}};
  ASSERT_EQ(reading.tasks.size(), std::size(cases));
  for (const Case& c : cases) {
    const PeerTask* task = findTask(reading, c.uid);
    ASSERT_TRUE(task && task->due) << c.uid;
    EXPECT_EQ(task->due->value, c.value);
    // Compared as optionals, so a missing TZID fails the expectation instead of being
    // dereferenced.
    EXPECT_EQ(task->due->tzid, std::optional<std::string>(c.tzid));
    EXPECT_EQ(zoneName(*task->due), c.zone);
    EXPECT_FALSE(task->due->date);
  }
}

TEST_F(EdsPeerTest, SaysWhenNoOneListHasTheTitle) {
  // Both calls are expected to succeed: sources are told apart by uid, so a title can occur twice.
  makeTaskList("Twice", calendarOf(todo("a", "A", "")));
  makeTaskList("Twice", calendarOf(todo("b", "B", "")));
  makeTaskList("Empty", calendarOf(""));
  struct Case {
    const char* title;
    const char* error;  // empty for a list read whole
  } cases[] = {{"Missing", "0 enabled task lists"}, {"Twice", "2 enabled task lists"}, {"Empty", ""}};
  for (const Case& c : cases) {
    PeerReading reading = readTasksAsPeer(session_->environment(), c.title);
    // Holds for all three cases: a failed reading carries no tasks, and the empty list has none.
    // Only the error text tells these apart.
    EXPECT_TRUE(reading.tasks.empty()) << c.title;
    if (*c.error) {
      EXPECT_NE(reading.error.find(c.error), std::string::npos) << c.title << ": " << reading.error;
    } else {
      EXPECT_TRUE(reading.ok()) << c.title << ": " << reading.error;
    }
  }
}

}  // namespace
}  // namespace kivo::edstest
