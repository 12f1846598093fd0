/*
 * Applies batches of item changes through a journal and cleans up after runs that stopped midway.
 * commit writes new contents to temporary files, renames a journal listing the steps into place
 * and then carries them out; recoverLocked reads a journal it finds and repeats the steps through
 * rollForward before it sweeps up temporaries. commit takes the lock and calls recoverLocked
 * itself, so an older batch is finished before a new one starts. New directories need no journal:
 * they are filled under a temporary name and appear with a single rename.
 */
#include "eventstore/vdir/store_writer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "eventstore/vdir/store_settings.h"
#include "eventstore/vdir/store_tree.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = ".kivo-lock";
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;
constexpr const char* kFreshAccount = "local";

// The path below the root, with '/' between the parts. It serves as the key for finding
// duplicates, as the name in messages and as the form stored in the journal, where it is joined to
// root_ again when a step is applied.
std::string relative(const ListPath& list, const std::string& fileName) {
  return list.account + "/" + list.collection + "/" + fileName;
}

}  // namespace

// Callers keep the returned handle in a local variable until they return, so that their whole work
// happens under the lock. A failure is both reported and returned.
Result<std::shared_ptr<FileLock>> StoreWriter::lock() {
  Result<std::shared_ptr<FileLock>> held = files_.lockFile(root_ / kLockFile);
  if (!held.isOk()) report_(held.status().message());
  return held;
}

Status StoreWriter::makeDirectories(const fs::path& directory) {
  std::vector<fs::path> missing;
  // Walks up to the nearest existing ancestor and collects what is missing, deepest first. With
  // only /a present, /a/b/c collects /a/b/c and /a/b, and the reversed loop below creates /a/b
  // before /a/b/c.
  for (fs::path at = directory; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    Result<FileStat> info = files_.stat(at);
    if (info.isOk()) break;
    if (!info.status().isNotFound()) return info.status();
    missing.push_back(at);
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    Status made = files_.makeDirectory(*at, kPrivateDirectory);
    // A conflict is accepted because another process may have made the directory since the walk.
    if (!made.isOk() && !made.isConflict()) return made;
  }
  return Status::ok();
}

Status StoreWriter::createDirectoryWith(const fs::path& parent, const std::string& name,
                                            const std::vector<std::pair<std::string, std::string>>& contents) {
  fs::path temporary = parent / temporaryName(newUnique_());
  Status status = files_.makeDirectory(temporary, kPrivateDirectory);
  if (!status.isOk()) return status;
  // Tries to remove every listed file, including those not written yet, and ignores the results;
  // the directory has to be empty before it can be removed. The caller gets the first failure
  // back, not one from the cleanup.
  auto abandon = [&](Status failure) {
    for (const auto& [file, text] : contents) files_.removeFile(temporary / file);
    files_.removeDirectory(temporary);
    return failure;
  };
  for (const auto& [file, text] : contents) {
    status = files_.writeNewFile(temporary / file, text, kPrivateFile);
    if (!status.isOk()) return abandon(status);
  }
  // The entries are flushed before the rename, so that a crash does not leave the final name on a
  // directory whose files are missing.
  files_.syncDirectory(temporary);
  status = files_.rename(temporary, parent / name, false);
  if (!status.isOk()) return abandon(status);
  files_.syncDirectory(parent);
  return Status::ok();
}

Status StoreWriter::createFreshStore() {
  // The root has to exist before the lock can be taken, because the lock file lies in it.
  Status status = makeDirectories(root_);
  if (!status.isOk()) return status;
  Result<std::shared_ptr<FileLock>> held = lock();
  if (!held.isOk()) return held.status();
  // Checked under the lock, so two runs starting together do not both decide that the store is
  // empty.
  if (!StoreTree(files_, root_, report_).plainSubdirectories(root_).empty()) return Status::ok();  // another run was first
  Status made = createDirectoryWith(root_, kFreshAccount,
                                        {{std::string(kAccountSettingsFile), accountSettingsText(AccountType::Local)}});
  if (!made.isOk() && !made.isConflict()) return made;
  return Status::ok();
}

