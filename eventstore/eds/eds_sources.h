// The enabled calendars and task lists of the source registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "eventstore/eds/eds_headers.h"
#include "eventstore/eds/gobject_ptr.h"
#include "eventstore/reminder_store.h"

namespace kivo {

// An enabled source that serves calendar events.
struct EdsCalendar {
  GObjectPtr<ESource> source;
  std::string uid;
  std::string title;  // the display name
  std::optional<std::vector<double>> color;
};

// The enabled calendars, in the registry's order of display names.
std::vector<EdsCalendar> enabledCalendars(ESourceRegistry* registry);

// The enabled task lists as reminder lists: the source's UID, display name
// and parent.
std::vector<ReminderList> enabledTaskLists(ESourceRegistry* registry);

// The accounts that hold task lists: the lists' parents, each once.
std::vector<Account> taskListAccounts(ESourceRegistry* registry);

// The registry's default task list, when it is an enabled one.
std::optional<ReminderList> defaultTaskList(ESourceRegistry* registry);

}  // namespace kivo
