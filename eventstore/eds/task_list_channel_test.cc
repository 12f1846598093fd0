/*
 * Compares two ways of reading one task list on a real EDS session: as text over the service's
 * D-Bus interface, and through libecal. The suite creates and fills the list once, and the tests
 * only read it, so they can share it and run in any order. Each read goes through a TaskList,
 * which takes the D-Bus way when it is given a channel and the libecal way when it is given none.
 * The texts must be equal character for character, not just in meaning.
 */
#include "eventstore/eds/task_list_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "eventstore/eds/client_connection.h"
#include "eventstore/eds/eds_task_client.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "eventstore/eds/testing/session_suite.h"

namespace kivo {
namespace {

// A list's components read through the service's own interface and through
// libecal, on a real service: the store reads one way for a whole run, and
// either way must give the reminders the same identities and contents.
class TaskListReadTest : public edstest::SessionSuite {
 protected:
  // Runs once for the suite. The order matters: the list's source must be committed before a
  // client can connect to it, and the import needs that client.
  static void SetUpTestSuite() {
    if (!startSession()) return;
    std::string error;
    listUid_ = edstest::createLocalSource(registry_, E_SOURCE_EXTENSION_TASK_LIST, "Channel", "", error);
    // An empty UID is how createLocalSource() reports failure, with the reason in `error`.
    if (listUid_.empty()) return setUpFailed("no task list: " + error);
    GObjectPtr<EClient> client = connect();
    if (!client) return setUpFailed("cannot connect the list");
    ICalComponent* calendar = i_cal_component_new_from_string(kCalendar);
    GError* failure = nullptr;
    bool imported =
        e_cal_client_receive_objects_sync(E_CAL_CLIENT(client.get()), calendar, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                          &failure);
    // The import does not take over the parsed calendar, so it is released here whether or not the
    // import succeeded.
    g_object_unref(calendar);
    if (!imported) setUpFailed("import refused: " + takeErrorMessage(failure));
  }

  // Connects a new client on each call, so the two kinds of TaskList do not share one. A failed
  // connection is recorded as a test failure and gives null.
  static GObjectPtr<EClient> connect() {
    GObjectPtr<ESource> source(e_source_registry_ref_source(registry_, listUid_.c_str()));
    GError* failure = nullptr;
    GObjectPtr<EClient> client = connectCalendarClient(source.get(), E_CAL_CLIENT_SOURCE_TYPE_TASKS, &failure);
    if (!client) ADD_FAILURE() << takeErrorMessage(failure);
    return client;
  }

  // The client is connected before the channel is opened, because the service must already have
  // the list open for this process. Both then move into the TaskList, which keeps the client alive
  // alongside the channel.
  static TaskList throughService() {
    GObjectPtr<EClient> client = connect();
    std::string why;
    std::unique_ptr<TaskListChannel> channel = TaskListChannel::open(listUid_, why);
    EXPECT_TRUE(channel) << why;
    return TaskList(std::move(client), std::move(channel));
  }

  // The null channel is what makes this list read through libecal.
  static TaskList throughLibecal() { return TaskList(connect(), nullptr); }

  // Zones, escapes, folds, alarms and a series with a detached instance:
  // what a text read and libical's read could tell apart.
  static constexpr const char* kCalendar =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Another application//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Kivo/Plus Five\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nTZNAME:P5\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTODO\r\nUID:plain\r\nDTSTAMP:20261201T090000Z\r\nSUMMARY:Buy milk\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:comma\\, and semicolon\\;\r\nDTSTAMP:20261201T090000Z\r\nSUMMARY:Escaped UID\r\n"
      "END:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:zoned\r\nDTSTAMP:20261201T090000Z\r\nSUMMARY:Zoned\\, with a comma\r\n"
      "DESCRIPTION:A long note that libical folds when it writes the line out again\\, "
      "far past seventy-five octets: \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC and more text\r\n"
      "DUE;TZID=Kivo/Plus Five:20261220T090000\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Zoned\r\nTRIGGER;VALUE=DATE-TIME:20261220T030000Z\r\n"
      "END:VALARM\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:series\r\nDTSTAMP:20261201T090000Z\r\nSUMMARY:Water the plants\r\n"
      "DTSTART:20261201T080000Z\r\nDUE:20261201T090000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:series\r\nDTSTAMP:20261201T090000Z\r\nSUMMARY:Water the plants twice\r\n"
      "RECURRENCE-ID:20261208T080000Z\r\nDTSTART:20261208T080000Z\r\nDUE:20261208T090000Z\r\nEND:VTODO\r\n"
      "END:VCALENDAR\r\n";

