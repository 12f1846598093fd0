// Input the tool cannot take as it stands: bytes after the request, item
// dates no stored date can hold, identifiers that are not UTF-8, requests
// that contradict themselves, and settings files that are misspelt or not
// files at all. Each must end in replies the host can read, and none may
// cost the user a reminder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "tests/reminders_fixture.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const Json kDenied = {{"ok", false}, {"error", "denied"}};

// A NUL byte is not JSON text: whatever stands around it, the request is
// bad input, answered once, with nothing touched.
TEST(RemindersInput, ANulByteMakesTheRequestBadInput) {
  const std::string inputs[] = {
      "{}\0garbage\ngo\n"s,
      "{}\0\ngo\n"s,
      "{\"items\":[{\"key\":\"a\",\"title\":\"t\",\"when\":1714550400000}]}\0{\"x\":1}\ngo\n"s,
      "\0{}\ngo\n"s,
  };
  for (const std::string& input : inputs) {
    Sandbox sandbox;
    Tree before = sandboxState(sandbox);
    ToolRun run = runWithInput(sandbox, remindersBinary(), input);
    std::vector<Json> lines = replyLines(run);
    ASSERT_EQ(lines.size(), 1u) << describe(run);
    EXPECT_EQ(lines[0], kBadInput);
    EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);
    EXPECT_FALSE(fs::exists(sandbox.storeRoot()));
    EXPECT_EQ(describeDifference(before, sandboxState(sandbox)), "");
  }
}

// The item file of a reminder the tool created for `key`, with its bytes.
class HeldItemsTest : public RemindersTest {
 protected:
  void SetUp() override {
    Json first = syncCommitted({{"items", {item("a", "Call", kMay1At0800Z)}}});
    ASSERT_EQ(first["added"], 1);
    reminder_ = first["map"]["a"];
    list_ = kivodekList();
  }

  Tree listItems() const {
    return filterTree(snapshotTree(list_), [](const std::string& path) { return path.ends_with(".ics"); });
  }

  std::string reminder_;
  fs::path list_;
};

// An item whose "when" gives no date in the years 1 to 9999 cannot be
// written: its reminder stays exactly as it is, still stands for the key,
// and the item is named on standard error.
TEST_F(HeldItemsTest, AnItemWhoseDateCannotBeStoredKeepsItsReminder) {
  const double kDay = 86400000.0;
  struct Case {
    const char* what;
    double when;
    bool retire;
  } cases[] = {
      {"year 0", -62135596800000.0 - 2 * kDay, false},
      {"year 10000", 253402300800000.0 + kDay, false},
      {"far out", 1e20, false},
      {"far back", -1e20, false},
      {"year 0, key also retired", -62135596800000.0 - 2 * kDay, true},
  };
  for (const Case& c : cases) {
    Tree before = listItems();
    Json request = {{"known", {{"a", reminder_}}},
                    {"items", {item("a", "New title", c.when), item("n", "Never", c.when)}}};
    if (c.retire) request["retire"] = {"a"};
    ToolRun run = sync(request);
    std::vector<Json> lines = replyLines(run);
    ASSERT_EQ(lines.size(), 2u) << c.what << "\n" << describe(run);
    const Json& reply = lines[1];
    EXPECT_EQ(reply["map"], (Json{{"a", reminder_}})) << c.what;
    EXPECT_EQ(reply["removed"], 0) << c.what;
    EXPECT_EQ(reply["added"], 0) << c.what;
    EXPECT_EQ(reply["updated"], 0) << c.what;
    EXPECT_EQ(reply["retired"], Json::array()) << c.what;
    EXPECT_EQ(describeDifference(before, listItems()), "") << c.what;
    EXPECT_NE(run.errors.find("\"a\""), std::string::npos) << c.what << "\n" << describe(run);
    EXPECT_NE(run.errors.find("\"n\""), std::string::npos) << c.what << "\n" << describe(run);
  }
}

// The first instant of year 1 is a date like any other: whatever the
// store makes of it, the reminder is not removed.
TEST_F(HeldItemsTest, TheFirstMomentOfYearOneRemovesNothing) {
  Json reply = syncCommitted({{"known", {{"a", reminder_}}}, {"items", {item("a", "Call", -62135596800000.0)}}});
  EXPECT_EQ(reply["removed"], 0);
  EXPECT_EQ(reply["map"], (Json{{"a", reminder_}}));
  EXPECT_EQ(listItems().size(), 1u);
}

