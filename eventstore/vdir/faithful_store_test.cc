// The store keeps what it does not own: values it cannot hold exactly, peer
// content, other components and copies of a reminder.

#include <gtest/gtest.h>

#include <cstring>

#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::fetchList;
using testing::findByTitle;
using testing::snapshot;
using testing::todoFile;
using testing::writeFile;

// The identifier is the account directory and the collection directory, joined by a slash; it must
// stay in step with list() and SetUp().
constexpr const char* kList = "local/kivodek";

// Gives each test a store root with one account and one empty list. Stores from open() report into
// `warnings_` through this fixture. Opening a second store stands for a later run, which knows
// just what the files tell it.
class FaithfulStoreTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again after removing the list directory, so it has to
  // bring back a list from nothing and cope with an account file that is already there.
  void SetUp() override {
    writeFile(root() / "local/.kivo-account", "type=local\n");
    writeFile(list() / "displayname", "KivoDek");
  }
  fs::path root() const { return dir_.path() / "store"; }
  fs::path list() const { return root() / "local/kivodek"; }

  std::unique_ptr<EventStore> open() {
    Settings settings;
    settings.storeRoot = root();
    VdirStoreOptions options;
    // A fixed clock gives each opened store the same time, so two runs cannot differ by the moment
    // they ran.
    options.now = [] { return std::time_t(1700000000); };
    options.report = [this](const std::string& message) { warnings_.push_back(message); };
    return openVdirStore(settings, options);
  }

  // Expects exactly one reminder, but hands out a blank one when there is none, so that a failing
  // test goes on to report instead of dereferencing null. Each call fetches anew.
  ReminderRef only(EventStore& store) {
    std::vector<ReminderRef> reminders = fetchList(store, kList);
    EXPECT_EQ(reminders.size(), 1u);
    return reminders.empty() ? std::make_shared<Reminder>() : reminders[0];
  }

  testing::TempDir dir_;
  std::vector<std::string> warnings_;
};

