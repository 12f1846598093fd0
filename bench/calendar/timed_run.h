// One timed run of a program, for the calendar benchmarks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::bench {

// One whole run of a program, from its start to its exit.
struct TimedRun {
  double seconds = 0;     // wall clock
  double cpuSeconds = 0;  // user and system time of the program
  std::string output;     // its standard output
  bool ok = false;        // it exited with status 0 within the limit
};

// Starts `argv` (argv[0] a path) with exactly the environment `env`,
// standard input closed and standard error appended to `errors`, and waits
// up to half an hour for it. A failed run is named on this process's
// standard error with the start of its output and its standard error.
TimedRun timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& errors);

}  // namespace kivo::bench
