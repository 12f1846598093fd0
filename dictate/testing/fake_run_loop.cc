/*
 * Keeps watches, timers and posted work in containers and runs them only when the test calls in.
 * One counter numbers watches and timers alike, so a handle needs just an id to remove its entry.
 * advance() fires due timers from the front of the map and lets runPending() serve posted work and
 * descriptors in between. Only posted_ is guarded by a lock.
 */
#include "dictate/testing/fake_run_loop.h"

#include <poll.h>

namespace kivo::testing {

// The destructor calls into the loop, so a handle must be destroyed before its loop.
class FakeRunLoop::Handle : public Watch {
 public:
  Handle(FakeRunLoop& loop, uint64_t id) : loop_(loop), id_(id) {}
  ~Handle() override { loop_.remove(id_); }

 private:
  FakeRunLoop& loop_;
  uint64_t id_;
};

FakeRunLoop::~FakeRunLoop() = default;

std::unique_ptr<Watch> FakeRunLoop::watchSignal(int signo, Callback handler) {
  uint64_t id = nextId_++;
  signalWatches_.emplace(id, SignalWatch{signo, std::move(handler)});
  return std::make_unique<Handle>(*this, id);
}

std::unique_ptr<Watch> FakeRunLoop::watchReadable(int fd, Callback handler) {
  uint64_t id = nextId_++;
  readWatches_.emplace(id, ReadWatch{fd, std::move(handler)});
  return std::make_unique<Handle>(*this, id);
}

void FakeRunLoop::after(double seconds, Callback work) {
  timers_.emplace(std::make_pair(now_ + seconds, nextId_++), std::move(work));
}

std::unique_ptr<Watch> FakeRunLoop::timer(double seconds, Callback work) {
  uint64_t id = nextId_++;
  timers_.emplace(std::make_pair(now_ + seconds, id), std::move(work));
  return std::make_unique<Handle>(*this, id);
}

void FakeRunLoop::post(Callback work) {
  std::lock_guard lock(postedMutex_);
  posted_.push_back(std::move(work));
}

void FakeRunLoop::run() {
  quitRequested_ = false;
  while (!quitRequested_ && runPostedOnce()) {
  }
}

void FakeRunLoop::remove(uint64_t id) {
  signalWatches_.erase(id);
  readWatches_.erase(id);
  std::erase_if(timers_, [id](const auto& timer) { return timer.first.second == id; });
}

bool FakeRunLoop::runPostedOnce() {
  std::vector<Callback> batch;
  {
    // The batch runs without the lock, so work may post more; that lands in the next batch.
    std::lock_guard lock(postedMutex_);
    batch.swap(posted_);
  }
  for (Callback& work : batch) work();
  return !batch.empty();
}

bool FakeRunLoop::pollReadableOnce() {
  std::vector<uint64_t> ready;
  for (const auto& [id, watch] : readWatches_) {
    pollfd p{watch.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ready.push_back(id);
  }
  bool ran = false;
  for (uint64_t id : ready) {
    // An earlier handler may have removed this watch.
    auto it = readWatches_.find(id);
    if (it == readWatches_.end()) continue;
    // Copied because the handler may destroy its own watch, and the stored function with it, while
    // running.
    Callback handler = it->second.handler;
    handler();
    ran = true;
  }
  return ran;
}

bool FakeRunLoop::runPending() {
  // A descriptor left readable forever would keep this going; a bound keeps
  // such a fault visible as a failed call instead of a hung test.
  for (int round = 0; round < 1000; ++round) {
    bool ran = runPostedOnce();
    // The poll stands first so that it is not skipped when posted work ran.
    ran = pollReadableOnce() || ran;
    if (!ran) return true;
  }
  return false;
}

void FakeRunLoop::advance(double seconds) {
  double target = now_ + seconds;
  runPending();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    // Taken out before it runs, so the work may arm further timers. From 0, advance(5) with a
    // timer due at 2 that arms another 1 second later fires them at 2 and 3, then leaves the clock
    // at 5.
    auto node = timers_.extract(timers_.begin());
    now_ = node.key().first;
    node.mapped()();
    runPending();
  }
  now_ = target;
}

void FakeRunLoop::deliverSignal(int signo) {
  // Handlers are copied first, since one may add or drop watches; a handler dropped by an earlier
  // one still runs this time.
  std::vector<Callback> handlers;
  for (const auto& [id, watch] : signalWatches_)
    if (watch.signo == signo) handlers.push_back(watch.handler);
  for (Callback& handler : handlers) handler();
}

std::vector<double> FakeRunLoop::timersDue() const {
  std::vector<double> due;
  for (const auto& [key, work] : timers_) due.push_back(key.first);
  return due;
}

size_t FakeRunLoop::signalWatchCount(int signo) const {
  size_t count = 0;
  for (const auto& [id, watch] : signalWatches_) count += watch.signo == signo;
  return count;
}

}  // namespace kivo::testing
