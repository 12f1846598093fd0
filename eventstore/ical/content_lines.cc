/*
 * Indexes iCalendar text as content lines and nested BEGIN/END blocks, and converts single lines
 * between their raw and readable forms. splitContentLines() builds the index with byte offsets
 * into the text, and the ContentLines methods and linesNamed() select from it by line or component
 * number. A raw line goes through unfold() before valueStart() or parameter() looks into it. For
 * writing, escapeText() prepares a value and foldLine() the finished line.
 */
#include "eventstore/ical/content_lines.h"

#include <strings.h>

namespace kivo {
namespace {

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The BEGIN or END value of a line, as libical reads it: up to the line end,
// trailing blanks ignored.
std::string_view blockName(std::string_view raw) {
  // Without a colon, npos + 1 wraps to 0 and the whole line is taken.
  std::string_view value = raw.substr(std::min(raw.size(), raw.find(':') + 1));
  value = value.substr(0, value.find('\n'));
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

// True for UTF-8 bytes of the form 10xxxxxx, which never begin a character.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool nameIs(std::string_view name, std::string_view expected) {
  // The sizes must match first, as strncasecmp alone would accept a mere prefix.
  return name.size() == expected.size() && ::strncasecmp(name.data(), expected.data(), name.size()) == 0;
}

std::string_view ContentLines::rawComponent(size_t component) const {
  const ComponentSpan& span = components[component];
  size_t from = lines[span.begin].begin;
  // A closed block includes its END line. One cut off by an outer END stops before that line,
  // which belongs to the outer block; one still open at the end runs to the end of the text.
  size_t to = span.end >= lines.size() ? text.size() : span.closed ? lines[span.end].end : lines[span.end].begin;
  return text.substr(from, to - from);
}

std::vector<size_t> ContentLines::ownLines(size_t component) const {
  std::vector<size_t> own;
  const ComponentSpan& span = components[component];
  size_t line = span.begin + 1;
  for (size_t child : children(component)) {
    for (; line < components[child].begin; ++line) own.push_back(line);
    // For a child without its own END this passes the parent's end, so the last loop adds nothing.
    line = components[child].end + 1;
  }
  for (; line < span.end && line < lines.size(); ++line) own.push_back(line);
  return own;
}

std::vector<size_t> ContentLines::children(size_t component) const {
  std::vector<size_t> found;
  // Components are stored in the order of their BEGIN lines, so descendants follow directly and
  // the first one beyond the end stops the search. The parent check leaves out grandchildren.
  for (size_t i = component + 1; i < components.size() && components[i].begin < components[component].end; ++i) {
    if (components[i].parent == static_cast<int>(component)) found.push_back(i);
  }
  return found;
}

ContentLines splitContentLines(std::string_view text) {
  ContentLines result;
  result.text = text;
  std::vector<size_t> open;  // indexes of the components not yet closed
  for (size_t at = 0; at < text.size();) {
    size_t end = at;
    // A line end followed by a space or tab is a fold, so the search goes on. The content line
    // keeps its folds and its final line end.
    do {
      end = text.find('\n', end);
      end = end == std::string_view::npos ? text.size() : end + 1;
    } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
    std::string_view raw = text.substr(at, end - at);
    size_t nameEnd = raw.find_first_of(";:\r\n");
    ContentLine line{at, end, raw.substr(0, nameEnd == std::string_view::npos ? raw.size() : nameEnd)};
    size_t index = result.lines.size();
    result.lines.push_back(line);
    at = end;
    if (nameIs(line.name, "BEGIN")) {
      int parent = open.empty() ? -1 : static_cast<int>(open.back());
      open.push_back(result.components.size());
      // The end stays 0 until an END line or the end of the text sets it.
      result.components.push_back({blockName(raw), index, 0, parent});
    } else if (nameIs(line.name, "END")) {
      // Closes the innermost open block of that name, and any left open inside it.
      std::string_view name = blockName(raw);
      // An END that matches no open block changes nothing and stays an ordinary line.
      for (size_t depth = open.size(); depth-- > 0;) {
        if (!nameIs(result.components[open[depth]].name, name)) continue;
        result.components[open[depth]].closed = true;
        // After BEGIN:VCALENDAR, BEGIN:VEVENT, END:VCALENDAR both blocks end at index 2, but only
        // VCALENDAR is marked closed.
        while (open.size() > depth) {
          result.components[open.back()].end = index;
          open.pop_back();
        }
        break;
      }
    }
  }
  // One past the last line, which rawComponent() takes as the end of the text.
  for (size_t component : open) result.components[component].end = result.lines.size();
  return result;
}

std::string_view lineEndingOf(std::string_view text) {
  size_t end = text.find('\n');
  // The first line end decides for the whole text; without one, CRLF is used.
  if (end == std::string_view::npos || (end > 0 && text[end - 1] == '\r')) return "\r\n";
  return "\n";
}

// Expects one content line as splitContentLines() cuts it, where a space or tab follows every
// inner line end.
std::string unfold(std::string_view raw) {
  raw = trimLineEnd(raw);
  std::string result;
  result.reserve(raw.size());
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\n', at);
    if (end == std::string_view::npos) {
      result.append(raw.substr(at));
      break;
    }
    size_t keep = end > at && raw[end - 1] == '\r' ? end - 1 : end;
    result.append(raw.substr(at, keep - at));
    at = end + 2;  // the line end and the space or tab that marks the fold
  }
  return result;
}

size_t valueStart(std::string_view unfolded) {
  bool quoted = false;
  for (size_t i = 0; i < unfolded.size(); ++i) {
    // A colon inside quotes belongs to a parameter, as in CN="a:b".
    if (unfolded[i] == '"') quoted = !quoted;
    if (unfolded[i] == ':' && !quoted) return i + 1;
  }
  return unfolded.size();
}

// Gives the first parameter of that name, without its enclosing quotes: TZID="Europe/Berlin" gives
// Europe/Berlin. An absent parameter and an empty one both give "".
std::string parameter(std::string_view unfolded, std::string_view name) {
  size_t valueAt = valueStart(unfolded);
  std::string_view head = unfolded.substr(0, valueAt > 0 ? valueAt - 1 : 0);
  size_t at = head.find(';');
  while (at != std::string_view::npos) {
    size_t from = at + 1;
    size_t equals = head.find('=', from);
    if (equals == std::string_view::npos) return "";
    // The parameter's value runs to the next ';' outside quotes.
    size_t end = equals + 1;
    bool quoted = false;
    for (; end < head.size(); ++end) {
      if (head[end] == '"') quoted = !quoted;
      if (head[end] == ';' && !quoted) break;
    }
    if (nameIs(head.substr(from, equals - from), name)) {
      std::string_view value = head.substr(equals + 1, end - equals - 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    at = end < head.size() ? end : std::string_view::npos;
  }
  return "";
}

std::string escapeText(std::string_view value) {
  std::string result;
  result.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\\': result += "\\\\"; break;
      case ';': result += "\\;"; break;
      case ',': result += "\\,"; break;
      case '\n': result += "\\n"; break;
      // A CR passes through unchanged; normalizeText() is what turns it into a newline.
      default: result += c;
    }
  }
  return result;
}

std::string unescapeText(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      result += value[i];
      continue;
    }
    char next = value[++i];
    if (next == 'n' || next == 'N') {
      result += '\n';
    } else if (next == '\\' || next == ';' || next == ',') {
      result += next;
    } else {
      // An unknown escape keeps both characters, so no input is lost.
      result += '\\';
      result += next;
    }
  }
  return result;
}

