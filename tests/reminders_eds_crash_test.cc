// kivo-reminders on EDS, whose commits are several calls without a
// transaction: a commit cut short at any call (the tool killed, the
// service's calendar process killed) is undone by the next run before it
// reads the list, so the host's retry of the same request ends with each
// reminder once, none lost, none left over.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "eventstore/eds/testing/private_session.h"
#include "tests/eds_tasks.h"
#include "tests/reminders_eds_fixture.h"

namespace kivo::hosttest {
namespace {

using edstest::PrivateSession;

// 400 managed reminders; the commit under test keeps 100, retitles 200,
// sweeps 100 and adds 200: 500 after it, 400 before.
constexpr int kKept = 100;
constexpr int kRetitled = 200;
constexpr int kSwept = 100;
constexpr int kNew = 200;

std::string key(int i) { return "k" + std::to_string(i); }
double when(int i) { return kMay1At0800Z + i * 60000.0; }

class RemindersEdsCrashTest : public RemindersOnEdsTest {
 protected:
  void SetUp() override {
    RemindersOnEdsTest::SetUp();
    if (HasFatalFailure()) return;

    Json items = Json::array();
    for (int i = 0; i < kKept + kRetitled + kSwept; ++i) items.push_back(item(key(i), "Task " + std::to_string(i), when(i)));
    Json first = syncCommitted({{"items", items}});
    ASSERT_EQ(first["added"], kKept + kRetitled + kSwept);
    known_ = first["map"];
    std::vector<std::string> lists = eds.listsTitled("KivoDek");
    ASSERT_EQ(lists.size(), 1u);
    list_ = lists[0];
  }

  // The request of the commit under test, sent again by the host until it
  // is answered "ok" (a failed or missing reply leaves it its old map).
  Json request() const {
    Json items = Json::array();
    for (int i = 0; i < kKept; ++i) items.push_back(item(key(i), "Task " + std::to_string(i), when(i)));
    for (int i = kKept; i < kKept + kRetitled; ++i) {
      items.push_back(item(key(i), "Task " + std::to_string(i) + ", retitled", when(i)));
    }
    for (int i = 0; i < kNew; ++i) items.push_back(item("n" + std::to_string(i), "New " + std::to_string(i), when(i)));
    return {{"known", known_}, {"items", items}};
  }

  std::set<std::string> expectedTitles() const {
    std::set<std::string> titles;
    for (int i = 0; i < kKept; ++i) titles.insert("Task " + std::to_string(i));
    for (int i = kKept; i < kKept + kRetitled; ++i) titles.insert("Task " + std::to_string(i) + ", retitled");
    for (int i = 0; i < kNew; ++i) titles.insert("New " + std::to_string(i));
    return titles;
  }

  // The retry: it must succeed and leave exactly the commit's outcome.
  void expectRetryEndsWithEachReminderOnce(const std::string& context, size_t extraTasks = 0) {
    SCOPED_TRACE(context);
    ToolRun retry = sync(request());
    std::vector<Json> lines = replyLines(retry);
    ASSERT_EQ(lines.size(), 2u) << describe(retry);
    ASSERT_EQ(lines[1]["ok"], true) << describe(retry);
    retryErrors_ = retry.errors;
    std::vector<EdsTask> tasks = eds.tasks(list_);
    EXPECT_EQ(tasks.size(), static_cast<size_t>(kKept + kRetitled + kNew) + extraTasks) << retry.errors.substr(0, 3000);
    std::multiset<std::string> titles;
    std::map<std::string, const EdsTask*> byUid;
    for (const EdsTask& task : tasks) {
      titles.insert(task.summary.value_or(""));
      byUid[task.uid] = &task;
    }
    std::set<std::string> mapped;
    for (const auto& [itemKey, uid] : lines[1]["map"].items()) {
      mapped.insert(uid.get<std::string>());
      auto task = byUid.find(uid.get<std::string>());
      ASSERT_NE(task, byUid.end()) << itemKey;
      EXPECT_EQ(task->second->alarmTriggers.size(), 1u) << itemKey << ": " << task->second->text;
      EXPECT_EQ(titles.count(task->second->summary.value_or("")), 1u) << itemKey << " is there more than once";
    }
    std::set<std::string> expected = expectedTitles();
    EXPECT_EQ(mapped.size(), expected.size());
    size_t unmanaged = 0;
    for (const auto& entry : byUid) unmanaged += !mapped.count(entry.first);
    EXPECT_EQ(unmanaged, extraTasks) << "copies the tool no longer manages";
    for (const std::string& title : expected) EXPECT_EQ(titles.count(title), 1u) << title;
  }

