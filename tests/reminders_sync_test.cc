// Whole syncs through the built binary: what lands in the store's files,
// and what the host is told.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "tests/reminders_fixture.h"
#include "tests/reminders_store_view.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

// The scenarios every backend runs (reminders_scenarios.cc), here on the
// vdir tree.
INSTANTIATE_TEST_SUITE_P(Stores, RemindersOnStoreTest, ::testing::Values(StoreUnderTest{"Vdir", &openVdirView}),
                         storeName);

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
  EXPECT_TRUE(std::any_of(alarm.begin(), alarm.end(), [](const std::string& l) {
    return l.starts_with("DESCRIPTION");
  })) << "a display alarm needs a DESCRIPTION";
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

TEST_F(RemindersTest, MovedDueTimeReplacesTheAlarm) {
  Json first = syncCommitted({{"items", {item("k", "Call", kMay1At0800Z)}}});
  Json second =
      syncCommitted({{"known", first["map"]}, {"items", {item("k", "Call", kMay1At0800Z + 90 * 60000 + 15000)}}});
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
        CompletedCase{
            "PercentZonedDue", {"DUE;TZID=America/New_York:20240501T040000", "PERCENT-COMPLETE:100"}, kMay1At0800Z},
        // A date alone is midnight of that day in the user's time zone.
        CompletedCase{"StatusDateOnlyDue", {"DUE;VALUE=DATE:20240501", "STATUS:COMPLETED"}, 1714514400000.0},
        CompletedCase{"NoDueDate", {"STATUS:COMPLETED", "COMPLETED:20240502T090000Z"}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::hosttest

namespace kivo::hosttest {
namespace {

// What a sync must rewrite of a reminder.
enum class Rewrite { Nothing, Title, DueDate };

struct StoredFormCase {
  const char* name;
  std::vector<std::string> lines;  // the reminder as another program left it
  Rewrite rewrite;
};
void PrintTo(const StoredFormCase& c, std::ostream* out) { *out << c.name; }

class StoredFormTest : public RemindersTest, public ::testing::WithParamInterface<StoredFormCase> {};

// The item is "Café" due 2024-05-01 10:00 local time. A reminder that
// shows the same is left alone however its file spells it; one whose due
// date carries more than the minute, or a zone, is brought to the tool's
// form, and gets the alarm that goes with a new due date.
TEST_P(StoredFormTest, IsRewrittenOnlyWhenItDiffers) {
  const StoredFormCase& c = GetParam();
  Json first = syncCommitted({{"items", {item("k", "Café", kMay1At0800Z)}}});
  const std::string uid = first["map"]["k"];
  const fs::path file = kivodekList() / (uid + ".ics");
  writeFile(file, peerTodoFile(uid, c.lines));
  Tree before = snapshotTree(storeRoot());

  Json second = syncCommitted({{"known", first["map"]}, {"items", {item("k", "Café", kMay1At0800Z)}}});
  EXPECT_EQ(second["updated"], c.rewrite == Rewrite::Nothing ? 0 : 1);
  EXPECT_EQ(second["map"], first["map"]);
  if (c.rewrite == Rewrite::Nothing) {
    EXPECT_EQ(describeDifference(before, snapshotTree(storeRoot())), "");
    return;
  }
  auto todo = readTodo(file);
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->due, "20240501T100000");
  EXPECT_EQ(todo->summary, "Café");
  if (c.rewrite == Rewrite::DueDate) {
    EXPECT_EQ(todo->alarmTriggers, std::vector<std::string>{"20240501T080000Z"});
  } else {
    EXPECT_TRUE(todo->alarmTriggers.empty()) << "a new title leaves the alarms alone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoredFormTest,
    ::testing::Values(
        StoredFormCase{"PeerOrderAndNoAlarm", {"X-A:1", "DUE:20240501T100000", "SUMMARY:Café"}, Rewrite::Nothing},
        // "e" followed by a combining acute accent: the same text as "é".
        StoredFormCase{"DecomposedTitle", {"SUMMARY:Cafe\xCC\x81", "DUE:20240501T100000"}, Rewrite::Nothing},
        StoredFormCase{"ExplicitValueType", {"SUMMARY:Café", "DUE;VALUE=DATE-TIME:20240501T100000"}, Rewrite::Nothing},
        StoredFormCase{"SecondsInTheDueDate", {"SUMMARY:Café", "DUE:20240501T100030"}, Rewrite::DueDate},
        StoredFormCase{"SameMomentInUtc", {"SUMMARY:Café", "DUE:20240501T080000Z"}, Rewrite::DueDate},
        StoredFormCase{
            "SameMomentWithAZone", {"SUMMARY:Café", "DUE;TZID=Europe/Berlin:20240501T100000"}, Rewrite::DueDate},
        StoredFormCase{"DateOnly", {"SUMMARY:Café", "DUE;VALUE=DATE:20240501"}, Rewrite::DueDate},
        StoredFormCase{"NoDueDate", {"SUMMARY:Café"}, Rewrite::DueDate},
        StoredFormCase{"NoTitle", {"DUE:20240501T100000"}, Rewrite::Title},
        StoredFormCase{"OtherTitle", {"SUMMARY:Cafe", "DUE:20240501T100000"}, Rewrite::Title}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys are the host's own strings: solidus, backslash, quotes and any
// script come back exactly, in every member that carries keys.
TEST_F(RemindersTest, KeysComeBackIntactInMapDoneAndRetired) {
  const std::string slash = "notes/2024/05/01#a", backslash = "C:\\notes\\\"x\"", cyrillic = "ключ 😀";
  Json first = syncCommitted(
      {{"items",
        {item(slash, "A", kMay1At0800Z), item(backslash, "B", kMay1At0800Z), item(cyrillic, "C", kMay1At0800Z)}}});
  ASSERT_EQ(first["map"].size(), 3u);
  const std::string doneUid = first["map"][backslash];
  writeFile(kivodekList() / (doneUid + ".ics"),
            peerTodoFile(doneUid, {"SUMMARY:B", "DUE:20240501T100000", "STATUS:COMPLETED"}));

  Json second = syncCommitted({{"known", first["map"]},
                               {"retire", {slash}},
                               {"items", {item(backslash, "B", kMay1At0800Z), item(cyrillic, "C", kMay1At0800Z)}}});
  EXPECT_EQ(second["retired"], Json::array({slash}));
  EXPECT_EQ(second["done"], Json::array({{{"key", backslash}, {"when", kMay1At0800Z}}}));
  EXPECT_EQ(second["map"], (Json{{backslash, doneUid}, {cyrillic, first["map"][cyrillic]}}));
}

// Bytes that are not UTF-8 in the request are read as U+FFFD: the reply
// still goes out and the file holds valid text.
TEST_F(RemindersTest, InvalidUtf8InTheRequestIsRepaired) {
  ToolRun run = runSync(sandbox, remindersBinary(),
                        "{\"items\":[{\"key\":\"k\xff\",\"title\":\"Caf\xe9 \xc3\",\"when\":1714550400000}]}");
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  EXPECT_EQ(lines[1]["added"], 1);
  ASSERT_TRUE(lines[1]["map"].contains("k\xEF\xBF\xBD")) << lines[1].dump();
  auto todo = todoWithUid(kivodekList(), lines[1]["map"]["k\xEF\xBF\xBD"].get<std::string>());
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->summary, "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

}  // namespace
}  // namespace kivo::hosttest
