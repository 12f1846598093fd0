/*
 * Runs a child program over pipes and turns its output into timed lines. The constructor prepares
 * environment and arguments, forks and keeps the parent's pipe ends; after that pump() waits for
 * output and take() splits it into lines. readLine() and wait() both loop on pump(), so lines that
 * arrive while waiting for the exit stay queued for a later readLine(), and standard error is
 * gathered during either call.
 */
#include "dictate/testing/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::testing {

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// The strings and pointer arrays are built before fork(), so the child allocates nothing: another
// thread of the parent may have held the allocator's lock at that moment. A failed execve() shows
// up as exit status 127.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Split at the first equals sign, so "A=b=c" gives A the value "b=c"; an entry without one is
    // dropped.
    size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) env[name] = value;
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the new program. If it inherited the write end
  // of its own input, it would not see the end of input after closeStdin().
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  int stdinSource = in[0];
  if (options.stdinFile) {
    stdinSource = ::open(options.stdinFile->c_str(), O_RDONLY | O_CLOEXEC);
    if (stdinSource < 0) throw std::runtime_error("cannot open " + *options.stdinFile);
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(stdinSource, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // A test runner may ignore SIGPIPE or block signals; the child starts
    // with the defaults, as it would from a host.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (options.stdinFile) ::close(stdinSource);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (options.stdinFile) closeFd(stdinFd_);
}

ChildProcess::~ChildProcess() {
  // While status_ is empty the child has not been reaped, so pid_ still belongs to it and cannot
  // have been reused.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(10);
  }
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

void ChildProcess::writeStdin(const std::string& bytes) {
  if (stdinFd_ < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::closeStdin() { closeFd(stdinFd_); }

void ChildProcess::signal(int signo) { ::kill(pid_, signo); }

void ChildProcess::take(int& fd, std::string& partial, std::deque<TimedLine>* lines, std::vector<TimedLine>* errors) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return;
  double now = monotonicSeconds();
  // Zero is the end of the stream, and a read error is treated alike. closeFd() sets the member to
  // -1, which outputEnded() and readLine() test.
  if (n <= 0) {
    if (!partial.empty()) {
      // An unterminated last line is kept, marked so that tests see it.
      TimedLine line{partial + "<no line feed>", now};
      if (lines) lines->push_back(line);
      if (errors) errors->push_back(line);
      partial.clear();
    }
    closeFd(fd);
    return;
  }
  partial.append(buffer, static_cast<size_t>(n));
  size_t end;
  while ((end = partial.find('\n')) != std::string::npos) {
    // Lines completed by one read share its time. If partial holds "ab" and the read brings
    // "c\nde", the line is "abc" and "de" waits for the next read.
    TimedLine line{partial.substr(0, end), now};
    partial.erase(0, end + 1);
    if (lines) lines->push_back(line);
    if (errors) errors->push_back(line);
  }
}

void ChildProcess::pump(double seconds) {
  int timeout = static_cast<int>(std::max(0.0, seconds) * 1000);
  pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
  // With both outputs closed there is nothing to poll, but the sleep still keeps wait() from
  // spinning until the child exits.
  if (stdoutFd_ < 0 && stderrFd_ < 0) {
    ::usleep(static_cast<useconds_t>(timeout) * 1000);
    return;
  }
  // poll() ignores a negative descriptor and sets its revents to 0, so a closed stream is not read
  // again. A hang-up also sets revents, and the read that follows finds the end.
  if (::poll(fds, 2, timeout) <= 0) return;
  if (fds[0].revents != 0) take(stdoutFd_, stdoutPartial_, &stdoutLines_, nullptr);
  if (fds[1].revents != 0) take(stderrFd_, stderrPartial_, nullptr, &stderrLines_);
}

std::optional<TimedLine> ChildProcess::readLine(double seconds) {
  double deadline = monotonicSeconds() + seconds;
  while (stdoutLines_.empty() && stdoutFd_ >= 0) {
    double left = deadline - monotonicSeconds();
    if (left <= 0) break;
    pump(left);
  }
  if (stdoutLines_.empty()) return std::nullopt;
  TimedLine line = stdoutLines_.front();
  stdoutLines_.pop_front();
  return line;
}

std::vector<TimedLine> ChildProcess::readRemainingLines(double seconds) {
  std::vector<TimedLine> lines;
  double deadline = monotonicSeconds() + seconds;
  while (std::optional<TimedLine> line = readLine(deadline - monotonicSeconds())) lines.push_back(*line);
  return lines;
}

// The status is kept because a child can be reaped only once; later calls return it and leave
// usage untouched.
std::optional<int> ChildProcess::wait(double seconds, rusage* usage) {
  if (status_) return status_;
  double deadline = monotonicSeconds() + seconds;
  for (;;) {
    int status = 0;
    rusage ru{};
    pid_t done = ::wait4(pid_, &status, WNOHANG, &ru);
    if (done == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (usage) *usage = ru;
      return status_;
    }
    if (monotonicSeconds() >= deadline) return std::nullopt;
    // Keep the pipes drained meanwhile, so a chatty child cannot block.
    pump(0.01);
  }
}

}  // namespace kivo::testing
