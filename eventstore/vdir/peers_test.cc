// The files the store writes, read and changed by the real peers that share
// the tree: Debian's todoman and khal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/json_line.h"
#include "common/testing/child_process.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/vdir/test_support.h"
#include "eventstore/vdir/vdir_store.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// The peers run at UTC+2 so that floating times and UTC differ.
constexpr const char* kPeerZone = "Etc/GMT-2";
// POSIX zone names count westward, so "Etc/GMT-2" lies two hours east of UTC: +7200 seconds. The
// two constants must change together.
constexpr int kPeerOffsetSeconds = 7200;

// The program's path on PATH; empty when it is not there.
std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string paths = path ? path : "/usr/bin:/bin";
  // Walks the colon-separated entries and takes the first that holds an executable of that name.
  // For "/usr/bin:/bin" the colon is at 8, so the second entry starts at 9 and, having no colon
  // after it, ends the loop. Empty entries are skipped rather than read as the current directory.
  for (size_t start = 0; start <= paths.size();) {
    size_t end = paths.find(':', start);
    std::string directory = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    fs::path candidate = fs::path(directory) / program;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

bool onPath(const std::string& program) { return !findOnPath(program).empty(); }

struct ProgramRun {
  int exitCode = -1;   // -1 when it did not exit by itself
  std::string output;  // standard output and standard error
};

// Runs `command` (its program searched on PATH) with the "NAME=value"
// settings added to this process's environment, capturing what it prints.
ProgramRun runProgram(std::vector<std::string> command, const std::vector<std::string>& environment) {
  // Becomes an empty string when the program is not found, so the tests check onPath() first and
  // skip.
  command[0] = findOnPath(command[0]);
  testing::ChildProcess::Options options;
  options.environment = environment;
  options.inheritEnvironment = true;
  options.stderrToStdout = true;
  // A peer that asks a question gets end of file at once instead of waiting for an answer.
  options.stdinFile = "/dev/null";
  std::unique_ptr<testing::ChildProcess> child = testing::ChildProcess::start(command, options);
  ProgramRun run;
  // A child that could not be started leaves exitCode at -1 and the output empty, which fails the
  // callers' checks for 0.
  if (!child) return run;
  // Takes the output to its end before waiting for the exit, so that a peer printing a lot is not
  // held up by nobody reading.
  run.output = child->readToEnd(std::chrono::seconds(120));
  testing::ChildExit exit = child->wait(std::chrono::seconds(10));
  if (exit.exited) run.exitCode = exit.status;
  return run;
}

// Gives each test its own temporary directory, with the store under "store" and the peers'
// configuration, cache and data beside it. A test fills the store, writes the peer's
// configuration, runs the peer, and then checks its output or opens the store again.
class PeersTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "store"; }

  // Moves the peers' home and XDG directories into the temporary directory, so the user's own
  // configuration and cache play no part. The fixed zone and locale keep due times and output the
  // same on every machine.
  std::vector<std::string> environment() const {
    return {"XDG_CONFIG_HOME=" + (dir_.path() / "config").string(), "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(), "HOME=" + dir_.path().string(),
            std::string("TZ=") + kPeerZone, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  }

  std::unique_ptr<EventStore> openStore() {
    Settings settings;
    settings.storeRoot = root();
    return openVdirStore(settings);
  }

  // A fresh store with a reminders list holding reminders in every due form.
  std::string makeStoreWithReminders() {
    // This store object is local and gone when the function returns, so the peers and later stores
    // work from what was committed to disk.
    auto store = openStore();
    auto access = testing::requestAccessAndWait(*store, EntityType::Reminder);
    EXPECT_TRUE(access && access->first);
    Result<ReminderList> list = store->saveNewReminderList("KivoDek", "local");
    EXPECT_TRUE(list.isOk());
    writeFile(root() / ".kivo-default-reminders", list.value().identifier + "\n");
    struct Item {
      const char* title;
      DateComponents due;
    };
    // The three due forms: floating (no zone), UTC, and a named zone. The first also leaves out
    // the seconds.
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
      // 1714550400 is 2024-05-01 08:00:00Z, the same alarm instant for all three reminders.
      reminder->alarms.push_back({Instant(Seconds(1714550400)), ""});
      EXPECT_TRUE(store->saveReminder(reminder).isOk());
    }
    // The saves are followed by one commit for all three; its message is printed when it fails.
    Status committed = store->commit();
    EXPECT_TRUE(committed.isOk()) << committed.message();
    return list.value().identifier;
  }

  void configureTodoman() {
    writeFile(dir_.path() / "config/todoman/config.py",
              "path = \"" + root().string() + "/*/*\"\n"
              "date_format = \"%Y-%m-%d\"\ntime_format = \"%H:%M\"\n"
              "default_list = \"KivoDek\"\nhumanize = False\n");
  }

  Json todomanList() {
    ProgramRun listed = runProgram({"todoman", "--porcelain", "list", "--status", "ANY"}, environment());
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    // Parses without exceptions: text that is not JSON gives a value that is not an array, which
    // is reported here with the raw output. The caller then gets an empty array it can still
    // search.
    Json parsed = Json::parse(listed.output, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << listed.output;
    return parsed.is_array() ? parsed : Json::array();
  }

  static const Json* bySummary(const Json& todos, const std::string& summary) {
    for (const Json& todo : todos) {
      if (todo.value("summary", "") == summary) return &todo;
    }
    return nullptr;
  }

  TempDir dir_;
};

