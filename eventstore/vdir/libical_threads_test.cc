// libical builds its table of system time zones lazily, on the first parse
// or zone lookup that needs it, and without a lock. The store parses on
// several threads at once, so it must have the table built before. The
// table lives for the whole process, so each trial runs in a fresh process:
// this test binary again, started with only the child case selected.

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/child_process.h"
#include "eventstore/ical/libical.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/ical/vtodo.h"

namespace kivo {
namespace {

constexpr const char* kChildSwitch = "KIVO_LIBICAL_THREADS_CHILD";

std::string todoDueAt(const std::string& due) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//peer//EN\r\nBEGIN:VTODO\r\nUID:u\r\n"
         "DTSTAMP:20240101T000000Z\r\nCOMPLETED:20240102T030405Z\r\nSUMMARY:t\r\n" +
         due + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// What the store does on open, then first parses on many threads released
// together: UTC times, which build the zone table inside the parser, and
// zone names, which look zones up in it.
TEST(LibicalThreads, ChildParsesOnManyThreadsAtOnce) {
  if (!std::getenv(kChildSwitch)) GTEST_SKIP() << "runs only as the child of FirstParsesOnManyThreadsAreSafe";
  prepareLibical();
  const std::vector<std::string> texts = {
      todoDueAt("DUE:20240501T080000Z"),
      todoDueAt("DUE;TZID=Europe/Berlin:20240501T080000"),
      todoDueAt("DUE;TZID=America/New_York:20240501T080000"),
      todoDueAt("DUE;TZID=Asia/Tokyo:20240501T080000"),
  };
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> parsed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 4; ++round)
        for (size_t i = t; i < t + texts.size(); ++i) parsed[t] += readTodo(texts[i % texts.size()]).has_value();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(parsed[t], 4 * static_cast<int>(texts.size())) << "thread " << t;
}

TEST(LibicalThreads, FirstParsesOnManyThreadsAreSafe) {
  if (std::getenv(kChildSwitch)) GTEST_SKIP();
  const std::vector<std::string> child = {"/proc/self/exe", "--gtest_filter=LibicalThreads.ChildParsesOnManyThreadsAtOnce"};
  constexpr int kTrials = 50;
  std::string failures;
  testing::ChildProcess::Options options;
  options.environment = {std::string(kChildSwitch).append("=1")};
  options.inheritEnvironment = true;
  options.stderrToStdout = true;
  options.stdinFile = "/dev/null";
  for (int trial = 0; trial < kTrials; ++trial) {
    std::unique_ptr<testing::ChildProcess> run = testing::ChildProcess::start(child, options);
    ASSERT_TRUE(run) << "cannot start this test binary again";
    testing::ChildExit exit = run->wait(std::chrono::seconds(60));
    if (exit.timedOut) {
      failures += " did not end;";
    } else if (!exit.exited) {
      failures += " killed by signal " + std::to_string(exit.signal) + ";";
    } else if (exit.status != 0) {
      failures += " failed its checks;";
    }
  }
  EXPECT_EQ(failures, "") << "child processes out of " << kTrials;
}

}  // namespace
}  // namespace kivo
