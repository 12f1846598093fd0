#include "reminders/reconcile.h"

#include <algorithm>

#include "common/json_line.h"
#include "reminders/item_decision.h"

namespace kivo {
namespace {

// A key as a JSON string, for notices: quoted, escaped, valid UTF-8.
std::string jsonQuoted(const std::string& key) {
  std::optional<std::string> line = jsonLine(Json(key));
  return line ? line->substr(0, line->size() - 1) : "(a key)";
}

// Removes reminders, each at most once: one reminder may stand under several
// keys, and asking the store twice would count it twice and stage a removal
// of something already removed. A reminder that an item of this request
// goes on using is never removed.
class Remover {
 public:
  Remover(EventStore& store, Reconciliation& out, std::set<const Reminder*> inUse)
      : store_(store), out_(out), inUse_(std::move(inUse)) {}

  bool inUse(const ReminderRef& reminder) const { return inUse_.contains(reminder.get()); }

  // Whether the reminder is gone, removed now or earlier in this run.
  bool remove(const ReminderRef& reminder) {
    if (inUse(reminder)) return false;
    if (gone_.contains(reminder.get())) return true;
    if (!store_.removeReminder(reminder).isOk()) return false;
    gone_.insert(reminder.get());
    ++out_.removed;
    return true;
  }

