/*
 * Turns the store's callback-based fetch into a blocking call with a time limit, passing the
 * answer through a shared Handoff.
 */
#include "reminders/fetch.h"

#include <memory>
#include <optional>
#include <string>

#include "eventstore/access.h"

namespace kivo {

Result<std::vector<ReminderRef>> fetchWithin(EventStore& store, const ReminderList& list,
                                             std::chrono::milliseconds limit) {
  using Answer = Result<std::vector<ReminderRef>>;
  // Shared with the callback, which may still deliver after a timeout has made this function
  // return.
  auto answer = std::make_shared<Handoff<Answer>>();
  store.fetchReminders(list, [answer](Answer reminders) { answer->deliver(std::move(reminders)); });
  std::optional<Answer> answered = answer->waitUntil(std::chrono::steady_clock::now() + limit);
  if (!answered) {
    return Status::ioError("the store did not answer within " + std::to_string(limit.count()) + " ms");
  }
  return std::move(*answered);
}

}  // namespace kivo
