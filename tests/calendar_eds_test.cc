// kivo-calendar on the desktop's Evolution Data Server: the generated
// calendar store loaded into EDS calendars gives the same replies as the
// vdir tree it was generated as, and calendars that do not answer and
// services that are not there are named. That each query gives each file's
// occurrences record for record is the EventQuery contract's
// (eventstore/event_query_contract_test.cc).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/eds_event_query.h"
#include "eventstore/eds/testing/calendar_loader.h"
#include "common/testing/unanswering_listener.h"
#include "eventstore/eds/testing/private_session.h"
#include "tests/calendar_fixture.h"
#include "eventstore/testing/calendar_store_generator.h"
#include "tests/sandbox.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using edstest::PrivateSession;

constexpr int kEvents = 400;
constexpr unsigned kSeed = 20261217;

// One sandbox whose XDG directories are also the private session's, so the
// tool finds its settings file and the services their data in one place.
class CalendarEdsTest : public ::testing::Test {
 protected:
  // Set-up failures are kept for SetUp() to report: a fatal failure in
  // SetUpTestSuite() shows as skipped tests, which a test run passes.
  static void setUpFailed(const std::string& why) { setUpError_ = why; }
  static void SetUpTestSuite() {
    sandbox_ = new Sandbox;
    store_ = new GeneratedStore(generateCalendarStore(sandbox_->storeRoot(), kEvents, kSeed));
    std::string error;
    session_ = PrivateSession::start(sandbox_->dir(), error).release();
    if (!session_) return setUpFailed(error);
    session_->exportToThisProcess();
    GError* failure = nullptr;
    registry_ = e_source_registry_new_sync(nullptr, &failure);
    if (!registry_) return setUpFailed(failure ? failure->message : "no source registry");
    // Each generated calendar as an EDS calendar, its files imported as
    // another application imports them.
    for (const GeneratedCalendar& calendar : store_->calendars) {
      std::string uid = edstest::createLocalSource(registry_, E_SOURCE_EXTENSION_CALENDAR, calendar.title,
                                                   calendar.color, error);
      if (uid.empty()) return setUpFailed(error);
      std::vector<std::string> texts;
      for (const fs::directory_entry& file :
           fs::directory_iterator(sandbox_->storeRoot() / calendar.account / calendar.directory)) {
        if (file.path().extension() == ".ics") texts.push_back(readFile(file.path()));
      }
      if (!edstest::importCalendarTexts(registry_, uid, texts, error)) return setUpFailed(error);
    }
    ready_ = true;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "the private EDS session did not start: " << setUpError_;
  }

  static void TearDownTestSuite() {
    if (registry_) g_object_unref(registry_);
    delete session_;  // before the sandbox removes its directories
    delete store_;
    delete sandbox_;
    registry_ = nullptr;
    session_ = nullptr;
    store_ = nullptr;
    sandbox_ = nullptr;
  }

  // The tool on the vdir tree, then on EDS, for the same window.
  static std::pair<CalendarRun, CalendarRun> runBoth(const std::vector<std::string>& window) {
    Sandbox& sandbox = *sandbox_;
    sandbox.writeSettings("");
    CalendarRun onVdir = runCalendarTool(sandbox, window);
    useEds(sandbox, "eds");
    CalendarRun onEds = runCalendarTool(sandbox, window);
    sandbox.removeVariable("DBUS_SESSION_BUS_ADDRESS");
    sandbox.setVariable("KIVO_STORE=" + sandbox.storeRoot().string());
    return {std::move(onVdir), std::move(onEds)};
  }

