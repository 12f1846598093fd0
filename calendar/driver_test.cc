/*
 * Tests a whole calendar run in-process, from the argument vector to the one reply line, against
 * an in-memory store. Each test sets up a store, passes it to a helper that runs the driver with a
 * pipe as its output, and then checks how the run ended, the exact reply, the reported problems
 * and the calls the store saw. The store has to be prepared before the run, because the driver
 * asks for access and reads events within that single call.
 */
#include "calendar/driver.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_line.h"
#include "calendar/testing/instants.h"
#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

using calendartest::at;
using calendartest::kMay1At0800Z;
const std::string kProgram = "/usr/bin/kivo-calendar";
const std::string kStart = "2024-05-01T00:00:00Z";
const std::string kEnd = "2024-05-02T00:00:00Z";
const std::string kUsageLine = R"({"ok":false,"error":"usage: kivo-calendar <startISO> <endISO>"})";
const std::string kTimeoutLine = R"({"ok":false,"error":"timeout"})";
const std::string kDeniedLine = R"({"ok":false,"error":"denied"})";

// The in-memory store, also noting the windows it was asked for.
class WindowStore : public MemoryStore {
 public:
  // Notes the bounds before passing them on, so a test can see the exact instants and not just the
  // events they select.
  Result<std::vector<Event>> events(Instant start, Instant end) override {
    windows.push_back({start, end});
    return MemoryStore::events(start, end);
  }
  std::vector<std::pair<Instant, Instant>> windows;
};

// What a test can observe of one run. The output is held without its line feed, so it compares
// directly with the expected lines above.
struct DriverRun {
  CalendarEnd end;
  std::string output;
  int storesOpened = 0;
  std::vector<std::string> problems;
};

// Runs the driver in-process with a factory that hands out `store` and
// counts its calls, collecting the output from a pipe. Checks what every
// run must keep to: exactly one line, ending in a single line feed.
DriverRun runOn(const std::vector<std::string>& args, std::shared_ptr<EventStore> store,
          std::chrono::milliseconds accessLimit = 5s) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  std::string written;
  // Reads while the driver writes; without a reader, a reply larger than the pipe's buffer would
  // block the driver for good.
  std::thread collector([&written, fd = out[0]] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
  });
  DriverRun run{};
  CalendarOptions options;
  options.accessLimit = accessLimit;
  // Replaces the default of standard error, so that tests can count and search the problems.
  options.report = [&run](const std::string& line) { run.problems.push_back(line); };
  run.end = runCalendar(
      args,
      [&run, store] {
        // Counts the call even when the store handed out is null, which tells "never tried to
        // open" from "tried and failed".
        ++run.storesOpened;
        return store;
      },
      out[1], options);
  // The order matters: closing the write end gives the collector its end of file, the join then
  // waits for the last bytes, and only after that may the text be read here and the read end be
  // closed.
  close(out[1]);
  collector.join();
  close(out[0]);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_TRUE(!written.empty() && written.back() == '\n') << written;
  if (!written.empty() && written.back() == '\n') written.pop_back();
  run.output = written;
  return run;
}

// Gives each recorded call as "operation:subject", so one comparison checks which calls were made,
// on what and in what order. An empty subject leaves the colon at the end, as in "events:".
std::vector<std::string> operations(const MemoryStore& store) {
  std::vector<std::string> names;
  for (const MemoryStore::Call& call : store.calls()) names.push_back(call.operation + ":" + call.subject);
  return names;
}

