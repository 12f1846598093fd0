// A reminder, its alarms and its due date, as the store hands it out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventstore/date_components.h"
#include "eventstore/instant.h"

namespace kivo {

// An alarm of a reminder. Alarms the tool creates fire at an absolute
// instant; alarms read from the store may be of any kind (relative to the
// due date, say), and the store keeps what it needs to write them back
// unchanged in `storeData`.
struct Alarm {
  std::optional<Instant> absoluteDate;
  std::string storeData;  // opaque to callers; empty for alarms they create
};

// A reminder as the tool sees it. Objects are shared: the store hands out
// references, callers change the fields and then save through the store,
// and every holder of the reference sees the change.
struct Reminder {
  // Set by the store when it creates or reads the reminder; stable across
  // runs and unchanged by saving or committing. Callers never change it.
  std::string identifier;
  // The list (ReminderList::identifier) the reminder belongs to.
  std::string listIdentifier;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  // Read from the store; callers do not change it.
  bool completed = false;
  std::optional<DateComponents> dueDate;
  std::vector<Alarm> alarms;
  // What the store needs to write back everything it read but the fields
  // above (other properties, other components). Opaque to callers.
  std::shared_ptr<const void> storeState;
};

using ReminderRef = std::shared_ptr<Reminder>;

}  // namespace kivo