namespace {

// What the store itself writes into the temporary directory it builds a
// new account (at the root) or a new list (in an account) in.
const std::set<std::string, std::less<>> kAccountFiles = {".kivo-account"};
// isDebrisDirectory compares directory contents with these sets. A further file written into new
// lists must be added here too, or an interrupted creation is left lying and reported instead of
// removed.
const std::set<std::string, std::less<>> kListFiles = {"displayname", ".kivo-collection"};

}  // namespace

// Decides whether a temporary directory may be deleted: one unexpected entry, link or subdirectory
// is enough to keep it. An empty directory passes, as left by a run killed before its first file.
// One that cannot be listed is kept.
bool StoreWriter::isDebrisDirectory(const fs::path& directory, const std::set<std::string, std::less<>>& expected) {
  Result<std::vector<DirectoryEntry>> entries = files_.listDirectory(directory);
  if (!entries.isOk()) return false;
  for (const DirectoryEntry& entry : entries.value()) {
    if (entry.isLink || !entry.isRegular || !expected.count(entry.name)) {
      report_("leaving " + directory.string() + " alone: it holds " + entry.name +
              ", which this store does not write there");
      return false;
    }
  }
  return true;
}

StoreWriter::Leftovers StoreWriter::findLeftovers() {
  Leftovers found;
  // Any answer but "not found" counts as a journal, even a failed stat, so that recovery goes on
  // to read it and returns the actual error.
  found.journal = !files_.stat(root_ / kJournalFile).status().isNotFound();
  // Temporary files anywhere; temporary directories where the store makes
  // them, and only those holding nothing but what it puts there. A link is
  // removed as a link, never followed.
  auto sweep = [&](const fs::path& directory, const std::set<std::string, std::less<>>* directoryFiles) {
    Result<std::vector<DirectoryEntry>> entries = files_.listDirectory(directory);
    if (!entries.isOk()) return std::vector<DirectoryEntry>{};
    for (const DirectoryEntry& entry : entries.value()) {
      if (!isTemporaryName(entry.name)) continue;
      if (entry.isLink || !entry.isDirectory) {
        found.files.push_back(directory / entry.name);
      } else if (!directoryFiles) {
        report_("leaving " + (directory / entry.name).string() + " alone: this store makes no directories there");
      } else if (isDebrisDirectory(directory / entry.name, *directoryFiles)) {
        found.directories.push_back(directory / entry.name);
      }
    }
    // Hands the listing back so that the loops below can descend without reading the same
    // directory again.
    return std::move(entries.value());
  };
  for (const DirectoryEntry& account : sweep(root_, &kAccountFiles)) {
    if (account.isLink || !account.isDirectory || !isPlainName(account.name)) continue;
    for (const DirectoryEntry& collection : sweep(root_ / account.name, &kListFiles)) {
      if (collection.isDirectory && isPlainName(collection.name)) sweep(root_ / account.name / collection.name, nullptr);
    }
  }
  return found;
}

Status StoreWriter::recover() {
  // This look happens without the lock, so its result only decides whether to go on; recoverLocked
  // searches again once the lock is held.
  if (findLeftovers().empty()) return Status::ok();
  Result<std::shared_ptr<FileLock>> held = lock();
  if (!held.isOk()) return held.status();
  return recoverLocked();
}

