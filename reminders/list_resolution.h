// The reminders list the tool keeps, found by its title, and the account for a new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventstore/event_store.h"

namespace kivo {

// The title of the reminders list the tool keeps; the list is found by this
// title alone.
inline constexpr std::string_view LIST_NAME = "KivoDek";

// The account a new list goes to: the default list's account (whatever its
// type), else the first CalDAV account, else the first local one, else none.
std::optional<std::string> accountForNewList(const std::optional<ReminderList>& defaultList,
                                             const std::vector<Account>& accounts);

// The first reminders list titled exactly LIST_NAME; when there is none, a
// new one saved at once in the account chosen above. Nothing when no
// account fits or the new list cannot be saved.
std::optional<ReminderList> kivodekList(EventStore& store);

}  // namespace kivo