  // Starts the commit under test and answers "go".
  std::unique_ptr<ToolSession> startCommit() {
    auto run = std::make_unique<ToolSession>(sandbox, remindersBinary());
    EXPECT_TRUE(run->send(request().dump() + "\n"));
    Json map = Json::parse(run->readLine(), nullptr, false);
    EXPECT_EQ(map.value("stage", ""), "map") << map;
    run->send("go\n");
    return run;
  }

  // The processes of the service's calendar factory.
  std::vector<pid_t> calendarFactories() const {
    std::vector<pid_t> found;
    for (pid_t pid : session_->servicePids()) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("evolution-calen")) found.push_back(pid);
    }
    return found;
  }

  EdsTasks eds;
  Json known_;
  std::string list_;
  std::string retryErrors_;
};

// The tool ends at each point of the commit: after its undo record is in
// place, after the creations, after the changes, after the removals (before
// the record is gone). Its reply never comes; the retry finishes the job.
class RemindersEdsToolKilled : public RemindersEdsCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(RemindersEdsToolKilled, DuringACommitWhichTheRetryUndoesFirst) {
  sandbox.setVariable("KIVO_TEST_EDS_EXIT_AT=" + std::to_string(GetParam()));
  ToolRun killed = sync(request());
  sandbox.removeVariable("KIVO_TEST_EDS_EXIT_AT");
  ASSERT_EQ(replyLines(killed).size(), 1u) << describe(killed);
  expectRetryEndsWithEachReminderOnce("killed at point " + std::to_string(GetParam()));
  EXPECT_NE(retryErrors_.find("a commit that did not finish was undone"), std::string::npos) << retryErrors_;
}

INSTANTIATE_TEST_SUITE_P(AtEachCall, RemindersEdsToolKilled, ::testing::Values(1, 2, 3, 4));

// The service's calendar process is killed a few milliseconds after "go",
// somewhere among the commit's calls (it is started again on demand).
class RemindersEdsServiceKilled : public RemindersEdsCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(RemindersEdsServiceKilled, DuringACommitWhichTheRetryUndoesFirst) {
  std::vector<pid_t> factories = calendarFactories();
  ASSERT_FALSE(factories.empty());
  std::unique_ptr<ToolSession> run = startCommit();
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  for (pid_t pid : factories) kill(pid, SIGKILL);
  ToolRun ended = run->finish();
  std::vector<Json> lines = replyLines(ended);
  ASSERT_EQ(lines.size(), 2u) << describe(ended);
  // Done before the kill: the host has its new map, and what the service
  // kept is the service's matter (it saves a moment after each write).
  if (lines[1]["ok"] == true) GTEST_SKIP() << "the commit was done before the kill";
  expectRetryEndsWithEachReminderOnce("killed " + std::to_string(GetParam()) + " ms after go");
}

INSTANTIATE_TEST_SUITE_P(MillisecondsAfterGo, RemindersEdsServiceKilled, ::testing::Values(0, 5, 10, 25, 50));

