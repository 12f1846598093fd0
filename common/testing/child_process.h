// Child processes for tests: started, fed, read and ended within deadlines.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
// Timeouts: whole milliseconds and fractions of seconds alike.
using Seconds = std::chrono::duration<double>;

// Seconds on the monotonic clock, for timing what a child prints.
double monotonicSeconds();

// How a child ended.
struct ChildExit {
  bool timedOut = false;  // still running at the deadline; it was killed
  bool exited = false;    // ended by exit(); `status` holds the exit status
  int status = -1;
  int signal = 0;  // the signal that ended it, when not `exited`
  struct rusage usage {};

  // The exit status, or 128 + the signal that ended it, as a shell gives it.
  int code() const { return exited ? status : 128 + signal; }
};

// A line a child wrote (without its line feed), and when it was read.
struct TimedLine {
  std::string text;
  double time = 0;  // monotonicSeconds()
};

// A program started with pipes on its standard input and output, the way
// the host starts a helper tool. Every read and wait takes a deadline, so a
// child that hangs makes the caller fail instead of blocking it forever;
// while waiting, the output pipes are drained, so a chatty child cannot
// block either. A child still running when the object is destroyed is
// killed (SIGKILL) and reaped. The child starts with default signal
// handling and no blocked signals, whatever the test runner set.
class ChildProcess {
 public:
  struct Options {
    // "NAME=value" entries: the child's whole environment, or, with
    // `inheritEnvironment`, added to (replacing in) this process's own.
    std::vector<std::string> environment;
    bool inheritEnvironment = false;
    // Standard error appended to this file. Without it, standard error is
    // read through a pipe into errorLines(), unless `stderrToStdout`.
    std::optional<std::filesystem::path> stderrFile;
    // Standard error into the standard output pipe, interleaved as a
    // terminal shows them.
    bool stderrToStdout = false;
    // Standard input from this file (for instance /dev/null) instead of a pipe.
    std::optional<std::filesystem::path> stdinFile;
    // The child leads a process group of its own (its id is the child's),
    // which whatever it starts inherits, so that all of them can be found.
    bool ownProcessGroup = false;
  };

  // Starts `argv[0]` (a path). Gives nothing when the program cannot be
  // started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const Options& options);
  // Starts `argv[0]` with exactly the environment `env`, standard error
  // appended to `stderrFile`.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                             const std::filesystem::path& stderrFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input in one write() call
  // when the pipe has room. False when the child no longer reads (its end
  // is closed) or input was already closed.
  bool write(std::string_view bytes);

  // Closes the child's standard input: end of input for the child.
  void closeInput();

  // Sends `signo` to the child (until it has been reaped).
  void signal(int signo);

  // Bytes of standard output up to and including the next line feed; fewer
  // (possibly none) when output ends or the timeout passes first.
  std::string readLine(Seconds timeout);

  // Every remaining byte of standard output, up to its end or the timeout.
  std::string readToEnd(Seconds timeout);

  // The next whole line of standard output, without its line feed, with
  // the time it was read; nothing when the timeout passes first or output
  // has ended. An unterminated last line comes marked "<no line feed>", so
  // that a test sees it.
  std::optional<TimedLine> readTimedLine(Seconds timeout);
  // Every remaining line of standard output as readTimedLine() gives them,
  // until output ends or the timeout passes.
  std::vector<TimedLine> readRemainingLines(Seconds timeout);

  // True once standard output has ended (the child closed it or exited).
  bool outputEnded() const { return outputEnded_; }

  // Standard error read so far, as lines (only when it goes to a pipe).
  const std::vector<TimedLine>& errorLines() const { return errorLines_; }

  // Waits for the child to end, killing it at the deadline.
  ChildExit wait(Seconds timeout);

  // Waits up to `timeout` for the child to end, leaving it running after:
  // its ChildExit::code(), or nothing while it still runs. Fills `usage`
  // (CPU time, peak memory) when given and the child has ended.
  std::optional<int> waitForCode(Seconds timeout, rusage* usage = nullptr);

 private:
  ChildProcess() = default;
  // Reads what is available on the output pipes within the deadline; false
  // when nothing more came before it.
  bool fill(Clock::time_point deadline);
  // Reaps the child if it has ended; true then.
  bool reap(bool block);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  bool outputEnded_ = false;
  std::string buffer_;
  // When each line feed now in buffer_ was read, oldest first.
  std::vector<double> lineTimes_;
  std::string errorPartial_;
  std::vector<TimedLine> errorLines_;
  std::optional<ChildExit> exit_;
};

}  // namespace kivo::testing
