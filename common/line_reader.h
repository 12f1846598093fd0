// Lines read from a file descriptor, several per write.
#pragma once

#include <optional>
#include <string>

namespace kivo {

// Reads lines from a file descriptor. Bytes after the returned line stay
// buffered for the next call, so a host may send several lines in one write.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed (and without a carriage return
  // right before it). At end of input, the bytes read since the last line
  // feed, or nothing when there are none. A read error counts as end of
  // input.
  std::optional<std::string> readLine();

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace kivo
