/*
 * Keeps committed reminders in reminders_ and changes not yet written in staged_. saveReminder()
 * and removeReminder() only stage; commit() reduces the batch to one change per reminder, compares
 * the version each was read at with the committed one, and then writes all of it or nothing.
 * Versions are the storeState values that newVersion() issues, and fetched copies carry them back.
 * requestAccess() and fetchReminders() settle their answer during the call and pass it to
 * answerLater(), whose threads share just stopping_ with the store, under answerMutex_. The other
 * members belong to the calling thread and have no lock.
 */
#include "eventstore/testing/memory_store.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kivo {
namespace {

// The fields a commit writes.
bool sameContent(const Reminder& a, const Reminder& b) {
  // Alarms are compared by these two fields and in order, so the same alarms in another order
  // count as a change. storeState is left out of the comparison, since it names a version and is
  // not content.
  auto sameAlarm = [](const Alarm& x, const Alarm& y) {
    return x.absoluteDate == y.absoluteDate && x.storeData == y.storeData;
  };
  return a.listIdentifier == b.listIdentifier && a.title == b.title && a.notes == b.notes &&
         a.completed == b.completed && a.dueDate == b.dueDate &&
         std::equal(a.alarms.begin(), a.alarms.end(), b.alarms.begin(), b.alarms.end(), sameAlarm);
}

}  // namespace

MemoryStore::~MemoryStore() {
  {
    // Setting the flag under the lock keeps a thread that has just tested it, but not yet gone to
    // sleep, from missing the notification. The join comes last because the threads use the mutex
    // and the condition variable, which must outlive them.
    std::lock_guard lock(answerMutex_);
    stopping_ = true;
  }
  answerWake_.notify_all();
  answerThreads_.joinAll();
}

void MemoryStore::answerAccess(AccessAnswer answer, std::chrono::milliseconds delay) {
  accessAnswer_ = answer;
  accessDelay_ = delay;
}

void MemoryStore::answerFetch(FetchAnswer answer, std::chrono::milliseconds delay) {
  fetchAnswer_ = answer;
  fetchDelay_ = delay;
}

void MemoryStore::delayAsyncCalls(std::chrono::milliseconds duration) { asyncCallDuration_ = duration; }

void MemoryStore::addAccount(Account account) {
  if (account.identifier.empty()) account.identifier = "account-" + std::to_string(nextIdentifier_++);
  accounts_.push_back(std::move(account));
}

ReminderList MemoryStore::addList(std::string title, std::optional<std::string> accountIdentifier) {
  ReminderList list{"list-" + std::to_string(nextIdentifier_++), std::move(title), std::move(accountIdentifier)};
  lists_.push_back(list);
  return list;
}

void MemoryStore::setDefaultList(std::optional<std::string> listIdentifier) { defaultList_ = std::move(listIdentifier); }

std::string MemoryStore::addReminder(Reminder reminder) {
  if (reminder.identifier.empty()) reminder.identifier = "reminder-" + std::to_string(nextIdentifier_++);
  // A seeded reminder gets a version like a committed one, so copies fetched later can be checked
  // for conflicts.
  newVersion(reminder);
  reminders_.push_back(std::move(reminder));
  return reminders_.back().identifier;
}

void MemoryStore::addEvent(Event event) { events_.push_back(std::move(event)); }

void MemoryStore::changeElsewhere(const std::string& identifier, const std::function<void(Reminder&)>& change) {
  for (Reminder& reminder : reminders_) {
    if (reminder.identifier != identifier) continue;
    change(reminder);
    // A new version is issued even if `change` altered nothing, so a copy fetched earlier now
    // fails to commit with a conflict.
    newVersion(reminder);
  }
}

void MemoryStore::removeElsewhere(const std::string& identifier) {
  std::erase_if(reminders_, [&](const Reminder& reminder) { return reminder.identifier == identifier; });
}

void MemoryStore::failSaveOf(std::string reminderIdentifier) { failingSaves_.insert(std::move(reminderIdentifier)); }

void MemoryStore::failSavesWhere(std::function<bool(const Reminder&)> predicate) {
  failingSavePredicate_ = std::move(predicate);
}

void MemoryStore::failRemovalOf(std::string reminderIdentifier) {
  failingRemovals_.insert(std::move(reminderIdentifier));
}

