// The key marker earlier versions of the host wrote into a reminder's notes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Earlier versions of the host identified a reminder by a line of its notes
// that starts with this prefix and goes on with the item key. Such lines are
// read and removed, never written.
inline constexpr std::string_view LEGACY_PREFIX = "kivodek-key:";

// The lines of a reminder's notes: the text is cut at every line feed that
// does not follow a carriage return (a CR LF pair stays inside its line),
// and empty pieces are dropped.
std::vector<std::string_view> notesLines(std::string_view notes);

struct LegacyMarker {
  // The rest of the first marker line, exactly as written (may be empty).
  std::string key;
  // The notes without any marker line, joined with single line feeds;
  // nothing when no line is left.
  std::optional<std::string> notes;
};

// The legacy key marker in `notes`, or nothing when no line starts with
// LEGACY_PREFIX.
std::optional<LegacyMarker> scanLegacyMarker(std::string_view notes);

}  // namespace kivo
