/*
 * Runs the tool on a JSON request and turns its raw output into checked replies. A request goes
 * through sync, replyLines splits and parses what comes back, and syncCommitted insists on a map
 * reply followed by a final one. Broken output is recorded as a test failure, so callers check the
 * number of lines before indexing.
 */
#include "tests/reminders_fixture.h"

#include <cstdlib>

namespace kivo::hosttest {

namespace fs = std::filesystem;

std::string remindersBinary() {
  // Another build (an installed one, say) can be put under test instead.
  if (const char* other = getenv("KIVO_REMINDERS_UNDER_TEST"); other && *other) return other;
  // Reached also when the variable is set but empty.
  return KIVO_REMINDERS_BINARY;
}

std::vector<Json> replyLines(const ToolRun& run) {
  std::vector<Json> lines;
  const std::string& out = run.output;
  if (!out.empty() && out.back() != '\n') ADD_FAILURE() << "output does not end with a line feed:\n" << out;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // An unterminated last line, already reported above, is still parsed.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // Steps over the line feed: for "{}\n" end is 2 and start becomes 3, the size, so no empty
    // last line is parsed.
    start = end + 1;
    if (line.find('\r') != std::string::npos) ADD_FAILURE() << "carriage return in a reply line: " << line;
    // With exceptions off, bad JSON comes back as a discarded value, which is reported and left
    // out of the result.
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      ADD_FAILURE() << "reply line is not a JSON object: [" << line << "]";
      continue;
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

Json item(const std::string& key, const std::string& title, double whenMilliseconds) {
  return Json{{"key", key}, {"title", title}, {"when", whenMilliseconds}};
}

std::string peerTodoFile(const std::string& uid, const std::vector<std::string>& todoLines) {
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//example.org//peer 1.0//EN\r\nBEGIN:VTODO\r\n"
      "DTSTAMP:20240420T120000Z\r\nUID:" +
      uid + "\r\n";
  for (const std::string& line : todoLines) text += line + "\r\n";
  return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

std::string describe(const ToolRun& run) {
  std::string text = "stdout: [" + run.output + "]\n";
  // Checked first, so that a run killed for its time reads as a timeout.
  if (run.exit.timedOut)
    text += "timed out and killed\n";
  else if (run.exit.exited)
    text += "exit status " + std::to_string(run.exit.status) + "\n";
  else
    text += "ended by signal " + std::to_string(run.exit.signal) + "\n";
  if (!run.errors.empty()) text += "stderr: [" + run.errors + "]\n";
  return text;
}

ToolRun RemindersTest::sync(const Json& request, std::optional<std::string_view> confirmation) {
  return runSync(sandbox, remindersBinary(), request.dump(), confirmation);
}

Json RemindersTest::syncCommitted(const Json& request) {
  ToolRun run = sync(request);
  std::vector<Json> lines = replyLines(run);
  EXPECT_TRUE(run.exit.exited && run.exit.status == 0) << describe(run);
  // Guards the indexing below; replyLines keeps only objects, which value() needs.
  if (lines.size() != 2) {
    ADD_FAILURE() << "expected a map reply and a final reply\n" << describe(run);
    return Json();
  }
  EXPECT_EQ(lines[0].value("stage", ""), "map") << describe(run);
  EXPECT_EQ(lines[1].value("ok", false), true) << describe(run);
  EXPECT_EQ(lines[0]["map"], lines[1]["map"]) << "map and final reply name different reminders\n" << describe(run);
  return lines[1];
}

fs::path RemindersTest::kivodekList() const {
  std::vector<fs::path> lists = collectionsTitled(storeRoot(), "KivoDek");
  if (lists.size() != 1) {
    ADD_FAILURE() << "expected one KivoDek list, found " << lists.size();
    return {};
  }
  return lists[0];
}

Tree RemindersTest::storeItems() const {
  return filterTree(snapshotTree(storeRoot()), [](const std::string& path) {
    fs::path p(path);
    // Both conditions count: "a.ics" is kept, ".a.ics" and "a.txt" are not.
    return p.extension() == ".ics" && !p.filename().string().starts_with(".");
  });
}

Tree sandboxState(const Sandbox& sandbox) {
  // A stderr file left by a run would otherwise show up as a difference between two snapshots.
  return filterTree(snapshotTree(sandbox.dir()), [](const std::string& path) { return !path.starts_with("stderr-"); });
}

}  // namespace kivo::hosttest
