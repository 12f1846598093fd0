#include "reminders/reconcile.h"

#include "reminders/item_decision.h"

namespace kivo {
namespace {

// Removes reminders, each at most once: one reminder may stand under several
// keys, and asking the store twice would count it twice and stage a removal
// of something already removed.
class Remover {
 public:
  Remover(EventStore& store, Reconciliation& out) : store_(store), out_(out) {}

  // Whether the reminder is gone, removed now or earlier in this run.
  bool remove(const ReminderRef& reminder) {
    if (gone_.contains(reminder.get())) return true;
    if (!store_.removeReminder(reminder).isOk()) return false;
    gone_.insert(reminder.get());
    ++out_.removed;
    return true;
  }

 private:
  EventStore& store_;
  Reconciliation& out_;
  std::set<const Reminder*> gone_;
};

void retireKeys(Remover& remover, const std::set<std::string>& retire, ManagedReminders& mine, Reconciliation& out) {
  for (const std::string& key : retire) {
    auto managed = mine.find(key);
    if (managed == mine.end()) continue;
    if (remover.remove(managed->second)) out.retiredKeys.push_back(key);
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

void reconcileItem(EventStore& store, const UserCalendar& calendar, const ReminderList& list, const Item& item,
                   ManagedReminders& mine, Reconciliation& out) {
  DateComponents due = calendar.minuteComponents(item.when);
  auto managed = mine.find(item.key);
  if (managed == mine.end()) return createReminder(store, list, item, due, out);

  ReminderRef reminder = managed->second;
  if (reminder->completed) {
    out.doneKeys.push_back(DoneEntry{item.key, dueMilliseconds(reminder->dueDate, calendar)});
  } else {
    updateOpenReminder(store, *reminder, reminder, item, due, out);
  }
  out.outMap[item.key] = reminder->identifier;
  mine.erase(managed);
}

}  // namespace

Reconciliation reconcile(EventStore& store, const UserCalendar& calendar, const ReminderList& list,
                         const std::set<std::string>& retire, const std::vector<Item>& items, ManagedReminders& mine) {
  Reconciliation out;
  Remover remover(store, out);
  retireKeys(remover, retire, mine, out);
  for (const Item& item : items) reconcileItem(store, calendar, list, item, mine, out);
  for (const auto& [key, reminder] : mine) remover.remove(reminder);
  mine.clear();
  return out;
}

}  // namespace kivo
