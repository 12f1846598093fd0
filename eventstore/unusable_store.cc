/*
 * Implements the event store interface by refusing: operations that return a status give "denied"
 * with the stored reason, and the plain queries give empty values, as their types have no room for
 * an error. Access requests and fetches answer through their handlers on spawned threads, which
 * read the reason from the store itself.
 */
#include "eventstore/unusable_store.h"

#include "common/problem_sink.h"
#include "eventstore/answer_threads.h"

namespace kivo {
namespace {

class UnusableStore : public EventStore {
 public:
  explicit UnusableStore(std::string reason) : reason_(std::move(reason)) {}
  // The threads use the store through `this`, so they must finish before its members are
  // destroyed. A handler that never returns would block here.
  ~UnusableStore() override { answers_.joinAll(); }

  void requestAccess(EntityType, AccessHandler handler) override {
    answers_.spawn([this, handler = std::move(handler)] {
      toStandardError(reason_);
      handler(false, reason_);
    });
  }

  Result<std::vector<Event>> events(Instant, Instant) override { return Status::denied(reason_); }
  std::vector<ReminderList> reminderLists() override { return {}; }
  std::optional<ReminderList> defaultListForNewReminders() override { return std::nullopt; }
  std::vector<Account> accounts() override { return {}; }
  Result<ReminderList> saveNewReminderList(const std::string&, const std::string&) override {
    return Status::denied(reason_);
  }
  void fetchReminders(const ReminderList&, FetchHandler handler) override {
    answers_.spawn([this, handler = std::move(handler)] { handler(Status::denied(reason_)); });
  }
  // Hands out a blank reminder so that callers can fill it in as usual; the refusal comes when
  // they save it.
  ReminderRef newReminder() override { return std::make_shared<Reminder>(); }
  Status saveReminder(const ReminderRef&) override { return Status::denied(reason_); }
  Status removeReminder(const ReminderRef&) override { return Status::denied(reason_); }
  Status commit() override { return Status::denied(reason_); }

 private:
  std::string reason_;
  AnswerThreads answers_;
};

}  // namespace

std::unique_ptr<EventStore> openUnusableStore(std::string reason) {
  return std::make_unique<UnusableStore>(std::move(reason));
}

}  // namespace kivo
