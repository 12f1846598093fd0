#include "common/json_line.h"

#include <cerrno>
#include <unistd.h>

#include "common/utf8.h"

namespace kivo {
namespace {

// A copy of `value` whose strings and member names are valid UTF-8. Two
// member names that become equal keep the later value. Recursive: only for
// the shallow objects a tool builds.
Json repaired(const Json& value) {
  if (value.is_string()) return Json(repairUtf8(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    Json copy = Json::array();
    for (const Json& element : value) copy.push_back(repaired(element));
    return copy;
  }
  if (value.is_object()) {
    Json copy = Json::object();
    for (const auto& [name, member] : value.items()) copy[repairUtf8(name)] = repaired(member);
    return copy;
  }
  return value;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

}  // namespace

std::optional<std::string> jsonLine(const Json& object) noexcept {
  try {
    std::string line;
    try {
      line = compact(object);
    } catch (const Json::type_error&) {
      // The only type error of dump(): a string that is not valid UTF-8.
      line = compact(repaired(object));
    }
    line.push_back('\n');
    return line;
  } catch (...) {
    return std::nullopt;
  }
}

bool writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool writeJsonLine(int fd, const Json& object) noexcept {
  std::optional<std::string> line = jsonLine(object);
  return line && writeAll(fd, *line);
}

}  // namespace kivo
