// Whole syncs through the built binary: what lands in the store's files,
// and what the host is told.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "tests/reminders_fixture.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

struct NewReminderCase {
  const char* name;
  std::string title;
  double when;
  std::string due;      // floating, in Europe/Berlin, cut to the minute
  std::string trigger;  // the alarm keeps the seconds, in UTC
};
void PrintTo(const NewReminderCase& c, std::ostream* out) { *out << c.name; }

class NewReminderTest : public RemindersTest, public ::testing::WithParamInterface<NewReminderCase> {};

TEST_P(NewReminderTest, IsWrittenAsAPrivateVtodoNamedByItsUid) {
  const NewReminderCase& c = GetParam();
  Json reply = syncCommitted({{"items", {item("k", c.title, c.when)}}});
  ASSERT_EQ(reply["added"], 1);
  const std::string uid = reply["map"]["k"];
  const fs::path list = kivodekList();
  ASSERT_FALSE(list.empty());
  ASSERT_EQ(itemFiles(list), std::vector<fs::path>{list / (uid + ".ics")});
  struct stat info {};
  ASSERT_EQ(stat((list / (uid + ".ics")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto todo = readTodo(list / (uid + ".ics"));
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->uid, uid);
  EXPECT_EQ(todo->summary, c.title);
  EXPECT_EQ(todo->due, c.due);
  EXPECT_EQ(todo->property("DTSTAMP").size(), 1u);
  EXPECT_TRUE(todo->property("DESCRIPTION").empty()) << "new reminders carry no notes";
  ASSERT_EQ(todo->alarmTriggers, std::vector<std::string>{c.trigger});
  const std::vector<std::string>& alarm = todo->alarms[0];
  EXPECT_NE(std::find(alarm.begin(), alarm.end(), "ACTION:DISPLAY"), alarm.end());
  EXPECT_TRUE(std::any_of(alarm.begin(), alarm.end(), [](const std::string& l) { return l.starts_with("DESCRIPTION"); }))
      << "a display alarm needs a DESCRIPTION";
}

INSTANTIATE_TEST_SUITE_P(
    Items, NewReminderTest,
    ::testing::Values(
        NewReminderCase{"SummerTime", "Call", kMay1At0800Z, "20240501T100000", "20240501T080000Z"},
        NewReminderCase{"SecondsAndMilliseconds", "Call", kMay1At0800Z + 30500, "20240501T100000", "20240501T080030Z"},
        NewReminderCase{"WinterTime", "Call", 1705320000000.0, "20240115T130000", "20240115T120000Z"},
        NewReminderCase{"AfterTheClocksGoForward", "Call", 1711848600000.0, "20240331T033000", "20240331T013000Z"},
        NewReminderCase{"Before1970", "Call", -86400000.0, "19691231T010000", "19691231T000000Z"},
        NewReminderCase{"TitleWithSeparators", "Zahnarzt, 10 Uhr; Überweisung \\ mitnehmen", kMay1At0800Z,
                        "20240501T100000", "20240501T080000Z"},
        NewReminderCase{"LongTitle", std::string(200, 'x') + " ünïcödé", kMay1At0800Z, "20240501T100000",
                        "20240501T080000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three managed reminders; the second sync retires one, retitles one, adds
// one and leaves one out.
TEST_F(RemindersTest, RetiresUpdatesCreatesAndSweepsInOneRun) {
  Json first = syncCommitted({{"items",
                               {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z + 3600000),
                                item("k3", "Read", kMay1At0800Z + 7200000)}}});
  ASSERT_EQ(first["added"], 3);
  const Json ids = first["map"];
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>({ids["k1"], ids["k2"], ids["k3"]}).size(), 3u) << "identifiers must differ";
  const fs::path list = kivodekList();
  ASSERT_EQ(readTodos(list).size(), 3u);

  Json second = syncCommitted({{"known", ids},
                               {"retire", {"k2"}},
                               {"items", {item("k1", "Call back", kMay1At0800Z), item("k4", "Sleep", kMay1At0800Z)}}});
  EXPECT_EQ(second["added"], 1);
  EXPECT_EQ(second["updated"], 1);
  EXPECT_EQ(second["removed"], 2);
  EXPECT_EQ(second["retired"], Json::array({"k2"}));
  EXPECT_EQ(second["done"], Json::array());
  ASSERT_EQ(second["map"].size(), 2u);
  EXPECT_EQ(second["map"]["k1"], ids["k1"]);
  const std::string id4 = second["map"]["k4"];

  std::set<std::string> uids;
  for (const TodoFile& todo : readTodos(list)) uids.insert(todo.uid);
  EXPECT_EQ(uids, (std::set<std::string>{ids["k1"], id4}));
  EXPECT_EQ(itemFiles(list).size(), 2u);
  auto k1 = todoWithUid(list, ids["k1"]);
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->summary, "Call back");
  EXPECT_EQ(k1->due, "20240501T100000");
  EXPECT_EQ(k1->file, list / (std::string(ids["k1"]) + ".ics")) << "a changed item keeps its file";
  auto k4 = todoWithUid(list, id4);
  ASSERT_TRUE(k4);
  EXPECT_EQ(k4->summary, "Sleep");
}

// A request that matches the store leaves every file alone: a sync that
// rewrote unchanged reminders would fight every peer editing them.
TEST_F(RemindersTest, UnchangedSyncWritesNoFile) {
  Json items = {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z + 30000)};
  Json first = syncCommitted({{"items", items}});
  ASSERT_EQ(first["added"], 2);
  Tree before = snapshotTree(storeRoot());

  Json second = syncCommitted({{"known", first["map"]}, {"items", items}});
  EXPECT_EQ(second, (Json{{"ok", true},
                          {"added", 0},
                          {"updated", 0},
                          {"removed", 0},
                          {"map", first["map"]},
                          {"done", Json::array()},
                          {"retired", Json::array()}}));
  EXPECT_EQ(describeDifference(before, snapshotTree(storeRoot())), "");
}

TEST_F(RemindersTest, MovedDueTimeReplacesTheAlarm) {
  Json first = syncCommitted({{"items", {item("k", "Call", kMay1At0800Z)}}});
  Json second = syncCommitted({{"known", first["map"]}, {"items", {item("k", "Call", kMay1At0800Z + 90 * 60000 + 15000)}}});
  EXPECT_EQ(second["updated"], 1);
  auto todo = todoWithUid(kivodekList(), first["map"]["k"]);
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->due, "20240501T113000");
  EXPECT_EQ(todo->alarmTriggers, std::vector<std::string>{"20240501T093015Z"});
}