void MemoryStore::failRemovalCall(int callNumber) { failingRemovalCalls_.insert(callNumber); }
void MemoryStore::failListSaves() { failListSaves_ = true; }
void MemoryStore::failCommit(StatusCode code) { failCommit_ = code; }
void MemoryStore::failEvents() { failEvents_ = true; }

std::vector<Reminder> MemoryStore::committedReminders(const std::string& listIdentifier) const {
  std::vector<Reminder> inList;
  for (const Reminder& reminder : reminders_) {
    if (reminder.listIdentifier == listIdentifier) inList.push_back(reminder);
  }
  return inList;
}

std::optional<Reminder> MemoryStore::committedReminder(const std::string& identifier) const {
  const Reminder* found = findCommitted(identifier);
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::vector<ReminderList> MemoryStore::committedLists() const { return lists_; }

std::vector<MemoryStore::Call> MemoryStore::calls() const { return calls_; }

int MemoryStore::callCount(std::string_view operation) const {
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

// Sits out the full delays, as stopping_ stays false here; the destructor cuts them short.
void MemoryStore::waitForAnswers() { answerThreads_.joinAll(); }

void MemoryStore::record(std::string operation, std::string subject, bool succeeded) {
  calls_.push_back(Call{std::move(operation), std::move(subject), succeeded});
}

void MemoryStore::answerLater(std::chrono::milliseconds delay, std::function<void()> answer) {
  answerThreads_.spawn([this, delay, answer = std::move(answer)] {
    {
      std::unique_lock lock(answerMutex_);
      // wait_for() returns the predicate's value: true means the store is going away and the
      // answer is dropped, false means the delay has passed. The lock is released before answer()
      // runs, so a slow handler does not hold up other answers.
      if (answerWake_.wait_for(lock, delay, [this] { return stopping_; })) return;
    }
    answer();
  });
}

bool MemoryStore::hasList(const std::string& identifier) const {
  return std::any_of(lists_.begin(), lists_.end(), [&](const ReminderList& list) { return list.identifier == identifier; });
}

const Reminder* MemoryStore::findCommitted(const std::string& identifier) const {
  auto found = std::find_if(reminders_.begin(), reminders_.end(),
                            [&](const Reminder& reminder) { return reminder.identifier == identifier; });
  return found == reminders_.end() ? nullptr : &*found;
}

bool MemoryStore::stagedAsNew(const std::string& identifier) const {
  // Any staged save counts, also one of a committed reminder. removeReminder() asks this so that a
  // reminder saved but not yet committed can be removed again.
  return std::any_of(staged_.begin(), staged_.end(),
                     [&](const StagedChange& change) { return change.identifier == identifier && change.saved; });
}

void MemoryStore::requestAccess(EntityType type, AccessHandler handler) {
  record("requestAccess", type == EntityType::Reminder ? "reminders" : "events", true);
  // Sleeps on the caller's thread before the answer's own delay begins: with a duration of 50 ms
  // and a delay of 20 ms the handler runs 70 ms or more after the call.
  if (asyncCallDuration_.count() > 0) std::this_thread::sleep_for(asyncCallDuration_);
  if (accessAnswer_ == AccessAnswer::Never) {
    unansweredAccess_.push_back(std::move(handler));
    return;
  }
  bool granted = accessAnswer_ == AccessAnswer::Grant || accessAnswer_ == AccessAnswer::GrantWithError;
  std::optional<std::string> error;
  if (accessAnswer_ == AccessAnswer::GrantWithError || accessAnswer_ == AccessAnswer::DenyWithError) {
    error = "the access request failed";
  }
  answerLater(accessDelay_, [handler = std::move(handler), granted, error] { handler(granted, error); });
}

std::vector<ReminderList> MemoryStore::reminderLists() {
  record("reminderLists", "", true);
  // Remembers what the caller has now seen; saveNewReminderList() uses it to tell a list that was
  // already known from one that turned up since.
  listedListIds_.clear();
  for (const ReminderList& list : lists_) listedListIds_.insert(list.identifier);
  return lists_;
}

std::optional<ReminderList> MemoryStore::defaultListForNewReminders() {
  record("defaultListForNewReminders", "", true);
  if (!defaultList_) return std::nullopt;
  for (const ReminderList& list : lists_) {
    if (list.identifier == *defaultList_) return list;
  }
  // A default identifier that matches no list counts as having no default.
  return std::nullopt;
}

std::vector<Account> MemoryStore::accounts() {
  record("accounts", "", true);
  return accounts_;
}

Result<ReminderList> MemoryStore::saveNewReminderList(const std::string& title, const std::string& accountIdentifier) {
  bool knownAccount = std::any_of(accounts_.begin(), accounts_.end(),
                                  [&](const Account& account) { return account.identifier == accountIdentifier; });
  if (failListSaves_ || !knownAccount) {
    record("saveNewReminderList", title + " in " + accountIdentifier, false);
    return knownAccount ? Status::ioError("the list could not be saved") : Status::notFound("no such account");
  }
  record("saveNewReminderList", title + " in " + accountIdentifier, true);
  // A list of this title that appeared since reminderLists() was last called
  // was created by someone else meanwhile: hand that one out.
  for (const ReminderList& list : lists_) {
    // If "Work" was among the lists last returned, saving "Work" adds a second list of that title.
    // If it was not, the existing one is returned, which also covers a list this method itself
    // added since then. Before the first reminderLists() call no list counts as seen.
    if (list.title == title && !listedListIds_.contains(list.identifier)) return list;
  }
  return addList(title, accountIdentifier);
}

void MemoryStore::fetchReminders(const ReminderList& list, FetchHandler handler) {
  record("fetchReminders", list.identifier, true);
  if (asyncCallDuration_.count() > 0) std::this_thread::sleep_for(asyncCallDuration_);
  if (fetchAnswer_ == FetchAnswer::Never) {
    unansweredFetches_.push_back(std::move(handler));
    return;
  }
  // The error stands unless reminders are to be returned, so FetchAnswer::Nothing delivers a
  // failure and not an empty list.
  Result<std::vector<ReminderRef>> answer = Status::ioError("the list " + list.identifier + " could not be read");
  if (fetchAnswer_ == FetchAnswer::Reminders) {
    std::vector<ReminderRef> reminders;
    for (const Reminder& reminder : reminders_) {
      // Copies are taken now, not when the delay ends, so a commit in between does not show in the
      // answer. Each copy keeps the storeState of the version it was read at, which conflicts()
      // later compares.
      if (reminder.listIdentifier == list.identifier) reminders.push_back(std::make_shared<Reminder>(reminder));
    }
    answer = std::move(reminders);
  }
  answerLater(fetchDelay_, [handler = std::move(handler), answer = std::move(answer)] { handler(answer); });
}

ReminderRef MemoryStore::newReminder() {
  auto reminder = std::make_shared<Reminder>();
  // There is no storeState yet, which marks the reminder as new to conflicts(). The caller has to
  // give it a list the store knows before saveReminder() accepts it.
  reminder->identifier = "new-" + std::to_string(nextIdentifier_++);
  record("newReminder", reminder->identifier, true);
  return reminder;
}

Status MemoryStore::saveReminder(const ReminderRef& reminder) {
  bool fails = failingSaves_.contains(reminder->identifier) ||
               (failingSavePredicate_ && failingSavePredicate_(*reminder)) || !hasList(reminder->listIdentifier);
  record("saveReminder", reminder->identifier, !fails);
  if (fails) return Status::ioError("the reminder could not be saved");
  if (reminder->storeState && !versions_.stateOf(*reminder)) return Status::invalid("the reminder is not this store's");
  staged_.push_back(StagedChange{reminder->identifier, *reminder, reminder->storeState, reminder});
  return Status::ok();
}

Status MemoryStore::removeReminder(const ReminderRef& reminder) {
  // Counted before any check, so refused removals also use up a number for failRemovalCall().
  int callNumber = ++removalCalls_;
  if (reminder->storeState && !versions_.stateOf(*reminder)) return Status::invalid("the reminder is not this store's");
  bool known = findCommitted(reminder->identifier) != nullptr || stagedAsNew(reminder->identifier);
  bool fails = !known || failingRemovals_.contains(reminder->identifier) || failingRemovalCalls_.contains(callNumber);
  record("removeReminder", reminder->identifier, !fails);
  if (fails) return known ? Status::ioError("the reminder could not be removed") : Status::notFound("no such reminder");
  staged_.push_back(StagedChange{reminder->identifier, std::nullopt, reminder->storeState, reminder});
  return Status::ok();
}

bool MemoryStore::conflicts(const std::vector<StagedChange>& changes) const {
  for (const StagedChange& change : changes) {
    const Reminder* committed = findCommitted(change.identifier);
    // With a version read, the reminder must still exist at exactly that version: read at A and
    // then changed elsewhere to B is a conflict, and so is a removal elsewhere. Without one, only
    // a save under an identifier that is already committed conflicts.
    if (change.readState ? (!committed || committed->storeState != change.readState) : committed && change.saved) {
      return true;
    }
  }
  return false;
}

Status MemoryStore::commit() {
  // The last change staged for a reminder is the one written.
  std::vector<StagedChange> changes;
  std::unordered_map<std::string, size_t> latest;
  for (StagedChange& change : staged_) {
    // A later change takes over the place of the first one: save r1, save r2, remove r1 becomes
    // remove r1, save r2. The index is taken before push_back(), so it is the slot about to be
    // filled.
    auto [found, first] = latest.try_emplace(change.identifier, changes.size());
    if (first) {
      changes.push_back(std::move(change));
    } else {
      changes[found->second] = std::move(change);
    }
  }
  // Emptied before the checks below, so a commit that fails drops its batch and the caller must
  // stage the changes again.
  staged_.clear();
  record("commit", std::to_string(changes.size()) + " changes", !failCommit_);
  if (failCommit_ == StatusCode::Conflict) return Status::conflict("a reminder was changed by another program");
  if (failCommit_) return Status::ioError("the changes could not be written");
  if (conflicts(changes)) return Status::conflict("a reminder was changed by another program");
  // Apply the batch in the order first staged; removed reminders leave gaps that are
  // closed at the end, so a large batch costs linear time.
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < reminders_.size(); ++i) position[reminders_[i].identifier] = i;
  // Runs parallel to reminders_, so each reminder appended below also needs an entry here.
  std::vector<bool> removed(reminders_.size(), false);
  for (StagedChange& change : changes) {
    auto existing = position.find(change.identifier);
    if (!change.saved) {
      // Nothing is found for a reminder that was staged as new and removed before any commit; it
      // is neither written nor counted.
      if (existing != position.end()) {
        removed[existing->second] = true;
        position.erase(existing);
        ++writtenReminders_;
      }
    } else if (existing != position.end()) {
      Reminder& committed = reminders_[existing->second];
      // Keeping the old version here means that copies others have read do not run into a conflict
      // over a save without effect.
      if (sameContent(committed, *change.saved)) continue;
      committed = std::move(*change.saved);
      // Must follow the assignment, which brings along the version the caller had read.
      newVersion(committed);
      change.reminder->storeState = committed.storeState;
      ++writtenReminders_;
    } else {
      position[change.identifier] = reminders_.size();
      newVersion(*change.saved);
      // The caller's object takes on the new version and can be saved again without a fetch.
      // Otherwise its next save would still look like a new reminder under a taken identifier and
      // conflict.
      change.reminder->storeState = change.saved->storeState;
      reminders_.push_back(std::move(*change.saved));
      removed.push_back(false);
      ++writtenReminders_;
    }
  }
  std::vector<Reminder> kept;
  kept.reserve(reminders_.size());
  for (size_t i = 0; i < reminders_.size(); ++i) {
    // With a, b, c committed, b removed and d added, the flags are false, true, false, false and
    // a, c, d remain in that order.
    if (!removed[i]) kept.push_back(std::move(reminders_[i]));
  }
  reminders_ = std::move(kept);
  return Status::ok();
}

Result<std::vector<Event>> MemoryStore::events(Instant start, Instant end) {
  record("events", "", !failEvents_);
  if (failEvents_) return Status::ioError("the events could not be read");
  std::vector<Event> overlapping;
  for (const Event& event : events_) {
    if (!event.start) continue;
    // A missing end counts as no duration. The window includes its start but not its end: for 9:00
    // to 10:00, an event from 8:00 to 9:00 is out, a moment at 9:00 is in and a moment at 10:00 is
    // out. An end before the start is treated like no duration.
    Instant eventEnd = event.end.value_or(*event.start);
    // An event of no duration overlaps when it lies inside the window.
    bool overlaps = eventEnd > *event.start ? (*event.start < end && eventEnd > start)
                                            : (*event.start >= start && *event.start < end);
    if (overlaps) overlapping.push_back(event);
  }
  return overlapping;
}

}  // namespace kivo