TEST_F(PeersTest, TodomanListsTheRemindersWithTheirTitlesAndDueTimes) {
  if (!onPath("todoman")) GTEST_SKIP() << "todoman is not installed";
  makeStoreWithReminders();
  configureTodoman();
  Json todos = todomanList();
  ASSERT_EQ(todos.size(), 3u) << todos.dump(2);
  struct Expected {
    const char* summary;
    long long due;
  };
  const Expected expected[] = {
      {"Buy milk", 1714543200},  // 08:00 floating, read at UTC+2: 06:00Z
      {"Call Bob", 1714642200},  // 09:30Z
      {"Pay rent", 1714730400},  // 12:00 in Berlin (summer time): 10:00Z
  };
  for (const Expected& e : expected) {
    const Json* todo = bySummary(todos, e.summary);
    ASSERT_TRUE(todo) << e.summary << " missing in " << todos.dump(2);
    EXPECT_EQ(todo->value("due", 0LL), e.due) << e.summary;
    EXPECT_FALSE(todo->value("completed", true));
    EXPECT_EQ(todo->value("list", ""), "KivoDek");
  }
}

TEST_F(PeersTest, ReminderCompletedWithTodomanReadsBackCompletedAtTheSameTime) {
  if (!onPath("todoman")) GTEST_SKIP() << "todoman is not installed";
  // The identifier is kept because the list is later fetched through a second store object.
  std::string listId = makeStoreWithReminders();
  configureTodoman();
  Json before = todomanList();
  const Json* milk = bySummary(before, "Buy milk");
  ASSERT_TRUE(milk);
  ProgramRun done = runProgram({"todoman", "done", std::to_string(milk->value("id", 0))}, environment());
  ASSERT_EQ(done.exitCode, 0) << done.output;

  auto store = openStore();
  std::vector<ReminderRef> reminders = testing::fetchList(*store, listId);
  ReminderRef reminder = testing::findByTitle(reminders, "Buy milk");
  ASSERT_TRUE(reminder);
  EXPECT_TRUE(reminder->completed);
  ASSERT_TRUE(reminder->dueDate.has_value());
  // todoman may rewrite the floating time in another form; the instant stays.
  auto peerLocalTime = fixedOffsetLocalTime(kPeerOffsetSeconds);
  // 08:00 at UTC+2 is 06:00Z, which is 1714543200. Comparing instants accepts a floating time as
  // well as one with a zone.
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

TEST_F(PeersTest, KhalRunsOnAStoreHoldingTheSettingsFiles) {
  if (!onPath("khal")) GTEST_SKIP() << "khal is not installed";
  makeStoreWithReminders();
  // Settings files are placed at the account and collection levels, in addition to those already
  // in the store's root, so khal meets them at each level of the tree.
  writeFile(root() / "local/.kivo-account", "type=caldav\n");
  writeFile(root() / "local/calendar/.kivo-collection", "serves=events\n");
  writeFile(root() / "local/calendar/displayname", "Calendar");
  // The event runs from 09:00Z to 09:15Z on 1 May, which is 11:00 to 11:15 in the peers' zone and
  // so inside the listed days.
  writeFile(root() / "local/calendar/standup.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
            "DTSTAMP:20240101T000000Z\r\nDTSTART:20240501T090000Z\r\nDTEND:20240501T091500Z\r\n"
            "SUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Makes sure the lock file is really there while khal runs; otherwise the test would show
  // nothing about it.
  ASSERT_TRUE(fs::exists(root() / ".kivo-lock"));
  writeFile(dir_.path() / "config/khal/config",
            "[calendars]\n[[store]]\npath = " + root().string() + "/*/*\ntype = discover\n"
            "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
            "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n");
  ProgramRun listed = runProgram({"khal", "list", "2024-05-01", "2024-05-02"}, environment());
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("Standup"), std::string::npos) << listed.output;
  // Leaves out the first letter to match both "Error" and "error".
  EXPECT_EQ(listed.output.find("rror"), std::string::npos) << listed.output;
  ProgramRun calendars = runProgram({"khal", "printcalendars"}, environment());
  EXPECT_EQ(calendars.exitCode, 0) << calendars.output;
  // The search is case-sensitive: a calendar made from a ".kivo-" name would match, while the list
  // titled "KivoDek" does not.
  EXPECT_EQ(calendars.output.find("kivo"), std::string::npos) << calendars.output;
}

}  // namespace
}  // namespace kivo
