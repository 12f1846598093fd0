/*
 * Runs the calendar binary once in a sandbox and hands the tests its parsed reply. runCalendarTool
 * reads one line, then finishes the session, so it can judge first the timing of the reply and
 * then the shape of the whole output. Problems are recorded as test failures, and the reply stays
 * null when the output cannot be used.
 */
#include "tests/calendar_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivo::hosttest {

std::string calendarBinary() {
  if (const char* override = std::getenv("KIVO_CALENDAR_UNDER_TEST")) return override;
  return KIVO_CALENDAR_BINARY;
}

std::string describeRun(const ToolRun& run) {
  std::string text = "output: [" + run.output + "]\n";
  if (run.exit.timedOut) text += "timed out and killed\n";
  else if (run.exit.exited) text += "exit status " + std::to_string(run.exit.status) + "\n";
  else text += "ended by signal " + std::to_string(run.exit.signal) + "\n";
  return text + "standard error: [" + run.errors + "]";
}

CalendarRun runCalendarTool(Sandbox& sandbox, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {calendarBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolSession session(sandbox, argv);
  EXPECT_TRUE(session.started()) << "cannot start " << argv[0];
  // The reply must not wait for the end of input.
  std::string line = session.readLine();
  CalendarRun result;
  result.run = session.finish();
  const std::string& output = result.run.output;
  EXPECT_TRUE(result.run.exit.exited && result.run.exit.status == 0) << describeRun(result.run);
  EXPECT_FALSE(line.empty()) << "no line before the end of input\n" << describeRun(result.run);
  // The first line feed must also be the last byte: "{}\n" has it at index 2 of 3 bytes, while
  // "{}\n{}\n" fails because the first is at 2, not 5.
  if (output.empty() || output.back() != '\n' || output.find('\n') != output.size() - 1 ||
      output.find('\r') != std::string::npos) {
    ADD_FAILURE() << "not exactly one line ending in one line feed\n" << describeRun(result.run);
    return result;
  }
  // With exceptions turned off, malformed text comes back as a discarded value, so it ends in a
  // test failure with the run's details.
  nlohmann::json reply = nlohmann::json::parse(output, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    ADD_FAILURE() << "the reply is not a JSON object\n" << describeRun(result.run);
    return result;
  }
  result.reply = std::move(reply);
  return result;
}

}  // namespace kivo::hosttest
