#include "eventstore/vdir/journal.h"

#include <charconv>

#include "common/checksum.h"
#include "eventstore/vdir/names.h"

namespace kivo {
namespace {

constexpr std::string_view kHeader = "kivo-journal 2\n";
constexpr std::string_view kHeaderWithoutHash = "kivo-journal 1\n";
constexpr size_t kHashDigits = 16;


// The steps part of a journal, without header and end line, once the end
// line (and its hash, from version 2 on) checks out.
std::optional<std::string_view> checkedBody(std::string_view text) {
  if (text.starts_with(kHeaderWithoutHash)) {
    if (!text.ends_with("\nend\n")) return std::nullopt;
    return text.substr(kHeaderWithoutHash.size(), text.size() - kHeaderWithoutHash.size() - 4);
  }
  if (!text.starts_with(kHeader)) return std::nullopt;
  constexpr size_t kEndLine = 4 + kHashDigits + 1;  // "end " + digits + "\n"
  if (text.size() < kHeader.size() + kEndLine) return std::nullopt;
  std::string_view end = text.substr(text.size() - kEndLine);
  std::string_view before = text.substr(0, text.size() - kEndLine);
  if (!end.starts_with("end ") || !end.ends_with('\n') || !before.ends_with('\n')) return std::nullopt;
  if (end.substr(4, kHashDigits) != hex64(fnv1a64(before))) return std::nullopt;
  return before.substr(kHeader.size());
}

void appendPath(std::string& out, const std::string& path) {
  out += ' ';
  out += std::to_string(path.size());
  out += ':';
  out += path;
}

// Reads " <length>:<bytes>" from the front of `text`.
std::optional<std::string> takePath(std::string_view& text) {
  if (text.empty() || text.front() != ' ') return std::nullopt;
  text.remove_prefix(1);
  size_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ':') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  if (length > text.size()) return std::nullopt;
  std::string path(text.substr(0, length));
  text.remove_prefix(length);
  return path;
}

struct SplitPath {
  std::string_view directory;  // "<account>/<collection>"
  std::string_view name;
};

std::optional<SplitPath> splitItemPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view directory = path.substr(0, slash);
  if (!parseListIdentifier(directory)) return std::nullopt;
  return SplitPath{directory, path.substr(slash + 1)};
}

bool validStep(const JournalStep& step) {
  std::optional<SplitPath> to = splitItemPath(step.to);
  if (!to || !isItemFileName(to->name)) return false;
  if (step.kind == JournalStep::Kind::Remove) return step.from.empty();
  std::optional<SplitPath> from = splitItemPath(step.from);
  return from && isTemporaryName(from->name) && from->directory == to->directory;
}

}  // namespace

std::string encodeJournal(const std::vector<JournalStep>& steps) {
  std::string out(kHeader);
  for (const JournalStep& step : steps) {
    switch (step.kind) {
      case JournalStep::Kind::Replace:
        out += "replace";
        appendPath(out, step.from);
        break;
      case JournalStep::Kind::Create:
        out += "create";
        appendPath(out, step.from);
        break;
      case JournalStep::Kind::Remove:
        out += "remove";
        break;
    }
    appendPath(out, step.to);
    out += '\n';
  }
  out += "end " + hex64(fnv1a64(out)) + "\n";
  return out;
}

std::optional<std::vector<JournalStep>> decodeJournal(std::string_view journal) {
  std::optional<std::string_view> body = checkedBody(journal);
  if (!body) return std::nullopt;
  std::string_view text = *body;
  std::vector<JournalStep> steps;
  while (true) {
    if (text.empty()) return steps;
    JournalStep step;
    if (text.starts_with("replace")) {
      step.kind = JournalStep::Kind::Replace;
      text.remove_prefix(7);
    } else if (text.starts_with("create")) {
      step.kind = JournalStep::Kind::Create;
      text.remove_prefix(6);
    } else if (text.starts_with("remove")) {
      step.kind = JournalStep::Kind::Remove;
      text.remove_prefix(6);
    } else {
      return std::nullopt;
    }
    if (step.kind != JournalStep::Kind::Remove) {
      std::optional<std::string> from = takePath(text);
      if (!from) return std::nullopt;
      step.from = std::move(*from);
    }
    std::optional<std::string> to = takePath(text);
    if (!to || !text.starts_with('\n')) return std::nullopt;
    text.remove_prefix(1);
    step.to = std::move(*to);
    if (!validStep(step)) return std::nullopt;
    steps.push_back(std::move(step));
  }
}

}  // namespace kivo
