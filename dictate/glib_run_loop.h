// GlibRunLoop: the RunLoop over GLib's main loop.
#pragma once

#include <deque>
#include <mutex>

#include <glib.h>

#include "dictate/run_loop.h"

namespace kivo {

// The run loop over a GLib main context of its own.
class GlibRunLoop : public RunLoop {
 public:
  GlibRunLoop();
  ~GlibRunLoop() override;
  GlibRunLoop(const GlibRunLoop&) = delete;
  GlibRunLoop& operator=(const GlibRunLoop&) = delete;

  // Ignores `signo` first, then lets GLib catch it, so that an arrival
  // between the two never takes the default action.
  std::unique_ptr<Watch> watchSignal(int signo, Callback handler) override;
  std::unique_ptr<Watch> watchReadable(int fd, Callback handler) override;
  void after(double seconds, Callback work) override;
  std::unique_ptr<Watch> timer(double seconds, Callback work) override;
  void post(Callback work) override;
  void run() override;
  void quit() override;

 private:
  static gboolean runPosted(gint fd, GIOCondition condition, gpointer self);
  // A one-shot timer source, attached; the caller holds a reference.
  GSource* attachTimer(double seconds, Callback work);

  GMainContext* context_;
  GMainLoop* loop_;
  // Posted work waits in this queue, in order; posting also bumps an eventfd
  // that a source of the loop watches. Other threads thus touch neither GLib
  // objects nor the work itself outside the queue's lock, which hands the
  // work over visibly to ThreadSanitizer (it cannot see GLib's own locks).
  std::mutex postedMutex_;
  std::deque<Callback> posted_;
  int wakeFd_;
  GSource* wakeSource_;
};

}  // namespace kivo
