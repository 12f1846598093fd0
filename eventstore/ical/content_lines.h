// iCalendar content lines as they stand in the file, for edits that keep every other byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The text layer of iCalendar files: content lines as they stand in the
// file, so that an edit can replace some of them and keep every other byte.

// One content line: a physical line and the folded lines that continue it.
struct ContentLine {
  size_t begin = 0;       // offset of its first byte
  size_t end = 0;         // offset past its line end (past the continuations too)
  std::string_view name;  // the property name as written (before ';' or ':')
};

// One BEGIN..END block; `end` is the index of its END line. A block the
// file never closes ends where its parent's END line is (or at the number of
// lines), and that line is not its own.
struct ComponentSpan {
  std::string_view name;
  size_t begin = 0;
  size_t end = 0;
  int parent = -1;  // index in the same list, -1 at the top
  bool closed = false;
};

struct ContentLines {
  std::string_view text;
  std::vector<ContentLine> lines;
  std::vector<ComponentSpan> components;  // in the order their BEGIN lines come

  std::string_view raw(size_t line) const {
    return text.substr(lines[line].begin, lines[line].end - lines[line].begin);
  }
  // The byte range of a whole component, from its BEGIN line through its END
  // line (up to its parent's END line when never closed).
  std::string_view rawComponent(size_t component) const;
  // The lines directly in the component (not in its subcomponents), the
  // BEGIN and END lines left out.
  std::vector<size_t> ownLines(size_t component) const;
  std::vector<size_t> children(size_t component) const;
};

ContentLines splitContentLines(std::string_view text);

bool nameIs(std::string_view name, std::string_view expected);  // ASCII case-insensitive

// The lines among `own` (a component's own lines) whose property is `name`.
std::vector<size_t> linesNamed(const ContentLines& content, const std::vector<size_t>& own, std::string_view name);

// "\r\n" when the file's first line ends so (or it has no line end), else "\n".
std::string_view lineEndingOf(std::string_view text);

// The line without its folds and its final line end.
std::string unfold(std::string_view raw);
// Where the value starts in an unfolded line: past the first ':' that is not
// inside a quoted parameter value; the line's size when there is none.
size_t valueStart(std::string_view unfolded);
// The value of a parameter of an unfolded line, without quotes; empty when absent.
std::string parameter(std::string_view unfolded, std::string_view name);

// TEXT values: escaping of backslash, semicolon, comma and line breaks.
std::string escapeText(std::string_view value);
std::string unescapeText(std::string_view value);
// What a file can hold of a text: NUL dropped, CR LF and lone CR made LF.
std::string normalizeText(std::string_view value);

// The unfolded line as the file writes it: folded before 75 octets without
// splitting a UTF-8 sequence, each line ended by `lineEnding`.
std::string foldLine(std::string_view unfolded, std::string_view lineEnding);

// Replaces every line end of `text` with `lineEnding`.
std::string withLineEnding(std::string_view text, std::string_view lineEnding);

}  // namespace kivo
