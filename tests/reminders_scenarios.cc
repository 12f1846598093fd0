// Whole syncs through the built binary on each backend: what the store
// holds afterwards as another program reads it, and what the host is told.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/reminders_store_view.h"

namespace kivo::hosttest {
namespace {

std::optional<StoredReminder> withUid(const std::vector<StoredReminder>& reminders, const std::string& uid) {
  for (const StoredReminder& reminder : reminders) {
    if (reminder.uid == uid) return reminder;
  }
  return std::nullopt;
}

// Three managed reminders; the second sync retires one, retitles one, adds
// one and sweeps the one left out.
TEST_P(RemindersOnStoreTest, RetiresUpdatesCreatesAndSweepsInOneRun) {
  Json first = syncCommitted({{"items",
                               {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z + 3600000),
                                item("k3", "Read", kMay1At0800Z + 7200000)}}});
  ASSERT_EQ(first["added"], 3);
  const Json ids = first["map"];
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>({ids["k1"], ids["k2"], ids["k3"]}).size(), 3u) << "identifiers must differ";
  const std::string list = kivodek();
  ASSERT_EQ(store->reminders(list).size(), 3u);

  Json second = syncCommitted({{"known", ids},
                               {"retire", {"k2"}},
                               {"items", {item("k1", "Call back", kMay1At0800Z), item("k4", "Sleep", kMay1At0800Z)}}});
  EXPECT_EQ(second["added"], 1);
  EXPECT_EQ(second["updated"], 1);
  EXPECT_EQ(second["removed"], 2);
  EXPECT_EQ(second["retired"], Json::array({"k2"}));
  EXPECT_EQ(second["done"], Json::array());
  ASSERT_EQ(second["map"].size(), 2u);
  EXPECT_EQ(second["map"]["k1"], ids["k1"]);
  const std::string id4 = second["map"]["k4"];

  const std::vector<StoredReminder> after = store->reminders(list);
  std::vector<std::string> uids;
  for (const StoredReminder& reminder : after) uids.push_back(reminder.uid);
  std::sort(uids.begin(), uids.end());
  std::vector<std::string> expected = {ids["k1"], id4};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uids, expected) << "each reminder once, the retired and the swept ones gone";
  std::optional<StoredReminder> k1 = withUid(after, ids["k1"]);
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->summary, "Call back");
  EXPECT_EQ(k1->due, "20240501T100000");
  EXPECT_EQ(k1->place, store->placeOfNew(ids["k1"])) << "a changed reminder stays where it was";
  std::optional<StoredReminder> k4 = withUid(after, id4);
  ASSERT_TRUE(k4);
  EXPECT_EQ(k4->summary, "Sleep");
}

// A sync that matches the list writes nothing: one that rewrote unchanged
// reminders would fight every peer editing them. A reminder completed in
// another program is reported under "done" with its own due date and left
// as it is, although the host's item has moved on.
TEST_P(RemindersOnStoreTest, UnchangedSyncWritesNothingAndACompletedReminderIsDone) {
  const Json items = {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z + 30000)};
  Json first = syncCommitted({{"items", items}});
  ASSERT_EQ(first["added"], 2);
  const std::string list = kivodek();
  ASSERT_EQ(store->reminders(list).size(), 2u);
  const std::string before = store->writtenState();

  ToolRun unchanged = sync({{"known", first["map"]}, {"items", items}});
  std::vector<Json> lines = replyLines(unchanged);
  ASSERT_EQ(lines.size(), 2u) << describe(unchanged);
  EXPECT_EQ(unchanged.errors, "") << "a clean run names no problem (nor do the libraries complain)";
  EXPECT_EQ(lines[1], (Json{{"ok", true},
                            {"added", 0},
                            {"updated", 0},
                            {"removed", 0},
                            {"map", first["map"]},
                            {"done", Json::array()},
                            {"retired", Json::array()}}));
  EXPECT_EQ(store->writtenState(), before) << "an unchanged sync rewrites nothing";

  ASSERT_TRUE(store->completeElsewhere(list, first["map"]["k1"]));
  const std::string completed = store->writtenState();
  Json third = syncCommitted(
      {{"known", first["map"]}, {"items", {item("k1", "Call later", kMay1At0800Z + 86400000), items[1]}}});
  EXPECT_EQ(third["done"], Json::array({{{"key", "k1"}, {"when", kMay1At0800Z}}}));
  EXPECT_EQ(third["updated"], 0);
  EXPECT_EQ(store->writtenState(), completed) << "a completed reminder is left alone";
}

// Two runs that find no list at the same moment make one "KivoDek" list
// between them, holding both runs' reminders.
TEST_P(RemindersOnStoreTest, TwoRunsStartingTogetherMakeOneList) { expectTwoFirstRunsMakeOneList(sandbox, *store); }

}  // namespace

// Repeated, since a race shows only now and then; the second run starts a
// little later each time, so that it meets the first at a different point
// of making the store and the list.
void expectTwoFirstRunsMakeOneList(Sandbox& sandbox, ReminderStoreView& store) {
  for (int attempt = 0; attempt < store.raceAttempts(); ++attempt) {
    ToolSession a(sandbox, remindersBinary());
    ToolSession b(sandbox, remindersBinary());
    a.send(Json{{"items", {item("a", "From A", kMay1At0800Z)}}}.dump() + "\ngo\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
    b.send(Json{{"items", {item("b", "From B", kMay1At0800Z)}}}.dump() + "\ngo\n");
    ToolRun runA = a.finish();
    ToolRun runB = b.finish();
    std::vector<Json> linesA = replyLines(runA);
    std::vector<Json> linesB = replyLines(runB);
    ASSERT_EQ(linesA.size(), 2u) << describe(runA);
    ASSERT_EQ(linesB.size(), 2u) << describe(runB);
    EXPECT_EQ(linesA[1]["ok"], true) << describe(runA);
    EXPECT_EQ(linesB[1]["ok"], true) << describe(runB);

    std::vector<std::string> lists = store.listsTitled("KivoDek");
    ASSERT_EQ(lists.size(), 1u) << "attempt " << attempt;
    std::set<std::string> titles;
    for (const StoredReminder& reminder : store.reminders(lists[0])) titles.insert(reminder.summary.value_or(""));
    EXPECT_EQ(titles, (std::set<std::string>{"From A", "From B"})) << "attempt " << attempt;
    store.startAfresh(lists[0]);
  }
}

}  // namespace kivo::hosttest
