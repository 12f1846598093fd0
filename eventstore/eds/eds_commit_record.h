// The undo record of a commit on EDS, kept on disk until the commit is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "eventstore/vdir/file_system.h"

namespace kivo {

// What one commit does to one task, with what it takes to undo it.
struct CommitUndoStep {
  enum class Kind {
    Created,  // `written`: the components created
    Changed,  // `before`: the one component as read; `written`: what replaced it
    Removed,  // `before`: every component as read; `zones`: the VTIMEZONEs they need that only the list defines
  };
  Kind kind = Kind::Created;
  std::string uid;
  std::vector<std::string> before;
  std::vector<std::string> written;
  std::string zones;

  bool operator==(const CommitUndoStep&) const = default;
};

// The undo record of a commit to one task list: the service has no
// transactions, so a commit cut short (the tool or the service killed, a
// call refused) is undone from it by whoever reads the list next.
struct CommitUndoRecord {
  std::string listUid;
  std::vector<CommitUndoStep> steps;

  bool operator==(const CommitUndoRecord&) const = default;
};

// The most a record may hold; a commit that needs more is refused, so a
// larger file is never one the tool wrote.
inline constexpr std::int64_t kCommitRecordSizeLimit = 64 << 20;

// A header line, one line per step with length-prefixed fields, and the end
// line of a sealed text (common/sealed_text.h).
std::string encodeCommitRecord(const CommitUndoRecord& record);
// Nothing for a record cut short, damaged or not of this form.
std::optional<CommitUndoRecord> decodeCommitRecord(std::string_view text);

// The undo records, one file per list named after its UID
// ("eds-commit-<uid>"), in the tool's state directory. A record is put in
// place whole (temporary file, fsync, rename, directory fsync) before the
// first write of its commit and removed after the last.
class CommitRecords {
 public:
  CommitRecords(std::filesystem::path directory, std::shared_ptr<FileSystem> files);

  // $XDG_STATE_HOME/kivo (~/.local/state/kivo).
  static std::filesystem::path defaultDirectory();

  std::filesystem::path pathOf(const std::string& listUid) const;

  // Whether a record of the list may be there: one look at the file, so a
  // list without one costs a run nothing more.
  bool mayExist(const std::string& listUid);

  // Held while a commit writes or a record is undone, so that a run never
  // undoes a commit another run is still making.
  Result<std::shared_ptr<FileLock>> lock();

  Status place(const CommitUndoRecord& record);
  Status remove(const std::string& listUid);

  // The list's record; none when there is none. One that cannot be read
  // whole, fails its hash or names another list is never acted on: it is
  // moved aside ("<name>.damaged-<uuid>") and the failure (Corrupt) says
  // where.
  Result<std::optional<CommitUndoRecord>> read(const std::string& listUid);

 private:
  Status makeDirectory();

  std::filesystem::path directory_;
  std::shared_ptr<FileSystem> files_;
};

}  // namespace kivo
