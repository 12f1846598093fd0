/*
 * Runs reconcile and unreadableZoneNotices against an in-memory store and checks the counts, key
 * lists, identifier map and notices they return, the calls the store logged and the reminders it
 * holds after a commit. Scene supplies the world: a test seeds reminders, then run fetches them
 * back, matches them to the host's known key-to-identifier map and passes the result to reconcile.
 * Reconciling only stages changes, so a test must commit before it looks at stored reminders. The
 * local time is fixed at two hours east of UTC, which keeps expected dates independent of the
 * machine's own zone.
 */
#include "reminders/reconcile.h"

#include <gtest/gtest.h>

#include "eventstore/access.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T08:00:00Z, and its minute in a local time two hours east of UTC.
constexpr double kMay1 = 1714550400.0;
// 08:00 UTC plus two hours gives 10:00. Second and time zone are left empty because that is the
// form a due date takes when reconcile writes it: a reminder seeded with this value and an item at
// kMay1 count as equal, so nothing is saved.
const DateComponents kMay1Local{2024, 5, 1, 10, 0, std::nullopt, std::nullopt};

// Fractions of a second survive here, which the alarm checks depend on.
Instant at(double seconds) { return Instant(Seconds(seconds)); }

// A store with the list, and the local time of a user two hours east of UTC.
class Scene {
 public:
  // The list refers to its account by the identifier "local", so the account is added first.
  Scene() {
    store.addAccount(Account{"local", AccountType::Local});
    list = store.addList("KivoDek", "local");
  }

  // Seeds one reminder and returns its identifier. Its alarm has text and no absolute date, while
  // an alarm made by reconcile has an absolute date and no text, so a test can tell from the alarm
  // alone whether an update replaced it.
  std::string addReminder(std::string title, std::optional<DateComponents> due, bool completed = false) {
    Reminder reminder;
    reminder.listIdentifier = list.identifier;
    reminder.title = std::move(title);
    reminder.dueDate = std::move(due);
    reminder.completed = completed;
    reminder.alarms.push_back(Alarm{std::nullopt, "relative, 15 minutes before"});
    return store.addReminder(std::move(reminder));
  }

  // Fetches the list and runs a reconciliation over the reminders `known`
  // names, the way a run does.
  Reconciliation run(const std::map<std::string, std::string>& known, const std::set<std::string>& retire,
                     const std::vector<Item>& items) {
    // A failed fetch is recorded as a test failure but does not end the function, so the value is
    // read below only when there is one; otherwise reconcile runs over no reminders.
    Result<std::vector<ReminderRef>> fetched = fetchWithin(store, list, 5s);
    EXPECT_TRUE(fetched.isOk()) << fetched.status().message();
    auto byIdent = indexByIdentifier(fetched.isOk() ? fetched.value() : std::vector<ReminderRef>{});
    // Two keys given the same identifier end up with the same reminder object, which is what lets
    // reconcile recognise by pointer that a reminder is shared.
    ManagedReminders mine = knownReminders(known, byIdent);
    Reconciliation result = reconcile(store, *localTime, list, retire, items, mine);
    // The map must be used up: retired and reconciled keys are erased one at a time, and whatever
    // is left is swept and cleared.
    EXPECT_TRUE(mine.empty());
    return result;
  }

  // The subjects of the logged calls of one operation, in call order, with " failed" appended to
  // those the store refused. Comparing the whole list therefore checks order, repetition and
  // outcome at once.
  std::vector<std::string> callsOf(std::string_view operation) {
    std::vector<std::string> subjects;
    for (const MemoryStore::Call& call : store.calls()) {
      if (call.operation == operation) subjects.push_back(call.subject + (call.succeeded ? "" : " failed"));
    }
    return subjects;
  }

  MemoryStore store;
  ReminderList list;
  std::unique_ptr<LocalTime> localTime = fixedOffsetLocalTime(2 * 3600);
};

// Scene is a base of its own, not part of the fixture, so that the table-driven tests can build a
// fresh store for each row and no row sees what an earlier one left behind.
class Reconcile : public ::testing::Test, public Scene {};

