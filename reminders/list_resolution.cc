/*
 * Finds the tool's reminders list by its title or creates it. The account is worked out only once
 * the search has failed, by a function that sees plain values and not the store.
 */
#include "reminders/list_resolution.h"

namespace kivo {
namespace {

std::optional<std::string> firstOfType(const std::vector<Account>& accounts, AccountType type) {
  for (const Account& account : accounts) {
    if (account.type == type) return account.identifier;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> accountForNewList(const std::optional<ReminderList>& defaultList,
                                             const std::vector<Account>& accounts) {
  // A default list without an account falls through to the search by type, as if there were no
  // default list.
  if (defaultList && defaultList->accountIdentifier) return defaultList->accountIdentifier;
  if (auto calDav = firstOfType(accounts, AccountType::CalDAV)) return calDav;
  return firstOfType(accounts, AccountType::Local);
}

std::optional<ReminderList> kivodekList(EventStore& store) {
  for (const ReminderList& list : store.reminderLists()) {
    if (list.title == LIST_NAME) return list;
  }
  std::optional<ReminderList> defaultList = store.defaultListForNewReminders();
  std::optional<std::string> account = accountForNewList(defaultList, store.accounts());
  // Tested before the save, so nothing is created when no account fits.
  if (!account) return std::nullopt;
  Result<ReminderList> created = store.saveNewReminderList(std::string(LIST_NAME), *account);
  if (!created.isOk()) return std::nullopt;
  return created.value();
}

}  // namespace kivo
