// Reconciliation: bringing the list's reminders in step with the request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "eventstore/event_store.h"
#include "eventstore/local_time.h"
#include "reminders/index.h"
#include "reminders/request.h"

namespace kivo {

// An item whose reminder the user has completed.
struct DoneEntry {
  std::string key;
  // The reminder's own due date in milliseconds since 1970; nothing when it
  // has none (the host then sees 0).
  std::optional<double> whenMilliseconds;

  bool operator==(const DoneEntry&) const = default;
};

// What a reconciliation did, for the replies.
struct Reconciliation {
  std::int64_t added = 0;    // reminders created and saved
  std::int64_t updated = 0;  // reminders changed and saved
  std::int64_t removed = 0;  // reminders removed, retired or swept
  std::vector<DoneEntry> doneKeys;
  std::vector<std::string> retiredKeys;  // retired keys whose reminder was removed
  std::map<std::string, std::string> outMap;  // item key to reminder identifier
  // One line per request entry that was not carried out as asked, for
  // standard error.
  std::vector<std::string> notices;
};

// Makes the managed reminders mirror the request, staging every change with
// `store` (nothing is committed here):
//  1. removes the reminders of retired keys;
//  2. for each item in order: reports a completed reminder as done and leaves
//     it alone, brings an open one up to date (saving only when something
//     changed), or creates a missing one in `list`;
//  3. removes every managed reminder whose key was neither retired nor an item.
// What loses no data wins over the request: a reminder that an item goes on
// using (one reminder may stand under several keys) is neither retired nor
// swept under another key; an item whose due date no stored date can hold
// creates and changes nothing, and its key's reminder is kept as it is (not
// retired, not swept, still mapped). Both are named in `notices`. A title
// longer than 1 MiB is cut to its first 1 MiB (whole UTF-8 sequences) and
// named, so that no reminder file grows past what the stores read back.
// An open reminder whose due date is in a time zone that cannot be read
// (dueZoneCannotBeRead) is neither retitled nor redated.
// A save or removal that fails is passed over; it shows only as a missing
// count or map entry. `mine` is consumed.
Reconciliation reconcile(EventStore& store, const LocalTime& localTime, const ReminderList& list,
                         const std::set<std::string>& retire, const std::vector<Item>& items, ManagedReminders& mine);

// One notice per reminder of the list whose due date is in a time zone that
// cannot be read, managed or not, for standard error.
std::vector<std::string> unreadableZoneNotices(const std::vector<ReminderRef>& reminders, const LocalTime& localTime);

}  // namespace kivo
