#include "common/json_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(JsonLine, CompactInBuildOrderWithRawUtf8) {
  Json object = Json::object();
  object["z"] = "é \"q\" \\ /\n";
  object["a"] = true;
  object["n"] = 1714550400000.5;
  EXPECT_EQ(jsonLine(object), "{\"z\":\"é \\\"q\\\" \\\\ /\\n\",\"a\":true,\"n\":1714550400000.5}\n");
}

TEST(JsonLine, InvalidUtf8GivesNoLine) {
  Json object = {{"text", std::string("bad \xff byte")}};
  EXPECT_EQ(jsonLine(object), std::nullopt);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(writeJsonLine(fds[1], object));
  close(fds[1]);
  char buffer[8];
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 0) << "nothing may reach the pipe";
  close(fds[0]);
}

}  // namespace
}  // namespace kivo
