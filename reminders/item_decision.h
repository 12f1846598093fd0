// What one item asks of its reminder: title, notes and due date compared as the store holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "eventstore/date_components.h"
#include "eventstore/local_time.h"

namespace kivo {

// Whether two titles are the same text as a reminder holds them (NUL
// dropped, CR LF and a lone CR a line break) under Unicode canonical
// equivalence ("é" precomposed or as "e" plus a combining accent).
bool sameTitle(std::string_view a, std::string_view b);

// What an open reminder needs to stand for its item.
struct ReminderUpdate {
  bool retitle = false;  // absent or different title
  bool redate = false;   // absent or different due date: new components and alarm
  bool needed() const { return retitle || redate; }
};

// Compares the reminder's title and due date components with the item's.
// Components are compared as whole records: extra fields such as a second
// or a time zone make them differ even when the time shown is the same.
ReminderUpdate updateFor(const std::optional<std::string>& title, const std::optional<DateComponents>& due,
                         const std::string& itemTitle, const DateComponents& itemDue);

// The year, month, day, hour and minute of `when` in `localTime`, as a
// reminder's due date; nothing when no stored date can hold it: its year
// lies outside 1 to 9999 in the user's time zone or in UTC (the alarm's
// instant), or it is no finite instant.
std::optional<DateComponents> storableDue(Instant when, const LocalTime& localTime);

// The instant of a completed reminder's due date in milliseconds since
// 1970, read in `localTime`; nothing without a due date or when its
// components name no date.
std::optional<double> dueMilliseconds(const std::optional<DateComponents>& due, const LocalTime& localTime);

// Whether `due` names a time zone in which it cannot be placed: one the
// system does not know and its file did not define in a form that can be
// read (an unbounded definition is refused when the file is read). Such a
// reminder is left as it is, since nothing says which instant it means.
bool dueZoneCannotBeRead(const std::optional<DateComponents>& due, const LocalTime& localTime);

}  // namespace kivo
