#include "common/json_text.h"

#include <random>

#include <gtest/gtest.h>

#include "common/json_line.h"

namespace kivo {
namespace {

using namespace std::string_literals;

// The hand-written records must read exactly as the JSON writer of the
// other replies would have written the same text, repairs included.
std::string writerText(const std::string& text) {
  std::optional<std::string> line = jsonLine(Json(text));
  return line ? line->substr(0, line->size() - 1) : "<nothing>";
}

std::string ours(const std::string& text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, WritesWhatTheJsonWriterWrites) {
  const std::string cases[] = {
      "",
      "Standup",
      "quote \" backslash \\ solidus /",
      "line\nfeed, return\r, tab\t, backspace\b, form feed\f",
      "\x01\x1f\x7f"s,
      "NUL \0 inside"s,
      "Café, 会议, 🎉",
      "bad \xff byte, cut \xe2\x82 sequence, overlong \xc0\xaf",
      "\xed\xa0\x80 surrogate",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(ours(text), writerText(text)) << text;
  }
  // Every single byte, and random byte strings.
  for (int byte = 0; byte < 256; ++byte) {
    std::string text(1, static_cast<char>(byte));
    EXPECT_EQ(ours(text), writerText(text)) << byte;
  }
  std::mt19937 random(5);
  for (int i = 0; i < 2000; ++i) {
    std::string text(random() % 12, '\0');
    for (char& c : text) c = static_cast<char>(random() % 256);
    ASSERT_EQ(ours(text), writerText(text));
  }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "{\"a\":";
  appendJsonString(out, "b");
  EXPECT_EQ(out, "{\"a\":\"b\"");
}

}  // namespace
}  // namespace kivo