Status StoreWriter::recoverLocked() {
  const fs::path journalPath = root_ / kJournalFile;
  Result<FileContent> journal = files_.readFile(journalPath, kJournalSizeLimit);
  std::optional<std::vector<JournalStep>> steps;
  std::optional<std::string> damage;
  bool regularFile = true;
  if (journal.isOk()) {
    steps = decodeJournal(journal.value().data);
    if (!steps) damage = "incomplete or damaged";
  } else if (journal.status().isCorrupt()) {
    damage = "damaged (" + journal.status().message() + ")";
    Result<FileStat> info = files_.stat(journalPath);
    regularFile = info.isOk() && info.value().isRegular;
  } else if (!journal.status().isNotFound()) {
    // The journal may be whole and merely unreadable at the moment. Returning here keeps the
    // temporary files it would need.
    return journal.status();
  }
  if (steps) {
    // Must come before removeLeftovers: the journal's source files have temporary names, and the
    // sweep would delete the contents of a committed batch. For the same reason a failed roll
    // forward returns without sweeping.
    Status status = rollForward(*steps);
    if (!status.isOk()) return status;
  }
  removeLeftovers();
  if (damage) return discardDamagedJournal(regularFile, *damage);
  return Status::ok();
}

// The writer puts a journal in place only whole, so a damaged one never
// marked a finished commit: the batch it stood for is dropped (its
// temporary files are gone by now) and the store is usable again. A file is
// removed; anything else at that name, which the store never makes, is
// moved aside with everything it holds.
Status StoreWriter::discardDamagedJournal(bool regularFile, const std::string& damage) {
  const fs::path journalPath = root_ / kJournalFile;
  std::string what = "the store's journal " + journalPath.string() + " is " + damage;
  if (!regularFile) {
    fs::path aside = root_ / (std::string(kJournalFile) + ".damaged-" + newUnique_());
    Status moved = files_.rename(journalPath, aside, false);
    if (!moved.isOk()) return moved.within(what + ", and moving it aside failed");
    report_(what + "; moved it to " + aside.string() + " and dropped the changes it stood for");
  } else {
    Status removed = files_.removeFile(journalPath);
    if (!removed.isOk() && !removed.isNotFound()) return removed.within(what + ", and removing it failed");
    report_(what + "; removed it and dropped the changes it stood for");
  }
  files_.syncDirectory(root_);
  return Status::ok();
}

// Can be repeated after another interruption, because a step already done shows up as "not found"
// and is skipped. Any other error returns with the journal still in place, so the next recovery
// starts again from the first step.
Status StoreWriter::rollForward(const std::vector<JournalStep>& steps) {
  std::set<fs::path> directories;
  for (const JournalStep& step : steps) {
    fs::path to = root_ / step.to;
    directories.insert(to.parent_path());
    if (step.kind == JournalStep::Kind::Remove) {
      Status removed = files_.removeFile(to);
      if (!removed.isOk() && !removed.isNotFound()) return removed;
      continue;
    }
    fs::path from = root_ / step.from;
    Status renamed = files_.rename(from, to, step.kind == JournalStep::Kind::Replace);
    if (renamed.isNotFound()) continue;  // applied before the interruption
    if (renamed.isConflict()) {
      // Another program created the item in between; its file stays.
      files_.removeFile(from);
      continue;
    }
    if (!renamed.isOk()) return renamed;
  }
  // The journal is removed after the directories are flushed. In the other order a crash could
  // lose renames when nothing was left to repeat them.
  for (const fs::path& directory : directories) files_.syncDirectory(directory);
  Status removed = files_.removeFile(root_ / kJournalFile);
  if (!removed.isOk() && !removed.isNotFound()) return removed;
  files_.syncDirectory(root_);
  return Status::ok();
}

void StoreWriter::removeLeftovers() {
  // Searches afresh, because rollForward may have renamed files that an earlier search would still
  // list.
  Leftovers found = findLeftovers();
  for (const fs::path& path : found.files) files_.removeFile(path);
  for (const fs::path& directory : found.directories) {
    Result<std::vector<DirectoryEntry>> entries = files_.listDirectory(directory);
    if (entries.isOk()) {
      for (const DirectoryEntry& entry : entries.value()) files_.removeFile(directory / entry.name);
    }
    Status removed = files_.removeDirectory(directory);
    if (removed.isOk()) report_("removed " + directory.string() + ", left by an interrupted run");
  }
}

