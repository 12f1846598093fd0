#include "dictate/glib_run_loop.h"

#include <algorithm>
#include <cmath>
#include <csignal>

#include <glib-unix.h>

namespace kivo {
namespace {

using Callback = RunLoop::Callback;

void deleteCallback(gpointer data) { delete static_cast<Callback*>(data); }

gboolean runRepeating(gpointer data) {
  (*static_cast<Callback*>(data))();
  return G_SOURCE_CONTINUE;
}

gboolean runReadable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) { return runRepeating(data); }

gboolean runOnce(gpointer data) {
  (*static_cast<Callback*>(data))();
  return G_SOURCE_REMOVE;
}

class SourceWatch : public Watch {
 public:
  explicit SourceWatch(GSource* source) : source_(source) {}
  ~SourceWatch() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

 private:
  GSource* source_;
};

// Attaches `source` with `callback` at the default priority and hands the
// caller's reference back.
GSource* attach(GSource* source, GMainContext* context, GSourceFunc function, Callback callback) {
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, new Callback(std::move(callback)), deleteCallback);
  g_source_attach(source, context);
  return source;
}

}  // namespace

GlibRunLoop::GlibRunLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

GlibRunLoop::~GlibRunLoop() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::unique_ptr<Watch> GlibRunLoop::watchSignal(int signo, Callback handler) {
  std::signal(signo, SIG_IGN);
  GSource* source = attach(g_unix_signal_source_new(signo), context_, runRepeating, std::move(handler));
  return std::make_unique<SourceWatch>(source);
}

std::unique_ptr<Watch> GlibRunLoop::watchReadable(int fd, Callback handler) {
  auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL);
  GSource* source = attach(g_unix_fd_source_new(fd, condition), context_, G_SOURCE_FUNC(runReadable),
                           std::move(handler));
  return std::make_unique<SourceWatch>(source);
}

void GlibRunLoop::after(double seconds, Callback work) {
  auto ms = static_cast<guint>(std::llround(std::max(0.0, seconds) * 1000.0));
  g_source_unref(attach(g_timeout_source_new(ms), context_, runOnce, std::move(work)));
}

void GlibRunLoop::post(Callback work) { g_source_unref(attach(g_idle_source_new(), context_, runOnce, std::move(work))); }

void GlibRunLoop::run() { g_main_loop_run(loop_); }

void GlibRunLoop::quit() { g_main_loop_quit(loop_); }

}  // namespace kivo
