// One timed kivo-reminders run (or a peer's), for the reminders benchmarks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace kivo::bench {

// One whole kivo-reminders run (or any other program's) as timed by the
// benchmarks.
struct Timing {
  double seconds = 0;
  double cpuSeconds = 0;  // the child's user and system time
  nlohmann::json finalReply;
  std::string output;
  bool exitedCleanly = false;
};

// One whole run as the host makes it: start, request, map reply, "go",
// final reply, exit. Without a request line the program only runs to its
// end (a peer listing the same store, say).
Timing runTool(hosttest::Sandbox& sandbox, const std::vector<std::string>& argv, const std::string* requestLine);

// Whether the reply is a successful final reply with these counts.
bool finalCounts(const nlohmann::json& reply, long added, long updated, long removed);

// The median, the minimum and the median CPU time of the runs.
struct Summary {
  double median = 0;
  double min = 0;
  double cpuMedian = 0;
  long peakKb = 0;  // filled in by callers that measure it, from a run of its own
};
Summary summarise(std::vector<Timing> runs);

// "   123.4 ms"
std::string milliseconds(double seconds);

}  // namespace kivo::bench
