/*
 * Keeps one slot per calendar, in which readers count their open requests while one thread looks
 * for calendars that have waited too long. A single mutex guards the counts, times and flags, and
 * the condition variable wakes the watching thread when a wait begins or a calendar finishes.
 * Watching ends only once each slot is marked finished, so a reader must report that even after a
 * cut-off.
 */
#include "eventstore/eds/answer_watch.h"

#include <optional>

namespace kivo {

AnswerWatch::AnswerWatch(size_t calendars, std::chrono::milliseconds limit) : limit_(limit), slots_(calendars) {
  for (Slot& slot : slots_) slot.cancellable = GObjectPtr<GCancellable>(g_cancellable_new());
}

AnswerWatch::Request::Request(AnswerWatch& watch, size_t calendar) : watch_(watch), calendar_(calendar) {
  std::lock_guard lock(watch_.mutex_);
  Slot& slot = watch_.slots_[calendar_];
  // Overlapping requests share the first one's start time; the clock restarts only after the count
  // has dropped to 0.
  if (slot.pending++ == 0) {
    slot.waiting = Clock::now();
    watch_.changed_.notify_all();
  }
}

AnswerWatch::Request::~Request() {
  std::lock_guard lock(watch_.mutex_);
  // No wake-up is needed: at the old deadline watch() scans again and finds nothing pending or a
  // later start.
  --watch_.slots_[calendar_].pending;
}

void AnswerWatch::finished(size_t calendar) {
  std::lock_guard lock(mutex_);
  if (!slots_[calendar].finished) {
    slots_[calendar].finished = true;
    ++finishedCount_;
  }
  changed_.notify_all();
}

void AnswerWatch::watch() {
  std::unique_lock lock(mutex_);
  while (finishedCount_ < slots_.size()) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<GCancellable*> overdue;
    for (Slot& slot : slots_) {
      if (slot.finished || slot.cutOff || slot.pending == 0) continue;
      const Clock::time_point due = slot.waiting + limit_;
      if (due <= now) {
        slot.cutOff = true;
        overdue.push_back(slot.cancellable.get());
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (!overdue.empty()) {
      // Cancelling runs the requests' own handlers on this thread: not
      // under the lock their readers take.
      lock.unlock();
      for (GCancellable* cancellable : overdue) g_cancellable_cancel(cancellable);
      lock.lock();
      continue;
    }
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

bool AnswerWatch::cutOff(size_t calendar) const {
  std::lock_guard lock(mutex_);
  return slots_[calendar].cutOff;
}

}  // namespace kivo
