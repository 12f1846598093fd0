#include "common/json_line.h"

#include <cerrno>
#include <unistd.h>

namespace kivo {

std::optional<std::string> jsonLine(const Json& object) {
  try {
    std::string line = object.dump(-1, ' ', false, Json::error_handler_t::strict);
    line.push_back('\n');
    return line;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

bool writeAll(int fd, std::string_view data) {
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

bool writeJsonLine(int fd, const Json& object) {
  std::optional<std::string> line = jsonLine(object);
  return line && writeAll(fd, *line);
}

}  // namespace kivo
