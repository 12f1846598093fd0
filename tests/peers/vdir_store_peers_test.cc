// The files the store writes, read and changed by the real peers that share
// the tree: Debian's todoman and khal.

#include <gtest/gtest.h>

#include "common/json_line.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"
#include "tests/peers/peer_programs.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using hosttest::describePeerRun;
using hosttest::runPeer;
using hosttest::succeeded;
using hosttest::ToolRun;
using testing::TempDir;
using testing::writeFile;

// The peers run at UTC+2 so that floating times and UTC differ.
constexpr const char* kPeerZone = "Etc/GMT-2";
// Zone names under Etc/ have the POSIX sign, so GMT-2 is two hours east of UTC: 2 * 3600 = 7200.
// Change it together with kPeerZone.
constexpr int kPeerOffsetSeconds = 7200;

// Each test gets its own temporary directory, with the store and the peers' config, data and cache
// side by side. The usual order is to fill the store, write the peer's config, run the peer, and
// then open the store again to see what the peer left on disk.
class VdirStorePeersTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "store"; }

  // todoman or khal with `arguments`, in the peers' own environment.
  ToolRun peer(const std::string& program, std::vector<std::string> arguments) const {
    // The program becomes argv[0]; `arguments` is taken by value so that it can be changed here.
    arguments.insert(arguments.begin(), program);
    return runPeer(arguments, hosttest::peerEnvironment(dir_.path(), kPeerZone), dir_.path() / "peer-stderr.txt");
  }

  std::unique_ptr<EventStore> openStore() {
    Settings settings;
    settings.storeRoot = root();
    return openVdirStore(settings);
  }

  // A fresh store with a reminders list holding reminders in every due form.
  std::string makeStoreWithReminders() {
    auto store = openStore();
    auto access = testing::requestAccessAndWait(*store, EntityType::Reminder);
    EXPECT_TRUE(access && access->first);
    Result<ReminderList> list = store->saveNewReminderList("KivoDek", "local");
    EXPECT_TRUE(list.isOk());
    // The identifier is known only once the list is saved; this file and every reminder below
    // refer to it.
    writeFile(root() / ".kivo-default-reminders", list.value().identifier + "\n");
    struct Item {
      const char* title;
      DateComponents due;
    };
    // The last component is the zone. Without one the time floats, and the reader's own zone
    // decides which instant it means.
    const Item items[] = {
        {"Buy milk", {2024, 5, 1, 8, 0, std::nullopt, std::nullopt}},
        {"Call Bob", {2024, 5, 2, 9, 30, 0, "UTC"}},
        {"Pay rent", {2024, 5, 3, 12, 0, 0, "Europe/Berlin"}},
    };
    for (const Item& item : items) {
      ReminderRef reminder = store->newReminder();
      reminder->listIdentifier = list.value().identifier;
      reminder->title = item.title;
      reminder->dueDate = item.due;
      // 1714550400 is 2024-05-01 08:00Z, the same fixed instant for all three reminders, whatever
      // their due times.
      reminder->alarms.push_back({Instant(Seconds(1714550400)), ""});
      EXPECT_TRUE(store->saveReminder(reminder).isOk());
    }
    Status committed = store->commit();
    EXPECT_TRUE(committed.isOk()) << committed.message();
    return list.value().identifier;
  }

  void configureTodoman() { hosttest::writeTodomanConfig(dir_.path() / "config", root(), "humanize = False\n"); }

  Json todomanList() {
    ToolRun listed = peer(todoman_, {"--porcelain", "list", "--status", "ANY"});
    EXPECT_TRUE(succeeded(listed)) << describePeerRun(listed);
    // With exceptions turned off, malformed output gives a value that is not an array. The test
    // then fails with the run's text, and callers still get an array to work on.
    Json parsed = Json::parse(listed.output, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << describePeerRun(listed);
    return parsed.is_array() ? parsed : Json::array();
  }

  static const Json* bySummary(const Json& todos, const std::string& summary) {
    for (const Json& todo : todos) {
      if (todo.value("summary", "") == summary) return &todo;
    }
    return nullptr;
  }

  TempDir dir_{"kivo-peers"};
  // Empty when the program is not installed, which each test checks before it touches the store.
  const std::string todoman_ = hosttest::findTodoman();
  const std::string khal_ = hosttest::findKhal();
};

