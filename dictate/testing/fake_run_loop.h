// FakeRunLoop: a run loop whose clock, signals and posted work move only when a test says.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "dictate/run_loop.h"

namespace kivo::testing {

// A run loop for tests, driven by hand: its clock only moves in advance(),
// signals arrive through deliverSignal(), and readable descriptors are
// polled (without blocking) in runPending().
class FakeRunLoop : public RunLoop {
 public:
  ~FakeRunLoop() override;

  std::unique_ptr<Watch> watchSignal(int signo, Callback handler) override;
  std::unique_ptr<Watch> watchReadable(int fd, Callback handler) override;
  void after(double seconds, Callback work) override;
  std::unique_ptr<Watch> timer(double seconds, Callback work) override;
  void post(Callback work) override;
  // Runs pending work (runPending) until quit() is called or nothing is left.
  void run() override;
  void quit() override { quitRequested_ = true; }

  // Seconds since the loop was made.
  double now() const { return now_; }

  // Runs posted work and the handlers of readable descriptors until neither
  // is left. Returns false if it had to give up because work kept coming
  // (a descriptor that stays readable and is never drained, for instance).
  bool runPending();

  // Moves the clock forward by `seconds`, firing the timers that fall due in
  // order, each at its own time, with pending work run after each.
  void advance(double seconds);

  // Runs the handlers of `signo`, as the loop would on its arrival.
  void deliverSignal(int signo);

  // Timers armed and not yet fired, and their due times.
  std::vector<double> timersDue() const;
  size_t signalWatchCount(int signo) const;
  size_t readWatchCount() const { return readWatches_.size(); }

 private:
  struct SignalWatch {
    int signo;
    Callback handler;
  };
  struct ReadWatch {
    int fd;
    Callback handler;
  };
  class Handle;

  void remove(uint64_t id);
  bool runPostedOnce();
  bool pollReadableOnce();

  double now_ = 0;
  uint64_t nextId_ = 1;
  bool quitRequested_ = false;
  std::map<uint64_t, SignalWatch> signalWatches_;
  std::map<uint64_t, ReadWatch> readWatches_;
  // Keyed by due time, then by arming order, so equal times fire in order.
  std::map<std::pair<double, uint64_t>, Callback> timers_;
  std::mutex postedMutex_;
  std::vector<Callback> posted_;
};

}  // namespace kivo::testing
