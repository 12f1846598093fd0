// A reminder's fields read from one iCalendar file's VTODO.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventstore/reminder.h"
#include "common/status.h"
#include "eventstore/ical/content_lines.h"

namespace kivo {

// The fields of a reminder as read from one iCalendar file: the file's
// first VTODO (its master when the file holds overrides).
struct TodoFields {
  std::optional<std::string> uid;
  // SUMMARY and DESCRIPTION exactly as the file holds them (unfolded and
  // unescaped, nothing trimmed), CR LF and lone CR read as LF, NUL dropped.
  std::optional<std::string> title;
  std::optional<std::string> notes;
  // STATUS:COMPLETED, a COMPLETED date or PERCENT-COMPLETE:100.
  bool completed = false;
  // DUE: floating date-times give year..minute, and the second only when it
  // is not 0; UTC and zoned ones give the second and the zone ("UTC" or the
  // TZID); dates give year, month and day. A TZID that the system does not
  // know is resolved through the file's VTIMEZONE and given in UTC.
  std::optional<DateComponents> due;
  // One per VALARM, its text in storeData; absoluteDate for DATE-TIME
  // triggers.
  std::vector<Alarm> alarms;
};

// Whether the component is a VTODO at the top or in a top-level VCALENDAR.
bool isTopLevelTodo(const ContentLines& content, size_t component);

// The reminder's VTODO in the file: the first top-level one without
// RECURRENCE-ID, else the first; the one readTodo() reads and the editor
// writes.
std::optional<size_t> reminderComponent(const ContentLines& content);

// The reminder's fields as the file will hold them (texts normalised).
TodoFields fieldsAsWritten(const Reminder& reminder, std::optional<std::string> uid, bool completed);

// Call prepareLibical() (eventstore/ical/libical.h) before these.

// Nothing when the text holds no VTODO at the top or in a top-level
// VCALENDAR. The fields come from the text; libical is asked only for a DUE
// in a zone the file defines and for triggers in local time.
std::optional<TodoFields> readTodo(const std::string& text);

// Whether saving `reminder` would change anything that was read (texts
// compared as the file can hold them).
bool sameFields(const TodoFields& asRead, const Reminder& reminder);

// A reminder holding the fields as read: its identifier is the UID (empty
// when the file has none); list and store state are the caller's to set.
Reminder reminderWithFields(const TodoFields& fields);

}  // namespace kivo
