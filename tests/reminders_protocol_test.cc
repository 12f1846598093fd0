// The exchange between host and kivo-reminders, seen from the host's side
// of the pipes: what the tool accepts, what it writes, and when it commits.

#include <gtest/gtest.h>

#include "tests/reminders_fixture.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

struct BadInputCase {
  const char* name;
  const char* input;
};
void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

class BadInputTest : public RemindersTest, public ::testing::WithParamInterface<BadInputCase> {};

// A request that is not one JSON object on the first line ends the run
// with a single error line, before the store is opened: no access is asked
// for, so not even a fresh store may appear.
TEST_P(BadInputTest, RepliesBadInputAndTouchesNothing) {
  Tree before = sandboxState(sandbox);
  ToolRun run = runWithInput(sandbox, remindersBinary(), GetParam().input);
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 1u) << describe(run);
  EXPECT_EQ(lines[0], kBadInput);
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);
  EXPECT_FALSE(fs::exists(storeRoot()));
  EXPECT_EQ(describeDifference(before, sandboxState(sandbox)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadInputTest,
    ::testing::Values(BadInputCase{"EmptyInput", ""}, BadInputCase{"EmptyLine", "\n"},
                      BadInputCase{"OnlySpaces", "   \n"}, BadInputCase{"OnlyCarriageReturn", "\r\n"},
                      // Only the first line is the request, and "{" alone is not JSON.
                      BadInputCase{"PrettyPrinted", "{\n  \"items\": []\n}\ngo\n"}, BadInputCase{"Array", "[]\ngo\n"},
                      BadInputCase{"String", "\"items\"\ngo\n"}, BadInputCase{"Number", "42\ngo\n"},
                      BadInputCase{"Null", "null\ngo\n"}, BadInputCase{"TextAfterTheObject", "{} x\ngo\n"},
                      BadInputCase{"TwoObjects", "{}{}\ngo\n"}, BadInputCase{"UnclosedObject", "{\"items\":[]\ngo\n"},
                      BadInputCase{"NotUtf8", "\xff\xfe\ngo\n"}, BadInputCase{"NoLineEnd", "[1,2]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemindersTest, EmptyRequestShowsAnEmptyMapAndCommitsNothingOnGo) {
  ToolRun run = runSync(sandbox, remindersBinary(), "{}");
  std::vector<Json> lines = replyLines(run);
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  EXPECT_EQ(lines[0], (Json{{"stage", "map"}, {"map", Json::object()}}));
  EXPECT_EQ(lines[1], (Json{{"ok", true},
                            {"added", 0},
                            {"updated", 0},
                            {"removed", 0},
                            {"map", Json::object()},
                            {"done", Json::array()},
                            {"retired", Json::array()}}));
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);
  EXPECT_TRUE(storeItems().empty());
}

// Members of other names are ignored, whatever their value.
TEST_F(RemindersTest, UnknownRequestMembersAreIgnored) {
  Json reply =
      syncCommitted({{"version", 3}, {"extra", {{"a", nullptr}}}, {"items", {item("k", "Call", kMay1At0800Z)}}});
  EXPECT_EQ(reply["added"], 1);
  EXPECT_EQ(reply["map"].size(), 1u);
}

// How the host delivers the request and the confirmation.
enum class Delivery {
  AfterMapReply,  // the confirmation is written once the map reply arrived
  SameWrite,      // request and confirmation in one write, before any reply
};

struct ConfirmationCase {
  const char* name;
  const char* requestEnd;    // what ends the request line
  const char* confirmation;  // written after it; then input is closed
  Delivery delivery;
  bool commits;
};
void PrintTo(const ConfirmationCase& c, std::ostream* out) { *out << c.name; }

class ConfirmationTest : public RemindersTest, public ::testing::WithParamInterface<ConfirmationCase> {};

// A run with pending changes of every kind (a retitle, a removal, a new
// reminder) commits all of them on "go" and none of them otherwise.
TEST_P(ConfirmationTest, CommitsEverythingOnGoAndNothingOtherwise) {
  const ConfirmationCase& c = GetParam();
  Json first = syncCommitted({{"items", {item("k1", "Call", kMay1At0800Z), item("k2", "Write", kMay1At0800Z)}}});
  ASSERT_EQ(first["map"].size(), 2u);
  const std::string id1 = first["map"]["k1"], id2 = first["map"]["k2"];
  const fs::path list = kivodekList();
  Tree before = snapshotTree(storeRoot());

  Json request = {{"known", first["map"]},
                  {"items", {item("k1", "Call back", kMay1At0800Z), item("k3", "Read", kMay1At0800Z)}}};
  const std::string requestLine = request.dump() + c.requestEnd;
  ToolRun run;
  if (c.delivery == Delivery::SameWrite) {
    run = runWithInput(sandbox, remindersBinary(), requestLine + c.confirmation);
  } else {
    ToolSession session(sandbox, remindersBinary());
    session.send(requestLine);
    session.readLine();
    session.send(c.confirmation);
    run = session.finish();
  }
  std::vector<Json> lines = replyLines(run);
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);
  ASSERT_GE(lines.size(), 1u) << describe(run);
  EXPECT_EQ(lines[0]["stage"], "map");
  EXPECT_EQ(lines[0]["map"]["k1"], id1);
  EXPECT_EQ(lines[0]["map"].size(), 2u);

  if (!c.commits) {
    EXPECT_EQ(lines.size(), 1u) << describe(run);
    EXPECT_EQ(describeDifference(before, snapshotTree(storeRoot())), "");
    return;
  }
  ASSERT_EQ(lines.size(), 2u) << describe(run);
  EXPECT_EQ(lines[1], (Json{{"ok", true},
                            {"added", 1},
                            {"updated", 1},
                            {"removed", 1},
                            {"map", lines[0]["map"]},
                            {"done", Json::array()},
                            {"retired", Json::array()}}));
  EXPECT_EQ(readTodos(list).size(), 2u);
  EXPECT_FALSE(todoWithUid(list, id2));
  auto k1 = todoWithUid(list, id1);
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->summary, "Call back");
  EXPECT_TRUE(todoWithUid(list, lines[1]["map"]["k3"]));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfirmationTest,
    ::testing::Values(ConfirmationCase{"Go", "\n", "go\n", Delivery::AfterMapReply, true},
                      ConfirmationCase{"CrLfOnBothLines", "\r\n", "go\r\n", Delivery::AfterMapReply, true},
                      ConfirmationCase{"GoAtEndOfInputWithoutLineFeed", "\n", "go", Delivery::AfterMapReply, true},
                      ConfirmationCase{"GoInTheSameWrite", "\n", "go\n", Delivery::SameWrite, true},
                      ConfirmationCase{"CrLfGoInTheSameWrite", "\r\n", "go\r\n", Delivery::SameWrite, true},
                      ConfirmationCase{"EndOfInput", "\n", "", Delivery::AfterMapReply, false},
                      ConfirmationCase{"EndOfInputInTheSameWrite", "\n", "", Delivery::SameWrite, false},
                      ConfirmationCase{"Capitalised", "\n", "Go\n", Delivery::AfterMapReply, false},
                      ConfirmationCase{"UpperCase", "\n", "GO\n", Delivery::AfterMapReply, false},
                      ConfirmationCase{"LeadingSpace", "\n", " go\n", Delivery::AfterMapReply, false},
                      ConfirmationCase{"TrailingSpace", "\n", "go \n", Delivery::AfterMapReply, false},
                      ConfirmationCase{"EmptyLine", "\n", "\n", Delivery::AfterMapReply, false},
                      ConfirmationCase{"ExtraCarriageReturn", "\n", "go\r\r\n", Delivery::AfterMapReply, false},
                      ConfirmationCase{"GoOnTheThirdLine", "\n", "\ngo\n", Delivery::AfterMapReply, false},
                      ConfirmationCase{"NoInTheSameWrite", "\n", "no\n", Delivery::SameWrite, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrivacySettingCase {
  const char* name;
  const char* settings;
  bool denied;
};
void PrintTo(const PrivacySettingCase& c, std::ostream* out) { *out << c.name; }

class PrivacySettingTest : public RemindersTest, public ::testing::WithParamInterface<PrivacySettingCase> {};

// The user's privacy setting decides access. A settings file that cannot
// be read denies rather than grants, and says so on standard error.
TEST_P(PrivacySettingTest, DeniesOrGrantsReminders) {
  sandbox.writeSettings(GetParam().settings);
  ToolRun run = sync({{"items", {item("k1", "Call", kMay1At0800Z)}}});
  std::vector<Json> lines = replyLines(run);
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);
  if (GetParam().denied) {
    ASSERT_EQ(lines.size(), 1u) << describe(run);
    EXPECT_EQ(lines[0], (Json{{"ok", false}, {"error", "denied"}}));
    EXPECT_TRUE(storeItems().empty());
  } else {
    ASSERT_EQ(lines.size(), 2u) << describe(run);
    EXPECT_EQ(lines[1]["added"], 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PrivacySettingTest,
    ::testing::Values(PrivacySettingCase{"DenyReminders", "[privacy]\ndeny-reminders=true\n", true},
                      PrivacySettingCase{"UnreadableSwitch", "[privacy]\ndeny-reminders=perhaps\n", true},
                      PrivacySettingCase{"MalformedFile", "this is not a key file\n[privacy\n", true},
                      PrivacySettingCase{"OnlyCalendarDenied", "[privacy]\ndeny-calendar=true\ndeny-speech=true\n", false},
                      PrivacySettingCase{"RemindersAllowed", "[privacy]\ndeny-reminders=false\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemindersTest, MalformedSettingsFileIsNamedOnStandardError) {
  sandbox.writeSettings("not a key file\n[privacy\n");
  ToolRun run = sync(Json::object());
  EXPECT_NE(run.errors.find("settings.ini"), std::string::npos) << describe(run);
}

}  // namespace
}  // namespace kivo::hosttest
