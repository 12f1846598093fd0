// Writing to the vdir tree: atomic files, crash-safe batches, fresh stores.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "eventstore/vdir/file_system.h"
#include "eventstore/vdir/journal.h"
#include "eventstore/vdir/names.h"
#include "eventstore/vdir/problem_report.h"

namespace kivo {

// A new content for an item file. `expected` is the version of the file
// that was read; without one the file must not exist yet.
struct ItemWrite {
  ListPath list;
  std::string fileName;
  std::string content;
  std::optional<FileStat> expected;
};

// The removal of an item file, which must still be the version read.
struct ItemRemoval {
  ListPath list;
  std::string fileName;
  FileStat expected;
};

struct Batch {
  std::vector<ItemWrite> writes;
  std::vector<ItemRemoval> removals;
  bool empty() const { return writes.empty() && removals.empty(); }
};

// Every change to the tree goes through here, under the store's lock
// (flock on <root>/.kivo-lock), which serialises writers across processes.
// Readers take no lock: every file is replaced by rename, never rewritten in
// place, so a reader sees an old or a new version, never half of one.
class StoreWriter {
 public:
  StoreWriter(FileSystem& files, std::filesystem::path root, std::function<std::string()> newUnique,
              ProblemReport& report)
      : files_(files), root_(std::move(root)), newUnique_(std::move(newUnique)), report_(report) {}

  Result<std::shared_ptr<FileLock>> lock();

  // Creates the directory and its missing parents, private to the user.
  Status makeDirectories(const std::filesystem::path& directory);

  // Creates `<parent>/<name>` holding the given small files, atomically:
  // built as a hidden temporary directory, then renamed into place. Fails
  // with a conflict when the name is taken. Takes no lock.
  Status createDirectoryWith(const std::filesystem::path& parent, const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& contents);

  // A fresh store: the root (private when created here) with one local
  // account. A root that exists but holds no account yet, such as a new
  // empty directory the user pointed the store at, counts as fresh too; a
  // root where another run made an account first is left as it is.
  Status createFreshStore();

  // Finishes a batch that a killed process committed but did not apply, and
  // removes temporary files and directories that no batch needs. Looks
  // without the lock first and takes it only when there is something to do,
  // so opening an intact store writes nothing. A damaged journal (cut short,
  // failing its hash, too large, not a file) is discarded and named in the
  // report: the writer never puts one in place that is not whole.
  Status recover();
  // The same, with the lock held by the caller.
  Status recoverLocked();

  // Makes the whole batch durable, or nothing of it:
  //   1. check every item is still the version read; lock; recover; check
  //      again;
  //   2. write each new content to a temporary file beside its item, then
  //      fsync them all;
  //   3. check again, then write the journal naming every rename and
  //      removal (temporary file, fsync, rename into place, fsync the root):
  //      from here on the batch is committed;
  //   4. rename and remove, fsync each directory once, delete the journal.
  // A failure or conflict before step 3 removes the temporary files and
  // leaves the tree as it was.
  Status commit(const Batch& batch);

 private:
  std::filesystem::path itemPath(const ListPath& list, const std::string& fileName) const {
    return root_ / list.account / list.collection / fileName;
  }
  // What interrupted runs left: a journal, temporary files, and temporary
  // directories holding only what the store writes into them.
  struct Leftovers {
    bool journal = false;
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> directories;
    bool empty() const { return !journal && files.empty() && directories.empty(); }
  };
  Leftovers findLeftovers();
  bool isDebrisDirectory(const std::filesystem::path& directory, const std::set<std::string, std::less<>>& expected);
  void removeLeftovers();
  Status checkPreconditions(const Batch& batch);
  Status syncAll(const std::vector<std::filesystem::path>& paths);
  Status rollForward(const std::vector<JournalStep>& steps);
  Status discardDamagedJournal(bool regularFile, const std::string& damage);

  FileSystem& files_;
  std::filesystem::path root_;
  std::function<std::string()> newUnique_;
  ProblemReport& report_;
};

}  // namespace kivo
