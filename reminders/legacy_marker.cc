/*
 * Finds the key line in a reminder's notes and takes it out: the text is split into lines, the
 * first marked line gives the key, and the unmarked ones are joined again.
 */
#include "reminders/legacy_marker.h"

namespace kivo {

std::vector<std::string_view> notesLines(std::string_view notes) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Runs one step past the last character, so that the end of the text closes the last line as a
  // line feed would; "a\r\nb\nc" gives "a\r\nb" and "c".
  for (size_t i = 0; i <= notes.size(); ++i) {
    bool cut = i == notes.size() || (notes[i] == '\n' && (i == 0 || notes[i - 1] != '\r'));
    if (!cut) continue;
    if (i > start) lines.push_back(notes.substr(start, i - start));
    start = i + 1;
  }
  return lines;
}

std::optional<LegacyMarker> scanLegacyMarker(std::string_view notes) {
  // Nearly all notes hold no marker: those are not split into lines.
  if (notes.find(LEGACY_PREFIX) == std::string_view::npos) return std::nullopt;
  std::optional<LegacyMarker> marker;
  std::string kept;
  bool keptAny = false;
  for (std::string_view line : notesLines(notes)) {
    if (line.starts_with(LEGACY_PREFIX)) {
      if (!marker) marker = LegacyMarker{std::string(line.substr(LEGACY_PREFIX.size())), std::nullopt};
      continue;
    }
    if (keptAny) kept.push_back('\n');
    kept.append(line);
    keptAny = true;
  }
  if (marker && keptAny) marker->notes = std::move(kept);
  return marker;
}

}  // namespace kivo
