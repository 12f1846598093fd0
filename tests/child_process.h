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

namespace kivo::hosttest {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// How a child ended.
struct ChildExit {
  bool timedOut = false;  // still running at the deadline; it was killed
  bool exited = false;    // ended by exit(); `status` holds the exit status
  int status = -1;
  int signal = 0;  // the signal that ended it, when not `exited`
  struct rusage usage {};
};

// A program started with a pipe on its standard input and one on its
// standard output, its standard error going to a file, the way the host
// starts a helper tool. Every read and wait takes a deadline, so a child
// that hangs makes the caller fail instead of blocking it forever. A child
// still running when the object is destroyed is killed.
class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with exactly the environment `env`
  // ("NAME=value" entries). Gives nothing when the program cannot be
  // started.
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

  // Bytes of standard output up to and including the next line feed; fewer
  // (possibly none) when output ends or the timeout passes first.
  std::string readLine(Milliseconds timeout);

  // Every remaining byte of standard output, up to its end or the timeout.
  std::string readToEnd(Milliseconds timeout);

  // True once standard output has ended (the child closed it or exited).
  bool outputEnded() const { return outputEnded_; }

  // Waits for the child to end, killing it at the deadline.
  ChildExit wait(Milliseconds timeout);

 private:
  ChildProcess() = default;
  // Reads what is available into buffer_ within the deadline; false when
  // nothing more will come before it.
  bool fill(Clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool outputEnded_ = false;
  std::string buffer_;
  std::optional<ChildExit> exit_;
};

}  // namespace kivo::hosttest
