#pragma once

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
  void post(Callback work) override;
  void run() override;
  void quit() override;

 private:
  GMainContext* context_;
  GMainLoop* loop_;
};

}  // namespace kivo
