/*
 * Turns the stores' callback and fetch calls into blocking ones for tests. A fetch goes from
 * fetchList() through fetchAndWait(), and each of the two adds a test failure of its own kind
 * while still returning to the caller.
 */
#include "eventstore/testing/await.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "eventstore/access.h"

namespace kivo::testing {

// The callback shares ownership of the promise, so an answer that comes after the ten seconds
// still has one to set. Nullopt means no answer in time; a refusal is a pair holding false.
std::optional<std::pair<bool, std::optional<std::string>>> requestAccessAndWait(EventStore& store, EntityType type) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::optional<std::string>>>>();
  auto future = promise->get_future();
  store.requestAccess(type, [promise](bool granted, std::optional<std::string> error) {
    promise->set_value({granted, std::move(error)});
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

Result<std::vector<ReminderRef>> fetchAndWait(ReminderStore& store, const ReminderList& list) {
  Result<std::vector<ReminderRef>> reminders = fetchWithin(store, list, std::chrono::seconds(30));
  if (!reminders.isOk() && reminders.status().message().starts_with("the store did not answer")) {
    ADD_FAILURE() << "the fetch never answered";
  }
  return reminders;
}

std::vector<ReminderRef> fetchList(ReminderStore& store, const std::string& listIdentifier) {
  Result<std::vector<ReminderRef>> reminders = fetchAndWait(store, {listIdentifier, "", std::nullopt});
  if (!reminders.isOk()) {
    ADD_FAILURE() << "fetch of " << listIdentifier << " failed: " << reminders.status().message();
    return {};
  }
  return reminders.value();
}

// The first match wins when titles repeat; nullptr when there is none.
ReminderRef findByTitle(const std::vector<ReminderRef>& reminders, const std::string& title) {
  for (const ReminderRef& reminder : reminders) {
    if (reminder->title == title) return reminder;
  }
  return nullptr;
}

}  // namespace kivo::testing
