/*
 * Starts a program with pipes or files on its standard streams and talks to it against deadlines.
 * start() prepares the descriptors, signal settings and environment, spawns, and keeps only the
 * host's pipe ends. The reading calls and waitForCode() take in output through fill(), which moves
 * bytes into buffer_, with one entry in lineTimes_ per line feed, and error text into errorLines_.
 * reap() records the child's end once in exit_; from then on the pid is neither signalled nor
 * waited for again.
 */
#include "common/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>
#include <utility>

extern char** environ;

namespace kivo::testing {
namespace {

// The result points into `strings`, which must stay alive and unchanged while the pointers are
// used. The null at the end is how posix_spawn() finds the end of argv and of the environment.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// This process's environment with `settings` ("NAME=value") added or
// replacing entries of the same name.
std::vector<std::string> inheritedWith(const std::vector<std::string>& settings) {
  std::map<std::string, std::string> byName;
  auto add = [&](const std::string& entry) {
    // Splits at the first '=', so "A=b=c" has the name "A". An entry without '=' is dropped.
    size_t equals = entry.find('=');
    if (equals != std::string::npos) byName[entry.substr(0, equals)] = entry;
  };
  // The inherited entries go in first so that `settings` overwrite them: HOME=/root followed by
  // HOME=/nowhere leaves only the latter.
  for (char** entry = environ; *entry != nullptr; ++entry) add(*entry);
  for (const std::string& entry : settings) add(entry);
  std::vector<std::string> merged;
  for (auto& [name, entry] : byName) merged.push_back(std::move(entry));
  return merged;
}

// The host outlives children that stop reading; a write to a closed pipe
// must fail with EPIPE instead of killing the test process.
void ignoreBrokenPipes() {
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

// Callers fix one deadline up front, so several polls share a single time budget. A zero or
// negative timeout gives the present moment: look once, do not wait.
Clock::time_point deadlineAfter(Seconds timeout) {
  if (timeout <= Seconds(0)) return Clock::now();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

int millisecondsLeft(Clock::time_point deadline) {
  // Rounds up, so that 0.4 ms left becomes a poll of 1 ms; rounding down to 0 would make callers
  // spin until the deadline.
  auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The -1 makes a second close do nothing, and poll() skips negative descriptors, so a closed
// stream drops out of later polls.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env,
                                                  const std::filesystem::path& stderrFile) {
  Options options;
  options.environment = env;
  options.stderrFile = stderrFile;
  return start(argv, options);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const Options& options) {
  ignoreBrokenPipes();
  if (argv.empty()) return nullptr;
  const bool pipedInput = !options.stdinFile;
  const bool pipedErrors = !options.stderrFile && !options.stderrToStdout;
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fds : {inPipe, outPipe, errPipe}) {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  };
  // Close-on-exec keeps these descriptors out of other children. A second child holding a copy of
  // inPipe[1] would keep the first from ever seeing end of input. The copies that dup2 makes in
  // the child do not carry the flag.
  if ((pipedInput && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(outPipe, O_CLOEXEC) != 0 ||
      (pipedErrors && pipe2(errPipe, O_CLOEXEC) != 0)) {
    closeAll();
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipedInput) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.stdinFile->c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  if (options.stderrFile) {
    // Opened in the child. Append mode lets several children share one file without overwriting
    // each other's text.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrFile->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else if (options.stderrToStdout) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  }

  // The child starts as it would from the host: default handling of the
  // signals a test runner may ignore, nothing blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.ownProcessGroup) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  const std::vector<std::string> env =
      options.inheritEnvironment ? inheritedWith(options.environment) : options.environment;
  std::vector<char*> args = cStrings(argv);
  std::vector<char*> environment = cStrings(env);
  pid_t pid = -1;
  // posix_spawn() returns the error number instead of setting errno, and takes argv[0] as a path
  // without searching PATH.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends must be closed here. While the host held outPipe[1], reading would never
  // reach the end of output; while it held inPipe[0], writing to a child that is gone would not
  // fail.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeAll();
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->input_ = inPipe[1];
  child->output_ = outPipe[0];
  child->errors_ = errPipe[0];
  return child;
}

ChildProcess::~ChildProcess() {
  // Input is closed first, then wait() with no time left looks once and kills a child that still
  // runs, so no zombie stays behind.
  closeInput();
  if (!exit_) wait(Seconds(0));
  closeFd(output_);
  closeFd(errors_);
}

bool ChildProcess::write(std::string_view bytes) {
  if (input_ < 0) return false;
  // write() may take only part of a large buffer, so the rest is offered again until all of it is
  // gone.
  while (!bytes.empty()) {
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() { closeFd(input_); }

void ChildProcess::signal(int signo) {
  // Once the child is reaped the system may give its pid to another process, which must not get
  // the signal.
  if (!exit_) ::kill(pid_, signo);
}

// True tells the caller that something came or that a signal interrupted the poll, so it is worth
// trying again. False means the time passed, both streams are closed, or output has just ended;
// callers tell these apart by outputEnded_ and the clock.
bool ChildProcess::fill(Clock::time_point deadline) {
  pollfd fds[2] = {{outputEnded_ ? -1 : output_, POLLIN, 0}, {errors_, POLLIN, 0}};
  if (fds[0].fd < 0 && fds[1].fd < 0) return false;
  int ready = poll(fds, 2, millisecondsLeft(deadline));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char chunk[65536];
  bool gotOutput = false;
  // Errors are read before output because the end of output returns early below. Any event counts,
  // not just POLLIN: a hang-up also needs a read, whose 0 marks the end.
  if (fds[1].revents != 0) {
    ssize_t n = read(errors_, chunk, sizeof chunk);
    const double now = monotonicSeconds();
    if (n > 0) {
      errorPartial_.append(chunk, static_cast<size_t>(n));
      // Moves out whole lines and keeps the rest: "a\nb" adds "a" and leaves "b" until its line
      // feed or the end of the stream arrives. Lines from one read share one time.
      for (size_t end; (end = errorPartial_.find('\n')) != std::string::npos;) {
        errorLines_.push_back({errorPartial_.substr(0, end), now});
        errorPartial_.erase(0, end + 1);
      }
    } else if (n == 0 || errno != EINTR) {
      if (!errorPartial_.empty()) errorLines_.push_back({std::exchange(errorPartial_, {}) + "<no line feed>", now});
      closeFd(errors_);
    }
  }
  if (fds[0].revents != 0) {
    ssize_t n = read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      outputEnded_ = true;
      return false;
    }
    const double now = monotonicSeconds();
    // Keeps lineTimes_ as long as the number of line feeds in buffer_; code that takes text out of
    // buffer_ must take out the matching times too.
    for (ssize_t i = 0; i < n; ++i)
      if (chunk[i] == '\n') lineTimes_.push_back(now);
    buffer_.append(chunk, static_cast<size_t>(n));
    gotOutput = true;
  }
  return gotOutput || fds[1].revents != 0;
}

std::string ChildProcess::readLine(Seconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos) {
    if (!fill(deadline) && (outputEnded_ || Clock::now() >= deadline)) break;
  }
  // Without a line feed everything buffered is handed out, so a line cut by the timeout is not
  // kept for the next call.
  size_t take = end == std::string::npos ? buffer_.size() : end + 1;
  if (end != std::string::npos) lineTimes_.erase(lineTimes_.begin());
  std::string line = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return line;
}

std::string ChildProcess::readToEnd(Seconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  while (!outputEnded_ && Clock::now() < deadline) fill(deadline);
  lineTimes_.clear();
  return std::exchange(buffer_, std::string());
}

std::optional<TimedLine> ChildProcess::readTimedLine(Seconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  // The buffer is checked first, so a line already read is returned even with a timeout of 0.
  // After a timeout an incomplete line stays in buffer_, and a later call can finish it.
  while (buffer_.find('\n') == std::string::npos && !outputEnded_) {
    if (!fill(deadline) && !outputEnded_ && Clock::now() >= deadline) break;
  }
  size_t end = buffer_.find('\n');
  if (end != std::string::npos) {
    TimedLine line{buffer_.substr(0, end), lineTimes_.front()};
    lineTimes_.erase(lineTimes_.begin());
    buffer_.erase(0, end + 1);
    return line;
  }
  // Exchanging the buffer for an empty one hands the unterminated rest out once; the next call
  // gives nothing.
  if (outputEnded_ && !buffer_.empty())
    return TimedLine{std::exchange(buffer_, {}) + "<no line feed>", monotonicSeconds()};
  return std::nullopt;
}

std::vector<TimedLine> ChildProcess::readRemainingLines(Seconds timeout) {
  // One deadline covers all lines: each call gets only the time still left. Once that is negative,
  // lines already buffered still come out.
  const auto deadline = deadlineAfter(timeout);
  std::vector<TimedLine> lines;
  while (std::optional<TimedLine> line = readTimedLine(deadline - Clock::now())) lines.push_back(std::move(*line));
  return lines;
}

bool ChildProcess::reap(bool block) {
  // The exit status can be collected only once; later calls use the stored result.
  if (exit_) return true;
  ChildExit result;
  int status = 0;
  pid_t done;
  do {
    done = wait4(pid_, &status, block ? 0 : WNOHANG, &result.usage);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG, 0 means that the child is still running.
  if (done == 0) return false;
  if (done == pid_ && WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (done == pid_ && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  exit_ = result;
  return true;
}

std::optional<int> ChildProcess::waitForCode(Seconds timeout, rusage* usage) {
  const auto deadline = deadlineAfter(timeout);
  // A pid descriptor becomes readable the moment the child ends, so the
  // time measured for a run does not include a polling interval.
  int pidfd = exit_ ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // Reaping comes before the clock check, so a child that has already ended is reported even with
  // a timeout of 0.
  while (!reap(false)) {
    if (Clock::now() >= deadline) break;
    // Without a pid descriptor, look again every few milliseconds.
    const int slice = pidfd >= 0 ? millisecondsLeft(deadline) : std::min(millisecondsLeft(deadline), 5);
    // Drains output meanwhile: a child blocked on a full pipe never ends.
    const bool drainOutput = !outputEnded_ && buffer_.size() < (64u << 20);
    pollfd fds[3] = {{pidfd, POLLIN, 0}, {drainOutput ? output_ : -1, POLLIN, 0}, {errors_, POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0) {
      std::this_thread::sleep_for(Milliseconds(slice));
    } else if (poll(fds, 3, slice) > 0 && (fds[1].revents != 0 || fds[2].revents != 0)) {
      // The poll above has already seen data, so fill() gets the present as its deadline and reads
      // without waiting.
      fill(Clock::now());
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (!exit_) return std::nullopt;
  if (usage) *usage = exit_->usage;
  return exit_->code();
}

ChildExit ChildProcess::wait(Seconds timeout) {
  if (!waitForCode(timeout)) {
    ::kill(pid_, SIGKILL);
    reap(true);
    // Set on the stored result, so a later wait() reports it too. A child that ends by itself just
    // before the kill shows both `exited` and `timedOut`.
    exit_->timedOut = true;
  }
  return *exit_;
}

}  // namespace kivo::testing
