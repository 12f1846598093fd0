// Clean-up of children and temporary directories that also runs on SIGTERM and SIGINT.
#pragma once

#include <functional>

namespace kivo::testing {

// Clean-up that must also happen when a test or benchmark process is ended
// by SIGTERM (a time-out, a service manager) or SIGINT (Ctrl-C): ending the
// processes it started and removing its temporary directories. The first
// registration installs handlers for both signals; a handler only wakes a
// thread of this module's, which runs every action registered then, the
// processes' before the files', and ends the process by the same signal
// with its default action. Actions run on that thread while the rest of the
// process may still run, so they must take only what they own by value.
class SignalCleanup {
 public:
  enum class Phase { Processes, Files };

  // Registers `action` until the object goes.
  SignalCleanup(Phase phase, std::function<void()> action);
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  int id_;
};

}  // namespace kivo::testing
