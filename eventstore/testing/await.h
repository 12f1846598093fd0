#pragma once

// The store's asynchronous calls, waited for, as the tests of every backend make them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eventstore/event_store.h"

namespace kivo::testing {

// The asynchronous calls, waited for (a few seconds at most).
std::optional<std::pair<bool, std::optional<std::string>>> requestAccessAndWait(EventStore& store, EntityType type);
Result<std::vector<ReminderRef>> fetchAndWait(ReminderStore& store, const ReminderList& list);
// Fetches the list with this identifier; fails the test when it cannot.
std::vector<ReminderRef> fetchList(ReminderStore& store, const std::string& listIdentifier);
ReminderRef findByTitle(const std::vector<ReminderRef>& reminders, const std::string& title);

}  // namespace kivo::testing
