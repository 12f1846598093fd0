// An event store held in memory, for the tests of the tools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventstore/answer_threads.h"
#include "eventstore/event_store.h"
#include "eventstore/issued_states.h"

namespace kivo {

// An event store held in memory, for tests. It keeps a committed state that
// changes only through commit() (and saveNewReminderList(), which is durable
// at once), records every call made on it, and fails or withholds answers on
// request. Like the real stores, it refuses a commit, writing nothing, when
// another program (changeElsewhere(), removeElsewhere()) changed or removed
// an affected reminder after it was read, refuses reminders it did not hand
// out, and writes nothing for a save that changes nothing. Asynchronous answers come from threads the store owns; the
// destructor drops answers still waiting for their delay and joins the
// threads, so a handler never outlives the store.
//
// Set it up and inspect it from the thread that calls the EventStore
// operations; only the answering threads run elsewhere.
class MemoryStore : public EventStore {
 public:
  enum class AccessAnswer { Grant, Deny, GrantWithError, DenyWithError, Never };
  enum class FetchAnswer { Reminders, Nothing, Never };

  // One call made on the store: the operation's name, what it was about
  // (an identifier, a title), and whether it succeeded.
  struct Call {
    std::string operation;
    std::string subject;
    bool succeeded = true;
  };

  MemoryStore() = default;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;
  ~MemoryStore() override;

  // How the access request is answered, `delay` after the request call.
  void answerAccess(AccessAnswer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // How reminder fetches are answered, `delay` after the fetch call.
  void answerFetch(FetchAnswer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Makes requestAccess() and fetchReminders() take this long before they
  // return, as a store that does slow work before handing off would.
  void delayAsyncCalls(std::chrono::milliseconds duration);

  // Committed contents. Identifiers are chosen by the store when empty.
  void addAccount(Account account);
  ReminderList addList(std::string title, std::optional<std::string> accountIdentifier);
  void setDefaultList(std::optional<std::string> listIdentifier);
  // Returns the reminder's identifier.
  std::string addReminder(Reminder reminder);
  void addEvent(Event event);
  // Another program's change or removal of a committed reminder.
  void changeElsewhere(const std::string& identifier, const std::function<void(Reminder&)>& change);
  void removeElsewhere(const std::string& identifier);

  // Failures. Call numbers count from 1 over all calls of that operation.
  void failSaveOf(std::string reminderIdentifier);
  void failSavesWhere(std::function<bool(const Reminder&)> predicate);
  void failRemovalOf(std::string reminderIdentifier);
  void failRemovalCall(int callNumber);
  void failListSaves();
  void failCommit(StatusCode code = StatusCode::IO);
  void failEvents();

  // Inspection of the committed state and of the calls.
  std::vector<Reminder> committedReminders(const std::string& listIdentifier) const;
  std::optional<Reminder> committedReminder(const std::string& identifier) const;
  std::vector<ReminderList> committedLists() const;
  std::vector<Call> calls() const;
  // How many calls of `operation` were made, successful or not.
  int callCount(std::string_view operation) const;
  // How many reminders commits created, changed or removed.
  int writtenReminders() const { return writtenReminders_; }
  // Waits until every answer that is due has been delivered (answers set to
  // Never stay undelivered).
  void waitForAnswers();

  void requestAccess(EntityType type, AccessHandler handler) override;
  std::vector<ReminderList> reminderLists() override;
  std::optional<ReminderList> defaultListForNewReminders() override;
  std::vector<Account> accounts() override;
  Result<ReminderList> saveNewReminderList(const std::string& title, const std::string& accountIdentifier) override;
  void fetchReminders(const ReminderList& list, FetchHandler handler) override;
  ReminderRef newReminder() override;
  Status saveReminder(const ReminderRef& reminder) override;
  Status removeReminder(const ReminderRef& reminder) override;
  Status commit() override;
  Result<std::vector<Event>> events(Instant start, Instant end) override;

 private:
  // A staged save (a copy of the fields at the time of the call) or removal.
  struct StagedChange {
    std::string identifier;
    std::optional<Reminder> saved;  // nothing for a removal
    std::shared_ptr<const void> readState;  // the version read; null for a new reminder
    ReminderRef reminder;  // receives the committed version
  };
  // One per committed version of a reminder, behind its storeState.
  struct Version {};

  void record(std::string operation, std::string subject, bool succeeded);
  // Runs `answer` on a new thread after `delay`, unless the store is being
  // destroyed by then.
  void answerLater(std::chrono::milliseconds delay, std::function<void()> answer);
  bool hasList(const std::string& identifier) const;
  const Reminder* findCommitted(const std::string& identifier) const;
  bool stagedAsNew(const std::string& identifier) const;
  void newVersion(Reminder& reminder) { reminder.storeState = versions_.issue(Version{}); }
  // Whether another program changed, removed or created a reminder the
  // batch writes since it was read.
  bool conflicts(const std::vector<StagedChange>& changes) const;

  std::vector<Account> accounts_;
  std::vector<ReminderList> lists_;
  std::optional<std::string> defaultList_;
  std::vector<Reminder> reminders_;
  std::vector<Event> events_;
  std::vector<StagedChange> staged_;
  std::set<std::string> listedListIds_;
  int nextIdentifier_ = 1;
  IssuedStates<Version> versions_;
  int writtenReminders_ = 0;

  AccessAnswer accessAnswer_ = AccessAnswer::Grant;
  std::chrono::milliseconds accessDelay_{0};
  FetchAnswer fetchAnswer_ = FetchAnswer::Reminders;
  std::chrono::milliseconds fetchDelay_{0};
  std::chrono::milliseconds asyncCallDuration_{0};

  std::set<std::string> failingSaves_;
  std::function<bool(const Reminder&)> failingSavePredicate_;
  std::set<std::string> failingRemovals_;
  std::set<int> failingRemovalCalls_;
  int removalCalls_ = 0;
  bool failListSaves_ = false;
  std::optional<StatusCode> failCommit_;
  bool failEvents_ = false;

  std::vector<Call> calls_;
  // Handlers of answers that never come; kept, as the contract asks, for as
  // long as the store lives.
  std::vector<AccessHandler> unansweredAccess_;
  std::vector<FetchHandler> unansweredFetches_;

  std::mutex answerMutex_;
  std::condition_variable answerWake_;
  bool stopping_ = false;
  AnswerThreads answerThreads_;
};

}  // namespace kivo