// One key for each path: k1 is known and requested, so it is updated; k2 is retired; k3 is known
// but neither retired nor requested, so it is swept; k4 is requested but unknown, so it is
// created. The removed count of 2 is k2 plus k3, yet only k2 is listed as retired.
TEST_F(Reconcile, RetireUpdateCreateAndSweep) {
  std::string r1 = addReminder("Call", kMay1Local);
  std::string r2 = addReminder("Write", kMay1Local);
  std::string r3 = addReminder("Read", kMay1Local);
  std::string unmanaged = addReminder("Mine alone", std::nullopt);

  Reconciliation result = run({{"k1", r1}, {"k2", r2}, {"k3", r3}}, {"k2"},
                              {Item{"k1", "Call back", at(kMay1)}, Item{"k4", "New", at(kMay1 + 90.25)}});

  EXPECT_EQ(result.removed, 2);
  EXPECT_EQ(result.updated, 1);
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(result.retiredKeys, std::vector<std::string>{"k2"});
  EXPECT_TRUE(result.doneKeys.empty());
  ASSERT_EQ(result.outMap.size(), 2u);
  EXPECT_EQ(result.outMap["k1"], r1);
  std::string r4 = result.outMap["k4"];
  EXPECT_FALSE(r4.empty());

  ASSERT_TRUE(store.commit().isOk());
  // The expected order is that of creation: r1, then the unmanaged reminder, then the one made for
  // k4.
  std::vector<Reminder> after = store.committedReminders(list.identifier);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].identifier, r1);
  EXPECT_EQ(after[0].title, "Call back");
  ASSERT_EQ(after[0].alarms.size(), 1u);
  EXPECT_EQ(after[0].alarms[0].storeData, "relative, 15 minutes before") << "a title change leaves alarms alone";
  EXPECT_EQ(after[1].identifier, unmanaged) << "reminders nobody claims are left alone";

  const Reminder& created = after[2];
  EXPECT_EQ(created.identifier, r4);
  EXPECT_EQ(created.title, "New");
  EXPECT_EQ(created.notes, std::nullopt);
  DateComponents due = kMay1Local;
  // 90.25 seconds after 10:00 is 10:01:30.25. The due date keeps the minute, 10:01, and drops the
  // rest, which the alarm alone preserves.
  due.minute = 1;
  EXPECT_EQ(created.dueDate, due) << "minute components in the user's local time";
  ASSERT_EQ(created.alarms.size(), 1u);
  EXPECT_EQ(created.alarms[0].absoluteDate, at(kMay1 + 90.25)) << "the alarm keeps seconds and milliseconds";
}

