// The host's side of a kivo-reminders run, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/sandbox.h"
#include "tests/store_files.h"
#include "tests/tool_session.h"

namespace kivo::hosttest {

// Replies are compared member by member, whatever order the tool wrote
// them in: nlohmann::json keeps object members sorted by name.
using Json = nlohmann::json;

// The tool's one line for a request it cannot read.
inline const Json kBadInput = {{"ok", false}, {"error", "bad input"}};

// Everything in the sandbox but the children's stderr files.
Tree sandboxState(const Sandbox& sandbox);

// The path of the kivo-reminders binary under test: the one built here,
// or the one KIVO_REMINDERS_UNDER_TEST names.
std::string remindersBinary();

// The lines of a run's standard output, parsed. Adds a test failure for
// any line that breaks the framing the host relies on: every line is one
// JSON object followed by exactly one line feed, with no carriage return
// and nothing after the last line feed.
std::vector<Json> replyLines(const ToolRun& run);

// A request item.
Json item(const std::string& key, const std::string& title, double whenMilliseconds);

// An iCalendar file holding one VTODO as another program writes it: CR LF
// line ends, a DTSTAMP, the UID, then `todoLines` in the order given.
std::string peerTodoFile(const std::string& uid, const std::vector<std::string>& todoLines);

// Failure text for a run: its output, exit and standard error.
std::string describe(const ToolRun& run);

// A test with its own sandbox, driving kivo-reminders as the host does.
class RemindersTest : public ::testing::Test {
 protected:
  Sandbox sandbox;

  std::filesystem::path storeRoot() const { return sandbox.storeRoot(); }

  // A full run with the host's usual exchange (see runSync).
  ToolRun sync(const Json& request, std::optional<std::string_view> confirmation = "go\n");

  // A full run that must end with a final reply; gives that reply (or null
  // after a test failure). Checks that the map reply came first and names
  // the same map.
  Json syncCommitted(const Json& request);

  // The one collection titled "KivoDek"; a test failure and an empty path
  // when there is not exactly one.
  std::filesystem::path kivodekList() const;

  // The item files of the store (every collection), with their bytes.
  Tree storeItems() const;
};

// Due dates as the tool's platform writes them for the test time zone
// (Europe/Berlin): 2024-05-01T08:00:00Z is 10:00 local time.
inline constexpr double kMay1At0800Z = 1714550400000.0;

}  // namespace kivo::hosttest
