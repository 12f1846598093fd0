#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "eventstore/event_store.h"

namespace kivo {

// Every reminder of `list`, read within `limit` counted from the return of
// the fetch call. Nothing when the limit passed first, or when the store
// answered without reminders: it could not read the whole list, and taking
// that for an empty list would create every item again. The fetch is never cancelled: a late
// answer lands in memory the handler shares, and is dropped.
std::optional<std::vector<ReminderRef>> fetchWithin(EventStore& store, const ReminderList& list,
                                                    std::chrono::milliseconds limit);

}  // namespace kivo
