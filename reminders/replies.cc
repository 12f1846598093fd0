#include "reminders/replies.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/json_text.h"
#include "common/utf8.h"

namespace kivo {

std::string fetchFailureNotice(const Status& failure) {
  return "the list was not read, nothing is changed: " + failure.message();
}

std::string commitFailureNotice(const Status& failure) {
  if (failure.isConflict()) {
    return "the changes were not saved, nothing was written: another program changed the reminders since they "
           "were read (" + failure.message() + ")";
  }
  return "the changes were not saved: the store could not be written (" + std::string(describe(failure.code())) +
         ": " + failure.message() + ")";
}

void say(int fd, std::string_view line) { writeAll(fd, line); }

void emit(int fd, std::string_view line) { say(fd, line); }

std::string errorReply(std::string_view text) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::string(text);
  return jsonLine(reply).value_or("");
}

namespace {

// A name-to-text map as a JSON object, written by hand: the map of a large
// library is most of the replies, and building it as a JSON value first
// took longer than writing it. Names that are not valid UTF-8 could become
// equal once repaired, which only the JSON writer resolves (the later one
// is kept): the map is then written by it.
// Whether the repair of json_line.h changes `name`; ASCII never changes (the
// usual name, decided without a copy).
bool changedByRepair(const std::string& name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && repairUtf8(name) != name;
}

void appendTextMap(std::string& out, const std::map<std::string, std::string>& map) {
  for (const auto& [name, value] : map) {
    if (changedByRepair(name)) {
      std::string text = jsonLine(Json(map)).value_or("{}\n");
      out.append(text, 0, text.size() - 1);
      return;
    }
  }
  out += '{';
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it != map.begin()) out += ',';
    appendJsonString(out, it->first);
    out += ':';
    appendJsonString(out, it->second);
  }
  out += '}';
}

}  // namespace

std::string mapReply(const std::map<std::string, std::string>& outMap) {
  std::string line = "{\"stage\":\"map\",\"map\":";
  appendTextMap(line, outMap);
  line += "}\n";
  return line;
}

Json millisecondsJson(double milliseconds) {
  // Whole numbers inside the int64 range; 2^63 itself is just outside.
  if (std::trunc(milliseconds) == milliseconds && std::fabs(milliseconds) < 9223372036854775808.0) {
    return Json(static_cast<std::int64_t>(milliseconds));
  }
  return Json(milliseconds);
}

std::string finalReply(const Reconciliation& result) {
  std::string line = "{\"ok\":true,\"added\":" + std::to_string(result.added) +
                     ",\"updated\":" + std::to_string(result.updated) +
                     ",\"removed\":" + std::to_string(result.removed) + ",\"map\":";
  appendTextMap(line, result.outMap);
  line += ",\"done\":[";
  for (size_t i = 0; i < result.doneKeys.size(); ++i) {
    const DoneEntry& entry = result.doneKeys[i];
    line += i ? ",{\"key\":" : "{\"key\":";
    appendJsonString(line, entry.key);
    line += ",\"when\":";
    line += entry.whenMilliseconds ? millisecondsJson(*entry.whenMilliseconds).dump() : "0";
    line += '}';
  }
  line += "],\"retired\":[";
  for (size_t i = 0; i < result.retiredKeys.size(); ++i) {
    if (i) line += ',';
    appendJsonString(line, result.retiredKeys[i]);
  }
  line += "]}\n";
  return line;
}

}  // namespace kivo
