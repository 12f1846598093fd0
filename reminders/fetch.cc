#include "reminders/fetch.h"

#include <memory>

#include "eventstore/access.h"

namespace kivo {

std::optional<std::vector<ReminderRef>> fetchWithin(EventStore& store, const ReminderList& list,
                                                    std::chrono::milliseconds limit) {
  auto answer = std::make_shared<Handoff<std::optional<std::vector<ReminderRef>>>>();
  store.fetchReminders(list, [answer](std::optional<std::vector<ReminderRef>> reminders) {
    answer->deliver(std::move(reminders));
  });
  std::optional<std::optional<std::vector<ReminderRef>>> answered =
      answer->waitUntil(std::chrono::steady_clock::now() + limit);
  if (!answered) return std::nullopt;
  return std::move(*answered);
}

}  // namespace kivo