TEST_F(VdirStorePeersTest, TodomanListsTheRemindersWithTheirTitlesAndDueTimes) {
  if (todoman_.empty()) GTEST_SKIP() << "todoman is not installed";
  makeStoreWithReminders();
  configureTodoman();
  Json todos = todomanList();
  ASSERT_EQ(todos.size(), 3u) << todos.dump(2);
  struct Expected {
    const char* summary;
    long long due;
  };
  // Counted from the first value, the others lie 27.5 and 52 hours later, which adds 99000 and
  // 187200 seconds.
  const Expected expected[] = {
      {"Buy milk", 1714543200},  // 08:00 floating, read at UTC+2: 06:00Z
      {"Call Bob", 1714642200},  // 09:30Z
      {"Pay rent", 1714730400},  // 12:00 in Berlin (summer time): 10:00Z
  };
  for (const Expected& e : expected) {
    const Json* todo = bySummary(todos, e.summary);
    ASSERT_TRUE(todo) << e.summary << " missing in " << todos.dump(2);
    // The defaults are chosen to fail: a missing "due" reads as 0 and a missing "completed" as
    // true.
    EXPECT_EQ(todo->value("due", 0LL), e.due) << e.summary;
    EXPECT_FALSE(todo->value("completed", true));
    EXPECT_EQ(todo->value("list", ""), "KivoDek");
  }
}

TEST_F(VdirStorePeersTest, ReminderCompletedWithTodomanReadsBackCompletedAtTheSameTime) {
  if (todoman_.empty()) GTEST_SKIP() << "todoman is not installed";
  std::string listId = makeStoreWithReminders();
  configureTodoman();
  Json before = todomanList();
  const Json* milk = bySummary(before, "Buy milk");
  ASSERT_TRUE(milk);
  ToolRun done = peer(todoman_, {"done", std::to_string(milk->value("id", 0))});
  ASSERT_TRUE(succeeded(done)) << describePeerRun(done);

  auto store = openStore();
  std::vector<ReminderRef> reminders = testing::fetchList(*store, listId);
  ReminderRef reminder = testing::findByTitle(reminders, "Buy milk");
  ASSERT_TRUE(reminder);
  EXPECT_TRUE(reminder->completed);
  ASSERT_TRUE(reminder->dueDate.has_value());
  // todoman may rewrite the floating time in another form; the instant stays.
  auto peerLocalTime = fixedOffsetLocalTime(kPeerOffsetSeconds);
  // If the due time still floats, 08:00 at UTC+2 is 06:00Z, which is 1714543200.
  EXPECT_EQ(peerLocalTime->instantOf(*reminder->dueDate), Instant(Seconds(1714543200)));
  EXPECT_FALSE(testing::findByTitle(reminders, "Call Bob")->completed);

  // The completed reminder can still be saved by the store over todoman's file.
  reminder->notes = "checked";
  ASSERT_TRUE(store->saveReminder(reminder).isOk());
  ASSERT_TRUE(store->commit().isOk());
  Json after = todomanList();
  const Json* again = bySummary(after, "Buy milk");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->value("completed", false));
  EXPECT_EQ(again->value("description", ""), "checked");
}

TEST_F(VdirStorePeersTest, KhalRunsOnAStoreHoldingTheSettingsFiles) {
  if (khal_.empty()) GTEST_SKIP() << "khal is not installed";
  makeStoreWithReminders();
  // Settings files are placed at both levels, account and collection, beside an events calendar
  // that khal can list.
  writeFile(root() / "local/.kivo-account", "type=caldav\n");
  writeFile(root() / "local/calendar/.kivo-collection", "serves=events\n");
  writeFile(root() / "local/calendar/displayname", "Calendar");
  writeFile(root() / "local/calendar/standup.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
            "DTSTAMP:20240101T000000Z\r\nDTSTART:20240501T090000Z\r\nDTEND:20240501T091500Z\r\n"
            "SUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Makes sure the store's own lock file is in the tree; without it the test would prove less
  // about khal's tolerance.
  ASSERT_TRUE(fs::exists(root() / ".kivo-lock"));
  hosttest::writeKhalConfig(dir_.path() / "config", root());
  // The event at 09:00Z falls at 11:00 on 1 May in the peers' zone, inside the range asked for.
  ToolRun listed = peer(khal_, {"list", "2024-05-01", "2024-05-02"});
  EXPECT_TRUE(succeeded(listed)) << describePeerRun(listed);
  EXPECT_NE(listed.output.find("Standup"), std::string::npos) << describePeerRun(listed);
  // "rror" matches both "Error" and "error".
  EXPECT_EQ((listed.output + listed.errors).find("rror"), std::string::npos) << describePeerRun(listed);
  ToolRun calendars = peer(khal_, {"printcalendars"});
  EXPECT_TRUE(succeeded(calendars)) << describePeerRun(calendars);
  // The search is case-sensitive: the list name "KivoDek" does not match, while a settings file
  // such as ".kivo-collection" shown as a calendar would.
  EXPECT_EQ((calendars.output + calendars.errors).find("kivo"), std::string::npos) << describePeerRun(calendars);
}

}  // namespace
}  // namespace kivo
