// Item keys to the reminders that stand for them.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "eventstore/event_store.h"

namespace kivo {

// Item key to the reminder that stands for it. Entries share the fetched
// reminder objects, so one reminder may stand under several keys and a
// change through one key shows through all of them.
using ManagedReminders = std::map<std::string, ReminderRef>;

// Reminder identifier to reminder; a later reminder with the same
// identifier replaces an earlier one. The host knows identifiers only as
// the replies wrote them, with bytes that are not UTF-8 repaired, so
// entries are found by the repaired text; text that two different
// identifiers repair to names neither.
std::unordered_map<std::string, ReminderRef> indexByIdentifier(const std::vector<ReminderRef>& existing);

// The reminders the host knows: each `known` entry whose identifier is in
// `byIdent`. Entries naming a reminder that is not there are left out.
ManagedReminders knownReminders(const std::map<std::string, std::string>& known,
                                const std::unordered_map<std::string, ReminderRef>& byIdent);

// Takes the legacy key marker out of the notes of every reminder in
// `existing` that has one, in order, staging the rewritten notes with
// `store` (a failed save is passed over), and adopts the reminder under its
// key (repaired as item keys are) unless `mine` already has that key.
void adoptLegacyMarkers(const std::vector<ReminderRef>& existing, ManagedReminders& mine, EventStore& store);

// `mine`: the reminders the host knows, then those adopted by marker.
ManagedReminders indexManagedReminders(const std::vector<ReminderRef>& existing,
                                       const std::map<std::string, std::string>& known, EventStore& store);

}  // namespace kivo