// Nothing opens the store, reads settings or asks for access unless both
// bounds read; the second is not needed when the first fails.
TEST(RunCalendar, BadArgumentsGiveUsageWithoutOpeningTheStore) {
  // The first three lists are too short. The others each have a bound that does not read: a date
  // without a time, a time without a zone, a space in place of the "T", an offset without its
  // colon, empty text or plain words. A valid bound in a later position does not make up for a bad
  // one.
  const std::vector<std::vector<std::string>> argumentLists = {
      {},
      {kProgram},
      {kProgram, kStart},
      {kProgram, "2024-05-01", kEnd},
      {kProgram, "2024-05-01T08:00:00", kEnd},
      {kProgram, "2024-05-01 08:00:00Z", kEnd},
      {kProgram, kStart, "2024-05-02"},
      {kProgram, kStart, "2024-05-02T00:00:00+0200"},
      {kProgram, "", ""},
      {kProgram, "not a date", kEnd, "extra"},
      {kProgram, kStart, "tomorrow", kEnd},
  };
  for (const std::vector<std::string>& args : argumentLists) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Made anew for each list, so that calls from one case cannot show up in the next.
    auto store = std::make_shared<MemoryStore>();
    DriverRun run = runOn(args, store);
    EXPECT_EQ(run.end, CalendarEnd::Usage);
    EXPECT_EQ(run.output, kUsageLine);
    EXPECT_EQ(run.storesOpened, 0);
    EXPECT_TRUE(store->calls().empty());
  }
}

TEST(RunCalendar, AsksForAccessToEventsOnceThenQueriesTheWindow) {
  auto store = std::make_shared<WindowStore>();
  // Lasts 900 seconds, hence the end at 08:15 in the reply. The null calendar is what makes both
  // "calendar" and "color" empty there.
  store->addEvent(Event{"Standup", at(kMay1At0800Z), at(kMay1At0800Z + 900), false, nullptr});
  DriverRun run = runOn({kProgram, kStart, kEnd, "ignored", "also ignored"}, store);
  EXPECT_EQ(run.end, CalendarEnd::Exported);
  EXPECT_EQ(run.storesOpened, 1);
  EXPECT_EQ(operations(*store), (std::vector<std::string>{"requestAccess:events", "events:"}));
  EXPECT_EQ(run.output, R"({"ok":true,"events":[{"title":"Standup","start":"2024-05-01T08:00:00Z",)"
                        R"("end":"2024-05-01T08:15:00Z","allDay":false,"calendar":"","color":""}]})");
  EXPECT_TRUE(run.problems.empty());
}

// The window reaches the store as read: the fraction kept, a window that
// ends before it starts passed on, whichever form each bound is in.
TEST(RunCalendar, PassesTheWindowOnAsRead) {
  auto store = std::make_shared<WindowStore>();
  DriverRun run = runOn({kProgram, "2024-05-02T10:00:00.750+02:00", "2024-05-01T08:00:00Z"}, store);
  EXPECT_EQ(run.output, R"({"ok":true,"events":[]})");
  ASSERT_EQ(store->windows.size(), 1u);
  // 10:00:00.750 at +02:00 is 08:00:00.750 UTC on 2 May: one day of 86400 seconds after the
  // reference instant, plus 0.75. That fraction is exact in binary, so plain equality is enough.
  // The start is later than the end here.
  EXPECT_EQ(store->windows[0].first.time_since_epoch().count(), kMay1At0800Z + 86400 + 0.75);
  EXPECT_EQ(store->windows[0].second.time_since_epoch().count(), kMay1At0800Z);
}

