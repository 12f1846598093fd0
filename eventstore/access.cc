/*
 * Turns the store's callback-style calls into blocking ones with a deadline, each through a
 * Handoff shared with its handler.
 */
#include "eventstore/access.h"

#include <memory>
#include <string>

namespace kivo {

AccessOutcome awaitAccess(EventStore& store, EntityType type, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<Handoff<bool>>();
  store.requestAccess(type, [answer](bool granted, std::optional<std::string>) { answer->deliver(granted); });
  // With a limit of 100 ms, a request call that itself takes 150 ms and is answered 20 ms after
  // returning is still in time.
  std::optional<bool> granted = answer->waitUntil(std::chrono::steady_clock::now() + limit);
  if (!granted) return AccessOutcome::TimedOut;
  return *granted ? AccessOutcome::Granted : AccessOutcome::Denied;
}

Result<std::vector<ReminderRef>> fetchWithin(ReminderStore& store, const ReminderList& list,
                                             std::chrono::milliseconds limit) {
  using Answer = Result<std::vector<ReminderRef>>;
  auto answer = std::make_shared<Handoff<Answer>>();
  store.fetchReminders(list, [answer](Answer reminders) { answer->deliver(std::move(reminders)); });
  std::optional<Answer> answered = answer->waitUntil(std::chrono::steady_clock::now() + limit);
  // Only a missing answer ends here; a failure the store reported is an answer too and is returned
  // unchanged below.
  if (!answered) {
    return Status::ioError("the store did not answer within " + std::to_string(limit.count()) + " ms");
  }
  return std::move(*answered);
}

}  // namespace kivo
