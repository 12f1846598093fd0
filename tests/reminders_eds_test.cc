// kivo-reminders on the desktop's Evolution Data Server: whole syncs
// through the built binary, checked through libecal as any other task
// application would see them.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "eventstore/eds/testing/private_session.h"
#include "tests/eds_tasks.h"
#include "tests/peers/eds_peer.h"
#include "tests/reminders_eds_fixture.h"
#include "tests/reminders_eds_view.h"

namespace kivo::hosttest {
namespace {

using edstest::PrivateSession;

const Json kRefused = {{"ok", false}, {"error", "Reminders would not save the changes"}};

// The scenarios every backend runs (reminders_scenarios.cc), here on EDS.
INSTANTIATE_TEST_SUITE_P(Stores, RemindersOnStoreTest, ::testing::Values(StoreUnderTest{"Eds", &openEdsView}),
                         storeName);

// Each test (a process of its own under ctest) starts a private session
// whose XDG directories are the sandbox's, and points the tool at it.
class RemindersEdsTest : public RemindersOnEdsTest {
 protected:

  // The one task list titled "KivoDek"; a test failure and "" otherwise.
  std::string kivodek() {
    std::vector<std::string> lists = eds.listsTitled("KivoDek");
    EXPECT_EQ(lists.size(), 1u);
    return lists.size() == 1 ? lists[0] : std::string();
  }

  std::map<std::string, std::string> textsByUid(const std::string& listUid) {
    std::map<std::string, std::string> texts;
    for (const EdsTask& task : eds.tasks(listUid)) texts[task.uid] = task.text;
    return texts;
  }

  EdsTasks eds;
};

TEST_F(RemindersEdsTest, NewRemindersAreTasksWithTheirDueDateAndAlarm) {
  Json reply = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Zahnarzt, 10 Uhr; Ü", 0.0)}}});
  ASSERT_EQ(reply["added"], 2);
  const std::string list = kivodek();
  ASSERT_FALSE(list.empty());
  std::vector<EdsTask> tasks = eds.tasks(list);
  ASSERT_EQ(tasks.size(), 2u);
  std::optional<EdsTask> call = eds.task(list, reply["map"]["k1"]);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->summary, "Call");
  EXPECT_EQ(call->due, "20240501T100000");
  EXPECT_EQ(call->alarmTriggers, std::vector<std::string>{"TRIGGER;VALUE=DATE-TIME:20240501T080000Z"});
  EXPECT_FALSE(call->completed);
  std::optional<EdsTask> dentist = eds.task(list, reply["map"]["k2"]);
  ASSERT_TRUE(dentist);
  EXPECT_EQ(dentist->summary, "Zahnarzt, 10 Uhr; Ü");
}

// Another application (a libecal client of its own, through GObject
// introspection) sees the reminders as the tool wrote them, after creation
// and after an update.
TEST_F(RemindersEdsTest, AnotherLibecalClientReadsTheRemindersTitlesDueDatesAndAlarms) {
  if (std::string why = edstest::edsPeerUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  Json second = syncCommitted(
      {{"known", first["map"]}, {"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write more", kMay1At0800Z + 90 * 60000)}}});
  ASSERT_EQ(second["updated"], 1);

  edstest::PeerReading reading = edstest::readTasksAsPeer(session_->environment(), "KivoDek");
  ASSERT_TRUE(reading.ok()) << reading.error;
  ASSERT_EQ(reading.tasks.size(), 2u);
  struct Expected {
    const char* key;
    const char* summary;
    const char* due;
    const char* trigger;
  };
  for (const Expected& want : {Expected{"k1", "Call", "20240501T100000", "20240501T080000Z"},
                               Expected{"k2", "Write more", "20240501T113000", "20240501T093000Z"}}) {
    const edstest::PeerTask* task = edstest::findTask(reading, first["map"][want.key]);
    ASSERT_TRUE(task) << want.key;
    EXPECT_EQ(task->summary, want.summary);
    ASSERT_TRUE(task->due) << want.key;
    EXPECT_EQ(task->due->value, want.due);
    EXPECT_FALSE(task->due->tzid) << "the tool writes floating due times";
    ASSERT_EQ(task->alarms.size(), 1u) << want.key << ": a moved due time replaces the alarm";
    EXPECT_EQ(task->alarms[0].trigger, want.trigger);
    EXPECT_EQ(task->alarms[0].action, "DISPLAY");
    EXPECT_FALSE(task->completed);
  }
}

// Tasks the tool does not manage, in its own list and in others, keep every
// byte EDS holds for them, whatever the sync creates, changes and sweeps.
TEST_F(RemindersEdsTest, TasksItDoesNotManageAreNeverTouched) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  const std::string list = kivodek();
  const std::string other = eds.createList("Groceries");
  ASSERT_FALSE(other.empty());
  const std::string peerTask =
      "BEGIN:VTODO\r\nUID:peer-task-1\r\nDTSTAMP:20240420T120000Z\r\nSUMMARY:Peer's own\r\n"
      "CATEGORIES:Home,Errands\r\nPRIORITY:3\r\nX-PEER-FLAG;X-PARAM=1:yes\r\nDUE;VALUE=DATE:20240503\r\n"
      "END:VTODO\r\n";
  ASSERT_TRUE(eds.addTask(list, peerTask));
  ASSERT_TRUE(eds.addTask(other, peerTask));
  const std::string peerInList = eds.task(list, "peer-task-1")->text;
  const std::map<std::string, std::string> otherBefore = textsByUid(other);

  Json second = syncCommitted(
      {{"known", first["map"]}, {"items", {item("k1", "Call back", kMay1At0800Z), item("k3", "New", kMay1At0800Z)}}});
  EXPECT_EQ(second["updated"], 1);
  EXPECT_EQ(second["added"], 1);
  EXPECT_EQ(second["removed"], 1);
  std::optional<EdsTask> peer = eds.task(list, "peer-task-1");
  ASSERT_TRUE(peer) << "a task the tool did not make is not swept";
  EXPECT_EQ(peer->text, peerInList);
  EXPECT_EQ(textsByUid(other), otherBefore);
}

