/*
 * Checks the JSON line both as a string and as the bytes that arrive through a pipe. The first
 * test fixes the exact text for valid input, the second the repair of bytes that are not UTF-8.
 */
#include "common/json_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(JsonLine, CompactInBuildOrderWithRawUtf8) {
  Json object = Json::object();
  object["z"] = "é \"q\" \\ /\n";
  object["a"] = true;
  // The half must survive in the number's text.
  object["n"] = 1714550400000.5;
  EXPECT_EQ(jsonLine(object), "{\"z\":\"é \\\"q\\\" \\\\ /\\n\",\"a\":true,\"n\":1714550400000.5}\n");
}

// Text read from a user's files need not be UTF-8; the line must still
// come, with each bad byte repaired as request text is.
TEST(JsonLine, InvalidUtf8IsRepairedWherever) {
  // The stray byte ff becomes EF BF BD, the UTF-8 form of U+FFFD. A cut sequence such as E2 82
  // gives two of them, one for each byte.
  const std::string bad = "bad\xffuid", fixed = "bad\xEF\xBF\xBDuid";
  struct Case {
    const char* name;
    Json object;
    std::string expected;
  } cases[] = {
      {"value", {{"id", bad}}, "{\"id\":\"" + fixed + "\"}\n"},
      {"member name", {{"map", {{bad, "k"}}}}, "{\"map\":{\"" + fixed + "\":\"k\"}}\n"},
      {"array element", {{"retired", Json::array({"ok", bad})}}, "{\"retired\":[\"ok\",\"" + fixed + "\"]}\n"},
      {"nested and beside good text",
       {{"ok", true}, {"done", Json::array({{{"key", "caf\xC3\xA9"}, {"when", 0}}})}, {"map", {{"a", "cut \xE2\x82"}}}},
       "{\"ok\":true,\"done\":[{\"key\":\"caf\xC3\xA9\",\"when\":0}],\"map\":{\"a\":\"cut \xEF\xBF\xBD\xEF\xBF\xBD\"}}\n"},
      {"NUL kept, escaped", {{"t", std::string("a\0\xff", 3)}}, "{\"t\":\"a\\u0000\xEF\xBF\xBD\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonLine(c.object), c.expected) << c.name;
    int fds[2];
    // The lines are short enough for the pipe to hold, so writing finishes before anything reads,
    // and one read fetches the whole line.
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_TRUE(writeJsonLine(fds[1], c.object)) << c.name;
    close(fds[1]);
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    // A failed read returns -1, which must not be turned into a huge length.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivo
