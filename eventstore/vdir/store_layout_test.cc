/*
 * Checks how a directory tree is understood as accounts, lists and reminders. The first tests feed
 * text straight to the parsers of the small settings files, which mostly fall back to a default on
 * odd input; only the default list file and colors can be rejected. The fixture tests then build a
 * root with account directories, list directories below them and item files inside, open a store
 * on it and compare its answers. An identifier such as a-local/inbox is the account and list
 * directory names joined by a slash.
 */
#include <gtest/gtest.h>

#include "common/settings.h"
#include "eventstore/vdir/store_settings.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

using testing::TempDir;
using testing::todoFile;
using testing::writeFile;

std::unique_ptr<EventStore> openDefaultAt(const std::filesystem::path& root) {
  Settings settings;
  settings.storeRoot = root;
  return openVdirStore(settings);
}

// Case, surrounding blanks and a carriage return do not matter, and the bare word caldav works
// without its key. The two fallbacks differ: a file that names no type is Local, while a type that
// is not known, such as exchange, is Other.
TEST(StoreSettingsTest, AccountTypesAreReadForgivingly) {
  struct Case {
    std::string text;
    AccountType type;
  };
  const Case cases[] = {
      {"", AccountType::Local},
      {"type=local\n", AccountType::Local},
      {"type=caldav\n", AccountType::CalDAV},
      {"  Type = CalDAV \r\n", AccountType::CalDAV},
      {"caldav", AccountType::CalDAV},
      {"# a comment\n\ntype=other\n", AccountType::Other},
      {"type=exchange", AccountType::Other},
      {"name=x\n", AccountType::Local},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAccountSettings(c.text), c.type) << c.text;
  for (AccountType type : {AccountType::Local, AccountType::CalDAV, AccountType::Other}) {
    // What the writer produces must be read back as the same type.
    EXPECT_EQ(parseAccountSettings(accountSettingsText(type)), type);
  }
}

// An unknown value counts as no setting, so a misspelled one hides the collection from neither
// side. VTODO is accepted as another word for reminders.
TEST(StoreSettingsTest, CollectionsServeBothUnlessTheirSettingSaysOtherwise) {
  struct Case {
    std::string text;
    bool events;
    bool reminders;
  };
  const Case cases[] = {
      {"", true, true},
      {"serves=reminders\n", false, true},
      {"serves = Events\r\n", true, false},
      {"serves=events,reminders", true, true},
      {"serves=both", true, true},
      {"serves=VTODO", false, true},
      {"serves=nonsense", true, true},
  };
  for (const Case& c : cases) {
    Serves serves = parseCollectionSettings(c.text);
    EXPECT_EQ(serves.events, c.events) << c.text;
    EXPECT_EQ(serves.reminders, c.reminders) << c.text;
  }
}

TEST(StoreSettingsTest, DefaultListFileMustNameTwoPlainComponents) {
  // Blanks and line ends around the text are dropped, then exactly two components must remain,
  // neither of them starting with a dot. The last case gives its length, 10, because a string
  // built from the bare literal would end at the NUL and become the valid work/ho.
  const std::pair<std::string, bool> cases[] = {
      {"work/home", true},     {"work/home\n", true}, {" work/home \r\n", true}, {"../x", false},
      {"work/../x", false},    {"work/..", false},    {"/etc/passwd", false},    {"work/home/extra", false},
      {".hidden/home", false}, {"work/.x", false},    {"work", false},           {"", false},
      {"work//home", false},   {std::string("work/ho\0me", 10), false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parseDefaultListFile(text).has_value(), valid) << text;
}

TEST(StoreSettingsTest, ColorsAndTitles) {
  EXPECT_EQ(parseColor("#ff0000"), (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
  // The last two digits are the opacity: 0x80 is 128, so 128 / 255. Without them the color is
  // opaque, 1.0.
  EXPECT_EQ(parseColor("#FF000080\n"), (std::vector<double>{1.0, 0.0, 0.0, 128 / 255.0}));
  EXPECT_FALSE(parseColor("red").has_value());
  EXPECT_FALSE(parseColor("#ff00zz").has_value());
  EXPECT_EQ(collectionTitle(std::string("Home\n"), "dir"), "Home");
  EXPECT_EQ(collectionTitle(std::string("Home\r\n"), "dir"), "Home");
  // Only one line end is removed. Spaces belong to the title, and so does the first of two
  // newlines.
  EXPECT_EQ(collectionTitle(std::string(" Home \n\n"), "dir"), " Home \n");
  EXPECT_EQ(collectionTitle(std::nullopt, "dir"), "dir");
}

class StoreLayoutTest : public ::testing::Test {
 protected:
  // Accounts are written out of name order, so a correct order in the answers is not an accident
  // of creation. The .keep file only makes the inbox directory exist without a displayname. The
  // hidden directories and the stray file must not appear as accounts or lists.
  void SetUp() override {
    const auto& root = dir_.path();
    writeFile(root / "b-caldav/.kivo-account", "type=caldav\n");
    writeFile(root / "b-caldav/tasks/displayname", "Tasks\n");
    writeFile(root / "b-caldav/tasks/color", "#00ff00");
    writeFile(root / "b-caldav/calendar/.kivo-collection", "serves=events\n");
    writeFile(root / "a-local/.kivo-account", "type=local");
    writeFile(root / "a-local/inbox/.keep", "");
    writeFile(root / ".hidden-account/list/displayname", "Hidden");
    writeFile(root / "a-local/.hidden-list/displayname", "Hidden");
    writeFile(root / "c-other/.kivo-account", "type=exchange");
    writeFile(root / "stray-file", "not an account");
  }

  TempDir dir_;
};

TEST_F(StoreLayoutTest, ListsAccountsAndReminderListsInNameOrder) {
  auto store = openDefaultAt(dir_.path());
  std::vector<Account> accounts = store->accounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].identifier, "a-local");
  EXPECT_EQ(accounts[0].type, AccountType::Local);
  EXPECT_EQ(accounts[1].identifier, "b-caldav");
  EXPECT_EQ(accounts[1].type, AccountType::CalDAV);
  // The type exchange is not known, yet the account is still listed.
  EXPECT_EQ(accounts[2].type, AccountType::Other);

  std::vector<ReminderList> lists = store->reminderLists();
  ASSERT_EQ(lists.size(), 2u);  // the events-only calendar and hidden directories are left out
  EXPECT_EQ(lists[0].identifier, "a-local/inbox");
  // Without a displayname the directory name serves as the title.
  EXPECT_EQ(lists[0].title, "inbox");
  EXPECT_EQ(lists[0].accountIdentifier, "a-local");
  EXPECT_EQ(lists[1].identifier, "b-caldav/tasks");
  EXPECT_EQ(lists[1].title, "Tasks");
}

TEST_F(StoreLayoutTest, DefaultListMustBeAnExistingReminderCollection) {
  // Having the right form is not enough: the path must lead to a visible collection that exists
  // and serves reminders.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"b-caldav/tasks\n", "b-caldav/tasks"},
      {"../x", std::nullopt},
      {"b-caldav/../../etc", std::nullopt},
      {"b-caldav/calendar", std::nullopt},  // serves events only
      {"b-caldav/missing", std::nullopt},
      {"a-local/.hidden-list", std::nullopt},
  };
  // The same store answers every case while the file changes under it, so the default has to be
  // read again on each call. Before the file exists there is no default.
  auto store = openDefaultAt(dir_.path());
  EXPECT_FALSE(store->defaultListForNewReminders().has_value());
  for (const auto& [text, expected] : cases) {
    writeFile(dir_.path() / ".kivo-default-reminders", text);
    std::optional<ReminderList> list = store->defaultListForNewReminders();
    EXPECT_EQ(list ? std::optional(list->identifier) : std::nullopt, expected) << text;
    if (list) {
      EXPECT_EQ(list->title, "Tasks");
    }
  }
}