// Another application changes a reminder between the map reply and "go":
// the commit is refused and nothing of it is written.
TEST_F(RemindersEdsTest, ACommitIsRefusedWritingNothingWhenAnotherClientChangedAReminder) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  const std::string list = kivodek();
  ToolSession run(sandbox, remindersBinary());
  ASSERT_NO_FATAL_FAILURE(sendUntilMap(
      run, {{"known", first["map"]},
            {"items", {item("k1", "Call back", kMay1At0800Z), item("k3", "New", kMay1At0800Z)}}}));

  ASSERT_TRUE(eds.changeTask(list, first["map"]["k2"], [](ICalComponent* task) {
    i_cal_component_set_summary(task, "Write, changed elsewhere");
  }));
  const std::map<std::string, std::string> before = textsByUid(list);
  run.send("go\n");
  ToolRun finished = run.finish();
  std::vector<Json> lines = replyLines(finished);
  ASSERT_EQ(lines.size(), 2u) << describe(finished);
  EXPECT_EQ(lines[1], kRefused) << describe(finished);
  EXPECT_NE(finished.errors.find("another program changed the reminders"), std::string::npos) << describe(finished);
  EXPECT_EQ(textsByUid(list), before) << "a refused commit writes nothing: no retitle, no new task, no sweep";
}

// A "KivoDek" the service holds read-only (here a calendar file opened
// read-only) is still the list: it is read and its completed reminders are
// reported. A commit that would write to it is refused before anything is
// written: the service would keep the changes in memory only, until it
// restarts, while the reply said they were saved.
TEST_F(RemindersEdsTest, AReadOnlyListIsReadButACommitToItIsRefusedWritingNothing) {
  const std::filesystem::path file = sandbox.dir() / "kivodek.ics";
  const std::string fileText =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTODO\r\nUID:done-task\r\n"
      "DTSTAMP:20240420T120000Z\r\nSUMMARY:Call\r\nDUE:20240501T080000Z\r\nSTATUS:COMPLETED\r\n"
      "COMPLETED:20240430T120000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  writeFile(file, fileText);
  const std::string list = eds.createList("KivoDek", file.string());
  ASSERT_FALSE(list.empty());
  const Json known = {{"k1", "done-task"}};

  Json unchanged = syncCommitted({{"known", known}, {"items", {item("k1", "Call", kMay1At0800Z)}}});
  EXPECT_EQ(unchanged["done"], Json::array({{{"key", "k1"}, {"when", kMay1At0800Z}}}));
  EXPECT_EQ(kivodek(), list) << "the read-only list counts as found; no second list is made";

  const std::map<std::string, std::string> before = textsByUid(list);
  ToolRun refused =
      sync({{"known", known}, {"items", {item("k1", "Call", kMay1At0800Z), item("k2", "New", kMay1At0800Z)}}});
  std::vector<Json> lines = replyLines(refused);
  ASSERT_EQ(lines.size(), 2u) << describe(refused);
  EXPECT_EQ(lines[1], kRefused) << describe(refused);
  EXPECT_NE(refused.errors.find("read-only"), std::string::npos) << describe(refused);
  EXPECT_EQ(textsByUid(list), before) << "nothing reaches the service, not even its memory";
  EXPECT_EQ(readFile(file), fileText);
}

// A session bus that runs but cannot start the Evolution Data Server: the
// store cannot be used, so access is denied and standard error says why
// (not "no reminders list available", as if the service had no accounts).
class RemindersWithoutEdsTest : public RemindersTest {};

TEST_F(RemindersWithoutEdsTest, ABusWithoutTheServiceIsDeniedAndStandardErrorSaysWhy) {
  std::string error;
  std::unique_ptr<PrivateSession> bare =
      PrivateSession::start(sandbox.dir(), error, PrivateSession::Services::DconfOnly);
  ASSERT_TRUE(bare) << error;
  sandbox.writeSettings("[store]\nbackend=eds\n");
  sandbox.removeVariable("KIVO_STORE");
  for (const std::string& line : bare->environment()) sandbox.setVariable(line);

  ToolRun run = sync(Json{{"items", {item("k1", "Call", kMay1At0800Z)}}});
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 1u) << describe(run);
  EXPECT_EQ(lines[0], (Json{{"ok", false}, {"error", "denied"}})) << describe(run);
  EXPECT_NE(run.errors.find("Evolution Data Server"), std::string::npos) << describe(run);
  EXPECT_EQ(run.errors.find("CRITICAL"), std::string::npos) << describe(run);
}

}  // namespace
}  // namespace kivo::hosttest