  // Set by SetUpTestSuite() and read by connect() and throughService(); it is static because the
  // suite's set-up runs before any test object exists.
  static std::string listUid_;
};

std::string TaskListReadTest::listUid_;

// Keeps the order of the read, so that two reads can be compared for order as well as content.
std::vector<std::string> uidsOf(const std::vector<TaskSeries>& all) {
  std::vector<std::string> uids;
  for (const TaskSeries& series : all) uids.push_back(series.uid);
  return uids;
}

TEST_F(TaskListReadTest, TheServicesTextsGiveTheSeriesLibecalGives) {
  TaskList service = throughService();
  TaskList libecal = throughLibecal();
  // Without this check, a channel that failed to open would leave libecal compared with itself,
  // and the test would prove nothing.
  ASSERT_TRUE(service.readsThroughService());
  Result<std::vector<TaskSeries>> fast = readAllSeries(service);
  Result<std::vector<TaskSeries>> slow = readAllSeries(libecal);
  ASSERT_TRUE(fast.isOk()) << fast.status().message();
  ASSERT_TRUE(slow.isOk()) << slow.status().message();

  // The calendar's five VTODOs make four series, since two of them share the UID "series". The
  // escaped UID must come back with its backslashes removed. Only this copy is sorted, to match
  // the fixed list below.
  std::vector<std::string> uids = uidsOf(fast.value());
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"comma, and semicolon;", "plain", "series", "zoned"}));
  // Unsorted on purpose: both ways must also give the series in the same order, which the
  // comparison by index below relies on.
  EXPECT_EQ(uidsOf(fast.value()), uidsOf(slow.value()));
  // A difference in size has already been reported but does not stop the test, so the shorter
  // length keeps the index in range.
  for (size_t i = 0; i < std::min(fast.value().size(), slow.value().size()); ++i) {
    EXPECT_EQ(fast.value()[i].texts, slow.value()[i].texts) << fast.value()[i].uid;
  }
  for (const TaskSeries& series : fast.value()) {
    if (series.uid != "series") continue;
    // Stops the test here on another count, as both texts are indexed next.
    ASSERT_EQ(series.texts.size(), 2u);
    EXPECT_EQ(series.texts[0].find("RECURRENCE-ID"), std::string::npos) << "the master comes first";
    EXPECT_NE(series.texts[1].find("RECURRENCE-ID"), std::string::npos);
  }
}

// The commit's check reads a few UIDs one by one and many with the whole
// list: either must give the fetch's texts, or an unchanged task would look
// changed (a UID with detached instances comes back as one calendar).
TEST_F(TaskListReadTest, ReadingByUidGivesTheTextsOfTheWholeRead) {
  // Ten absent UIDs and three present ones make thirteen, against four in `few`, so that the two
  // lists take the two ways of reading.
  std::vector<std::string> manyUids;
  for (int i = 0; i < 10; ++i) manyUids.push_back("absent-" + std::to_string(i));
  manyUids.insert(manyUids.end(), {"series", "zoned", "comma, and semicolon;"});
  const std::vector<std::string> many = manyUids;
  const std::vector<std::string> few = {"series", "zoned", "comma, and semicolon;", "absent"};

  // Two ways to read times two UID lists gives four reads, each held against the full read made
  // through the same TaskList.
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "through the service" : "through libecal");
    TaskList list = service ? throughService() : throughLibecal();
    Result<std::vector<TaskSeries>> all = readAllSeries(list);
    ASSERT_TRUE(all.isOk()) << all.status().message();
    for (const std::vector<std::string>* uids : {&few, &many}) {
      Result<std::map<std::string, TaskSeries>> read = readSeries(list, *uids);
      ASSERT_TRUE(read.isOk()) << read.status().message();
      // The same three series remain in both cases: `few` loses one absent UID and `many` loses
      // ten.
      EXPECT_EQ(read.value().size(), 3u) << "absent UIDs are left out";
      for (const TaskSeries& series : all.value()) {
        // This task is in the list but was not asked for, so a read of the whole list must still
        // filter it out.
        if (series.uid == "plain") {
          EXPECT_FALSE(read.value().count("plain"));
          continue;
        }
        auto found = read.value().find(series.uid);
        // Stops before the iterator is dereferenced when the series was not found.
        ASSERT_NE(found, read.value().end()) << series.uid;
        EXPECT_EQ(found->second.texts, series.texts) << series.uid;
      }
    }
  }
}

TEST_F(TaskListReadTest, AListTheServiceDoesNotKnowHasNoChannel) {
  std::string why;
  EXPECT_FALSE(TaskListChannel::open("no-such-list", why));
  // Both of open()'s messages for a list that fails to open contain these words, while the one for
  // an absent session bus does not. The test therefore shows that the bus was reached and the list
  // was refused.
  EXPECT_NE(why.find("did not open"), std::string::npos) << why;
}

}  // namespace
}  // namespace kivo
