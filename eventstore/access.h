#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <semaphore>
#include <utility>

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
    if (delivered_.exchange(true)) return;
    value_ = std::move(value);
    signal_.release();
  }

  // The delivered value, or nothing when `deadline` passed first. The
  // release in deliver() orders the write of the value before this read.
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (!signal_.try_acquire_until(deadline)) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::atomic<bool> delivered_{false};
  std::optional<T> value_;
  std::counting_semaphore<> signal_{0};
};

enum class AccessOutcome { Granted, Denied, TimedOut };

// Asks `store` for access to `type` and waits for the answer for at most
// `limit`, counted from the moment the request call returned. When the limit
// passes first the outcome is TimedOut, whatever the handler says later.
// The handler's error argument is ignored: only the access flag counts.
// The request is neither repeated nor withdrawn.
AccessOutcome awaitAccess(EventStore& store, EntityType type, std::chrono::milliseconds limit);

}  // namespace kivo