// One reminder known under two keys: retiring one key, or dropping it,
// while an item still stands for the reminder under the other keeps the
// reminder, and the reply claims no removal.
TEST_F(HeldItemsTest, AReminderAnotherItemStillUsesIsNotRemoved) {
  struct Case {
    const char* what;
    Json retire;
  } cases[] = {{"retired", {"a"}}, {"left out of the items", Json::array()}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string title = "Call again " + std::to_string(++round);
    ToolRun run = sync({{"known", {{"a", reminder_}, {"b", reminder_}}},
                        {"retire", c.retire},
                        {"items", {item("b", title, kMay1At0800Z)}}});
    std::vector<Json> lines = replyLines(run);
    ASSERT_EQ(lines.size(), 2u) << c.what << "\n" << describe(run);
    const Json& reply = lines[1];
    EXPECT_EQ(reply["removed"], 0) << c.what;
    EXPECT_EQ(reply["retired"], Json::array()) << c.what;
    EXPECT_EQ(reply["updated"], 1) << c.what;
    EXPECT_EQ(reply["map"], (Json{{"b", reminder_}})) << c.what;
    auto todo = todoWithUid(list_, reminder_);
    ASSERT_TRUE(todo) << c.what << ": the reminder is gone";
    EXPECT_EQ(todo->summary, title) << c.what;
  }
}

// A reminder whose UID is not UTF-8 (adopted through a legacy marker): the
// replies still come, with the identifier repaired, and the next run finds
// the reminder by that repaired identifier instead of making a second one.
TEST_F(RemindersTest, AnIdentifierThatIsNotUtf8StillGetsItsReplies) {
  ASSERT_FALSE(syncCommitted(Json::object()).is_null());
  const fs::path list = kivodekList();
  const std::string repaired = "bad\xEF\xBF\xBDuid";
  writeFile(list / "legacy.ics",
            peerTodoFile("bad\xffuid", {"SUMMARY:Call", "DUE:20240501T100000", "DESCRIPTION:kivodek-key:a"}));
  const std::string request = Json{{"items", {item("a", "Call", kMay1At0800Z)}}}.dump();

  // "go" sent together with the request: the commit must still be answered.
  ToolRun early = runWithInput(sandbox, remindersBinary(), request + "\ngo\n");
  std::vector<Json> lines = replyLines(early);
  ASSERT_EQ(lines.size(), 2u) << describe(early);
  EXPECT_EQ(lines[0], (Json{{"stage", "map"}, {"map", {{"a", repaired}}}}));
  EXPECT_EQ(lines[1]["ok"], true) << describe(early);
  EXPECT_EQ(lines[1]["map"], (Json{{"a", repaired}}));
  Tree afterFirst = storeItems();

  // The host now knows the repaired identifier.
  Json again = syncCommitted({{"known", {{"a", repaired}}}, {"items", {item("a", "Call", kMay1At0800Z)}}});
  EXPECT_EQ(again["map"], (Json{{"a", repaired}}));
  EXPECT_EQ(again["added"], 0) << "no second reminder for the key";
  EXPECT_EQ(again["updated"], 0);
  EXPECT_EQ(again["removed"], 0);
  EXPECT_EQ(describeDifference(afterFirst, storeItems()), "");
}

// A legacy marker is recognised only in its exact form, and its key is
// exactly what follows it: no trimming on either side.
TEST_F(RemindersTest, LegacyMarkersAreTakenExactlyAsWritten) {
  ASSERT_FALSE(syncCommitted(Json::object()).is_null());
  const fs::path list = kivodekList();
  writeFile(list / "sp.ics", peerTodoFile("sp-uid", {"SUMMARY:Trailing", "DESCRIPTION:kivodek-key:sp "}));
  const std::string lead = peerTodoFile("lead-uid", {"SUMMARY:Leading", "DESCRIPTION: kivodek-key:lead"});
  writeFile(list / "lead.ics", lead);
  Json reply = syncCommitted({{"items", {item("sp", "T", kMay1At0800Z), item("sp ", "Trailing", kMay1At0800Z),
                                         item("lead", "Leading", kMay1At0800Z)}}});
  EXPECT_EQ(reply["map"]["sp "], "sp-uid");
  EXPECT_NE(reply["map"]["sp"], "sp-uid");
  EXPECT_NE(reply["map"]["lead"], "lead-uid");
  EXPECT_EQ(readFile(list / "lead.ics"), lead) << "notes that only look like a marker are kept";
}

