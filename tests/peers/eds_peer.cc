/*
 * Reads a session's tasks through a Python program in a process of its own, as a second opinion on
 * what the service holds. The program prints one JSON object a line, which becomes a PeerTask. A
 * test first asks whether interpreter and typelibs are there, then takes a reading, and checks its
 * error before its tasks. A reading is all or nothing: one bad line empties it.
 */
#include "tests/peers/eds_peer.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kivo::edstest {
namespace {

// Debian's interpreter, which python3-gi serves (a python3 earlier on PATH,
// such as a virtual environment's, may not have it).
constexpr const char* kInterpreter = "/usr/bin/python3";

// A missing key and a JSON null both count as absent. A value that is not a string throws, which
// readTasksAsPeer() turns into the reading's error.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
  auto at = object.find(key);
  if (at == object.end() || at->is_null()) return std::nullopt;
  return at->get<std::string>();
}

// at() throws for a key that must be there, while optionalText() lets it be absent. A null due
// leaves task.due as it was; any other due needs both "value" and "date".
PeerTask taskOf(const nlohmann::json& line) {
  PeerTask task;
  task.uid = line.at("uid").get<std::string>();
  task.summary = optionalText(line, "summary").value_or("");
  task.recurrenceId = optionalText(line, "recurrenceId");
  if (const nlohmann::json& due = line.at("due"); !due.is_null()) {
    task.due = PeerDue{due.at("value").get<std::string>(), optionalText(due, "tzid"), due.at("date").get<bool>()};
  }
  task.completed = optionalText(line, "completed");
  task.status = optionalText(line, "status");
  for (const nlohmann::json& alarm : line.at("alarms")) {
    task.alarms.push_back(
        PeerAlarm{optionalText(alarm, "trigger").value_or(""), optionalText(alarm, "related"),
                  optionalText(alarm, "action")});
  }
  return task;
}

std::string joined(const std::vector<testing::TimedLine>& lines) {
  std::string text;
  for (const testing::TimedLine& line : lines) text += line.text + "\n";
  return text;
}

}  // namespace

// Empty when the peer can run, otherwise the reason, fit for a skip message. The imports are tried
// in a real run of the interpreter, since its presence alone does not show that the typelibs are
// installed.
std::string edsPeerUnavailable() {
  if (::access(kInterpreter, X_OK) != 0) return std::string(kInterpreter) + " is not installed";
  testing::ChildProcess::Options options;
  options.inheritEnvironment = true;
  options.stdinFile = "/dev/null";
  auto probe = testing::ChildProcess::start(
      {kInterpreter, "-c",
       "import gi\n"
       "gi.require_version('ECal', '2.0')\n"
       "gi.require_version('EDataServer', '1.2')\n"
       "gi.require_version('ICalGLib', '3.0')\n"
       "from gi.repository import ECal, EDataServer, ICalGLib\n"},
      options);
  if (!probe) return std::string("cannot start ") + kInterpreter;
  probe->readToEnd(testing::Seconds(30));
  testing::ChildExit exit = probe->wait(testing::Seconds(30));
  if (exit.code() == 0) return {};
  return "python3-gi or the ECal, EDataServer and ICalGLib typelibs are missing: " + joined(probe->errorLines());
}

// Whenever error is set, tasks is empty. A list without tasks gives no lines and no error, so only
// error tells the two apart.
PeerReading readTasksAsPeer(const std::vector<std::string>& sessionEnvironment, const std::string& listTitle,
                            testing::Seconds limit) {
  PeerReading reading;
  testing::ChildProcess::Options options;
  options.environment = sessionEnvironment;
  options.inheritEnvironment = true;
  options.stdinFile = "/dev/null";
  auto peer = testing::ChildProcess::start({kInterpreter, KIVO_EDS_TASK_READER, listTitle}, options);
  if (!peer) {
    reading.error = std::string("cannot start ") + kInterpreter + " " + KIVO_EDS_TASK_READER;
    return reading;
  }
  std::vector<testing::TimedLine> lines = peer->readRemainingLines(limit);
  testing::ChildExit exit = peer->wait(testing::Seconds(5));
  // Judged before any line is parsed, so what a failed or unfinished peer did print is never taken
  // for the full list.
  if (exit.timedOut || exit.code() != 0) {
    reading.error = "the peer " + std::string(exit.timedOut ? "did not finish" : "failed") + " (exit " +
                    std::to_string(exit.code()) + "): " + joined(peer->errorLines());
    return reading;
  }
  for (const testing::TimedLine& line : lines) {
    // With exceptions turned off, text that is not JSON gives a discarded value, caught by the
    // check below along with missing keys.
    nlohmann::json parsed = nlohmann::json::parse(line.text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("uid") || !parsed.contains("due") ||
        !parsed.contains("alarms")) {
      reading.error = "the peer printed a line that is not a task: " + line.text;
      reading.tasks.clear();
      return reading;
    }
    try {
      reading.tasks.push_back(taskOf(parsed));
    } catch (const nlohmann::json::exception& wrong) {
      // Reached when the keys exist but a value has the wrong type, such as a number for "uid".
      reading.error =
          "the peer printed a task of an unexpected shape (" + std::string(wrong.what()) + "): " + line.text;
      reading.tasks.clear();
      return reading;
    }
  }
  return reading;
}

// Takes libical's prefix off, so that a prefixed Europe/Berlin compares equal to a plain one.
// Other TZIDs come back unchanged, and a due without one gives an empty string.
std::string zoneName(const PeerDue& due) {
  if (!due.tzid) return {};
  const std::string prefix = "/freeassociation.sourceforge.net/";
  return due.tzid->rfind(prefix, 0) == 0 ? due.tzid->substr(prefix.size()) : *due.tzid;
}

// Passes over changed occurrences, which share the UID but carry a recurrenceId. The pointer leads
// into `reading`, so it must not outlive it.
const PeerTask* findTask(const PeerReading& reading, const std::string& uid) {
  for (const PeerTask& task : reading.tasks) {
    if (task.uid == uid && !task.recurrenceId) return &task;
  }
  return nullptr;
}

}  // namespace kivo::edstest