  // Settings that choose `backend`, and the session's bus; the sandbox
  // keeps its own XDG directories (the suite's are the session's).
  static void useEds(Sandbox& sandbox, const std::string& backend) {
    sandbox.writeSettings("[store]\nbackend=" + backend + "\n");
    sandbox.removeVariable("KIVO_STORE");
    for (const std::string& line : session_->environment()) {
      for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=", "GSETTINGS_BACKEND="}) {
        if (line.rfind(name, 0) == 0) sandbox.setVariable(line);
      }
    }
  }

  static Sandbox* sandbox_;
  static GeneratedStore* store_;
  static PrivateSession* session_;
  static ESourceRegistry* registry_;
  static bool ready_;
  static std::string setUpError_;
};
Sandbox* CalendarEdsTest::sandbox_ = nullptr;
GeneratedStore* CalendarEdsTest::store_ = nullptr;
PrivateSession* CalendarEdsTest::session_ = nullptr;
ESourceRegistry* CalendarEdsTest::registry_ = nullptr;
bool CalendarEdsTest::ready_ = false;
std::string CalendarEdsTest::setUpError_;

// The tool's whole reply, EDS against the vdir tree (the EventQuery
// contract checks each query on its own; this checks what the host reads).
TEST_F(CalendarEdsTest, GivesTheSameRecordsAsTheVdirTreeWithTheSourcesColours) {
  size_t compared = 0;
  for (const std::vector<std::string>& window : std::vector<std::vector<std::string>>{
           {"2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"},
           {"2027-03-27T00:00:00Z", "2027-04-03T00:00:00Z"},   // the change to summer time in Europe
           {"2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z"},   // within an hour that repeats in Berlin
           {"2025-01-01T00:00:00Z", "2029-01-01T00:00:00Z"},   // four years
       }) {
    SCOPED_TRACE(window[0] + " to " + window[1]);
    auto [onVdir, onEds] = runBoth(window);
    ASSERT_TRUE(onVdir.reply.is_object() && onEds.reply.is_object());
    EXPECT_EQ(onVdir.reply["ok"], true) << describeRun(onVdir.run);
    EXPECT_EQ(onEds.reply["ok"], true) << describeRun(onEds.run);
    const Json& expected = onVdir.reply["events"];
    const Json& got = onEds.reply["events"];
    EXPECT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      if (got[i] != expected[i]) {
        ADD_FAILURE() << "record " << i << "\n  vdir: " << expected[i].dump() << "\n  eds:  " << got[i].dump();
        break;
      }
    }
    EXPECT_TRUE(onEds.run.errors.empty()) << onEds.run.errors;
    compared += expected.size();
  }
  EXPECT_GT(compared, 1000u) << "the windows hold the generated events";
}

