/*
 * Turns signals, readable descriptors and timers into GLib sources on a private main context, each
 * owning a heap-allocated callback. Watch handles stop their source when destroyed. Work given to
 * post() goes through a locked queue instead, and an eventfd wakes runPosted() to run it on the
 * thread inside run(). Nothing is dispatched until run() is called.
 */
#include "dictate/glib_run_loop.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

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
    // Unref alone would leave the source active, since the context holds its own reference. A
    // handler may drop its own watch: GLib keeps the callback alive until the dispatch returns.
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

GlibRunLoop::GlibRunLoop()
    : context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wakeSource_(g_unix_fd_source_new(wakeFd_, G_IO_IN)) {
  if (wakeFd_ < 0) g_error("eventfd: %s", g_strerror(errno));
  g_source_set_priority(wakeSource_, G_PRIORITY_DEFAULT);
  g_source_set_callback(wakeSource_, G_SOURCE_FUNC(runPosted), this, nullptr);
  g_source_attach(wakeSource_, context_);
}

GlibRunLoop::~GlibRunLoop() {
  // The source goes before its descriptor is closed, so GLib never polls a stale one.
  g_source_destroy(wakeSource_);
  g_source_unref(wakeSource_);
  ::close(wakeFd_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::unique_ptr<Watch> GlibRunLoop::watchSignal(int signo, Callback handler) {
  std::signal(signo, SIG_IGN);
  GSource* source = attach(g_unix_signal_source_new(signo), context_, runRepeating, std::move(handler));
  return std::make_unique<SourceWatch>(source);
}

std::unique_ptr<Watch> GlibRunLoop::watchReadable(int fd, Callback handler) {
  // A pipe whose writer has closed may raise G_IO_HUP without G_IO_IN, so end of input needs it.
  // Input left unread triggers the handler again.
  auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL);
  GSource* source = attach(g_unix_fd_source_new(fd, condition), context_, G_SOURCE_FUNC(runReadable),
                           std::move(handler));
  return std::make_unique<SourceWatch>(source);
}

// The context's own reference keeps the timer alive until it fires.
void GlibRunLoop::after(double seconds, Callback work) { g_source_unref(attachTimer(seconds, std::move(work))); }

std::unique_ptr<Watch> GlibRunLoop::timer(double seconds, Callback work) {
  // Destroying a source that has fired already is harmless.
  return std::make_unique<SourceWatch>(attachTimer(seconds, std::move(work)));
}

GSource* GlibRunLoop::attachTimer(double seconds, Callback work) {
  // Rounds to whole milliseconds and lifts negatives to zero: 0.0206 gives 21, -1 gives 0.
  auto milliseconds = static_cast<guint>(std::llround(std::max(0.0, seconds) * 1000.0));
  return attach(g_timeout_source_new(milliseconds), context_, runOnce, std::move(work));
}

void GlibRunLoop::post(Callback work) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
  }
  // Must follow the push: woken earlier, the loop could drain the counter, find the queue empty
  // and leave the work stranded.
  uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

gboolean GlibRunLoop::runPosted(gint /*fd*/, GIOCondition /*condition*/, gpointer self) {
  auto* loop = static_cast<GlibRunLoop*>(self);
  uint64_t count;
  // One read resets the counter however many posts raised it. Draining before measuring the queue
  // means a later post wakes the loop again.
  while (::read(loop->wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Only what was there on waking: work posted meanwhile bumps the eventfd
  // again and waits its turn behind the loop's other sources.
  size_t ready;
  {
    std::lock_guard lock(loop->postedMutex_);
    ready = loop->posted_.size();
  }
  for (size_t i = 0; i < ready; ++i) {
    Callback work;
    {
      std::lock_guard lock(loop->postedMutex_);
      work = std::move(loop->posted_.front());
      loop->posted_.pop_front();
    }
    // Runs unlocked, because the work may call post(), which takes the same mutex.
    work();
  }
  return G_SOURCE_CONTINUE;
}

void GlibRunLoop::run() { g_main_loop_run(loop_); }

// Has no lasting effect before run(), which marks the loop as running afresh.
void GlibRunLoop::quit() { g_main_loop_quit(loop_); }

}  // namespace kivo
