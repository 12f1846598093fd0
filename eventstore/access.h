// The waits for a store's answers: the access handshake and the reminders fetch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "eventstore/event_store.h"

namespace kivo {

// One value handed from a completion handler, running on a thread of the
// store's choosing, to a caller that waits for it with a deadline. Share it
// through a std::shared_ptr captured by value in the handler: the handler may
// run after the caller gave up waiting, or never.
template <typename T>
class Handoff {
 public:
  // Called by the handler from any thread. Only the first value counts, so a
  // handler that misbehaves and answers twice cannot race the reader.
  void deliver(T value) {
    std::lock_guard lock(mutex_);
    if (delivered_) return;
    delivered_ = true;
    value_ = std::move(value);
    arrived_.notify_all();
  }

  // The delivered value, or nothing when `deadline` passed first. A condition
  // variable wakes the waiter as soon as the value is there; libstdc++'s timed
  // semaphore wait polls with sleeps of up to 64 ms instead.
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [this] { return delivered_; })) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool delivered_ = false;
  std::optional<T> value_;
};

enum class AccessOutcome { Granted, Denied, TimedOut };

// Asks `store` for access to `type` and waits for the answer for at most
// `limit`, counted from the moment the request call returned. When the limit
// passes first the outcome is TimedOut, whatever the handler says later.
// The handler's error argument is ignored: only the access flag counts.
// The request is neither repeated nor withdrawn.
AccessOutcome awaitAccess(EventStore& store, EntityType type, std::chrono::milliseconds limit);

// Every reminder of `list`, read within `limit` counted from the return of
// the fetch call; or why not: the limit passed first, or the store could
// not read the whole list (taking that for an empty list would create
// every item again). The fetch is never cancelled: a late answer lands in
// memory the handler shares, and is dropped.
Result<std::vector<ReminderRef>> fetchWithin(ReminderStore& store, const ReminderList& list,
                                             std::chrono::milliseconds limit);

}  // namespace kivo
