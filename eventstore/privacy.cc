/*
 * Puts a gate in front of a store that decides access requests from two switches and forwards the
 * rest. A denied request is answered on a thread from answers_, and an allowed one hands its
 * handler to the backend, which then answers it. The destructor joins the denial threads before
 * the members go.
 */
#include "eventstore/privacy.h"

#include "eventstore/answer_threads.h"

namespace kivo {
namespace {

class PrivacyGate : public EventStore {
 public:
  // The switches are copied, so later changes to the settings object do not affect an open store.
  PrivacyGate(std::unique_ptr<EventStore> backend, const Settings& settings)
      : backend_(std::move(backend)), denyReminders_(settings.denyReminders), denyEvents_(settings.denyCalendar) {}

  // Denials still being delivered finish before the backend goes.
  ~PrivacyGate() override { answers_.joinAll(); }

  void requestAccess(EntityType type, AccessHandler handler) override {
    // Every type other than Reminder falls under the calendar switch.
    bool denied = type == EntityType::Reminder ? denyReminders_ : denyEvents_;
    if (!denied) {
      backend_->requestAccess(type, std::move(handler));
      return;
    }
    std::string why = std::string(type == EntityType::Reminder ? "access to reminders" : "access to calendars") +
                      " is denied by the privacy settings";
    // The thread owns the handler and its own copy of the reason, since both must outlive this
    // call. The handler may therefore run before or after requestAccess() returns.
    answers_.spawn([handler = std::move(handler), why] { handler(false, why); });
  }

  std::vector<ReminderList> reminderLists() override { return backend_->reminderLists(); }
  std::optional<ReminderList> defaultListForNewReminders() override { return backend_->defaultListForNewReminders(); }
  std::vector<Account> accounts() override { return backend_->accounts(); }
  Result<ReminderList> saveNewReminderList(const std::string& title, const std::string& accountIdentifier) override {
    return backend_->saveNewReminderList(title, accountIdentifier);
  }
  void fetchReminders(const ReminderList& list, FetchHandler handler) override {
    backend_->fetchReminders(list, std::move(handler));
  }
  ReminderRef newReminder() override { return backend_->newReminder(); }
  Status saveReminder(const ReminderRef& reminder) override { return backend_->saveReminder(reminder); }
  Status removeReminder(const ReminderRef& reminder) override { return backend_->removeReminder(reminder); }
  Status commit() override { return backend_->commit(); }
  Result<std::vector<Event>> events(Instant start, Instant end) override { return backend_->events(start, end); }

 private:
  // Must not be null: the forwarding calls dereference it unchecked.
  std::unique_ptr<EventStore> backend_;
  bool denyReminders_;
  bool denyEvents_;
  AnswerThreads answers_;
};

}  // namespace

std::unique_ptr<EventStore> withPrivacySettings(std::unique_ptr<EventStore> backend, const Settings& settings) {
  return std::make_unique<PrivacyGate>(std::move(backend), settings);
}

}  // namespace kivo
