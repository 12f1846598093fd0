// Where the KivoDek list is found or made, in stores set up the way a user
// of khal, todoman and vdirsyncer has them, with the store's own settings
// files saying which account is which.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/reminders_fixture.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

struct ListCase {
  const char* name;
  std::map<std::string, std::string> files;  // relative to the store root
  // The directory, relative to the root, that must end up holding the new
  // reminder: "<account>/<collection>", or "<account>/*" for a list the
  // tool creates. Empty when no list can be had.
  std::string expectedList;
};
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ListResolutionTest : public RemindersTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListResolutionTest, FindsOrCreatesTheList) {
  const ListCase& c = GetParam();
  for (const auto& [path, bytes] : c.files) writeFile(storeRoot() / path, bytes);
  Tree before = snapshotTree(storeRoot());

  ToolRun run = sync({{"items", {item("k", "Call", kMay1At0800Z)}}});
  std::vector<Json> lines = replyLines(run);
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);

  if (c.expectedList.empty()) {
    ASSERT_EQ(lines.size(), 1u) << describe(run);
    EXPECT_EQ(lines[0], (Json{{"ok", false}, {"error", "no reminders list available"}}));
    EXPECT_EQ(describeDifference(before, snapshotTree(storeRoot())), "");
    return;
  }
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  ASSERT_EQ(lines[1]["added"], 1) << describe(run);
  const std::string uid = lines[1]["map"]["k"];
  std::vector<fs::path> holders;
  for (const auto& [path, state] : snapshotTree(storeRoot()))
    if (path.ends_with("/" + uid + ".ics")) holders.push_back(fs::path(path).parent_path());
  ASSERT_EQ(holders.size(), 1u);
  const fs::path expected(c.expectedList);
  if (expected.filename() == "*") {
    EXPECT_EQ(holders[0].parent_path(), expected.parent_path());
    EXPECT_FALSE(before.count(holders[0].string())) << "expected a new list, got " << holders[0];
    std::vector<fs::path> titled = collectionsTitled(storeRoot(), "KivoDek");
    EXPECT_NE(std::find(titled.begin(), titled.end(), storeRoot() / holders[0]), titled.end())
        << "the new list must be titled KivoDek";
  } else {
    EXPECT_EQ(holders[0], expected);
  }
  // Whatever was there before keeps its files.
  Tree after = snapshotTree(storeRoot());
  for (const auto& [path, state] : before) {
    if (state.directory || fs::path(path).filename().string().starts_with(".kivo")) continue;
    EXPECT_EQ(after[path].bytes, state.bytes) << path;
  }
}

const std::string kTodo = peerTodoFile("existing", {"SUMMARY:Existing"});

INSTANTIATE_TEST_SUITE_P(
    Stores, ListResolutionTest,
    ::testing::Values(ListCase{"OnlyAnAccountOfAnotherType", {{"exchange/.kivo-account", "type=other\n"}}, ""},
                      ListCase{"CalDavPreferredToLocal",
                               {{"a-local/.kivo-account", "type=local\n"}, {"b-dav/.kivo-account", "type=caldav\n"}},
                               "b-dav/*"},
                      ListCase{"AccountWithoutSettingsIsLocal", {{"mine/tasks/displayname", "Tasks"}}, "mine/*"},
                      ListCase{"DefaultListsAccountWins",
                               {{"a-dav/.kivo-account", "type=caldav\n"},
                                {"z-other/.kivo-account", "type=other\n"},
                                {"z-other/inbox/displayname", "Inbox"},
                                {".kivo-default-reminders", "z-other/inbox\n"}},
                               "z-other/*"},
                      ListCase{"ExistingListIsUsed",
                               {{"dav/.kivo-account", "type=caldav\n"},
                                {"dav/0a1b/displayname", "KivoDek"},
                                {"dav/0a1b/existing.ics", kTodo}},
                               "dav/0a1b"},
                      ListCase{"FirstOfTwoListsInStoreOrder",
                               {{"dav/b-list/displayname", "KivoDek"}, {"dav/a-list/displayname", "KivoDek\n"}},
                               "dav/a-list"},
                      ListCase{"TitleMustMatchExactly",
                               {{"mine/lower/displayname", "kivodek"}, {"mine/spaced/displayname", " KivoDek"}},
                               "mine/*"},
                      ListCase{"EventsOnlyCalendarDoesNotCount",
                               {{"mine/cal/displayname", "KivoDek"}, {"mine/cal/.kivo-collection", "serves=events\n"}},
                               "mine/*"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no store at all, a first run makes one, with an account for the
// list to live in.
TEST_F(RemindersTest, FreshStoreGetsAnAccountAndTheList) {
  ASSERT_FALSE(fs::exists(storeRoot()));
  Json reply = syncCommitted({{"items", {item("k", "Call", kMay1At0800Z)}}});
  ASSERT_EQ(reply["added"], 1);
  const fs::path list = kivodekList();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.parent_path().parent_path(), storeRoot());
  EXPECT_EQ(itemFiles(list), std::vector<fs::path>{list / (reply["map"]["k"].get<std::string>() + ".ics")});
}

}  // namespace
}  // namespace kivo::hosttest