// Drops NUL bytes and makes CRLF or a lone CR one newline: "a\r\nb\rc" becomes "a\nb\nc".
std::string normalizeText(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\0') continue;
    if (value[i] == '\r') {
      result += '\n';
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      continue;
    }
    result += value[i];
  }
  return result;
}

std::string foldLine(std::string_view unfolded, std::string_view lineEnding) {
  constexpr size_t kLimit = 75;
  std::string result;
  result.reserve(unfolded.size() + unfolded.size() / 70 * 3 + 2);
  size_t room = kLimit;
  while (unfolded.size() > room) {
    // Steps back while the next piece would begin inside a UTF-8 character.
    size_t cut = room;
    while (cut > 0 && isContinuation(static_cast<unsigned char>(unfolded[cut]))) --cut;
    if (cut == 0) cut = room;  // not UTF-8: any cut will do
    result.append(unfolded.substr(0, cut));
    result.append(lineEnding);
    result += ' ';
    unfolded.remove_prefix(cut);
    // The leading space counts towards the limit, so 160 ASCII bytes become pieces of 75, 74 and
    // 11.
    room = kLimit - 1;
  }
  result.append(unfolded);
  result.append(lineEnding);
  return result;
}

std::string withLineEnding(std::string_view text, std::string_view lineEnding) {
  std::string result;
  result.reserve(text.size() + text.size() / 32);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      // A last line without a line end gets none.
      result.append(text.substr(at));
      break;
    }
    size_t keep = end > at && text[end - 1] == '\r' ? end - 1 : end;
    result.append(text.substr(at, keep - at));
    result.append(lineEnding);
    at = end + 1;
  }
  return result;
}

// Searching only the lines in `own`, such as those from ownLines(), keeps a nested block's
// properties from being taken for the outer one's.
std::vector<size_t> linesNamed(const ContentLines& content, const std::vector<size_t>& own, std::string_view name) {
  std::vector<size_t> found;
  for (size_t line : own) {
    if (nameIs(content.lines[line].name, name)) found.push_back(line);
  }
  return found;
}

}  // namespace kivo