TEST_F(Reconcile, CompletedRemindersAreReportedAndLeftAlone) {
  // Two incomplete dates with different outcomes: without an hour the date still counts, as the
  // start of its day, whereas without a day it gives no instant at all, even though an hour is
  // present.
  DateComponents dateOnly{2024, 5, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  DateComponents noDay{2024, 5, std::nullopt, 8, 0, std::nullopt, std::nullopt};
  std::string withDue = addReminder("Old title", kMay1Local, /*completed=*/true);
  std::string withoutDue = addReminder("Done", std::nullopt, true);
  std::string dayOnly = addReminder("Done", dateOnly, true);
  std::string noDate = addReminder("Done", noDay, true);

  Reconciliation result = run({{"a", withDue}, {"b", withoutDue}, {"c", dayOnly}, {"d", noDate}}, {},
                              {Item{"a", "New title", at(kMay1 + 86400)}, Item{"b", "Done", at(kMay1)},
                               Item{"c", "Done", at(kMay1)}, Item{"d", "Done", at(kMay1)}});

  // The item for "a" asks for the next day, but the reply carries the reminder's own date. For
  // "c", 1714521600 is midnight UTC on May 1, and local midnight comes 7200 seconds earlier.
  EXPECT_EQ(result.doneKeys, (std::vector<DoneEntry>{{"a", kMay1 * 1000.0},
                                                      {"b", std::nullopt},
                                                      {"c", (1714521600.0 - 7200.0) * 1000.0},
                                                      {"d", std::nullopt}}))
      << "the reminder's own due date, read in the user's local time";
  EXPECT_EQ(result.outMap.size(), 4u);
  EXPECT_EQ(result.updated + result.added + result.removed, 0);
  // The item for "a" also has a new title; with no save logged, the completed reminder keeps its
  // old one.
  EXPECT_TRUE(callsOf("saveReminder").empty());
}

TEST(ReconcileItem, OpenReminderSavedOnlyWhenItsRecordDiffers) {
  // The next two dates mean the same instant as kMay1Local (Berlin is two hours ahead of UTC in
  // May) but differ as records. Dates are compared field by field, so both are rewritten in the
  // plain form.
  DateComponents withSecond = kMay1Local;
  withSecond.second = 0;
  DateComponents withZone = kMay1Local;
  withZone.timeZone = "Europe/Berlin";
  DateComponents unreadableZone = kMay1Local;
  unreadableZone.timeZone = "Every/Minute";
  // saved says whether the store is asked to save; alarmsReplaced says whether the due date was
  // rewritten, since the two change together. The "title only" row sets them apart: it is saved,
  // but its alarms stay.
  struct Case {
    const char* what;
    std::string title;
    std::optional<DateComponents> due;
    Instant itemWhen;
    bool saved;
    bool alarmsReplaced;
  } cases[] = {
      {"identical", "Call", kMay1Local, at(kMay1), false, false},
      {"same minute, other second", "Call", kMay1Local, at(kMay1 + 59.9), false, false},
      {"canonically equal title", "Cafe\xCC\x81", kMay1Local, at(kMay1), false, false},
      {"extra second field", "Call", withSecond, at(kMay1), true, true},
      {"time zone field", "Call", withZone, at(kMay1), true, true},
      {"no due date", "Call", std::nullopt, at(kMay1), true, true},
      {"next minute", "Call", kMay1Local, at(kMay1 + 60), true, true},
      {"title only", "call", kMay1Local, at(kMay1), true, false},
      // Nothing says which instant it means: left as it is.
      {"due in a zone that cannot be read", "call", unreadableZone, at(kMay1 + 60), false, false},
  };
  for (const Case& c : cases) {
    Scene scene;
    std::string id = scene.addReminder(c.title, c.due);
    // The stored title spells the accented letter as "e" plus a combining accent, the item as one
    // precomposed character. The bytes differ but the text is canonically equal, so this must not
    // cause a save on every run.
    std::string itemTitle = c.title == "Cafe\xCC\x81" ? "Caf\xC3\xA9" : "Call";
    Reconciliation result = scene.run({{"k", id}}, {}, {Item{"k", itemTitle, c.itemWhen}});
    EXPECT_EQ(result.updated, c.saved ? 1 : 0) << c.what;
    EXPECT_EQ(scene.callsOf("saveReminder").size(), c.saved ? 1u : 0u) << c.what;
    // The key is mapped whether or not anything was saved, including when the reminder's zone
    // cannot be read.
    EXPECT_EQ(result.outMap["k"], id) << c.what;
    ASSERT_TRUE(scene.store.commit().isOk());
    Reminder after = *scene.store.committedReminder(id);
    ASSERT_EQ(after.alarms.size(), 1u) << c.what;
    if (c.alarmsReplaced) {
      EXPECT_EQ(after.alarms[0].absoluteDate, c.itemWhen) << c.what;
      EXPECT_TRUE(after.alarms[0].storeData.empty()) << c.what;
      DateComponents expected = kMay1Local;
      // 60 seconds later is 10:01. The unreadable-zone row uses the same instant but does not come
      // here, as its date is not rewritten.
      if (c.itemWhen == at(kMay1 + 60)) expected.minute = 1;
      EXPECT_EQ(after.dueDate, expected) << c.what;
    } else {
      EXPECT_EQ(after.alarms[0].storeData, "relative, 15 minutes before") << c.what;
      EXPECT_EQ(after.dueDate, c.due) << c.what;
    }
    // Every saved row ends with the item's title "Call". The others keep the stored title exactly,
    // so the decomposed spelling is not replaced by the item's precomposed one.
    EXPECT_EQ(after.title, c.saved ? std::optional<std::string>("Call") : std::optional<std::string>(c.title)) << c.what;
  }
}

TEST_F(Reconcile, DueDatesInZonesThatCannotBeReadAreNamed) {
  DateComponents unreadable = kMay1Local;
  unreadable.timeZone = "Every/Minute";
  DateComponents known = kMay1Local;
  known.timeZone = "Europe/Berlin";
  // The zone is as unreadable as in the first date, but without a day there is no date for it to
  // apply to, so no notice is expected.
  DateComponents noDay = unreadable;
  noDay.day.reset();
  std::string named = addReminder("a", unreadable);
  // Four reminders that must go unnamed: no zone, a readable zone, an unreadable zone without a
  // day, and no due date.
  for (const auto& due : {std::optional<DateComponents>(kMay1Local), std::optional(known), std::optional(noDay),
                          std::optional<DateComponents>()}) {
    addReminder("b", due);
  }
  Result<std::vector<ReminderRef>> fetched = fetchWithin(store, list, 5s);
  ASSERT_TRUE(fetched.isOk());
  std::vector<std::string> notices = unreadableZoneNotices(fetched.value(), *localTime);
  ASSERT_EQ(notices.size(), 1u);
  // Notices give the identifier as a JSON string, hence the quotes in the search.
  EXPECT_NE(notices[0].find("\"" + named + "\""), std::string::npos) << notices[0];
}

// Retirement runs before the items and takes the key out of the managed map, so the item then
// finds nothing under "k" and creates a reminder, even though title and date are unchanged. A
// retired key does not protect its own reminder from removal.
TEST_F(Reconcile, KeyInRetireAndItemsGetsANewReminder) {
  std::string old = addReminder("Call", kMay1Local);
  Reconciliation result = run({{"k", old}}, {"k", "gone"}, {Item{"k", "Call", at(kMay1)}});
  EXPECT_EQ(result.retiredKeys, std::vector<std::string>{"k"}) << "a retired key mine does not hold is not reported";
  EXPECT_EQ(result.removed, 1);
  EXPECT_EQ(result.added, 1);
  EXPECT_NE(result.outMap["k"], old);
  EXPECT_EQ(callsOf("removeReminder"), std::vector<std::string>{old});
}

TEST_F(Reconcile, DuplicateKeysAndSharedReminders) {
  std::string shared = addReminder("Call", kMay1Local);
  std::string dup = addReminder("Write", kMay1Local);
  Reconciliation result = run({{"a", shared}, {"b", shared}, {"d", dup}}, {},
                              {Item{"a", "Call back", at(kMay1)}, Item{"d", "Write", at(kMay1)},
                               Item{"d", "Write again", at(kMay1)}});
  // "a" updates the shared reminder, which stays although "b" is gone: an
  // item still uses it. The second "d" creates a reminder that replaces the
  // first in the map.
  EXPECT_EQ(result.updated, 1);
  // The first "d" matches its reminder without a save and uses up the key; the second finds the
  // key gone and creates another. The older reminder stays in the store, although the map no
  // longer names it.
  EXPECT_EQ(result.added, 1);
  EXPECT_EQ(result.removed, 0);
  EXPECT_EQ(result.outMap["a"], shared);
  EXPECT_NE(result.outMap["d"], dup);
  EXPECT_EQ(result.outMap.size(), 2u);
  EXPECT_TRUE(callsOf("removeReminder").empty());
  ASSERT_TRUE(store.commit().isOk());
  std::vector<Reminder> after = store.committedReminders(list.identifier);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].identifier, shared);
  EXPECT_EQ(after[0].title, "Call back");
  EXPECT_EQ(after[1].identifier, dup);
  EXPECT_EQ(after[2].title, "Write again");
}

