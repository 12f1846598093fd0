/*
 * Works out which fetched reminder stands for which item key. Reminders are first indexed by
 * repaired identifier, then the host's known entries are looked up in that index, and last the
 * legacy markers in the notes fill keys that are still free. The order matters: markers are
 * adopted with try_emplace, so a known entry keeps its key against a marker.
 */
#include "reminders/index.h"

#include <set>

#include "common/utf8.h"
#include "reminders/legacy_marker.h"

namespace kivo {

std::unordered_map<std::string, ReminderRef> indexByIdentifier(const std::vector<ReminderRef>& existing) {
  std::unordered_map<std::string, ReminderRef> byIdent;
  byIdent.reserve(existing.size());
  std::set<std::string> ambiguous;
  for (const ReminderRef& reminder : existing) {
    auto [entry, inserted] = byIdent.try_emplace(repairUtf8(reminder->identifier), reminder);
    if (inserted) continue;
    // The raw identifiers tell the same reminder fetched again from two that only look alike once
    // repaired, as "t\xfe" and "t\xff" do.
    if (entry->second->identifier == reminder->identifier) {
      entry->second = reminder;
    } else {
      ambiguous.insert(entry->first);
    }
  }
  // Erased only after the loop: taken out at once, the text would be free again, and a third
  // reminder repairing to it would be inserted as if it were the only one.
  for (const std::string& text : ambiguous) byIdent.erase(text);
  return byIdent;
}

ManagedReminders knownReminders(const std::map<std::string, std::string>& known,
                                const std::unordered_map<std::string, ReminderRef>& byIdent) {
  ManagedReminders mine;
  for (const auto& [key, identifier] : known) {
    auto found = byIdent.find(identifier);
    // `known` is in key order: each key goes at the end.
    if (found != byIdent.end()) mine.emplace_hint(mine.end(), key, found->second);
  }
  return mine;
}

void adoptLegacyMarkers(const std::vector<ReminderRef>& existing, ManagedReminders& mine, EventStore& store) {
  for (const ReminderRef& reminder : existing) {
    if (!reminder->notes) continue;
    std::optional<LegacyMarker> marker = scanLegacyMarker(*reminder->notes);
    if (!marker) continue;
    // Done even when the key turns out to be taken below, so a marker goes from the notes whether
    // or not its reminder is adopted.
    reminder->notes = std::move(marker->notes);
    (void)store.saveReminder(reminder);  // a failed save leaves the marker for a later run
    // Item keys arrive repaired; a marker key is compared the same way.
    mine.try_emplace(repairUtf8(marker->key), reminder);
  }
}

ManagedReminders indexManagedReminders(const std::vector<ReminderRef>& existing,
                                       const std::map<std::string, std::string>& known, EventStore& store) {
  ManagedReminders mine = knownReminders(known, indexByIdentifier(existing));
  adoptLegacyMarkers(existing, mine, store);
  return mine;
}

}  // namespace kivo
