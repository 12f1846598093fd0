/*
 * Converts a batch of steps to sealed text and back. Encoding writes the header and the step
 * lines, then seals the whole; it checks no paths. Decoding checks the header and ending first,
 * then parses and validates step by step. One bad step refuses the entire journal, so a caller
 * never gets part of a batch.
 */
#include "eventstore/vdir/journal.h"

#include "common/sealed_text.h"
#include "eventstore/vdir/names.h"

namespace kivo {
namespace {

constexpr std::string_view kHeader = "kivo-journal 2\n";
constexpr std::string_view kHeaderWithoutHash = "kivo-journal 1\n";

// The steps part of a journal, without header and end line, once the end
// line (and its hash, from version 2 on) checks out.
std::optional<std::string_view> checkedBody(std::string_view text) {
  if (text.starts_with(kHeaderWithoutHash)) {
    if (!text.ends_with("\nend\n")) return std::nullopt;
    // Drops only "end\n", four bytes, so the last step keeps its newline. With no steps the
    // header's own newline satisfies the test above: 19 bytes - 15 - 4 leaves an empty body.
    return text.substr(kHeaderWithoutHash.size(), text.size() - kHeaderWithoutHash.size() - 4);
  }
  if (!text.starts_with(kHeader)) return std::nullopt;
  std::optional<std::string_view> sealed = unsealText(text);
  // substr() throws when it starts past the end, so a sealed part shorter than the header is
  // refused first.
  if (!sealed || sealed->size() < kHeader.size()) return std::nullopt;
  return sealed->substr(kHeader.size());
}

struct SplitPath {
  std::string_view directory;  // "<account>/<collection>"
  std::string_view name;
};

// Splits at the last slash, so the name holds none and any extra levels land in the directory,
// which must parse as a list identifier. The views point into `path`.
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
  // Replace and Create rename within one directory, so both paths must name the same one.
  return from && isTemporaryName(from->name) && from->directory == to->directory;
}

}  // namespace

std::string encodeJournal(const std::vector<JournalStep>& steps) {
  std::string out(kHeader);
  for (const JournalStep& step : steps) {
    switch (step.kind) {
      case JournalStep::Kind::Replace:
        out += "replace";
        appendField(out, step.from);
        break;
      case JournalStep::Kind::Create:
        out += "create";
        appendField(out, step.from);
        break;
      case JournalStep::Kind::Remove:
        out += "remove";
        break;
    }
    appendField(out, step.to);
    out += '\n';
  }
  return sealText(std::move(out));
}

std::optional<std::vector<JournalStep>> decodeJournal(std::string_view journal) {
  std::optional<std::string_view> body = checkedBody(journal);
  if (!body) return std::nullopt;
  std::string_view text = *body;
  std::vector<JournalStep> steps;
  while (true) {
    // Reached only between steps; no steps at all is a valid, empty batch.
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
      std::optional<std::string> from = takeField(text);
      if (!from) return std::nullopt;
      step.from = std::move(*from);
    }
    std::optional<std::string> to = takeField(text);
    // The newline must follow the path directly, so trailing bytes on a step's line refuse the
    // journal.
    if (!to || !text.starts_with('\n')) return std::nullopt;
    text.remove_prefix(1);
    step.to = std::move(*to);
    if (!validStep(step)) return std::nullopt;
    steps.push_back(std::move(step));
  }
}

}  // namespace kivo
