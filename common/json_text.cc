/*
 * Appends text to a caller's string as a quoted JSON literal, repairing it first only when some
 * byte lies outside ASCII, then escaping it byte by byte.
 */
#include "common/json_text.h"

#include "common/utf8.h"

namespace kivo {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then pass the < 0x20
    // test below, breaking UTF-8 sequences into escapes.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Most titles are ASCII: only the others need the (copying) repair.
  if (ascii) appendEscaped(out, text);
  else appendEscaped(out, repairUtf8(text));
  out += '"';
}

}  // namespace kivo
