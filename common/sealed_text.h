// Text files written whole and read back only whole, sealed by a checksum line.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/checksum.h"

namespace kivo {

// Files the tools put in place whole (written to a temporary file, synced,
// renamed) and read back only whole: the text ends with a line
// "end <FNV-1a 64 of every byte before it>", so a file cut short or damaged
// is told from one that was written.
inline constexpr size_t kSealDigits = 16;

// `text` must end with a line feed.
inline std::string sealText(std::string text) {
  text += "end " + hex64(fnv1a64(text)) + "\n";
  return text;
}

// The text before the end line; nothing when the end line is missing or its
// hash does not match.
inline std::optional<std::string_view> unsealText(std::string_view text) {
  constexpr size_t kEndLine = 4 + kSealDigits + 1;  // "end " + digits + "\n"
  if (text.size() < kEndLine) return std::nullopt;
  std::string_view end = text.substr(text.size() - kEndLine);
  std::string_view before = text.substr(0, text.size() - kEndLine);
  if (!end.starts_with("end ") || !end.ends_with('\n') || !before.ends_with('\n')) return std::nullopt;
  if (end.substr(4, kSealDigits) != hex64(fnv1a64(before))) return std::nullopt;
  return before;
}

// A field of any bytes in such a text: " <length>:<bytes>".
inline void appendField(std::string& out, std::string_view bytes) {
  out += ' ';
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

// Reads a field from the front of `text`.
inline std::optional<std::string> takeField(std::string_view& text) {
  if (text.empty() || text.front() != ' ') return std::nullopt;
  text.remove_prefix(1);
  size_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ':') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  if (length > text.size()) return std::nullopt;
  std::string field(text.substr(0, length));
  text.remove_prefix(length);
  return field;
}

}  // namespace kivo
