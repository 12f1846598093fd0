#include "reminders/replies.h"

#include <cmath>
#include <cstdint>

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

void say(int fd, const Json& object) { writeJsonLine(fd, object); }

void emit(int fd, const Json& object) { say(fd, object); }

Json errorReply(std::string_view text) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::string(text);
  return reply;
}

Json mapReply(const std::map<std::string, std::string>& outMap) {
  Json reply = Json::object();
  reply["stage"] = "map";
  reply["map"] = Json(outMap);
  return reply;
}

Json millisecondsJson(double milliseconds) {
  // Whole numbers inside the int64 range; 2^63 itself is just outside.
  if (std::trunc(milliseconds) == milliseconds && std::fabs(milliseconds) < 9223372036854775808.0) {
    return Json(static_cast<std::int64_t>(milliseconds));
  }
  return Json(milliseconds);
}

Json finalReply(const Reconciliation& result) {
  Json done = Json::array();
  for (const DoneEntry& entry : result.doneKeys) {
    Json item = Json::object();
    item["key"] = entry.key;
    item["when"] = entry.whenMilliseconds ? millisecondsJson(*entry.whenMilliseconds) : Json(0);
    done.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["added"] = result.added;
  reply["updated"] = result.updated;
  reply["removed"] = result.removed;
  reply["map"] = Json(result.outMap);
  reply["done"] = std::move(done);
  reply["retired"] = Json(result.retiredKeys);
  return reply;
}

}  // namespace kivo
