/*
 * Starts a program with pipes on its input and output and lets the caller exchange bytes with it
 * and collect its exit. Both read methods take from buffer_, which fill() feeds, so bytes that
 * arrive after a line are kept for the next read. wait() reaps the child once and keeps the result
 * in exit_, which later calls and the destructor rely on.
 */
#include "tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace kivo::hosttest {
namespace {

// The pointers borrow from `strings`, which must outlive them unchanged. The null at the end marks
// where the list stops for posix_spawn.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The host outlives children that stop reading; a write to a closed pipe
// must fail with EPIPE instead of killing the test process.
void ignoreBrokenPipes() {
  static const bool once = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

// Never negative, because poll() takes a negative timeout as "wait forever".
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env,
                                                  const std::filesystem::path& stderrFile) {
  ignoreBrokenPipes();
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps these descriptors out of other programs this process starts. A stray copy
  // of the input's write end would stop the child from ever seeing end of input. The dup2 copies
  // made below do not carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  // The child starts with default signal handling, whatever this process
  // ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and ignoreBrokenPipes() has set just that for
  // SIGPIPE.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args = cStrings(argv);
  std::vector<char*> environment = cStrings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, &attributes, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies now. An open outPipe[1] here would keep the output from ever
  // ending, and an open inPipe[0] would keep writes to a finished child from failing.
  close(inPipe[0]);
  close(outPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->input_ = inPipe[1];
  child->output_ = outPipe[0];
  return child;
}

ChildProcess::~ChildProcess() {
  closeInput();
  // A zero timeout kills a child that is still running and reaps it either way, so no zombie is
  // left behind.
  if (!exit_) wait(Milliseconds(0));
  if (output_ >= 0) close(output_);
}

// A pipe may take only part of the bytes, so the loop goes on with the rest until all are written
// or a write fails.
bool ChildProcess::write(std::string_view bytes) {
  if (input_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// True means "try again", even when a signal interrupted the call and nothing was read. A timeout
// returns false but leaves outputEnded_ unset; only end of file or a read error sets it.
bool ChildProcess::fill(Clock::time_point deadline) {
  if (outputEnded_) return false;
  pollfd pfd{output_, POLLIN, 0};
  int ready = poll(&pfd, 1, millisecondsLeft(deadline));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = read(output_, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    outputEnded_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string ChildProcess::readLine(Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos) {
    // A false from fill() is not enough to stop: with under a millisecond left, poll() gets a
    // timeout of 0 and returns before the deadline.
    if (!fill(deadline) && (outputEnded_ || Clock::now() >= deadline)) break;
  }
  size_t take = end == std::string::npos ? buffer_.size() : end + 1;
  std::string line = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return line;
}

std::string ChildProcess::readToEnd(Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!outputEnded_ && Clock::now() < deadline) fill(deadline);
  return std::exchange(buffer_, std::string());
}

ChildExit ChildProcess::wait(Milliseconds timeout) {
  // Once reaped, the pid may belong to another process, so it must not be waited for or killed
  // again.
  if (exit_) return *exit_;
  const auto deadline = Clock::now() + timeout;
  ChildExit result;
  int status = 0;
  for (;;) {
    pid_t done = wait4(pid_, &status, WNOHANG, &result.usage);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      exit_ = result;
      return result;
    }
    if (Clock::now() >= deadline) {
      // The child may still end by itself just before the kill arrives; then both timedOut and
      // exited are true.
      result.timedOut = true;
      kill(pid_, SIGKILL);
      while (wait4(pid_, &status, 0, &result.usage) < 0 && errno == EINTR) {
      }
      break;
    }
    // A pid descriptor becomes readable the moment the child ends, so the
    // time measured for a run does not include a polling interval.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // An unreaped child keeps its pid, so one that ended since wait4() still gives a descriptor,
    // readable at once. The loop then goes back to wait4() for the status.
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      poll(&pfd, 1, millisecondsLeft(deadline));
      close(pidfd);
    } else {
      std::this_thread::sleep_for(Milliseconds(1));
    }
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  exit_ = result;
  return result;
}

}  // namespace kivo::hosttest
