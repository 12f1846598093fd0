/*
 * Turns undo records into sealed text and back, and keeps them on disk, one file per list. The
 * encoder and decoder must agree on the order of fields; the decoder returns nothing when a check
 * fails, never the steps read so far. A record is placed by way of a temporary file, and one that
 * fails to decode on reading is renamed out of the way. Placing, reading and removing do not take
 * the lock themselves but leave that to their callers.
 */
#include "eventstore/eds/eds_commit_record.h"

#include <glib.h>

#include <algorithm>

#include "common/sealed_text.h"

namespace kivo {
namespace {

constexpr std::string_view kHeader = "kivo-eds-commit 1\n";
constexpr mode_t kPrivateFile = 0600;

std::string uniqueName() {
  gchar* uuid = g_uuid_string_random();
  std::string name = uuid;
  g_free(uuid);
  return name;
}

// The count goes first so that the reader knows where the group ends: "a" and "bc" become the
// fields 2, a, bc, and an empty group is the single field 0.
void appendTexts(std::string& out, const std::vector<std::string>& texts) {
  appendField(out, std::to_string(texts.size()));
  for (const std::string& text : texts) appendField(out, text);
}

std::optional<std::vector<std::string>> takeTexts(std::string_view& text) {
  std::optional<std::string> count = takeField(text);
  // Digits only and at most nine of them, so the conversion below cannot throw: 999999999 fits an
  // unsigned long. A count larger than the fields present ends in a failed takeField(), not in a
  // large allocation made ahead.
  if (!count || count->empty() || count->size() > 9 ||
      !std::all_of(count->begin(), count->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (size_t n = std::stoul(*count); n > 0; --n) {
    std::optional<std::string> one = takeField(text);
    if (!one) return std::nullopt;
    texts.push_back(std::move(*one));
  }
  return texts;
}

// A UID is used as it is in the file name only when it cannot lead out of
// the directory or hide the file; any other is named by its hash.
bool plainName(const std::string& uid) {
  // The leading dot rules out ".." and hidden names, and the characters allowed below leave out
  // the slash.
  if (uid.empty() || uid.size() > 128 || uid.front() == '.') return false;
  return std::all_of(uid.begin(), uid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

std::string encodeCommitRecord(const CommitUndoRecord& record) {
  std::string out(kHeader);
  out += "list";
  appendField(out, record.listUid);
  out += '\n';
  for (const CommitUndoStep& step : record.steps) {
    switch (step.kind) {
      case CommitUndoStep::Kind::Created:
        out += "created";
        appendField(out, step.uid);
        appendTexts(out, step.written);
        break;
      case CommitUndoStep::Kind::Changed:
        out += "changed";
        appendField(out, step.uid);
        appendTexts(out, step.before);
        appendTexts(out, step.written);
        break;
      case CommitUndoStep::Kind::Removed:
        out += "removed";
        appendField(out, step.uid);
        appendField(out, step.zones);
        appendTexts(out, step.before);
        break;
    }
    out += '\n';
  }
  return sealText(std::move(out));
}

std::optional<CommitUndoRecord> decodeCommitRecord(std::string_view whole) {
  if (!whole.starts_with(kHeader)) return std::nullopt;
  std::optional<std::string_view> sealed = unsealText(whole);
  // The length is checked again because the unsealed text may be shorter than the whole, and
  // substr() throws when its start lies past the end.
  if (!sealed || sealed->size() < kHeader.size()) return std::nullopt;
  std::string_view text = sealed->substr(kHeader.size());
  CommitUndoRecord record;
  if (!text.starts_with("list")) return std::nullopt;
  text.remove_prefix(4);
  std::optional<std::string> listUid = takeField(text);
  if (!listUid || listUid->empty() || !text.starts_with('\n')) return std::nullopt;
  text.remove_prefix(1);
  record.listUid = std::move(*listUid);
  while (!text.empty()) {
    CommitUndoStep step;
    for (auto [name, kind] : {std::pair{std::string_view("created"), CommitUndoStep::Kind::Created},
                              std::pair{std::string_view("changed"), CommitUndoStep::Kind::Changed},
                              std::pair{std::string_view("removed"), CommitUndoStep::Kind::Removed}}) {
      if (!text.starts_with(name)) continue;
      text.remove_prefix(name.size());
      step.kind = kind;
      break;
    }
    if (!text.starts_with(' ')) return std::nullopt;  // no known step name
    std::optional<std::string> uid = takeField(text);
    if (!uid || uid->empty()) return std::nullopt;
    step.uid = std::move(*uid);
    std::optional<std::vector<std::string>> before;
    std::optional<std::vector<std::string>> written;
    std::optional<std::string> zones;
    switch (step.kind) {
      case CommitUndoStep::Kind::Created:
        written = takeTexts(text);
        if (!written || written->empty()) return std::nullopt;
        break;
      case CommitUndoStep::Kind::Changed:
        before = takeTexts(text);
        // The second group starts where the first ended, so it is read only if the first was read
        // whole.
        if (before) written = takeTexts(text);
        if (!before || !written || before->size() != 1 || written->size() != 1) return std::nullopt;
        break;
      case CommitUndoStep::Kind::Removed:
        zones = takeField(text);
        if (zones) before = takeTexts(text);
        if (!zones || !before || before->empty()) return std::nullopt;
        step.zones = std::move(*zones);
        break;
    }
    if (before) step.before = std::move(*before);
    if (written) step.written = std::move(*written);
    if (!text.starts_with('\n')) return std::nullopt;
    text.remove_prefix(1);
    record.steps.push_back(std::move(step));
  }
  return record;
}

CommitRecords::CommitRecords(std::filesystem::path directory, std::shared_ptr<FileSystem> files)
    : directory_(std::move(directory)), files_(std::move(files)) {}

std::filesystem::path CommitRecords::defaultDirectory() {
  return std::filesystem::path(g_get_user_state_dir()) / "kivo";
}

std::filesystem::path CommitRecords::pathOf(const std::string& listUid) const {
  // A UID such as "a/b" is replaced by its hash. Two UIDs could then in theory share a file;
  // read() tells them apart by the UID stored inside.
  return directory_ / ("eds-commit-" + (plainName(listUid) ? listUid : hex64(fnv1a64(listUid))));
}

bool CommitRecords::mayExist(const std::string& listUid) {
  // Any failure other than a missing file counts as a possible record, so that trouble looking at
  // it is not taken for its absence.
  return !files_->stat(pathOf(listUid)).status().isNotFound();
}

Status CommitRecords::makeDirectory() {
  if (g_mkdir_with_parents(directory_.c_str(), 0700) != 0) {
    return Status::ioError("cannot make the directory " + directory_.string() + ": " + g_strerror(errno));
  }
  return Status::ok();
}

Result<std::shared_ptr<FileLock>> CommitRecords::lock() {
  Status made = makeDirectory();
  if (!made.isOk()) return made;
  // One lock serves all lists of the directory. Its name has a dot where record names have a
  // hyphen, so no UID can clash with it.
  return files_->lockFile(directory_ / "eds-commit.lock");
}

Status CommitRecords::place(const CommitUndoRecord& record) {
  std::string text = encodeCommitRecord(record);
  // Checked before anything is written: read() passes the same limit, so a larger record could not
  // be counted on for the undo.
  if (static_cast<std::int64_t>(text.size()) > kCommitRecordSizeLimit) {
    return Status::invalid("too many changes for one commit: their undo record would exceed 64 MiB");
  }
  Status made = makeDirectory();
  if (!made.isOk()) return made;
  // Same directory as the target, so that the rename stays within one file system; the random part
  // keeps two runs apart.
  const std::filesystem::path temporary = directory_ / (".eds-commit-" + uniqueName() + ".tmp");
  Status written = files_->writeNewFile(temporary, text, kPrivateFile);
  if (written.isOk()) written = files_->rename(temporary, pathOf(record.listUid), true);
  if (written.isOk()) written = files_->syncDirectory(directory_);
  if (!written.isOk()) {
    files_->removeFile(temporary);
    return written.within("cannot write the undo record of the commit");
  }
  return Status::ok();
}

Status CommitRecords::remove(const std::string& listUid) {
  Status removed = files_->removeFile(pathOf(listUid));
  if (removed.isNotFound()) return Status::ok();
  // Without this sync a crash could bring the file back, and a finished commit might then be
  // undone.
  if (removed.isOk()) removed = files_->syncDirectory(directory_);
  return removed.isOk() ? removed : removed.within("cannot remove the undo record of the commit");
}

Result<std::optional<CommitUndoRecord>> CommitRecords::read(const std::string& listUid) {
  const std::filesystem::path path = pathOf(listUid);
  Result<FileContent> content = files_->readFile(path, kCommitRecordSizeLimit);
  if (!content.isOk() && content.status().isNotFound()) return std::optional<CommitUndoRecord>();
  std::optional<CommitUndoRecord> record;
  std::string why = "damaged";
  if (content.isOk()) {
    record = decodeCommitRecord(content.value().data);
    if (record && record->listUid != listUid) {
      why = "of another list";
      record.reset();
    }
  } else if (content.status().isCorrupt()) {
    why = content.status().message();
  } else {
    // Other read failures say nothing about the content, so the file stays where it is for a later
    // attempt.
    return content.status().within("cannot read the undo record " + path.string());
  }
  if (record) return record;
  const std::filesystem::path aside = path.string() + ".damaged-" + uniqueName();
  // Once the file is moved, the next read() finds no record and returns an empty optional; the
  // random suffix gives each damaged file a name of its own.
  Status moved = files_->rename(path, aside, false);
  if (!moved.isOk()) {
    return Status::corrupt("the undo record " + path.string() + " is " + why +
                           " and was not acted on; it cannot be moved aside (" + moved.message() + ")");
  }
  return Status::corrupt("the undo record " + path.string() + " is " + why + " and was not acted on; moved to " +
                         aside.string());
}

}  // namespace kivo