// Covers the answer, its delay and the limit together. An error that comes with an answer does not
// change the outcome, and an answer arriving after 600 ms against a limit of 100 ms counts as a
// timeout whether it grants or refuses.
TEST(RunCalendar, AccessOutcomes) {
  struct Case {
    const char* what;
    MemoryStore::AccessAnswer answer;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds limit;
    CalendarEnd end;
    std::string line;
  } cases[] = {
      {"granted", MemoryStore::AccessAnswer::Grant, 0ms, 5s, CalendarEnd::Exported, R"({"ok":true,"events":[]})"},
      {"granted with an error", MemoryStore::AccessAnswer::GrantWithError, 0ms, 5s, CalendarEnd::Exported,
       R"({"ok":true,"events":[]})"},
      {"refused", MemoryStore::AccessAnswer::Deny, 0ms, 5s, CalendarEnd::AccessDenied, kDeniedLine},
      {"refused with an error", MemoryStore::AccessAnswer::DenyWithError, 0ms, 5s, CalendarEnd::AccessDenied,
       kDeniedLine},
      {"never answered", MemoryStore::AccessAnswer::Never, 0ms, 100ms, CalendarEnd::AccessTimedOut, kTimeoutLine},
      {"granted after the limit", MemoryStore::AccessAnswer::Grant, 600ms, 100ms, CalendarEnd::AccessTimedOut,
       kTimeoutLine},
      {"refused after the limit", MemoryStore::AccessAnswer::Deny, 600ms, 100ms, CalendarEnd::AccessTimedOut,
       kTimeoutLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_shared<MemoryStore>();
    // Starts a week after the morning of 1 May, well outside the one-day window, so the granted
    // cases expect an empty list.
    store->addEvent(Event{"Standup", at(kMay1At0800Z + 86400 * 7), std::nullopt, false, nullptr});
    store->answerAccess(c.answer, c.delay);
    DriverRun run = runOn({kProgram, kStart, kEnd}, store, c.limit);
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.output, c.line);
    // Only a granted run reads events.
    EXPECT_EQ(store->callCount("events"), c.end == CalendarEnd::Exported ? 1 : 0);
    // In the delayed cases the run ends long before its answer is due; this lets the answer come
    // before the next case starts.
    store->waitForAnswers();
  }
}

// Access is granted and only the query fails, so the run still ends as exported. The reported
// problem is the one sign that sets it apart from an empty window.
TEST(RunCalendar, AFailedQueryIsNamedAndAnsweredWithNoEvents) {
  auto store = std::make_shared<MemoryStore>();
  store->addEvent(Event{"Standup", at(kMay1At0800Z), at(kMay1At0800Z + 900), false, nullptr});
  store->failEvents();
  DriverRun run = runOn({kProgram, kStart, kEnd}, store);
  EXPECT_EQ(run.end, CalendarEnd::Exported);
  EXPECT_EQ(run.output, R"({"ok":true,"events":[]})");
  ASSERT_EQ(run.problems.size(), 1u);
  // Searches for the fixed part only, because the store's own message follows it.
  EXPECT_NE(run.problems[0].find("the events could not be read"), std::string::npos);
}

// A title that is not UTF-8 (bytes from a damaged file) is repaired, not
// allowed to cost the whole reply: an empty output would leave the host
// without an answer.
TEST(RunCalendar, TextThatIsNotUtf8StillGivesTheReply) {
  auto store = std::make_shared<MemoryStore>();
  // Neither 0xE9 at the end of the text nor 0xFF anywhere is valid UTF-8. Each is expected to
  // become U+FFFD, the bytes EF BF BD, with the letters around it kept.
  store->addEvent(Event{"Caf\xe9", at(kMay1At0800Z), at(kMay1At0800Z + 900), false,
                        std::make_shared<const EventCalendar>(EventCalendar{"W\xffrk", std::vector<double>{0, 0, 0}})});
  DriverRun run = runOn({kProgram, kStart, kEnd}, store);
  Json reply = Json::parse(run.output);
  ASSERT_EQ(reply["events"].size(), 1u);
  EXPECT_EQ(reply["events"][0]["title"], "Caf\xef\xbf\xbd");
  EXPECT_EQ(reply["events"][0]["calendar"], "W\xef\xbf\xbdrk");
}

// A null store gives the same reply as a refusal; the single reported problem tells the two apart.
TEST(RunCalendar, AStoreThatCannotBeOpenedIsDenied) {
  DriverRun run = runOn({kProgram, kStart, kEnd}, nullptr);
  EXPECT_EQ(run.end, CalendarEnd::AccessDenied);
  EXPECT_EQ(run.output, kDeniedLine);
  EXPECT_EQ(run.storesOpened, 1);
  EXPECT_EQ(run.problems.size(), 1u);
}

}  // namespace
}  // namespace kivo
