#include "common/line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace kivo {

std::optional<std::string> LineReader::readLine() {
  size_t searchedUpTo = 0;
  for (;;) {
    size_t newline = buffer_.find('\n', searchedUpTo);
    if (newline != std::string::npos) {
      // The line keeps the buffer's storage; what follows it is usually
      // little or nothing, so that is what gets copied.
      std::string rest = buffer_.substr(newline + 1);
      std::string line = std::move(buffer_);
      line.resize(newline);
      buffer_ = std::move(rest);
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