TEST_F(StoreLayoutTest, FetchReturnsOnlyReminderItemsInNameOrder) {
  const auto list = dir_.path() / "a-local/inbox";
  writeFile(list / "b.ics", todoFile({"UID:uid-b", "SUMMARY:B"}));
  writeFile(list / "a.ics", todoFile({"UID:uid-a", "SUMMARY:A"}));
  writeFile(list / "no-uid.ics", todoFile({"SUMMARY:No UID"}));
  writeFile(list / "dup.ics", todoFile({"UID:uid-a", "SUMMARY:A again"}));
  writeFile(list / ".hidden.ics", todoFile({"UID:h", "SUMMARY:hidden"}));
  writeFile(list / "x.ics.tmp", todoFile({"UID:t", "SUMMARY:temporary"}));
  writeFile(list / "noextension", todoFile({"UID:n", "SUMMARY:no extension"}));
  writeFile(list / "event.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  writeFile(list / "garbage.ics", "\x01\x02 not a calendar");
  writeFile(list / "dir.ics/inner.ics", todoFile({"UID:d", "SUMMARY:in a directory"}));
  // Taken before the store is opened, so that changes made by opening are caught as well as those
  // made by fetching.
  auto before = testing::snapshot(dir_.path());

  auto store = openDefaultAt(dir_.path());
  // Three of the ten entries count. Hidden files, other extensions, an event, a directory named
  // dir.ics and even garbage are passed over without failing the fetch.
  std::vector<ReminderRef> reminders = testing::fetchList(*store, "a-local/inbox");
  std::vector<std::string> titles;
  for (const ReminderRef& reminder : reminders) titles.push_back(reminder->title.value_or("?"));
  // dup.ics holds a.ics's UID: one reminder, read from the first file by name.
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "No UID"}));
  EXPECT_EQ(reminders[0]->identifier, "uid-a");
  // Without a UID the file name minus its extension becomes the identifier, so no-uid.ics gives
  // no-uid.
  EXPECT_EQ(reminders[2]->identifier, "no-uid");
  for (const ReminderRef& reminder : reminders) EXPECT_EQ(reminder->listIdentifier, "a-local/inbox");

  // The identifier of a file without UID is the same on every read, and
  // reading changes no file.
  auto again = openDefaultAt(dir_.path());
  EXPECT_EQ(testing::fetchList(*again, "a-local/inbox")[2]->identifier, "no-uid");
  EXPECT_EQ(testing::describeDifference(before, testing::snapshot(dir_.path())), "");
}

TEST_F(StoreLayoutTest, FetchOfAMissingOrInvalidListAnswersNothing) {
  auto store = openDefaultAt(dir_.path());
  // Each of these must fail and not return an empty result, which would read as a list without
  // reminders. The path a-local/inbox/.. leads to a directory that exists, yet it is no valid
  // identifier; a-local names an account only.
  for (const char* identifier : {"a-local/missing", "../a-local", "a-local", "a-local/inbox/..", ""}) {
    EXPECT_FALSE(testing::fetchAndWait(*store, {identifier, "", std::nullopt}).isOk()) << identifier;
  }
}

}  // namespace
}  // namespace kivo
