// The reminders tool's run, as a function the tests call.
#pragma once

#include <chrono>

#include "common/line_reader.h"
#include "eventstore/event_store.h"
#include "eventstore/local_time.h"

namespace kivo {

// How long a run waits for the store's asynchronous answers.
struct SyncLimits {
  std::chrono::milliseconds access = std::chrono::seconds(60);
  std::chrono::milliseconds fetch = std::chrono::seconds(30);
};

// How a run ended.
enum class SyncEnd {
  BadInput,
  AccessTimedOut,
  AccessDenied,
  NoList,
  FetchTimedOut,
  NotConfirmed,  // the map reply was not answered with "go": nothing committed
  CommitFailed,
  Committed,
};

// One sync: reads the request line from `input`, asks `store` for access to
// reminders, finds or creates the list, reads and indexes its reminders,
// reconciles them with the request, writes the map reply to `output`, and
// commits only when the next input line is exactly "go", then writes the
// final reply. Every failure ends the run with one error reply; nothing but
// JSON object lines is written, at most two. The store is untouched when
// the request is bad.
SyncEnd runSync(EventStore& store, const LocalTime& localTime, LineReader& input, int output,
                const SyncLimits& limits = SyncLimits{});

}  // namespace kivo
