#include "reminders/fetch.h"

#include <memory>

#include "eventstore/access.h"

namespace kivo {

std::optional<std::vector<ReminderRef>> fetchWithin(EventStore& store, const ReminderList& list,
                                                    std::chrono::milliseconds limit) {
  auto answer = std::make_shared<Handoff<std::vector<ReminderRef>>>();
  store.fetchReminders(list, [answer](std::optional<std::vector<ReminderRef>> reminders) {
    answer->deliver(reminders ? std::move(*reminders) : std::vector<ReminderRef>{});
  });
  return answer->waitUntil(std::chrono::steady_clock::now() + limit);
}

}  // namespace kivo
