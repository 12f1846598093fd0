/*
 * Serialises runs through an flock on one file in a per-user directory. listCreationLockDirectory
 * picks the directory from the environment. acquire makes and opens it, checks owner and mode
 * through the descriptor, does the same for the file inside, and only then polls for the lock
 * until the limit. The locked descriptor moves into the returned object, whose destructor closes
 * it and so lets the next run in.
 */
#include "eventstore/eds/list_creation_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace kivo {
namespace {

// Closes a descriptor when it goes out of scope, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the descriptor outlives this guard.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string describeErrno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Only an absolute path counts: unset, empty and relative values all give an empty path, which
// callers take as not set.
std::filesystem::path absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return value;
}

// Owned by this user and with no permissions for others: tightened when
// looser (the user's own object), refused when another user owns it.
Status ownAndPrivate(int fd, const std::string& path, bool directory, mode_t mode) {
  // Inspecting and changing go through the open descriptor, so both reach the same object even if
  // the path is replaced in between.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Status::ioError(describeErrno("cannot inspect " + path, errno));
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return Status::ioError(path + " is not a " + (directory ? "directory" : "regular file"));
  }
  if (info.st_uid != ::geteuid()) return Status::denied(path + " belongs to another user");
  // The mask takes in the setuid, setgid and sticky bits, so a directory at 02700 is reset to 0700
  // too.
  if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return Status::ioError(describeErrno("cannot restrict the permissions of " + path, errno));
  }
  return Status::ok();
}

}  // namespace

std::filesystem::path listCreationLockDirectory() {
  std::filesystem::path runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR");
  std::error_code error;
  // With an error_code, a path that cannot be examined gives false instead of throwing, and the
  // cache directory is used.
  if (!runtime.empty() && std::filesystem::is_directory(runtime, error)) return runtime / "kivo";
  std::filesystem::path cache = absoluteFromEnvironment("XDG_CACHE_HOME");
  if (cache.empty()) {
    std::filesystem::path home = absoluteFromEnvironment("HOME");
    cache = home.empty() ? std::filesystem::temp_directory_path(error) : home / ".cache";
  }
  return cache / "kivo";
}

Result<std::unique_ptr<ListCreationLock>> ListCreationLock::acquire(const std::filesystem::path& directory,
                                                                    std::chrono::milliseconds limit) {
  std::error_code error;
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
  // EEXIST says only that something has this name; the open and ownAndPrivate below settle whether
  // it is a directory of this user.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return Status::ioError(describeErrno("cannot make the directory " + directory.string(), errno));
  }
  // O_NOFOLLOW: a symbolic link planted in place of the directory or the
  // file fails here instead of leading somewhere else.
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Status::ioError(describeErrno("cannot open the directory " + directory.string(), errno));
  if (Status status = ownAndPrivate(dir.get(), directory.string(), true, 0700); !status.isOk()) return status;

  const std::string path = (directory / kFileName).string();
  // Opening relative to `dir` keeps to the directory just checked, whatever its path now names.
  // Without O_TRUNC an existing file keeps its content.
  Descriptor file(
      ::openat(dir.get(), kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (file.get() < 0) return Status::ioError(describeErrno("cannot open the lock file " + path, errno));
  if (Status status = ownAndPrivate(file.get(), path, false, 0600); !status.isOk()) return status;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A blocking flock could not keep the limit, so each try returns at once. The deadline is looked
  // at only after a refused try, so a limit of zero still gets one attempt.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Status::ioError(describeErrno("cannot lock " + path, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::ioError("another run held the lock " + path + " for more than " +
                           std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Were `file` still the owner, its destructor would close the descriptor on return and drop the
  // lock.
  return std::unique_ptr<ListCreationLock>(new ListCreationLock(file.release()));
}

// The file itself stays: if it were removed, a run waiting on the old file and one creating a new
// file could both hold a lock.
ListCreationLock::~ListCreationLock() { ::close(fd_); }

}  // namespace kivo
