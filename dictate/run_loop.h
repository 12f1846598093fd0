// RunLoop: the interface of the main event loop that every handler of a run is served on.
#pragma once

#include <functional>
#include <memory>

namespace kivo {

// A source of callbacks (signal or descriptor watch) that stays active for as
// long as its handle lives; destroying the handle removes it.
class Watch {
 public:
  virtual ~Watch() = default;
};

// The main event loop. Every callback runs on the thread that calls run(),
// one at a time. Only post() may be called from other threads; everything
// else belongs to the loop's own thread.
class RunLoop {
 public:
  using Callback = std::function<void()>;

  virtual ~RunLoop() = default;

  // Calls `handler` on the loop's thread for each arrival of `signo`. While
  // the watch lives the signal's default action no longer applies.
  virtual std::unique_ptr<Watch> watchSignal(int signo, Callback handler) = 0;

  // Calls `handler` on the loop's thread whenever `fd` is readable, end of
  // input and errors included.
  virtual std::unique_ptr<Watch> watchReadable(int fd, Callback handler) = 0;

  // Calls `work` once, on the loop's thread, `seconds` from now.
  virtual void after(double seconds, Callback work) = 0;
  // As after(), but the work does not run once the handle has gone.
  virtual std::unique_ptr<Watch> timer(double seconds, Callback work) = 0;

  // Queues `work` to run later on the loop's thread; never runs it before
  // returning, even when called on that thread. Safe from any thread.
  virtual void post(Callback work) = 0;

  // Serves the callbacks until quit().
  virtual void run() = 0;
  virtual void quit() = 0;
};

}  // namespace kivo