// One store writes, a second reads and is sent the original title again, not the one it read.
// Where the two differ the store must still see no change: "nul\0inside" is held as "nulinside",
// and a plain comparison of the two would rewrite the file at each sync.
TEST_F(FaithfulStoreTest, TextsReadBackExactlySoAnUnchangedSyncWritesNothing) {
  // The host's text, and what the file holds of it when it differs.
  struct Case {
    std::string title;
    std::string held;
  };
  // The NUL case passes its length, 3 + 1 + 6 = 10, because a plain literal would stop at the NUL.
  // CRLF and a lone CR both come back as one LF. In the last case the backslash and the n are two
  // ordinary characters, which must not turn into a line break on the way through the file.
  const Case cases[] = {
      {"Buy milk ", "Buy milk "},
      {"  lead and trail\t", "  lead and trail\t"},
      {"", ""},
      {std::string("nul\0inside", 10), "nulinside"},
      {"cr lf\r\nand lone cr\rend\r", "cr lf\nand lone cr\nend\n"},
      {"\\n is not a line break; nor \\, a comma", "\\n is not a line break; nor \\, a comma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.title));
    // Without a fresh list the reminder of the case before would still be there and only() would
    // find two.
    fs::remove_all(list());
    SetUp();
    auto store = open();
    ReminderRef created = store->newReminder();
    created->listIdentifier = kList;
    created->title = c.title;
    created->notes = "\n notes with blank ends \n\n";
    ASSERT_TRUE(store->saveReminder(created).isOk());
    ASSERT_TRUE(store->commit().isOk());
    auto written = snapshot(root());

    auto next = open();
    ReminderRef read = only(*next);
    EXPECT_EQ(read->title, c.held);
    EXPECT_EQ(read->notes, "\n notes with blank ends \n\n");
    read->title = c.title;  // the host sends the same item again
    ASSERT_TRUE(next->saveReminder(read).isOk());
    ASSERT_TRUE(next->commit().isOk());
    EXPECT_EQ(testing::describeDifference(written, snapshot(root())), "");
  }
}

// Each file holds something empty, unknown or unparsable beside the summary. An update of title
// and due date must go through and leave those lines as they were, even a DTSTART that is no date.
TEST_F(FaithfulStoreTest, EmptyAndUnknownContentNeverBlocksAnUpdate) {
  const std::vector<std::vector<std::string>> files = {
      {"UID:u", "SUMMARY:"},
      {"UID:u", "SUMMARY:t", "DESCRIPTION:", "X-MOZ-GENERATION:"},
      {"UID:u", "SUMMARY:t", "UNKNOWN-PROP;P=1:x", "DTSTART:garbage", "BEGIN:X-N", "X-KEEP:1", "END:X-N"},
  };
  for (const auto& lines : files) {
    SCOPED_TRACE(lines[1]);
    fs::remove_all(list());
    SetUp();
    std::string original = todoFile(lines);
    writeFile(list() / "item.ics", original);
    auto store = open();
    ReminderRef reminder = only(*store);
    reminder->title = "X";
    // With no hour, minute, second or zone this is a due date for a whole day.
    reminder->dueDate = DateComponents{2024, 5, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(store->saveReminder(reminder).isOk());
    ASSERT_TRUE(store->commit().isOk());
    std::string text = testing::readFile(list() / "item.ics");
    EXPECT_NE(text.find("\r\nSUMMARY:X\r\n"), std::string::npos) << text;
    for (size_t i = 2; i < lines.size(); ++i) {
      EXPECT_NE(text.find("\r\n" + lines[i] + "\r\n"), std::string::npos) << lines[i] << " lost in\n" << text;
    }
    // Read through a new store, so the values come from the file and not from what the first store
    // still has in memory.
    auto reader = open();
    EXPECT_EQ(only(*reader)->title, "X");
    EXPECT_EQ(only(*reader)->dueDate, reminder->dueDate);
  }
}

// The file holds a to-do and an event, so removing the reminder cuts out the VTODO block and must
// not delete the file. The remaining text is compared byte for byte.
TEST_F(FaithfulStoreTest, RemovalKeepsTheFilesOtherComponentsAndChecksForConflicts) {
  std::string shared =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:p\r\nSUMMARY:mine\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nUID:e\r\nSUMMARY:their event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  writeFile(list() / "shared.ics", shared);
  auto store = open();
  ASSERT_TRUE(store->removeReminder(only(*store)).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_EQ(testing::readFile(list() / "shared.ics"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
            "BEGIN:VEVENT\r\nUID:e\r\nSUMMARY:their event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  auto reader = open();
  EXPECT_TRUE(fetchList(*reader, kList).empty());

  // Another program changed the file after it was read: nothing is written.
  writeFile(list() / "shared.ics", shared);
  auto late = open();
  ReminderRef reminder = only(*late);
  // The extra line break alters no component, only the file's bytes and size, and that is enough
  // to count as another version.
  writeFile(list() / "shared.ics", shared + "\r\n");
  auto meddled = snapshot(root());
  // Removal is accepted here and the clash shows at commit(), so callers have to check the status
  // of both.
  ASSERT_TRUE(late->removeReminder(reminder).isOk());
  EXPECT_EQ(late->commit().code(), StatusCode::Conflict);
  EXPECT_EQ(testing::describeDifference(meddled, snapshot(root())), "");
}

// Years 1 to 9999 must survive a round trip, and the years just outside are refused by
// saveReminder() itself, before any commit. 2999 and 3001 lie on either side of the year 3000, and
// year 1 gives an alarm far before 1970, with negative seconds.
TEST_F(FaithfulStoreTest, DueDatesAndAlarmsOfEveryYearAndRefusalsOutsideThem) {
  struct Case {
    int year;
    bool stored;
  };
  const Case cases[] = {{1, true}, {2999, true}, {3001, true}, {9999, true}, {0, false}, {10000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    fs::remove_all(list());
    SetUp();
    auto store = open();
    ReminderRef created = store->newReminder();
    created->listIdentifier = kList;
    created->title = "far";
    created->dueDate = DateComponents{c.year, 12, 31, 23, 59, 58, "UTC"};
    // The alarm at the due instant, computed the long way.
    long long days = 0;
    // One of these two loops runs, depending on the side of 1970. For year 1 the second takes away
    // the 719162 days of the years 1 to 1969.
    for (int y = 1970; y < c.year; ++y) days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
    for (int y = c.year; y < 1970; ++y) days -= (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
    // `days` reaches 1 January; 31 December is 364 days on, or 365 in a leap year. 86398 is
    // 23:59:58 as seconds: 82800 + 3540 + 58. The sums are whole numbers far below 2^53, so the
    // double is exact and the alarm can be compared with EXPECT_EQ.
    double seconds = (days + 364 + ((c.year % 4 == 0 && (c.year % 100 != 0 || c.year % 400 == 0)) ? 1 : 0)) * 86400.0 +
                     86398.0;
    created->alarms.push_back({Instant(Seconds(seconds)), ""});
    Status saved = store->saveReminder(created);
    EXPECT_EQ(saved.isOk(), c.stored) << saved.message();
    if (!c.stored) {
      // The refusal has to say what is wrong with the value, and since nothing was stored there is
      // nothing to read back.
      EXPECT_NE(saved.message().find("year"), std::string::npos) << saved.message();
      continue;
    }
    ASSERT_TRUE(store->commit().isOk());
    auto reader = open();
    ReminderRef read = only(*reader);
    EXPECT_EQ(read->dueDate, created->dueDate);
    ASSERT_EQ(read->alarms.size(), 1u);
    EXPECT_EQ(read->alarms[0].absoluteDate, created->alarms[0].absoluteDate);
    // Saving what was just read must not touch the file, which also shows that date and alarm are
    // written back in the form they were read from.
    auto before = snapshot(root());
    ASSERT_TRUE(reader->saveReminder(read).isOk());
    ASSERT_TRUE(reader->commit().isOk());
    EXPECT_EQ(testing::describeDifference(before, snapshot(root())), "");
  }
}

// Two files share a UID, so three files give two reminders and one warning that names both copies.
// From then on the pair acts as one reminder for saving and removing.
TEST_F(FaithfulStoreTest, CopiesOfAReminderAreUpdatedAndRemovedTogether) {
  writeFile(list() / "a.ics", todoFile({"UID:same", "SUMMARY:Old", "PRIORITY:1"}));
  writeFile(list() / "zz-copy.ics", todoFile({"UID:same", "SUMMARY:Old", "DUE;VALUE=DATE:20240501"}));
  writeFile(list() / "other.ics", todoFile({"UID:other", "SUMMARY:Other"}));
  auto store = open();
  std::vector<ReminderRef> reminders = fetchList(*store, kList);
  ASSERT_EQ(reminders.size(), 2u);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("a.ics and zz-copy.ics"), std::string::npos) << warnings_[0];

  // An unchanged sync leaves both files as they are.
  auto before = snapshot(root());
  for (const ReminderRef& reminder : reminders) ASSERT_TRUE(store->saveReminder(reminder).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_EQ(testing::describeDifference(before, snapshot(root())), "");

  // A new title reaches both; each keeps its own other lines.
  ReminderRef same = findByTitle(reminders, "Old");
  same->title = "New";
  ASSERT_TRUE(store->saveReminder(same).isOk());
  ASSERT_TRUE(store->commit().isOk());
  // PRIORITY stands in one copy and DUE in the other, so both surviving shows that the new title
  // was put into each file on its own, not one file copied over the other.
  std::string a = testing::readFile(list() / "a.ics"), copy = testing::readFile(list() / "zz-copy.ics");
  EXPECT_NE(a.find("SUMMARY:New\r\n"), std::string::npos);
  EXPECT_NE(a.find("PRIORITY:1\r\n"), std::string::npos);
  EXPECT_NE(copy.find("SUMMARY:New\r\n"), std::string::npos);
  EXPECT_NE(copy.find("DUE;VALUE=DATE:20240501\r\n"), std::string::npos);

  // Saved again in the same run, then removed: no copy survives.
  same->title = "Newer";
  // The first commit changed both files. The store must take its own writes as the known version,
  // or this second commit would end in a conflict.
  ASSERT_TRUE(store->saveReminder(same).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_NE(testing::readFile(list() / "zz-copy.ics").find("SUMMARY:Newer\r\n"), std::string::npos);
  auto reader = open();
  ReminderRef again = findByTitle(fetchList(*reader, kList), "Newer");
  ASSERT_TRUE(again);
  ASSERT_TRUE(reader->removeReminder(again).isOk());
  ASSERT_TRUE(reader->commit().isOk());
  // Both copies must go: one left behind would bring the reminder back at the next read. other.ics
  // has another UID and stays.
  EXPECT_FALSE(fs::exists(list() / "a.ics"));
  EXPECT_FALSE(fs::exists(list() / "zz-copy.ics"));
  EXPECT_TRUE(fs::exists(list() / "other.ics"));
}

}  // namespace
}  // namespace kivo
