// Reminders written into iCalendar text by editing only the lines the tool owns.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "eventstore/reminder.h"
#include "common/status.h"
#include "eventstore/ical/content_lines.h"
#include "eventstore/ical/vtodo.h"

namespace kivo {

// Writes reminders into iCalendar text by editing only the lines the tool
// owns: SUMMARY, DESCRIPTION, DUE, the reminder's VALARMs, DTSTAMP,
// LAST-MODIFIED and SEQUENCE (and UID when missing). Every other byte of the
// file stays as it was; new lines take the file's line ending and are folded.

// The content of a new item file for the reminder (UID, DTSTAMP, CREATED,
// LAST-MODIFIED and the reminder's fields), lines ending in CR LF.
Result<std::string> renderNewTodo(const Reminder& reminder, const std::string& uid, std::time_t now);

// The file `originalText` with the reminder's fields that differ from
// `asRead` written over the old ones. Stamps DTSTAMP and LAST-MODIFIED,
// bumps SEQUENCE when present, and gives the VTODO `uid` when it has none.
// Fails, writing nothing, when the result would not read back as saved.
Result<std::string> renderUpdatedTodo(std::string_view originalText, const TodoFields& asRead,
                                      const Reminder& reminder, const std::string& uid, std::time_t now);

// The file without the reminder's VTODO and the other VTODOs of its UID
// (overrides); nothing when only the calendar and its time zones would
// remain, so the file is to be removed.
std::optional<std::string> textWithoutTodo(std::string_view originalText);

// The text without the lines an update may change: the reminder's SUMMARY,
// DESCRIPTION, DUE, DTSTAMP, LAST-MODIFIED, SEQUENCE and VALARM blocks, and
// the VTIMEZONEs of `addedZone` (when not empty). An update keeps it equal.
std::string withoutOwnedLines(std::string_view text, const std::string& addedZone = "");

}  // namespace kivo
