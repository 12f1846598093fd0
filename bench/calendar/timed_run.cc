/*
 * Runs a child process to its end and measures it: wall time from a clock around start, read and
 * wait, CPU time from the usage that the wait returns.
 */
#include "bench/calendar/timed_run.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "common/testing/child_process.h"
#include "tests/sandbox.h"

namespace kivo::bench {

namespace {

constexpr testing::Milliseconds kRunLimit{1800000};

// Microseconds are added as a fraction: 2 s and 500000 us give 2.5.
double secondsOf(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

}  // namespace

TimedRun timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& errors) {
  TimedRun run;
  const auto begin = testing::Clock::now();
  std::unique_ptr<testing::ChildProcess> child = testing::ChildProcess::start(argv, env, errors);
  // The caller gets zero times, empty output and ok false.
  if (!child) return run;
  child->closeInput();
  // Read before waiting: a child that fills its output pipe blocks until it is drained, so it
  // might not exit.
  run.output = child->readToEnd(kRunLimit);
  testing::ChildExit exit = child->wait(kRunLimit);
  run.seconds = std::chrono::duration<double>(testing::Clock::now() - begin).count();
  run.cpuSeconds = secondsOf(exit.usage.ru_utime) + secondsOf(exit.usage.ru_stime);
  run.ok = exit.exited && exit.status == 0;
  if (!run.ok) {
    std::fprintf(stderr, "run of %s failed: %s\n%s\n", argv[0].c_str(), run.output.substr(0, 300).c_str(),
                 hosttest::readFile(errors).c_str());
  }
  return run;
}

}  // namespace kivo::bench