// One reminder under several keys: retiring or dropping one key never
// removes what another item still stands for, and the reply says only what
// happened.
TEST_F(Reconcile, AReminderAnItemStillUsesIsNeitherRetiredNorSwept) {
  // An item protects its reminder only if its own key is not being retired. With a and b retired
  // and b requested, nothing protects the shared reminder: it is removed once, both keys are
  // reported, and b gets a new one. With b retired and both requested, a protects it: b's
  // retirement becomes a notice, and b again gets a new one.
  struct Case {
    const char* what;
    std::set<std::string> retire;
    std::vector<std::string> itemKeys;
    std::vector<std::string> retired;
    std::int64_t removed;
    size_t notices;
  } cases[] = {
      {"retire a, item b", {"a"}, {"b"}, {}, 0, 1},
      {"retire a, item b first in the set", {"a", "b0"}, {"b"}, {}, 0, 1},
      {"a gone from the items, item b", {}, {"b"}, {}, 0, 0},
      {"retire a and b, no item", {"a", "b"}, {}, {"a", "b"}, 1, 0},
      {"retire a and b, item b: b's reminder is new", {"a", "b"}, {"b"}, {"a", "b"}, 1, 0},
      {"retire b, items a and b", {"b"}, {"a", "b"}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    Scene scene;
    std::string shared = scene.addReminder("Call", kMay1Local);
    std::vector<Item> items;
    for (const std::string& key : c.itemKeys) items.push_back(Item{key, "Call " + key, at(kMay1)});
    Reconciliation result = scene.run({{"a", shared}, {"b", shared}}, c.retire, items);
    EXPECT_EQ(result.retiredKeys, c.retired) << c.what;
    EXPECT_EQ(result.removed, c.removed) << c.what;
    EXPECT_EQ(result.notices.size(), c.notices) << c.what;
    ASSERT_TRUE(scene.store.commit().isOk());
    std::vector<Reminder> after = scene.store.committedReminders(scene.list.identifier);
    // The shared reminder is created first in each scene, so if it survives it stands first.
    bool sharedKept = !after.empty() && after[0].identifier == shared;
    EXPECT_EQ(sharedKept, c.removed == 0) << c.what << ": the reply must tell what the store holds";
    for (const Item& item : items) {
      auto mapped = result.outMap.find(item.key);
      ASSERT_NE(mapped, result.outMap.end()) << c.what << ": " << item.key;
      // A mapped identifier must belong to a committed reminder; otherwise the host would keep a
      // key that leads nowhere.
      bool found = false;
      for (const Reminder& r : after) found = found || r.identifier == mapped->second;
      EXPECT_TRUE(found) << c.what << ": " << item.key << " maps to a reminder that is not stored";
    }
  }
}

// The second key of each pair finds its reminder already gone. That counts as success, so r2 is
// reported as retired too, but it neither calls the store again nor raises the count: 2 for four
// keys.
TEST_F(Reconcile, AReminderUnderSeveralKeysIsRemovedOnce) {
  std::string retired = addReminder("Retired", kMay1Local);
  std::string swept = addReminder("Swept", kMay1Local);
  Reconciliation result = run({{"r1", retired}, {"r2", retired}, {"s1", swept}, {"s2", swept}}, {"r1", "r2"}, {});
  EXPECT_EQ(result.removed, 2);
  EXPECT_EQ(result.retiredKeys, (std::vector<std::string>{"r1", "r2"})) << "both keys' reminder is gone";
  EXPECT_EQ(callsOf("removeReminder"), (std::vector<std::string>{retired, swept}));
}

TEST_F(Reconcile, FailedStoreCallsShowOnlyInTheResults) {
  std::string retired = addReminder("Retired", kMay1Local);
  std::string retiredKept = addReminder("Retired, kept", kMay1Local);
  std::string updated = addReminder("Old", kMay1Local);
  std::string swept = addReminder("Swept", kMay1Local);
  std::string sweptKept = addReminder("Swept, kept", kMay1Local);
  store.failRemovalOf(retiredKept);
  store.failRemovalOf(sweptKept);
  store.failSaveOf(updated);
  // Matched by title because the reminder is created during the run, so its identifier is not
  // known beforehand.
  store.failSavesWhere([](const Reminder& r) { return r.title == "Unsavable"; });

  Reconciliation result =
      run({{"r1", retired}, {"r2", retiredKept}, {"u", updated}, {"s1", swept}, {"s2", sweptKept}}, {"r1", "r2"},
          {Item{"u", "New", at(kMay1)}, Item{"n1", "Unsavable", at(kMay1)}, Item{"n2", "Fine", at(kMay1)},
           Item{"r2", "Retired, kept", at(kMay1)}});

  EXPECT_EQ(result.retiredKeys, std::vector<std::string>{"r1"});
  EXPECT_EQ(result.removed, 2) << "r1 retired and s1 swept";
  EXPECT_EQ(result.updated, 0);
  EXPECT_EQ(result.added, 2) << "n2, and r2 again: a failed retirement still frees the key";
  EXPECT_EQ(result.outMap.count("n1"), 0u);
  EXPECT_EQ(result.outMap["u"], updated) << "a failed save of an existing reminder still maps it";
  // The failed removal leaves the old reminder in the store, but the key was released all the
  // same, so the item for r2 gets a second reminder with the same title.
  EXPECT_NE(result.outMap["r2"], retiredKept);
  EXPECT_EQ(result.outMap.size(), 3u);
  // Retirements come before the sweep, and each group runs in key order. A failed removal is tried
  // once and does not stop those after it.
  EXPECT_EQ(callsOf("removeReminder"),
            (std::vector<std::string>{retired, retiredKept + " failed", swept, sweptKept + " failed"}));
}

// Completion protects a reminder only while an item names it: b is swept along with a. The key x
// has an identifier that is not in the list and adds nothing to the count.
TEST_F(Reconcile, EmptyItemsSweepEverythingManaged) {
  std::string a = addReminder("A", kMay1Local);
  std::string b = addReminder("B", kMay1Local, /*completed=*/true);
  std::string unmanaged = addReminder("C", kMay1Local);
  Reconciliation result = run({{"a", a}, {"b", b}, {"x", "not in the list"}}, {}, {});
  EXPECT_EQ(result.removed, 2);
  EXPECT_EQ(result.added + result.updated, 0);
  EXPECT_TRUE(result.outMap.empty());
  EXPECT_TRUE(result.retiredKeys.empty()) << "swept keys are reported nowhere";
  ASSERT_TRUE(store.commit().isOk());
  std::vector<Reminder> after = store.committedReminders(list.identifier);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].identifier, unmanaged);
}

