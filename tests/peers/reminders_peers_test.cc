// The tool shares its files with the user's other programs: todoman for
// reminders and khal for events read and write the same vdir tree.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/peers/peer_programs.h"
#include "tests/reminders_fixture.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

class RemindersPeersTest : public RemindersTest {
 protected:
  void SetUp() override {
    todoman_ = findTodoman();
    khal_ = findKhal();
    if (todoman_.empty() || khal_.empty()) GTEST_SKIP() << "todoman or khal is not installed";
    writeTodomanConfig(sandbox.configHome(), storeRoot());
    khalConfig_ = writeKhalConfig(sandbox.configHome(), storeRoot(), "Europe/Berlin", sandbox.cacheHome() / "khal.db");
  }

  const std::filesystem::path& khalConfig() const { return khalConfig_; }

  // A peer in the sandbox's environment.
  ToolRun peer(const std::vector<std::string>& argv) {
    return runPeer(argv, sandbox.environment(), sandbox.dir() / "peer-stderr.txt");
  }

  // todoman's machine-readable listing of every todo, completed or not.
  Json todomanList() {
    ToolRun run = peer({todoman_, "--porcelain", "list", "--status", "ANY"});
    EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);
    Json list = Json::parse(run.output, nullptr, false);
    EXPECT_TRUE(list.is_array()) << describe(run);
    return list.is_array() ? list : Json::array();
  }

  // The entry of todomanList() with this summary; null when there is not
  // exactly one.
  static Json bySummary(const Json& list, const std::string& summary) {
    Json found;
    int count = 0;
    for (const Json& todo : list)
      if (todo["summary"] == summary) found = todo, ++count;
    return count == 1 ? found : Json();
  }

  std::string todoman_;
  std::string khal_;
  std::filesystem::path khalConfig_;
};

// Seconds since 1970 of the due minute todoman shows for an item's "when".
long long dueMinute(double whenMilliseconds) {
  return static_cast<long long>(std::floor(whenMilliseconds / 60000.0)) * 60;
}

TEST_F(RemindersPeersTest, TodomanListsTheRemindersTheToolCreated) {
  Json items = {item("k1", "Call", kMay1At0800Z), item("k2", "Zahnarzt – Überweisung", 1705320000000.0),
                item("k3", "Pay rent, today", kMay1At0800Z + 86400000 + 42500)};
  Json reply = syncCommitted({{"items", items}});
  ASSERT_EQ(reply["added"], 3);

  Json listed = todomanList();
  EXPECT_EQ(listed.size(), 3u) << listed.dump(2);
  for (const Json& i : items) {
    Json todo = bySummary(listed, i["title"]);
    ASSERT_FALSE(todo.is_null()) << i["title"] << " not listed once in\n" << listed.dump(2);
    EXPECT_EQ(todo["due"], dueMinute(i["when"])) << i["title"];
    EXPECT_EQ(todo["list"], "KivoDek");
    EXPECT_EQ(todo["completed"], false);
  }
}

// The user ticks a reminder off in todoman; the next sync reports it done,
// with its due date, and leaves the file as todoman wrote it. Once the host
// drops the item, the reminder goes.
TEST_F(RemindersPeersTest, AReminderCompletedWithTodomanComesBackAsDone) {
  Json items = {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z + 3600000)};
  Json first = syncCommitted({{"items", items}});
  ASSERT_EQ(first["added"], 2);
  Json call = bySummary(todomanList(), "Call");
  ASSERT_FALSE(call.is_null());
  ToolRun done = peer({todoman_, "done", std::to_string(call["id"].get<int>())});
  ASSERT_TRUE(done.exit.exited && done.exit.status == 0) << describe(done);
  const fs::path list = kivodekList();
  Tree before = snapshotTree(list);

  Json second = syncCommitted({{"known", first["map"]}, {"items", items}});
  EXPECT_EQ(second["done"], Json::array({{{"key", "k1"}, {"when", kMay1At0800Z}}}));
  EXPECT_EQ(second["updated"], 0);
  EXPECT_EQ(second["map"], first["map"]);
  EXPECT_EQ(describeDifference(before, snapshotTree(list)), "");
  EXPECT_EQ(bySummary(todomanList(), "Call")["completed"], true);

  Json third = syncCommitted({{"known", first["map"]}, {"items", {items[1]}}});
  EXPECT_EQ(third["removed"], 1);
  EXPECT_EQ(third["done"], Json::array());
  Json listed = todomanList();
  ASSERT_EQ(listed.size(), 1u) << listed.dump(2);
  EXPECT_EQ(listed[0]["summary"], "Write");
}

