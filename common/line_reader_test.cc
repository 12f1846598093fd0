/*
 * Feeds LineReader through real pipes and compares what successive readLine() calls return, up to
 * the nothing at end of input. Short inputs are written whole beforehand; the long one comes from
 * a second thread.
 */
#include "common/line_reader.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// A pipe preloaded with `input` and closed for writing.
int pipeWith(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Nothing reads yet, so the input must fit the pipe's capacity or this write blocks for ever.
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  return fds[0];
}

// At most one carriage return goes with the feed: "a\r\r\n" gives "a\r", and "cr\r" at end of
// input keeps its own.
TEST(LineReader, SplitsLinesAndStripsTerminators) {
  struct Case {
    std::string input;
    std::vector<std::optional<std::string>> lines;
  } cases[] = {
      {"", {std::nullopt}},
      {"\n", {"", std::nullopt}},
      {"{}\ngo\n", {"{}", "go", std::nullopt}},
      {"{}\r\ngo\r\n", {"{}", "go", std::nullopt}},
      {"a\r\r\nb", {"a\r", "b", std::nullopt}},
      {"last line without feed", {"last line without feed", std::nullopt}},
      {"cr\r", {"cr\r", std::nullopt}},
  };
  for (const Case& c : cases) {
    int fd = pipeWith(c.input);
    LineReader reader(fd);
    for (const auto& expected : c.lines) EXPECT_EQ(reader.readLine(), expected) << "input: " << c.input;
    close(fd);
  }
}

TEST(LineReader, LongLineAcrossManyReads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string big(200000, 'x');
  // 200006 bytes exceed a Linux pipe's default 64 KiB, so the write can finish only while the
  // reader drains it.
  std::thread writer([&] {
    std::string all = big + "\nnext\n";
    ASSERT_EQ(write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.readLine(), big);
  EXPECT_EQ(reader.readLine(), "next");
  EXPECT_EQ(reader.readLine(), std::nullopt);
  writer.join();
  close(fds[0]);
}

}  // namespace
}  // namespace kivo
