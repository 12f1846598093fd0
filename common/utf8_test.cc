#include "common/utf8.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(RepairUtf8, ReplacesIllFormedBytesAndKeepsTheRest) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + replacement + "b"},
      {"cut \xE2\x82", "cut " + replacement + replacement},
      {std::string("nul\0\xFF", 5), std::string("nul\0", 4) + replacement},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairUtf8(c.input), c.expected);
    // Used where it stands exactly when repairing would change nothing and
    // it holds no NUL.
    bool unchanged = c.expected == c.input && c.input.find('\0') == std::string::npos;
    EXPECT_EQ(isUtf8WithoutNul(c.input), unchanged) << c.input;
  }
}

}  // namespace
}  // namespace kivo