// An item whose due date no stored date can hold (outside the years 1 to
// 9999) changes and removes nothing: its key's reminder stays as it is.
TEST_F(Reconcile, AnItemWhoseDateCannotBeStoredKeepsItsReminder) {
  // Both instants lie further outside the limits than the two-hour offset, so converting them to
  // local time cannot bring them back into range.
  constexpr double kYear0 = -62135596800.0 - 86400.0 * 2;  // 0000-12-30
  constexpr double kYear10000 = 253402300800.0 + 86400.0;  // 10000-01-02
  std::string open = addReminder("Open", kMay1Local);
  std::string done = addReminder("Done", kMay1Local, /*completed=*/true);
  std::string retired = addReminder("Asked to retire", kMay1Local);
  std::string other = addReminder("Other", kMay1Local);
  Reconciliation result =
      run({{"open", open}, {"done", done}, {"retired", retired}, {"other", other}}, {"retired"},
          {Item{"open", "New title", at(kYear0)}, Item{"done", "Done", at(kYear10000)},
           Item{"retired", "Asked to retire", at(1e17)}, Item{"new", "Never", at(-1e17)},
           Item{"far", "Year 9999", at(253402214400.0)}});
  // The item "far" is at 9999-12-31T00:00Z, which is 02:00 local time on the last day that can be
  // stored, so it is created as usual.
  EXPECT_EQ(result.added, 1) << "only the item in year 9999";
  EXPECT_EQ(result.updated, 0);
  EXPECT_EQ(result.removed, 1) << "only the reminder no item names";
  EXPECT_TRUE(result.retiredKeys.empty());
  // A completed reminder is still reported as done when its item's date cannot be stored, because
  // the reply uses the reminder's own date.
  EXPECT_EQ(result.doneKeys, (std::vector<DoneEntry>{{"done", kMay1 * 1000.0}}));
  EXPECT_EQ(result.outMap.size(), 4u);
  EXPECT_EQ(result.outMap["open"], open);
  EXPECT_EQ(result.outMap["done"], done);
  EXPECT_EQ(result.outMap["retired"], retired);
  EXPECT_EQ(result.outMap.count("new"), 0u);
  EXPECT_EQ(callsOf("removeReminder"), std::vector<std::string>{other});
  EXPECT_EQ(callsOf("saveReminder").size(), 1u);
  // One notice per held item, and one for the retirement not done.
  ASSERT_EQ(result.notices.size(), 5u);
  // The key "retired" appears in two notices, once for the retirement and once for the item, so
  // the check asks for at least one.
  for (const char* key : {"\"open\"", "\"done\"", "\"retired\"", "\"new\""}) {
    size_t named = 0;
    for (const std::string& notice : result.notices) named += notice.find(key) != std::string::npos;
    EXPECT_GE(named, 1u) << key;
  }

  ASSERT_TRUE(store.commit().isOk());
  std::vector<Reminder> after = store.committedReminders(list.identifier);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].title, "Open");
  EXPECT_EQ(after[0].dueDate, kMay1Local);
  ASSERT_EQ(after[0].alarms.size(), 1u);
  EXPECT_EQ(after[0].alarms[0].storeData, "relative, 15 minutes before");
  EXPECT_EQ(after[1].identifier, done);
  EXPECT_EQ(after[2].identifier, retired);
  EXPECT_EQ(after[3].dueDate, (DateComponents{9999, 12, 31, 2, 0, std::nullopt, std::nullopt}));
}

