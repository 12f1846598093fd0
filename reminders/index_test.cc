/*
 * Checks how fetched reminders are matched to item keys, by identifier and by legacy marker, with
 * an in-memory store taking the saves. A small builder makes shared reminder objects, so the tests
 * can compare the objects themselves and see notes rewritten in place. The cases cover repeated
 * identifiers, keys claimed more than once, a failed save and bytes that are not UTF-8.
 */
#include "reminders/index.h"

#include <gtest/gtest.h>

#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

ReminderRef reminder(std::string identifier, std::optional<std::string> notes = std::nullopt, bool completed = false) {
  auto r = std::make_shared<Reminder>();
  r->identifier = std::move(identifier);
  r->listIdentifier = "list";
  r->notes = std::move(notes);
  r->completed = completed;
  return r;
}

// Flattens the result to key and identifier, so that one expectation covers the whole map,
// including keys that should not be there.
std::map<std::string, std::string> identifiersOf(const ManagedReminders& mine) {
  std::map<std::string, std::string> identifiers;
  for (const auto& [key, r] : mine) identifiers[key] = r->identifier;
  return identifiers;
}

TEST(Index, LaterReminderWithTheSameIdentifierWins) {
  ReminderRef first = reminder("A"), second = reminder("A"), other = reminder("B");
  auto byIdent = indexByIdentifier({first, other, second});
  ASSERT_EQ(byIdent.size(), 2u);
  // Both objects carry the identifier "A", so only comparing the references shows which of them
  // was kept.
  EXPECT_EQ(byIdent["A"], second);
}

TEST(Index, KnownEntriesAndLegacyMarkers) {
  MemoryStore store;
  ReminderRef known1 = reminder("R1", "kivodek-key:k1");      // known as k1 and k2, marker for k1 too
  ReminderRef markedTwice1 = reminder("R2", "a\nkivodek-key:kx\n");
  ReminderRef markedTwice2 = reminder("R3", "kivodek-key:kx");  // kx is taken by R2 by then
  ReminderRef knownAndMarked = reminder("R4", "kivodek-key:k6\nb");
  ReminderRef completedMarked = reminder("R5", "kivodek-key:k7", /*completed=*/true);
  ReminderRef plain = reminder("R6", "plain notes\n\nkept as they are");
  ReminderRef noNotes = reminder("R7");
  std::vector<ReminderRef> existing = {known1, markedTwice1, markedTwice2, knownAndMarked,
                                       completedMarked, plain, noNotes};
  // k3 names a reminder that was not fetched and is left out. kx belongs to R7 before the notes
  // are scanned, so the markers in R2 and R3 both find it taken.
  std::map<std::string, std::string> known = {
      {"k1", "R1"}, {"k2", "R1"}, {"k3", "gone"}, {"k5", "R4"}, {"kx", "R7"}};
  store.addAccount(Account{"acc", AccountType::Local});
  ReminderList list = store.addList("KivoDek", "acc");
  // Replaces the builder's "list" with the identifier the store gave, so that the saves name a
  // list the store holds.
  for (const ReminderRef& r : existing) r->listIdentifier = list.identifier;
  // A failed save of rewritten notes does not stop the adoption.
  store.failSaveOf("R4");

  ManagedReminders mine = indexManagedReminders(existing, known, store);

  // R4 stands under two keys, k5 from `known` and k6 from its marker, although its save failed. R5
  // is adopted under k7 while completed, as completion plays no part in the matching.
  EXPECT_EQ(identifiersOf(mine), (std::map<std::string, std::string>{
                                     {"k1", "R1"}, {"k2", "R1"}, {"k5", "R4"}, {"k6", "R4"}, {"k7", "R5"}, {"kx", "R7"}}));
  EXPECT_EQ(mine["k1"], known1) << "entries share the fetched objects";
  EXPECT_EQ(mine["k2"], known1);
  EXPECT_EQ(mine["k6"], knownAndMarked);

  EXPECT_EQ(known1->notes, std::nullopt);
  EXPECT_EQ(markedTwice1->notes, "a");
  EXPECT_EQ(markedTwice2->notes, std::nullopt);
  EXPECT_EQ(knownAndMarked->notes, "b");
  EXPECT_EQ(plain->notes, "plain notes\n\nkept as they are");

  // R6 and R7 hold no marker and must not appear here: a reminder is saved only when its notes
  // were rewritten. R2 and R3 do appear, although neither gained a key.
  std::vector<std::string> saved;
  for (const MemoryStore::Call& call : store.calls()) {
    if (call.operation == "saveReminder") saved.push_back(call.subject + (call.succeeded ? "" : " failed"));
  }
  EXPECT_EQ(saved, (std::vector<std::string>{"R1", "R2", "R3", "R4 failed", "R5"}))
      << "every marked reminder, in fetch order";
  // The saves are only staged; the commit is left to the caller.
  EXPECT_EQ(store.callCount("commit"), 0);
}

TEST(Index, MarkerKeyTakenByAnEarlierReminderInFetchOrder) {
  MemoryStore store;
  ReminderRef later = reminder("L", "kivodek-key:k");
  ReminderRef earlier = reminder("E", "kivodek-key:k");
  // With no known entries, the order of the vector alone decides: `earlier` is adopted first, and
  // try_emplace then leaves it in place.
  ManagedReminders mine = indexManagedReminders({earlier, later}, {}, store);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine["k"], earlier);
  EXPECT_EQ(later->notes, std::nullopt) << "the loser's notes are rewritten all the same";
}

// The host sends back identifiers and keys as the replies wrote them, with
// bytes that are not UTF-8 repaired; they must still find their reminder.
TEST(Index, IdentifiersAndMarkerKeysThatAreNotUtf8) {
  // U+FFFD in UTF-8, which the repair puts in place of the bad byte: "bad\xffuid" is looked up as
  // "bad", this character, "uid".
  const std::string fffd = "\xEF\xBF\xBD";
  MemoryStore store;
  ReminderRef bad = reminder("bad\xffuid");
  ReminderRef marked = reminder("M", "kivodek-key:k\xfe");
  // Two identifiers that repair to the same text: neither can be told apart.
  ReminderRef twinA = reminder("t\xfe"), twinB = reminder("t\xff");
  ReminderRef valid = reminder("caf\xC3\xA9");
  std::vector<ReminderRef> existing = {bad, marked, twinA, twinB, valid};

  auto byIdent = indexByIdentifier(existing);
  // Three entries from five reminders: the twins repair to the same text and both go.
  EXPECT_EQ(byIdent.size(), 3u);
  EXPECT_EQ(byIdent["bad" + fffd + "uid"], bad);
  EXPECT_EQ(byIdent["caf\xC3\xA9"], valid);
  EXPECT_FALSE(byIdent.contains("t" + fffd));

  ManagedReminders mine =
      indexManagedReminders(existing, {{"a", "bad" + fffd + "uid"}, {"t", "t" + fffd}, {"v", "caf\xC3\xA9"}}, store);
  // Key t is missing because its text names neither twin. The values are still the raw
  // identifiers: repair touches the lookup text and the marker's key, not the reminder itself.
  EXPECT_EQ(identifiersOf(mine), (std::map<std::string, std::string>{
                                     {"a", "bad\xffuid"}, {"k" + fffd, "M"}, {"v", "caf\xC3\xA9"}}));
}

}  // namespace
}  // namespace kivo
