#include "reminders/legacy_marker.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(LegacyMarker, ScanAndRewrite) {
  struct Case {
    std::string notes;
    std::optional<std::string> key;  // nothing: no marker, notes untouched
    std::optional<std::string> rewritten;
  } cases[] = {
      {"", std::nullopt, std::nullopt},
      {"just a note\nsecond line", std::nullopt, std::nullopt},
      {"see kivodek-key:k1", std::nullopt, std::nullopt},
      {"Kivodek-key:k1", std::nullopt, std::nullopt},
      // Only the exact form at the very start of a line is a marker, and
      // the key is exactly what follows, spaces included.
      {" kivodek-key:lead", std::nullopt, std::nullopt},
      {"\tkivodek-key:lead\nmore", std::nullopt, std::nullopt},
      {"kivodek-key: lead", " lead", std::nullopt},
      {"kivodek-key:sp ", "sp ", std::nullopt},
      {"kivodek-key:sp\t\nbody ", "sp\t", "body "},
      {"kivodek-key", std::nullopt, std::nullopt},
      // Text, blank line, two markers, final line feed: the first marker
      // wins, every marker line and every blank line goes.
      {"first line\n\nkivodek-key:k1\nkivodek-key:k2\n", "k1", "first line"},
      {"kivodek-key:k1", "k1", std::nullopt},
      {"\n\nkivodek-key:k1\n\n", "k1", std::nullopt},
      {"kivodek-key:", "", std::nullopt},
      {"kivodek-key:k1  \nbody", "k1  ", "body"},
      {"kivodek-key:two words", "two words", std::nullopt},
      {"a\n\n\nb\nkivodek-key:k\nc\n", "k", "a\nb\nc"},
      // CR LF does not end a line: the marker runs to the next lone LF.
      {"kivodek-key:k1\r\nmore\nrest", "k1\r\nmore", "rest"},
      {"kivodek-key:k1\r\n", "k1\r\n", std::nullopt},
      {"keep\r\nkivodek-key:k1", std::nullopt, std::nullopt},
      {"\nkivodek-key:k1", "k1", std::nullopt},
      {"caf\xC3\xA9\nkivodek-key:cl\xC3\xA9", "cl\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::optional<LegacyMarker> marker = scanLegacyMarker(c.notes);
    ASSERT_EQ(marker.has_value(), c.key.has_value()) << "notes: " << c.notes;
    if (!marker) continue;
    EXPECT_EQ(marker->key, *c.key) << "notes: " << c.notes;
    EXPECT_EQ(marker->notes, c.rewritten) << "notes: " << c.notes;
  }
}

TEST(LegacyMarker, NotesLines) {
  EXPECT_EQ(notesLines("\na\r\nb\n\nc\r\r\n\n"), (std::vector<std::string_view>{"a\r\nb", "c\r\r\n"}));
  EXPECT_EQ(notesLines("\r\n"), (std::vector<std::string_view>{"\r\n"}));
  EXPECT_TRUE(notesLines("\n\n").empty());
}

}  // namespace
}  // namespace kivo