 private:
  EventStore& store_;
  Reconciliation& out_;
  std::set<const Reminder*> inUse_;
  std::set<const Reminder*> gone_;
};

// Each item's due date, or nothing when no stored date can hold it; the
// keys of those items are held: their reminders stay exactly as they are.
struct DueDates {
  std::vector<std::optional<DateComponents>> byItem;
  std::set<std::string> heldKeys;
};

DueDates dueDates(const LocalTime& localTime, const std::vector<Item>& items) {
  DueDates dues;
  dues.byItem.reserve(items.size());
  for (const Item& item : items) {
    dues.byItem.push_back(storableDue(item.when, localTime));
    if (!dues.byItem.back()) dues.heldKeys.insert(item.key);
  }
  return dues;
}

// The reminders that items go on using: those of item keys that are not
// retired, and of held keys, which are not retired either.
std::set<const Reminder*> remindersInUse(const std::vector<Item>& items, const std::set<std::string>& retire,
                                         const std::set<std::string>& heldKeys, const ManagedReminders& mine) {
  std::set<const Reminder*> inUse;
  for (const Item& item : items) {
    if (retire.contains(item.key) && !heldKeys.contains(item.key)) continue;
    auto managed = mine.find(item.key);
    if (managed != mine.end()) inUse.insert(managed->second.get());
  }
  return inUse;
}

void retireKeys(Remover& remover, const std::set<std::string>& retire, const std::set<std::string>& heldKeys,
                ManagedReminders& mine, Reconciliation& out) {
  for (const std::string& key : retire) {
    auto managed = mine.find(key);
    if (managed == mine.end()) continue;
    if (heldKeys.contains(key)) {
      out.notices.push_back("retire " + jsonQuoted(key) +
                            ": not done, its item's due date cannot be stored; the reminder is left as it is");
      continue;
    }
    if (remover.inUse(managed->second)) {
      out.notices.push_back("retire " + jsonQuoted(key) + ": reminder " + jsonQuoted(managed->second->identifier) +
                            " is kept, another item of the request stands for it");
    } else if (remover.remove(managed->second)) {
      out.retiredKeys.push_back(key);
    }
    mine.erase(managed);
  }
}

// New alarms fire at the item's exact instant, seconds and milliseconds kept.
Alarm alarmAt(Instant when) { return Alarm{when, {}}; }

void updateOpenReminder(EventStore& store, Reminder& reminder, const ReminderRef& ref, const Item& item,
                        const DateComponents& due, Reconciliation& out) {
  ReminderUpdate update = updateFor(reminder.title, reminder.dueDate, item.title, due);
  if (!update.needed()) return;  // unchanged: not saved, alarms left as they are
  if (update.retitle) reminder.title = item.title;
  if (update.redate) {
    reminder.dueDate = due;
    reminder.alarms.clear();
    reminder.alarms.push_back(alarmAt(item.when));
  }
  if (store.saveReminder(ref).isOk()) ++out.updated;
}

void createReminder(EventStore& store, const ReminderList& list, const Item& item, const DateComponents& due,
                    Reconciliation& out) {
  ReminderRef reminder = store.newReminder();
  reminder->listIdentifier = list.identifier;
  reminder->title = item.title;
  reminder->dueDate = due;
  reminder->alarms.push_back(alarmAt(item.when));
  if (!store.saveReminder(reminder).isOk()) return;
  ++out.added;
  out.outMap[item.key] = reminder->identifier;
}

// `due` is nothing when the item's date cannot be stored: then nothing is
// created or changed, and an existing reminder keeps standing for the key.
void reconcileItem(EventStore& store, const LocalTime& localTime, const ReminderList& list, const Item& item,
                   const std::optional<DateComponents>& due, ManagedReminders& mine, Reconciliation& out) {
  auto managed = mine.find(item.key);
  if (!due) {
    out.notices.push_back("item " + jsonQuoted(item.key) + ": its due date lies outside the years 1 to 9999; " +
                          (managed == mine.end() ? "no reminder is created" : "its reminder is left as it is"));
  }
  if (managed == mine.end()) {
    if (due) createReminder(store, list, item, *due, out);
    return;
  }

  ReminderRef reminder = managed->second;
  if (reminder->completed) {
    out.doneKeys.push_back(DoneEntry{item.key, dueMilliseconds(reminder->dueDate, localTime)});
  } else if (due && !dueZoneCannotBeRead(reminder->dueDate, localTime)) {
    updateOpenReminder(store, *reminder, reminder, item, *due, out);
  }
  out.outMap[item.key] = reminder->identifier;
  mine.erase(managed);
}

// The longest title a reminder is given, in bytes: a file holds it twice
// (the title and its alarm's text), escaped, and the stores read item files
// of at most 32 MiB, so a longer title from the host would make a file the
// tool itself refuses to read.
constexpr size_t kMostTitleBytes = 1 << 20;

// The items with every title cut to kMostTitleBytes (before a whole UTF-8
// sequence), each cut one named; nothing when no title is that long.
std::optional<std::vector<Item>> withBoundedTitles(const std::vector<Item>& items, std::vector<std::string>& notices) {
  auto tooLong = [](const Item& item) { return item.title.size() > kMostTitleBytes; };
  if (std::none_of(items.begin(), items.end(), tooLong)) return std::nullopt;
  std::vector<Item> bounded = items;
  for (Item& item : bounded) {
    if (!tooLong(item)) continue;
    size_t cut = kMostTitleBytes;
    while (cut > 0 && (static_cast<unsigned char>(item.title[cut]) & 0xC0) == 0x80) --cut;
    item.title.resize(cut);
    notices.push_back("item " + jsonQuoted(item.key) + ": its title is longer than 1 MiB; only the first " +
                      std::to_string(cut) + " bytes are kept");
  }
  return bounded;
}

}  // namespace

std::vector<std::string> unreadableZoneNotices(const std::vector<ReminderRef>& reminders, const LocalTime& localTime) {
  std::vector<std::string> notices;
  for (const ReminderRef& reminder : reminders) {
    if (!dueZoneCannotBeRead(reminder->dueDate, localTime)) continue;
    notices.push_back("reminder " + jsonQuoted(reminder->identifier) + ": its due date is in the time zone " +
                      jsonQuoted(*reminder->dueDate->timeZone) +
                      ", which is unknown or whose definition cannot be read; the reminder is left as it is");
  }
  return notices;
}

Reconciliation reconcile(EventStore& store, const LocalTime& localTime, const ReminderList& list,
                         const std::set<std::string>& retire, const std::vector<Item>& requested,
                         ManagedReminders& mine) {
  Reconciliation out;
  std::optional<std::vector<Item>> bounded = withBoundedTitles(requested, out.notices);
  const std::vector<Item>& items = bounded ? *bounded : requested;
  DueDates dues = dueDates(localTime, items);
  Remover remover(store, out, remindersInUse(items, retire, dues.heldKeys, mine));
  retireKeys(remover, retire, dues.heldKeys, mine, out);
  for (size_t i = 0; i < items.size(); ++i) {
    reconcileItem(store, localTime, list, items[i], dues.byItem[i], mine, out);
  }
  for (const auto& [key, reminder] : mine) remover.remove(reminder);
  mine.clear();
  return out;
}

}  // namespace kivo
