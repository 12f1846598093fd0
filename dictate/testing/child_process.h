#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace kivo::testing {

// Seconds on the monotonic clock.
double monotonicSeconds();

// A line a child wrote, and when it was read.
struct TimedLine {
  std::string text;
  double time;
};

// A child process with pipes on its standard input, output and error, for
// tests and benchmarks. Killed (SIGKILL) and reaped when destroyed.
class ChildProcess {
 public:
  struct Options {
    // Added to (or replacing in) the parent's environment.
    std::map<std::string, std::string> environment;
    // Standard input from this file instead of a pipe (for instance /dev/null).
    std::optional<std::string> stdinFile;
  };

  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void writeStdin(const std::string& bytes);
  void closeStdin();
  void signal(int signo);

  // The next line of standard output, waiting up to `seconds`; nothing at
  // the end of output or when the time is up.
  std::optional<TimedLine> readLine(double seconds);
  // Every remaining line of standard output, until its end or the time is up.
  std::vector<TimedLine> readRemainingLines(double seconds);
  // Whether standard output has ended.
  bool outputEnded() const { return stdoutFd_ < 0; }
  // Standard error so far, as lines.
  const std::vector<TimedLine>& errorLines() const { return stderrLines_; }

  // Exit status, or 128 + signal when a signal ended it; nothing if it is
  // still running after `seconds`. Fills usage (CPU, peak memory) if given.
  std::optional<int> wait(double seconds, rusage* usage = nullptr);

 private:
  // Reads what is available from the output pipes, waiting up to `seconds`.
  void pump(double seconds);
  static void take(int& fd, std::string& partial, std::deque<TimedLine>* lines, std::vector<TimedLine>* errors);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::optional<int> status_;
  std::string stdoutPartial_;
  std::string stderrPartial_;
  std::deque<TimedLine> stdoutLines_;
  std::vector<TimedLine> stderrLines_;
};

}  // namespace kivo::testing
