/*
 * Passes file operations on to an inner file system and breaks chosen ones on the way. Calls that
 * change the tree first go through step(), which hands out the next number and compares it with
 * the configured crash and failure steps. Reading and listing use no numbers: they are refused by
 * path through readingDenied(), also inside directory handles. A test can count the steps of an
 * undisturbed run with steps(), then repeat the run and break each number in turn.
 */
#include "eventstore/vdir/testing/faulty_file_system.h"

#include <unistd.h>

namespace kivo {

namespace fs = std::filesystem;

FaultyFileSystem::FaultyFileSystem(std::shared_ptr<FileSystem> inner) : inner_(std::move(inner)) {}

// Numbers count from construction, not from this call: after 5 steps the next one is number 5, and
// a smaller number is not reached any more.
void FaultyFileSystem::crashBeforeStep(int step, std::function<void()> crash) {
  std::lock_guard lock(mutex_);
  crashStep_ = step;
  crash_ = std::move(crash);
}

void FaultyFileSystem::failStep(int step) {
  std::lock_guard lock(mutex_);
  failStep_ = step;
}

void FaultyFileSystem::denyAccess(bool deny) {
  std::lock_guard lock(mutex_);
  denyAccess_ = deny;
}

int FaultyFileSystem::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

int FaultyFileSystem::statsByName() const { return statsByName_; }

// The number is taken and the settings are read under one lock, so concurrent callers get
// different numbers. An unset crash or failure step is an empty optional, which equals no number.
FaultyFileSystem::Outcome FaultyFileSystem::step(const std::function<void()>& beforeCrash) {
  std::function<void()> crash;
  bool crashNow = false;
  bool failNow = false;
  {
    std::lock_guard lock(mutex_);
    int number = steps_++;
    crashNow = crashStep_ == number;
    failNow = failStep_ == number;
    crash = crash_;
  }
  // The lock is released by now: the mutex is not recursive, so a handler calling steps() would
  // otherwise block on it. A handler that returns does not stop the step, which then proceeds, or
  // fails if failStep() chose the same number.
  if (crashNow) {
    if (beforeCrash) beforeCrash();
    if (crash) {
      crash();
    } else {
      ::_exit(kCrashExitCode);
    }
  }
  return failNow ? Outcome::Fail : Outcome::Proceed;
}

Status FaultyFileSystem::injected(const fs::path& path) {
  return Status::ioError("injected I/O error at " + path.string());
}

void FaultyFileSystem::denyReading(const fs::path& path) {
  std::lock_guard lock(mutex_);
  unreadable_.insert(path);
}

bool FaultyFileSystem::readingDenied(const fs::path& path) const {
  // A directory no one may read hides what is in it too.
  std::lock_guard lock(mutex_);
  // Walks from the path up to its root: with /a/b denied, /a/b/c.ics is found denied at the second
  // round. The parent of "/" is "/" itself, so without the root check the loop would not end; a
  // relative path ends at the empty one.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (unreadable_.count(at)) return true;
    if (at == at.root_path()) break;
  }
  return false;
}

namespace {
Status permissionDenied(const char* what, const fs::path& path) {
  return Status::denied(std::string(what) + " " + path.string() + ": Permission denied");
}
}  // namespace

// Passes reads by name through, but for the names denied.
class FaultyFileSystem::Directory : public DirectoryHandle {
 public:
  // Keeps a plain reference to the owner, so a handle must not outlive the file system that opened
  // it.
  Directory(FaultyFileSystem& owner, std::shared_ptr<DirectoryHandle> inner, fs::path path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
  Result<FileContent> readFile(const std::string& name, std::int64_t maxSize) override {
    // Asked at each read, so a denyReading() made after the directory was opened counts too.
    if (owner_.readingDenied(path_ / name)) return permissionDenied("cannot open", path_ / name);
    return inner_->readFile(name, maxSize);
  }
  Result<FileStat> stat(const std::string& name) override {
    ++owner_.statsByName_;
    return inner_->stat(name);
  }

 private:
  FaultyFileSystem& owner_;
  std::shared_ptr<DirectoryHandle> inner_;
  fs::path path_;
};

Result<FileContent> FaultyFileSystem::readFile(const fs::path& path, std::int64_t maxSize) {
  if (readingDenied(path)) return permissionDenied("cannot open", path);
  return inner_->readFile(path, maxSize);
}

Result<std::shared_ptr<DirectoryHandle>> FaultyFileSystem::openDirectory(const fs::path& path) {
  if (readingDenied(path)) return permissionDenied("cannot open directory", path);
  Result<std::shared_ptr<DirectoryHandle>> opened = inner_->openDirectory(path);
  if (!opened.isOk()) return opened;
  return std::shared_ptr<DirectoryHandle>(std::make_shared<Directory>(*this, std::move(opened.value()), path));
}

// Answers for paths denied for reading too, as stat() needs no read permission on the file itself.
Result<FileStat> FaultyFileSystem::stat(const fs::path& path) { return inner_->stat(path); }

Result<std::vector<DirectoryEntry>> FaultyFileSystem::listDirectory(const fs::path& path) {
  if (readingDenied(path)) return permissionDenied("cannot list", path);
  return inner_->listDirectory(path);
}

Status FaultyFileSystem::checkReadWrite(const fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (denyAccess_) return Status::denied("no read and write access to " + path.string() + ": Permission denied");
  }
  return inner_->checkReadWrite(path);
}

// Takes two numbers. If they are 4 and 5, failing either one writes nothing, while a crash before
// 5 leaves half the data, rounded down: 3 bytes of 7.
Status FaultyFileSystem::writeNewFile(const fs::path& path, std::string_view data, mode_t mode, bool sync) {
  if (step() == Outcome::Fail) return injected(path);
  // A crash before the second step leaves what a killed writer leaves: the
  // file exists with part of its data.
  auto halfWritten = [&] { inner_->writeNewFile(path, data.substr(0, data.size() / 2), mode, false); };
  if (step(halfWritten) == Outcome::Fail) return injected(path);
  return inner_->writeNewFile(path, data, mode, sync);
}

// Syncing changes no content a process kill could observe: not a step.
Status FaultyFileSystem::syncFile(const fs::path& path) { return inner_->syncFile(path); }

Status FaultyFileSystem::rename(const fs::path& from, const fs::path& to, bool replace) {
  if (step() == Outcome::Fail) return injected(to);
  return inner_->rename(from, to, replace);
}

Status FaultyFileSystem::removeFile(const fs::path& path) {
  if (step() == Outcome::Fail) return injected(path);
  return inner_->removeFile(path);
}

Status FaultyFileSystem::makeDirectory(const fs::path& path, mode_t mode) {
  if (step() == Outcome::Fail) return injected(path);
  return inner_->makeDirectory(path, mode);
}

Status FaultyFileSystem::removeDirectory(const fs::path& path) {
  if (step() == Outcome::Fail) return injected(path);
  return inner_->removeDirectory(path);
}

Status FaultyFileSystem::syncDirectory(const fs::path& path) { return inner_->syncDirectory(path); }

// step() stands second in the condition, so a number is used only when the lock file is missing.
// The same work therefore takes one step fewer once the file exists.
Result<std::shared_ptr<FileLock>> FaultyFileSystem::lockFile(const fs::path& path) {
  // Creating the lock file is a change to the tree; taking an existing one
  // is not.
  if (inner_->stat(path).status().isNotFound() && step() == Outcome::Fail) {
    return injected(path);
  }
  return inner_->lockFile(path);
}

}  // namespace kivo