// Compares the disk with what the caller read and changes nothing, which lets commit run it three
// times. The first mismatch ends it with a conflict that names the item.
Status StoreWriter::checkPreconditions(const Batch& batch) {
  auto check = [&](const ListPath& list, const std::string& fileName, const std::optional<FileStat>& expected) {
    Result<FileStat> now = files_.stat(itemPath(list, fileName));
    std::string name = relative(list, fileName);
    // No expected version means the item must be new, so here "not found" is the good answer and
    // an existing file the conflict.
    if (!expected) {
      if (now.status().isNotFound()) return Status::ok();
      if (now.isOk()) return Status::conflict("a file named " + name + " already exists");
      return now.status();
    }
    if (now.status().isNotFound()) return Status::conflict(name + " was removed by another program");
    if (!now.isOk()) return now.status();
    if (!now.value().sameVersion(*expected)) return Status::conflict(name + " was changed by another program");
    return Status::ok();
  };
  for (const ItemWrite& write : batch.writes) {
    // A new item's file is missing either way, so without this test a deleted list would go
    // unnoticed until the temporary file is written.
    Result<FileStat> directory = files_.stat(root_ / write.list.account / write.list.collection);
    if (!directory.isOk() || !directory.value().isDirectory) {
      return Status::conflict("the list " + listIdentifier(write.list) + " no longer exists");
    }
    Status status = check(write.list, write.fileName, write.expected);
    if (!status.isOk()) return status;
  }
  for (const ItemRemoval& removal : batch.removals) {
    Status status = check(removal.list, removal.fileName, removal.expected);
    if (!status.isOk()) return status;
  }
  return Status::ok();
}