// The undo itself is cut short, then run again by the next run.
TEST_F(RemindersEdsCrashTest, AnUndoCutShortIsFinishedByTheNextRun) {
  sandbox.setVariable("KIVO_TEST_EDS_EXIT_AT=4");  // all three writes done, the record still there
  ToolRun killed = sync(request());
  sandbox.setVariable("KIVO_TEST_EDS_EXIT_AT=2");  // the undo's first write done
  ToolRun undoKilled = sync(request());
  sandbox.removeVariable("KIVO_TEST_EDS_EXIT_AT");
  ASSERT_EQ(replyLines(killed).size(), 1u) << describe(killed);
  ASSERT_EQ(replyLines(undoKilled).size(), 0u) << describe(undoKilled);
  expectRetryEndsWithEachReminderOnce("after the undo was cut short");
}

// A task the failed commit created and the user then edited is the user's
// work: the undo keeps it, says so, and the retry creates the reminder anew.
TEST_F(RemindersEdsCrashTest, ATaskEditedAfterTheFailedCommitIsKept) {
  sandbox.setVariable("KIVO_TEST_EDS_EXIT_AT=2");  // after the creations
  ToolRun killed = sync(request());
  sandbox.removeVariable("KIVO_TEST_EDS_EXIT_AT");
  ASSERT_EQ(replyLines(killed).size(), 1u) << describe(killed);
  std::string edited;
  for (const EdsTask& task : eds.tasks(list_)) {
    if (task.summary == "New 7") edited = task.uid;
  }
  ASSERT_FALSE(edited.empty());
  ASSERT_TRUE(eds.changeTask(list_, edited, [](ICalComponent* task) { i_cal_component_set_summary(task, "New 7, mine"); }));
  expectRetryEndsWithEachReminderOnce("after an edit", 1);
  std::optional<EdsTask> kept = eds.task(list_, edited);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->summary, "New 7, mine");
  EXPECT_NE(retryErrors_.find(edited), std::string::npos) << retryErrors_;
}

// A record that is not whole is never acted on: named, moved aside, and
// the list read as it is.
TEST_F(RemindersEdsCrashTest, ADamagedRecordIsNamedMovedAsideAndNotActedOn) {
  const std::filesystem::path state = sandbox.dir() / "home" / ".local" / "state" / "kivo";
  std::filesystem::create_directories(state);
  const std::filesystem::path record = state / ("eds-commit-" + list_);
  writeFile(record, "kivo-eds-commit 1\nlist 3:abc\ncreated 2:k0 1:1 5:BEGIN\n");
  const std::map<std::string, std::string> before = [&] {
    std::map<std::string, std::string> texts;
    for (const EdsTask& task : eds.tasks(list_)) texts[task.uid] = task.text;
    return texts;
  }();
  Json items = Json::array();
  for (int i = 0; i < kKept + kRetitled + kSwept; ++i) items.push_back(item(key(i), "Task " + std::to_string(i), when(i)));
  ToolRun run = sync({{"known", known_}, {"items", items}});
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  EXPECT_EQ(lines[1]["ok"], true) << describe(run);
  EXPECT_NE(run.errors.find(record.string()), std::string::npos) << run.errors;
  EXPECT_FALSE(std::filesystem::exists(record));
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    aside += entry.path().filename().string().starts_with("eds-commit-" + list_ + ".damaged-");
  }
  EXPECT_EQ(aside, 1u);
  std::map<std::string, std::string> after;
  for (const EdsTask& task : eds.tasks(list_)) after[task.uid] = task.text;
  EXPECT_EQ(after, before);
}

// An unchanged sync puts no record anywhere.
TEST_F(RemindersEdsCrashTest, AnUnchangedSyncWritesNoRecord) {
  Json items = Json::array();
  for (int i = 0; i < kKept + kRetitled + kSwept; ++i) items.push_back(item(key(i), "Task " + std::to_string(i), when(i)));
  const std::filesystem::path state = sandbox.dir() / "home" / ".local" / "state" / "kivo";
  std::filesystem::remove_all(state);
  Json again = syncCommitted({{"known", known_}, {"items", items}});
  EXPECT_EQ(again["updated"], 0);
  EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace kivo::hosttest