TEST_F(CalendarEdsTest, WithoutAReachableServiceAccessIsDeniedAndStandardErrorSaysWhy) {
  struct Case {
    const char* what;
    const char* address;
  } cases[] = {
      {"a bus that is not there", "unix:path=/nonexistent/kivo-test-bus"},
      {"no session bus at all", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    useEds(sandbox, "eds");
    if (c.address) {
      sandbox.setVariable(std::string("DBUS_SESSION_BUS_ADDRESS=") + c.address);
    } else {
      sandbox.removeVariable("DBUS_SESSION_BUS_ADDRESS");
      sandbox.setVariable("XDG_RUNTIME_DIR=" + (sandbox.dir() / "no-runtime").string());
    }
    CalendarRun run = runCalendarTool(sandbox, {"2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"});
    EXPECT_EQ(run.reply, (Json{{"ok", false}, {"error", "denied"}})) << describeRun(run.run);
    EXPECT_NE(run.run.errors.find("Evolution Data Server"), std::string::npos) << run.run.errors;
  }
}

// A web calendar whose server takes the connection and never answers costs
// the run its bound, not the service's own minute and a half: it is named
// and left out, and every other calendar's events come as on the vdir tree.
TEST_F(CalendarEdsTest, AWebCalendarThatNeverAnswersIsNamedAndLeftOutWithinItsBound) {
  testing::UnansweringListener server(testing::UnansweringListener::Kind::kLoopbackPort);
  std::string error;
  const std::string hanging = edstest::createWebcalSource(registry_, "Hanging feed", server.url("/feed.ics"), error);
  ASSERT_FALSE(hanging.empty()) << error;

  const double started = testing::monotonicSeconds();
  auto [onVdir, onEds] = runBoth({"2027-05-01T00:00:00Z", "2027-06-01T00:00:00Z"});
  const double seconds = testing::monotonicSeconds() - started;
  EXPECT_TRUE(server.waitForConnection(0)) << "the calendar's backend asked the server";

  // Slack for two whole runs of a sanitised build on a busy machine; the
  // service alone would hold the run for 90 seconds.
  const double bound = std::chrono::duration<double>(kCalendarAnswerLimit).count();
  EXPECT_LT(seconds, bound + 20) << "both runs together: the vdir run, and the EDS run within its bound";
  ASSERT_EQ(onEds.reply["ok"], true) << describeRun(onEds.run);
  EXPECT_EQ(onEds.reply["events"], onVdir.reply["events"]);
  EXPECT_GT(onEds.reply["events"].size(), 0u);
  EXPECT_NE(onEds.run.errors.find("\"Hanging feed\" (" + hanging + ")"), std::string::npos) << onEds.run.errors;
  EXPECT_NE(onEds.run.errors.find("did not answer"), std::string::npos) << onEds.run.errors;
}

// The session's calendar process stopped (SIGSTOP): every calendar is
// named and left out within the bound, and the run still answers.
TEST_F(CalendarEdsTest, AStoppedCalendarProcessCostsTheBoundAndNamesEveryCalendar) {
  runBoth({"2027-05-01T00:00:00Z", "2027-05-02T00:00:00Z"});  // the calendar process runs now
  pid_t factory = -1;
  for (pid_t pid : session_->servicePids()) {
    if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find("evolution-calendar-factory") != std::string::npos) {
      factory = pid;
    }
  }
  ASSERT_GT(factory, 0) << "no calendar process on the session";
  ASSERT_EQ(kill(factory, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{factory};

  const double started = testing::monotonicSeconds();
  auto [onVdir, onEds] = runBoth({"2027-05-01T00:00:00Z", "2027-06-01T00:00:00Z"});
  const double seconds = testing::monotonicSeconds() - started;
  const double bound = std::chrono::duration<double>(kCalendarAnswerLimit).count();
  EXPECT_LT(seconds, bound + 20);
  EXPECT_EQ(onEds.reply, (Json{{"ok", true}, {"events", Json::array()}})) << describeRun(onEds.run);
  for (const GeneratedCalendar& calendar : store_->calendars) {
    EXPECT_NE(onEds.run.errors.find("\"" + calendar.title + "\" ("), std::string::npos) << onEds.run.errors;
  }
}

// A session bus that runs but cannot start the Evolution Data Server is no
// empty calendar: it is denied, and standard error says why.
TEST_F(CalendarEdsTest, ABusWithoutTheServiceIsDeniedAndStandardErrorSaysWhy) {
  Sandbox sandbox;
  std::string error;
  std::unique_ptr<PrivateSession> bare =
      PrivateSession::start(sandbox.dir(), error, PrivateSession::Services::DconfOnly);
  ASSERT_TRUE(bare) << error;
  useEds(sandbox, "eds");
  for (const std::string& line : bare->environment()) sandbox.setVariable(line);
  CalendarRun run = runCalendarTool(sandbox, {"2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"});
  EXPECT_EQ(run.reply, (Json{{"ok", false}, {"error", "denied"}})) << describeRun(run.run);
  EXPECT_NE(run.run.errors.find("Evolution Data Server"), std::string::npos) << run.run.errors;
  EXPECT_EQ(run.run.errors.find("CRITICAL"), std::string::npos) << run.run.errors;
}

TEST_F(CalendarEdsTest, AnUnknownBackendIsNamedAndDenied) {
  Sandbox sandbox;
  useEds(sandbox, "evolution");
  CalendarRun run = runCalendarTool(sandbox, {"2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"});
  EXPECT_EQ(run.reply, (Json{{"ok", false}, {"error", "denied"}})) << describeRun(run.run);
  EXPECT_NE(run.run.errors.find("\"evolution\""), std::string::npos) << run.run.errors;
}

}  // namespace
}  // namespace kivo::hosttest