// A reminder the user adds to the list with todoman belongs to the user:
// no sync claims or removes it, not even one with no items at all.
TEST_F(RemindersPeersTest, AReminderAddedWithTodomanIsNotTheTools) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z)}}});
  ToolRun added = peer({todoman_, "new", "--list", "KivoDek", "--due", "2024-05-02 09:00", "Buy milk"});
  ASSERT_TRUE(added.exit.exited && added.exit.status == 0) << describe(added);
  Tree userFiles = filterTree(snapshotTree(kivodekList()), [&](const std::string& path) {
    return path.ends_with(".ics") && path != std::string(first["map"]["k1"]) + ".ics";
  });
  ASSERT_EQ(userFiles.size(), 1u);

  Json second = syncCommitted({{"known", first["map"]}, {"items", Json::array()}});
  EXPECT_EQ(second["removed"], 1);
  EXPECT_EQ(second["map"], Json::object());
  Tree after = snapshotTree(kivodekList());
  for (const auto& [path, state] : userFiles) EXPECT_EQ(after[path], state) << path;
  Json listed = todomanList();
  ASSERT_EQ(listed.size(), 1u) << listed.dump(2);
  EXPECT_EQ(listed[0]["summary"], "Buy milk");
}

// The tool keeps its own settings in hidden files of the tree, and leaves
// its lock and journal there; khal and todoman must not trip over them.
TEST_F(RemindersPeersTest, KhalAndTodomanKeepWorkingOnTheToolsStore) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z)}}});
  ToolRun pending = sync({{"known", first["map"]}, {"items", {item("k2", "Write", kMay1At0800Z)}}}, std::nullopt);
  ASSERT_EQ(replyLines(pending).size(), 1u) << describe(pending);
  // An events calendar beside the list, in the same account, marked as such.
  fs::path account = kivodekList().parent_path();
  fs::path work = account / "work";
  writeFile(work / "displayname", "Work");
  writeFile(work / ".kivo-collection", "serves=events\n");
  writeFile(work / "standup.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//example.org//peer 1.0//EN\r\nBEGIN:VEVENT\r\n"
            "UID:standup\r\nDTSTAMP:20240420T120000Z\r\nSUMMARY:Standup\r\n"
            "DTSTART;TZID=Europe/Berlin:20240501T093000\r\nDTEND;TZID=Europe/Berlin:20240501T094500\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
  bool hiddenFiles = false;
  for (const auto& [path, state] : snapshotTree(storeRoot()))
    hiddenFiles |= fs::path(path).filename().string().starts_with(".kivo");
  EXPECT_TRUE(hiddenFiles) << "expected the store's own settings files in the tree";

  ToolRun khal = peer({khal_, "-c", khalConfig().string(), "list", "2024-05-01", "1d"});
  EXPECT_TRUE(khal.exit.exited && khal.exit.status == 0) << describe(khal);
  EXPECT_NE(khal.output.find("09:30-09:45 Standup"), std::string::npos) << describe(khal);
  EXPECT_EQ(khal.errors.find("rror"), std::string::npos) << describe(khal);

  ToolRun calendars = peer({khal_, "-c", khalConfig().string(), "printcalendars"});
  EXPECT_TRUE(calendars.exit.exited && calendars.exit.status == 0) << describe(calendars);
  EXPECT_NE(calendars.output.find("KivoDek"), std::string::npos) << describe(calendars);
  EXPECT_NE(calendars.output.find("Work"), std::string::npos) << describe(calendars);
  EXPECT_EQ(calendars.output.find(".kivo"), std::string::npos) << describe(calendars);

  Json listed = todomanList();
  ASSERT_EQ(listed.size(), 1u) << listed.dump(2);
  EXPECT_EQ(listed[0]["summary"], "Call");
}

}  // namespace
}  // namespace kivo::hosttest
