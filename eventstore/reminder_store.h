// The store of reminders: accounts, lists, fetch, staged changes and commit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "eventstore/reminder.h"
#include "common/status.h"

namespace kivo {

enum class AccountType { Local, CalDAV, Other };

// An account: a group of lists and calendars, local or synced with a server.
struct Account {
  std::string identifier;
  AccountType type = AccountType::Local;
};

// A list of reminders.
struct ReminderList {
  std::string identifier;  // stable, chosen by the store
  std::string title;
  std::optional<std::string> accountIdentifier;  // absent when not known
};

// The user's reminders: lists, accounts, and reminders that are read, then
// changed and committed. Calls are made from one thread (the main thread);
// the fetch answers on another thread.
//
// Changes to reminders are staged: saveReminder() and removeReminder() only
// record them, and commit() makes all of them durable together. Staged
// changes that no commit follows are lost when the store is destroyed.
// A new list is the exception: saveNewReminderList() writes it at once.
class ReminderStore {
 public:
  virtual ~ReminderStore() = default;

  // Every reminders list, in the store's order (stable from run to run).
  virtual std::vector<ReminderList> reminderLists() = 0;

  // The list that receives new reminders by default, if the user set one.
  virtual std::optional<ReminderList> defaultListForNewReminders() = 0;

  // Every account, in the store's order.
  virtual std::vector<Account> accounts() = 0;

  // Creates a reminders list with this title in the account and makes it
  // durable at once, whatever happens to the staged changes. Creation is
  // serialised between processes: if the store holds a reminders list with
  // the same title that reminderLists() did not return when last called
  // (another run created it meanwhile), that list is returned instead of a
  // second one being created.
  virtual Result<ReminderList> saveNewReminderList(const std::string& title, const std::string& accountIdentifier) = 0;

  // Fetch handler: every reminder of the list, completed or not, in the
  // store's order; or, when the list could not be read whole, why not (a
  // part of a list is no answer: the missing reminders would be made again).
  using FetchHandler = std::function<void(Result<std::vector<ReminderRef>> reminders)>;

  // Reads every reminder of the list and returns at once. The handler is
  // called at most once, later, on a thread other than the caller's.
  virtual void fetchReminders(const ReminderList& list, FetchHandler handler) = 0;

  // A new reminder, not yet saved, with its identifier already assigned.
  // The caller sets its list, title, due date and alarms, then saves it.
  virtual ReminderRef newReminder() = 0;

  // Stages the reminder's current fields (a new reminder, or one fetched
  // from this store) for the next commit. Fails for a reminder the store
  // cannot write, such as one whose list does not exist.
  virtual Status saveReminder(const ReminderRef& reminder) = 0;

  // Stages the removal of a reminder fetched from this store.
  virtual Status removeReminder(const ReminderRef& reminder) = 0;

  // Makes every staged save and removal durable, all of them or none. Fails,
  // writing nothing, when another program changed or removed one of the
  // affected reminders since this store read it, or when the writes fail.
  // The staged changes are cleared either way.
  virtual Status commit() = 0;
};

}  // namespace kivo
