// The host's side of a kivo-calendar run, for the end-to-end tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/sandbox.h"
#include "tests/tool_session.h"

namespace kivo::hosttest {

// The path of the kivo-calendar binary under test: the one built here, or
// the one KIVO_CALENDAR_UNDER_TEST names.
std::string calendarBinary();

// One run of kivo-calendar and the one reply it wrote (null after a test
// failure).
struct CalendarRun {
  ToolRun run;
  nlohmann::json reply;
};

// Runs `kivo-calendar args...` in the sandbox as the host does. The reply
// line must come while standard input is still open (the tool reads none);
// adds a test failure unless the run wrote exactly one JSON object line,
// ending in one line feed, and exited with status 0.
CalendarRun runCalendarTool(Sandbox& sandbox, const std::vector<std::string>& args);

// Failure text for a run: its output, exit and standard error.
std::string describeRun(const ToolRun& run);

}  // namespace kivo::hosttest
