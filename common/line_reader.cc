#include "common/line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace kivo {

std::optional<std::string> LineReader::readLine() {
  size_t searchedUpTo = 0;
  for (;;) {
    size_t newline = buffer_.find('\n', searchedUpTo);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    searchedUpTo = buffer_.size();
    if (ended_) break;
    char chunk[64 * 1024];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  if (buffer_.empty()) return std::nullopt;
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

}  // namespace kivo