// Dates far in the future are ordinary: created once, then left alone.
TEST_F(RemindersTest, AReminderInTheYear4000IsCreatedOnceAndThenUnchanged) {
  constexpr double kMay1Of4000At0800Z = 64071072000000.0;
  Json first = syncCommitted({{"items", {item("far", "Far off", kMay1Of4000At0800Z)}}});
  ASSERT_EQ(first["added"], 1) << first.dump();
  const std::string identifier = first["map"]["far"];
  Tree created = storeItems();
  Json again = syncCommitted({{"known", {{"far", identifier}}}, {"items", {item("far", "Far off", kMay1Of4000At0800Z)}}});
  EXPECT_EQ(again["map"]["far"], identifier);
  EXPECT_EQ(again["added"], 0);
  EXPECT_EQ(again["updated"], 0) << "read back exactly as written";
  EXPECT_EQ(describeDifference(created, storeItems()), "");
}

struct SettingsFileCase {
  const char* name;
  std::function<void(const Sandbox&)> make;
  const char* named;  // must appear on standard error
};
void PrintTo(const SettingsFileCase& c, std::ostream* out) { *out << c.name; }

class SettingsFileTest : public RemindersTest, public ::testing::WithParamInterface<SettingsFileCase> {};

fs::path settingsFile(const Sandbox& sandbox) { return sandbox.configHome() / "kivo" / "settings.ini"; }

// A settings file the tool cannot trust denies reminders promptly, says
// why on standard error, and leaves the store alone.
TEST_P(SettingsFileTest, DeniesAndSaysWhy) {
  GetParam().make(sandbox);
  const auto started = std::chrono::steady_clock::now();
  ToolRun run = sync({{"items", {item("a", "Call", kMay1At0800Z)}}});
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 1u) << describe(run);
  EXPECT_EQ(lines[0], kDenied);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << describe(run);
  EXPECT_NE(run.errors.find(GetParam().named), std::string::npos) << describe(run);
  EXPECT_TRUE(storeItems().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsFileTest,
    ::testing::Values(
        SettingsFileCase{"MisspeltKey", [](const Sandbox& s) { s.writeSettings("[privacy]\nDeny-Reminders=true\n"); },
                     "Deny-Reminders"},
        SettingsFileCase{"MisspeltKeySetToFalse",
                     [](const Sandbox& s) { s.writeSettings("[privacy]\ndeny_reminders=false\n"); }, "deny_reminders"},
        SettingsFileCase{"GroupInOtherLetterCase",
                     [](const Sandbox& s) { s.writeSettings("[Privacy]\ndeny-reminders=true\n"); }, "[Privacy]"},
        SettingsFileCase{"Fifo",
                     [](const Sandbox& s) {
                       fs::create_directories(settingsFile(s).parent_path());
                       ASSERT_EQ(mkfifo(settingsFile(s).c_str(), 0600), 0);
                     },
                     "settings.ini"},
        SettingsFileCase{"Directory", [](const Sandbox& s) { fs::create_directories(settingsFile(s)); }, "settings.ini"},
        SettingsFileCase{"HugeFile",
                     [](const Sandbox& s) {
                       s.writeSettings("[privacy]\n");
                       fs::resize_file(settingsFile(s), 1ull << 32);
                     },
                     "settings.ini"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unknown names that govern no access are named, and nothing is denied.
TEST_F(RemindersTest, UnknownSettingsAreNamedButDenyNothing) {
  sandbox.writeSettings("[ui]\ntheme=dark\n[store]\nRoot=/elsewhere\n[privacy]\ndeny-reminders=false\n");
  ToolRun run = sync({{"items", {item("a", "Call", kMay1At0800Z)}}});
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  EXPECT_EQ(lines[1]["added"], 1);
  EXPECT_NE(run.errors.find("[ui]"), std::string::npos) << describe(run);
  EXPECT_NE(run.errors.find("Root"), std::string::npos) << describe(run);
}

}  // namespace
}  // namespace kivo::hosttest
