/*
 * Runs a program in a sandbox, optionally through a request, map reply and "go" exchange, and
 * reduces the times of several such runs to medians and a minimum. Times stay in seconds until
 * they are formatted as milliseconds. A reply that is not valid JSON does not throw: it is kept as
 * a discarded value, which then fails the check of the counts.
 */
#include "bench/reminders/timed_sync.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace kivo::bench {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hosttest::ChildProcess;
using hosttest::Clock;

namespace {
// Applies to each blocking call separately, so a run with a request may take longer than these ten
// minutes in total.
constexpr hosttest::Milliseconds kRunLimit{600000};
}  // namespace

Timing runTool(hosttest::Sandbox& sandbox, const std::vector<std::string>& argv, const std::string* requestLine) {
  Timing timing;
  fs::path errors;
  const auto begin = Clock::now();
  std::unique_ptr<ChildProcess> child = sandbox.start(argv, &errors);
  if (!child) return timing;
  if (requestLine) {
    child->write(*requestLine + "\n");
    child->readLine(kRunLimit);  // the map reply
    child->write("go\n");
  }
  child->closeInput();
  timing.output = child->readToEnd(kRunLimit);
  hosttest::ChildExit exit = child->wait(kRunLimit);
  // Read only after the wait, so the figure covers process start and exit as well as the work.
  timing.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  timing.cpuSeconds = exit.usage.ru_utime.tv_sec + exit.usage.ru_utime.tv_usec / 1e6 + exit.usage.ru_stime.tv_sec +
                      exit.usage.ru_stime.tv_usec / 1e6;
  timing.exitedCleanly = exit.exited && exit.status == 0;
  if (requestLine) timing.finalReply = Json::parse(timing.output, nullptr, false);
  if (!timing.exitedCleanly)
    std::fprintf(stderr, "run failed: %s\n%s\n", timing.output.c_str(), hosttest::readFile(errors).c_str());
  return timing;
}

// The object test comes first because value() throws on anything else. A missing count reads as -1
// and so matches no real count.
bool finalCounts(const Json& reply, long added, long updated, long removed) {
  return reply.is_object() && reply.value("ok", false) && reply.value("added", -1L) == added &&
         reply.value("updated", -1L) == updated && reply.value("removed", -1L) == removed;
}

Summary summarise(std::vector<Timing> runs) {
  Summary summary;
  if (runs.empty()) return summary;
  std::vector<double> cpu;
  for (const Timing& run : runs) cpu.push_back(run.cpuSeconds);
  std::sort(cpu.begin(), cpu.end());
  // An even number of runs takes the mean of the middle two: 1, 2, 4, 9 gives 3. CPU times are
  // sorted apart from the runs, since the run with the median wall time need not have the median
  // CPU time.
  summary.cpuMedian = cpu.size() % 2 ? cpu[cpu.size() / 2] : (cpu[cpu.size() / 2 - 1] + cpu[cpu.size() / 2]) / 2;
  std::sort(runs.begin(), runs.end(), [](const Timing& a, const Timing& b) { return a.seconds < b.seconds; });
  summary.min = runs.front().seconds;
  summary.median = runs.size() % 2 ? runs[runs.size() / 2].seconds
                                   : (runs[runs.size() / 2 - 1].seconds + runs[runs.size() / 2].seconds) / 2;
  return summary;
}

std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%9.1f ms", seconds * 1000);
  return text;
}

}  // namespace kivo::bench