// A title longer than any file the stores read back could hold twice is
// cut before a whole UTF-8 sequence at 1 MiB and named; the next run that
// sends the same title finds nothing to change.
TEST_F(Reconcile, TitlesAreCutAtOneMebibyte) {
  // Repeats the limit in reconcile.cc, which is private to that file; the two must change
  // together.
  const size_t kMost = 1 << 20;
  const std::string exact(kMost, 'a');
  const std::string oneMore(kMost + 1, 'b');
  // A three-byte sequence that would straddle the bound.
  const std::string straddling = std::string(kMost - 1, 'c') + "\xE2\x82\xAC";
  std::string kept = addReminder(exact, kMay1Local);
  Reconciliation result = run({{"exact", kept}}, {},
                              {Item{"exact", exact, at(kMay1)}, Item{"one-more", oneMore, at(kMay1)},
                               Item{"straddling", straddling, at(kMay1)}});
  EXPECT_EQ(result.updated, 0) << "a title of exactly 1 MiB is kept whole";
  EXPECT_EQ(result.added, 2);
  ASSERT_EQ(result.notices.size(), 2u);
  EXPECT_NE(result.notices[0].find("\"one-more\""), std::string::npos) << result.notices[0];
  EXPECT_NE(result.notices[1].find("\"straddling\""), std::string::npos) << result.notices[1];
  ASSERT_TRUE(store.commit().isOk());
  std::vector<Reminder> after = store.committedReminders(list.identifier);
  ASSERT_EQ(after.size(), 3u);
  // One byte over the limit: the byte at the cut is plain ASCII, so exactly 1 MiB remains.
  EXPECT_EQ(after[1].title, std::string(kMost, 'b'));
  // The three-byte sequence starts on the last byte within the limit. The cut first falls on its
  // second byte, a continuation byte, and steps back one, so the whole sequence goes and the title
  // ends one byte short of 1 MiB.
  EXPECT_EQ(after[2].title, std::string(kMost - 1, 'c'));

  // The same request again: nothing changes.
  Reconciliation again = run({{"exact", kept}, {"one-more", after[1].identifier}, {"straddling", after[2].identifier}},
                             {}, {Item{"exact", exact, at(kMay1)}, Item{"one-more", oneMore, at(kMay1)},
                                  Item{"straddling", straddling, at(kMay1)}});
  // Titles are cut before they are compared, so the overlong ones match what the first run stored.
  // Comparing the uncut titles would save both reminders again on every run.
  EXPECT_EQ(again.updated, 0);
  EXPECT_EQ(again.added, 0);
}

}  // namespace
}  // namespace kivo
