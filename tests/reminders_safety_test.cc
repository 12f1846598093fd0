// What the tool must never do to the user's data: touch reminders and
// files it does not manage, drop what it does not understand, follow a
// path it was handed, or overwrite a change another program committed.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/reminders_fixture.h"
#include "tests/reminders_store_view.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

const Json kRefused = {{"ok", false}, {"error", "Reminders would not save the changes"}};

// The sandbox but for the list, the children's stderr files and the
// store's own lock and journal at the root (whose comings and goings also
// change the root's time stamp).
Tree everythingOutside(const Sandbox& sandbox, const fs::path& list) {
  const std::string listPath = fs::relative(list, sandbox.dir()).string();
  const std::string root = fs::relative(sandbox.storeRoot(), sandbox.dir()).string();
  return filterTree(snapshotTree(sandbox.dir()), [&](const std::string& path) {
    return !path.starts_with("stderr-") && !path.starts_with(listPath + "/") && path != listPath &&
           !path.starts_with(root + "/.kivo") && path != root;
  });
}

// Files a user or another program left in the list.
const std::vector<std::pair<std::string, std::string>> kForeignFiles = {
    {"peer-open.ics", peerTodoFile("peer-open", {"SUMMARY:Buy milk", "DUE:20240501T100000"})},
    {"peer-done.ics", peerTodoFile("peer-done", {"SUMMARY:Paid", "STATUS:COMPLETED", "DUE:20240501T100000"})},
    // "kivodek-key:" inside a line is no marker.
    {"peer-mention.ics", peerTodoFile("peer-mention", {"SUMMARY:Notes", "DESCRIPTION:see kivodek-key:k1 here"})},
    {"garbage.ics", "this is not iCalendar\n"},
    {"truncated.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:truncated\r\nSUMMARY:hal"},
    {"empty.ics", ""},
    {"event.ics",
     "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//example.org//peer 1.0//EN\r\nBEGIN:VEVENT\r\nUID:event\r\n"
     "DTSTAMP:20240420T120000Z\r\nDTSTART:20240501T100000\r\nSUMMARY:Lunch\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
    {"readme.txt", "not an item\n"},
    {"attachments/scan.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
};

struct ForeignCase {
  const char* name;
  const char* request;  // "known" is added: the tool's own two reminders
};
void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

class ForeignFilesTest : public RemindersTest, public ::testing::WithParamInterface<ForeignCase> {};

// Whatever the request asks, files that no key claims keep every byte.
TEST_P(ForeignFilesTest, AreNeverChangedOrRemoved) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  ASSERT_EQ(first["added"], 2);
  const fs::path list = kivodekList();
  for (const auto& [name, bytes] : kForeignFiles) writeFile(list / name, bytes);
  Tree foreign = filterTree(snapshotTree(list), [&](const std::string& path) {
    return path != std::string(first["map"]["k1"]) + ".ics" && path != std::string(first["map"]["k2"]) + ".ics";
  });

  Json request = Json::parse(GetParam().request);
  request["known"] = first["map"];
  Json reply = syncCommitted(request);
  ASSERT_FALSE(reply.is_null());
  Tree after = snapshotTree(list);
  for (const auto& [path, state] : foreign) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " was removed";
    EXPECT_EQ(it->second, state) << path << " was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ForeignFilesTest,
    ::testing::Values(ForeignCase{"NoItems", R"({"items":[]})"},
                      ForeignCase{"RetireEverythingAndAForeignUid", R"({"retire":["k1","k2","peer-open"],"items":[]})"},
                      ForeignCase{"RetireUpdateAndCreate",
                                  R"({"retire":["k1"],"items":[{"key":"k2","title":"Write again","when":1714554000000},
                        {"key":"k3","title":"New","when":1714550400000}]})"},
                      ForeignCase{"ItemsLookingLikeForeignOnes",
                                  R"({"items":[{"key":"k1","title":"Buy milk","when":1714550400000},
                        {"key":"peer-open","title":"Buy milk","when":1714550400000}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A legacy key marker in the notes makes a reminder managed: it is adopted
// under that key, keeps its file, and loses only the marker line.
TEST_F(RemindersTest, AMarkedReminderIsAdoptedInItsOwnFile) {
  ASSERT_FALSE(syncCommitted(Json::object()).is_null());
  const fs::path list = kivodekList();
  writeFile(list / "from-old-version.ics", peerTodoFile("old-1", {"SUMMARY:Call", "DUE:20240501T100000",
                                                                  "DESCRIPTION:Bring forms\\nkivodek-key:k7\\n"}));

  Json reply = syncCommitted({{"items", {item("k7", "Call back", kMay1At0800Z)}}});
  EXPECT_EQ(reply["map"], (Json{{"k7", "old-1"}}));
  EXPECT_EQ(reply["added"], 0);
  EXPECT_EQ(reply["updated"], 1);
  ASSERT_EQ(itemFiles(list), std::vector<fs::path>{list / "from-old-version.ics"});
  auto todo = readTodo(list / "from-old-version.ics");
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->summary, "Call back");
  EXPECT_EQ(todo->description, "Bring forms");
}

// A zone whose own definition cannot be read within bounds (a change every
// minute) places no due date in time: every reminder that uses it, managed
// or a peer's, is named and left byte for byte, and the run ends at once.
TEST_F(RemindersTest, ARemindersDueInAZoneThatCannotBeReadIsNamedAndLeftAsItIs) {
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z)}}});
  ASSERT_EQ(first["added"], 1);
  const std::string managed = first["map"]["k1"];
  const fs::path list = kivodekList();
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Every/Minute\r\nBEGIN:STANDARD\r\nDTSTART:20200101T000000\r\n"
      "RRULE:FREQ=MINUTELY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  auto inThatZone = [&](const std::string& uid, const std::string& title) {
    std::string text = peerTodoFile(uid, {"SUMMARY:" + title, "DUE;TZID=Every/Minute:20240501T100000"});
    text.insert(text.find("BEGIN:VTODO"), zone);
    return text;
  };
  writeFile(list / (managed + ".ics"), inThatZone(managed, "Call"));
  writeFile(list / "peer.ics", inThatZone("peer", "Buy milk"));
  Tree before = snapshotTree(list);

  auto began = std::chrono::steady_clock::now();
  ToolRun run = sync({{"known", first["map"]}, {"items", {item("k1", "Call back", kMay1At0800Z + 3600000)}}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  std::vector<Json> replies = replyLines(run);
  ASSERT_EQ(replies.size(), 2u) << describe(run);
  EXPECT_EQ(replies[1]["ok"], true) << describe(run);
  EXPECT_EQ(replies[1]["updated"], 0) << describe(run);
  EXPECT_EQ(replies[1]["map"], first["map"]) << describe(run);
  EXPECT_EQ(snapshotTree(list), before);
  for (const std::string& uid : {managed, std::string("peer")}) {
    EXPECT_NE(run.errors.find("reminder \"" + uid + "\": its due date is in the time zone \"Every/Minute\""),
              std::string::npos)
        << run.errors;
  }
}

struct KeptPropertiesCase {
  const char* name;
  std::string title;
  double when;
  std::string due;
  std::vector<std::string> triggers;
};
void PrintTo(const KeptPropertiesCase& c, std::ostream* out) { *out << c.name; }

class KeptPropertiesTest : public RemindersTest, public ::testing::WithParamInterface<KeptPropertiesCase> {};

// An update rewrites what the tool owns (title; due date and, with it, the
// alarms) and writes everything else back as it was.
TEST_P(KeptPropertiesTest, PropertiesTheToolDoesNotOwnSurviveAnUpdate) {
  const KeptPropertiesCase& c = GetParam();
  Json first = syncCommitted({{"items", {item("k", "Call", kMay1At0800Z)}}});
  const std::string uid = first["map"]["k"];
  const fs::path file = kivodekList() / (uid + ".ics");
  std::string text =
      peerTodoFile(uid, {"SUMMARY:Call", "DUE:20240501T100000", "X-PEER-COLOUR:teal", "CATEGORIES:work,home",
                         "LOCATION:Office\\, 3rd floor", "PRIORITY:1", "DESCRIPTION:Ask about the invoice",
                         "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Reminder", "TRIGGER:-PT15M", "END:VALARM"});
  text.insert(text.find("BEGIN:VTODO"),
              "X-WR-CALNAME:Mine\r\nBEGIN:VJOURNAL\r\nUID:journal\r\nDTSTAMP:20240420T120000Z\r\n"
              "SUMMARY:Kept\r\nEND:VJOURNAL\r\n");
  writeFile(file, text);
  auto before = readTodo(file);
  ASSERT_TRUE(before);

  Json reply = syncCommitted({{"known", first["map"]}, {"items", {item("k", c.title, c.when)}}});
  EXPECT_EQ(reply["updated"], 1);
  auto after = readTodo(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->summary, c.title);
  EXPECT_EQ(after->due, c.due);
  EXPECT_EQ(after->alarmTriggers, c.triggers);
  for (const char* name : {"X-PEER-COLOUR", "CATEGORIES", "LOCATION", "PRIORITY", "DESCRIPTION", "UID"})
    EXPECT_EQ(after->property(name), before->property(name)) << name;
  std::string written = readFile(file);
  EXPECT_NE(written.find("X-WR-CALNAME:Mine"), std::string::npos) << written;
  EXPECT_NE(written.find("SUMMARY:Kept"), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KeptPropertiesTest,
    ::testing::Values(KeptPropertiesCase{"TitleOnly", "Call back", kMay1At0800Z, "20240501T100000", {"-PT15M"}},
                      KeptPropertiesCase{
                          "DueDate", "Call", kMay1At0800Z + 3600000, "20240501T110000", {"20240501T090000Z"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Identifiers come from the host and name UIDs, never files: one that looks
// like a path, or names a reminder of another list, claims nothing and
// touches nothing. Keys that look like paths are only keys.
TEST_F(RemindersTest, PathLikeIdentifiersTouchNoPath) {
  Json first = syncCommitted({{"items", {item("k0", "Call", kMay1At0800Z)}}});
  const std::string id0 = first["map"]["k0"];
  const fs::path list = kivodekList();
  const fs::path account = list.parent_path();
  writeFile(account / "other" / "displayname", "Other");
  writeFile(account / "other" / "victim.ics", peerTodoFile("victim", {"SUMMARY:Not yours"}));
  writeFile(storeRoot() / "x.ics", peerTodoFile("x", {"SUMMARY:Loose"}));
  writeFile(sandbox.dir() / "x", "outside the store\n");
  writeFile(sandbox.dir() / "abs.ics", peerTodoFile("abs", {"SUMMARY:Absolute"}));
  auto outsideTheList = [&] { return everythingOutside(sandbox, list); };
  Tree before = outsideTheList();

  const Json known = {{"k0", id0},
                      {"dotdot", "../x"},
                      {"slash", "a/b"},
                      {"empty", ""},
                      {"absolute", (sandbox.dir() / "abs.ics").string()},
                      {"otherList", "victim"},
                      {"otherListPath", "../other/victim"},
                      {"escape", id0 + "/../../x"}};
  // Json::array: a brace list of one Json is a copy of it for clang, an
  // array for GCC.
  Json items = Json::array({item("k0", "Call", kMay1At0800Z)});
  for (const char* key : {"dotdot", "slash", "empty", "absolute", "../../x", "a/b/c"})
    items.push_back(item(key, std::string("Item ") + key, kMay1At0800Z));
  Json reply = syncCommitted({{"known", known}, {"items", items}});

  EXPECT_EQ(reply["added"], 6);
  EXPECT_EQ(reply["removed"], 0) << "unclaimed keys of other reminders must not remove them";
  EXPECT_EQ(reply["map"]["k0"], id0);
  ASSERT_EQ(reply["map"].size(), 7u);
  std::set<std::string> expectedFiles;
  for (const auto& [key, id] : reply["map"].items()) {
    const std::string uid = id;
    EXPECT_FALSE(uid.empty() || uid.find('/') != std::string::npos || uid == "victim" || uid == "x")
        << key << ": " << uid;
    expectedFiles.insert(list / (uid + ".ics"));
  }
  std::set<std::string> files;
  for (const fs::path& file : itemFiles(list)) files.insert(file);
  EXPECT_EQ(files, expectedFiles);
  EXPECT_EQ(describeDifference(before, outsideTheList()), "");
}

// A UID is whatever the program that made the reminder chose, here one
// that looks like a path. Adopted, updated and finally removed, the
// reminder is only ever its own file.
TEST_F(RemindersTest, AReminderWhoseUidLooksLikeAPathStaysInItsFile) {
  ASSERT_FALSE(syncCommitted(Json::object()).is_null());
  const fs::path list = kivodekList();
  const std::string uid = "../../escaped";
  writeFile(list / "hostile.ics",
            peerTodoFile(uid, {"SUMMARY:Call", "DUE:20240501T100000", "DESCRIPTION:kivodek-key:k1"}));
  writeFile(sandbox.dir() / "escaped.ics", "outside\n");
  auto outsideTheList = [&] { return everythingOutside(sandbox, list); };
  Tree before = outsideTheList();

  Json adopted = syncCommitted({{"items", {item("k1", "Call back", kMay1At0800Z + 3600000)}}});
  EXPECT_EQ(adopted["map"], (Json{{"k1", uid}}));
  EXPECT_EQ(adopted["updated"], 1);
  ASSERT_EQ(itemFiles(list), std::vector<fs::path>{list / "hostile.ics"});
  auto todo = readTodo(list / "hostile.ics");
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->summary, "Call back");
  EXPECT_EQ(todo->due, "20240501T110000");
  EXPECT_EQ(describeDifference(before, outsideTheList()), "");

  Json swept = syncCommitted({{"known", adopted["map"]}, {"items", Json::array()}});
  EXPECT_EQ(swept["removed"], 1);
  EXPECT_TRUE(itemFiles(list).empty());
  EXPECT_EQ(describeDifference(before, outsideTheList()), "");
}

// Two syncs that read the same reminders and then both commit: the second
// must notice that the first changed the files under it.
struct RaceCase {
  const char* name;
  Json first;   // items of the run that commits first
  Json second;  // items of the run that commits second
  bool secondRefused;
  std::map<std::string, std::string> titles;  // key of the setup → title after both; absent = removed
};
void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class ConcurrentSyncTest : public RemindersTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(ConcurrentSyncTest, TheLaterCommitNeverOverwritesTheEarlierOne) {
  const RaceCase& c = GetParam();
  Json setup = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  ASSERT_EQ(setup["added"], 2);
  const fs::path list = kivodekList();

  ToolSession first(sandbox, remindersBinary());
  ToolSession second(sandbox, remindersBinary());
  ASSERT_TRUE(first.send(Json{{"known", setup["map"]}, {"items", c.first}}.dump() + "\n"));
  ASSERT_TRUE(second.send(Json{{"known", setup["map"]}, {"items", c.second}}.dump() + "\n"));
  Json firstMap = Json::parse(first.readLine(), nullptr, false);
  Json secondMap = Json::parse(second.readLine(), nullptr, false);
  ASSERT_EQ(firstMap.value("stage", ""), "map");
  ASSERT_EQ(secondMap.value("stage", ""), "map");

  first.send("go\n");
  ToolRun firstRun = first.finish();
  std::vector<Json> firstLines = replyLines(firstRun);
  ASSERT_EQ(firstLines.size(), 2u) << describe(firstRun);
  EXPECT_EQ(firstLines[1]["ok"], true) << describe(firstRun);
  Tree afterFirst = snapshotTree(storeRoot());

  second.send("go\n");
  ToolRun secondRun = second.finish();
  std::vector<Json> secondLines = replyLines(secondRun);
  ASSERT_EQ(secondLines.size(), 2u) << describe(secondRun);
  EXPECT_TRUE(secondRun.exit.exited && secondRun.exit.status == 0) << describe(secondRun);
  if (c.secondRefused) {
    EXPECT_EQ(secondLines[1], kRefused);
    EXPECT_EQ(describeDifference(afterFirst, snapshotTree(storeRoot())), "") << "a refused commit writes nothing";
    EXPECT_NE(secondRun.errors.find("another program changed the reminders"), std::string::npos)
        << "standard error tells a conflict from a write error: " << describe(secondRun);
  } else {
    EXPECT_EQ(secondLines[1]["ok"], true) << describe(secondRun);
  }

  std::map<std::string, std::string> titles;
  for (const auto& [key, id] : setup["map"].items())
    if (auto todo = todoWithUid(list, id.get<std::string>())) titles[key] = todo->summary.value_or("");
  EXPECT_EQ(titles, c.titles);
  // The refused run's new reminders (k9) must not exist.
  if (c.secondRefused && secondMap["map"].contains("k9")) {
    EXPECT_FALSE(todoWithUid(list, secondMap["map"]["k9"].get<std::string>()));
  }
}

const Json kCall = item("k1", "Call", kMay1At0800Z);
const Json kWrite = item("k2", "Write", kMay1At0800Z);

INSTANTIATE_TEST_SUITE_P(
    Races, ConcurrentSyncTest,
    ::testing::Values(
        RaceCase{"BothRetitle",
                 {item("k1", "Call A", kMay1At0800Z), kWrite},
                 {item("k1", "Call B", kMay1At0800Z), kWrite, item("k9", "New", kMay1At0800Z)},
                 true,
                 {{"k1", "Call A"}, {"k2", "Write"}}},
        RaceCase{
            "RemovedThenRetitled", Json::array({kWrite}), {item("k1", "Call B", kMay1At0800Z), kWrite}, true, {{"k2", "Write"}}},
        RaceCase{"RetitledThenRemoved",
                 {item("k1", "Call A", kMay1At0800Z), kWrite},
                 {kWrite, item("k9", "New", kMay1At0800Z)},
                 true,
                 {{"k1", "Call A"}, {"k2", "Write"}}},
        RaceCase{"DifferentReminders",
                 {item("k1", "Call A", kMay1At0800Z), kWrite},
                 {kCall, item("k2", "Write B", kMay1At0800Z)},
                 false,
                 {{"k1", "Call A"}, {"k2", "Write B"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two runs that find no list at the same moment in an account without it.
// A store that does not exist yet is one of the scenarios every backend
// runs (reminders_scenarios.cc); this start is the vdir tree's own.
TEST_F(RemindersTest, TwoRunsInAnAccountWithoutTheListCreateOne) {
  std::unique_ptr<ReminderStoreView> store = openVdirViewWithEmptyAccount(sandbox);
  expectTwoFirstRunsMakeOneList(sandbox, *store);
}

}  // namespace
}  // namespace kivo::hosttest