Status StoreWriter::syncAll(const std::vector<fs::path>& paths) {
  // One flush per file, one after another, costs a disk round trip each;
  // flushes issued together are grouped by the file system, which makes a
  // commit of thousands of files many times faster. The threads mostly wait.
  constexpr size_t kSyncThreads = 16;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  Status failure = Status::ok();
  auto work = [&] {
    // The shared counter gives each index to one thread. A failure does not stop the others; the
    // first one recorded is returned.
    for (size_t i = next++; i < paths.size(); i = next++) {
      Status status = files_.syncFile(paths[i]);
      if (!status.isOk()) {
        std::lock_guard lock(mutex);
        if (failure.isOk()) failure = status;
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread works too: 3 paths start 2 threads, 100 paths start 15,
  // and none or one starts no thread.
  for (size_t i = 1; i < std::min(kSyncThreads, paths.size()); ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  // Read without the mutex, which is possible because all threads have been joined.
  return failure;
}

Status StoreWriter::commit(const Batch& batch) {
  if (batch.empty()) return Status::ok();
  // Each item may appear once in a batch. Two replacements of one file would both pass the version
  // check, and the second would silently overwrite the first.
  std::set<std::string> touched;
  for (const ItemWrite& write : batch.writes) {
    if (!touched.insert(relative(write.list, write.fileName)).second) {
      return Status::invalid("two changes to " + relative(write.list, write.fileName) + " in one commit");
    }
  }
  for (const ItemRemoval& removal : batch.removals) {
    if (!touched.insert(relative(removal.list, removal.fileName)).second) {
      return Status::invalid("two changes to " + relative(removal.list, removal.fileName) + " in one commit");
    }
  }

  // A conflict found before locking is refused without creating even the
  // lock file; the check is repeated under the lock.
  Status status = checkPreconditions(batch);
  if (!status.isOk()) return status;
  Result<std::shared_ptr<FileLock>> held = lock();
  if (!held.isOk()) return held.status();
  // An unfinished batch must be completed first: its journal would block the rename of the new
  // one, which does not replace. Its steps may also change items of this batch, hence the second
  // check below.
  status = recoverLocked();
  if (!status.isOk()) return status;
  status = checkPreconditions(batch);
  if (!status.isOk()) return status;

  std::vector<fs::path> temporaries;
  auto abandon = [&](Status failure) {
    for (const fs::path& path : temporaries) files_.removeFile(path);
    return failure;
  };
  std::vector<JournalStep> steps;
  std::set<fs::path> directories;
  for (const ItemWrite& write : batch.writes) {
    ListPath list = write.list;
    std::string temporary = temporaryName(newUnique_());
    // The temporary file lies in the item's own directory, so the later rename stays within one
    // file system.
    fs::path path = itemPath(list, temporary);
    Status written = files_.writeNewFile(path, write.content, kPrivateFile, false);
    if (!written.isOk()) return abandon(written);
    temporaries.push_back(path);
    steps.push_back({write.expected ? JournalStep::Kind::Replace : JournalStep::Kind::Create,
                     relative(list, temporary), relative(list, write.fileName)});
    directories.insert(path.parent_path());
  }
  // The contents must be on disk before a journal names them, or recovery after a crash could put
  // incomplete files in place of good ones.
  Status synced = syncAll(temporaries);
  if (!synced.isOk()) return abandon(synced);
  for (const ItemRemoval& removal : batch.removals) {
    steps.push_back({JournalStep::Kind::Remove, "", relative(removal.list, removal.fileName)});
    directories.insert(itemPath(removal.list, removal.fileName).parent_path());
  }
  // Writing and syncing can take a while; another program may have changed
  // an item meanwhile.
  status = checkPreconditions(batch);
  if (!status.isOk()) return abandon(status);

  std::string journal = encodeJournal(steps);
  // recoverLocked reads the journal with the same limit. A larger one would be taken for damaged
  // there and its committed batch dropped.
  if (static_cast<std::int64_t>(journal.size()) > kJournalSizeLimit) {
    return abandon(Status::invalid("too many changes for one commit"));
  }
  fs::path journalTemporary = root_ / temporaryName(newUnique_());
  Status written = files_.writeNewFile(journalTemporary, journal, kPrivateFile);
  if (!written.isOk()) return abandon(written);
  temporaries.push_back(journalTemporary);
  Status placed = files_.rename(journalTemporary, root_ / kJournalFile, false);
  if (!placed.isOk()) return abandon(placed);
  synced = files_.syncDirectory(root_);
  if (!synced.isOk()) {
    // The journal goes before the temporary files, so that no journal is left naming sources that
    // were just deleted.
    files_.removeFile(root_ / kJournalFile);
    return abandon(synced);
  }

  // Committed: from here on every step is finished, now or by the next open.
  std::optional<Status> failure;
  bool incomplete = false;  // the journal must stay for the next open
  for (const JournalStep& step : steps) {
    Status done = step.kind == JournalStep::Kind::Remove
                          ? files_.removeFile(root_ / step.to)
                          : files_.rename(root_ / step.from, root_ / step.to, step.kind == JournalStep::Kind::Replace);
    if (step.kind == JournalStep::Kind::Create && done.isConflict()) {
      files_.removeFile(root_ / step.from);
      // The loop goes on after this conflict, so the other changes are applied even though commit
      // returns an error. With several conflicts the first is the one returned.
      failure = failure.value_or(Status::conflict("a file named " + step.to + " appeared during the commit; it was kept"));
    } else if (!done.isOk() && !(step.kind == JournalStep::Kind::Remove && done.isNotFound())) {
      // Replaces a conflict noted earlier, since the caller has to learn that the batch is
      // unfinished. A removal whose file is already gone does not count as a failure.
      failure = Status::ioError("the changes were committed but not all applied (" + done.message() +
                              "); the store completes them when it is opened next");
      incomplete = true;
      break;
    }
  }
  for (const fs::path& directory : directories) files_.syncDirectory(directory);
  // Returns with the journal in place; recovery repeats the steps from it and passes over those
  // already done.
  if (incomplete) return *failure;
  // Deleted after the directories are flushed, in the same order as in rollForward.
  files_.removeFile(root_ / kJournalFile);
  files_.syncDirectory(root_);
  return failure.value_or(Status::ok());
}

}  // namespace kivo
