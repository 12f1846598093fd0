/*
 * Runs the registered actions when SIGTERM or SIGINT arrives, then lets the signal end the
 * process. The first registration opens a pipe and starts a detached thread that blocks reading
 * it. The handler only writes the signal's number there, since a handler may call few functions
 * and must not take locks.
 */
#include "common/testing/signal_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kivo::testing {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, std::pair<SignalCleanup::Phase, std::function<void()>>> actions;
  int nextId = 0;
  bool installed = false;
};

// Never destroyed: the cleaning thread may still use it while the process
// exits.
Registry& registry() {
  static Registry* shared = new Registry;
  return *shared;
}

int wakeWrite = -1;

void onSignal(int signo) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t written = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

void cleanAndEnd(int wakeRead) {
  unsigned char signo = 0;
  while (::read(wakeRead, &signo, 1) != 1) {
    if (errno != EINTR) return;
  }
  Registry& shared = registry();
  {
    // Held while the actions run, so an action must not create or destroy a SignalCleanup, which
    // locks the same mutex.
    std::lock_guard lock(shared.mutex);
    for (SignalCleanup::Phase phase : {SignalCleanup::Phase::Processes, SignalCleanup::Phase::Files}) {
      for (auto& [id, entry] : shared.actions) {
        if (entry.first == phase) entry.second();
      }
    }
  }
  ::signal(signo, SIG_DFL);
  ::kill(::getpid(), signo);
}

// Called with the registry's lock held.
void install(Registry& shared) {
  if (shared.installed) return;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return;
  // Set before the handlers are installed, because onSignal() writes to it.
  wakeWrite = pipe[1];
  std::thread(cleanAndEnd, pipe[0]).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  shared.installed = true;
}

}  // namespace

SignalCleanup::SignalCleanup(Phase phase, std::function<void()> action) {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  install(shared);
  id_ = shared.nextId++;
  shared.actions.emplace(id_, std::pair(phase, std::move(action)));
}

SignalCleanup::~SignalCleanup() {
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  shared.actions.erase(id_);
}

}  // namespace kivo::testing