struct CompletedCase {
  const char* name;
  std::vector<std::string> lines;  // due date and completion, as peers write them
  double when;                     // what the done entry must carry
};
void PrintTo(const CompletedCase& c, std::ostream* out) { *out << c.name; }

class CompletedReminderTest : public RemindersTest, public ::testing::WithParamInterface<CompletedCase> {};

// A reminder ticked off elsewhere is reported under "done" with its own due
// date, whichever way the completion was written, and is left as it is
// even though the host's item has moved on.
TEST_P(CompletedReminderTest, IsReportedWithItsOwnDueDateAndLeftAlone) {
  Json first = syncCommitted({{"items", {item("k", "Call", kMay1At0800Z)}}});
  const std::string uid = first["map"]["k"];
  const fs::path list = kivodekList();
  std::vector<std::string> lines = {"SUMMARY:Call"};
  lines.insert(lines.end(), GetParam().lines.begin(), GetParam().lines.end());
  writeFile(list / (uid + ".ics"), peerTodoFile(uid, lines));
  Tree before = snapshotTree(storeRoot());

  Json second = syncCommitted({{"known", first["map"]}, {"items", {item("k", "Call later", kMay1At0800Z + 86400000)}}});
  EXPECT_EQ(second["done"], Json::array({{{"key", "k"}, {"when", GetParam().when}}}));
  EXPECT_EQ(second["updated"], 0);
  EXPECT_EQ(second["map"], first["map"]);
  EXPECT_EQ(describeDifference(before, snapshotTree(storeRoot())), "");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CompletedReminderTest,
    ::testing::Values(
        CompletedCase{"StatusFloatingDue", {"DUE:20240501T100000", "STATUS:COMPLETED"}, kMay1At0800Z},
        CompletedCase{"CompletedDateUtcDue", {"DUE:20240501T080000Z", "COMPLETED:20240502T090000Z"}, kMay1At0800Z},
        CompletedCase{"PercentZonedDue", {"DUE;TZID=America/New_York:20240501T040000", "PERCENT-COMPLETE:100"}, kMay1At0800Z},
        // A date alone is midnight of that day in the user's time zone.
        CompletedCase{"StatusDateOnlyDue", {"DUE;VALUE=DATE:20240501", "STATUS:COMPLETED"}, 1714514400000.0},
        CompletedCase{"NoDueDate", {"STATUS:COMPLETED", "COMPLETED:20240502T090000Z"}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::hosttest
