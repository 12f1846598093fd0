#include "common/utf8.h"

#include <glib.h>

namespace kivo {
namespace {

std::string makeValid(std::string_view piece) {
  gchar* valid = g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

}  // namespace

bool isUtf8WithoutNul(std::string_view bytes) { return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr); }

std::string repairUtf8(std::string_view bytes) {
  // Nearly all text is already valid: one copy, not three.
  if (isUtf8WithoutNul(bytes)) return std::string(bytes);
  // g_utf8_make_valid replaces bad bytes with U+FFFD but stops at NUL, which is valid UTF-8 (U+0000): repair the
  // pieces between NULs and keep the NULs themselves.
  std::string result;
  result.reserve(bytes.size());
  for (;;) {
    size_t nul = bytes.find('\0');
    result += makeValid(bytes.substr(0, nul));
    if (nul == std::string_view::npos) return result;
    result.push_back('\0');
    bytes.remove_prefix(nul + 1);
  }
}

}  // namespace kivo
