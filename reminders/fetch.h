#pragma once

#include <chrono>
#include <vector>

#include "eventstore/event_store.h"

namespace kivo {

// Every reminder of `list`, read within `limit` counted from the return of
// the fetch call; or why not: the limit passed first, or the store could
// not read the whole list (taking that for an empty list would create
// every item again). The fetch is never cancelled: a late answer lands in
// memory the handler shares, and is dropped.
Result<std::vector<ReminderRef>> fetchWithin(EventStore& store, const ReminderList& list,
                                             std::chrono::milliseconds limit);

}  // namespace kivo
